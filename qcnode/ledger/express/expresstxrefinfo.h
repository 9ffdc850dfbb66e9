// Express-transfer references: one record per source transfer that some
// express transfer (TX_TRANSFER_COIN_EXPRESS) spends from, with the express
// transfers that depend on it (its referrers) and, once decided, the round at
// which the source was found confirmed or rejected and the proofs that
// decided it. Records live in the shard table "xtxrf".
//
// The decided records form a chain of per-round nodes, newest first. The
// hash of the chain for round N is the ExpressTxRefHash of the shard round
// state whose NextRound is N:
//   leaf of a key      BLAKE2b-256(key form (36 bytes) || positive (1 byte))
//   key-set root       ReduceDigestArray over the leaves in key order
//   node hash          Sum(Sum(H(round as 4 bytes), key-set root), link)
//   link               the fixed link, else the older node's hash, else zero
//   GetHash(N)         the node hash of the newest node below N; zero when none
// A prune keeps, as the fixed link of the oldest node it keeps, the hash of
// the part it cuts away. That link is stored beside the records (key
// "~bottom": round, then link) so that the chain hashes alike after a
// restart.
//
// Rooms it includes: ledger/recvinfo, ledger/store (the table "xtxrf") and
// ledger/world. Ownership: the holder (ExpressTxRefInfoHolder, one per
// ledger, owned by the Ledger) owns its records and chain nodes; records
// are shared with callers.
//
// Refusals go to the assertion function and processing goes on; all on the
// node's processing thread, no locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/recvinfo/recvinfodef.h"
#include "ledger/store/ledgerproof.h"
#include "ledger/store/shardstorage.h"
#include "ledger/world/worldinfo_rsview.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger {

using types::Address;
using types::AddrTxPair;
using types::ByteReader;
using types::Digest;
using types::RefTxInfo;
using types::RoundNum;
using types::ShardNum;
using types::TxPtr;
using types::Writer;
}  // namespace qc::ledger

namespace qc::ledger::express {

// The smallest written AddrTxPair: an address and the smallest transaction form.
inline constexpr uint64_t ExpressReferrerMinSize = 68;

// A proof out of a shard's round chain that a source was decided there.
struct ExpressTxRefProof {
  ShardNum Shard = 0;
  RoundNum Round = 0;  // NextRound of the round state whose ExpressTxRefHash it leads to
  types::MerkleProof Proof;
  bool Positive = false;  // confirmed; else rejected

  bool Verify(const RefTxInfo& key, const Digest& goal) const;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct ExpressTxRefProofs {
  std::shared_ptr<ExpressTxRefProof> RefList;
  std::shared_ptr<store::ShardTxProofWithNegativeInfo> ShardTx;
};

// Referrer order: sender bytes, then height, then link hash bytes.
int _compareAddrTxPair(const AddrTxPair& a, const AddrTxPair& b);

struct ExpressTxRefInfo {
  RefTxInfo Key;
  TxPtr Tx;
  RoundNum Confirmed = 0;
  RoundNum Rejected = 0;
  std::vector<AddrTxPair> Referrers;  // sorted by _compareAddrTxPair, no duplicates
  ExpressTxRefProofs Proofs;

  bool IsDecided() const { return Confirmed != 0 || Rejected != 0; }
  bool IsDecidedBefore(RoundNum r) const { return (Confirmed != 0 && Confirmed < r) || (Rejected != 0 && Rejected < r); }
  // Whether Key names Tx: its height and the first 8 bytes of its link hash.
  bool KeyMatchesTx() const;

  // Inserts the referrers not yet present; true when one was added.
  bool AddReferrers(const std::vector<AddrTxPair>& list);
  // Removes the referrers present; true when one was removed.
  bool removeReferrers(const std::vector<AddrTxPair>& list);

  // (error, positive): error 57 "outdated rs", "proof verification failed
  // (ref list)", "proof verification failed (shard tx, neg)", "proof
  // verification failed (shard tx)" or "not checked".
  std::pair<Error, bool> CheckProofs(world::IShardRSView& wi) const;

  // The form in which records travel in ledger sync.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};
using ExpressTxRefInfoPtr = std::shared_ptr<ExpressTxRefInfo>;

// The address digest of proofs against an account hash: the 24 address bytes
// followed by 8 zero bytes.
Digest ExpressAddrDigest(const Address& addr);

// ---- the round chain ----
struct hashedInfo {
  RefTxInfo key;
  bool positive = false;
};

struct confirmedKeys {
  std::vector<hashedInfo> keys;  // by key, no duplicates

  std::vector<Digest> leaves() const;
  Digest CalculateHash() const;
  // The proof of the key's leaf to the key-set root; none without the key.
  std::optional<types::MerkleProof> GenerateProof(const RefTxInfo& key) const;
  int find(const RefTxInfo& key) const;
};

struct hashedRefInfo {
  RoundNum round = 0;
  confirmedKeys confirmed;
  std::optional<Digest> fixedLink;
  std::shared_ptr<hashedRefInfo> prev;

