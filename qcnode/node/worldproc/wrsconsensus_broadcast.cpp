// The broadcast of agreed world round states to the whole world, its checks
// on receipt, and the recovery of a missing one from the peers.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldvotes.h"
#include "node/worldproc/wrsconsensus.h"
#include "types/core/digest.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::worldproc {

namespace {

constexpr uint64_t kBcCatConsensus = util::clog::CL_Consensus.value();
constexpr uint64_t kBcCatShard = util::clog::CL_Shard.value();
constexpr uint64_t kBroadcastVoteSize = 90;

Error writeVotes(types::Writer& w, const std::vector<VoteInfo>& votes) {
  return types::BinaryWriteSlice(w, votes, [](types::Writer& ww, const VoteInfo& v) { return v.Write(ww); });
}
Error readVotes(types::ByteReader& r, std::vector<VoteInfo>& votes) {
  return types::BinaryReadSlice(r, votes, kBroadcastVoteSize,
                                [](types::ByteReader& rr, VoteInfo& v) { return v.Read(rr); });
}

// Three input bytes become four characters of 6 bits each, and a tail of one or two bytes is
// padded with '=' to a full group. Eight bytes, for example, give two full groups and a tail of
// two: 8 + 3 characters and one '=', 12 in all. Empty input gives an empty string.
std::string base64Std(types::ByteView in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // A single leftover byte fills two characters, the low 4 bits of the second being zero. Byte
  // 0x01 gives v = 0x010000, so the indexes are 0 and 16 and the output is "AQ==".
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The sync-complete id of a broadcast held back for the chain sync.
std::string broadcastRetryId(types::ByteView data) {
  // The digest covers the raw message bytes, so the same broadcast received twice maps to the same
  // id, while two differing broadcasts of one round get separate ids. Cutting it to 8 bytes keeps
  // the id at 12 characters.
  const types::Digest h = types::GetDigest(data);
  return base64Std(types::ByteView(h.data(), 8));
}

// The verification state of one received broadcast.
struct broadcastChecks {
  // One instance is shared by the signature callbacks of a broadcast. A Done flag says that the
  // callback has run, its Verified flag whether the weight it reported was enough. A part the
  // message doesn't carry starts with both set, so it can't hold up complete().
  bool pvDone = false, pvVerified = false;
  bool pcDone = false, pcVerified = false;
  bool polkaDone = false, polkaVerified = false;
  // Set before the broadcast is handed on, so that it is handed on once at most.
  bool proceeded = false;
  bool complete() const { return pvDone && pvVerified && pcDone && pcVerified && polkaDone && polkaVerified; }
};

}  // namespace

// ---------------------------------------------------------------- records

Error msgBroadcastWRS::Marshal(types::Writer& w) const {
  // Unmarshal reads the fields in exactly this order, so a change here needs the same change
  // there. Of PrevSigInfo only the validators travel; the reader leaves the rest of it as
  // constructed.
  if (!state || !state->Core) return types::ErrNilValue("WRSCandState");
  if (Error err = types::BinaryWrites(w, shard, round)) return err;
  if (Error err = state->Core->Write(w)) return err;
  if (Error err = writeVotes(w, state->PrevSigInfo.Validators)) return err;
  if (Error err = writeVotes(w, pvVotes)) return err;
  if (Error err = writeVotes(w, pcVotes)) return err;
  return types::BinaryWriteOptional(w, polkaWRS,
                                    [](types::Writer& ww, const WorldRoundState& s) { return s.Write(ww, true); });
}

Error msgBroadcastWRS::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, shard, round)) return err;
  // A fresh state replaces whatever the message held. The next line dereferences Core at once, so
  // a default WRSCandState has to come with its Core allocated.
  state = std::make_shared<WRSCandState>();
  if (Error err = state->Core->Read(r)) return err;
  if (Error err = readVotes(r, state->PrevSigInfo.Validators)) return err;
  if (Error err = readVotes(r, pvVotes)) return err;
  if (Error err = readVotes(r, pcVotes)) return err;
  return types::BinaryReadOptional(r, polkaWRS, [](types::ByteReader& rr, WorldRoundState& s) { return s.Read(rr); });
}

