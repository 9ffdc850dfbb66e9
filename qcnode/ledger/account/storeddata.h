// Stored data of accounts: the stored-data hash is the root of a small
// bitwise Merkle-Patricia trie keyed by label (most significant bit of the
// 32-bit label first) whose leaves are H(Label, PrevHeight) of each label's
// latest write; blank sides pass through when hashes combine. Post-data
// transactions carry the new hash and a multi-proof from the old root.
//
// The held-account chain (the node's own accounts) is reached through
// IStoredDataChain, which the held-account code implements.
//
// On the node's processing thread; no locks.
#pragma once

#include <map>
#include <vector>

#include "ledger/account/accounts.h"
#include "types/assets/merkle.h"
#include "util/mpt/mpt.h"

namespace qc::ledger::account {

using types::Address;
using types::MerkleProofMulti;
using types::RoundNum;
using types::StoredDataInfo;
using types::TxHeight;

Digest MakeStoredDataHash(const StoredDataInfo& info);

struct StoredDataDigestTraits {
  static int KeyBitAt(const TxHeight& k, int64_t i) {
    if (i < 0 || i >= 32) return 0;
    return static_cast<int>((static_cast<uint32_t>(k) >> (31 - i)) & 1u);
  }
  static int64_t KeyBitLimit(const TxHeight&) { return 32; }
  static std::pair<int64_t, int> KeyDiffPos(const TxHeight& a, const TxHeight& b, int64_t s, int64_t l) {
    for (int64_t i = s; i < l; ++i)
      if (KeyBitAt(a, i) != KeyBitAt(b, i)) return {i, KeyBitAt(a, i)};
    return {l, 0};
  }
  static bool KeyEqual(const TxHeight& a, const TxHeight& b) { return a == b; }
  static Digest GetNodeDataHash(const Digest& d, void*) { return d; }
  static bool HashEqual(const Digest& a, const Digest& b) { return a == b; }
  static Digest HashCombine(const Digest& a, const Digest& b) { return AccountHashCombine{}(a, b); }
};

using StoredDataTrie = util::mpt::MerklePatriciaTrie<TxHeight, Digest, Digest, StoredDataDigestTraits>;

std::unique_ptr<StoredDataTrie> buildStaticStoredDataTrie(const std::vector<TxHeight>& labels,
                                                          const std::vector<Digest>& hashes);
MerkleProof generateProofFromStoredDataTrie(StoredDataTrie& trie, TxHeight label, bool skipBlank);
MerkleProofMulti generateMultiProofFromStoredDataTrie(StoredDataTrie& trie, const std::vector<TxHeight>& labels);

// A held account's chain, as the stored-data operations read it.
class IStoredDataChain {
 public:
  virtual ~IStoredDataChain() = default;
  virtual const Address& Addr() const = 0;
  // The last transaction whose round is before the round (none).
  virtual TxPtr TxBeforeRound(RoundNum round) = 0;
  virtual TxPtr GetPrevTx(const TxPtr& tx) = 0;
  virtual TxPtr GetTx(TxHeight height) = 0;
};

// Label -> previous height of each label's latest write with data.
std::map<TxHeight, TxHeight> getStoredDataList(IStoredDataChain& held, RoundNum round);
std::vector<StoredDataInfo> sortStoredDataList(const std::map<TxHeight, TxHeight>& list);
TxHeight getStoredDataHeightByLabel(IStoredDataChain& held, RoundNum round, TxHeight label);

std::tuple<MerkleProofMulti, Digest, Error> makeStoredDataProofToUpdate(Accounts& accounts, RoundNum round,
                                                                        IStoredDataChain& held,
                                                                        const StoredDataInfo& updated);
Error verifyStoredDataForPostDataTxBlock(const StoredDataInfo& updated, const Digest* hash,
                                         const MerkleProofMulti* proof);
std::pair<MerkleProofMulti, Error> makeLatestStoredDataProof(Accounts& accounts, IStoredDataChain& held,
                                                             const StoredDataInfo& touched);

}  // namespace qc::ledger::account
