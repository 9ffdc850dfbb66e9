// Test doubles of the shard round-state consensus: a node with an in-memory
// round-state chain, committee weights and keys (IRSNode), and an engine lock
// holder (IRSEngine).
#pragma once

#include <functional>
#include <map>
#include <random>
#include <span>
#include <memory>
#include <set>
#include <any>
#include <string>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "network/membus.h"
#include "network/netfacade.h"
#include "node/localproc/consensus/rsconsensus.h"
#include "types/core/switches.h"
#include "util/clog/logcapture_test.h"

namespace qc::node::localproc::consensus::rstest {

// The first byte is fixed and non-zero, so a member's address never equals the empty Address{},
// which stands for no proposer in the candidate tests. Different values of i give different
// addresses.
inline Address MemberAddr(uint8_t i) {
  Address a{};
  a[0] = 0xa0;
  a[1] = i;
  return a;
}

// A reproducible byte source for the members' keys.
class SeededReader final : public crypto::rand::IReader {
 public:
  // The seed fixes the whole byte stream, and the generator's output is defined by the C++
  // standard, so the same reads in the same order give the same bytes on every platform.
  explicit SeededReader(uint64_t seed) : rng_(seed) {}
  // Fills the whole buffer and never reports an error. Each byte costs one step of the generator,
  // so what a key gets depends on how much was read before it.
  size_t Read(std::span<uint8_t> buf, Error&) override {
    for (uint8_t& b : buf) b = static_cast<uint8_t>(rng_() >> 24);
    return buf.size();
  }

 private:
  std::mt19937_64 rng_;
};

// A committee of n members with 280 / n weight each (rest to the first), equal
// stakes, vote credit 5 each; pivot state of round 1 in force from round 1.
struct Committee {
  // `addrs` and `keys` run in parallel: member i has addrs[i] and keys[i]. Key lookups find the
  // position of an address and use it as the index into `keys`, so neither list may be reordered
  // alone.
  std::vector<Address> addrs;
  std::vector<types::VKeyPair> keys;
  std::map<Address, int64_t> weights;
  ledger::account::PivotStatePtr pivot;

  // One reader serves all the keys, one after another, so a member's key follows from the seed and
  // its position. Two committees built with the same size and seed are interchangeable.
  explicit Committee(int n, uint64_t seed = 7) {
    SeededReader rnd(seed);
    pivot = std::make_shared<ledger::account::PivotState>();
    pivot->round = 1;
    pivot->checkRound = 1;
    for (int i = 0; i < n; ++i) {
      // Counts from 1, so index 0 has address 1. The cast leaves room for 255 members before
      // addresses repeat.
      const Address a = MemberAddr(static_cast<uint8_t>(i + 1));
      addrs.push_back(a);
      keys.push_back(*types::GenerateValidationKey(&rnd));
      // The weights add up to the full total for any n. Seven members get 40 each with nothing
      // left over; three would get 94, 93 and 93, as 280 is 3 * 93 + 1.
      weights[a] = RS_TOTAL_COMMITTEE_WEIGHT / n + (i == 0 ? RS_TOTAL_COMMITTEE_WEIGHT % n : 0);
      auto s = std::make_shared<ledger::account::PivotSummaryInfo>();
      s->Round = 1;
      s->VoteRepresentative = a;
      s->VoteCredit = 5;
      s->VoteStake = types::MakeCurrency(1000, types::CuUnit);
      pivot->InsertPivotInfo(a, s);
    }
    // Built last, because the table is derived from the accounts inserted above.
    pivot->mainTable = pivot->GenerateTableByFilter(nullptr, nullptr);
  }
};

// The lines of the process log, while installed.
using LogCapture = util::clog::testing::LogLines;

// The node side over an in-memory round-state chain, for any node interface
// that extends IRSNode (FakeNode below; the local context's node fake).
template <class NodeIface>
class FakeRSNodeOf : public NodeIface, public IRSEngine {
 public:
  using NodeIface::OnConfirmRoundState;
  using NodeIface::ProceedConsensusLock;
  using NodeIface::ResendProposedTx;
  using NodeIface::RollbackConsensusLock;