Result<std::shared_ptr<msgBroadcastWRS>> ReadBroadcastWRS(types::ByteView data) {
  types::BytesReader r(data);
  auto m = std::make_shared<msgBroadcastWRS>();
  if (Error err = m->Unmarshal(r)) return err;
  return m;
}

bool precheckMsgBroadcastWRS(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  types::ByteView body = m.Data.View();
  // Checked before subspan, which needs an offset inside the body. An offset equal to the size
  // passes and leaves an empty view for the decoder to judge.
  if (offset < 0 || static_cast<size_t>(offset) > body.size()) return false;
  Result<std::shared_ptr<msgBroadcastWRS>> r = ReadBroadcastWRS(body.subspan(static_cast<size_t>(offset)));
  if (!r.ok()) return false;
  if ((*r)->pcVotes.empty() && !(*r)->polkaWRS) return false;
  // A message may trail the round in info by up to three: one for round 10 passes while info.Round
  // is 13 and is dropped at 14.
  return info.Round <= static_cast<RoundNum>((*r)->round + 3);
}

// ---------------------------------------------------------------- sending

Error WRSConsensus::broadcastWRS(RoundNum round, const WRSCandState& s, const std::vector<VoteInfo>& pv,
                                 const std::vector<VoteInfo>& pc, const ledger::world::WorldRoundStatePtr& polka) {
  // The receiving side applies the same condition, so a message with neither part would be refused
  // by the peers.
  if (pc.empty() && !polka) return Error::Text("precommit signatures or polka wrs is needed");
  auto m = std::make_shared<msgBroadcastWRS>();
  m->state->Core = s.Core;
  // The previous round's signatures are copied in when the local world has them. If not,
  // PrevSigInfo stays as constructed and the broadcast still goes out.
  if (ledger::world::WorldInfo* wi = world())
    if (ledger::world::WorldRoundStatePtr prev = wi->GetWorldRoundState(s.Core->PrevNextRound); prev && prev->SigInfo)
      m->state->PrevSigInfo = *prev->SigInfo;
  IWorldCommittee* c = committee();
  m->shard = c ? c->GetWRSVoteShard(round) : -1;
  m->round = round;
  m->pvVotes = pv;
  m->pcVotes = pc;
  m->polkaWRS = polka;
  // Kept by round so that onReceiveRequestMissingWRS can serve it later. It is stored before
  // sending, so it stays available even if the broadcast returns an error.
  wrsMessages[round] = m;
  print(kBcCatConsensus, 3, "Broadcast round #%d wrs for cand %.2x\n", round, ledger::world::CalculateWRSHash(*s.Core));
  return node->BroadcastToWorld(MSG_BROADCAST_WRS, m.get());
}

// ---------------------------------------------------------------- receiving

