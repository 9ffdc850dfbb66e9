#include <gtest/gtest.h>

#include "util/clog/logcapture_test.h"
#include "util/storage/faultstore_test.h"
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::LedgerOn;
using testing::Voters;

struct CEnv {
  TempDir dir;
  LedgerOn on{dir.path};
  Voters members{4, 11};  // A, B, C, D
  std::shared_ptr<VmConsensusState> cs = std::make_shared<VmConsensusState>();
  CEnv() { cs->Init(*on.ledger); }
  const Address& who(int i) const { return members.order[static_cast<size_t>(i)]; }
  const VPublicKey& key(int i) const { return members.keys.at(who(i)).pk; }
  void member(int i, RoundNum enter, RoundNum leave = 0) {
    cs->committee[who(i)] = vmRunnerInfo{vmRunnerPair{who(i), key(i), 0}, enter, leave};
  }
  VSign sign(int voter, const Address& cand, const VPublicKey& candKey) const {
    auto s = types::SignByValidationKey(&members.keys.at(who(voter)).sk, SerializeVmRunnerInfo(cand, candKey));
    EXPECT_TRUE(s.ok());
    return *s;
  }
  Error vote(RoundNum round, int cand, int voter, RoundNum enterRound = 0) {
    return cs->AddVoteToCandidate(round, who(cand), key(cand), enterRound, who(voter), key(voter),
                                  sign(voter, who(cand), key(cand)));
  }
};

// A ledger's folder whose tables fail reads or writes on request, and
// four members' keys.
class FaultyLedger : public ::testing::Test {
 protected:
  TempDir dir;
  util::storage::faulttest::StoreFaults faults;
  const util::storage::StorageFactory f = util::storage::faulttest::FaultFactory(::qc::ledger::testing::Ldb(), &faults);
  const Voters members{4, 11};
  const Address& a = members.order[0];
  const Address& b = members.order[1];
  const VPublicKey& keyA = members.keys.at(a).pk;
  const VPublicKey& keyB = members.keys.at(b).pk;
};

TEST(VmConsensusState, WeightsGrowWithSeniority) {
  CEnv e;
  e.member(0, 10);
  e.member(1, 10, 50);
  const std::pair<RoundNum, int32_t> cases[] = {{9, 0}, {10, 0}, {15, 5}, {110, 100}, {500, 100}};
  for (auto [r, w] : cases) EXPECT_EQ(e.cs->GetVoteWeight(e.who(0), r), w) << r;
  EXPECT_EQ(e.cs->GetVoteWeight(e.who(1), 49), 39);
  EXPECT_EQ(e.cs->GetVoteWeight(e.who(1), 50), 0);
  EXPECT_EQ(e.cs->GetTotalVoteWeight(40), 60);
  EXPECT_TRUE(e.cs->IsContractRunnerNode(e.who(0), 10));
  EXPECT_FALSE(e.cs->IsContractRunnerNode(e.who(1), 50));
}

TEST(VmConsensusState, ThreeQuartersAdmitAtTheAdmittingRound) {
  CEnv e;
  e.member(0, 0);
  e.member(1, 0);
  // A bad signature changes nothing.
  EXPECT_EQ(e.cs->AddVoteToCandidate(200, e.who(2), e.key(2), 0, e.who(0), e.key(0), VSign{}).text(),
            ErrInvalidVSign.text());
  EXPECT_TRUE(e.cs->candidates.empty());
  // A alone: 4 x 100 < 3 x 200.
  ASSERT_FALSE(e.vote(200, 2, 0, 1));
  EXPECT_EQ(e.cs->committee.size(), 2u);
  // A again adds nothing.
  ASSERT_FALSE(e.vote(200, 2, 0, 1));
  EXPECT_EQ(e.cs->candidates.at(e.who(2)).votes.size(), 1u);
  // B: 4 x 200 >= 3 x 200; the message's round 1 is not taken.
  ASSERT_FALSE(e.vote(200, 2, 1, 1));
  ASSERT_EQ(e.cs->committee.count(e.who(2)), 1u);
  EXPECT_EQ(e.cs->committee.at(e.who(2)).enterRound, 200u);
  EXPECT_EQ(e.cs->GetVoteWeight(e.who(2), 200), 0);
  EXPECT_TRUE(e.cs->candidates.empty());

  // Read back from the store.
  VmConsensusState back;
  back.Init(*e.on.ledger);
  ASSERT_FALSE(back.ReadData());
  EXPECT_EQ(back.committee.size(), 3u);
  EXPECT_EQ(back.committee.at(e.who(2)).enterRound, 200u);
  EXPECT_EQ(back.committee.at(e.who(2)).runner.enterRound, 0u);
}

