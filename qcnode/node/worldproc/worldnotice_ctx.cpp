// The shard round-state notices of the world context: sending the local
// shard's confirmed round state to the world, checking received notices,
// asking for missing ones, and taking checked round states into the world
// view (which may start the world consensus of the round).
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/commonproc/committee.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldpivot.h"
#include "node/worldproc/worldvotes.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::worldproc {

namespace {

constexpr uint64_t kCatShard = util::clog::CL_Shard.value();
constexpr uint64_t kCatConsensus = util::clog::CL_Consensus.value();

// Builds the bytes a voter signs for a round state. The trailing 1 separates the two kinds of
// vote, so a signature given for the state itself does not verify as a precommit, or the other way
// round.
types::Bytes rsSigningBytes(const RoundState& rs, bool precommit) {
  types::Bytes b;
  ledger::roundstate::SerializeRSInfo(b, rs.Proposer, rs.Core);
  if (precommit) b.push_back(1);
  return b;
}

// The world view's round state of a shard at exactly that round.
RoundStatePtr shardRSAt(ledger::world::WorldInfo& w, ledger::world::ShardInfo& si, RoundNum round) {
  RoundStatePtr rs = si.GetRoundState(round, w.GetShardsStorage());
  // The lookup's result is not taken on faith: a state whose NextRound differs from the one asked
  // for counts as missing.
  if (rs && rs->Core.NextRound != round) return nullptr;
  return rs;
}

// The local ledger's round state of exactly that round.
RoundStatePtr ledgerRSAt(ledger::Ledger& l, RoundNum round) {
  RoundStatePtr rs = l.GetRoundState(round);
  if (rs && rs->Core.NextRound != round) return nullptr;
  return rs;
}

// A state counts as validated once it carries an account hash or a proposer; only when both are
// blank is it unvalidated.
bool rsValidated(const RoundState& rs) { return rs.Core.AcctHash != types::BlankDigest || rs.Proposer != Address{}; }

// The state of the four verifications of one notice.
struct noticeChecks {
  bool prevDone = false, prevVerified = false;
  bool votesDone = false;
  int64_t validatedWeight = 0;
  bool pcDone = false, pcSucceeded = false;
  bool polkaDone = false, polkaSucceeded = false;
  bool handedOn = false;
  // prevVerified and validatedWeight are left out on purpose of this test: they travel on to
  // processNotifyShardRS_updateShardRS, which turns a bad value into an error. A failed precommit
  // or polka check instead keeps this false, so the notice goes no further.
  bool complete() const { return prevDone && votesDone && pcDone && pcSucceeded && polkaDone && polkaSucceeded; }
};

}  // namespace

// ---------------------------------------------------------------- sending

Result<std::shared_ptr<ledger::world::ShardPivotState>> WorldContext::calculateShardPivotState(ledger::Ledger& l,
                                                                                               const RoundState& rs) {
  const ledger::roundstate::IncentiveInfo* inc = rs.GetIncentive();
  // A round without incentive info has no pivot state; the null pointer is a success here, not an
  // error.
  if (!inc) return std::shared_ptr<ledger::world::ShardPivotState>();
  std::shared_ptr<ledger::world::ShardPivotState> pivot;
  for (const ledger::account::PivotStatePtr& ps : l.epochs.GetEpochState().pivotStates) {
    // The first pivot state of the incentive's EndRound decides. If its hash does not match, the
    // loop still stops, pivot stays null and the function ends in the error below.
    if (!ps || ps->round != inc->EndRound) continue;
    if (ps->CalculateHash() == inc->NewEpochPivotStateHash) {
      // The new shard pivot state links to the one before it, whose hash comes from the world
      // view's incentive info at inc->Round. If that info is not held, the link stays zero.
      Digest prevLink{};
      ledger::world::WorldInfo* w = node->GetWorldInfo();
      if (ledger::world::ShardInfo* si = w ? w->GetShardInfo(node->GetLocalShard()) : nullptr)
        if (const ledger::roundstate::IncentiveInfo* prev = si->GetIncentiveInfoAtRound(inc->Round))
          prevLink = prev->NewEpochShardPivotStateHash;
      pivot = std::make_shared<ledger::world::ShardPivotState>(ToShardPivotState(*ps, prevLink));
    }
    break;
  }
  // The rebuilt state is hashed again because prevLink came from this node's own view; a wrong or
  // absent link that changes the hash is caught here rather than sent out.
  if (pivot && pivot->CalculateHash() == inc->NewEpochShardPivotStateHash) return pivot;
  return Error::Text("invalid pivot state");
}

