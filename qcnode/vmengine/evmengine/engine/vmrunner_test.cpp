// Runner registration: the 609 and 610 records, the round window of a
// registration, registrations the candidate did not sign itself, votes and
// admission (bootstrap of an empty committee only), the registration
// process by channel state, and kill-and-reopen at every write of an
// admission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"
#include "vmengine/evmengine/engine/vmrunner.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;
using vmledger::vmRunnerInfo;

// Candidates and members with fixed keys (0x40, 0x41, ...).
const vmledger::testing::Voters& rgKeys() {
  static const vmledger::testing::Voters v(5, 21);
  return v;
}
types::Address rgAddr(int i) { return rgKeys().order.at(static_cast<size_t>(i)); }
const types::VKeyPair& rgPair(int i) { return rgKeys().keys.at(rgAddr(i)); }

network::TicketID rgTicket() { return TestChannelTicket(0x31, 9); }

msgRegisterVmRunner rgRegistration(int who, types::RoundNum enterRound, const types::VSecretKey* signer) {
  msgRegisterVmRunner m;
  m.addr = rgAddr(who);
  m.vpkey = rgPair(who).pk;
  m.enterRound = enterRound;
  if (signer) {
    auto s = types::SignByValidationKey(signer, m.SigningBytes());
    EXPECT_TRUE(s.ok());
    m.sign = *s;
  }
  return m;
}

msgAuthorizeVmRunner rgVote(int voter, int cand, types::RoundNum enterRound) {
  msgAuthorizeVmRunner m;
  m.sender = rgAddr(voter);
  m.addr = rgAddr(cand);
  m.vpkey = rgPair(cand).pk;
  m.enterRound = enterRound;
  auto s = types::SignByValidationKey(&rgPair(voter).sk, vmledger::SerializeVmRunnerInfo(m.addr, m.vpkey));
  EXPECT_TRUE(s.ok());
  m.sign = *s;
  return m;
}

vmRunnerInfo rgMember(int i, types::RoundNum enter) { return vmRunnerInfo{{rgAddr(i), rgPair(i).pk, enter}, enter, 0}; }

TEST(VmRunnerRecords, SizesAndRoundTrip) {
  msgRegisterVmRunner reg = rgRegistration(0, 77, &rgPair(0).sk);
  const Bytes regBytes = TestWrite(reg);
  EXPECT_EQ(reg.SigningBytes().size(), RegisterVmRunnerBodySize);
  EXPECT_EQ(RegisterVmRunnerBodySize, 61u);
  ASSERT_EQ(regBytes.size(), 61u + 64u);
  EXPECT_TRUE(std::equal(regBytes.begin(), regBytes.begin() + 61, reg.SigningBytes().begin()));
  EXPECT_EQ(regBytes[60], 77);  // the round, big-endian, closes the body

  msgAuthorizeVmRunner vote = rgVote(1, 0, 77);
  const Bytes voteBytes = TestWrite(vote);
  ASSERT_EQ(voteBytes.size(), AuthorizeVmRunnerSize);
  EXPECT_EQ(AuthorizeVmRunnerSize, 149u);

  msgRegisterVmRunner reg2;
  types::BytesReader r1(regBytes);
  ASSERT_FALSE(reg2.Unmarshal(r1));
  EXPECT_EQ(TestWrite(reg2), regBytes);
  msgAuthorizeVmRunner vote2;
  types::BytesReader r2(voteBytes);
  ASSERT_FALSE(vote2.Unmarshal(r2));
  EXPECT_EQ(TestWrite(vote2), voteBytes);

  // One byte short fails to read, for both.
  for (const Bytes* b : {&regBytes, &voteBytes}) {
    types::BytesReader r(ByteView(*b).first(b->size() - 1));
    if (b == &regBytes) {
      msgRegisterVmRunner m;
      EXPECT_TRUE(m.Unmarshal(r));
    } else {
      msgAuthorizeVmRunner m;
      EXPECT_TRUE(m.Unmarshal(r));
    }
  }
}