// Records of the state that are not stored read as none. A record that does
// not read (cut, so that it does not decode, or its table's reads failing)
// is the error naming it and its table: nothing of either record is taken,
// and the state takes no registration, vote or admission and writes nothing
// over them. Before, such a read failed as a missing record does (so the
// engine took it as none), and the next registration wrote the state it
// then held over the records. The record put back, the state reads whole;
// a snapshot of the runners' state takes the place of records that do not
// read and is written.
TEST_F(FaultyLedger, RecordsThatDoNotReadAreNotTakenAsNoneNorWrittenOver) {
  const vmRunnerInfo memberA{vmRunnerPair{a, keyA, 0}, 10, 0};
  {
    LedgerOn on(dir.path, f);
    VmConsensusState st;
    st.Init(*on.ledger);
    EXPECT_FALSE(st.ReadData()) << "nothing stored reads as none";
    EXPECT_TRUE(st.committee.empty() && st.candidates.empty());
    EXPECT_FALSE(st.Unread());
    st.committee[a] = memberA;
    ASSERT_FALSE(st.RegisterCandidate(30, b, keyB));
  }
  const std::string etc = dir.path + "/vm/etc";
  struct recordCase {
    const char* key;  // cut to 5 bytes (none: the table's reads fail)
    const char* says;
  };
  const recordCase cases[] = {
      {EtcCommittee, "record cmt of the engine's ledger in {etc} does not read (read overflow : 1*24>5)"},
      {EtcCandidates, "record cand of the engine's ledger in {etc} does not read (read overflow : 1*24>5)"},
      {nullptr, "record cmt of the engine's ledger in {etc} does not read ({etc}: Input/output error)"},
  };
  const VSign voteOfA = *types::SignByValidationKey(&members.keys.at(a).sk, SerializeVmRunnerInfo(b, keyB));
  for (const recordCase& rc : cases) {
    std::string says = rc.says;
    for (size_t at; (at = says.find("{etc}")) != std::string::npos;) says.replace(at, 5, etc);
    SCOPED_TRACE(says);
    Result<types::Bytes> was = types::Bytes{};
    if (rc.key) {
      LedgerOn on(dir.path, f);
      was = on.ledger->storage.etcStorage.Read(rc.key);
      ASSERT_TRUE(was.ok());
      ASSERT_FALSE(on.ledger->storage.etcStorage.Write(rc.key, types::Bytes(5, 0xee)));
    }
    {
      LedgerOn on(dir.path, f);
      faults.reads = rc.key ? "" : "/vm/etc";
      const auto before = testing::DumpTables(on.ledger->storage);
      VmConsensusState st;
      st.Init(*on.ledger);
      EXPECT_EQ(st.ReadData().text(), says);
      EXPECT_EQ(st.Unread().text(), says);
      EXPECT_TRUE(st.committee.empty()) << "a part of the state taken";
      EXPECT_TRUE(st.candidates.empty()) << "a part of the state taken";
      EXPECT_EQ(st.RegisterCandidate(31, members.order[2], members.keys.at(members.order[2]).pk).text(), says);
      EXPECT_EQ(st.AddVoteToCandidate(31, b, keyB, 31, a, keyA, voteOfA).text(), says);
      EXPECT_TRUE(st.AdmitCandidates(40).empty());
      EXPECT_TRUE(st.committee.empty() && st.candidates.empty()) << "a state founded over records that do not read";
      faults.reads.clear();
      EXPECT_TRUE(testing::DumpTables(on.ledger->storage) == before) << "the records were written over";
      if (rc.key) {
        ASSERT_FALSE(on.ledger->storage.etcStorage.Write(rc.key, *was));
      }
    }
    // Put back (or read again), the state reads whole.
    LedgerOn on(dir.path, f);
    VmConsensusState st;
    st.Init(*on.ledger);
    ASSERT_FALSE(st.ReadData());
    EXPECT_EQ(st.committee.count(a), 1u);
    EXPECT_EQ(st.candidates.count(b), 1u);
  }

  // A snapshot of the runners' state takes the place of records that do
  // not read: it is written, and the state goes on from it.
  {
    LedgerOn on(dir.path, f);
    ASSERT_FALSE(on.ledger->storage.etcStorage.Write(EtcCommittee, types::Bytes(5, 0xee)));
    VmConsensusState st;
    st.Init(*on.ledger);
    ASSERT_TRUE(st.ReadData());
    VmCStateSnapshot runners;
    runners.round = 30;
    runners.committee = {memberA};
    ASSERT_FALSE(st.ApplySnapshot(runners));
    EXPECT_FALSE(st.Unread());
    ASSERT_FALSE(st.AddVoteToCandidate(31, b, keyB, 31, a, keyA, voteOfA));
    EXPECT_EQ(st.committee.count(b), 1u) << "admitted by the snapshot's member";
  }
  LedgerOn on(dir.path, f);
  VmConsensusState st;
  st.Init(*on.ledger);
  ASSERT_FALSE(st.ReadData());
  EXPECT_EQ(st.committee.size(), 2u);
  EXPECT_TRUE(st.candidates.empty());
}