Result<std::shared_ptr<msgNotifyShardRS>> WorldContext::makeNotifyShardRSMsg(
    ShardNum shard, const RoundStatePtr& rs, const std::vector<SubProposer>& prevSubPros,
    const std::vector<VoteInfo>& prevVoter, const std::vector<VoteInfo>& pcVotes, const RoundStatePtr& polkaRS,
    const std::shared_ptr<ledger::world::ShardPivotState>& pivot,
    const std::shared_ptr<ledger::roundstate::StakeEvents>& stakeEvents) {
  // These two conditions mirror what processNotifyShardRS and the precheck demand, so a notice
  // that receivers would refuse is not built.
  if (rs->GetIncentive() && !pivot) return Error::Text("invalid pivot state");
  if (pcVotes.empty() && !polkaRS) return Error::Text("precommit vote info or polkaRS is needed");
  auto m = std::make_shared<msgNotifyShardRS>();
  // Only the low 16 bits fit the tag: 70000 becomes 4464.
  m->tag = types::MsgTag{static_cast<uint16_t>(GetTag() & 0xFFFF)};
  m->shard = shard;
  m->rs = rs;
  m->prevSubPros = prevSubPros;
  m->prevVoter = prevVoter;
  m->pcVotes = pcVotes;
  m->polkaRS = polkaRS;
  m->pivotstate = pivot;
  m->stakeEvents = stakeEvents;
  const std::optional<Address> host = node->GetHost();
  const char c = host && node->IsCommittee(*host, rs->Core.NextRound) ? 'c' : ' ';
  print(kCatConsensus, 10,
        "SubPro: S(%d) N[%2d:%c]: makeNotifyShardRSMsg: round= %d, numSubPros= %d, numPrevSubPros= %d\n",
        node->GetLocalShard(), GetTag(), c, rs->Core.NextRound, rs->SubProposers.size(), prevSubPros.size());
  return m;
}

// Takes the local ledger's state of this round into the world view first and announces it only if
// that changed something. The predecessor's sub-proposers and votes go along, so the ledger must
// still hold the previous round too.
Error WorldContext::UpdateAndNotifyLocalRoundState(
    RoundNum round, const std::vector<VoteInfo>& pcVotes, const RoundStatePtr& polkaRS,
    const std::shared_ptr<ledger::roundstate::StakeEvents>& stakeEvents) {
  LedgerPtr l = node->GetLocalLedger();
  RoundStatePtr rs = l ? ledgerRSAt(*l, round) : nullptr;
  if (!rs) return util::cerrors::New(47);
  Result<std::shared_ptr<ledger::world::ShardPivotState>> pivot = calculateShardPivotState(*l, *rs);
  if (!pivot.ok()) return pivot.error();
  std::vector<SubProposer> prevSubPros;
  std::vector<VoteInfo> prevVotes;
  // A PrevNextRound of 0 means there is no predecessor; both lists then stay empty.
  if (rs->Core.PrevNextRound != 0) {
    RoundStatePtr prev = ledgerRSAt(*l, rs->Core.PrevNextRound);
    if (!prev) return util::cerrors::New(60);
    prevSubPros = prev->SubProposers;
    prevVotes = prev->Validators;
  }
  // The world view is fed from a deep copy, while the notice below carries the ledger's own state
  // object.
  auto copy = std::make_shared<RoundState>(rs->DeepCopy());
  auto [added, updated, err] = updateShardRS(node->GetLocalShard(), copy, prevSubPros, prevVotes, *pivot);
  (void)added;
  if (err) return err;
  if (!updated) return {};
  Result<std::shared_ptr<msgNotifyShardRS>> m =
      makeNotifyShardRSMsg(node->GetLocalShard(), rs, prevSubPros, prevVotes, pcVotes, polkaRS, *pivot, stakeEvents);
  if (!m.ok()) return m.error();
  // Both sends are tried even if the first fails; the first error is the one reported.
  Error first = notifyShardRS(*m);
  Error second = notifyShardRSToCommittee(*m);
  return first ? first : second;
}

