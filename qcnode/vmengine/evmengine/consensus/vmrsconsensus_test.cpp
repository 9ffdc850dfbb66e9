// The VM round-state consensus on a scripted engine side: weights and the
// round gap, the phase waits, proposer checks, the vote object's forms,
// validity of proposals (previous votes, rewards), prevote priorities, and
// writing agreed states from results and broadcasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::consensus {
namespace {

namespace vt = vmledger::testing;

// The engine side of the driver: a real VM ledger and committee, everything
// the driver reports recorded.
struct vcFake final : INodeVC {
  // Not owned: the fixture points it at its own ledger before the driver is initialised. Writes
  // and lock moves of the driver therefore act on a real ledger, and the tests read their effects
  // back from it.
  VmLedger* l = nullptr;
  const vt::Voters* voters = nullptr;
  // Must name one of the voters whenever the driver asks for the host's keys: the two key getters
  // dereference it and look it up with at(). An empty host stands for a node that takes no part in
  // the consensus.
  std::optional<Address> host;
  std::optional<Address> creator;
  // The round the engine claims to be in. Tests that write states set it first, because a written
  // state ahead of it is reported as a round mismatch.
  RoundNum round = 1000;
  bool syncing = false;
  std::optional<Digest> seed;
  std::vector<uint32_t> reasons;
  std::vector<std::pair<VmRoundState, bool>> goals;
  std::vector<std::pair<RoundNum, bool>> confirms;
  std::vector<std::pair<MsgType, Bytes>> sent;
  // Collected, not run: a test decides when the sync is over by calling them itself, and can
  // change the round before it does.
  std::vector<std::function<void()>> syncCallbacks;

  void AddVmSyncCompleteCallback(const std::string&, std::function<void()> cb) override {
    syncCallbacks.push_back(std::move(cb));
  }
  Error BroadcastToContractRunners(MsgType id, const network::IMarshal* msg) override {
    // The message is marshalled at once, so the caller's object need not outlive the call and a
    // test can read the bytes back with Unmarshal. A marshalling error goes back to the driver and
    // nothing is recorded.
    types::Buffer b;
    if (Error err = msg->Marshal(b)) return err;
    sent.emplace_back(id, b.Take());
    return {};
  }
  void EnqueueVmSyncErrors(uint32_t reason) override { reasons.push_back(reason); }
  std::optional<Digest> GetConsensusSeedHash(RoundNum) override { return seed; }
  std::optional<Address> GetCreator() override { return creator; }
  Address GetId() override { return engine::TestEngineId(); }
  std::optional<Address> GetHost() override { return host; }
  types::VPublicKey GetHostValidatePublicKey() override { return voters->keys.at(*host).pk; }
  types::VSecretKey GetHostValidateSecretKey() override { return voters->keys.at(*host).sk; }
  VmNetFacade* net = nullptr;  // where timed callbacks go (none when unset)
  VmNetFacade* GetNetFacade() override { return net; }
  RoundNum GetRound() override { return round; }
  VmLedger* GetVmLedger() override { return l; }
  bool IsContractRunnerNode(const Address&, RoundNum) override { return true; }
  bool IsInVmSync() override { return syncing; }
  void OnConfirmVmRS(RoundNum r, bool valid) override { confirms.emplace_back(r, valid); }
  std::pair<int, Error> Print(util::clog::Bits, unsigned, std::string_view, util::clog::Args) override {
    return {0, Error{}};
  }
  void ProceedConsensusLock(RoundNum r) override { l->ProceedConsensusLock(r); }
  // Key requests for these accounts are not answered: they fail with
  // `keyErr` when it is set, else their answers wait in `heldKeys`.
  std::set<Address> unanswered;
  Error keyErr;
  std::vector<std::function<void()>> heldKeys;
  // Has three outcomes. An account not listed in `unanswered` gets its callback run before this
  // returns, with a null key when the voters have none for it. A listed account either fails with
  // `keyErr`, its callback not run, or has its answer parked in `heldKeys`.
  Error ReqAccountValidateKey(const Address& a, RoundNum, FnValidateKey cb) override {
    auto it = voters->keys.find(a);
    const types::VPublicKey* key = it == voters->keys.end() ? nullptr : &it->second.pk;
    if (unanswered.count(a)) {
      if (keyErr) return keyErr;
      // Keeps its own copy of the callback but just a pointer to the key, which lies in the
      // voters' key table, so the table has to outlive the parked answers. The callback's result
      // is dropped, since no caller is left to take it.
      heldKeys.push_back([cb, key] { (void)cb(key); });
      return {};
    }
    return cb(key);
  }
  // The round is ignored because the ledger's rollback takes none: the ledger itself decides where
  // the lock goes back to.
  void RollbackConsensusLock(RoundNum) override { l->RollbackConsensusLock(); }
  void SetVmSyncGoalRsInfo(const VmRoundState& goal, bool polka) override { goals.emplace_back(goal, polka); }
  std::vector<VmRoundState> notTaken;
  std::vector<std::vector<vmledger::VoteInfo>> notTakenVotes;
  void OnRoundStateNotTaken(const VmRoundState& rs, const std::vector<vmledger::VoteInfo>& votes) override {
    notTaken.push_back(rs);
    notTakenVotes.push_back(votes);
  }
};

// Puts the driver on a real ledger and committee, with the scripted engine in between. The driver
// is handed raw pointers to `node` and `cs`, so it is declared last: members are destroyed in
// reverse order and it goes before what it points to. The committee starts empty, and a test adds
// members before it signs or pushes anything, because votes take their weights from the committee.
struct CscFixture : ::testing::Test {
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  vmledger::VmLedgerPtr l = vmledger::NewVmLedger();
  std::shared_ptr<vmledger::VmConsensusState> cs = std::make_shared<vmledger::VmConsensusState>();
  // The ledger keeps a pointer to this variable. It is declared after the ledger and so dies
  // before it, which is why TearDown takes the pointer back.
  RoundNum last = 1000;
  vt::Voters voters{4, 7};
  vcFake node;
  VmRSConsensus d;

  // The order matters: the ledger gets its storage before the consensus state is initialised from
  // it and bound to it, and the engine side is filled in before the driver receives its address.
  void SetUp() override {
    ASSERT_FALSE(l->SetStorage(space->Factory(), "csc/vm", true));
    l->SetLastRoundPtr(&last);
    l->SetStorageWritable(true);
    cs->Init(*l);
    vmledger::BindConsensusStateToLedger(cs, *l);
    node.l = l.get();
    node.voters = &voters;
    node.host = voters.order[0];
    d.Init(&node, cs.get(), 333'333'333);
  }
  void TearDown() override { l->SetLastRoundPtr(nullptr); }