// A registration or a vote whose write the disk refuses answers that
// refusal, and the log names the table; the state in memory is written
// whole at the next write once the disk takes writes again. Before, the
// refusal was dropped and the call answered success.
TEST_F(FaultyLedger, AWriteTheDiskRefusesIsTheAnswerAndALineOfTheLog) {
  const Address& c = members.order[2];
  const std::string etc = dir.path + "/vm/etc";
  const std::string refused = etc + ": No space left on device";
  {
    LedgerOn on(dir.path, f);
    VmConsensusState st;
    st.Init(*on.ledger);
    ASSERT_FALSE(st.ReadData());
    st.committee[a] = vmRunnerInfo{vmRunnerPair{a, keyA, 0}, 10, 0};
    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    faults.writes = "/vm/etc";
    const VSign voteOfA = *types::SignByValidationKey(&members.keys.at(a).sk, SerializeVmRunnerInfo(b, keyB));
    EXPECT_EQ(st.RegisterCandidate(30, b, keyB).text(), refused);
    EXPECT_EQ(st.AddVoteToCandidate(30, b, keyB, 30, a, keyA, voteOfA).text(), refused);
    util::clog::SetLoggerRuntime(nullptr);
    EXPECT_EQ(logged->Count("VM consensus state not written to " + etc + ": " + refused), 2u);
    faults.writes.clear();
    ASSERT_FALSE(st.RegisterCandidate(31, c, members.keys.at(c).pk));
  }
  LedgerOn on(dir.path, f);
  VmConsensusState st;
  st.Init(*on.ledger);
  ASSERT_FALSE(st.ReadData());
  EXPECT_EQ(st.committee.count(b), 1u) << "the vote's admission not written once writes were taken";
  EXPECT_EQ(st.candidates.count(c), 1u);
}

TEST(VmConsensusState, ZeroWeightAdmitsOnlyTheFirstMember) {
  CEnv e;
  // Every member entered this very round: total 0, nobody is admitted.
  e.member(0, 7);
  ASSERT_FALSE(e.vote(7, 1, 0));
  EXPECT_EQ(e.cs->committee.size(), 1u);
  EXPECT_EQ(e.cs->candidates.size(), 1u);
  // An empty committee takes its first member.
  CEnv f;
  ASSERT_FALSE(f.vote(3, 1, 1));
  EXPECT_EQ(f.cs->committee.count(f.who(1)), 1u);
}

// Runners that start together each hear their own announcement first: with
// the first member named, an empty committee takes only that one, so every
// engine founds the same committee.
TEST(VmConsensusState, AnEmptyCommitteeTakesOnlyTheNamedFirstMember) {
  CEnv e;
  e.cs->firstMember = e.who(0);
  // B votes for itself: it stays a candidate.
  ASSERT_FALSE(e.vote(3, 1, 1));
  EXPECT_TRUE(e.cs->committee.empty());
  EXPECT_EQ(e.cs->candidates.count(e.who(1)), 1u);
  // B votes for A, the first member: A founds the committee.
  ASSERT_FALSE(e.vote(3, 0, 1));
  ASSERT_EQ(e.cs->committee.size(), 1u);
  EXPECT_EQ(e.cs->committee.at(e.who(0)).enterRound, 3u);
  EXPECT_EQ(e.cs->candidates.count(e.who(1)), 1u);
}