// Keeps one notice per shard and round, a later one replacing the earlier. onReceiveRequestShardRS
// answers from this store.
void WorldContext::registerShardRSMsg(const std::shared_ptr<msgNotifyShardRS>& m) {
  shardRSMessages[m->shard][m->rs->Core.NextRound] = m;
}

Error WorldContext::notifyShardRS(const std::shared_ptr<msgNotifyShardRS>& m) {
  print(kCatShard, 3, "Round #%d notified.\n", m->rs->Core.NextRound);
  // Stored before the broadcast, so a peer that asks for the round can be answered even if the
  // broadcast fails.
  registerShardRSMsg(m);
  return BroadcastToWorld(MSG_NOTIFY_SHARD_RS, m.get());
}

Error WorldContext::notifyShardRSToCommittee(const std::shared_ptr<msgNotifyShardRS>& m) {
  const std::optional<Address> host = node->GetHost();
  IWorldCommittee* cc = wcsc.committee();
  // Only a host with positive weight in the world committee of that round sends; for others, doing
  // nothing is a success.
  if (!host || !cc || cc->GetWorldCommitteeWeightFor(*host, m->rs->Core.NextRound, false) <= 0) return {};
  return wcsc.broadcastToCommittee(MSG_NOTIFY_SHARD_RS_TO_COMMITTEE, m.get());
}

// ---------------------------------------------------------------- receiving

Error WorldContext::onReceiveNotifyShardRS(const network::MessagePtr& msg) {
  Result<std::shared_ptr<msgNotifyShardRS>> m = ReadNotifyShardRS(msg->Data.View());
  if (!m.ok()) return m.error();
  // The last flag asks for the notice to be passed on to the committee once it is accepted.
  // Notices that came from the committee pass false below, so they are not sent round again.
  return processNotifyShardRS(*m, false, true);
}

Error WorldContext::onReceiveNotifyShardRSFromCommittee(const network::MessagePtr& msg) {
  Result<std::shared_ptr<msgNotifyShardRS>> m = ReadNotifyShardRS(msg->Data.View());
  if (!m.ok()) return m.error();
  return processNotifyShardRS(*m, false, false);
}

// Tests only what the bytes themselves and the given round can show, without the world view.
// processNotifyShardRS repeats the pairing rules, as it also receives query answers.
bool precheckMsgNotifyShardRS(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  types::ByteView body = m.Data.View();
  if (offset < 0 || static_cast<size_t>(offset) > body.size()) return false;
  Result<std::shared_ptr<msgNotifyShardRS>> r = ReadNotifyShardRS(body.subspan(static_cast<size_t>(offset)));
  if (!r.ok()) return false;
  const msgNotifyShardRS& n = **r;
  if ((n.pivotstate != nullptr) != (n.rs->GetIncentive() != nullptr)) return false;
  if (n.pcVotes.empty() && !n.polkaRS) return false;
  // Notices up to three rounds behind pass: at info.Round 10, round 7 is accepted and round 6
  // dropped. Adding on the left avoids subtracting 3 from a small round.
  return static_cast<uint64_t>(n.rs->Core.NextRound) + 3 >= info.Round;
}

