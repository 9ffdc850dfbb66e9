/*
 * Checks the token trie's hash, the proof makers and the verifiers against each other and against
 * hand-made cases. The usual path is a sorted balance list, its hash as the old root, a maker that
 * returns the changed tokens, the new root and a proof, and then the verifier for that kind of
 * block. Verifiers return an Error that is false on success, so EXPECT_FALSE marks an accepted
 * proof. In a changed-token entry, A is the amount moved and B the balance afterwards. Expected
 * roots are computed anew from the full resulting list.
 */
#include "ledger/token/token.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"

namespace qc::ledger::token {
namespace {

using types::BlankDigest;
using types::Currency;
using types::CurrencyFromI64;

// The first byte sets the topmost key bits, so it decides where two ids part in the trie. Bytes 22
// and 23 allow ids that differ only far down the path.
TokenID Tid(int b0, int b23 = 4, int b22 = 0) {
  TokenID t{};
  t[0] = static_cast<uint8_t>(b0);
  t[22] = static_cast<uint8_t>(b22);
  t[23] = static_cast<uint8_t>(b23);
  return t;
}
TokenValuePair P(const TokenID& id, int64_t v) { return TokenValuePair{id, CurrencyFromI64(v)}; }

// Counts failed assertions instead of showing them.
struct ShouldCounter {
  int failures = 0;
  ShouldCounter() {
    util::assert::SetQuietMode(false);
    // The callback holds this object's address, so the counter must outlive every assertion that
    // may reach it. Answering Continue lets the code under test go on and return its own error,
    // which the test then reads.
    util::assert::SetDialog([this](std::string_view, std::string_view) {
      ++failures;
      return util::assert::Answer::Continue;
    });
  }
  ~ShouldCounter() {
    // The callback must go before the object does, or a later assertion would call into a dead
    // counter.
    util::assert::SetDialog(nullptr);
    util::assert::SetQuietMode(true);
  }
};

TEST(TokenHash, EmptyOneAndBlankLeaf) {
  EXPECT_EQ(CalculateTokenHash({}), BlankDigest);
  const TokenValuePair a = P(Tid(0x10), 7);
  // With a single token there is nothing to combine, so the root is the leaf digest itself.
  EXPECT_EQ(CalculateTokenHash({a}), MakeTokenHash(a));
  // Leaf digest: BLAKE2b-256 of the id and the amount's wire form.
  types::Buffer b;
  ASSERT_FALSE(types::BinaryWrites(b, a.TokenID, a.TokenValue));
  EXPECT_EQ(MakeTokenHash(a), types::GetDigest(b.View()));

  // An extra key with a blank leaf leaves the root unchanged.
  const TokenValuePair c = P(Tid(0x80), 3);
  // 0x10 and 0x40 both begin with bit 0 and meet below the root, while 0x80 begins with bit 1.
  // Combining with the blank leaf of 0x40 must hand the digest of 0x10 up unchanged, or the roots
  // would differ.
  auto with = buildStaticTokenTrie({a.TokenID, Tid(0x40), c.TokenID}, {MakeTokenHash(a), BlankDigest, MakeTokenHash(c)});
  EXPECT_EQ(with->GetRootHash(nullptr), CalculateTokenHash({a, c}));
  EXPECT_EQ(CalculateTokenHash({a, c}), TokenDigestTraits::HashCombine(MakeTokenHash(a), MakeTokenHash(c)));
}

TEST(TokenHash, BitOrderAndSplitPosition) {
  TokenID lo = Tid(0x00, 4), hi = Tid(0x00, 5);  // differ only in the lowest bit of byte 23
  // Bits count from the highest bit of byte 0, so bit 191 is 23 * 8 + 7, the lowest bit of byte
  // 23. There 4 has a 0 and 5 has a 1.
  EXPECT_EQ(TokenDigestTraits::KeyBitAt(lo, 191), 0);
  EXPECT_EQ(TokenDigestTraits::KeyBitAt(hi, 191), 1);
  EXPECT_EQ(TokenDigestTraits::KeyBitAt(Tid(0x80), 0), 1);
  // Position 192 lies just past the 24 bytes of the id and reads as 0.
  EXPECT_EQ(TokenDigestTraits::KeyBitAt(Tid(0x80), 192), 0);
  EXPECT_EQ(TokenDigestTraits::KeyDiffPos(lo, hi, 0, 192), std::make_pair(int64_t{191}, 0));
  // The ids are equal at bit 5, so a returned 5 is here no place of difference. A caller can't
  // take the position alone as proof that the keys differ.
  EXPECT_EQ(TokenDigestTraits::KeyDiffPos(lo, hi, 5, 2), std::make_pair(int64_t{5}, 0));
  // The bit-1 side is the right input of the combination.
  const Digest hl = MakeTokenHash(P(lo, 1)), hh = MakeTokenHash(P(hi, 1));
  EXPECT_EQ(CalculateTokenHash({P(lo, 1), P(hi, 1)}), types::GetSumDigest({hl.Byte(), hh.Byte()}));
  auto trie = buildStaticTokenTrie({lo, hi}, {hl, hh});
  auto proof = generateProofFromTokenTrie(*trie, hi, false);
  ASSERT_TRUE(proof.ok());
  ASSERT_EQ(proof->GetCount(), 1);
  // Bit 1 says that the proven leaf is the right input, so its one sibling is the left leaf, hl.
  EXPECT_EQ(proof->bit(0), 1);
  EXPECT_EQ(proof->Siblings[0], hl);
}

TEST(TokenProof, AdditionOfAbsentTokenThenActivationCheck) {
  const TokenValues bal{P(Tid(0x10), 5), P(Tid(0x90), 9)};
  const Digest old = CalculateTokenHash(bal);
  // 0x50 is not held yet and goes from 0 to 4, while 0x90 is held and goes from 9 to 10. One proof
  // has to cover both an absent and a present leaf.
  const TokenValues amt{P(Tid(0x50), 4), P(Tid(0x90), 1)};
  auto r = MakeTokenProofAfterAddition(bal, amt, old);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Only the two touched tokens are listed; 0x10 counts in the new root but gets no entry.
  ASSERT_EQ(r->Tokens.size(), 2u);
  EXPECT_EQ(r->Tokens[0], (types::TokenValueAB{Tid(0x50), CurrencyFromI64(4), CurrencyFromI64(4)}));
  EXPECT_EQ(r->Tokens[1], (types::TokenValueAB{Tid(0x90), CurrencyFromI64(1), CurrencyFromI64(10)}));
  EXPECT_EQ(r->TokenHash, CalculateTokenHash({P(Tid(0x10), 5), P(Tid(0x50), 4), P(Tid(0x90), 10)}));
  ASSERT_TRUE(r->Proof);
  const TokenValues activated = r->Tokens.ExtractBs();
  EXPECT_FALSE(VerifyTokensForActivateTxBlock(amt, activated, &r->TokenHash, r->Proof.get(), old));
  // A second check of the same (now carried) proof still passes.
  EXPECT_FALSE(VerifyTokensForActivateTxBlock(amt, activated, &r->TokenHash, r->Proof.get(), old));
  // A wrong previous hash or a claimed extra amount is refused.
  Digest wrong = old;
  wrong[0] ^= 1;
  EXPECT_EQ(VerifyTokensForActivateTxBlock(amt, activated, &r->TokenHash, r->Proof.get(), wrong).text(),
            "old token hash mismatch");
  TokenValues more = activated;
  // A balance of 5 after receiving 4 implies that 1 was held before. The old trie has no 0x50, so
  // the mismatch shows on the old root and not on the new one.
  more[0].TokenValue = CurrencyFromI64(5);
  EXPECT_EQ(VerifyTokensForActivateTxBlock(amt, more, &r->TokenHash, r->Proof.get(), old).text(),
            "old token hash mismatch");
  // Adding nothing is a success without a proof, so callers must expect a null Proof beside a
  // valid hash.
  EXPECT_FALSE(MakeTokenProofAfterAddition(bal, {}, old)->Proof);
  EXPECT_EQ(MakeTokenProofAfterAddition(bal, {}, old)->TokenHash, old);
}

TEST(TokenProof, SubtractionThenCommonCheck) {
  const TokenValues bal{P(Tid(0x10), 5), P(Tid(0x50), 4), P(Tid(0x90), 9)};
  const Digest old = CalculateTokenHash(bal);
  // 0x50 goes from 4 to 0 and 0x90 from 9 to 7.
  auto r = MakeTokenProofAfterSubtraction(bal, {P(Tid(0x50), 4), P(Tid(0x90), 2)}, old);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The whole balance of 0x50 leaves the trie's hash.
  EXPECT_EQ(r->TokenHash, CalculateTokenHash({P(Tid(0x10), 5), P(Tid(0x90), 7)}));
  // The emptied token keeps its entry with B at zero although it no longer counts in the new root.
  EXPECT_EQ(r->Tokens[0].TokenValueB.Sign(), 0);
  EXPECT_FALSE(VerifyTokensForCommonTxBlock(r->Tokens, &r->TokenHash, r->Proof.get(), old));
  TokenValueABs forged = r->Tokens;
  // Spending 2 and keeping 8 would mean that 10 were held, but the account had 9.
  forged[1].TokenValueB = CurrencyFromI64(8);  // claims to keep more
  EXPECT_TRUE(VerifyTokensForCommonTxBlock(forged, &r->TokenHash, r->Proof.get(), old));
  EXPECT_EQ(VerifyTokensForCommonTxBlock(r->Tokens, nullptr, r->Proof.get(), old).text(), "token hash is nil");
  // With no tokens to check, a missing hash and a missing proof are accepted; with tokens, as
  // above, a missing hash is an error.
  EXPECT_FALSE(VerifyTokensForCommonTxBlock({}, nullptr, nullptr, old));
}

TEST(TokenProof, MakerErrors) {
  const TokenValues bal{P(Tid(0x10), 5)};
  const Digest old = CalculateTokenHash(bal);
  struct Case {
    const char* name;
    bool subtract;
    TokenValues amounts;
    const char* err;
  } cases[] = {
      {"more than held", true, {P(Tid(0x10), 6)}, "insufficient token balance"},
      {"not held", true, {P(Tid(0x20), 1)}, "no token balance"},
      {"zero subtract", true, {P(Tid(0x10), 0)}, "token amount must be positive"},
      {"negative add", false, {P(Tid(0x20), -1)}, "token amount must be positive"},
  };
  for (const auto& c : cases) {
    auto r = c.subtract ? MakeTokenProofAfterSubtraction(bal, c.amounts, old)
                        : MakeTokenProofAfterAddition(bal, c.amounts, old);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
  }
  // An old hash that does not belong to the balances: the maker's own check
  // fails, raises the assertion and returns no proof.
  ShouldCounter sc;
  Digest wrong{};
  wrong[3] = 9;
  auto r = MakeTokenProofAfterAddition(bal, {P(Tid(0x10), 1)}, wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "old token hash mismatch");
  // Exactly one assertion is expected, so neither a silent failure nor a second report for the
  // same cause would pass.
  EXPECT_EQ(sc.failures, 1);
}

TEST(TokenProof, ChangeBetweenEqualListsAndNoProofRule) {
  const TokenValues bal{P(Tid(0x10), 5)};
  const Digest old = CalculateTokenHash(bal);
  // Equal lists leave no changed token to prove, so the old hash comes back with no proof.
  auto r = MakeTokenProofAfterChange(bal, bal, old);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Proof);
  EXPECT_EQ(r->TokenHash, old);
  // Without a proof nothing may have changed, so the two hashes given must be equal. One flipped
  // bit below is enough for a refusal.
  EXPECT_FALSE(verifyTokenProof(nullptr, {}, old, nullptr, &old));
  Digest other = old;
  other[1] ^= 4;
  EXPECT_EQ(verifyTokenProof(nullptr, {}, other, nullptr, &old).text(), "token hash mismatch");
}

// A contract run in which one of two held tokens changes; and runs that
// empty a token (its new balance is zero, or it leaves the list).
TEST(TokenProof, ChangeThenContractCheckIncludingChangeToZero) {
  const TokenValues oldList{P(Tid(0x10), 5), P(Tid(0x90), 9)};
  const Digest old = CalculateTokenHash(oldList);
  struct Case {
    const char* name;
    TokenValues next;
    TokenValues hashedAs;  // the list whose hash the new token hash must be
  } cases[] = {
      {"one changes", {P(Tid(0x10), 5), P(Tid(0x90), 3)}, {P(Tid(0x10), 5), P(Tid(0x90), 3)}},
      {"one added", {P(Tid(0x10), 5), P(Tid(0x50), 1), P(Tid(0x90), 9)},
       {P(Tid(0x10), 5), P(Tid(0x50), 1), P(Tid(0x90), 9)}},
      {"one to zero", {P(Tid(0x10), 5), P(Tid(0x90), 0)}, {P(Tid(0x10), 5)}},
      {"both to zero", {P(Tid(0x10), 0), P(Tid(0x90), 0)}, {}},
      {"one dropped", {P(Tid(0x90), 9)}, {P(Tid(0x90), 9)}},
  };
  for (const auto& c : cases) {
    auto r = MakeTokenProofAfterChange(oldList, c.next, old);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    // A token set to zero and a token left out of the list must hash alike. For "one to zero" the
    // new root is that of 0x10 with 5 alone.
    EXPECT_EQ(r->TokenHash, CalculateTokenHash(c.hashedAs)) << c.name;
    // This verifier takes the full lists before and after the run, not the maker's list of changed
    // tokens.
    EXPECT_FALSE(VerifyTokensForContractTxBlock(oldList, c.next, &r->TokenHash, r->Proof.get(), old)) << c.name;
    // The next block of the account proves against the new hash.
    auto again = MakeTokenProofAfterAddition(c.hashedAs, {P(Tid(0x90), 1)}, r->TokenHash);
    // After "both to zero" the list is empty and the hash blank, so this also proves an addition
    // to an account without tokens.
    EXPECT_TRUE(again.ok()) << c.name;
  }
  TokenValues negative{P(Tid(0x10), -1)};
  Digest h{};
  // The sign is what gets reported here, although the new hash is blank and no proof is given.
  EXPECT_EQ(VerifyTokensForContractTxBlock(oldList, negative, &h, nullptr, old).text(),
            "token balance cannot be negative");
}

TEST(TokenProof, ActivateChecks) {
  const TokenValues bal{P(Tid(0x10), 5)};
  const Digest old = CalculateTokenHash(bal);
  auto r = MakeTokenProofAfterAddition(bal, {P(Tid(0x10), 2), P(Tid(0x20), 3)}, old);
  ASSERT_TRUE(r.ok());
  Digest h = r->TokenHash;
  auto* pf = r->Proof.get();
  // These are the balances after receipt: 5 + 2 = 7 for 0x10, and 0 + 3 = 3 for 0x20.
  const TokenValues act{P(Tid(0x10), 7), P(Tid(0x20), 3)};
  struct Case {
    const char* name;
    TokenValues recv, act;
    const char* err;
  } cases[] = {
      {"ok", {P(Tid(0x10), 2), P(Tid(0x20), 3)}, act, nullptr},
      {"length", {P(Tid(0x10), 2)}, act, "mismatch num of tokens"},
      {"zero balance", {P(Tid(0x10), 2), P(Tid(0x20), 3)}, {P(Tid(0x10), 0), P(Tid(0x20), 3)},
       "token balance must be positive"},
      {"zero sent", {P(Tid(0x10), 0), P(Tid(0x20), 3)}, act, "sent amount must be positive"},
      {"sent above", {P(Tid(0x10), 8), P(Tid(0x20), 3)}, act, "base token balance cannot be negative"},
      {"id twice", {P(Tid(0x10), 1), P(Tid(0x10), 1)}, act, "num of tokens mismatch"},
      {"id missing", {P(Tid(0x10), 2), P(Tid(0x30), 3)}, act, "num of tokens mismatch"},
  };
  for (const auto& c : cases) {
    Error e = VerifyTokensForActivateTxBlock(c.recv, c.act, &h, pf, old);
    // A null err marks the case that must pass.
    if (c.err) EXPECT_EQ(e.text(), c.err) << c.name;
    else EXPECT_FALSE(e) << c.name << ": " << e.text();
  }
  EXPECT_EQ(VerifyTokensForActivateTxBlock(cases[0].recv, act, nullptr, pf, old).text(), "token hash is nil");
}

TEST(TokenProof, CreateTokenAndOpenAccount) {
  const TokenValues bal{P(Tid(0x10), 5)};
  const Digest old = CalculateTokenHash(bal);
  const TokenValuePair created = P(Tid(0x60), 1000);
  // Creating a token is proven like an addition to a token that is not held, with an old balance
  // of zero.
  auto r = MakeTokenProofAfterAddition(bal, {created}, old);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(VerifyTokenForCreateTokenTxBlock(created, &r->TokenHash, r->Proof.get(), old));
  // The old side still fits, as 0x60 was absent before; only the new leaf differs, so the error
  // names the new hash.
  EXPECT_EQ(VerifyTokenForCreateTokenTxBlock(P(Tid(0x60), 999), &r->TokenHash, r->Proof.get(), old).text(),
            "new token hash mismatch");
  EXPECT_EQ(VerifyTokenForCreateTokenTxBlock(created, nullptr, nullptr, old).text(), "token hash is nil");

  types::TxTransferToken lead;
  lead.Type = types::TX_TRANSFER_TOKEN;
  lead.Tokens.push_back(types::TokenValueAB{Tid(0x10), CurrencyFromI64(2), CurrencyFromI64(3)});
  const TokenValues createdList{P(Tid(0x70), 4)};
  // A new account starts with what the lead sent, 2 of 0x10, plus the 4 created of 0x70. The 3 in
  // the lead is the sender's remaining balance and must not count.
  const TokenValues opened{P(Tid(0x10), 2), P(Tid(0x70), 4)};
  const Digest oh = CalculateTokenHash(opened);
  EXPECT_FALSE(VerifyTokensForOpenAccountTxBlock(&lead, createdList, opened, &oh));
  // Without the created list, nothing accounts for 0x70.
  EXPECT_EQ(VerifyTokensForOpenAccountTxBlock(&lead, {}, opened, &oh).text(), "mismatched tokens");
  EXPECT_EQ(VerifyTokensForOpenAccountTxBlock(&lead, createdList, opened, &old).text(), "token hash mismatch");
  EXPECT_EQ(VerifyTokensForOpenAccountTxBlock(&lead, createdList, opened, nullptr).text(), "token hash is nil");

  // The receiver of the lead proves the received amounts as an addition.
  auto fromRef = MakeTokenProofFromRefTx({}, BlankDigest, &lead);
  ASSERT_TRUE(fromRef.ok());
  EXPECT_EQ(fromRef->TokenHash, CalculateTokenHash({P(Tid(0x10), 2)}));
  // This changes the lead in place, so checks that need its amount of 2 have to come before.
  lead.Tokens[0].TokenValueA = CurrencyFromI64(0);
  EXPECT_EQ(MakeTokenProofFromRefTx({}, BlankDigest, &lead).error().text(), "token amount must be positive");
}

TEST(TokenProof, CreatorRelationship) {
  types::Address user{};
  user[0] = 0xAA;
  user[23] = 0;
  types::Address contract{};
  contract[0] = 0xCC;
  contract[23] = 2;
  TokenID userTok = TokenID{};
  std::copy(user.begin(), user.end(), userTok.begin());
  userTok[23] = 4;
  TokenID contractTok = TokenID{};
  std::copy(contract.begin(), contract.end(), contractTok.begin());
  // The contract's token differs from the contract address in byte 19 as well as in the last byte
  // and must still count as its own. The user's token differs from the user's address in the last
  // byte alone.
  contractTok[19] = 0x33;
  contractTok[23] = 5;
  const std::vector<TokenID> table{userTok, contractTok};
  auto idx = [](uint16_t i) { return types::IndexValuePair{i, CurrencyFromI64(1)}; };
  // An empty list names no token, so there is nothing that could belong to someone else.
  EXPECT_TRUE(VerifyTokenCreatorRelationship(user, {}, table));
  EXPECT_TRUE(VerifyTokenCreatorRelationship(user, {idx(0)}, table));
  EXPECT_FALSE(VerifyTokenCreatorRelationship(contract, {idx(0)}, table));
  EXPECT_TRUE(VerifyTokenCreatorRelationship(contract, {idx(1)}, table));
  // One foreign token spoils the whole list: index 0 is the user's, index 1 the contract's.
  EXPECT_FALSE(VerifyTokenCreatorRelationship(user, {idx(0), idx(1)}, table));
  EXPECT_FALSE(VerifyTokenCreatorRelationship(user, {idx(2)}, table));  // beyond the table: the blank id
}

// Random balances and changes: every maker's proof passes its verifier and
// the new hash is the hash of the new list without zero balances.
TEST(TokenProof, RandomMakersAgreeWithVerifiers) {
  // The fixed seed repeats the same rounds on each run, so a failure can be reproduced.
  std::mt19937 rng(31);
  for (int round = 0; round < 200; ++round) {
    // The map keeps ids sorted and unique. Random ids may collide, so a round can hold fewer than
    // n tokens, but always at least one.
    std::map<TokenID, int64_t> held;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) held[Tid(static_cast<int>(rng() % 256), 4, static_cast<int>(rng() % 4))] = 1 + rng() % 50;
    TokenValues bal;
    for (auto& [id, v] : held) bal.push_back(P(id, v));
    const Digest old = CalculateTokenHash(bal);
    TokenValues sub, add, next;
    for (auto& [id, v] : held) {
      const int pick = static_cast<int>(rng() % 4);
      // The amount lies between 1 and v, so at times the whole balance is spent and the token
      // leaves the trie.
      if (pick == 0) sub.push_back(P(id, 1 + static_cast<int64_t>(rng() % v)));
      if (pick == 1) add.push_back(P(id, 1 + rng() % 9));
      const int64_t nv = pick == 2 ? 0 : pick == 3 ? v + 1 : v;
      // A balance that fell to zero is either listed as zero or left out, at random; both forms
      // must lead to the same root.
      if (nv != 0 || rng() % 2) next.push_back(P(id, nv));
    }
    if (!sub.empty()) {
      auto r = MakeTokenProofAfterSubtraction(bal, sub, old);
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_FALSE(VerifyTokensForCommonTxBlock(r->Tokens, &r->TokenHash, r->Proof.get(), old));
    }
    if (!add.empty()) {
      auto r = MakeTokenProofAfterAddition(bal, add, old);
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_FALSE(VerifyTokensForActivateTxBlock(add, r->Tokens.ExtractBs(), &r->TokenHash, r->Proof.get(), old));
    }
    // The list is empty if each held token fell to zero and was left out; such a round skips the
    // change.
    if (!next.empty()) {
      auto r = MakeTokenProofAfterChange(bal, next, old);
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_FALSE(VerifyTokensForContractTxBlock(bal, next, &r->TokenHash, r->Proof.get(), old));
      TokenValues positive;
      for (const auto& t : next)
        if (t.TokenValue.Sign() > 0) positive.push_back(t);
      ASSERT_EQ(r->TokenHash, CalculateTokenHash(positive));
    }
  }
}

}  // namespace
}  // namespace qc::ledger::token