Error WRSConsensus::onReceiveBroadcastWRS(const network::MessagePtr& msg) {
  if (!node->GetHost() || !msg) return {};
  types::ByteView data = msg->Data.View();
  Result<std::shared_ptr<msgBroadcastWRS>> rd = ReadBroadcastWRS(data);
  if (!rd.ok()) return rd.error();
  std::shared_ptr<msgBroadcastWRS> m = *rd;
  const RoundNum round = m->round;
  const RoundNum lastRound = getLastWRSRound();

  // A round at or below the pruned one is never processed. It only shows whether this node is
  // behind: with pruned round 100 and a message for 90, a last round of 80 starts a sync and one
  // of 95 does nothing.
  if (round <= localLedger().GetPrunedRound()) {
    if (lastRound < round) node->StartSync(network::protocol::SeWRSChain | network::protocol::SeLatestWRS);
    return {};
  }
  // Only strictly older rounds are refused; a broadcast for the last round itself goes on.
  if (round < lastRound) return util::cerrors::New(56);
  if (m->pcVotes.empty() && !m->polkaWRS) return Error::Text("precommit signatures or polkaWRS is needed");
  if (m->polkaWRS) {
    // The polka must link back to this very candidate. The state is rebuilt from the received core
    // and prevotes, and its link hash compared with the polka's PrevLink, before any signature
    // work is started.
    ledger::world::WorldRoundStatePtr p = MakeWRS(*m->state->Core, m->pvVotes);
    if (m->polkaWRS->Core.PrevLink != p->CalculateLinkHash()) return Error::Text("invalid polka wrs");
  }
  // The callbacks below can run after this call has returned. They hold this weak token instead of
  // the object, so a pending one doesn't extend its life.
  const std::weak_ptr<WRSConsensus*> tok = life_;
  if (node->IsBlockedSyncReply(network::protocol::SeWRSChain)) {
    // The captured msg keeps the data alive, and the whole method runs again later, so the round
    // checks are repeated against the state of that time.
    node->AddSyncCompleteCallback(broadcastRetryId(data), [tok, msg]() {
      (void)WithWRSConsensus(tok, "onReceiveBroadcastWRS", [&](WRSConsensus& c) { return c.onReceiveBroadcastWRS(msg); });
    });
    return {};
  }
  print(kBcCatConsensus, 3, "Received round #%d wrs broadcast for cand %.2x\n", round,
        ledger::world::CalculateWRSHash(*m->state->Core));
  if (round == 1) return checkAndProceedBroadcast(m);

  ledger::world::WorldInfo* wi = world();
  if (!wi) return Error::Text("no world info");
  const int diffCount = m->state->Core->RoundDiffs.GetCount();
  // More round diffs than known shards means the local shard information is behind: with 4 shards
  // known and 5 diffs the message waits for a sync. The retry is registered before the sync is
  // requested, so it is in place when the sync ends.
  if (wi->GetShardInfoCount() < diffCount || wi->ShouldSyncShardPivotState(round)) {
    print(kBcCatConsensus, 9, "failed to process the received WRS, round:%d, shardCount:%d, roundDiffCount:%d\n", round,
          wi->GetShardInfoCount(), diffCount);
    node->AddSyncCompleteCallback(util::strfmt::Sprintf("ReceiveBroadcastWRS:r%d", round), [tok, msg]() {
      (void)WithWRSConsensus(tok, "onReceiveBroadcastWRS", [&](WRSConsensus& c) { return c.onReceiveBroadcastWRS(msg); });
    });
    node->SyncDueToShardCountMismatch();
    return {};
  }

  // A polka written without its validators has nothing to weigh.
  if (m->polkaWRS && !m->polkaWRS->SigInfo) return Error::Text("polka wrs without validators");
  // The weights of all the vote lists are checked before the first signature check starts, so an
  // error here leaves no callback pending. The polka's voters are checked for its own NextRound,
  // not for the round of the broadcast.
  const FnVoterWeight getter = committeeWeightGetter();
  if (Error err = verifyVoterWeights(m->pvVotes, round, getter)) return err;
  if (!m->pcVotes.empty())
    if (Error err = verifyVoterWeights(m->pcVotes, round, getter)) return err;
  if (m->polkaWRS)
    if (Error err = verifyVoterWeights(m->polkaWRS->SigInfo->Validators, m->polkaWRS->Core.NextRound, getter))
      return err;

  auto st = std::make_shared<broadcastChecks>();
  st->pcDone = st->pcVerified = m->pcVotes.empty();
  st->polkaDone = st->polkaVerified = m->polkaWRS == nullptr;
  IWorldCommittee* c = committee();
  const int64_t total = c ? c->GetTotalWorldCommitteeWeight(round) : 0;
  // Each successful callback calls this, in whatever order they finish, and only the call that
  // finds every part verified goes on. A part with too little weight keeps its Verified flag
  // false, which stops the broadcast for good.
  auto goOn = [tok, st, m]() -> Error {
    if (!st->complete() || st->proceeded) return {};
    st->proceeded = true;
    return WithWRSConsensus(tok, "checkAndProceed", [&](WRSConsensus& cc) { return cc.checkAndProceedBroadcast(m); });
  };
  // Prevotes are checked over the core serialized with false, precommits with true. The flag has
  // to match what the voters signed, or their signatures won't verify.
  verifyVoterSigns(node, localLedger(), m->pvVotes, round, SerializeWRSInfo(*m->state->Core, false),
                   [st, total, goOn](int64_t w) -> Error {
                     st->pvDone = true;
                     st->pvVerified = AboveTwoThirds(w, total);
                     if (!st->pvVerified) return Error::Text("not sufficient validated prevote weight");
                     return goOn();
                   });
  if (!m->pcVotes.empty())
    verifyVoterSigns(node, localLedger(), m->pcVotes, round, SerializeWRSInfo(*m->state->Core, true),
                     [st, total, goOn](int64_t w) -> Error {
                       st->pcDone = true;
                       st->pcVerified = AboveTwoThirds(w, total);
                       if (!st->pcVerified) return Error::Text("not sufficient validated precommit weight");
                       return goOn();
                     });
  if (m->polkaWRS) {
    // The polka's validators are weighed against the committee total of the polka's own round,
    // over its core in the prevote form.
    const RoundNum pr = m->polkaWRS->Core.NextRound;
    const int64_t polkaTotal = c ? c->GetTotalWorldCommitteeWeight(pr) : 0;
    verifyVoterSigns(node, localLedger(), m->polkaWRS->SigInfo->Validators, pr, SerializeWRSInfo(m->polkaWRS->Core, false),
                     [st, polkaTotal, goOn](int64_t w) -> Error {
                       st->polkaDone = true;
                       st->polkaVerified = AboveTwoThirds(w, polkaTotal);
                       if (!st->polkaVerified) return Error::Text("not sufficient validated polka wrs weight");
                       return goOn();
                     });
  }
  // No error here means that the checks were started, not that they passed; too little weight is
  // reported by the callbacks.
  return {};
}