// Runs the checks in order of need: structure and hashes, then the predecessor, then voter
// weights, and signatures last. A success result does not mean the notice was accepted, because
// the work may be waiting for a sync or for signature callbacks. isRetry marks a run resumed after
// such a wait.
Error WorldContext::processNotifyShardRS(const std::shared_ptr<msgNotifyShardRS>& m, bool isRetry,
                                         bool broadcastToChannel) {
  const RoundStatePtr& rs = m->rs;
  const RoundNum round = rs->Core.NextRound;
  print(kCatShard, 9, "onReceiveNotifyShardRS, shard:%d, round:%d, prevRound:%d, hash:%.2x, prevLink:%.2x\n", m->shard,
        round, rs->Core.PrevNextRound, rs->Core.AcctHash, rs->Core.PrevLink);
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  if (!w) return Error::Text("no world info");
  // A round the local ledger has already pruned is of no more use and is dropped without an error.
  if (wcsc.localLedger().GetPrunedRound() >= round) return {};

  // Incentive info and pivot state must come together or not at all, and the hash ties the one to
  // the other.
  if (const ledger::roundstate::IncentiveInfo* inc = rs->GetIncentive()) {
    if (!m->pivotstate || m->pivotstate->CalculateHash() != inc->NewEpochShardPivotStateHash)
      return Error::Text("invalid pivot state");
  } else if (m->pivotstate) {
    return Error::Text("invalid pivot state");
  }
  if (m->pcVotes.empty() && !m->polkaRS) return Error::Text("pre-commit signature or polka is needed");
  // The polka state must link back to this very state; otherwise its votes would say nothing about
  // the notice.
  if (m->polkaRS && rs->CalculateLinkHash() != m->polkaRS->Core.PrevLink) return Error::Text("invalid polka RS");

  ledger::world::ShardInfo* si = w->GetShardInfo(m->shard);
  if (!si) return Error::Text("not found shardInfo");
  // Only older rounds are refused. A notice for the latest round itself still goes on.
  if (RoundStatePtr latest = si->GetLatestRoundState(w->GetShardsStorage()); latest && round < latest->Core.NextRound)
    return util::cerrors::New(55);

  const RoundNum prevRound = rs->Core.PrevNextRound;
  RoundStatePtr myPrevRS;
  if (prevRound != 0) {
    myPrevRS = shardRSAt(*w, *si, prevRound);
    if (!myPrevRS) {
      // The predecessor is fetched once. If it is still missing on the resumed run, the notice
      // fails instead of requesting again without end.
      if (isRetry) return Error::Text("no prevRS");
      // Callbacks hold a weak token rather than this, because the context may be gone by the time
      // they run.
      std::weak_ptr<WorldContext*> token = life_;
      return RequestShardRSSync(m->shard, prevRound, rs->Core.PrevLink, [token, m, broadcastToChannel]() {
        WithWorldContext(token, "processNotifyShardRS",
                         [&](WorldContext& c) { return c.processNotifyShardRS(m, true, broadcastToChannel); });
      });
    }
  }

  // Round 1 goes straight to the update with full weight, past the pivot, stake event and vote
  // checks below.
  if (round == 1) return processNotifyShardRS_updateShardRS(m, true, SHARD_COMMITTEE_TOTAL_WEIGHT, broadcastToChannel);

  if (!si->CheckPivotStateValid(round, w->GetShardsStorage())) {
    node->StartSync(network::protocol::SeShards);
    std::weak_ptr<WorldContext*> token = life_;
    node->AddSyncCompleteCallback("", [token, m, broadcastToChannel]() {
      WithWorldContext(token, "processNotifyShardRS",
                       [&](WorldContext& c) { return c.processNotifyShardRS(m, true, broadcastToChannel); });
    });
    return {};
  }

  if (m->stakeEvents) {
    RoundStatePtr prevVRS = si->GetLatestValidatedRoundState();
    // Stake events are checked against the last validated state at or before the predecessor. If
    // the predecessor is round 8 but the latest validated state is round 9, that one is too new
    // and the search goes back from 8. With none found, round 0 is used.
    if (!prevVRS || prevVRS->Core.NextRound > rs->Core.PrevNextRound)
      prevVRS = si->searchVRS(rs->Core.PrevNextRound, w->GetShardsStorage());
    const RoundNum prevVRound = prevVRS ? prevVRS->Core.NextRound : 0;
    if (Error e = ledger::roundstate::CheckStakeEvents(*m->stakeEvents, rs->Core.AcctHash, prevVRound))
      return Error::Text("invalid stake events: " + e.text());
  }

  IWorldCommittee* cc = wcsc.committee();
  if (!cc) return Error::Text("no common cache");
  const bool update = !node->IsBlockedSyncReply(SyncElements(0x6000));
  const ShardNum shard = m->shard;
  FnVoterWeight getter = [cc, shard, update](const Address& a, RoundNum r) -> std::pair<int64_t, Error> {
    Result<int64_t> v = cc->GetShardCommitteeWeightFor(shard, a, r, update);
    if (!v.ok()) return {0, v.error()};
    return {*v, {}};
  };
  // All voter lists pass the weight check before any signature work starts. The polka voters are
  // looked up at the polka's own round, not at the notice's.
  if (Error err = verifyVoterWeights(rs->Validators, round, getter)) return err;
  if (!m->pcVotes.empty())
    if (Error err = verifyVoterWeights(m->pcVotes, round, getter)) return err;
  if (m->polkaRS)
    if (Error err = verifyVoterWeights(m->polkaRS->Validators, m->polkaRS->Core.NextRound, getter)) return err;

  if (m->shard == node->GetLocalShard()) {
    RoundStatePtr myRS = shardRSAt(*w, *si, round);
    // The newly found sub-proposers are only counted in the log here; the list does not decide
    // whether the notice is accepted.
    const std::vector<SubProposer> added = node->VerifyRSSubProposerQualification(myRS.get(), *rs);
    if (!added.empty()) {
      const std::optional<Address> host = node->GetHost();
      const RoundNum latestRound = si->GetLatestRoundState(w->GetShardsStorage())
                                       ? si->GetLatestRoundState(w->GetShardsStorage())->Core.NextRound
                                       : 0;
      const char c = host && node->IsCommittee(*host, latestRound) ? 'c' : ' ';
      print(kCatConsensus, 7, "SubPro: S(%d) N[%2d:%c]: processNotifyShardRS: round= %d, newSubPros= %d\n",
            node->GetLocalShard(), GetTag(), c, latestRound, added.size());
    }
  }

  auto st = std::make_shared<noticeChecks>();
  // A part that is absent counts as done and succeeded from the start; otherwise complete() could
  // never become true for a notice with just one of the two.
  st->pcDone = st->pcSucceeded = m->pcVotes.empty();
  st->polkaDone = st->polkaSucceeded = m->polkaRS == nullptr;
  std::weak_ptr<WorldContext*> token = life_;
  // Every verification calls this when it ends, and the one that completes the set carries the
  // notice on. handedOn keeps a further call from taking it in twice.
  auto handOn = [token, st, m, broadcastToChannel]() -> Error {
    if (!st->complete() || st->handedOn) return {};
    st->handedOn = true;
    Error result;
    WithWorldContext(token, "processNotifyShardRS_updateShardRS", [&](WorldContext& c) {
      return result = c.processNotifyShardRS_updateShardRS(m, st->prevVerified, st->validatedWeight,
                                                           broadcastToChannel);
    });
    return result;
  };

  (void)node->VerifyRSNewVoterSigns(prevRound, myPrevRS.get(), m->prevVoter, [st, handOn](bool ok) {
    // A failure here is recorded and not returned: the update step sees prevVerified false and
    // reports it.
    st->prevDone = true;
    st->prevVerified = ok;
    (void)handOn();
  });
  // Keys that verify a vote here let the world view take the same voters'
  // votes that peers add to the stored state later.
  auto learnKey = [token](const Address& voter, const types::VPublicKey& key) {
    WithWorldContext(token, "learnVoterKey", [&](WorldContext& c) {
      c.learnVoterKey(voter, key);
      return Error{};
    });
  };
  verifyVoterSigns(
      node, wcsc.localLedger(), rs->Validators, round, rsSigningBytes(*rs, false),
      [st, handOn](int64_t w) {
        // The weight is stored without a limit test, since processNotifyShardRS_updateShardRS
        // compares it.
        st->votesDone = true;
        st->validatedWeight = w;
        return handOn();
      },
      learnKey);
  if (!m->pcVotes.empty()) {
    verifyVoterSigns(node, wcsc.localLedger(), m->pcVotes, round, rsSigningBytes(*rs, true), [st, handOn](int64_t w) -> Error {
      st->pcDone = true;
      // The bound is exclusive, so a weight exactly equal to it is not enough.
      st->pcSucceeded = w > SHARD_COMMITTEE_MIN_EXCLUSIVE;
      if (!st->pcSucceeded) return Error::Text("not enough verified precommit signature");
      return handOn();
    });
  }
  if (m->polkaRS) {
    // These votes were given for the polka state, so the signed bytes are built from that state
    // and its round, without the precommit byte.
    verifyVoterSigns(node, wcsc.localLedger(), m->polkaRS->Validators, m->polkaRS->Core.NextRound, rsSigningBytes(*m->polkaRS, false),
                     [st, handOn](int64_t w) -> Error {
                       st->polkaDone = true;
                       st->polkaSucceeded = w > SHARD_COMMITTEE_MIN_EXCLUSIVE;
                       if (!st->polkaSucceeded) return Error::Text("not enough verified polka signature");
                       return handOn();
                     });
  }
  return {};
}

