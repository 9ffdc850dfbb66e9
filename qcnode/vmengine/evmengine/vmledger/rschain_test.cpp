#include <gtest/gtest.h>

#include <set>

#include "crypto/ecschnorr/ecschnorr.h"
#include "ledger/store/testsupport_test.h"
#include "types/core/switches.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

namespace rsr = ledger::rsresult;
using ledger::testing::TempDir;
using testing::DefaultVoters;
using testing::LedgerOn;
using testing::MakeRS;

// A ledger without accounts: every snapshot root is the blank digest.
struct ChainEnv {
  TempDir dir;
  LedgerOn on{dir.path};
  VmLedger& l = *on.ledger;
  ChainEnv() { on.last = 1000; }
  VmRoundState rs(BlockHeight h, RoundNum round, const VmRoundState* prev) {
    return MakeRS(h, round, prev, types::BlankDigest, &DefaultVoters());
  }
  std::pair<rsr::Result, Error> push(const VmRoundState& s, const VmRSSignInfo& prevInfo = {}) {
    return l.PushRoundState(s, s.SignInfo.Validators, prevInfo);
  }
  size_t stored() {
    std::vector<BlockHeight> keys;
    EXPECT_FALSE(l.storage.roundStateStorage.GetKeys(keys));
    return keys.size();
  }
};