  // A negative member makes a node without a host: GetHost is empty, the public key is blank and
  // the secret key null. The committee is held by reference and must outlive the node.
  FakeRSNodeOf(const Committee& c, int member) : committee(c), member(member) {
    if (member >= 0) host = c.addrs[member];
    epoch.pivotStates.push_back(c.pivot);
  }

  const Committee& committee;
  int member;
  std::optional<Address> host;
  // Tests that pass a shard number rely on this value, such as the readiness test, where 3 is the
  // node's own and 4 is another.
  ShardNum shard = 3;
  RoundNum round = 2;
  int64_t roundStart = 0;
  // 40 s after the default round start, which is beyond the 35 s the consensus waits before it
  // takes messages in the first round.
  int64_t now = 40 * types::TimeSecond.ns;
  bool inSync = false;
  // A mask of sync kinds. IsBlockedSyncReply is true as soon as one bit asked for is set here.
  uint32_t blockedSync = 0;
  RoundNum consensusLock = 0;
  RoundNum pruned = 0;
  // Ordered by round, on which the lookups depend: the last entry is the newest state, and a round
  // without an entry is answered by the one below it.
  std::map<RoundNum, std::shared_ptr<RoundState>> chain;
  ledger::roundstate::EpochState epoch;
  Digest seedHash{};
  // Returned by GetRoundView for any round. A test changes it to make the ledger agree or disagree
  // with a candidate.
  rsRoundView view;
  LockedCandidate lock;
  network::NetFacade* net = nullptr;  // set: sends, timers and time go through it
  bool deferVoterSigns = false;       // VerifyRSNewVoterSigns answers when `deferred` runs
  // Holds one postponed check. A second one postponed before this runs would replace it.
  std::function<void()> deferred;

  // Scripted push result; the round state is stored unless the result says
  // it was not.
  ledger::rsresult::Result pushResult;
  // While set, PushRoundState stores nothing and returns it together with pushResult.
  Error pushError;

  // What the consensus told the node.
  std::vector<uint32_t> syncErrors;
  // The flag beside the round state says whether the goal was given as a polka.
  std::vector<std::pair<RoundState, bool>> syncGoals;
  std::vector<uint32_t> startedSyncs;
  // Set: where the node hands the syncs it starts and their goals (its
  // sync keeper), besides the lists above.
  std::function<void(uint32_t)> onStartSync;
  std::function<void(const RoundState&, bool)> onSyncGoal;
  std::vector<RoundNum> confirmed;
  std::vector<RoundNum> worldNotified;
  std::vector<RoundNum> rolledBack;
  std::vector<std::pair<network::MsgType, bool>> sent;  // (id, to the committee)
  std::vector<std::pair<std::string, RoundNum>> recvDetailPrints;  // (title, round)
  std::string montListText;                                         // DebugDumpMontList's answer

  // Valid only for a node with a member number of zero or more; the callers below check that
  // first.
  const types::VKeyPair& Keys() const { return committee.keys[member]; }

  // Puts a state straight into the chain, past the rules PushRoundState applies, and replaces
  // whatever was there for that round. The previous link and the votes stay empty. `acct` gives
  // two states of one round different account hashes.
  void AddRS(RoundNum r, RoundNum prev, const Address& proposer, uint8_t acct = 1) {
    auto rs = std::make_shared<RoundState>();
    rs->Core.NextRound = r;
    rs->Core.PrevNextRound = prev;
    rs->Core.AcctHash[0] = acct;
    rs->Proposer = proposer;
    chain[r] = rs;
  }