// ---------------------------------------------------------------- missing round states

void WorldContext::checkAndRequestShardRS(RoundNum round) {
  // Each shard is asked for the round before this one, so at round 1 or below there is nothing to
  // ask for.
  if (node->IsInSync() || round <= 1) return;
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  if (!w) return;
  for (ShardNum s = 0; s < w->GetShardInfoCount(); ++s) subCheckAndRequestShardRS(s, round);
}

void WorldContext::subCheckAndRequestShardRS(ShardNum shard, RoundNum round) {
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  network::NetFacade* net = node->GetNetFacade();
  if (!w || !net) return;
  // At round 12, a shard whose latest state is 11 or newer is skipped; one at 10, or with no state
  // at all, is asked for 11.
  if (RoundStatePtr latest = w->GetLatestRoundState(shard); latest && latest->Core.NextRound >= round - 1) return;
  msgRequestShardRS req;
  req.shard = shard;
  req.round = round - 1;
  std::weak_ptr<WorldContext*> token = life_;
  (void)net->SendQueryToWorld(
      MSG_REQUEST_SHARD_RS, &req,
      [token](const network::ReplyKey&, const network::PeerRef&, types::ByteView payload, WaitEvent) -> Error {
        // An answer gets the same checks as a notice that was pushed to this node, but is not
        // passed on to the committee.
        Result<std::shared_ptr<msgNotifyShardRS>> m = ReadNotifyShardRS(payload);
        if (!m.ok()) return m.error();
        Error result;
        WithWorldContext(token, "subCheckAndRequestShardRS",
                         [&](WorldContext& c) { return result = c.processNotifyShardRS(*m, false, false); });
        return result;
      },
      nullptr);
}