  // Caches; dropped by ResetHash.
  mutable std::optional<Digest> cachedRoot;
  mutable std::optional<Digest> cachedHash;
  void ResetHash() const {
    cachedRoot.reset();
    cachedHash.reset();
  }
  Digest keyRoot() const;
  Digest roundHash() const;
};
using HashedRefInfoPtr = std::shared_ptr<hashedRefInfo>;

Digest ExpressKeyLeaf(const RefTxInfo& key, bool positive);

class ExpressTxRefInfoHolder {
 public:
  ExpressTxRefInfoHolder() = default;
  ExpressTxRefInfoHolder(const ExpressTxRefInfoHolder&) = delete;
  ExpressTxRefInfoHolder& operator=(const ExpressTxRefInfoHolder&) = delete;

  // Without a table nothing is written or deleted (a scratch holder).
  void Reset(store::ExpressTxRefStorage* table);
  void SetTag(const int* tag) { Tag = tag; }

  void AddTx(const Address& owner, const TxPtr& tx, std::vector<AddrTxPair> referrers);
  void SetConfirmedRound(const RefTxInfo& key, RoundNum round);
  void SetRejectedRound(const RefTxInfo& key, RoundNum round);
  void RemoveReferrer(const RefTxInfo& key, const AddrTxPair& referrer);

  Digest GetHash(RoundNum round) const;
  std::optional<types::MerkleProof> GenerateProof(RoundNum round, const RefTxInfo& key) const;
  std::pair<RoundNum, Digest> GetHashedBottomInfo() const;
  void SetHashedBottomInfo(RoundNum round, const Digest& link);

  std::vector<ExpressTxRefInfoPtr> GetConfirmedDataBefore(RoundNum round) const;
  std::vector<ExpressTxRefInfoPtr> GetCurrentDataAfter(RoundNum round) const;
  bool RestoreConfirmedDataBefore(RoundNum round, const Digest& hash, const std::vector<ExpressTxRefInfoPtr>& records,
                                  RoundNum bottomRound, const Digest& bottomLink);
  void AddCurrentDataAfter(RoundNum round, const std::vector<ExpressTxRefInfoPtr>& records);

  ExpressTxRefInfoPtr GetInfo(const RefTxInfo& key) const;
  TxPtr GetTx(const RefTxInfo& key) const;
  Error AreAllRefTxsConfirmed(const RefTxInfo& key) const;
  void ForEach(const std::function<void(const ExpressTxRefInfoPtr&)>& callback);

  int indexOf(const RefTxInfo& key) const;
  void insertToHashed(RoundNum round, const RefTxInfo& key, bool positive);

  // (same, entry) of a referrer's transfer in its receiver's receive list.
  using RecvInfoLookup = std::function<std::pair<bool, recvinfo::TxRecvInfoPtr>(const Address& sender, const TxPtr& tx)>;
  void prune(RoundNum latestValidatedRound, RoundNum pruneRound, ShardNum ownShard, const RecvInfoLookup& lookup);

  Error writeInfoToStorage(const ExpressTxRefInfo& info);
  Error writeStorage(int pos);
  // (records read, keys found, error).
  std::tuple<int, int, Error> readStorage();

  const std::vector<ExpressTxRefInfoPtr>& Records() const { return indexed; }
  // The holder as text: the hashed sets newest first with their keys, then
  // the indexed records. Only the verb 'v' is known; any other writes
  // nothing and is reported through the assertion function.
  void Format(std::string& out, char verb) const;
  const HashedRefInfoPtr& Head() const { return hashed; }

  const int* Tag = nullptr;

 private:
  void setDecision(const RefTxInfo& key, RoundNum round, bool positive);
  void insertIndexed(const ExpressTxRefInfoPtr& info);
  void rebuildHashed();
  // Writes or deletes the stored bottom link as the chain has it now.
  void persistBottom();
  HashedRefInfoPtr oldest() const;

  HashedRefInfoPtr hashed;
  std::vector<ExpressTxRefInfoPtr> indexed;
  store::ExpressTxRefStorage* storage = nullptr;
};

// The asking side of a sync of the decided part up to a goal round state
// (NextRound goalRound, ExpressTxRefHash goalHash): the answer is rebuilt in
// a scratch holder first, and the holder restores it only when the scratch
// chain meets the goal. "received incorrect data, receivedHash:%.4x,
// goalHash:%.4x"; "failed to restore data".
Error RestoreConfirmedDataFromPeer(ExpressTxRefInfoHolder& h, RoundNum goalRound, const Digest& goalHash,
                                   const std::vector<ExpressTxRefInfoPtr>& records, RoundNum bottomRound,
                                   const Digest& bottomLink);

}  // namespace qc::ledger::express

namespace qc::ledger {
// The room's names as the ledger's users know them.
using express::ExpressReferrerMinSize;
using express::ExpressTxRefProof;
using express::ExpressTxRefProofs;
using express::_compareAddrTxPair;
using express::ExpressTxRefInfo;
using express::ExpressTxRefInfoPtr;
using express::ExpressAddrDigest;
using express::hashedInfo;
using express::confirmedKeys;
using express::hashedRefInfo;
using express::HashedRefInfoPtr;
using express::ExpressKeyLeaf;
using express::ExpressTxRefInfoHolder;
using express::RestoreConfirmedDataFromPeer;
}  // namespace qc::ledger
