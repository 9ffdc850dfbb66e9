/*
 * Runs the vote signature check and the sub-proposer qualification check against fake environments
 * that decide how each key lookup ends: at once, later, with no key, by expiry, by a failed start
 * or not at all. Late endings wait in a queue until the test runs them, so a test can look at the
 * outcome both before and after they arrive. The vote tests count calls of the result callback as
 * well as its value. The sub-proposer tests compare the returned list, the pruned round state and
 * the log lines written meanwhile.
 */
#include "node/state/nodevoters.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::state {
namespace {

using ledger::roundstate::RoundState;
using ledger::roundstate::SubProposer;
using ledger::roundstate::VoteInfo;

// Only the first byte is set, so different numbers give different addresses and the same number
// names the same voter throughout a test.
types::Address votersAddr(uint8_t b) {
  types::Address a{};
  a[0] = b;
  return a;
}

// How the fake answers a key lookup.
enum class KeyWay { AtOnce, Later, NoKey, Expire, FailStart, Never };

class FakeRSCheckEnv final : public IRSCheckEnv {
 public:
  // Queued answers keep pointers into this map. They stay valid when more keys are added, since
  // std::map does not move its entries, but not when an entry is erased.
  std::map<types::Address, types::VKeyPair> keys;
  std::map<types::Address, KeyWay> way;  // default AtOnce
  std::set<types::Address> qualified;
  std::vector<std::function<void()>> queued;  // answers and expiries that come later
  // Holds every request in call order, including those that then fail to start, so tests can check
  // the count, the order and the round asked for.
  std::vector<std::pair<types::Address, types::RoundNum>> lookups;

  Error RequestAccountValidationKey(const types::Address& addr, types::RoundNum round,
                                    localproc::dir::FnOnValidationKey onReturn, localproc::dir::FnOnDirExpire onExpire) override {
    lookups.emplace_back(addr, round);
    // count comes before the index operator because indexing would insert an entry for an address
    // that was never configured.
    const KeyWay w = way.count(addr) ? way[addr] : KeyWay::AtOnce;
    const types::VPublicKey* pk = keys.count(addr) ? &keys[addr].pk : nullptr;
    switch (w) {
      case KeyWay::AtOnce: return onReturn(pk, true, {});
      case KeyWay::NoKey: return onReturn(nullptr, false, {});
      // The lookup reports a good start now and answers only in runQueued. The callback is copied
      // into the queue, so it outlives this call.
      case KeyWay::Later: queued.push_back([onReturn, pk] { (void)onReturn(pk, true, {}); }); return {};
      case KeyWay::Expire:
        // The expiry callback may be empty, and calling an empty std::function throws.
        queued.push_back([onExpire] {
          if (onExpire) onExpire({});
        });
        return {};
      // Neither callback is kept here: the returned error is the only sign that this lookup has
      // ended.
      case KeyWay::FailStart: return Error::Text("send failed");
      case KeyWay::Never: return {};
    }
    return {};
  }
  bool VerifyProposerQualification(const types::Address& addr, const types::VPublicKey& pk, types::RoundNum,
                                   types::ByteView proof) override {
    // Stands in for real proof checking: the address must be listed as qualified, the key must be
    // the one stored for it and the proof must not be empty. The content of the proof is not
    // looked at.
    return qualified.count(addr) && keys.count(addr) && keys[addr].pk == pk && !proof.empty();
  }
  types::ShardNum LocalShard() override { return 2; }
  int64_t Tag() override { return 5; }
  bool IsHostCommittee(types::RoundNum) override { return true; }

