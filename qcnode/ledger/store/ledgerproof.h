// The ledger's proof records: the values with which another node, another
// shard or a client checks, against one round's account hash, what an
// account's transaction chain holds.
//
// Every proof is a MerkleProof path: from a transaction's link hash to the
// account's transaction-chain hash (sibling 1 of the address proof), and
// from the account's address digest (the 24 address bytes and 8 zero bytes)
// to the account-trie root of the round. Transaction lists are written last
// in each record, as a Count7 count and the transactions' stored forms; a
// reader refuses a count that the bytes left cannot hold at 44 bytes a
// transaction ("read overflow : %d*%d>%d").
//
// The verifiers need nothing but the record and the hashes they are given.
// Plain values; one thread works on a record at a time.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger::store {

using types::ShardNum;
using TxList = std::vector<types::TxPtr>;

// The smallest stored transaction: its 44-byte header.
inline constexpr uint64_t TxMinSize = 44;

Error writeTxList(types::Writer& w, const TxList& txs);
Error readTxList(types::ByteReader& r, TxList& txs);

// Whether the proof leads from the link hash of the last of the first
// `count` transactions to checkHash, each transaction's PrevLink being the
// link hash of the one before ("no tx", "linkHash does not match").
std::pair<bool, Error> verifyTxProof(const TxList& txs, int count, const types::MerkleProof& proof,
                                     const types::Digest& checkHash);

// A run of consecutive transactions with the proof from the last one's link
// hash to the goal: the account hash of round CheckRoundP1 - 1 (0: an instant
// proof, whose goal lies in the account's own chain).
struct TxListWithProof {
  types::Address Addr{};
  TxList Txs;
  types::MerkleProof Proof;
  types::RoundNum CheckRoundP1 = 0;

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

// What a client needs to check an account's latest stored data.
struct LatestStoredDataProof {
  types::Address Addr{};
  types::RoundNum CheckRoundP1 = 0;
  types::TxPtr Tx;
  types::MerkleProof TxProof;
  types::MerkleProofMulti LatestProof;
  TxList LatestTxs;
  types::MerkleProof LatestTxsProof;
  types::Digest SummaryDataHash{};
  types::Digest SummaryTxLink{};

  // Error 29 "invalid tx" without Tx.
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

// A run of transactions proven into one shard's account trie.
struct TxListWithShardProof {
  types::Address Addr{};
  types::MerkleProof AddrProof;  // address digest -> account-trie root; sibling 1 is the chain hash
  TxList Txs;
  types::MerkleProof TxsProof;  // last link hash -> chain hash
  types::RoundNum CheckRound = 0;

  // ("no tx", "linkHash does not match", "failed to verify addr proof",
  // "failed to verify tx proof").
  std::pair<bool, Error> Verify(const types::Digest& goalHash) const;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

// The address and transaction halves of a shard proof, without the transactions.
struct AddrTxCombinedProof {
  ShardNum Shard = 0;
  types::RoundNum Round = 0;
  types::MerkleProof Addr;
  types::MerkleProof Tx;

  static std::shared_ptr<AddrTxCombinedProof> Clone(const AddrTxCombinedProof* p);
  // Addr from addrHash to goalHash, then Tx from txHash to the chain hash.
  Error Verify(const types::Digest& addrHash, const types::Digest& txHash, const types::Digest& goalHash) const;
  // That the account holds no transaction other than the one `negative`
  // describes at `height`: the described transaction stands at the height,
  // or, below it, is the chain's head.
  Error VerifyNegative(const types::Digest& addrHash, const types::Digest& goalHash, types::TxHeight height,
                       const types::TxHashElements& negative) const;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct ShardTxProofWithNegativeInfo {
  AddrTxCombinedProof Proof;
  std::shared_ptr<types::TxHashElements> NegativeInfo;  // none for a positive proof

  bool IsNegativeProof() const { return NegativeInfo != nullptr; }
  Error Verify(const types::Digest& addrHash, const types::Digest& txHash, const types::Digest& goalHash) const {
    return Proof.Verify(addrHash, txHash, goalHash);
  }
  // "invalid negative proof" when the proof carries no negative info.
  Error VerifyNegative(const types::Digest& addrHash, const types::Digest& goalHash, types::TxHeight height) const;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

}  // namespace qc::ledger::store