  // ---- IRSNode ----
  std::optional<Address> GetHost() override { return host; }
  VPublicKey GetHostValidatePublicKey() override { return member >= 0 ? Keys().pk : VPublicKey{}; }
  const types::VSecretKey* GetHostValidateSecretKey() override { return member >= 0 ? &Keys().sk : nullptr; }
  ShardNum GetLocalShard() override { return shard; }
  RoundNum GetRound() override { return round; }
  int64_t GetRoundStartTime() override { return roundStart; }
  // With a facade attached the time comes from it, and setting `now` has no effect.
  int64_t GetNetworkTime() override { return net ? net->GetNetworkTime() : now; }
  int NodeNumber() override { return member; }
  bool IsInSync() override { return inSync; }
  bool IsBlockedSyncReply(uint32_t e) override { return (blockedSync & e) != 0; }
  void StartSync(uint32_t e) override {
    startedSyncs.push_back(e);
    if (onStartSync) onStartSync(e);
  }
  // Drops zero, so a caller may report a clean result and `syncErrors` still lists nothing but
  // failures and warnings.
  void EnqueueSyncErrors(uint32_t code) override {
    if (code != 0) syncErrors.push_back(code);
  }
  void SetSyncGoalRsInfo(const RoundState& rs, bool polka) override {
    syncGoals.push_back({rs, polka});
    if (onSyncGoal) onSyncGoal(rs, polka);
  }
  // Calls back at once, as if no sync were running, so the callback runs before this returns to
  // the consensus.
  void AddSyncCompleteCallback(const std::string&, std::function<void()> cb) override { cb(); }
  std::pair<bool, Error> IsReliableNodeAndLocalShardNetworkIntegrityViolated(RoundNum) override { return {false, {}}; }
  // The lock never moves down here: with the lock at 9, a call for round 5 leaves it at 9.
  // RollbackConsensusLock is the way back.
  void ProceedConsensusLock(RoundNum r) override { consensusLock = std::max(consensusLock, r); }
  // As the ledger does: the lock goes back to the latest validated round.
  void RollbackConsensusLock(RoundNum r) override {
    // The round passed in is recorded but does not decide the new lock. With 4 as the newest
    // validated state, a rollback from any round ends at 4.
    rolledBack.push_back(r);
    consensusLock = GetLatestValidatedRound();
  }
  void SetLastProposedRS(RoundNum, const ledger::roundstate::RSCore&) override {}
  void ResendProposedTx(RoundNum) override {}
  // Checks the votes on a previous round state by their signatures alone: weights are not added up
  // and repeated voters not looked for. The answer comes through `result`, either before the
  // return or, when postponed, once the test runs `deferred`.
  void VerifyRSNewVoterSigns(RoundNum prevRound, const RoundState* prevRS,
                             const std::vector<ledger::roundstate::VoteInfo>& votes,
                             std::function<void(bool)> result) override {
    if (deferVoterSigns) {
      // The votes are copied into the closure but the round state is held as a pointer, so the
      // state must still exist when `deferred` runs.
      const RoundState* held = prevRS;
      deferred = [this, prevRound, held, votes, result] {
        // Cleared before the check is called again; otherwise that call would postpone itself once
        // more and never answer.
        deferVoterSigns = false;
        VerifyRSNewVoterSigns(prevRound, held, votes, result);
      };
      return;
    }
    // Without a previous state there is nothing a vote could have signed, so an empty list passes
    // and any vote fails.
    if (!prevRS) return result(votes.empty());
    RoundState signedRS = *prevRS;
    signedRS.Validators.clear();
    signedRS.SubProposers.clear();
    Bytes msg;
    // The signed bytes cover the proposer and the core, not the votes. Signers in the tests and in
    // Genesis use the same function, and their signatures hold only as long as both sides do.
    ledger::roundstate::SerializeRSInfo(msg, signedRS.Proposer, signedRS.Core);
    for (const auto& v : votes) {
      auto it = std::find(committee.addrs.begin(), committee.addrs.end(), v.Voter);
      // One voter from outside the committee fails the whole list, just as one bad signature does.
      if (it == committee.addrs.end()) return result(false);
      const VPublicKey& pk = committee.keys[it - committee.addrs.begin()].pk;
      if (!types::VerifyByValidationKey(&pk, msg, &v.Sign)) return result(false);
    }
    result(true);
  }
  void UpdateAndNotifyLocalRoundState(RoundNum r, const std::vector<ledger::roundstate::VoteInfo>&, const RoundState*,
                                      const StakeEvents*) override {
    worldNotified.push_back(r);
  }
  void OnConfirmRoundState(RoundNum r, const ledger::roundstate::ValidatedEventList*) override {
    confirmed.push_back(r);
  }
  void DebugOnBeforePushRS(const RoundState&) override {}
  void PrintReceiveInfoDetail(const std::string& title, RoundNum r) override { recvDetailPrints.push_back({title, r}); }
  std::string DebugDumpMontList() override { return montListText; }
  // Without a facade the timers are kept for the test to run.
  struct sleep {
    std::string id;
    types::TimeDuration delay;
    std::any arg;
    network::consensus::FnSleepCallback cb;
  };
  // Timers in the order they were set. Nothing here runs them: a test calls cb with arg itself and
  // reads `delay` to check how long the consensus meant to wait.
  std::vector<sleep> sleeps;
  // With a facade the timer goes there and is not listed in `sleeps`, so a test looks at one or
  // the other.
  void AddSleepCallback(const std::string& id, types::TimeDuration d, std::any arg,
                        network::consensus::FnSleepCallback cb) override {
    if (net)
      net->AddSleepCallback(id, d, std::move(arg), std::move(cb));
    else
      sleeps.push_back({id, d, std::move(arg), std::move(cb)});
  }
  std::pair<int, Error> Print(uint64_t, unsigned, std::string_view, util::clog::Args) override { return {0, {}}; }