TEST(VmRunnerRecords, RoundMargin) {
  const std::pair<int64_t, types::RoundNum> cases[] = {
      {40'000'000'000, 1}, {0, 1}, {10'000'000'000, 3}, {120'000'000'000, 1}, {7'000'000'000, 4}};
  for (const auto& [interval, margin] : cases) EXPECT_EQ(RegisterRoundMargin(interval), margin) << interval;
}

// One engine at VM round 30 (native round 10) on a bus endpoint whose
// channel state the test sets; host Addr(1).
struct RunnerRegistration : ::testing::Test, TestChannelSetup {
  EngineUnderTest e;

  void make(types::RoundNum nativeRound, int8_t channel, const VmeConfig& cfg = {}) {
    e.Make(OpenChannelNet(rgTicket(), channel), nativeRound, nullptr, lt::Addr(1), cfg);
    // The channel comes after Init (which starts with no channel, so its
    // first attempt, repeat count 0, always waits).
    vmprotocol::ChContextTestPeer::SetTicket(e.ct->Net().Channel(), rgTicket(), e.ct->VmRound());
    for (int i = 0; i < 5; ++i) e.node.known[rgAddr(i)] = rgPair(i).pk;
  }
  void SetUp() override { make(10, network::CHSTATE_NONE); }
  // Moves the clock and runs the facade's due callbacks.
  void after(int64_t ns) {
    bus.Advance(ns);
    (void)facade->Process();
  }
  VmConsensusState& cs() { return e.ct->GetVmCState(); }
  Error registration(const msgRegisterVmRunner& m) { return e.ct->onReceiveRegisterVmRunner(TestMessage(TestWrite(m))); }
  Error vote(const msgAuthorizeVmRunner& m) { return e.ct->onReceiveAuthorizeVmRunner(TestMessage(TestWrite(m))); }
  // The host's vote for a candidate, if recorded.
  bool hostVoted(const types::Address& cand) {
    auto it = cs().candidates.find(cand);
    if (it == cs().candidates.end()) return false;
    for (const auto& v : it->second.votes)
      if (v.Addr == lt::Addr(1)) return true;
    return false;
  }
};

TEST_F(RunnerRegistration, RoundWindowIsTheRoundAndTheNext) {
  ASSERT_EQ(e.ct->VmRound(), 30u);
  cs().committee[rgAddr(3)] = rgMember(3, 0);  // keeps the host's vote from admitting
  const std::pair<types::RoundNum, bool> cases[] = {{30, true}, {29, true}, {28, false}, {31, false}};
  int who = 0;
  for (const auto& [enter, accepted] : cases) {
    SCOPED_TRACE(enter);
    const int cand = who++ % 3;
    cs().candidates.clear();
    Error err = registration(rgRegistration(cand, enter, &rgPair(cand).sk));
    if (accepted) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(hostVoted(rgAddr(cand)));
      EXPECT_EQ(cs().candidates.at(rgAddr(cand)).runner.enterRound, enter);
    } else {
      EXPECT_EQ(util::cerrors::ErrCode(err), util::cerrors::E_InvalidRound);
      EXPECT_TRUE(cs().candidates.empty());
    }
  }
}