// Votes cast while their voters had no weight count once the weight grows:
// the candidate joins at the first round that counts them to three quarters,
// and only a candidate whose voters carry enough weight then.
TEST(VmConsensusState, StoredVotesAreCountedAgainAtALaterRound) {
  CEnv e;
  e.member(0, 10);  // A entered at 10: weight 0 at 10, 1 at 11
  e.member(1, 5);   // B: weight 5 at 10, 6 at 11
  // C and D each get A's vote at round 10: 0 of 5.
  ASSERT_FALSE(e.vote(10, 3, 0));
  ASSERT_FALSE(e.vote(10, 2, 0));
  // Counted again at round 10: nothing changes (A has no weight yet).
  EXPECT_TRUE(e.cs->AdmitCandidates(10).empty());
  EXPECT_EQ(e.cs->candidates.size(), 2u);
  // At round 11 A weighs 1 of 7: still short for both.
  EXPECT_TRUE(e.cs->AdmitCandidates(11).empty());
  // B's vote for C arrives: C joins at once (4 x 7 >= 3 x 7).
  ASSERT_FALSE(e.vote(11, 2, 1));
  EXPECT_EQ(e.cs->committee.count(e.who(2)), 1u);
  // Now B leaves at 12: the committee's weight at 30 is A (20) and C (19);
  // D holds A's stored vote: 4 x 20 >= 3 x 39 fails, nothing changes.
  e.cs->committee[e.who(1)].leaveRound = 12;
  EXPECT_TRUE(e.cs->AdmitCandidates(30).empty());
  // C's vote for D: 4 x 39 >= 3 x 39; counted at once.
  ASSERT_FALSE(e.vote(30, 3, 2));
  EXPECT_EQ(e.cs->committee.count(e.who(3)), 1u);
  EXPECT_TRUE(e.cs->candidates.empty());
}

TEST(VmConsensusState, AStoredVoteAloneAdmitsOnceItsVoterHasWeight) {
  CEnv e;
  e.cs->firstMember = e.who(0);
  ASSERT_FALSE(e.vote(24, 0, 0));  // A founds the committee at 24
  ASSERT_EQ(e.cs->committee.size(), 1u);
  ASSERT_FALSE(e.vote(24, 1, 0));  // A's vote for B weighs 0 at 24
  ASSERT_FALSE(e.vote(24, 2, 0));
  EXPECT_EQ(e.cs->candidates.size(), 2u);
  // At 25 both are counted again, in address order, and enter at 25: the
  // first admitted has weight 0 then and does not change the second count.
  const std::vector<Address> in = e.cs->AdmitCandidates(25);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_LT(in[0], in[1]);
  for (int i : {1, 2}) EXPECT_EQ(e.cs->committee.at(e.who(i)).enterRound, 25u) << i;
  EXPECT_TRUE(e.cs->candidates.empty());
  // Stored: a state read back holds the same committee.
  VmConsensusState back;
  back.Init(*e.on.ledger);
  ASSERT_FALSE(back.ReadData());
  EXPECT_EQ(back.committee.size(), 3u);
  EXPECT_TRUE(back.candidates.empty());
}

TEST(VmConsensusState, AppliedSnapshotVotesAreVerifiedAndCountedOnce) {
  CEnv e;
  e.member(0, 0);
  e.member(1, 0);
  e.member(2, 0);
  e.member(3, 300);  // admitted locally after the snapshot's round

  Voters outsiders(1, 99);
  Address newcomer = outsiders.order[0];
  newcomer[1] = 0x55;
  const VPublicKey& nk = outsiders.keys.begin()->second.pk;
  VmCStateSnapshot snap;
  snap.round = 200;
  for (int i = 0; i < 3; ++i) snap.committee.push_back(e.cs->committee.at(e.who(i)));
  vmrCandidateInfo c{vmRunnerPair{newcomer, nk, 0}, {}, false};
  c.votes.push_back({e.who(0), e.sign(0, newcomer, nk)});
  c.votes.push_back({e.who(0), e.sign(0, newcomer, nk)});  // repeated voter
  VSign forged = e.sign(1, newcomer, nk);
  forged[3] ^= 1;
  c.votes.push_back({e.who(1), forged});
  c.votes.push_back({newcomer, e.sign(2, newcomer, nk)});  // not a member
  snap.candidates.push_back(c);

  // Through the written form, as from a peer.
  types::Buffer w;
  ASSERT_FALSE(snap.Write(w));
  VmCStateSnapshot read;
  types::BytesReader r(w.Data());
  ASSERT_FALSE(read.Read(r));
  ASSERT_FALSE(e.cs->ApplySnapshot(read));
  EXPECT_EQ(e.cs->committee.size(), 4u) << "D entered after the snapshot round and stays";
  ASSERT_EQ(e.cs->candidates.count(newcomer), 1u);
  const auto& votes = e.cs->candidates.at(newcomer).votes;
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0].Addr, e.who(0));
  EXPECT_EQ(e.cs->getTotalVotes(votes, 200), 100);

  // Applying the same snapshot again merges nothing twice.
  ASSERT_FALSE(e.cs->ApplySnapshot(read));
  EXPECT_EQ(e.cs->candidates.at(newcomer).votes.size(), 1u);
}