  // An address outside the committee has weight zero, which is an answer and not an error.
  Result<int64_t> GetLedgerCommitteeWeightFor(const Address& a, RoundNum, bool) override {
    auto it = committee.weights.find(a);
    return it == committee.weights.end() ? int64_t{0} : it->second;
  }
  // Puts the low byte of the round into the last byte, so neighbouring rounds get different seeds
  // and every node with the same seedHash agrees on them. The bytes repeat after 256 rounds.
  Digest GetConsensusSeedHash(RoundNum r) override {
    Digest d = seedHash;
    d[31] = static_cast<uint8_t>(r);
    return d;
  }
  bool IsReliableNodeHostAtShard(ShardNum, const Address&, RoundNum) override { return false; }

  std::shared_ptr<RoundState> GetLatestRoundState() override {
    return chain.empty() ? nullptr : chain.rbegin()->second;
  }
  // Gives the newest state at or below r, not the state of exactly r. With rounds 1 and 4 stored,
  // 3 yields round 1 and 0 yields null, so a caller that needs one certain round has to compare
  // the round it gets.
  std::shared_ptr<RoundState> GetRoundState(RoundNum r) override {
    auto it = chain.upper_bound(r);
    if (it == chain.begin()) return nullptr;
    return std::prev(it)->second;
  }
  // Walks down from r past blank states until it meets one that is not blank; null if there is
  // none.
  std::shared_ptr<RoundState> GetValidatedRoundState(RoundNum r) override {
    for (auto it = chain.upper_bound(r); it != chain.begin();) {
      --it;
      if (!it->second->IsBlank()) return it->second;
    }
    return nullptr;
  }
  // The largest round number makes the walk start at the end of the chain. Zero means that no
  // validated state exists.
  RoundNum GetLatestValidatedRound() override {
    auto v = GetValidatedRoundState(UINT32_MAX);
    return v ? v->GetRound() : 0;
  }
  // Looks strictly below r: with validated rounds 1 and 4, asking for 4 gives 1.
  RoundNum GetPrevValidatedRound(RoundNum r) override {
    auto v = GetValidatedRoundState(r - 1);
    return v ? v->GetRound() : 0;
  }
  RoundNum GetConsensusLockRound() override { return consensusLock; }
  RoundNum GetPrunedRound() override { return pruned; }
  std::optional<VPublicKey> GetAccountValidateKey(const Address& a, RoundNum) override {
    auto it = std::find(committee.addrs.begin(), committee.addrs.end(), a);
    if (it == committee.addrs.end()) return std::nullopt;
    return committee.keys[it - committee.addrs.begin()].pk;
  }
  // Each account is its own representative, so votes and stakes need no mapping in these tests.
  std::pair<Address, Error> GetAccountTargetRepresentativeInRound(const Address& a, RoundNum) override {
    return {a, {}};
  }
  bool HasAccountAtRound(const Address& a, RoundNum) override { return committee.weights.count(a) > 0; }
  const ledger::roundstate::EpochState& GetEpochState() override { return epoch; }
  void SetUseSplitTableOfPivotState(RoundNum) override {}
  rsRoundView GetRoundView(RoundNum, RoundNum, types::TotalTxHeight, const types::Currency&) override { return view; }
  // A small model of the ledger's chain rules. The scripted refusal comes first, then the checks
  // for the same round, the order of rounds and the previous link, and only then is the state
  // stored. On an empty chain any state is accepted as the first.
  std::pair<ledger::rsresult::Result, Error> PushRoundState(const RoundState& rs, const std::vector<SubProposer>&,
                                                            const std::vector<SubProposer>& prevSubPros,
                                                            const std::vector<VoteInfo>& votes,
                                                            const std::vector<VoteInfo>& prevVotes) override {
    // Bit 0x4 refuses the write even without an error value. Other codes let it go on, so a
    // warning such as 0x100 is returned for a state that was stored.
    if (pushError || (pushResult.v & 0x4) != 0) return {pushResult, pushError};
    // The chain rules of the ledger: the next round state, linked to the
    // previous one as the proposer saw its votes.
    std::shared_ptr<RoundState> prev = GetLatestRoundState();
    if (prev && rs.GetRound() == prev->GetRound()) {
      // Pushing the same state twice is harmless: it is reported as an update and the stored votes
      // stay as they were. A different core for a round already held is a conflict.
      if (rs.Core.Equal(prev->Core)) return {ledger::rsresult::WRITE_RS_UPDATED, {}};
      return {ledger::rsresult::WRITE_RS_ERROR, Error::Text("conflicting round state")};
    }
    // With round 4 newest, a state of round 3 is refused, and so is one of round 6 that names 5 as
    // its previous round.
    if (prev && (rs.GetRound() < prev->GetRound() || rs.GetPrevRound() != prev->GetRound()))
      return {ledger::rsresult::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH, Error::Text("prev round error")};
    // The link covers the votes on the previous state, and the proposer may have seen other votes
    // than this node holds. So a mismatch is tried again with the votes sent along before the
    // state is refused.
    if (prev && prev->CalculateLinkHash() != rs.GetPrevLink()) {
      RoundState view = *prev;
      // Works on a copy, so that a link that still does not fit leaves the stored state untouched.
      view.Validators = prevVotes;
      view.SubProposers = prevSubPros;
      if (view.CalculateLinkHash() != rs.GetPrevLink())
        return {ledger::rsresult::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, Error::Text("prev link mismatched")};
      // Takes over the votes that made the link fit. The chain entry itself changes, so from now
      // on its link hash is the one the new state refers to.
      prev->Validators = prevVotes;
      prev->SubProposers = prevSubPros;
    }
    auto stored = std::make_shared<RoundState>(rs);
    // The votes come from the separate argument, replacing whatever validators the pushed state
    // carried.
    stored->Validators = votes;
    chain[rs.GetRound()] = stored;
    return {pushResult, {}};
  }
  const ledger::roundstate::ValidatedEventList* GetValidatedEventList(const RoundState&) override { return nullptr; }
  Error UpdateRoundState(RoundNum, const Address&, const std::vector<SubProposer>&,
                         const std::vector<VoteInfo>&) override {
    return {};
  }
  void SetPolkaRS(const RoundState*) override {}
  void RaiseEventsProcessedRound(RoundNum) override {}
  void NotifyValidatedContractEvents(RoundNum, const ledger::roundstate::ValidatedEventList&) override {}
  void ClearOldProposedTxs(RoundNum) override {}
  void ReportHeldAccountEvents(RoundNum) override {}
  // The pivot round lies five rounds before the new epoch: an epoch starting at 723 gives 718.
  Result<RoundNum> GetNextEpochPivotRound(RoundNum newEpochRound) override { return newEpochRound - 5; }
  // Copies its arguments into a fresh record without working out any rewards. The same pointer
  // goes to the caller and into `madeIncentives`, so the list grows by one whenever the consensus
  // asks anew.
  ledger::roundstate::IncentiveInfoPtr MakeIncentiveInfo(const ledger::account::PivotState*, RoundNum currentRound,
                                                         RoundNum newEpochRound, RoundNum newPivotRound,
                                                         types::EpochNum newEpoch,
                                                         RoundNum oldEpochStartRound) override {
    auto info = std::make_shared<ledger::roundstate::IncentiveInfo>();
    info->Round = currentRound;
    info->NewEpochRound = newEpochRound;
    info->NewEpoch = newEpoch;
    info->StartRound = oldEpochStartRound;
    info->EndRound = newPivotRound;
    madeIncentives.push_back(info);
    return info;
  }
  Error SetChangeEpoch(RoundNum, const ledger::roundstate::IncentiveInfoPtr&) override { return changeEpochError; }
  bool IsUnagreedGenesisNode() override { return unagreedGenesis; }
  void InsertIncentiveInfo(const ledger::roundstate::IncentiveInfo&, RoundNum, RoundNum) override {}
  // Noted in call order, so a test can see both which rounds joined and that a blocked one did
  // not.
  Error JoinCommitteeChannel(RoundNum r) override {
    joinedRounds.push_back(r);
    return {};
  }
  std::pair<bool, RoundNum> GetWorldShardNewestIncentiveRound() override { return {true, 0}; }
  void PrepareVmPreviewHash(RoundNum) override {}
  std::vector<ledger::roundstate::IncentiveInfoPtr> madeIncentives;
  std::vector<RoundNum> joinedRounds;
  // Empty by default, so SetChangeEpoch succeeds; a test sets it to make the epoch change fail.
  Error changeEpochError;
  bool unagreedGenesis = false;
  // Recorded in `sent` before the facade is looked at, so a test without one still sees what would
  // have gone out, and the consensus is told that it was sent.
  Error BroadcastToCommittee(network::MsgType id, const network::consensus::MarshalPtr& m) override {
    sent.push_back({id, true});
    return net ? net->BroadcastIM(id, m.get()) : Error{};
  }
  Error BroadcastToShard(network::MsgType id, const network::consensus::MarshalPtr& m) override {
    sent.push_back({id, false});
    return net ? net->BroadcastIM(id, m.get()) : Error{};
  }
  // Logged like a broadcast to the committee, with the same flag. Without a facade neither
  // callback is ever called: no answer comes, and no expiry either.
  Error QueryToCommittee(network::MsgType id, const network::consensus::MarshalPtr& m, network::consensus::FnOnReturn onReturn,
                         network::consensus::FnOnExpire onExpire) override {
    sent.push_back({id, true});
    return net ? net->SendQuery(id, m.get(), std::move(onReturn), std::move(onExpire)) : Error{};
  }