Error WorldContext::onReceiveRequestShardRS(const network::ReplyKey& key, const network::PeerRef& peer,
                                            types::ByteView data) {
  msgRequestShardRS req;
  types::BytesReader r(data);
  if (Error err = req.Read(r)) return skipReply(key, err);
  const network::NodeID& id = peer ? network::GetNodeID(peer) : network::EmptyNodeID;
  print(kCatShard, 9, "onReceiveRequestShardRS, shard:%d, round:%d, peer:%.2x\n", req.shard, req.round, id);
  // find is used instead of indexing so that a request for an unknown shard or round adds no empty
  // entry to the store.
  auto s = shardRSMessages.find(req.shard);
  if (s != shardRSMessages.end())
    if (auto it = s->second.find(req.round); it != s->second.end())
      return node->GetNetFacade()->SendAnswer(key, it->second.get());
  return skipReply(key, {});
}

// ---------------------------------------------------------------- into the world view

Error WorldContext::processNotifyShardRS_updateShardRS(const std::shared_ptr<msgNotifyShardRS>& m, bool prevVerified,
                                                       int64_t validatedWeight, bool broadcastToChannel) {
  // The world view is not touched during a sync. The same call is queued with its verdicts, so the
  // signatures need not be verified again.
  if (node->IsInSync()) {
    std::weak_ptr<WorldContext*> token = life_;
    node->AddSyncCompleteCallback("", [token, m, prevVerified, validatedWeight, broadcastToChannel]() {
      WithWorldContext(token, "processNotifyShardRS_updateShardRS", [&](WorldContext& c) {
        return c.processNotifyShardRS_updateShardRS(m, prevVerified, validatedWeight, broadcastToChannel);
      });
    });
    return {};
  }
  if (!prevVerified) return Error::Text("prev voteInfo verification failure");
  const RoundStatePtr& rs = m->rs;
  const RoundNum round = rs->Core.NextRound;
  if (round != 1 && validatedWeight <= SHARD_COMMITTEE_MIN_EXCLUSIVE)
    return Error::Text("insufficient validated committee weight");

  auto [added, updated, err] = updateShardRS(m->shard, rs, m->prevSubPros, m->prevVoter, m->pivotstate);
  if (err) return err;
  // Relaying only on a change keeps a repeated notice from being sent on again by each node that
  // already has it.
  if (updated && broadcastToChannel) (void)notifyShardRSToCommittee(m);

  LedgerPtr local = node->GetLocalLedger();
  if (m->shard == node->GetLocalShard()) {
    const bool hasLatest = local && local->GetLatestRSRound() != 0;
    // With a latest ledger round of 20, rounds 20 and 21 are written and 19 is not. A ledger
    // without any state takes only round 1.
    if (round == 1 || (hasLatest && round >= local->GetLatestRSRound()))
      (void)node->WriteRoundState(*rs, m->prevSubPros, m->prevVoter);
  }

  // Proofs are requested only when the round is newer than the shard's last validated state, so
  // more votes for a known round do not repeat the requests.
  if (added) {
    std::vector<Address> receivers = node->GetHoldAccountList();
    network::NetFacade* net = node->GetNetFacade();
    if (local && net)
      for (const Address& a : local->GetHomeShardReceiver())
        if (net->IsSelectedForTask(types::ByteView(a.data(), a.size()), 16, false)) receivers.push_back(a);
    std::vector<types::AddrTxPair> pairs;
    if (local) pairs = local->GetReceiveList().GetUnconfirmedTxsOfReceiver(round, receivers);
    if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
      std::stable_sort(pairs.begin(), pairs.end(), [](const types::AddrTxPair& x, const types::AddrTxPair& y) {
        if (x.Addr != y.Addr) return x.Addr < y.Addr;
        return x.Tx->Height < y.Tx->Height;
      });
    for (const types::AddrTxPair& p : pairs) (void)node->RequestUnconfirmedLeadTxProof(p.Addr, p.Tx, m->shard, round);
  }

  // Done even if updateShardRS found nothing new, so this node can answer requests for the round.
  registerShardRSMsg(m);

  // Not null at this point, since updateShardRS returns an error when there is no world view.
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  if (m->stakeEvents && !m->stakeEvents->empty()) {
    for (const auto& [addr, ev] : *m->stakeEvents) {
      if (ev.StakeMoveShardEvents) w->StakeEnterShard(m->shard, round, addr, ev.StakeMoveShardEvents->AliveFlag);
      if (!ev.ChangeStakeEvents.empty()) w->StakeChanged(m->shard, round, addr, ev.ChangeStakeEvents);
    }
  }

  // The highest shard of the goal count has index count - 1, and its parent is the shard to split.
  // With a goal of 4, a validated state of the parent of shard 3 leads to the split check.
  if (rsValidated(*rs) && m->shard == ledger::world::GetParentShardOf(w->GetGoalShardCount() - 1))
    return checkAndSplitShard(round, true);
  return {};
}

