/*
 * Computes token hashes, and makes or checks the proofs for changed token balances. Each maker
 * that has a change to prove pairs balances and change in one merged walk, fills a ProofLists,
 * builds the trie of the new leaves and runs its own proof through verifyTokenProof before
 * returning it. The verifiers turn a block's lists into old and new leaves and end in the same
 * verifyTokenProof, except for an opened account, whose root is computed afresh from its whole
 * list. Maker and verifier have to pick the same changed tokens in the same order, or the leaves
 * no longer fit the proof.
 */
#include "ledger/token/token.h"

#include <cstring>

#include "types/tx/txfields.h"
#include "util/assert/assert.h"

namespace qc::ledger::token {

using types::BlankDigest;
using types::Currency;
using types::TokenValueAB;

// The order of the two sides counts in the digest. Two blank sides give blank, since the first
// test then returns the blank h2, so a subtree of absent tokens stays blank up to its top.
Digest TokenDigestTraits::HashCombine(const Digest& h1, const Digest& h2) {
  if (h1.IsBlank()) return h2;
  if (h2.IsBlank()) return h1;
  return types::GetSumDigest({h1.Byte(), h2.Byte()});
}

// A zero amount still gets a digest of its own here; callers that want zero to mean absent go
// through balanceLeaf.
Digest MakeTokenHash(const TokenValuePair& tvp) {
  types::Buffer buf(48);
  if (types::BinaryWrites(buf, tvp.TokenID, tvp.TokenValue)) return BlankDigest;
  return types::GetDigest(buf.View());
}

namespace {

// The leaf of a balance in a proof: a zero balance is an absent token, whose
// side is blank. Every maker and verifier of a change uses this one form.
Digest balanceLeaf(const TokenValuePair& tvp) {
  if (tvp.TokenValue.Sign() == 0) return BlankDigest;
  return MakeTokenHash(tvp);
}

// The five lists a maker fills.
struct ProofLists {
  std::vector<TokenID> keys;
  std::vector<Digest> hashes;
  std::vector<TokenID> changedKeys;
  std::vector<Digest> changedHashes;
  std::vector<Digest> oldHashes;