  // ---- IRSEngine ----
  const LockedCandidate& GetPolka() override { return lock; }
  // Drops a lock of round r or older. A lock of round 5 goes when called with 5 and stays when
  // called with 4.
  void CheckAndResetPolka(RoundNum r) override {
    if (lock.Cand && lock.Cand->Round <= r) lock = LockedCandidate{};
  }
  Error OnChangeRound(RoundNum) override { return {}; }
  // What the engine's start answers (a full disk refusing the proposal).
  Error startError;
  std::vector<RoundNum> starts;
  // Records the round first and then answers with startError, so refused starts are counted too.
  Error StartStateConsensus(RoundNum r, RoundNum, ShardNum) override {
    starts.push_back(r);
    return startError;
  }
  void Reset() override { lock = LockedCandidate{}; }
};

// The plain form for the consensus tests. Other node interfaces derived from IRSNode use the
// template directly, which keeps the in-memory chain in one place.
class FakeNode final : public FakeRSNodeOf<IRSNode> {
 public:
  using FakeRSNodeOf<IRSNode>::FakeRSNodeOf;
};

// A candidate round state of `round` after `prev` by `proposer`.
inline CandidatePtr RSCandidate(RoundNum round, RoundNum prev, const Address& proposer) {
  auto s = std::make_shared<RSCandState>();
  s->Proposer = proposer;
  s->Core = std::make_shared<RSCore>();
  s->Core->NextRound = round;
  s->Core->PrevNextRound = prev;
  // Differs from the default of 1 that AddRS uses, so a candidate is not taken for a state already
  // in the chain. The previous link stays empty; a test that wants the candidate stored has to
  // fill it in.
  s->Core->AcctHash[0] = 9;
  auto c = std::make_shared<network::consensus::Candidate>();
  // Has to equal the NextRound set above, since the engine side reads the round from the candidate
  // and the ledger side from the core.
  c->Round = round;
  c->State = s;
  return c;
}

// A candidate of round 5 that the node (at round 5, its round state 4 by
// member 1) can lock: linked to its round state 4, of its newest incentive
// record, and whose hashes the node's ledger view matches. A test makes the
// view differ where the lock's sync is to start.
inline CandidatePtr MatchedLockCandidate(FakeNode& node, const Committee& committee) {
  node.round = 5;
  node.AddRS(4, 3, committee.addrs[1]);
  auto incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
  incentive->Round = 3;
  // Set before the record's hash is taken below, as it is part of what the consensus compares.
  if (!node.epoch.pivotStates.empty())
    incentive->NewEpochPivotStateHash = node.epoch.pivotStates.front()->CalculateHash();
  // Replaces any earlier records, so this one is the newest and the one the candidate's incentive
  // hash must match.
  node.epoch.incentives = {incentive};
  CandidatePtr cand = RSCandidate(5, 4, committee.addrs[2]);
  RSCore& core = *std::static_pointer_cast<RSCandState>(cand->State)->Core;
  // Taken from the stored round 4, so the round state must not be changed after this line or the
  // link no longer fits.
  core.PrevLink = node.chain[4]->CalculateLinkHash();
  core.IncentiveHash = incentive->CalculateHash();
  // Different non-zero values for the receive lists and the directory, so that mixing up the two
  // hashes would show.
  core.RecvHash[0] = 3;
  core.DirHash[0] = 4;
  node.view.hasSnapshot = true;
  // Copied from the core and not set by hand, so the view matches whatever the candidate holds.
  // Tests then flip a bit in the view alone.
  node.view.acctHash = core.AcctHash;
  node.view.recvHash = core.RecvHash;
  node.view.dirHash = core.DirHash;
  node.view.expressTxRefHash = core.ExpressTxRefHash;
  node.view.vmPreviewHash = core.VmPreviewHash;
  return cand;
}

// ---- shards of facades on the in-memory bus ----

inline constexpr int64_t BusSecond = 1'000'000'000;
inline constexpr types::LocalTime BusStart = 230'000'000'000'000'000;

// The first byte alone tells up to 255 nodes apart and is never zero for them: n = 0 gives 1 and 7
// as the first two bytes, n = 1 gives 2 and 20.
inline network::NodeID BusNodeID(size_t n) {
  network::NodeID id{};
  id[0] = static_cast<uint8_t>(n + 1);
  id[1] = static_cast<uint8_t>(n * 13 + 7);
  id[31] = 0x5A;
  return id;
}

// Gossip runs on the calling thread while the value lives.
struct GossipOnNodeThread {
  // Initialised before the constructor's body runs, so it holds the value from before the switch
  // was turned off.
  bool old = types::TF_GOSSIP_IN_THREAD;
  GossipOnNodeThread() { types::TF_GOSSIP_IN_THREAD = false; }
  ~GossipOnNodeThread() { types::TF_GOSSIP_IN_THREAD = old; }
};

// The genesis of a test shard: the round state of round 1, confirmed by
// every member, and the epoch record it carries forward.
struct Genesis {
  ledger::roundstate::IncentiveInfoPtr incentive;
  std::shared_ptr<RoundState> rs;
  rsRoundView view;