// Returns added (newer than the last validated round), updated (the world view changed) and an
// error. It serves both the local state and received notices.
std::tuple<bool, bool, Error> WorldContext::updateShardRS(
    ShardNum shard, const RoundStatePtr& rs, const std::vector<SubProposer>& prevSubPros,
    const std::vector<VoteInfo>& prevVoter, const std::shared_ptr<ledger::world::ShardPivotState>& pivot) {
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  if (!w) return {false, false, Error::Text("no world info")};
  const RoundNum round = rs->Core.NextRound;
  ledger::world::ShardInfo* si = w->GetShardInfo(shard);
  // Must be worked out before PushShardRS, which may move the latest validated state to this very
  // round. With 7 as the latest, round 8 is added and 7 is not.
  const bool added =
      !si || !si->GetLatestValidatedRoundState() || si->GetLatestValidatedRoundState()->Core.NextRound < round;
  auto [code, err] = w->PushShardRS(shard, *rs, prevSubPros, prevVoter);
  // This code calls for a sync of the full world round state, unless a sync is already running.
  if (code == 2) {
    if (!node->IsInSync()) wcsc.SyncFullWRS();
    return {false, false, err};
  }
  if (err) return {false, false, err};
  // Nothing changed, so neither the timer nor the consensus check below is started again.
  if (code == 0) return {false, false, {}};

  if (pivot)
    if (Error perr = updatePivotStateForShard(shard, round, pivot)) return {added, false, perr};
  // Two ways lead to the consensus of the round: the check further down starts it at once when
  // every counted shard has arrived, and this timer starts it after 20 seconds with those that
  // have.
  if (round == getRound()) {
    std::weak_ptr<WorldContext*> token = life_;
    if (network::NetFacade* net = node->GetNetFacade())
      net->AddSleepCallback("", 20 * types::TimeSecond, std::any(round), [token](const std::any& arg) -> Error {
        // The cast must name the exact type stored in the std::any above, or it throws.
        const RoundNum r = std::any_cast<RoundNum>(arg);
        WithWorldContext(token, "checkNStartWRSConsensus", [&](WorldContext& c) {
          // If the timer fires during a sync, the start is put off until the sync completes, not
          // given up.
          if (c.node->IsInSync()) {
            std::weak_ptr<WorldContext*> t2 = c.LifeToken();
            c.node->AddSyncCompleteCallback("", [t2, r]() {
              WithWorldContext(t2, "checkNStartWRSConsensus",
                               [&](WorldContext& cc) { return cc.checkNStartWRSConsensus(r, false); });
            });
            return Error{};
          }
          return c.checkNStartWRSConsensus(r, false);
        });
        return {};
      });
  }
  if (!node->IsInSync()) {
    node->OnConfirmShardRS(shard, *rs);
    (void)checkNStartWRSConsensus(round, true);
  }
  return {added, true, {}};
}