  Address v(size_t i) const { return voters.order[i]; }
  // The enter round is written both to the runner record and to the membership entry. A leave
  // round of 0 means that the member has not left. Calling this again for the same address
  // replaces the entry.
  void member(const Address& a, RoundNum enter, RoundNum leave = 0) {
    vmledger::vmRunnerInfo m;
    m.runner.addr = a;
    m.runner.vpkey = voters.keys.at(a).pk;
    m.runner.enterRound = enter;
    m.enterRound = enter;
    m.leaveRound = leave;
    cs->committee[a] = m;
  }
  // With the default enter round of 0 each of the four weighs min(r, 100) at round r, so at round
  // 20 the committee totals 80 unless a creator's weight is multiplied. The vote counts in the
  // tests below rest on this.
  void allMembers(RoundNum enter = 0) {
    for (size_t i = 0; i < voters.order.size(); ++i) member(v(i), enter);
  }
  // Prevote signatures of the given voters over rs, with their weights at
  // rs's round.
  std::vector<VoteInfo> sign(const VmRoundState& rs, const std::vector<size_t>& who) {
    // Votes are signed in the prevote form, without the trailing byte of a precommit. The proposer
    // is part of the signed bytes, so it has to be set in rs before this is called.
    const Bytes msg = SerializeVmRSCand(rs.Proposer, rs.Core, false);
    std::vector<VoteInfo> out;
    for (size_t i : who) {
      VoteInfo vi;
      vi.Voter = v(i);
      // The weight is asked from the driver at signing time. Members must therefore be in the
      // committee already, else the vote is written with weight 0. The result keeps the order of
      // `who`, which need not be the order of addresses.
      vi.Weight = static_cast<uint16_t>(d.bcTraits.GetCommitteeWeight(v(i), rs.Core.NextRound));
      auto s = types::SignByValidationKey(&voters.keys.at(v(i)).sk, msg);
      EXPECT_TRUE(s.ok());
      vi.Sign = *s;
      out.push_back(vi);
    }
    return out;
  }
  // The root hash this ledger holds for round r. A state that carries it agrees with the local
  // snapshot and can be confirmed as valid; a test that wants a disagreement overwrites the hash.
  Digest snapshotHash(RoundNum r) { return l->GetAccountsSnapshot(r)->GetRootHash(); }
  // The state of round r on top of the latest, proposed by `proposer`.
  VmRoundState next(RoundNum r, const Address& proposer) {
    // Reads the latest state at the time of the call, so the same arguments give another state
    // after a push. On an empty ledger the height is 1 and the link and previous round keep their
    // defaults.
    VmRoundStatePtr prev = l->GetLatestRoundState();
    VmRoundState rs;
    rs.Core.Height = prev ? prev->Core.Height + 1 : 1;
    rs.Core.NextRound = r;
    rs.Core.Hash = snapshotHash(r);
    // Filler that differs between rounds below 256, the range the tests stay in.
    rs.Core.CStateHash = vt::D(static_cast<uint8_t>(r));
    if (prev) {
      rs.Core.PrevLink = prev->CalculateLinkHash();
      rs.Core.PrevNextRound = prev->Core.NextRound;
    }
    rs.Proposer = proposer;
    return rs;
  }
  // Takes the state by value because it completes it with votes before storing it. Signing comes
  // before sorting, and the sorted list goes in twice, in the state and as the vote list. A
  // failing ASSERT here leaves just this helper, so the calling test runs on with the state
  // missing.
  void push(VmRoundState rs, const std::vector<size_t>& who = {0, 1, 2, 3}) {
    rs.SignInfo.Validators = sign(rs, who);
    std::sort(rs.SignInfo.Validators.begin(), rs.SignInfo.Validators.end(),
              [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
    auto [res, err] = l->PushRoundState(rs, rs.SignInfo.Validators, {});
    ASSERT_FALSE(err) << err.text();
  }
  // Wraps the marshalled bytes as a received message. Nothing but the payload is set, so no sender
  // or reply key is there to be read.
  network::Message broadcast(const msgBroadcastVmRS& m) {
    types::Buffer b;
    EXPECT_FALSE(m.Marshal(b));
    network::Message msg;
    msg.Data = network::Chunk(b.Take());
    return msg;
  }
  // The verdict of a validity check (verified, valid), or none when the
  // callback did not run.
  std::optional<std::pair<bool, bool>> validity(const VmRSCandStatePtr& s) {
    // The callback writes to this local through a reference, so it has to run before
    // ReqVoteObjectValid returns. That holds while key requests are answered at once; a test with
    // parked keys keeps its own result variables alive instead.
    std::optional<std::pair<bool, bool>> out;
    EXPECT_FALSE(d.bcTraits.ReqVoteObjectValid(s, [&](bool verified, bool valid) {
      out = std::make_pair(verified, valid);
      return Error{};
    }));
    return out;
  }
};

// ---------------------------------------------------------------- weights

TEST_F(CscFixture, MemberWeightFollowsItsRounds) {
  member(v(1), 50, 400);
  struct Case {
    RoundNum round;
    int64_t weight;
  } cases[] = {{49, 0}, {50, 0}, {51, 1}, {149, 99}, {200, 100}, {399, 100}, {400, 0}};
  // The weight is the number of rounds since entering, capped at 100: 51 - 50 gives 1, 149 - 50
  // gives 99, and 200 - 50 = 150 is cut to 100. In the enter round itself it is 0, and the leave
  // round no longer counts, so 399 still gives 100 and 400 gives 0.
  for (const Case& c : cases) EXPECT_EQ(d.bcTraits.GetCommitteeWeight(v(1), c.round), c.weight) << c.round;
  EXPECT_EQ(d.bcTraits.GetCommitteeWeight(v(2), 200), 0) << "not a member";
}

TEST_F(CscFixture, RoundGapMultipliesTheCreatorOnly) {
  allMembers();
  node.creator = v(0);
  EXPECT_EQ(d.bcTraits.calcRoundGap(14), 0) << "empty chain";
  // A gap of 0 means that there is nothing to measure from. It must not be used as a factor, or
  // the creator would weigh nothing on an empty chain; here it keeps its plain 14.
  EXPECT_EQ(d.bcTraits.GetCommitteeWeight(v(0), 14), 14);
  push(next(9, v(1)));
  push(next(10, v(1)));
  EXPECT_EQ(d.bcTraits.calcRoundGap(11), 1);
  // The gap counts from the last state before the asked round: 14 - 10 = 4. The creator then
  // weighs 4 * 14 = 56 and the other three 14 each, 98 in total.
  EXPECT_EQ(d.bcTraits.calcRoundGap(14), 4);
  EXPECT_EQ(d.bcTraits.calcRoundGap(10), 1) << "10 - 9";
  EXPECT_EQ(d.bcTraits.GetCommitteeWeight(v(0), 14), 4 * 14);
  EXPECT_EQ(d.bcTraits.GetCommitteeWeight(v(1), 14), 14);
  EXPECT_EQ(d.bcTraits.GetTotalCommitteeWeight(14), 4 * 14 + 3 * 14);
  // Once the state of round 14 (previous round 10) is written the gap of
  // round 14 stays, so the weights its voters were counted with hold.
  const int64_t before = d.bcTraits.GetCommitteeWeight(v(0), 14);
  VmRoundState r14 = next(14, v(1));
  r14.SignInfo.Validators = sign(r14, {0, 1, 2, 3});
  auto [res, err] = l->PushRoundState(r14, r14.SignInfo.Validators, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(d.bcTraits.calcRoundGap(14), 4);
  EXPECT_EQ(d.bcTraits.GetCommitteeWeight(v(0), 14), before);
  EXPECT_EQ(d.bcTraits.calcRoundGap(15), 1);
  node.creator.reset();
  // The gap is 18 - 14 = 4 here, so a creator would have brought the total to 4 * 18 + 3 * 18 =
  // 126. Without one it is the plain 72.
  EXPECT_EQ(d.bcTraits.GetTotalCommitteeWeight(18), 4 * 18) << "no creator, no multiplier";
}

// ---------------------------------------------------------------- set-up

TEST(VmRSConsensusInit, PhaseWaitsFromTheCompressedSecond) {
  struct Case {
    int64_t second;
    int64_t w012;
    int64_t w3;
  } cases[] = {{333'333'333, 3'333'333'330, 4'999'999'995}, {0, 10'000'000'000, 15'000'000'000}};
  // The first three waits are ten times the given second and the last is fifteen times it:
  // 333,333,333 * 10 = 3,333,333,330 ns. A second of 0 gives the waits of a full one, 10 s and 15
  // s.
  for (const Case& c : cases) {
    VmRSConsensus d;
    // Neither an engine nor a consensus state is given, so Init has to set the waits and the id
    // without reaching for them.
    d.Init(nullptr, nullptr, c.second);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.bc.wait[i].Nanoseconds(), c.w012) << c.second << " wait " << i;
    EXPECT_EQ(d.bc.wait[3].Nanoseconds(), c.w3) << c.second;
    EXPECT_EQ(d.bc.id, cp::CSC_VM_RS);
  }
}

TEST(VmRSConsensusInit, EngineInitMakesTheDriver) {
  network::BusCluster c;
  engine::EngineUnderTest e;
  // Has to be set before Make, which builds the consensus part; the second engine leaves it out
  // and gets no driver.
  e.realConsensus = true;
  e.Make(&c.Add(0, 1), 1, nullptr, ledger::testing::Addr(1));
  VmRSConsensus* d = e.ct->RSConsensus();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->bc.wait[0].Nanoseconds(), 3'333'333'330);
  EXPECT_EQ(d->bc.wait[3].Nanoseconds(), 4'999'999'995);
  // The driver's engine side must lead to the very ledger object and round of the engine that made
  // it, hence the comparison by address.
  EXPECT_EQ(d->node->GetVmLedger(), &e.ct->Ledger());
  EXPECT_EQ(d->node->GetRound(), e.ct->VmRound());
  // The default parts keep the scripted consensus.
  engine::EngineUnderTest s;
  s.Make(&c.Add(0, 2), 1, nullptr, ledger::testing::Addr(2));
  EXPECT_EQ(s.ct->RSConsensus(), nullptr);
}

// ---------------------------------------------------------------- proposers

TEST_F(CscFixture, SortitionFailuresReportFromTheSecondRound) {
  node.creator = v(3);
  struct Step {
    RoundNum round;
    size_t reports;
  } steps[] = {{5, 0}, {5, 0}, {6, 1}, {7, 2}};
  // Failures count by distinct round: two in round 5 report nothing, round 6 is the second round
  // and gives the first report, round 7 the next. `reports` is a running total because the
  // recorded reasons are not cleared between the steps.
  for (const Step& s : steps) {
    EXPECT_FALSE(d.bcTraits.VerifyBackupProposerQualification(VmRSShard, v(1), s.round));
    ASSERT_EQ(node.reasons.size(), s.reports) << s.round;
  }
  for (uint32_t r : node.reasons) EXPECT_EQ(r, VmRS_ERROR_SORTITION_VERIFICATION);
  EXPECT_TRUE(d.bcTraits.VerifyBackupProposerQualification(VmRSShard, v(3), 8)) << "the creator stands in";
  allMembers();
  node.reasons.clear();
  // The two calls of next give equal states because nothing is written between them, so the
  // signatures fit the state that is passed along.
  ASSERT_FALSE(d.WriteVmRS(next(9, v(1)), sign(next(9, v(1)), {0, 1, 2, 3}), {}));
  EXPECT_TRUE(d.sortitionFailedRounds.empty()) << "a written state empties the list";
}

TEST_F(CscFixture, PrimaryProposerNeedsASeat) {
  member(v(0), 0);
  member(v(1), 200);  // no weight yet at round 150
  // Proof and check draw on the same seed hash, round and total weight. At round 150 that total is
  // 100: min(150 - 0, 100) for v(0) and nothing for v(1), who enters later.
  node.seed = vt::D(3);
  const RoundNum r = 150;
  auto q = d.bcTraits.MakeProposerQualification(r);
  ASSERT_TRUE(q.ok()) << q.error().text();
  ASSERT_TRUE(q->primary) << "the only weighted member draws seats";
  EXPECT_TRUE(d.bcTraits.VerifyProposerQualification(v(0), voters.keys.at(v(0)).pk, r, q->proof));
  EXPECT_TRUE(d.sortitionFailedRounds.empty());
  // A member without weight draws no seat; its claim is refused although
  // the VRF output indeed maps to none.
  node.host = v(1);
  // Drawing no seat is an ordinary result, not an error: the call succeeds with `primary` unset
  // and still returns a proof. That proof is then presented as if it were a primary claim.
  auto zero = d.bcTraits.MakeProposerQualification(r);
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(zero->primary);
  EXPECT_FALSE(d.bcTraits.VerifyProposerQualification(v(1), voters.keys.at(v(1)).pk, r, zero->proof));
  EXPECT_EQ(d.sortitionFailedRounds, std::vector<RoundNum>{r});
  // A proof that cannot be read is not qualified and not recorded.
  EXPECT_FALSE(d.bcTraits.VerifyProposerQualification(v(0), voters.keys.at(v(0)).pk, r + 1, Bytes{0, 0}));
  // Round 151 would show up as a second entry if the unreadable proof were recorded, and two
  // distinct rounds are enough for a report to the sync.
  EXPECT_EQ(d.sortitionFailedRounds.size(), 1u);
}

TEST(VmRSForms, SortitionSeedText) {
  // The fields are lower-case hex without leading zeros: 26 is 1a and 300 is 12c. A missing seed
  // hash is written as 0. A present one is an ampersand and 64 digits, here ab, sixty zeros and
  // 01.
  EXPECT_EQ(VmRSSortitionSeed(std::nullopt, 26, 300), "0,1a,12c");
  Digest h{};
  h[0] = 0xAB;
  h[31] = 0x01;
  const std::string s = VmRSSortitionSeed(h, 16, 0);
  EXPECT_EQ(s, "&ab" + std::string(60, '0') + "01,10,0");
}

// ---------------------------------------------------------------- forms

VmRSCandStatePtr sampleCand(uint8_t salt, size_t votes, size_t rewards) {
  // Fills an object for the layout tests. Its signatures are not real, so it is of no use where
  // votes are verified. `salt` changes the proposer and two hashes, while equal salt and reward
  // count give the same core whatever the number of votes.
  auto s = std::make_shared<VmRSCandState>();
  s->Proposer = ledger::testing::Addr(salt);
  s->Core->Height = 7;
  s->Core->NextRound = 21;
  s->Core->Hash = vt::D(salt);
  s->Core->TotalAddedTxCount = 99;
  s->Core->PrevLink = vt::D(static_cast<uint8_t>(salt + 1));
  s->Core->PrevNextRound = 20;
  std::vector<types::VmReward> rw;
  for (size_t i = 0; i < rewards; ++i) rw.push_back({ledger::testing::Addr(static_cast<uint8_t>(i + 1)), 3});
  // With no rewards asked for, the pointer stays null instead of pointing to an empty list.
  if (rewards) s->Core->Rewards = std::make_shared<const std::vector<types::VmReward>>(rw);
  for (size_t i = 0; i < votes; ++i) {
    VoteInfo vi;
    vi.Voter = ledger::testing::Addr(static_cast<uint8_t>(40 + i));
    vi.Weight = static_cast<uint16_t>(i + 1);
    vi.Sign[0] = static_cast<uint8_t>(i);
    s->PrevSignInfo.Validators.push_back(vi);
  }
  return s;
}

Bytes coreBytes(const RSCore& c) {
  // Serves as the reference form of a core. Its length grows with the rewards, so the tests take
  // the size from here and do not write it as a number.
  types::Buffer b;
  EXPECT_FALSE(c.Write(b));
  return b.Take();
}

TEST(VmRSForms, KeySignedFormAndWrittenObject) {
  // No driver is set on these traits: making keys, serialising, reading and writing a vote object
  // must work from the object alone.
  VmRSBCTraits tr;
  const VmRSCandStatePtr s = sampleCand(5, 2, 1);
  Bytes want(s->Proposer.begin(), s->Proposer.end());
  const Bytes core = coreBytes(*s->Core);
  want.insert(want.end(), core.begin(), core.end());
  EXPECT_EQ(tr.CalculateVoteObjectKey(1, s), types::GetDigest(want));
  EXPECT_EQ(tr.CalculateVoteObjectKey(99, s), tr.CalculateVoteObjectKey(1, s)) << "the round does not enter";
  EXPECT_EQ(tr.Serialize(1, s, false), want);
  Bytes pc = want;
  pc.push_back(1);
  EXPECT_EQ(tr.Serialize(1, s, true), pc);
  // Same salt and rewards but no previous votes, so the two objects differ in their sign info and
  // nowhere else.
  VmRSCandStatePtr other = sampleCand(5, 0, 1);
  EXPECT_EQ(tr.CalculateVoteObjectKey(1, other), tr.CalculateVoteObjectKey(1, s)) << "sign info is not in the key";

  types::Buffer b;
  ASSERT_FALSE(tr.WriteVoteObject(b, s));
  // Proposer 24, the core, one byte for the vote count and 90 bytes for each of the two votes.
  EXPECT_EQ(b.Len(), 24 + core.size() + 1 + 2 * 90);
  types::BytesReader r(b.View());
  auto back = tr.ReadVoteObject(r);
  ASSERT_TRUE(back.ok()) << back.error().text();
  const VmRSCandState* got = AsVmRSCand(*back);
  EXPECT_EQ(got->Proposer, s->Proposer);
  EXPECT_EQ(got->PrevSignInfo.Validators, s->PrevSignInfo.Validators);
  EXPECT_EQ(coreBytes(*got->Core), core);
}

// The proposal info is written and read in one layout: core, the previous
// votes in the sign-info form (90 bytes each), the 32-byte promise.
TEST(VmRSForms, ProposalInfoRoundTrips) {
  const VmRSCandStatePtr s = sampleCand(9, 3, 2);
  types::Buffer b;
  ASSERT_FALSE(s->Core->Write(b));
  ASSERT_FALSE(s->PrevSignInfo.WriteSignInfo(b));
  const std::array<uint8_t, PromiseSize> promise{};
  ASSERT_FALSE(b.Write(promise));
  const Bytes info = b.Take();
  // After the core come 1 + 3 * 90 = 271 bytes of sign info and 32 of promise, 303 in all. The
  // promise has no field in the vote object, so it is not compared below.
  EXPECT_EQ(info.size(), coreBytes(*s->Core).size() + 1 + 3 * 90 + 32);
  EXPECT_TRUE(std::all_of(info.end() - 32, info.end(), [](uint8_t x) { return x == 0; }));
  VmRSBCTraits tr;
  auto obj = tr.MakeVoteObject(s->Proposer, 21, info);
  ASSERT_TRUE(obj.ok()) << obj.error().text();
  const VmRSCandState* got = AsVmRSCand(*obj);
  EXPECT_EQ(got->PrevSignInfo.Validators, s->PrevSignInfo.Validators);
  EXPECT_EQ(coreBytes(*got->Core), coreBytes(*s->Core));

  struct Bad {
    const char* name;
    Bytes data;
  };
  Bytes elevenRewards = coreBytes(*sampleCand(9, 0, 10)->Core);
  // The core holds ten rewards, the most a draw can give, and its count byte is the last byte of
  // the fixed part. Raising it to 11 claims one entry more than was written.
  elevenRewards[vmledger::RSCoreBaseSize - 1] = 11;  // the reward count
  const Bad bad[] = {{"eleven rewards", elevenRewards},
                     {"cut core", Bytes(info.begin(), info.begin() + 50)},
                     {"vote count beyond the data", [&] {
                        Bytes x = coreBytes(*s->Core);
                        // A vote count other than zero with no byte after it: the reader has to
                        // fail, not return a shortened list.
                        x.push_back(0x7F);
                        return x;
                      }()}};
  for (const Bad& c : bad) EXPECT_FALSE(tr.MakeVoteObject(s->Proposer, 21, c.data).ok()) << c.name;
}

TEST(VmRSForms, BroadcastRoundTripsWithProposerOnlyWhenVoted) {
  for (size_t votes : {size_t{0}, size_t{2}}) {
    const VmRSCandStatePtr s = sampleCand(4, votes, 1);
    msgBroadcastVmRS m;
    m.rs.Core = *s->Core;
    m.rs.Proposer = s->Proposer;
    m.rs.SignInfo = s->PrevSignInfo;
    m.prevSignInfo = sampleCand(6, 1, 0)->PrevSignInfo;
    m.pcVotes = s->PrevSignInfo.Validators;
    types::Buffer b;
    ASSERT_FALSE(m.Marshal(b));
    const size_t core = coreBytes(*s->Core).size();
    // The state takes its core, a count, its votes and, when it has votes, the 24 bytes of its
    // proposer; then follow the previous sign info with one vote and the vote list. Beyond the
    // core this makes 93 bytes without votes and 477 with two.
    EXPECT_EQ(b.Len(), core + 1 + votes * 90 + (votes ? 24 : 0) + (1 + 90) + 1 + votes * 90) << votes;
    msgBroadcastVmRS back;
    types::BytesReader r(b.View());
    ASSERT_FALSE(back.Unmarshal(r)) << votes;
    EXPECT_EQ(back.rs.Proposer, votes ? s->Proposer : Address{});
    EXPECT_EQ(back.pcVotes, m.pcVotes);
    EXPECT_EQ(back.prevSignInfo.Validators, m.prevSignInfo.Validators);
  }
}

TEST(VmRSForms, RewardsOfTenStatesOfOneProposer) {
  std::vector<VmRoundStatePtr> states;
  for (int i = 0; i < 12; ++i) {
    auto rs = std::make_shared<VmRoundState>();
    rs->Proposer = ledger::testing::Addr(3);
    states.push_back(rs);
  }
  const auto rw = ComputeVmRSRewards(40, states);
  ASSERT_EQ(rw.size(), 1u);
  // Twelve states go in but ten at most are drawn over. The bounds of 10 and 100 fit ten states
  // that give between 1 and 10 each; with twelve the sum could reach beyond 100.
  EXPECT_GE(rw[0].Weight, 10);
  EXPECT_LE(rw[0].Weight, 100);
  EXPECT_EQ(ComputeVmRSRewards(40, states), rw) << "the same round draws the same";
  // The list holds shared pointers, so this changes the state in place. Index 1 is among the first
  // ten, so the new proposer takes part in the draw.
  states[1]->Proposer = ledger::testing::Addr(1);
  const auto two = ComputeVmRSRewards(40, states);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LT(two[0].Receiver, two[1].Receiver);
}

// ---------------------------------------------------------------- validity

TEST_F(CscFixture, PrevVotesCountEachVoterOnce) {
  // Weights 3, 3 and 4 at round 10: total 10, the bound 6.
  member(v(0), 7);
  member(v(1), 7);
  member(v(2), 6);
  auto cand = [&](std::vector<std::pair<size_t, uint16_t>> votes) {
    VmRSCandState s;
    s.Core->PrevNextRound = 10;
    for (auto [i, w] : votes) s.PrevSignInfo.Validators.push_back(VoteInfo{v(i), w, {}});
    return s;
  };
  // The sum has to exceed the bound: 3 + 3 = 6 fails and 3 + 4 = 7 passes. The repeated voter
  // would reach 8 and the wrong weight 11, yet both lists are refused whole. The signatures are
  // left empty, because this check looks at voters and weights and not at signatures.
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint16_t>> votes;
    bool valid;
  } cases[] = {{"6 of 10", {{0, 3}, {1, 3}}, false},
               {"7 of 10", {{0, 3}, {2, 4}}, true},
               {"a repeated voter", {{2, 4}, {2, 4}}, false},
               {"a wrong written weight", {{0, 3}, {1, 3}, {2, 5}}, false},
               {"all", {{0, 3}, {1, 3}, {2, 4}}, true}};
  for (const Case& c : cases) EXPECT_EQ(d.bcTraits.isPrevVoteValid(cand(c.votes)), c.valid) << c.name;
  VmRSCandState first;
  EXPECT_TRUE(d.bcTraits.isPrevVoteValid(first)) << "no previous round";
}

TEST_F(CscFixture, ProposalValidity) {
  allMembers();
  // Height 1: valid only without previous votes.
  auto h1 = std::make_shared<VmRSCandState>();
  h1->Core->Height = 1;
  h1->Core->NextRound = 3;
  EXPECT_EQ(validity(h1), std::make_pair(true, true));
  // The weight 3 is the right one for v(0) at round 3, so it is the mere presence of a previous
  // vote that makes a first state invalid.
  h1->PrevSignInfo.Validators.push_back(VoteInfo{v(0), 3, {}});
  EXPECT_EQ(validity(h1), std::make_pair(true, false));

  push(next(3, v(1)));
  VmRoundStatePtr prev = l->GetLatestRoundState();
  auto on = [&](const std::vector<VoteInfo>& votes) {
    auto s = std::make_shared<VmRSCandState>();
    s->Proposer = v(2);
    *s->Core = next(4, v(2)).Core;
    // The chain holds a single state at this point, so the draw for round 4 is over that state
    // alone. Without matching rewards the cases below would fail for the wrong reason.
    s->Core->Rewards = std::make_shared<const std::vector<types::VmReward>>(ComputeVmRSRewards(4, {prev}));
    s->PrevSignInfo.Validators = votes;
    return s;
  };
  EXPECT_EQ(validity(on(prev->SignInfo.Validators)), std::make_pair(true, true)) << "the votes held here";
  std::vector<VoteInfo> foreign = prev->SignInfo.Validators;
  // One flipped bit makes the signature differ from the one held for this voter, so it counts as
  // new, is checked and fails.
  foreign[0].Sign[5] ^= 1;
  EXPECT_EQ(validity(on(foreign)), std::make_pair(true, false)) << "a bad new signature";
  std::vector<VoteInfo> outsider = prev->SignInfo.Validators;
  // The address is in no committee and weighs 0, whatever weight the vote claims. The four good
  // votes beside it do not save the list.
  outsider.push_back(VoteInfo{ledger::testing::Addr(77), 1, {}});
  EXPECT_EQ(validity(on(outsider)), std::make_pair(true, false)) << "a voter without weight";
  std::vector<VoteInfo> twice = prev->SignInfo.Validators;
  twice.push_back(twice[0]);
  EXPECT_EQ(validity(on(twice)), std::make_pair(true, false)) << "a repeated voter";

  // Rewards are recomputed from the states the proposal builds on.
  VmRSCandStatePtr rich = on(prev->SignInfo.Validators);
  // The one state drawn over was proposed by v(1), so a reward for v(2) cannot come out of the
  // draw.
  rich->Core->Rewards = std::make_shared<const std::vector<types::VmReward>>(
      std::vector<types::VmReward>{{v(2), 100}});
  EXPECT_EQ(validity(rich), std::make_pair(true, false)) << "rewards that differ";
  rich->Core->Rewards.reset();
  EXPECT_EQ(validity(rich), std::make_pair(true, false)) << "rewards left out";

  // A proposal on a previous state this node does not hold is passed on.
  VmRSCandStatePtr far = on({});
  // Height 9 builds on height 8, while this ledger ends at height 1. The node cannot judge such a
  // proposal, so the answer is unverified and not invalid.
  far->Core->Height = 9;
  EXPECT_EQ(validity(far), std::make_pair(false, false));
}

// A validity check gets one outcome even when a voter's key does not come:
// a request that fails counts as no key (the proposal is invalid), and one
// that never answers leaves the proposal unverified after the check's
// time-out; an answer coming after the outcome changes nothing.
TEST_F(CscFixture, ValidityCheckIsAnsweredWithoutAKey) {
  allMembers();
  network::BusCluster c;
  const Address id = engine::TestEngineId();
  std::unique_ptr<VmNetFacade> net = VmNetFacade::MakeVmNetFacade(&id, &c.Add(0, 1));
  // Without a facade there is nowhere for the time-out to be scheduled, and the case with the
  // missing key would get no outcome.
  node.net = net.get();
  // The previous state holds three votes; the proposal adds the fourth's.
  VmRoundState prevRS = next(3, v(1));
  // Three votes are enough for the state itself: the members weigh 3 each at round 3, so 9 of 12
  // is above the bound of 8. The fourth vote is left for the proposal to bring, and with it the
  // need for a key.
  push(prevRS, {0, 1, 2});
  VmRoundStatePtr prev = l->GetLatestRoundState();
  auto s = std::make_shared<VmRSCandState>();
  s->Proposer = v(2);
  *s->Core = next(4, v(2)).Core;
  s->Core->Rewards = std::make_shared<const std::vector<types::VmReward>>(ComputeVmRSRewards(4, {prev}));
  s->PrevSignInfo.Validators = sign(*prev, {0, 1, 2, 3});
  node.unanswered.insert(v(3));

  struct Case {
    const char* name;
    Error keyErr;
    bool late;  // the held answer comes after the time-out
    std::pair<bool, bool> verdict;
  };
  const Case cases[] = {
      {"a request that fails", Error::Text("no such account"), false, {true, false}},
      {"a key that never comes", Error{}, true, {false, false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    node.keyErr = k.keyErr;
    node.heldKeys.clear();
    int calls = 0;
    std::pair<bool, bool> got{};
    EXPECT_FALSE(d.bcTraits.ReqVoteObjectValid(s, [&](bool verified, bool valid) {
      ++calls;
      got = {verified, valid};
      return Error{};
    }));
    if (k.late) {
      EXPECT_EQ(calls, 0);
      // Stops one second short of the time-out. The next run of two seconds passes it, so the
      // outcome is pinned to that window.
      c.Run(VmKeyCheckExpire - 1'000'000'000, 500'000'000);
      EXPECT_EQ(calls, 0) << "answered before its time-out";
      c.Run(2'000'000'000, 500'000'000);
    }
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(got, k.verdict);
    for (auto& answer : node.heldKeys) answer();
    // Runs on past another full time-out after the parked answers were given. A second outcome
    // from either side would still find `calls` and `got` alive and be counted.
    c.Run(VmKeyCheckExpire + 1'000'000'000, 500'000'000);
    EXPECT_EQ(calls, 1) << "a second outcome";
  }
  // Answered at once, the same proposal is valid and no time-out adds to it.
  node.unanswered.clear();
  // The same object passes once the key arrives, so both verdicts above came from the missing key
  // and not from a flaw in the proposal.
  EXPECT_EQ(validity(s), std::make_pair(true, true));
  // The facade belongs to this test and is destroyed at its end, while the fixture's engine side
  // lives on.
  node.net = nullptr;
}

TEST_F(CscFixture, ProposedCoreCarriesRecomputableRewards) {
  allMembers();
  push(next(3, v(1)));
  push(next(4, v(2)));
  auto p = d.makeProposeRS(5);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->core.Height, 3u);
  EXPECT_EQ(p->core.PrevNextRound, 4u);
  EXPECT_EQ(p->core.PrevLink, l->GetLatestRoundState()->CalculateLinkHash());
  // A proposal carries the votes of the state it builds on, taken from the ledger as they are held
  // there.
  EXPECT_EQ(p->voters, l->GetLatestRoundState()->SignInfo.Validators);
  ASSERT_TRUE(p->core.Rewards);
  auto s = std::make_shared<VmRSCandState>();
  s->Proposer = v(0);
  *s->Core = p->core;
  s->PrevSignInfo.Validators = p->voters;
  // The validity check draws the rewards again over the states of heights 2 and 1. It passes just
  // when maker and checker take the same states for the same round.
  EXPECT_EQ(validity(s), std::make_pair(true, true)) << "another runner accepts its own draw";
}

// ---------------------------------------------------------------- prevotes

TEST_F(CscFixture, PrevotePriorities) {
  allMembers();
  push(next(10, v(0)));  // v(0) proposed the latest state
  VmRoundStatePtr prev = l->GetLatestRoundState();
  // `weightDelta` spoils the written weight of the first previous vote. The members weigh 10 at
  // round 10, so a delta of 1 writes 11.
  auto cand = [&](const Address& proposer, bool backup, int weightDelta) {
    auto s = std::make_shared<VmRSCandState>();
    s->Proposer = proposer;
    *s->Core = next(11, proposer).Core;
    s->PrevSignInfo = prev->SignInfo;
    s->PrevSignInfo.Validators[0].Weight = static_cast<uint16_t>(s->PrevSignInfo.Validators[0].Weight + weightDelta);
    auto c = std::make_shared<cp::Candidate>();
    c->Round = 11;
    c->State = s;
    c->Backup = backup;
    return c;
  };
  // Priorities compare a candidate with what this node holds for the round, so that has to be
  // loaded before calculatePriority is called directly.
  d.bcTraits.setLocalInfo(11);
  // In the first stage having proposed the latest state costs 5 points, being a secondary or
  // backup proposal 30, and previous votes that do not hold here 50. By the third stage the
  // previous votes no longer matter: the last case rises from 35 to 85, level with the other
  // primary proposer.
  struct Case {
    const char* name;
    cp::CandidatePtr c;
    int64_t stage0;
    int64_t stage2;
  } cases[] = {{"primary, recent proposer", cand(v(0), false, 0), 80, 80},
               {"primary, other proposer", cand(v(1), false, 0), 85, 85},
               {"secondary", cand(Address{}, false, 0), 55, 55},
               {"backup proposal", cand(v(3), true, 0), 55, 55},
               {"previous vote weight differs", cand(v(1), false, 1), 35, 85}};
  for (const Case& c : cases) {
    EXPECT_EQ(d.bcTraits.calculatePriority(c.c, cp::PREVOTE_STAGE_1st, 11), c.stage0) << c.name;
    EXPECT_EQ(d.bcTraits.calculatePriority(c.c, cp::PREVOTE_STAGE_3rd, 11), c.stage2) << c.name;
  }
  cp::VoteCandidates set;
  // The set needs its traits and then its round before candidates are added for that round.
  set.Init(&d.bcTraits);
  set.PrepareVote(11);
  // The second and the last case have the same proposer and core and thus the same key, since sign
  // info does not enter it. Whichever of the two objects stands under that key, its proposer is
  // v(1).
  for (const Case& c : cases)
    (void)set.AddCandidate(d.bcTraits.CalculateVoteObjectKey(11, c.c->State), 11, c.c->State, c.c->Backup, false, {});
  auto choice = d.bcTraits.SelectStateForPrevote(set, cp::PREVOTE_STAGE_1st, 11);
  ASSERT_TRUE(choice.ok());
  ASSERT_TRUE(choice->cand);
  EXPECT_EQ(AsVmRSCand(choice->cand->State)->Proposer, v(1));
}

TEST(VmRSForms, StageOneCutoffVote) {
  // The pairs fit a tenth of the total, rounded down, but at least 3 and at most the total itself:
  // 200 gives 20, 35 gives 3, 20 is lifted from 2 to 3, and 2 stays 2.
  const std::pair<int64_t, int64_t> cases[] = {{20, 3}, {200, 20}, {2, 2}, {0, 0}, {35, 3}};
  for (auto [total, cut] : cases) EXPECT_EQ(VmRSBCTraits::stage1CutoffVote(total), cut) << total;
}

// ---------------------------------------------------------------- writing

TEST_F(CscFixture, WrittenStateAgainstTheLocalSnapshot) {
  allMembers();
  node.round = 11;
  VmRoundState rs = next(11, v(1));
  rs.Core.Hash = vt::D(0xEE);
  ASSERT_FALSE(d.WriteVmRS(rs, sign(rs, {0, 1, 2, 3}), {}));
  ASSERT_EQ(node.reasons.size(), 1u);
  // The bit 2 tells the sync that validated events have to be applied. The state becomes a sync
  // goal that is not a polka, and no confirmation goes out, because the agreed hash is not the one
  // held here.
  EXPECT_EQ(node.reasons[0], 4096u | 2u);
  ASSERT_EQ(node.goals.size(), 1u);
  EXPECT_FALSE(node.goals[0].second);
  EXPECT_TRUE(node.confirms.empty());

  // Ahead of the engine's round it also warns.
  node.reasons.clear();
  node.round = 11;
  // Its hash is this ledger's own, so the round is what stands out: 13 against the engine's 11.
  // The mismatch warning is reported along with the bit 2, and again nothing is confirmed.
  VmRoundState ahead = next(13, v(2));
  ASSERT_FALSE(d.WriteVmRS(ahead, sign(ahead, {0, 1, 2, 3}), {}));
  ASSERT_EQ(node.reasons.size(), 1u);
  EXPECT_EQ(node.reasons[0], 0x20000u | 2u);
  EXPECT_TRUE(node.confirms.empty());
}

TEST_F(CscFixture, BroadcastIsWrittenOnceAndOnlyWithTwoThirds) {
  allMembers();
  node.round = 20;
  push(next(19, v(0)));
  const VmRoundState rs = next(20, v(1));
  // Sorts the votes by address, as the stored form wants them, and puts them both in the state and
  // in the vote list. Positions change on the way, so a vote cannot be found afterwards by its
  // index in the unsorted list.
  auto make = [&](std::vector<VoteInfo> votes) {
    msgBroadcastVmRS m;
    m.rs = rs;
    std::sort(votes.begin(), votes.end(), [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
    m.rs.SignInfo.Validators = votes;
    m.pcVotes = votes;
    return broadcast(m);
  };
  std::vector<VoteInfo> badSign = sign(rs, {0, 1, 2, 3});
  badSign[2].Sign[0] ^= 1;
  std::vector<VoteInfo> repeated = sign(rs, {0, 1});
  // Four entries from two voters claim 80 of 80, though the voters hold just 40.
  repeated.push_back(repeated[0]);
  repeated.push_back(repeated[1]);
  struct Bad {
    const char* name;
    network::Message m;
  } bad[] = {{"two of four", make(sign(rs, {0, 1}))},
             {"a bad signature", make(badSign)},
             {"repeated voters", make(repeated)},
             {"no votes", make({})}};
  for (const Bad& b : bad) {
    // An Error converts to true when it holds a failure, so this expects a refusal, and the ledger
    // must stay at round 19.
    EXPECT_TRUE(d.onReceiveBroadcastVmRS(b.m)) << b.name;
    EXPECT_EQ(l->GetLatestRoundState()->Core.NextRound, 19u) << b.name;
  }
  EXPECT_TRUE(node.confirms.empty());
  // The states whose votes were weighed and fell short go to the sync, with
  // the votes they came with (the sync checks them itself); the malformed
  // broadcasts are refused before.
  ASSERT_EQ(node.notTaken.size(), 2u);
  for (const VmRoundState& n : node.notTaken) EXPECT_EQ(n.CalculateHash(), rs.CalculateHash());
  EXPECT_EQ(node.notTakenVotes[0].size(), 2u);
  ASSERT_EQ(node.notTakenVotes[1].size(), 4u);
  EXPECT_TRUE(std::any_of(node.notTakenVotes[1].begin(), node.notTakenVotes[1].end(),
                          [&](const VoteInfo& n) { return n.Sign == badSign[2].Sign; }))
      << "the bad signature goes with them";
  node.notTaken.clear();

  // The members weigh 20 each at round 20. Three make 60 of 80, which is above two thirds, while
  // the two in the first bad case made 40.
  const network::Message good = make(sign(rs, {0, 1, 2}));
  ASSERT_FALSE(d.onReceiveBroadcastVmRS(good));
  ASSERT_EQ(node.confirms.size(), 1u);
  EXPECT_EQ(node.confirms[0], std::make_pair(RoundNum{20}, true));
  EXPECT_EQ(l->GetLatestRoundState()->Core.NextRound, 20u);
  // The counter is read before the second copy is handed in, so any signature check made for it
  // would show in the comparison.
  const uint64_t checks = types::ValidationVerifyCount();
  (void)d.onReceiveBroadcastVmRS(good);
  EXPECT_EQ(node.confirms.size(), 1u) << "the second copy only merges";
  EXPECT_EQ(l->GetLatestRoundState()->Core.Height, 2u);
  EXPECT_EQ(types::ValidationVerifyCount(), checks) << "held votes are not checked again";
  // Beside held votes a new one is still checked: a bad one refuses the copy.
  std::vector<VoteInfo> oneBad = sign(rs, {0, 1, 2, 3});
  // The three held votes would be enough on their own, yet one bad new vote refuses the whole copy
  // and the stored list stays at three. The good copy after it then brings the fourth vote in.
  oneBad[3].Sign[0] ^= 1;
  EXPECT_TRUE(d.onReceiveBroadcastVmRS(make(oneBad)));
  EXPECT_EQ(l->GetLatestRoundState()->SignInfo.Validators.size(), 3u);
  ASSERT_FALSE(d.onReceiveBroadcastVmRS(make(sign(rs, {0, 1, 2, 3}))));
  EXPECT_EQ(l->GetLatestRoundState()->SignInfo.Validators.size(), 4u);
  EXPECT_EQ(node.notTaken.size(), 1u) << "only the copy with the bad vote";
}

TEST_F(CscFixture, PushedResultBroadcastsSortedVotes) {
  allMembers();
  node.round = 8;
  VmRoundState rs = next(8, v(2));
  auto s = std::make_shared<VmRSCandState>();
  s->Proposer = rs.Proposer;
  *s->Core = rs.Core;
  auto c = std::make_shared<cp::Candidate>();
  c->Round = 8;
  c->State = s;
  cp::VotesInfoMap votes;
  // Deliberately signed in another order than the voters are listed, since the broadcast has to be
  // sorted by address. The weight is 3 * 8 = 24 of 32, enough to be written.
  for (const VoteInfo& vi : sign(rs, {3, 1, 0})) {
    auto vote = std::make_shared<cp::Vote>();
    vote->Signature = vi.Sign;
    vote->Weight = vi.Weight;
    votes[vi.Voter] = vote;
  }
  // The votes are passed as the prevote map and the precommit map is empty. The message still
  // carries them in its vote list, as the check of three entries shows.
  ASSERT_FALSE(d.bcTraits.OnPushConsensusResult(8, c, votes, {}));
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].first, VMSG_BROADCAST_VMRS);
  msgBroadcastVmRS m;
  types::BytesReader r(node.sent[0].second);
  ASSERT_FALSE(m.Unmarshal(r));
  ASSERT_EQ(m.pcVotes.size(), 3u);
  EXPECT_TRUE(std::is_sorted(m.pcVotes.begin(), m.pcVotes.end(),
                             [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; }));
  EXPECT_EQ(m.rs.SignInfo.Validators, m.pcVotes);
  EXPECT_EQ(l->GetLatestRoundState()->CalculateMerkleSiblingHash(), m.rs.CalculateMerkleSiblingHash());
  // Confirmed as valid because next took the hash from this ledger's own snapshot.
  EXPECT_EQ(node.confirms, (std::vector<std::pair<RoundNum, bool>>{{8, true}}));
}

TEST_F(CscFixture, ReadinessToReceive) {
  allMembers();
  push(next(10, v(0)));
  EXPECT_FALSE(d.bcTraits.IsNodeReadyToReceiveConsensusMessage(11, 0, nullptr)) << "another shard";
  EXPECT_FALSE(d.bcTraits.IsNodeReadyToReceiveConsensusMessage(9, VmRSShard, nullptr));
  // The latest state is of round 10 already. With no vote state to refer to, the message counts as
  // a proposal, and a proposal for a finished round is of no use.
  EXPECT_FALSE(d.bcTraits.IsNodeReadyToReceiveConsensusMessage(10, VmRSShard, nullptr)) << "a proposal for it";
  EXPECT_TRUE(d.bcTraits.IsNodeReadyToReceiveConsensusMessage(11, VmRSShard, nullptr));
  EXPECT_TRUE(d.bcTraits.IsLatestVoteObjectKey(l->GetLatestRoundState()->CalculateHash()));
  l->ClearLoadedData();
  // An all-zero key must not pass for the latest state when there is no state at all.
  EXPECT_FALSE(d.bcTraits.IsLatestVoteObjectKey(Digest{})) << "empty ledger";
}

// ---------------------------------------------------------------- round ends

cp::CandidatePtr candOf(const VmRoundState& rs, RoundNum round) {
  // Carries over the proposer and the core. Votes in the state's sign info are left behind, so a
  // test that needs them adds them to the candidate for the stage it uses.
  auto s = std::make_shared<VmRSCandState>();
  s->Proposer = rs.Proposer;
  *s->Core = rs.Core;
  auto c = std::make_shared<cp::Candidate>();
  c->Round = round;
  c->State = s;
  return c;
}

TEST_F(CscFixture, StartDuringSyncWaitsForTheSyncAndTheSameRound) {
  allMembers();
  struct Case {
    const char* name;
    RoundNum roundAfterSync;
    bool started;
  } cases[] = {{"same round", 30, true}, {"round moved on", 31, false}};
  for (const Case& c : cases) {
    node.syncing = true;
    node.syncCallbacks.clear();
    node.round = 30;
    // Puts the candidates' round back to 0, which the case before may have left at 30; the checks
    // below tell a start by that round.
    d.Reset();
    ASSERT_FALSE(d.startVmRSConsensus(30)) << c.name;
    EXPECT_EQ(d.bc.candidates.GetRound(), 0u) << c.name << ": nothing starts while syncing";
    ASSERT_EQ(node.syncCallbacks.size(), 1u) << c.name;
    node.syncing = false;
    node.round = c.roundAfterSync;
    // Plays the end of the sync. The callback has to compare the round it was registered for with
    // the engine's current one, and drop a start that came too late.
    node.syncCallbacks[0]();
    EXPECT_EQ(d.bc.candidates.GetRound() == 30, c.started) << c.name;
  }
  node.host.reset();
  d.Reset();
  ASSERT_FALSE(d.startVmRSConsensus(32));
  EXPECT_EQ(d.bc.candidates.GetRound(), 0u) << "no host, no consensus";
}

TEST_F(CscFixture, FailedRoundWithAPolkaSetsTheSyncGoal) {
  allMembers();
  push(next(10, v(0)));
  for (bool syncing : {true, false}) {
    node.goals.clear();
    node.syncing = syncing;
    // Repeated in both passes because the failed round end rolls the lock back, and the second
    // pass needs it at 12 again.
    l->ProceedConsensusLock(12);
    d.bc.polkaState.Cand = candOf(next(12, v(1)), 12);
    d.bcTraits.OnConsensusEnd(false, 12);
    EXPECT_FALSE(l->IsBlockedByConsensusLock(11)) << syncing << ": the lock goes back to round 10";
    if (syncing) {
      EXPECT_TRUE(node.goals.empty());
    } else {
      ASSERT_EQ(node.goals.size(), 1u);
      EXPECT_TRUE(node.goals[0].second) << "a polka goal";
      EXPECT_EQ(node.goals[0].first.Core.NextRound, 12u);
    }
  }
  node.goals.clear();
  // The node is not syncing since the last pass, so the missing goal is due to the round alone:
  // the polka belongs to 12 and the ending round is 13.
  d.bcTraits.OnConsensusEnd(false, 13);
  EXPECT_TRUE(node.goals.empty()) << "the polka is of another round";
}

TEST_F(CscFixture, NewPolkaLinkedToTheOldWritesTheOld) {
  allMembers();
  node.round = 12;
  push(next(10, v(0)));
  const VmRoundState r11 = next(11, v(1));
  cp::LockedCandidate old;
  old.Cand = candOf(r11, 11);
  old.Stage = cp::PREVOTE_STAGE_1st;
  VmRoundState signed11 = r11;
  for (const VoteInfo& vi : sign(r11, {0, 1, 2})) {
    auto vote = std::make_shared<cp::Vote>();
    vote->Signature = vi.Sign;
    vote->Weight = vi.Weight;
    // Votes belong to a stage. They are filed under the stage the locked candidate names, which is
    // where the driver has to look for them.
    old.Cand->GetVotes(old.Stage)[vi.Voter] = vote;
    signed11.SignInfo.Validators.push_back(vi);
  }
  std::sort(signed11.SignInfo.Validators.begin(), signed11.SignInfo.Validators.end(),
            [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
  // Built by hand because next would build on the ledger's latest state, round 10. This one has to
  // stand on round 11, which is not written yet, hence height 3 and a link to the signed, sorted
  // state.
  VmRoundState r12;
  r12.Core.Height = 3;
  r12.Core.NextRound = 12;
  r12.Core.PrevNextRound = 11;
  r12.Core.PrevLink = signed11.CalculateLinkHash();
  r12.Proposer = v(2);

  VmRoundState unlinked = r12;
  // The link hash still fits; the previous round alone is wrong, and that is enough for the two
  // not to count as linked.
  unlinked.Core.PrevNextRound = 10;
  d.bcTraits.OnReplacePolka(old, candOf(unlinked, 12), cp::PREVOTE_STAGE_1st);
  EXPECT_EQ(l->GetLatestRoundState()->Core.NextRound, 10u) << "not built on the old polka";
  d.bcTraits.OnReplacePolka(old, candOf(r12, 12), cp::PREVOTE_STAGE_1st);
  ASSERT_EQ(l->GetLatestRoundState()->Core.NextRound, 11u);
  EXPECT_EQ(l->GetLatestRoundState()->CalculateLinkHash(), r12.Core.PrevLink);
}

TEST_F(CscFixture, BlankStatesRollBackAndShareOneKey) {
  allMembers();
  node.round = 12;
  push(next(10, v(0)));
  const VmRoundState base = next(11, v(1));
  VmRoundState other = next(11, v(2));
  other.Core.TotalAddedTxCount = 5;
  const cp::VoteObjectPtr b1 = d.bcTraits.MakeBlankVoteObject(11, candOf(base, 11));
  const cp::VoteObjectPtr b2 = d.bcTraits.MakeBlankVoteObject(11, candOf(other, 11));
  // Votes for a blank round have to meet under one key even when the nodes start from different
  // proposals, so neither the proposer nor the transaction count of the base may enter.
  EXPECT_EQ(d.bcTraits.CalculateVoteObjectKey(11, b1), d.bcTraits.CalculateVoteObjectKey(11, b2));
  const VmRSCandState* blank = AsVmRSCand(b1);
  VmRoundState rs;
  rs.Core = *blank->Core;
  EXPECT_TRUE(rs.IsBlank());
  // The blank state keeps the link of its base, so the chain goes on from the same previous state.
  EXPECT_EQ(rs.Core.PrevLink, base.Core.PrevLink);
  // Moves the lock up to the round first, so that the rollback checked at the end has something to
  // undo.
  l->ProceedConsensusLock(11);
  ASSERT_FALSE(d.WriteVmRS(rs, sign(rs, {0, 1, 2}), {}));
  // A blank state is written like any other, with 33 of 44 in votes, but its round is confirmed as
  // not valid.
  EXPECT_EQ(node.confirms, (std::vector<std::pair<RoundNum, bool>>{{11, false}}));
  EXPECT_FALSE(l->IsBlockedByConsensusLock(10)) << "the lock is back at the validated round";
}

}  // namespace
}  // namespace qc::vmengine::evmengine::consensus