TEST(VmRSChain, PushResults) {
  ChainEnv e;
  VmRoundState r1 = e.rs(1, 10, nullptr);
  VmRoundState orphan = r1;
  orphan.Core.PrevNextRound = 5;
  orphan.SignInfo.Validators = DefaultVoters().Sign(orphan);
  auto [res0, err0] = e.push(orphan);
  EXPECT_EQ(res0, rsr::WRITE_RS_ERROR_PREVIOUS_RS_NOT_FOUND);
  EXPECT_EQ(err0.text(), "prev RS not found");
  EXPECT_EQ(e.stored(), 0u);

  auto [res1, err1] = e.push(r1);
  EXPECT_EQ(res1, rsr::WRITE_RS_OK) << err1.text();
  ASSERT_EQ(e.l.GetLatestNextRound(), 10u);

  EXPECT_EQ(e.push(r1).first, rsr::WRITE_RS_UPDATED);
  VmRoundState other = r1;
  other.Core.CStateHash = testing::D(77);
  other.SignInfo.Validators = DefaultVoters().Sign(other);
  auto [res2, err2] = e.push(other);
  EXPECT_EQ(res2, rsr::WRITE_RS_ERROR);
  EXPECT_EQ(err2.text(), "conflicting rs");

  VmRoundState r2 = e.rs(2, 12, &r1);
  ASSERT_EQ(e.push(r2).first, rsr::WRITE_RS_OK);
  auto [res3, err3] = e.push(r1);
  EXPECT_EQ(res3, rsr::WRITE_RS_ERROR);
  EXPECT_EQ(err3.text(), "old rs");

  int critical = 0;
  e.l.SetCriticalErrorCallback([&](const std::string& m) { critical += m == "consensus conflict"; });
  VmRoundState gap = e.rs(3, 20, &r2);
  gap.Core.PrevNextRound = 15;
  gap.SignInfo.Validators = DefaultVoters().Sign(gap);
  EXPECT_EQ(e.push(gap).first, rsr::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH);
  EXPECT_EQ(critical, 0);
  VmRoundState fork = e.rs(3, 20, &r2);
  fork.Core.PrevNextRound = 11;
  fork.SignInfo.Validators = DefaultVoters().Sign(fork);
  EXPECT_EQ(e.push(fork).first, rsr::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(e.stored(), 2u);
}

// Votes from outside: every case is refused with nothing stored.
TEST(VmRSChain, RefusesUnverifiedVotes) {
  struct Case {
    const char* name;
    std::function<void(std::vector<VoteInfo>&)> damage;
  };
  const Case cases[] = {
      {"one of three is not over two thirds", [](std::vector<VoteInfo>& v) { v.resize(1); }},
      {"two of three counted as one voter", [](std::vector<VoteInfo>& v) { v[1] = v[0]; }},
      {"a bad signature", [](std::vector<VoteInfo>& v) { v[2].Sign[5] ^= 1; }},
      {"a voter outside the committee", [](std::vector<VoteInfo>& v) { v[2].Voter[1] = 9; }},
      {"no votes", [](std::vector<VoteInfo>& v) { v.clear(); }},
  };
  for (const Case& c : cases) {
    ChainEnv e;
    VmRoundState r1 = e.rs(1, 10, nullptr);
    std::vector<VoteInfo> votes = r1.SignInfo.Validators;
    c.damage(votes);
    auto [res, err] = e.l.PushRoundState(r1, votes, {});
    EXPECT_EQ(res, rsr::WRITE_RS_ERROR) << c.name;
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(e.stored(), 0u) << c.name;
    EXPECT_FALSE(e.l.GetLatestRoundState()) << c.name;
  }
  // Two of three members at 100 each: 200 of 300 is not above two thirds,
  // three of three is.
  ChainEnv e;
  VmRoundState r1 = e.rs(1, 10, nullptr);
  std::vector<VoteInfo> two(r1.SignInfo.Validators.begin(), r1.SignInfo.Validators.begin() + 2);
  EXPECT_EQ(e.l.PushRoundState(r1, two, {}).second.text(), ErrInsufficientVotes.text());
  EXPECT_FALSE(e.push(r1).second);
}

// Votes the latest state holds were checked when they came: a push of the
// same state checks only the others, and still the weight of all of them.
TEST(VmRSChain, HeldVotesAreNotCheckedAgain) {
  ChainEnv e;
  VmRoundState r1 = e.rs(1, 10, nullptr);
  ASSERT_FALSE(e.push(r1).second);
  const uint64_t before = types::ValidationVerifyCount();
  auto [res, err] = e.push(r1);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(res, rsr::WRITE_RS_UPDATED);
  EXPECT_EQ(types::ValidationVerifyCount(), before);
  struct Case {
    const char* name;
    std::function<void(std::vector<VoteInfo>&)> damage;
  };
  const Case cases[] = {
      {"a held voter with another, bad signature", [](std::vector<VoteInfo>& v) { v[2].Sign[5] ^= 1; }},
      {"one held vote is not over two thirds", [](std::vector<VoteInfo>& v) { v.resize(1); }},
      {"a held vote named twice", [](std::vector<VoteInfo>& v) { v[1] = v[0]; }},
      {"a voter outside the committee beside held ones", [](std::vector<VoteInfo>& v) { v[2].Voter[1] = 9; }},
  };
  for (const Case& c : cases) {
    std::vector<VoteInfo> votes = r1.SignInfo.Validators;
    c.damage(votes);
    EXPECT_TRUE(e.l.PushRoundState(r1, votes, {}).second) << c.name;
  }
  EXPECT_EQ(e.l.GetLatestRoundState()->SignInfo.Validators.size(), 3u);
  // The next state's votes are all new: each is checked.
  const uint64_t atNext = types::ValidationVerifyCount();
  ASSERT_FALSE(e.push(e.rs(2, 11, &r1)).second);
  EXPECT_EQ(types::ValidationVerifyCount(), atNext + 3);
}

// A member without weight at the state's round (it enters in that round)
// holds a key but may not vote: its vote spoils the list even when the
// others hold more than two thirds, whether all votes are new or the others
// are held already.
TEST(VmRSChain, AVoterWithoutWeightSpoilsTheVotes) {
  ChainEnv e;
  const testing::Voters four(4, 7);
  const Address newcomer = four.order[3];
  const Address* pNewcomer = &newcomer;
  e.l.SetRoundStateCommittee(
      four.Lookup(), [pNewcomer](const Address& a, RoundNum) { return a == *pNewcomer ? 0 : 100; },
      [](RoundNum) { return 300; });
  VmRoundState r1 = MakeRS(1, 10, nullptr, types::BlankDigest, &four);
  ASSERT_EQ(r1.SignInfo.Validators.size(), 4u);
  auto [res, err] = e.l.PushRoundState(r1, r1.SignInfo.Validators, {});
  EXPECT_EQ(res, rsr::WRITE_RS_ERROR);
  EXPECT_EQ(ErrCode(err), util::cerrors::E_VoterNotExist) << err.text();
  EXPECT_FALSE(e.l.GetLatestRoundState());
  EXPECT_EQ(e.stored(), 0u);

  // Without the newcomer's vote the three hold 300 of 300.
  std::vector<VoteInfo> three(r1.SignInfo.Validators.begin(), r1.SignInfo.Validators.begin() + 3);
  ASSERT_FALSE(e.l.PushRoundState(r1, three, {}).second);
  // The held three and the newcomer's fresh vote: refused, nothing added.
  auto [res2, err2] = e.l.PushRoundState(r1, r1.SignInfo.Validators, {});
  EXPECT_EQ(ErrCode(err2), util::cerrors::E_VoterNotExist) << err2.text();
  EXPECT_EQ(e.l.GetLatestRoundState()->SignInfo.Validators.size(), 3u);
  // The stored state is read back with its three votes.
  EXPECT_EQ(e.l.storage.roundStateStorage.Read(1).value()->SignInfo.Validators.size(), 3u);
}

TEST(VmRSChain, LinkRepairNeedsVerifiedPreviousVotes) {
  ChainEnv e;
  VmRoundState r1 = e.rs(1, 10, nullptr);
  // The local copy of r1 holds only two votes; the sender linked r2 to r1
  // with all three.
  std::vector<VoteInfo> all = r1.SignInfo.Validators;
  ASSERT_FALSE(e.push(r1).second);
  VmRoundState r2 = e.rs(2, 12, &r1);
  e.l.GetLatestRoundState()->SignInfo.Validators.pop_back();
  ASSERT_FALSE(e.l.storage.roundStateStorage.Write(1, *e.l.GetLatestRoundState()));

  // A forged previous sign info that makes the link hash match is refused.
  VmRSSignInfo forged;
  forged.Validators = all;
  forged.Validators[0].Sign[0] ^= 1;
  VmRoundState r2forged = r2;
  VmRoundState r1forged = r1;
  r1forged.SignInfo = forged;
  r2forged.Core.PrevLink = r1forged.CalculateLinkHash();
  r2forged.SignInfo.Validators = DefaultVoters().Sign(r2forged);
  auto [resF, errF] = e.l.PushRoundState(r2forged, r2forged.SignInfo.Validators, forged);
  EXPECT_TRUE(resF.Has(rsr::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH));
  EXPECT_TRUE(errF);
  EXPECT_EQ(e.l.GetLatestRoundState()->SignInfo.Validators.size(), 2u);
  EXPECT_EQ(e.l.storage.roundStateStorage.Read(1).value()->SignInfo.Validators.size(), 2u);

  // Without any repair the link does not match.
  EXPECT_EQ(e.push(r2).first, rsr::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH);

  VmRSSignInfo good;
  good.Validators = all;
  auto [res, err] = e.push(r2, good);
  EXPECT_EQ(res, rsr::WRITE_RS_OK) << err.text();
  EXPECT_EQ(e.l.storage.roundStateStorage.Read(1).value()->SignInfo.Validators.size(), 3u);
  EXPECT_EQ(e.l.GetLatestNextRound(), 12u);
}

TEST(VmRSChain, StateHashMismatchStillPushes) {
  ChainEnv e;
  VmRoundState r1 = MakeRS(1, 10, nullptr, testing::D(5), &DefaultVoters());
  auto [res, err] = e.push(r1);
  EXPECT_EQ(res, rsr::WRITE_RS_ERROR_ACCT_HASH_MISMATCH);
  EXPECT_FALSE(err);
  EXPECT_EQ(e.stored(), 1u);
}

TEST(VmRSChain, LookupsSeedsAndLock) {
  ChainEnv e;
  VmRoundState r1 = e.rs(1, 1, nullptr);
  VmRoundState r2 = e.rs(2, 2, &r1);
  VmRoundState blank;
  blank.Core.Height = 3;
  blank.Core.NextRound = 5;
  blank.Core.PrevLink = r2.CalculateLinkHash();
  blank.Core.PrevNextRound = 2;
  blank.SignInfo.Validators = DefaultVoters().Sign(blank);
  VmRoundState r4 = e.rs(4, 7, &blank);
  for (const VmRoundState* s : {&r1, &r2, &blank, &r4}) ASSERT_FALSE(e.push(*s).second);

  EXPECT_EQ(e.l.GetRoundStateByRound(100)->Core.NextRound, 7u);
  EXPECT_EQ(e.l.GetRoundStateByRound(6)->Core.NextRound, 5u);
  EXPECT_FALSE(e.l.GetRoundStateByRound(0));
  EXPECT_EQ(e.l.GetValidatedRoundStateByRound(6)->Core.NextRound, 2u);
  EXPECT_EQ(e.l.GetLatestValidatedRound(), 7u);

  auto [s3, ok3] = e.l.GetConsensusSeedHash(3);
  EXPECT_FALSE(ok3);
  EXPECT_NE(s3, types::BlankDigest);
  EXPECT_TRUE(e.l.GetConsensusSeedHash(4).second);
  // Round 7: N = 5 names the blank state, whose validated stand-in is round 2.
  EXPECT_FALSE(e.l.GetConsensusSeedHash(7).second);
  EXPECT_TRUE(e.l.GetConsensusSeedHash(9).second);

  e.l.ProceedConsensusLock(20);
  e.l.ProceedConsensusLock(3);
  EXPECT_TRUE(e.l.IsBlockedByConsensusLockT(19));
  ASSERT_TRUE(e.l.GetAccountsSnapshot(15));
  ASSERT_TRUE(e.l.GetAccountsSnapshot(6));
  e.l.RollbackConsensusLock();
  EXPECT_EQ(e.l.consensusLock, 7u);
  std::set<RoundNum> cached;
  e.l.snapshotCache.ForEachRecent([&](const RoundNum& r, const VmAccountsSnapshotPtr&) { cached.insert(r); });
  EXPECT_FALSE(cached.count(15));
  EXPECT_TRUE(cached.count(6));
}

TEST(VmRSChain, VoterSignsReportWeightAndEmptyLists) {
  ChainEnv e;
  VmRoundState r1 = e.rs(1, 10, nullptr);
  int delivered = 0;
  Error verdict;
  auto onResult = [&](Error err) { ++delivered, verdict = err; };
  std::vector<VoteInfo> one(r1.SignInfo.Validators.begin(), r1.SignInfo.Validators.begin() + 1);
  ASSERT_FALSE(e.l.verifyRSVoterSigns(one, r1, DefaultVoters().Lookup(), onResult));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(verdict.text(), ErrInsufficientVotes.text());
  ASSERT_FALSE(e.l.verifyRSVoterSigns({}, r1, DefaultVoters().Lookup(), onResult));
  EXPECT_EQ(delivered, 2);
  EXPECT_TRUE(verdict);
  ASSERT_FALSE(e.l.verifyRSVoterSigns(r1.SignInfo.Validators, r1, DefaultVoters().Lookup(), onResult));
  EXPECT_EQ(delivered, 3);
  EXPECT_FALSE(verdict) << verdict.text();
}

// Five key holders; the committee is the first four at 100 each, so three
// votes hold a state and the fifth holder's valid signature is an outsider's.
const testing::Voters& Holders() {
  static const testing::Voters v(5, 3);
  return v;
}

// A ledger whose latest round state holds the votes of three of the four
// members.
struct AddEnv {
  TempDir dir;
  std::unique_ptr<LedgerOn> on;
  VmRoundState r1;
  std::vector<VoteInfo> all;  // the five holders' votes over r1

  AddEnv() {
    open();
    r1 = MakeRS(1, 10, nullptr, types::BlankDigest, &Holders());
    all = r1.SignInfo.Validators;
    auto [res, err] = l().PushRoundState(r1, held(), {});
    EXPECT_EQ(res, rsr::WRITE_RS_OK) << err.text();
  }
  void open() {
    on = std::make_unique<LedgerOn>(dir.path);
    on->last = 1000;
    auto members = std::make_shared<std::set<Address>>(Holders().order.begin(), Holders().order.begin() + 4);
    l().SetRoundStateCommittee(
        Holders().Lookup(), [members](const Address& a, RoundNum) { return members->count(a) ? 100 : 0; },
        [](RoundNum) { return 400; });
  }
  VmLedger& l() { return *on->ledger; }
  std::vector<VoteInfo> held() const { return {all.begin(), all.begin() + 3}; }
  // The stored round state after the ledger is closed and opened again.
  VmRoundState reopened() {
    on.reset();
    open();
    auto r = l().storage.roundStateStorage.Read(1);
    EXPECT_TRUE(r.ok());
    return r.ok() && r.value() ? *r.value() : VmRoundState{};
  }
};

// A multi-signature over rs by `signers`, in their order.
VmRSSignInfo multiSignOf(const std::vector<Address>& signers, const VmRoundState& rs) {
  namespace es = crypto::ecschnorr;
  Bytes msg;
  SerializeRSInfo(msg, rs.Proposer, rs.Core);
  testing::SeededReader rnd(7);
  std::vector<es::ByteVec> pks, Rs;
  std::vector<es::Nonce> nonces;
  for (const Address& a : signers) {
    const types::VPublicKey& pk = Holders().keys.at(a).pk;
    pks.emplace_back(pk.begin(), pk.end());
    auto n = es::GenerateNonce(&rnd);
    EXPECT_TRUE(n.ok());
    Rs.push_back(n->R);
    nonces.push_back(*n);
  }
  auto R = es::ProductNonces(Rs);
  EXPECT_TRUE(R.ok());
  std::vector<es::ByteVec> partials;
  for (size_t i = 0; i < signers.size(); ++i) {
    const types::VSecretKey& sk = Holders().keys.at(signers[i]).sk;
    auto p =
        es::MakePartialSignature(es::ByteVec(sk.begin(), sk.end()), *R, nonces[i].r, msg, pks, static_cast<int>(i));
    EXPECT_TRUE(p.ok());
    partials.push_back(p->first);
  }
  VmRSSignInfo si;
  si.AggregatedNonce = std::make_shared<const Bytes>(R->begin(), R->end());
  si.MultiSign = std::make_shared<const Bytes>(es::MakeMultiSignature(partials));
  si.Cosigners = signers;
  return si;
}

// Votes added to the latest state from outside: only members' valid votes
// go in; a refused call leaves memory and store as they were.
TEST(VmRSChain, AddedVotesAreChecked) {
  struct Case {
    const char* name;
    std::function<std::vector<VoteInfo>(const AddEnv&)> votes;
    size_t heldAfter;  // 3: nothing added (refused, or already held)
    bool refused;
  };
  const Case cases[] = {
      {"a member's vote not yet held", [](const AddEnv& e) { return std::vector<VoteInfo>{e.all[3]}; }, 4, false},
      {"a vote already held", [](const AddEnv& e) { return std::vector<VoteInfo>{e.all[0]}; }, 3, false},
      {"a forged signature",
       [](const AddEnv& e) {
         VoteInfo v = e.all[3];
         v.Sign[5] ^= 1;
         return std::vector<VoteInfo>{v};
       },
       3, true},
      {"a member's signature over another state",
       [](const AddEnv& e) {
         VmRoundState other = e.r1;
         other.Core.CStateHash = testing::D(77);
         return std::vector<VoteInfo>{Holders().Sign(other)[3]};
       },
       3, true},
      {"a valid signature of a key holder outside the committee",
       [](const AddEnv& e) { return std::vector<VoteInfo>{e.all[4]}; }, 3, true},
      {"a voter without a key",
       [](const AddEnv& e) {
         VoteInfo v = e.all[3];
         v.Voter[1] = 9;
         return std::vector<VoteInfo>{v};
       },
       3, true},
      {"a voter named twice",
       [](const AddEnv& e) {
         return std::vector<VoteInfo>{e.all[3], e.all[3]};
       },
       3, true},
      {"a held voter with another vote",
       [](const AddEnv& e) {
         VoteInfo v = e.all[0];
         v.Sign[5] ^= 1;
         return std::vector<VoteInfo>{v, e.all[3]};
       },
       3, true},
  };
  for (const Case& c : cases) {
    AddEnv e;
    const auto before = testing::DumpTables(e.l().storage);
    const std::vector<VoteInfo> votes = c.votes(e);
    std::vector<const VoteInfo*> ptrs;
    for (const VoteInfo& v : votes) ptrs.push_back(&v);
    Error err = e.l().UpdateRoundState(1, e.r1.Proposer, &ptrs, nullptr);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name << ": " << err.text();
    EXPECT_EQ(e.l().GetLatestRoundState()->SignInfo.Validators.size(), c.heldAfter) << c.name;
    if (c.heldAfter == 3) {
      EXPECT_EQ(e.l().GetLatestRoundState()->SignInfo.Validators, e.held()) << c.name;
      EXPECT_EQ(testing::DumpTables(e.l().storage), before) << c.name;
    }
    const VmRoundState stored = e.reopened();
    EXPECT_EQ(stored.SignInfo.Validators.size(), c.heldAfter) << c.name;
    if (c.heldAfter == 4) {
      EXPECT_EQ(stored.SignInfo.Validators[3], e.all[3]) << c.name;
    }
  }
  // The checks leave the entry's own refusals as they were.
  AddEnv e;
  std::vector<const VoteInfo*> one{&e.all[3]};
  VmRSSignInfo ms;
  EXPECT_EQ(e.l().UpdateRoundState(1, e.r1.Proposer, &one, &ms).text(), "both normal & multi signature");
  EXPECT_EQ(e.l().UpdateRoundState(1, e.r1.Proposer, nullptr, nullptr).text(), "neither normal nor multi signature");
  EXPECT_EQ(e.l().UpdateRoundState(2, e.r1.Proposer, &one, nullptr).text(), "not matching round state to update");
  EXPECT_EQ(e.l().GetLatestRoundState()->SignInfo.Validators.size(), 3u);
}

// A multi-signature added through either entry must verify against its
// cosigners' keys, the cosigners holding more than two thirds of the weight.
TEST(VmRSChain, AddedMultiSignIsChecked) {
  ::qc::ledger::testing::ScopedSetting<bool> multi(types::TF_USE_VMRS_MULTI_SIGN, true);
  const std::vector<Address>& h = Holders().order;
  struct Case {
    const char* name;
    std::function<VmRSSignInfo(const VmRoundState&)> make;
    bool refused;
  };
  const Case cases[] = {
      {"four members",
       [&](const VmRoundState& rs) {
         return multiSignOf({h[0], h[1], h[2], h[3]}, rs);
       },
       false},
      {"three of four members",
       [&](const VmRoundState& rs) {
         return multiSignOf({h[0], h[1], h[3]}, rs);
       },
       false},
      {"two of four members",
       [&](const VmRoundState& rs) {
         return multiSignOf({h[0], h[1]}, rs);
       },
       true},
      {"a flipped signature byte",
       [&](const VmRoundState& rs) {
         VmRSSignInfo si = multiSignOf({h[0], h[1], h[2]}, rs);
         Bytes b = *si.MultiSign;
         b[4] ^= 1;
         si.MultiSign = std::make_shared<const Bytes>(b);
         return si;
       },
       true},
      {"cosigners other than the signers",
       [&](const VmRoundState& rs) {
         VmRSSignInfo si = multiSignOf({h[0], h[1], h[2]}, rs);
         si.Cosigners = {h[0], h[1], h[3]};
         return si;
       },
       true},
      {"signed over another state",
       [&](const VmRoundState& rs) {
         VmRoundState other = rs;
         other.Core.CStateHash = testing::D(77);
         return multiSignOf({h[0], h[1], h[2]}, other);
       },
       true},
      {"a nonce of 32 bytes",
       [&](const VmRoundState& rs) {
         VmRSSignInfo si = multiSignOf({h[0], h[1], h[2]}, rs);
         si.AggregatedNonce = std::make_shared<const Bytes>(si.AggregatedNonce->begin(), si.AggregatedNonce->end() - 1);
         return si;
       },
       true},
      {"a signature of 33 bytes",
       [&](const VmRoundState& rs) {
         VmRSSignInfo si = multiSignOf({h[0], h[1], h[2]}, rs);
         Bytes b = *si.MultiSign;
         b.push_back(0);
         si.MultiSign = std::make_shared<const Bytes>(b);
         return si;
       },
       true},
  };
  for (bool viaMultiSignEntry : {true, false}) {
    for (const Case& c : cases) {
      AddEnv e;
      const auto before = testing::DumpTables(e.l().storage);
      const VmRSSignInfo si = c.make(e.r1);
      Error err = viaMultiSignEntry ? e.l().UpdateVmRSMultiSign(10, si.AggregatedNonce, si.MultiSign, si.Cosigners)
                                    : e.l().UpdateRoundState(1, e.r1.Proposer, nullptr, &si);
      EXPECT_EQ(static_cast<bool>(err), c.refused)
          << c.name << (viaMultiSignEntry ? " (UpdateVmRSMultiSign): " : " (UpdateRoundState): ") << err.text();
      VmRoundStatePtr latest = e.l().GetLatestRoundState();
      if (c.refused) {
        EXPECT_EQ(testing::DumpTables(e.l().storage), before) << c.name;
      }
      const VmRoundState stored = e.reopened();
      if (c.refused) {
        EXPECT_FALSE(latest->SignInfo.MultiSign) << c.name;
        EXPECT_EQ(latest->SignInfo.Validators, e.held()) << c.name;
        EXPECT_EQ(stored.SignInfo.Validators, e.held()) << c.name;
        EXPECT_FALSE(stored.SignInfo.MultiSign) << c.name;
      } else {
        ASSERT_TRUE(latest->SignInfo.MultiSign) << c.name;
        EXPECT_EQ(*latest->SignInfo.MultiSign, *si.MultiSign) << c.name;
        EXPECT_TRUE(latest->SignInfo.Validators.empty()) << c.name;
        ASSERT_TRUE(stored.SignInfo.MultiSign) << c.name;
        EXPECT_EQ(*stored.SignInfo.MultiSign, *si.MultiSign) << c.name;
        EXPECT_EQ(stored.SignInfo.Cosigners, si.Cosigners) << c.name;
      }
    }
  }
}

// The shard seed of a round: the digest of the round (four bytes,
// big-endian) and the hash of the round state two rounds before it (the
// round itself for rounds 1 and 2; the latest state at or below that round,
// validated or not), 32 zero bytes when there is none.
TEST(VmRSChain, ShardSeedHashOverTheUnvalidatedChain) {
  ChainEnv e;
  VmRoundState r1 = MakeRS(1, 1, nullptr, testing::D(0xA1), &DefaultVoters());
  VmRoundState r2 = MakeRS(2, 2, &r1, testing::D(0xA2), &DefaultVoters());
  VmRoundState r3 = MakeRS(3, 5, &r2, testing::D(0xA5), &DefaultVoters());
  VmRoundState r4 = MakeRS(4, 7, &r3, testing::D(0xA7), &DefaultVoters());
  for (const VmRoundState* s : {&r1, &r2, &r3, &r4}) ASSERT_FALSE(e.push(*s).second);
  auto seed = [](RoundNum round, const Digest& h) {
    Bytes b{static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16), static_cast<uint8_t>(round >> 8),
            static_cast<uint8_t>(round)};
    b.insert(b.end(), h.begin(), h.end());
    return types::GetDigest(b);
  };
  struct Case {
    RoundNum round;
    Digest stateHash;  // of the state the seed is taken from
  };
  const Case cases[] = {
      {0, Digest{}},            // no state at round 0
      {1, testing::D(0xA1)},    // rounds 1 and 2 take their own state
      {2, testing::D(0xA2)},
      {4, testing::D(0xA2)},    // two before: round 2
      {6, testing::D(0xA2)},    // round 4: the state of round 2 below it
      {8, testing::D(0xA5)},    // round 6: the state of round 5
      {9, testing::D(0xA7)},
      {100, testing::D(0xA7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round);
    EXPECT_EQ(e.l.GetShardConsensusSeedHash(c.round), seed(c.round, c.stateHash));
  }
  // Unlike the validated seed, round 1 takes its own state.
  EXPECT_NE(e.l.GetShardConsensusSeedHash(1), e.l.GetConsensusSeedHash(1).first);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