TEST(VmConsensusState, SnapshotHashAndReader) {
  CEnv e;
  e.member(0, 5);
  e.member(1, 50, 60);
  auto s = e.cs->GetSnapshot(100);
  VmCStateSnapshot onlyFirst = *s;
  onlyFirst.committee.pop_back();
  EXPECT_EQ(s->CalculateHash(), onlyFirst.CalculateHash()) << "a member outside its window is left out";
  EXPECT_EQ(e.cs->GetSnapshot(4)->CalculateHash(), types::BlankDigest);
  EXPECT_EQ(s->committee.size(), 2u);

  types::Buffer w;
  ASSERT_FALSE(s->Write(w));
  types::Bytes bytes = w.Data();
  bytes[7] = 0xFF;  // member count far above the bytes
  VmCStateSnapshot bad;
  types::BytesReader r(bytes);
  EXPECT_TRUE(bad.Read(r));
  EXPECT_TRUE(bad.committee.empty());
  EXPECT_NE(e.cs->Format('s').find(">>> committee >>>"), std::string::npos);
  EXPECT_EQ(e.cs->Format('x'), "[VmConsensusState] unsupported verb: x");
}

// The candidates still waiting, in address order, each with the entry round
// it asked for and the votes it holds; members are not candidates; an error
// of the callback ends the walk and is returned.
TEST(VmConsensusState, EnumCandidatesGivesEachWaitingCandidateWithItsVotes) {
  CEnv e;
  e.member(0, 0);
  e.member(1, 0);
  // At round 200 one vote (100 of 200) admits nobody.
  ASSERT_FALSE(e.vote(200, 2, 0, 1));
  ASSERT_FALSE(e.vote(200, 3, 1, 5));
  ASSERT_EQ(e.cs->candidates.size(), 2u);
  struct seen {
    Address cand;
    RoundNum enter;
    std::vector<Address> voters;
  };
  std::vector<seen> got;
  ASSERT_FALSE(e.cs->EnumCandidates([&](const Address& a, RoundNum enter, const std::vector<VmrVoteInfo>& votes) {
    seen s{a, enter, {}};
    for (const VmrVoteInfo& v : votes) s.voters.push_back(v.Addr);
    got.push_back(std::move(s));
    return Error{};
  }));
  ASSERT_EQ(got.size(), 2u);
  const bool cFirst = e.who(2) < e.who(3);
  const seen& c = got[cFirst ? 0 : 1];
  const seen& d = got[cFirst ? 1 : 0];
  EXPECT_EQ(c.cand, e.who(2));
  EXPECT_EQ(c.enter, 1u);
  EXPECT_EQ(c.voters, (std::vector<Address>{e.who(0)}));
  EXPECT_EQ(d.cand, e.who(3));
  EXPECT_EQ(d.enter, 5u);
  EXPECT_EQ(d.voters, (std::vector<Address>{e.who(1)}));
  int calls = 0;
  Error stop = e.cs->EnumCandidates([&](const Address&, RoundNum, const std::vector<VmrVoteInfo>&) {
    ++calls;
    return Error::Text("stop here");
  });
  EXPECT_EQ(stop.text(), "stop here");
  EXPECT_EQ(calls, 1);
  // Once admitted, a candidate is no longer listed.
  ASSERT_FALSE(e.vote(200, 2, 1, 1));
  got.clear();
  ASSERT_FALSE(e.cs->EnumCandidates([&](const Address& a, RoundNum enter, const std::vector<VmrVoteInfo>&) {
    got.push_back(seen{a, enter, {}});
    return Error{};
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cand, e.who(3));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