Error WRSConsensus::checkAndProceedBroadcast(const std::shared_ptr<msgBroadcastWRS>& m) {
  ledger::world::WorldInfo* wi = world();
  if (!wi) return Error::Text("no world info");
  // With the shard list for these diffs at hand the state is applied at once. Otherwise it waits
  // five seconds and is then applied without a second look at the list.
  if (wi->HasShardRSList(m->round, m->state->Core->RoundDiffs)) return proceedBroadcast(m);
  if (network::NetFacade* f = net()) {
    const std::weak_ptr<WRSConsensus*> tok = life_;
    f->AddSleepCallback(util::strfmt::Sprintf("wrs%d", m->round), 5 * types::TimeSecond, {},
                        [tok, m](const std::any&) -> Error {
                          return WithWRSConsensus(tok, "proceed", [&](WRSConsensus& c) { return c.proceedBroadcast(m); });
                        });
  }
  return {};
}

Error WRSConsensus::proceedBroadcast(const std::shared_ptr<msgBroadcastWRS>& m) {
  ledger::world::WorldInfo* wi = world();
  if (!wi) return Error::Text("no world info");
  const WRSCore& core = *m->state->Core;
  // An error here ends the method before any node is assigned or the state is pushed.
  if (Error err = wi->MakeEvictedInfos(m->round, core.RoundDiffs)) return err;
  printAssignedNodesInfo(wi->GetGlobalInfo().AssignEvictedNodes(m->round, core.AddShardRound, core.RoundDiffs));
  printAssignedNodesInfo(wi->GetGlobalInfo().AssignBecomeHostNodes(m->round, core.RoundDiffs));
  // The error is held back instead of returned, because the notification below is made whether or
  // not the push succeeded.
  Error err = pushWorldRoundState(m->round, *m->state, m->pvVotes);
  node->NotifyNewLocalInfoAfterWRS(m->round, core);
  if (!err) {
    // Only a pushed round is stored, which lets this node answer peers for rounds that others
    // broadcast.
    wrsMessages[m->round] = m;
    return {};
  }
  print(kBcCatConsensus, 3, "PushWorldRoundState failed %+v\n", err);
  return err;
}

