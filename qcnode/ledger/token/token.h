// Token proofs: the token hash of an account and the multi-leaf proofs that
// let any node check a change of token balances against it.
//
// An account's token hash is the root of a bitwise Merkle-Patricia trie over
// the 192 bits of each TokenID (bit 0 = the top bit of byte 0); a leaf's hash
// is MakeTokenHash of (id, amount), an inner node's hash combines its two
// sides and passes one side through when the other is blank. A token whose
// balance is zero, or that is absent, has the blank digest on its side, so
// one trie and one proof cover the balances before and after a change.
//
// The makers (called when a transaction is built) walk the account's
// balances and the change together in token-id order, build the trie in
// memory, prove the changed leaves with one MerkleProofMulti and check the
// proof against the old token hash before returning it. The verifiers
// (called when a transaction is applied) rebuild the changed leaves from the
// transaction's lists and check the carried proof against the previous and
// the carried token hash. Every list is ascending by token id.
//
// Everything here is a pure function of its arguments: each call builds its
// own trie and drops it. A verifier writes the recomputed join hashes into
// the proof it is given (the form in which a made proof is carried), so a
// proof is checked by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/assets/tokenlist.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "util/mpt/mpt.h"

namespace qc::ledger::token {

using types::Digest;
using types::MerkleProof;
using types::MerkleProofMulti;
using types::TokenID;
using types::TokenValuePair;
using types::TokenValues;
using types::TokenValueABs;
using types::IndexedTokenValues;

// The traits of the token trie: the stored value is the leaf hash itself.
struct TokenDigestTraits {
  static Digest GetNodeDataHash(const Digest& v, void* /*arg*/) { return v; }
  static Digest HashCombine(const Digest& h1, const Digest& h2);
  static bool HashEqual(const Digest& h1, const Digest& h2) { return h1 == h2; }
  static int KeyBitAt(const TokenID& k, int64_t index) {
    if (index < 0 || index > 191) return 0;
    return (k[static_cast<size_t>(index / 8)] >> (7 - index % 8)) & 1;
  }
  static int64_t KeyBitLimit(const TokenID&) { return 192; }
  static std::pair<int64_t, int> KeyDiffPos(const TokenID& k1, const TokenID& k2, int64_t nStart, int64_t nLimit) {
    return util::mpt::GetDiffPos(KeyBitAt, k1, k2, nStart, nLimit);
  }
  static bool KeyEqual(const TokenID& k1, const TokenID& k2) { return k1 == k2; }
};

using TokenTrie = util::mpt::MerklePatriciaTrie<TokenID, Digest, Digest, TokenDigestTraits>;

// What a maker returns: the proof of the changed leaves (none when nothing
// needs proving), the new token hash and, for the addition and subtraction,
// one (id, amount moved, balance after) entry per changed token.
struct TokenProofResult {
  std::shared_ptr<MerkleProofMulti> Proof;
  Digest TokenHash{};
  TokenValueABs Tokens;
};

// BLAKE2b-256 of the token id (24 bytes) followed by the amount's wire form.
Digest MakeTokenHash(const TokenValuePair& tvp);
// The root of the token trie over every pair of the list (a zero amount is
// hashed like any other); the blank digest for an empty list.
Digest CalculateTokenHash(const TokenValues& tokens);

// The balances after adding the (positive) amounts, with their proof.
Result<TokenProofResult> MakeTokenProofAfterAddition(const TokenValues& tokenBalances, const TokenValues& tokenAmounts,
                                                     const Digest& oldTokenHash);
// The balances after subtracting the (positive, covered) amounts.
Result<TokenProofResult> MakeTokenProofAfterSubtraction(const TokenValues& tokenBalances,
                                                        const TokenValues& tokenAmounts, const Digest& oldTokenHash);
// The proof of a change from one full list of balances to another; a zero
// balance counts as absent on both sides. No Tokens list.
Result<TokenProofResult> MakeTokenProofAfterChange(const TokenValues& tokenBalances,
                                                   const TokenValues& newTokenBalances, const Digest& oldTokenHash);
// The addition of the token amounts that the lead transaction sends.
Result<TokenProofResult> MakeTokenProofFromRefTx(const TokenValues& tokenBalances, const Digest& oldTokenHash,
                                                 const types::TxData* refTx);

// The check of a block that spends tokens: tokens holds (id, amount spent,
// balance after).
Error VerifyTokensForCommonTxBlock(const TokenValueABs& tokens, const Digest* tokenHash, MerkleProofMulti* tokenProof,
                                   const Digest& oldTokenHash);
// The check of a block that receives tokens: tokensActivated holds the new
// balances of the received tokens.
Error VerifyTokensForActivateTxBlock(const TokenValues& recvTokenAmounts, const TokenValues& tokensActivated,
                                     const Digest* tokenHash, MerkleProofMulti* tokenProof, const Digest& oldTokenHash);
// The check of a contract's block against its full old and new lists.
Error VerifyTokensForContractTxBlock(const TokenValues& oldTokens, const TokenValues& tokens, const Digest* tokenHash,
                                     MerkleProofMulti* tokenProof, const Digest& oldTokenHash);
// The check of a block that opens an account: the tokens are what refTx
// sends plus the created tokens, and hash to tokenHash.
Error VerifyTokensForOpenAccountTxBlock(const types::TxData* refTx, const TokenValues& createdTokens,
                                        const TokenValues& tokens, const Digest* tokenHash);
// The check of a block that creates one token (absent before).
Error VerifyTokenForCreateTokenTxBlock(const TokenValuePair& token, const Digest* tokenHash,
                                       MerkleProofMulti* tokenProof, const Digest& oldTokenHash);
// Whether every created token id belongs to the creator: class 4 ids are the
// user's address with byte 23 set to 4; class 5 ids are a contract's address
// (byte 19 zero, class 2) with byte 19 free and byte 23 set to 5.
bool VerifyTokenCreatorRelationship(const types::Address& creator, const IndexedTokenValues& createdTokens,
                                    const std::vector<TokenID>& idTable);

// ---------------------------------------------------------------------------
// Building blocks, exposed for tests and benchmarks.

// A trie over a pool of exactly as many nodes as keys; key i gets value i.
// The keys are distinct.
std::unique_ptr<TokenTrie> buildStaticTokenTrie(const std::vector<TokenID>& keyArray,
                                                const std::vector<Digest>& valueArray);
// The proof of one leaf, from the leaf up; with skipBlank blank siblings are
// left out.
Result<MerkleProof> generateProofFromTokenTrie(TokenTrie& trie, const TokenID& key, bool skipBlank);
// The single proofs of the keys joined, in the given order.
MerkleProofMulti generateMultiProofFromTokenTrie(TokenTrie& trie, const std::vector<TokenID>& keyArray);
// Checks the proof against the old root with the old leaves (join slots set
// back) and then against the new root with the new leaves (join slots left
// holding the recomputed hashes). Without a proof the two roots must be
// equal.
Error verifyTokenProof(MerkleProofMulti* tokenProof, const std::vector<Digest>& hashArray, const Digest& tokenHash,
                       const std::vector<Digest>* oldHashArray, const Digest* oldTokenHash);

}  // namespace qc::ledger::token
