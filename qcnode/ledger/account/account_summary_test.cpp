/*
 * Checks the serialized form and hash tree of SummaryInfo, and the round rules of an account's
 * alive flags. The summary tests start from one filled sample, write it to bytes, read it back and
 * compare fields, hashes and proofs. The flag tests put on/off events at chosen rounds and ask the
 * account's predicates about the rounds around them. An event at round p is in force for isAlive
 * from p + 1 on, while isAwakeAt looks at p itself, so the expected values often differ by one
 * round.
 */
#include "ledger/account/account_summary.h"

#include <gtest/gtest.h>

#include "ledger/account/account.h"
#include "ledger/store/testsupport_test.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using types::RoundNum;

namespace {

using testing::Addr;
using testing::Dig;

// A failed Write is reported through EXPECT, which does not stop the test, so the bytes collected
// so far still come back to the caller.
types::Bytes Written(const SummaryInfo& s) {
  types::Buffer b;
  EXPECT_FALSE(s.Write(b));
  return b.Take();
}

// The digests all differ, so two fields swapped in the byte form or the hash would show up. No
// optional part is set, which gives a flag byte of 0 until a test adds one.
SummaryInfo Filled() {
  SummaryInfo s;
  s.Round = 40;
  s.Height = 7;
  s.TxLink = Dig(1);
  s.Balance = types::CurrencyFromI64(123456);
  s.StoredDataHeight = 3;
  s.StoredDataHash = Dig(2);
  s.TokenHash = Dig(3);
  s.AssetHash = Dig(4);
  s.SetRound = 41;
  s.PrevHash = Dig(5);
  TokenID t1{}, t2{};
  t1[0] = 1;
  t2[0] = 2;
  s.CreatedTokens = {t1, t2};
  return s;
}

TEST(SummaryInfo, FormsAndFlags) {
  SummaryInfo none = Filled();
  types::Bytes b = Written(none);
  EXPECT_EQ(b[0], 0);
  // flag, Round, Height, Balance, StoredDataHeight, TokenHash, AssetHash, SetRound, PrevHash, TxLink, StoredDataHash
  types::Buffer cur;
  (void)none.Balance.Write(cur);
  // Balance has no fixed length, so its size is measured; the rest adds up to 177 bytes. This sum
  // is the offset of the token count.
  const size_t fixed = 1 + 4 + 4 + cur.Len() + 4 + 32 + 32 + 4 + 32 + 32 + 32;
  // One count byte and two tokens of 24 bytes each; with the flag 0, no optional part follows
  // them.
  EXPECT_EQ(b.size(), fixed + 1 + 48) << "ends after the token list";
  EXPECT_EQ(b[fixed], 2);  // token count

  SummaryInfo both = Filled();
  both.UserInfo = std::make_shared<UserSummaryInfo>();
  both.UserInfo->TargetRepresentative = Addr(9);
  both.UserInfo->LockBalances.push_back(types::VmeLockBalance{Addr(3), types::CurrencyFromI64(5)});
  both.ContractInfo = std::make_shared<ContractSummaryInfo>();
  both.ContractInfo->SysId = Addr(4);
  both.ContractInfo->Code = types::BinData{1, 2, 3};
  types::Bytes bb = Written(both);
  // Bits 0 and 1 are set for the two parts present here, 1 + 2 = 3.
  EXPECT_EQ(bb[0], 3);
  types::BytesReader r(bb);
  SummaryInfo back;
  ASSERT_FALSE(back.Read(r));
  // Nothing may be left over, or a summary embedded in a longer message would shift what follows
  // it.
  EXPECT_EQ(r.Len(), 0);
  ASSERT_TRUE(back.UserInfo && back.ContractInfo);
  EXPECT_FALSE(back.VmEngineInfo);
  EXPECT_EQ(back.UserInfo->TargetRepresentative, Addr(9));
  ASSERT_EQ(back.UserInfo->LockBalances.size(), 1u);
  EXPECT_EQ(back.ContractInfo->Code, (types::BinData{1, 2, 3}));
  EXPECT_EQ(back.CalculateHash(), both.CalculateHash());
  // Writing the restored summary again must give identical bytes, which also covers the fields not
  // compared one by one above.
  EXPECT_EQ(Written(back), bb);

  // Bit 2 alone: only the VM-engine part.
  SummaryInfo vm = Filled();
  vm.VmEngineInfo = std::make_shared<VmEngineSummaryInfo>();
  vm.VmEngineInfo->Creator = Addr(8);
  types::Bytes vb = Written(vm);
  EXPECT_EQ(vb[0], 4);
  types::BytesReader vr(vb);
  SummaryInfo vback;
  ASSERT_FALSE(vback.Read(vr));
  EXPECT_TRUE(vback.VmEngineInfo && !vback.UserInfo && !vback.ContractInfo);
  EXPECT_EQ(vback.VmEngineInfo->Creator, Addr(8));

  SummaryInfo empty;
  types::Bytes eb = Written(empty);
  types::BytesReader er(eb);
  // The target starts with two tokens, so this shows that Read replaces old contents instead of
  // adding to them.
  SummaryInfo eback = Filled();
  ASSERT_FALSE(eback.Read(er));
  EXPECT_TRUE(eback.CreatedTokens.empty());
  EXPECT_EQ(eb.back(), 0) << "an empty token list is the count byte 0";
}

TEST(SummaryInfo, HashesAndProofs) {
  // A null summary has a defined hash, so callers need no null check of their own.
  EXPECT_EQ(CalculateSummaryHash(nullptr), types::BlankDigest);
  EXPECT_EQ(CalculateSummaryHashExcludeDataHash(nullptr), types::BlankDigest);
  SummaryInfo s = Filled();
  const Digest hx = s.calculateHashExcludeDataHash();
  const Digest h = s.CalculateHash();
  // TxLink lies outside the partial hash but inside the full one, so changing it must move only
  // the latter.
  s.TxLink = Dig(77);
  EXPECT_EQ(s.calculateHashExcludeDataHash(), hx);
  EXPECT_NE(s.CalculateHash(), h);
  MerkleProof p;
  s.GenerateProofFromTxLink(p);
  // Two siblings lead from TxLink to the root: StoredDataHash beside it, then the hash of the
  // remaining fields.
  EXPECT_EQ(p.GetCount(), 2);
  EXPECT_TRUE(p.VerifyProof(s.TxLink, s.CalculateHash(), false));
  // Dig(1) was the TxLink before the change above, so it must no longer prove against the new
  // hash.
  EXPECT_FALSE(p.VerifyProof(Dig(1), s.CalculateHash(), false));
  MerkleProof q;
  s.GenerateProofFromStoredDataHash(q);
  EXPECT_TRUE(q.VerifyProof(s.StoredDataHash, s.CalculateHash(), false));
  // Independent computation of the hash.
  types::Buffer nb;
  // With false, write gives the bytes that are hashed apart from TxLink and StoredDataHash.
  ASSERT_FALSE(s.write(nb, false));
  const Digest hx2 = types::GetDigest(nb.View());
  auto H = [](const Digest& a, const Digest& b) {
    types::Bytes x(a.begin(), a.end());
    x.insert(x.end(), b.begin(), b.end());
    return types::GetDigest(x);
  };
  // The root joins the hash of the other fields on the left with the pair of TxLink and
  // StoredDataHash on the right. Swapping any two inputs gives another digest.
  EXPECT_EQ(s.CalculateHash(), H(hx2, H(s.TxLink, s.StoredDataHash)));
  // A proof that already has 16 siblings starts a new position word.
  MerkleProof big;
  // Sixteen siblings still fit one position word, so the two added by the TxLink proof have to
  // open the second.
  for (int i = 0; i < 16; ++i) big.AddHash(0, Dig(static_cast<uint8_t>(i)));
  EXPECT_EQ(big.Positions.size(), 1u);
  s.GenerateProofFromTxLink(big);
  EXPECT_EQ(big.Positions.size(), 2u);
  EXPECT_FALSE(SummaryInfo{}.Valid());
  EXPECT_TRUE(Filled().Valid());
}

TEST(SummaryInfo, ReaderRefusals) {
  SummaryInfo s = Filled();
  s.UserInfo = std::make_shared<UserSummaryInfo>();
  types::Bytes b = Written(s);
  // Length 10 ends one byte after the flag, Round and Height (1 + 4 + 4 = 9); the last length
  // lacks just the final byte. Each must fail rather than give a partly read summary.
  for (size_t n : {size_t{0}, size_t{10}, b.size() - 1}) {
    types::Bytes cut(b.begin(), b.begin() + static_cast<long>(n));
    types::BytesReader r(cut);
    SummaryInfo x;
    EXPECT_TRUE(x.Read(r)) << n;
  }
  // A token count that cannot fit fails before any element is read.
  types::Bytes huge = Written(Filled());
  types::Buffer cur;
  (void)Filled().Balance.Write(cur);
  const size_t at = 1 + 4 + 4 + cur.Len() + 4 + 32 + 32 + 4 + 32 + 32 + 32;
  huge.resize(at);
  // The input now ends in a count of 127 tokens with no token bytes after it.
  huge.push_back(0x7F);
  types::BytesReader r(huge);
  SummaryInfo x;
  Error e = x.Read(r);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("read overflow"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Alive flags.

Account WithEvents(std::initializer_list<std::pair<RoundNum, OnOffState>> evs) {
  // The pairs are written as round, then state, while SetAtPos takes the state first.
  Account a(Addr(1));
  for (auto [p, s] : evs) a.aliveFlags.SetAtPos(s, p, false);
  return a;
}

TEST(AliveFlags, Predicates) {
  Account empty = WithEvents({});
  EXPECT_FALSE(empty.isAlive(5));
  EXPECT_FALSE(empty.isAwakeAt(5));
  EXPECT_FALSE(empty.hasAccountAtRound(5));
  EXPECT_FALSE(empty.isCountedAliveAtEnd());
  EXPECT_FALSE(empty.isAliveAtLeastOnceBetween(0, 100));

  // The event at 10 wakes the account at 10, yet isAlive turns true only at 11. The range question
  // counts the event at its own round, so 10 to 10 is already true.
  Account one = WithEvents({{10, AF_on}});
  EXPECT_FALSE(one.isAlive(10));
  EXPECT_TRUE(one.isAlive(11));
  EXPECT_TRUE(one.isAwakeAt(10));
  EXPECT_FALSE(one.isAwakeAt(11));
  EXPECT_EQ(one.hasAccountAtRound(11), std::optional<RoundNum>(10));
  EXPECT_TRUE(one.isAliveAtLeastOnceBetween(10, 10));
  EXPECT_FALSE(one.isAliveAtLeastOnceBetween(5, 9));

  // Off at 8 leaves isAlive(8) true and isAlive(9) false. Between 8 and 11 the answer is false,
  // because the range question applies the off event at 8 itself.
  Account three = WithEvents({{5, AF_on}, {8, AF_off}, {12, AF_reviving}});
  EXPECT_TRUE(three.isAlive(8));
  EXPECT_FALSE(three.isAlive(9));
  EXPECT_EQ(three.hasAccountAtRound(14), std::optional<RoundNum>(12));
  EXPECT_TRUE(three.isAwakeAt(12));
  EXPECT_FALSE(three.isAliveAtLeastOnceBetween(8, 11));

  // After emigrating, the account still counts as alive, and the round reported is 5, where it was
  // turned on, not 9.
  Account em = WithEvents({{5, AF_on}, {9, AF_emigrating}});
  EXPECT_EQ(em.hasAccountAtRound(11), std::optional<RoundNum>(5));
  EXPECT_FALSE(em.isImmigrating());
  EXPECT_TRUE(em.isCountedAliveAtEnd());

  Account im = WithEvents({{5, AF_immigrating}});
  EXPECT_TRUE(im.isImmigrating());
  EXPECT_TRUE(im.isCountedAliveAtEnd());
}

// The round before 0 is 0xFFFFFFFF (rounds are unsigned 32-bit), where the
// latest event is in force.
TEST(AliveFlags, AwakeAtTheEdgesOfTheRoundSpace) {
  // Being awake at r needs an event at r that turns the account on and an account not alive at r -
  // 1. For r = 0 that subtraction wraps to LAST: with {0 on, 5 off} the state at LAST is off, so
  // the answer is true; with {0 on} alone it is still on, so the answer is false.
  constexpr RoundNum LAST = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::vector<std::pair<RoundNum, OnOffState>> events;
    RoundNum round;
    bool awake;
  };
  const std::vector<Case> cases = {
      {"on at 0 and still on: alive at the round before", {{0, AF_on}}, 0, false},
      {"on at 0, later off: off at the round before", {{0, AF_on}, {5, AF_off}}, 0, true},
      {"on at 0, off at the last round", {{0, AF_on}, {LAST, AF_off}}, 0, true},
      {"on at 0, reviving at the last round", {{0, AF_on}, {LAST, AF_reviving}}, 0, false},
      {"off at 0", {{0, AF_off}, {3, AF_on}}, 0, false},
      {"nothing at 0", {{1, AF_on}}, 0, false},
      {"on at 1, nothing before", {{1, AF_on}}, 1, true},
      {"on at 1 after off at 0", {{0, AF_off}, {1, AF_on}}, 1, true},
      {"on at 1 after alive at 0", {{0, AF_on}, {1, AF_emigrating}}, 1, false},
      {"on at 0, asked at 1", {{0, AF_on}}, 1, false},
      {"on at the last round, nothing before", {{LAST, AF_on}}, LAST, true},
      {"on at the last round after off", {{0, AF_on}, {7, AF_off}, {LAST, AF_on}}, LAST, true},
      {"reviving at the last round after alive", {{0, AF_on}, {LAST, AF_reviving}}, LAST, false},
      {"off at the last round", {{0, AF_on}, {LAST, AF_off}}, LAST, false},
      {"on at the last round, asked at 0", {{LAST, AF_on}}, 0, false},
      {"empty", {}, 0, false},
      {"empty, last round", {}, LAST, false},
  };
  // A fresh account per case keeps the events of one case from reaching the next.
  for (const Case& c : cases) {
    Account a(Addr(1));
    for (auto [p, st] : c.events) a.aliveFlags.SetAtPos(st, p, false);
    EXPECT_EQ(a.isAwakeAt(c.round), c.awake) << c.name;
  }
}

TEST(AliveFlags, WireFormAndHash) {
  ::qc::ledger::account::AliveFlags f;
  f.SetAtPos(AF_on, 0x01020304, false);
  types::Buffer b;
  ASSERT_FALSE(f.Write(b));
  // Two bytes of count (0001), four of round with the high byte first (01020304), then one of
  // state (06).
  EXPECT_EQ(testing::Hex(b.View()), "00010102030406");
  // The count says two events, but only the five bytes of one follow.
  types::Bytes over{0x00, 0x02, 0, 0, 0, 1, 6};
  types::BytesReader r(over);
  ::qc::ledger::account::AliveFlags g;
  EXPECT_EQ(g.Read(r).text(), "count overflow");
  const AliveFlagEvent ev{0x01020304, AF_on};
  // The hash of one event covers its round and state, five bytes, without the count.
  EXPECT_EQ(CalculateAliveFlagHash(ev), types::GetDigest(types::Bytes{1, 2, 3, 4, 6}));
  EXPECT_EQ(onOffTraits::InitialEvent().On, AF_off);
}

}  // namespace
}  // namespace qc::ledger::account