  void addVoter(uint8_t b) {
    auto kp = types::GenerateValidationKey(nullptr);
    // ASSERT_TRUE leaves only this helper. The test goes on, and a voter without a stored key then
    // gets votes without a signature.
    ASSERT_TRUE(kp.ok());
    keys[votersAddr(b)] = kp.value();
  }
  // Signs the proposer and core of rs, so both must be final before this is called. Validators is
  // not part of the signed bytes, which lets a test fill it with votes made from the same round
  // state. The weight is not signed either.
  VoteInfo vote(const RoundState& rs, uint8_t b, uint16_t weight = 1) {
    types::Bytes msg;
    ledger::roundstate::SerializeRSInfo(msg, rs.Proposer, rs.Core);
    VoteInfo v;
    v.Voter = votersAddr(b);
    v.Weight = weight;
    if (keys.count(v.Voter)) v.Sign = types::SignByValidationKey(&keys[v.Voter].sk, msg).value();
    return v;
  }
  void runQueued() {
    // The queue is moved out first, so a callback that starts another lookup adds to the emptied
    // member and not to the vector being walked. Such an addition waits for the next call.
    auto q = std::move(queued);
    queued.clear();
    for (auto& f : q) f();
  }
};

RoundState votersRS() {
  RoundState rs;
  // Round 41 is also what the vote tests pass as the round and what the sub-proposer test expects
  // in its lookups.
  rs.Core.NextRound = 41;
  rs.Core.PrevNextRound = 40;
  rs.Proposer = votersAddr(99);
  return rs;
}

// Counts calls besides keeping the last verdict, so a result given twice shows up as 2. The sink
// captures this object, which must outlive every callback that can still reach it.
struct VoteOutcome {
  int calls = 0;
  bool result = false;
  std::function<void(bool)> sink() {
    return [this](bool ok) {
      ++calls;
      result = ok;
    };
  }
};

TEST(NodeVoters, KnownVotesNeedNoLookup) {
  FakeRSCheckEnv env;
  for (uint8_t b : {1, 2, 3}) env.addVoter(b);
  RoundState mine = votersRS();
  mine.Validators = {env.vote(mine, 1), env.vote(mine, 2, 7)};
  // The same votes, one with another weight, count as known.
  VoteInfo reweighted = mine.Validators[1];
  reweighted.Weight = 9;
  std::vector<VoteInfo> received = {reweighted, mine.Validators[0]};
  VoteOutcome out;
  // An Error converts to true when it holds one, so EXPECT_FALSE here means that no error was
  // returned.
  EXPECT_FALSE(VerifyRSNewVoterSigns(env, 41, &mine, received, out.sink()));
  EXPECT_EQ(out.calls, 1);
  EXPECT_TRUE(out.result);
  EXPECT_TRUE(env.lookups.empty());
  // A vote of a known voter with another signature is new.
  VoteInfo forged = mine.Validators[0];
  // One flipped bit is enough: the voter still matches a known vote but the signature does not, so
  // NewVotes returns it.
  forged.Sign[5] ^= 1;
  EXPECT_EQ(NewVotes(mine, {forged}).size(), 1u);
}

TEST(NodeVoters, NewVotesEndOnceWithTheirCommonVerdict) {
  struct C {
    std::string name;
    std::vector<KeyWay> ways;  // of voters 1, 2, 3
    bool badSignOfThird;
    bool want;
  };
  // The verdict is true only in the rows where every key arrives and every signature verifies. The
  // failures sit at different positions so that neither the first nor the last lookup alone can
  // decide the result.
  const std::vector<C> cases = {
      {"all at once", {KeyWay::AtOnce, KeyWay::AtOnce, KeyWay::AtOnce}, false, true},
      {"all later", {KeyWay::Later, KeyWay::Later, KeyWay::Later}, false, true},
      {"one without key", {KeyWay::Later, KeyWay::NoKey, KeyWay::Later}, false, false},
      {"one bad signature", {KeyWay::AtOnce, KeyWay::Later, KeyWay::AtOnce}, true, false},
      {"one expires", {KeyWay::Later, KeyWay::Expire, KeyWay::AtOnce}, false, false},
      {"one never starts", {KeyWay::Later, KeyWay::FailStart, KeyWay::Later}, false, false},
      {"last never starts", {KeyWay::AtOnce, KeyWay::AtOnce, KeyWay::FailStart}, false, false},
  };
  for (const auto& c : cases) {
    FakeRSCheckEnv env;
    for (uint8_t b : {1, 2, 3, 4}) env.addVoter(b);
    for (uint8_t b : {1, 2, 3}) env.way[votersAddr(b)] = c.ways[b - 1];
    RoundState mine = votersRS();
    mine.Validators = {env.vote(mine, 4)};
    // Voter 4 is already in mine, so four received votes lead to three lookups. It also shifts the
    // indexes: received[3] is the vote of voter 3.
    std::vector<VoteInfo> received = {mine.Validators[0], env.vote(mine, 1), env.vote(mine, 2), env.vote(mine, 3)};
    if (c.badSignOfThird) received[3].Sign[0] ^= 0x40;
    VoteOutcome out;
    EXPECT_FALSE(VerifyRSNewVoterSigns(env, 41, &mine, received, out.sink()));
    EXPECT_EQ(env.lookups.size(), 3u) << c.name;
    for (const auto& [addr, round] : env.lookups) EXPECT_EQ(round, 41u);
    if (!env.queued.empty()) {
      // Holds even when failure is already certain: in "one without key" voter 2 fails at once,
      // yet the result waits for voters 1 and 3.
      EXPECT_EQ(out.calls, 0) << c.name << ": result before every lookup ended";
    }
    env.runQueued();
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_EQ(out.result, c.want) << c.name;
  }
}

TEST(NodeVoters, LookupAnsweredAndExpiredCountsOnce) {
  // A key source that both answers and expires each lookup.
  class Twice final : public IRSCheckEnv {
   public:
    Error RequestAccountValidationKey(const types::Address&, types::RoundNum, localproc::dir::FnOnValidationKey onReturn,
                                      localproc::dir::FnOnDirExpire onExpire) override {
      // One run calls back three times for a single lookup: an answer, an expiry and another
      // answer.
      later.push_back([onReturn, onExpire] {
        (void)onReturn(nullptr, false, {});
        onExpire({});
        (void)onReturn(nullptr, false, {});
      });
      return {};
    }
    bool VerifyProposerQualification(const types::Address&, const types::VPublicKey&, types::RoundNum,
                                     types::ByteView) override {
      return false;
    }
    types::ShardNum LocalShard() override { return 0; }
    int64_t Tag() override { return 0; }
    bool IsHostCommittee(types::RoundNum) override { return false; }
    std::vector<std::function<void()>> later;
  } env;
  RoundState mine = votersRS();
  std::vector<VoteInfo> received(3);
  for (uint8_t i = 0; i < 3; ++i) received[i].Voter = votersAddr(i + 1);
  VoteOutcome out;
  EXPECT_FALSE(VerifyRSNewVoterSigns(env, 41, &mine, received, out.sink()));
  env.later[0]();
  // Six callbacks have now come for the first of three lookups. A plain countdown from 3 would
  // have reached zero by now, though two lookups are still open.
  env.later[0]();  // even run again
  EXPECT_EQ(out.calls, 0);
  env.later[1]();
  env.later[2]();
  EXPECT_EQ(out.calls, 1);
  EXPECT_FALSE(out.result);
}

TEST(NodeVoters, WithoutOwnCopyOnlyNoVotesPass) {
  FakeRSCheckEnv env;
  VoteOutcome none, some;
  EXPECT_FALSE(VerifyRSNewVoterSigns(env, 1, nullptr, {}, none.sink()));
  EXPECT_FALSE(VerifyRSNewVoterSigns(env, 1, nullptr, {VoteInfo{}}, some.sink()));
  EXPECT_EQ(none.calls, 1);
  EXPECT_TRUE(none.result);
  EXPECT_EQ(some.calls, 1);
  EXPECT_FALSE(some.result);
  EXPECT_TRUE(env.lookups.empty());
}

// Printf lines are stored formatted, while Printw lines keep only the message and drop their
// arguments, so a test can search only for text in the message itself.
class VotersLogRecorder final : public util::clog::ILoggerRuntime {
 public:
  std::mutex mu;
  std::vector<std::string> lines;
  void Print(util::clog::Bits, unsigned, std::string_view msg) override { add(std::string(msg)); }
  void Printf(util::clog::Bits, unsigned, std::string_view f, util::clog::Args a) override {
    add(util::strfmt::Format(f, a));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view msg, util::clog::Args) override {
    add(std::string(msg));
  }
  void RawPrint(std::string_view msg) override { add(std::string(msg)); }
  void RawPrintf(std::string_view f, util::clog::Args a) override { add(util::strfmt::Format(f, a)); }
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

SubProposer votersSub(uint8_t b, uint8_t proofByte) {
  SubProposer sp;
  sp.Proposer = votersAddr(b);
  sp.VrfProof = types::BinData(types::Bytes{proofByte, 1, 2});
  return sp;
}

TEST(NodeVoters, SubProposers) {
  struct C {
    std::string name;
    std::map<uint8_t, KeyWay> ways;
    std::set<uint8_t> qualified;
    std::vector<uint8_t> want;  // proposers kept, in order
    int inThreadLines;          // lines for keys that did not come at once
  };
  // Own copy: 1 and 2; received: 1 (same), 2 (another proof), 3, 4, 5.
  const std::vector<C> cases = {
      {"all verify", {}, {2, 3, 4, 5}, {2, 3, 4, 5}, 0},
      {"middle fails", {}, {2, 3, 5}, {2, 3, 5}, 0},
      {"key later", {{4, KeyWay::Later}}, {2, 3, 4, 5}, {2, 3, 5}, 1},
      {"key never", {{3, KeyWay::Never}, {5, KeyWay::Expire}}, {2, 3, 4, 5}, {2, 4}, 2},
      {"no key", {{2, KeyWay::NoKey}}, {2, 3, 4, 5}, {3, 4, 5}, 0},
  };
  for (const auto& c : cases) {
    FakeRSCheckEnv env;
    for (uint8_t b : {1, 2, 3, 4, 5}) env.addVoter(b);
    for (const auto& [b, w] : c.ways) env.way[votersAddr(b)] = w;
    for (uint8_t b : c.qualified) env.qualified.insert(votersAddr(b));
    // Sub-proposer 1 is qualified as well, so its absence from the result comes from the equal
    // entry in mine and not from a failed check.
    env.qualified.insert(votersAddr(1));
    RoundState mine = votersRS();
    mine.SubProposers = {votersSub(1, 10), votersSub(2, 20)};
    RoundState got = votersRS();
    got.SubProposers = {votersSub(1, 10), votersSub(2, 21), votersSub(3, 30), votersSub(4, 40), votersSub(5, 50)};
    auto rec = std::make_shared<VotersLogRecorder>();
    util::clog::SetLoggerRuntime(rec);
    std::vector<SubProposer> kept = VerifyRSSubProposerQualification(env, &mine, &got);
    util::clog::SetLoggerRuntime(nullptr);
    std::vector<SubProposer> want;
    // Sub-proposer 2 was received with proof byte 21 where mine has 20, which makes it new. The
    // others follow the number: 3 has 30, 5 has 50.
    for (uint8_t b : c.want) want.push_back(votersSub(b, static_cast<uint8_t>(b == 2 ? 21 : b * 10)));
    EXPECT_EQ(kept, want) << c.name;
    EXPECT_EQ(got.SubProposers, want) << c.name;
    // Looked up last to first, at the received state's round.
    ASSERT_EQ(env.lookups.size(), 4u) << c.name;
    EXPECT_EQ(env.lookups.front().first, votersAddr(5));
    EXPECT_EQ(env.lookups.back().first, votersAddr(2));
    EXPECT_EQ(env.lookups.front().second, 41u);
    int inThread = 0, failed = 0;
    for (const std::string& l : rec->lines) {
      if (l.find("must be processed in thread") != std::string::npos) ++inThread;
      if (l.find("vrfproof verification failed") != std::string::npos) ++failed;
    }
    EXPECT_EQ(inThread, c.inThreadLines) << c.name;
    // Each dropped sub-proposer logs one failure line, whatever the reason. In "key never" two are
    // dropped, giving two failure lines besides the two about the thread.
    EXPECT_EQ(failed, static_cast<int>(4 - c.want.size())) << c.name;
    // Answers that come after the check are harmless.
    env.runQueued();
    EXPECT_EQ(got.SubProposers, want) << c.name;
  }
}

TEST(NodeVoters, SubProposersUnchangedWhenNothingNew) {
  FakeRSCheckEnv env;
  RoundState mine = votersRS();
  mine.SubProposers = {votersSub(1, 10), votersSub(2, 20)};
  RoundState got = votersRS();
  // The same entries in another order: what counts as new depends on the entry and not on its
  // position.
  got.SubProposers = {votersSub(2, 20), votersSub(1, 10)};
  EXPECT_TRUE(VerifyRSSubProposerQualification(env, &mine, &got).empty());
  EXPECT_EQ(got.SubProposers.size(), 2u);
  EXPECT_TRUE(VerifyRSSubProposerQualification(env, nullptr, &got).empty());
  EXPECT_EQ(got.SubProposers.size(), 2u);
  EXPECT_TRUE(VerifyRSSubProposerQualification(env, &mine, nullptr).empty());
  EXPECT_TRUE(env.lookups.empty());
}

}  // namespace
}  // namespace qc::node::state