Error WorldContext::updatePivotStateForShard(ShardNum shard, RoundNum round,
                                             const std::shared_ptr<ledger::world::ShardPivotState>& p) {
  if (!p) return Error::Text("pivotState is nil");
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  if (ledger::world::ShardInfo* si = w->GetShardInfo(shard)) {
    const ledger::roundstate::IncentiveInfo* inc = si->GetLatestIncentiveInfo();
    // A pivot state older than the latest incentive is outdated and ignored: with EndRound 100,
    // round 100 is applied and round 50 is skipped as a success.
    if (inc && p->round >= inc->EndRound) return w->UpdateShardPivotState(shard, p.get());
    return {};
  }
  if (const ledger::world::WorldRoundStatePtr& latest = w->GetLatestWorldRoundState()) {
    // Works out how many shards the latest world state knows, counting one more if its added shard
    // is already due. With 4 round diffs, AddShardRound 50 and NextRound 60, n is 5: shard 4 may
    // still appear and is waited for, while shard 5 at round 60 or below is an error.
    int64_t n = latest->Core.RoundDiffs.GetCount();
    if (latest->Core.AddShardRound > 1 && latest->Core.AddShardRound <= latest->Core.NextRound) ++n;
    if (shard >= n && round <= latest->Core.NextRound) return Error::Text("not found shardInfo");
  }
  std::weak_ptr<WorldContext*> token = life_;
  if (network::NetFacade* net = node->GetNetFacade())
    net->AddSleepCallback("", 10 * types::TimeSecond, {}, [token, shard, round, p](const std::any&) -> Error {
      WithWorldContext(token, "updatePivotStateForShard",
                       [&](WorldContext& c) { return c.updatePivotStateForShard(shard, round, p); });
      return {};
    });
  return {};
}

// Starts the world consensus of a round at most once. With perfect set it needs all counted shards
// and the current round; without it, the shards at hand are enough.
Error WorldContext::checkNStartWRSConsensus(RoundNum round, bool perfect) {
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  if (!w || w->GetWrsConsensusStartRound() >= round) return {};
  int32_t count = 0, total = 0;
  for (ShardNum s = 0; s < w->GetShardInfoCount(); ++s) {
    ledger::world::ShardInfo* si = w->GetShardInfo(s);
    // A shard whose base round lies later has no state for this round; counting it would keep
    // count from ever reaching total.
    if (!si || si->GetBaseRound() > round) continue;
    ++total;
    if (si->GetLatestValidatedRoundState() && si->GetLatestValidatedRoundState()->Core.NextRound == round) ++count;
  }
  // With 3 of 4 shards in, the perfect call returns here, while the timer's call goes on with
  // count 3 and total 4.
  const bool act = !perfect || (count == total && round == getRound());
  if (!act) return {};
  if (round == 1 || !w->ShouldSyncShardPivotState(round)) {
    // Set before the start, so that another call for this round, such as the timer's, returns at
    // the top.
    w->SetWrsConsensusStartRound(round);
    return wcsc.StartWRSConsensus(round, count, total);
  }
  print(kCatConsensus, 9, "found invalid shard(s) pivot state during starting WRS consensus, round:%d\n", round);
  node->StartSync(network::protocol::SeShards);
  std::weak_ptr<WorldContext*> token = life_;
  // The start round has not been set on this path, so the repeated call gets past the first test
  // and checks the pivot states anew.
  node->AddSyncCompleteCallback("", [token, round, perfect]() {
    WithWorldContext(token, "checkNStartWRSConsensus",
                     [&](WorldContext& c) { return c.checkNStartWRSConsensus(round, perfect); });
  });
  return {};
}

}  // namespace qc::node::worldproc