  // The order matters: the incentive record is finished before its hash goes into the core, and
  // the core is finished before it is signed. A later change to either would leave the hash or all
  // the signatures wrong.
  explicit Genesis(const Committee& c) {
    incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
    incentive->Round = 1;
    incentive->NewEpoch = 1;
    incentive->NewEpochRound = 1;
    rs = std::make_shared<RoundState>();
    rs->Core.NextRound = 1;
    rs->Core.AcctHash[0] = 0x11;
    rs->Core.IncentiveHash = incentive->CalculateHash();
    rs->Proposer = c.addrs[0];
    Bytes msg;
    ledger::roundstate::SerializeRSInfo(msg, rs->Proposer, rs->Core);
    // Every member signs, so the validators carry the whole committee weight, 280.
    for (size_t i = 0; i < c.addrs.size(); ++i) {
      VoteInfo v;
      v.Voter = c.addrs[i];
      v.Weight = static_cast<uint16_t>(c.weights.at(c.addrs[i]));
      v.Sign = *types::SignByValidationKey(&c.keys[i].sk, msg);
      rs->Validators.push_back(v);
    }
    // Puts the votes in address order, so the list does not depend on the order in which members
    // signed.
    std::sort(rs->Validators.begin(), rs->Validators.end(),
              [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
    view.hasSnapshot = true;
    // Differs from the account hash 0x11 in the round state, so the ledger looks as if it had
    // moved on since the genesis.
    view.acctHash[0] = 0x22;
    view.totalAddedTxCount = 3;
    view.recvHash[0] = 0x33;
    view.dirHash[0] = 0x44;
    view.vmPreviewHash = Digest{};
  }
};

// Delivers the bus and lets every facade process until nothing is queued
// (at most maxPasses rounds of both).
template <class FacadeList>
void SettleBus(network::MemBus& bus, FacadeList& facades, int maxPasses = 64) {
  // One step of both sides: first the bus hands over what is queued, then each facade works on
  // what it got, which may queue new messages.
  auto pass = [&] {
    bus.Pump();
    for (auto& f : facades) (void)f->Process();
  };
  // Gives up quietly after maxPasses, so messages that keep causing new ones cannot hang a test.
  // The caller is not told and has to check the outcome itself.
  for (int i = 0; i < maxPasses; ++i) {
    pass();
    if (bus.Pending() == 0) {
      // An empty bus alone does not prove that all is quiet, as a facade may still act on what it
      // received last. So one more pass runs, and the bus must be empty after that as well.
      pass();
      if (bus.Pending() == 0) return;
    }
  }
}

}  // namespace qc::node::localproc::consensus::rstest