// ---------------------------------------------------------------- missing states

Error WRSConsensus::checkAndRequestMissingWRS(const std::any& arg) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the
  // argument must hold exactly a RoundNum.
  const RoundNum* r = std::any_cast<RoundNum>(&arg);
  if (!r) return Error::Text("invalid argument");
  const RoundNum round = *r;
  if (node->IsInSync() || round <= 1) return {};
  ledger::world::WorldInfo* wi = world();
  // Nothing is missing if the latest state already leads to the previous round. For round 8, a
  // latest NextRound of 7 returns here, while 6 leads to a query for 7.
  if (wi && wi->GetLatestWorldRoundState() && wi->GetLatestWorldRoundState()->Core.NextRound == round - 1) return {};
  network::NetFacade* f = net();
  if (!f) return {};
  msgRequestMissingWRS req;
  req.round = round - 1;
  print(kBcCatShard, 3, "sending %s, round:%d\n", network::ListedMsgName(MSG_REQUEST_MISSING_WRS), round - 1);
  const std::weak_ptr<WRSConsensus*> tok = life_;
  return f->SendQueryToWorld(
      MSG_REQUEST_MISSING_WRS, &req,
      [tok, asked = round - 1](const network::ReplyKey&, const network::PeerRef&, types::ByteView payload,
                               WaitEvent) -> Error {
        const std::string what = std::string(network::ListedMsgName(MSG_REQUEST_MISSING_WRS)) + " answer";
        (void)WithWRSConsensus(tok, what, [&](WRSConsensus& c) {
          c.print(kBcCatShard, 3, "received %s, round:%d\n", network::ListedMsgName(MSG_REQUEST_MISSING_WRS), asked);
          network::NetFacade* ff = c.net();
          if (!ff) return Error{};
          // The answer is wrapped as an ordinary broadcast message and takes the normal receive
          // path, so a recovered state meets the same checks as a broadcast one. Errors from there
          // are dropped.
          Result<network::MessagePtr> m = ff->MakeMessage(MSG_BROADCAST_WRS, types::Bytes(payload.begin(), payload.end()), 0);
          if (m.ok()) (void)c.onReceiveBroadcastWRS(*m);
          return Error{};
        });
        return {};
      },
      nullptr);
}

Error WRSConsensus::onReceiveRequestMissingWRS(const network::ReplyKey& key, const network::PeerRef& peer,
                                               types::ByteView data) {
  network::NetFacade* f = net();
  if (!f) return {};
  msgRequestMissingWRS req;
  types::BytesReader r(data);
  // A request that can't be decoded still closes the query through SkipReply before the error is
  // returned.
  if (Error err = req.Unmarshal(r)) {
    (void)f->SkipReply(key, err);
    return err;
  }
  const network::NodeID& id = peer ? network::GetNodeID(peer) : network::EmptyNodeID;
  print(kBcCatShard, 9, "onReceiveRequestMissingWRS, round:%d, peer:%.2x\n", req.round, id);
  auto it = wrsMessages.find(req.round);
  // An unknown round is skipped without an error. A known one is answered with the whole stored
  // broadcast, the form checkAndRequestMissingWRS expects.
  if (it == wrsMessages.end()) return f->SkipReply(key, {});
  return f->SendAnswer(key, it->second.get());
}

}  // namespace qc::node::worldproc