  // An unchanged token must still enter the trie, because its hash is part of the root and can be
  // a sibling on the path of a changed leaf.
  void unchanged(const TokenID& id, const Digest& h) {
    keys.push_back(id);
    hashes.push_back(h);
  }
  // The key joins the trie even when newHash is blank, so a token spent to zero keeps a leaf
  // position that the old hash can fill when the old root is recomputed.
  void changed(const TokenID& id, const Digest& oldHash, const Digest& newHash) {
    keys.push_back(id);
    hashes.push_back(newHash);
    changedKeys.push_back(id);
    changedHashes.push_back(newHash);
    oldHashes.push_back(oldHash);
  }
};

const Error& errAmountNotPositive() {
  static const Error e = Error::Text("token amount must be positive");
  return e;
}
const Error& errTokenHashNil() {
  static const Error e = Error::Text("token hash is nil");
  return e;
}
const Error& errTokenHashMismatch() {
  static const Error e = Error::Text("token hash mismatch");
  return e;
}

// The trie holds the new leaves only. The old state is checked by putting oldHashes into the same
// proof and comparing with oldTokenHash, so a balance list that does not belong to that hash is
// refused here.
Result<TokenProofResult> generateTokenProof(ProofLists& l, const Digest& oldTokenHash) {
  auto trie = buildStaticTokenTrie(l.keys, l.hashes);
  TokenProofResult out;
  out.TokenHash = trie->GetRootHash(nullptr);
  // Without changed keys the proof stays null, and the check below then demands that the new root
  // equals the old one.
  if (!l.changedKeys.empty())
    out.Proof = std::make_shared<MerkleProofMulti>(generateMultiProofFromTokenTrie(*trie, l.changedKeys));
  if (Error err = verifyTokenProof(out.Proof.get(), l.changedHashes, out.TokenHash, &l.oldHashes, &oldTokenHash)) {
    util::assert::Should(false, "%s", err.text());
    return err;
  }
  return out;
}

// The end of the addition and the subtraction: one changed key per amount,
// then the proof with the moved amounts.
Result<TokenProofResult> finishAmountProof(ProofLists& l, TokenValueABs list, size_t amounts,
                                           const Digest& oldTokenHash) {
  // Every amount must have produced one changed leaf: two amounts with a single changed key end
  // here, before a proof is built that would leave one of them out.
  if (l.changedKeys.size() != amounts) return Error::Text("num of tokens mismatch");
  auto r = generateTokenProof(l, oldTokenHash);
  if (!r.ok()) return r.error();
  r->Tokens = std::move(list);
  return r;
}

}  // namespace

// Leaves come from MakeTokenHash and not from balanceLeaf, so a listed zero balance adds a leaf
// here, whereas in the makers' tries it is blank.
Digest CalculateTokenHash(const TokenValues& tokens) {
  if (tokens.empty()) return BlankDigest;
  std::vector<TokenID> keys;
  std::vector<Digest> hashes;
  keys.reserve(tokens.size());
  hashes.reserve(tokens.size());
  for (const auto& t : tokens) {
    keys.push_back(t.TokenID);
    hashes.push_back(MakeTokenHash(t));
  }
  return buildStaticTokenTrie(keys, hashes)->GetRootHash(nullptr);
}

std::unique_ptr<TokenTrie> buildStaticTokenTrie(const std::vector<TokenID>& keyArray,
                                                const std::vector<Digest>& valueArray) {
  auto trie = std::make_unique<TokenTrie>();
  // The pool is sized once from the key count, and the loop below adds at most one entry per key,
  // so it stays within that size.
  trie->InitStaticTrie(keyArray.size());
  for (size_t i = 0; i < keyArray.size() && i < valueArray.size(); ++i) trie->Add_(keyArray[i], valueArray[i]);
  return trie;
}

Result<MerkleProof> generateProofFromTokenTrie(TokenTrie& trie, const TokenID& key, bool skipBlank) {
  MerkleProof proof;
  // The callback receives the siblings on the key's path and never stops the walk itself; an error
  // can come only from the trie.
  Error err = trie.BuildMerkleProof_(nullptr, key, [&](int, int, int side, const Digest& sibling) {
    if (!(skipBlank && sibling.IsBlank())) proof.AddHash(side, sibling);
    return Error();
  });
  if (err) return err;
  return proof;
}

MerkleProofMulti generateMultiProofFromTokenTrie(TokenTrie& trie, const std::vector<TokenID>& keyArray) {
  MerkleProofMulti multi;
  for (const auto& key : keyArray) {
    // Blank siblings are kept, because a sibling that is blank now may be a changed token that had
    // a balance before, and its place is needed to recompute the old root.
    auto single = generateProofFromTokenTrie(trie, key, false);
    if (!single.ok()) continue;
    auto [leaf, data] = trie.LookupHash_(key, nullptr);
    // A join that fails leaves a proof that the check after every use refuses.
    (void)multi.JoinProof(*single, leaf ? *leaf : BlankDigest, true);
  }
  return multi;
}

// The old root is checked first, since the second check leaves its recomputed hashes in the proof
// and those must be the ones of the new state. A null oldTokenHash skips the old check.
Error verifyTokenProof(MerkleProofMulti* tokenProof, const std::vector<Digest>& hashArray, const Digest& tokenHash,
                       const std::vector<Digest>* oldHashArray, const Digest* oldTokenHash) {
  if (!tokenProof) {
    // With neither a proof nor an old hash there is nothing to compare, which counts as a
    // mismatch.
    if (oldTokenHash && tokenHash == *oldTokenHash) return {};
    return errTokenHashMismatch();
  }
  if (oldTokenHash) {
    // A shared empty list lets both arms of the conditional be references to a vector, so the
    // caller's list is not copied.
    static const std::vector<Digest> none;
    if (!tokenProof->VerifyProof(oldHashArray ? *oldHashArray : none, *oldTokenHash, true, true))
      return Error::Text("old token hash mismatch");
  }
  if (!tokenProof->VerifyProof(hashArray, tokenHash, true, false)) return Error::Text("new token hash mismatch");
  return {};
}

// In the walk, i or j is negative when that list lacks the token. Balances {A:5, B:3} plus amounts
// {B:4, C:2} leave A unchanged, move B from 3 to 7 and take C from blank to 2; Tokens becomes
// (B,4,7), (C,2,2).
Result<TokenProofResult> MakeTokenProofAfterAddition(const TokenValues& tokenBalances, const TokenValues& tokenAmounts,
                                                     const Digest& oldTokenHash) {
  if (tokenAmounts.empty()) return TokenProofResult{nullptr, oldTokenHash, {}};
  ProofLists l;
  TokenValueABs list;
  auto [n, err] = types::EnumMergedOrderedTokenLists(
      tokenBalances, tokenAmounts, static_cast<int>(tokenBalances.size()), static_cast<int>(tokenAmounts.size()),
      [&](int i, int j, int) -> Error {
        if (j < 0) {
          l.unchanged(tokenBalances[i].TokenID, balanceLeaf(tokenBalances[i]));
          return {};
        }
        const TokenValuePair& amt = tokenAmounts[j];
        if (amt.TokenValue.Sign() <= 0) return errAmountNotPositive();
        Currency oldBalance;
        Digest oldHash = BlankDigest;
        // A stored zero balance is handled like a missing one, so its old leaf stays blank, as
        // balanceLeaf would make it.
        if (i >= 0 && tokenBalances[i].TokenValue.Sign() != 0) {
          oldBalance = tokenBalances[i].TokenValue;
          oldHash = MakeTokenHash(tokenBalances[i]);
        }
        TokenValuePair after{amt.TokenID, oldBalance.Add(amt.TokenValue)};
        // No balanceLeaf is needed for the new leaf: a positive amount on top of a balance of zero
        // or more cannot give zero.
        l.changed(amt.TokenID, oldHash, MakeTokenHash(after));
        list.push_back(TokenValueAB{amt.TokenID, amt.TokenValue, after.TokenValue});
        return {};
      });
  (void)n;
  if (err) return err;
  return finishAmountProof(l, std::move(list), tokenAmounts.size(), oldTokenHash);
}

Result<TokenProofResult> MakeTokenProofAfterSubtraction(const TokenValues& tokenBalances,
                                                        const TokenValues& tokenAmounts, const Digest& oldTokenHash) {
  if (tokenAmounts.empty()) return TokenProofResult{nullptr, oldTokenHash, {}};
  ProofLists l;
  TokenValueABs list;
  auto [n, err] = types::EnumMergedOrderedTokenLists(
      tokenBalances, tokenAmounts, static_cast<int>(tokenBalances.size()), static_cast<int>(tokenAmounts.size()),
      [&](int i, int j, int) -> Error {
        // A token can only be spent from an existing balance, so an amount without a balance entry
        // ends the walk. Past this line i is a valid index.
        if (i < 0) return Error::Text("no token balance");
        if (j < 0) {
          l.unchanged(tokenBalances[i].TokenID, balanceLeaf(tokenBalances[i]));
          return {};
        }
        const TokenValuePair& bal = tokenBalances[i];
        const TokenValuePair& amt = tokenAmounts[j];
        if (amt.TokenValue.Sign() <= 0) return errAmountNotPositive();
        // Together with the sign check above, this makes the old balance positive and the new one
        // at least zero.
        if (bal.TokenValue.Cmp(amt.TokenValue) < 0) return Error::Text("insufficient token balance");
        TokenValuePair after{bal.TokenID, bal.TokenValue.Sub(amt.TokenValue)};
        // Spending 5 of 5 leaves 0, so the new leaf is blank and the token drops out of the root,
        // while Tokens still records (id, 5, 0).
        l.changed(bal.TokenID, MakeTokenHash(bal), balanceLeaf(after));
        list.push_back(TokenValueAB{bal.TokenID, amt.TokenValue, after.TokenValue});
        return {};
      });
  (void)n;
  if (err) return err;
  return finishAmountProof(l, std::move(list), tokenAmounts.size(), oldTokenHash);
}

Result<TokenProofResult> MakeTokenProofAfterChange(const TokenValues& tokenBalances,
                                                   const TokenValues& newTokenBalances, const Digest& oldTokenHash) {
  if (tokenBalances.Equal(newTokenBalances)) return TokenProofResult{nullptr, oldTokenHash, {}};
  ProofLists l;
  auto [n, err] = types::EnumMergedOrderedTokenLists(
      tokenBalances, newTokenBalances, static_cast<int>(tokenBalances.size()),
      static_cast<int>(newTokenBalances.size()), [&](int i, int j, int) -> Error {
        // Only a token present in both lists with equal amounts is unchanged. From {A:5, B:0, C:2}
        // to {A:5, C:0, D:1}, A is unchanged and B, C and D are changed; B counts although both
        // its leaves are blank. VerifyTokensForContractTxBlock applies the same test, and the two
        // must stay alike so that leaf count and order match the proof.
        if (i >= 0 && j >= 0 && tokenBalances[i].TokenValue.Cmp(newTokenBalances[j].TokenValue) == 0) {
          l.unchanged(tokenBalances[i].TokenID, balanceLeaf(tokenBalances[i]));
          return {};
        }
        const TokenID& id = i >= 0 ? tokenBalances[i].TokenID : newTokenBalances[j].TokenID;
        const Digest oldHash = i >= 0 ? balanceLeaf(tokenBalances[i]) : BlankDigest;
        const Digest newHash = j >= 0 ? balanceLeaf(newTokenBalances[j]) : BlankDigest;
        l.changed(id, oldHash, newHash);
        return {};
      });
  (void)n;
  if (err) return err;
  return generateTokenProof(l, oldTokenHash);
}

Result<TokenProofResult> MakeTokenProofFromRefTx(const TokenValues& tokenBalances, const Digest& oldTokenHash,
                                                 const types::TxData* refTx) {
  TokenValues amounts = types::GetSentTokenAmountsFromLeadTx(refTx);
  for (const auto& a : amounts)
    if (a.TokenValue.Sign() <= 0) return errAmountNotPositive();
  return MakeTokenProofAfterAddition(tokenBalances, amounts, oldTokenHash);
}

// The balance before is not carried in the block but derived as balance after plus amount spent:
// with 3 spent and 4 left, the old leaf is that of 7 and the new leaf that of 4.
Error VerifyTokensForCommonTxBlock(const TokenValueABs& tokens, const Digest* tokenHash, MerkleProofMulti* tokenProof,
                                   const Digest& oldTokenHash) {
  if (tokens.empty()) return {};
  if (!tokenHash) return errTokenHashNil();
  std::vector<Digest> oldLeaves, newLeaves;
  oldLeaves.reserve(tokens.size());
  newLeaves.reserve(tokens.size());
  for (const auto& t : tokens) {
    // These two checks make the derived old balance positive, which is why its leaf can use
    // MakeTokenHash directly, while the balance after may be zero and needs balanceLeaf.
    if (t.TokenValueA.Sign() <= 0) return errAmountNotPositive();
    if (t.TokenValueB.Sign() < 0) return Error::Text("token balance must not be negative");
    oldLeaves.push_back(MakeTokenHash(TokenValuePair{t.TokenID, t.TokenValueB.Add(t.TokenValueA)}));
    newLeaves.push_back(balanceLeaf(TokenValuePair{t.TokenID, t.TokenValueB}));
  }
  return verifyTokenProof(tokenProof, newLeaves, *tokenHash, &oldLeaves, &oldTokenHash);
}

Error VerifyTokensForActivateTxBlock(const TokenValues& recvTokenAmounts, const TokenValues& tokensActivated,
                                     const Digest* tokenHash, MerkleProofMulti* tokenProof,
                                     const Digest& oldTokenHash) {
  if (tokensActivated.empty()) return {};
  if (!tokenHash) return errTokenHashNil();
  if (recvTokenAmounts.size() != tokensActivated.size()) return Error::Text("mismatch num of tokens");
  std::vector<Digest> oldLeaves, newLeaves;
  size_t matches = 0;
  // Each activated token must be received exactly once: a received list
  // that names one id twice would otherwise make up for a token it lacks.
  bool eachOnce = true;
  // Leaves are pushed in the order of tokensActivated, which has to be the order of the proof; the
  // received list is searched in full for each token, so its own order does not matter.
  for (const auto& act : tokensActivated) {
    if (act.TokenValue.Sign() <= 0) return Error::Text("token balance must be positive");
    size_t own = 0;
    for (const auto& recv : recvTokenAmounts) {
      if (recv.TokenID != act.TokenID) continue;
      ++own;
      if (recv.TokenValue.Sign() <= 0) return Error::Text("sent amount must be positive");
      // The balance before is the new balance less the received amount: 10 after receiving 4 means
      // 6 before. A result of zero gives a blank old leaf, the case of a token held for the first
      // time.
      TokenValuePair before{act.TokenID, act.TokenValue.Sub(recv.TokenValue)};
      if (before.TokenValue.Sign() < 0) return Error::Text("base token balance cannot be negative");
      oldLeaves.push_back(balanceLeaf(before));
      newLeaves.push_back(MakeTokenHash(act));
      ++matches;
    }
    if (own != 1) eachOnce = false;
  }
  // The match count alone is not enough: activated {X, Y} against received {X, X} gives two
  // matches for two tokens, yet X was met twice and Y never.
  if (matches != tokensActivated.size() || !eachOnce) return Error::Text("num of tokens mismatch");
  return verifyTokenProof(tokenProof, newLeaves, *tokenHash, &oldLeaves, &oldTokenHash);
}

Error VerifyTokensForContractTxBlock(const TokenValues& oldTokens, const TokenValues& tokens, const Digest* tokenHash,
                                     MerkleProofMulti* tokenProof, const Digest& oldTokenHash) {
  if (tokens.empty()) return {};
  if (!tokenHash) return errTokenHashNil();
  std::vector<Digest> oldLeaves, newLeaves;
  auto [n, err] = types::EnumMergedOrderedTokenLists(
      oldTokens, tokens, static_cast<int>(oldTokens.size()), static_cast<int>(tokens.size()),
      [&](int i, int j, int) -> Error {
        if ((i >= 0 && oldTokens[i].TokenValue.Sign() < 0) || (j >= 0 && tokens[j].TokenValue.Sign() < 0))
          return Error::Text("token balance cannot be negative");
        // Equal amounts push no leaf. If every token is equal, both leaf lists stay empty, and a
        // null proof then passes only when the token hash has not moved.
        if (i >= 0 && j >= 0 && oldTokens[i].TokenValue.Cmp(tokens[j].TokenValue) == 0) return {};
        oldLeaves.push_back(i >= 0 ? balanceLeaf(oldTokens[i]) : BlankDigest);
        newLeaves.push_back(j >= 0 ? balanceLeaf(tokens[j]) : BlankDigest);
        return {};
      });
  (void)n;
  if (err) return err;
  return verifyTokenProof(tokenProof, newLeaves, *tokenHash, &oldLeaves, &oldTokenHash);
}

Error VerifyTokensForOpenAccountTxBlock(const types::TxData* refTx, const TokenValues& createdTokens,
                                        const TokenValues& tokens, const Digest* tokenHash) {
  if (tokens.empty()) return {};
  if (!tokenHash) return errTokenHashNil();
  // A new account has no earlier state to prove against, so the whole list is compared instead:
  // sent {A:2} and created {B:9} require exactly {A:2, B:9}, and the root is then recomputed from
  // it.
  TokenValues expected = types::AddTokenValues(types::GetSentTokenAmountsFromLeadTx(refTx), createdTokens);
  if (!expected.Equal(tokens)) return Error::Text("mismatched tokens");
  if (CalculateTokenHash(tokens) != *tokenHash) return errTokenHashMismatch();
  return {};
}

Error VerifyTokenForCreateTokenTxBlock(const TokenValuePair& token, const Digest* tokenHash,
                                       MerkleProofMulti* tokenProof, const Digest& oldTokenHash) {
  if (!tokenHash) return errTokenHashNil();
  const std::vector<Digest> newLeaves{MakeTokenHash(token)};
  // The blank old leaf ties the check to the token's absence: oldTokenHash matches only if the id
  // had no leaf in the account before.
  const std::vector<Digest> oldLeaves{BlankDigest};
  return verifyTokenProof(tokenProof, newLeaves, *tokenHash, &oldLeaves, &oldTokenHash);
}

// Each id is turned back into the address it was made from and compared with the creator over the
// full id length. One failing id refuses the whole list; an empty list passes.
bool VerifyTokenCreatorRelationship(const types::Address& creator, const IndexedTokenValues& createdTokens,
                                    const std::vector<TokenID>& idTable) {
  for (const auto& c : createdTokens) {
    // The id is a copy, so the bytes changed below do not alter idTable, and an index past the
    // table's end takes a fresh TokenID instead of reading beyond it.
    TokenID id = c.Index < idTable.size() ? idTable[c.Index] : TokenID{};
    switch (id[23]) {
      case 4:
        id[23] = 0;
        break;
      case 5:
        // Byte 19 is free in such an id, so it is cleared before comparing: an id with 7 in byte
        // 19 and 5 in byte 23 is compared as 0 and 2, the form of a contract's address.
        id[19] = 0;
        id[23] = 2;
        break;
      default:
        return false;
    }
    if (std::memcmp(id.data(), creator.data(), id.size()) != 0) return false;
  }
  return true;
}

}  // namespace qc::ledger::token