TEST_F(RunnerRegistration, OnlyTheCandidateItselfRegisters) {
  cs().committee[rgAddr(3)] = rgMember(3, 0);
  struct Case {
    const char* name;
    msgRegisterVmRunner m;
    bool forget;  // the node does not know the candidate's key
    bool voted;
  };
  msgRegisterVmRunner otherKey = rgRegistration(0, 30, nullptr);
  otherKey.vpkey = rgPair(1).pk;  // announces a key the node does not know for it
  auto s = types::SignByValidationKey(&rgPair(1).sk, otherKey.SigningBytes());
  ASSERT_TRUE(s.ok());
  otherKey.sign = *s;
  const Case cases[] = {
      {"signed by itself", rgRegistration(0, 30, &rgPair(0).sk), false, true},
      {"unsigned", rgRegistration(0, 30, nullptr), false, false},
      {"signed by another", rgRegistration(0, 30, &rgPair(2).sk), false, false},
      {"announced key is not its key", otherKey, false, false},
      {"key unknown", rgRegistration(0, 30, &rgPair(0).sk), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cs().candidates.clear();
    if (c.forget) e.node.known.erase(rgAddr(0));
    EXPECT_FALSE(registration(c.m));
    EXPECT_EQ(hostVoted(rgAddr(0)), c.voted);
    EXPECT_EQ(cs().candidates.count(rgAddr(0)), c.voted ? 1u : 0u);
    e.node.known[rgAddr(0)] = rgPair(0).pk;
  }
}

TEST_F(RunnerRegistration, VotesOfMembersAdmitAtThreeQuarters) {
  // Two members of weight 30 each: one vote (30 of 60) is not enough. A
  // third entered this round and weighs 0.
  cs().committee[rgAddr(2)] = rgMember(2, 0);
  cs().committee[rgAddr(3)] = rgMember(3, 0);
  cs().committee[rgAddr(1)] = rgMember(1, 30);
  ASSERT_FALSE(cs().RegisterCandidate(30, rgAddr(0), rgPair(0).pk));

  EXPECT_EQ(vote(rgVote(4, 0, 30)).text(), "sender is not in committee");
  EXPECT_FALSE(vote(rgVote(1, 0, 30)));  // counted, with weight 0
  EXPECT_EQ(cs().candidates.at(rgAddr(0)).votes.size(), 1u);
  EXPECT_FALSE(cs().committee.count(rgAddr(0)));
  msgAuthorizeVmRunner forged = rgVote(2, 0, 30);
  forged.sign[5] ^= 1;
  EXPECT_TRUE(Error::Same(vmledger::ErrInvalidVSign, vote(forged)));
  EXPECT_EQ(cs().candidates.at(rgAddr(0)).votes.size(), 1u);

  EXPECT_FALSE(vote(rgVote(2, 0, 30)));
  EXPECT_FALSE(vote(rgVote(2, 0, 30)));  // a voter counts once
  EXPECT_EQ(cs().candidates.at(rgAddr(0)).votes.size(), 2u);
  EXPECT_FALSE(cs().committee.count(rgAddr(0)));

  EXPECT_FALSE(vote(rgVote(3, 0, 30)));
  ASSERT_TRUE(cs().committee.count(rgAddr(0)));
  EXPECT_EQ(cs().committee.at(rgAddr(0)).enterRound, 30u);
  EXPECT_FALSE(cs().candidates.count(rgAddr(0)));

  // Votes for a member are ignored without an error.
  EXPECT_FALSE(vote(rgVote(3, 0, 30)));
  EXPECT_FALSE(cs().candidates.count(rgAddr(0)));
}

TEST_F(RunnerRegistration, WeightZeroAdmitsOnlyIntoAnEmptyCommittee) {
  // A member that entered this round weighs 0: the host's own vote (also 0)
  // must not admit a candidate next to it.
  cs().committee[rgAddr(3)] = rgMember(3, 30);
  ASSERT_EQ(cs().GetTotalVoteWeight(30), 0);
  EXPECT_FALSE(registration(rgRegistration(0, 30, &rgPair(0).sk)));
  EXPECT_TRUE(hostVoted(rgAddr(0)));
  EXPECT_FALSE(cs().committee.count(rgAddr(0)));

  // An empty committee: the host's own vote admits (the first runner).
  cs().committee.clear();
  cs().candidates.clear();
  EXPECT_FALSE(registration(rgRegistration(1, 30, &rgPair(1).sk)));
  EXPECT_TRUE(cs().committee.count(rgAddr(1)));
}

// The node vouches for keys at native rounds it has validated: a
// registration at VM round 30 (native round 10) asks there, capped at the
// validated round, and is taken.
TEST_F(RunnerRegistration, KeysAreAskedAtTheValidatedNativeRoundOfTheVmRound) {
  cs().committee[rgAddr(3)] = rgMember(3, 0);
  const std::pair<types::RoundNum, types::RoundNum> cases[] = {{~types::RoundNum{0}, 10}, {9, 9}};
  for (const auto& [validated, asked] : cases) {
    SCOPED_TRACE(validated);
    cs().candidates.clear();
    e.node.validated = validated;
    e.node.keyRounds.clear();
    EXPECT_FALSE(registration(rgRegistration(0, 30, &rgPair(0).sk)));
    EXPECT_TRUE(hostVoted(rgAddr(0)));
    ASSERT_FALSE(e.node.keyRounds.empty());
    EXPECT_EQ(e.node.keyRounds.back(), asked);
  }
}

// Votes stored while their voters weighed nothing are counted again at the
// next VM round: the candidate enters then.
TEST_F(RunnerRegistration, StoredVotesAdmitAtTheNextRoundChange) {
  cs().committee[rgAddr(3)] = rgMember(3, 30);  // weight 0 at 30, 1 at 31
  EXPECT_FALSE(registration(rgRegistration(0, 30, &rgPair(0).sk)));
  EXPECT_FALSE(vote(rgVote(3, 0, 30)));
  ASSERT_EQ(cs().candidates.at(rgAddr(0)).votes.size(), 2u);
  EXPECT_FALSE(cs().committee.count(rgAddr(0)));
  e.ct->OnChangeVmRound(31);
  ASSERT_TRUE(cs().committee.count(rgAddr(0)));
  EXPECT_EQ(cs().committee.at(rgAddr(0)).enterRound, 31u);
  EXPECT_FALSE(cs().candidates.count(rgAddr(0)));
}

// Three engines whose packets travel by the node's carrier; the committee
// is engine 0's host alone (weight 30). Engine 1 registers itself: every
// engine records it and votes, and engine 0's vote admits it on all three
// at once. An outsider's announcement of engine 2's address is taken by none.
struct RunnersRegisterOnBus : ::testing::Test {
  network::BusCluster c;
  std::vector<std::unique_ptr<EngineUnderTest>> e;
  std::deque<std::pair<size_t, Bytes>> q;
  void SetUp() override {
    for (size_t i = 0; i < 3; ++i) {
      auto x = std::make_unique<EngineUnderTest>();
      x->Make(&c.Add(0, 1), 10, nullptr, rgAddr(static_cast<int>(i)));
      x->node.keys = rgPair(static_cast<int>(i));
      for (int k = 0; k < 5; ++k) x->node.known[rgAddr(k)] = rgPair(k).pk;
      x->node.carry = [this, i](const types::Address&, const Bytes& data) { q.emplace_back(i, data); };
      x->ct->GetVmCState().committee[rgAddr(0)] = rgMember(0, 0);
      e.push_back(std::move(x));
    }
  }
  void pump() {
    for (int k = 0; k < 100 && !q.empty(); ++k) {
      auto [from, data] = q.front();
      q.pop_front();
      for (size_t j = 0; j < e.size(); ++j)
        if (j != from) e[j]->ct->OnReceiveVmBroadcast(data);
    }
    EXPECT_TRUE(q.empty());
  }
};

TEST_F(RunnersRegisterOnBus, MemberVoteAdmitsOnEveryEngine) {
  ASSERT_FALSE(e[1]->ct->registerVmRunner(rgAddr(1), rgPair(1).pk));
  // Before delivery only engine 1 knows the candidate; its own vote has no
  // weight next to a member of weight.
  EXPECT_TRUE(e[1]->ct->GetVmCState().candidates.count(rgAddr(1)));
  EXPECT_FALSE(e[1]->ct->GetVmCState().committee.count(rgAddr(1)));
  pump();
  for (size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(e[i]->ct->GetVmCState().committee.count(rgAddr(1)));
    EXPECT_FALSE(e[i]->ct->GetVmCState().candidates.count(rgAddr(1)));
  }

  // An outsider (key 3) announces engine 2's address with its own key.
  msgRegisterVmRunner forged = rgRegistration(3, 30, &rgPair(3).sk);
  forged.addr = rgAddr(2);
  auto s = types::SignByValidationKey(&rgPair(3).sk, forged.SigningBytes());
  ASSERT_TRUE(s.ok());
  forged.sign = *s;
  for (auto& x : e) {
    EXPECT_FALSE(x->ct->onReceiveRegisterVmRunner(TestMessage(TestWrite(forged))));
    EXPECT_FALSE(x->ct->GetVmCState().candidates.count(rgAddr(2)));
    EXPECT_FALSE(x->ct->GetVmCState().committee.count(rgAddr(2)));
  }
  EXPECT_TRUE(q.empty());  // nobody voted
}

// The registration process: after how many 5-second steps an engine's own
// registration is in, by channel state and VM round. Init makes attempt 0
// (no channel yet); each attempt that does not register retries 5 s later
// with the next count; one that registers does so 5 s later.
TEST(VmRunnerProcess, AttemptsByChannelState) {
  struct Case {
    const char* name;
    types::RoundNum nativeRound;
    int8_t state;
    int attempts;  // 5-second steps until registered; 0: never within 6
  };
  const Case cases[] = {
      {"connected", 10, network::CHSTATE_CONNECTED, 2},
      {"alone in VM round 0", 0, network::CHSTATE_ALONE, 2},
      // attempts 0 and 1 wait, attempt 2 registers
      {"alone in a later round", 10, network::CHSTATE_ALONE, 3},
      {"no channel", 10, network::CHSTATE_NONE, 0},
      {"members lost", 10, network::CHSTATE_DISCONNECTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Probe : RunnerRegistration {
      void TestBody() override {}
    } f;
    f.make(c.nativeRound, c.state);
    int registeredAt = 0;
    for (int step = 1; step <= 6 && registeredAt == 0; ++step) {
      f.after(VmRegisterDelay);
      if (f.cs().committee.count(lt::Addr(1))) registeredAt = step;
    }
    // The first runner admits itself: its vote meets an empty committee.
    EXPECT_EQ(registeredAt, c.attempts);
  }
}

// An engine whose creator is another host: its own announcement waits
// (retried every 5 s) until the creator founded the committee, since no
// member could count a vote before; the creator's announcement founds it
// (an empty committee takes only the creator), and the host announces
// itself at the next attempt.
TEST(VmRunnerProcess, ARunnerAnnouncesItselfAfterTheCreatorFoundedTheCommittee) {
  struct Probe : RunnerRegistration {
    void TestBody() override {}
  } f;
  VmeConfig cfg;
  cfg.Creator = rgAddr(2);
  f.make(10, network::CHSTATE_CONNECTED, cfg);
  for (int step = 1; step <= 4; ++step) {
    f.after(VmRegisterDelay);
    EXPECT_FALSE(f.cs().candidates.count(lt::Addr(1))) << step;
    EXPECT_TRUE(f.cs().committee.empty()) << step;
  }
  // (The fixture's channel carries nothing further: the error of sending
  // the host's vote on is not the point here.)
  (void)f.registration(rgRegistration(2, 30, &rgPair(2).sk));
  ASSERT_TRUE(f.cs().committee.count(rgAddr(2))) << "the creator founds the committee";
  for (int step = 0; step < 3 && !f.cs().candidates.count(lt::Addr(1)); ++step) f.after(VmRegisterDelay);
  ASSERT_TRUE(f.cs().candidates.count(lt::Addr(1))) << "the host announced itself";
  // Its own vote weighs nothing: it stays a candidate beside the creator.
  EXPECT_EQ(f.cs().committee.size(), 1u);
}

// The host's announcement may be lost on the way: before, it was made once
// and a runner that too few members had heard of stayed a candidate for
// ever. A runner that is still no member announces itself again every
// VmReannounceRounds VM rounds, and stops once admitted.
TEST(VmRunnerProcess, ARunnerLeftOutAnnouncesItselfAgainUntilAdmitted) {
  struct Probe : RunnerRegistration {
    void TestBody() override {}
    // The host's announcements carried so far (the channel holds it alone).
    int announcements() {
      int n = 0;
      for (const Bytes& b : e.node.carried) {
        vmprotocol::VmPacket p;
        if (!vmprotocol::ParseVmPacket(b, p) && p.id == VMSG_REGISTER_VM_RUNNER) ++n;
      }
      return n;
    }
  } f;
  VmeConfig cfg;
  cfg.Creator = rgAddr(2);
  f.make(0, network::CHSTATE_ALONE, cfg);
  (void)f.registration(rgRegistration(2, 0, &rgPair(2).sk));
  ASSERT_TRUE(f.cs().committee.count(rgAddr(2)));
  for (int step = 0; step < 4 && f.announcements() == 0; ++step) f.after(VmRegisterDelay);
  ASSERT_EQ(f.announcements(), 1);
  const types::RoundNum first = f.e.ct->VmRound();
  for (types::RoundNum r = first + 1; r < first + 3 * VmReannounceRounds; ++r) {
    f.e.ct->OnChangeVmRound(r);
    EXPECT_EQ(f.announcements(), 1 + static_cast<int>((r - first) / VmReannounceRounds)) << r;
  }
  // Admitted by the creator's vote (all of the committee's weight): no more.
  const types::RoundNum r = f.e.ct->VmRound();
  msgAuthorizeVmRunner v;
  v.sender = rgAddr(2);
  v.addr = lt::Addr(1);
  v.vpkey = f.e.node.keys.pk;
  v.enterRound = f.cs().candidates.at(lt::Addr(1)).runner.enterRound;
  auto sign = types::SignByValidationKey(&rgPair(2).sk, vmledger::SerializeVmRunnerInfo(v.addr, v.vpkey));
  ASSERT_TRUE(sign.ok());
  v.sign = *sign;
  ASSERT_FALSE(f.vote(v));
  ASSERT_TRUE(f.cs().committee.count(lt::Addr(1)));
  const int before = f.announcements();
  for (types::RoundNum n = r + 1; n <= r + 2 * VmReannounceRounds; ++n) f.e.ct->OnChangeVmRound(n);
  EXPECT_EQ(f.announcements(), before);
}

// ---------------------------------------------------------------- crash

// The engine on a folder: member 2 (weight 30 of 30 at VM round 30) and
// candidate 0 recorded; the writer delivers member 2's vote, which admits.
void rgPrepare(const std::string& folder) {
  vmledger::testing::LedgerOn on(folder, lt::Ldb(), true);
  VmConsensusState st;
  st.Init(*on.ledger);
  st.committee[rgAddr(2)] = rgMember(2, 0);
  ASSERT_FALSE(st.RegisterCandidate(30, rgAddr(0), rgPair(0).pk));
}

[[maybe_unused]] const bool rgRegCrash = lt::RegisterCrashWriter(
    "vm-runner-admission", [](const std::string& folder, const util::storage::StorageFactory& f) {
      network::BusCluster c;
      ScriptedNodeVm node;
      node.host = lt::Addr(1);
      std::unique_ptr<Context> made = MakeFolderEngine(&c.Add(0, 1), node, folder, f);
      Context& ct = *made;
      if (!ct.GetVmCState().candidates.count(rgAddr(0))) std::_Exit(6);
      if (ct.onReceiveAuthorizeVmRunner(TestMessage(TestWrite(rgVote(2, 0, 30))))) std::_Exit(7);
      if (!ct.GetVmCState().committee.count(rgAddr(0))) std::_Exit(8);
      ct.Ledger().CloseStorage();
    });

TEST(VmRunnerCrash, AdmissionReopensBeforeOrAfter) {
  lt::KillPointReport r = lt::ForEachKillPoint("vm-runner-admission", rgPrepare, [](const std::string& folder) {
    vmledger::testing::LedgerOn on(folder);
    VmConsensusState st;
    st.Init(*on.ledger);
    EXPECT_FALSE(st.ReadData());
    const bool member = st.committee.count(rgAddr(0)) != 0;
    const bool candidate = st.candidates.count(rgAddr(0)) != 0;
    if (!st.committee.count(rgAddr(2))) return lt::CrashState::Mixed;
    if (member && !candidate) return lt::CrashState::After;
    if (!member && candidate) return lt::CrashState::Before;
    return lt::CrashState::Mixed;
  });
  ExpectBeforeAndAfter(r);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
