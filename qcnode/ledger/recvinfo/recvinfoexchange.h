// Receive-info exchange records: what nodes of a shard send each other to
// compare, repair and move receive lists.
//
//   RecvInfoKey            52 bytes naming one transfer entry: receiver (24),
//                          sender (24), key height (4, signed big-endian);
//                          the key type of the receive-info IBLT.
//   RecvInfoHashList       count (u16), then per element key (52), hash (8).
//   RecvInfoHashListDiff   More: count (u16) and positions (u16 each); Diff:
//                          count (u16), per element position (u16) and entry;
//                          Less: count (u16), per element receiver (24) and
//                          entry. Entries are written as their confirmed
//                          clone at hashRound. An absent diff is three zero
//                          counts.
//   RecvDiffList keys          receivers (u16), per receiver address (24) and
//                          senders (u16), per sender address (24) and heights
//                          (u16), each height (4, signed).
//   RecvInfoIbltDiff       the Diff entries, then the Less entries, in key
//                          order; no counts and no keys (the reader already
//                          holds the key sets).
//   RecvInfoListSnapshot   receivers (i32), per receiver in address order its
//                          address (24) and its lists.
//   AccountRecvList        one receiver's lists.
//   AccountRecvListProof   Merkle proof, confirmedRound (4), confirmingRound (4).
//   DistributedRounds      count (u16); when not 0 each round (4), then
//                          inclPrunedR (1).
// Every u16 count bounds its list to 65,535 elements: writers refuse longer
// lists ("too many elements for a 16-bit count"). Readers check every count
// against the bytes left before allocating and build fresh records.
//
// Snapshots share records: a snapshot either refers to the map it was made
// from or owns copies, and a merge stores or completes the records of the
// merged snapshots in place.
//
// Used on the node's processing thread only; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ledger/recvinfo/recvinfodef.h"

namespace qc::ledger::recvinfo {

inline constexpr size_t RecvInfoKeySize = 52;
// The most elements a list with a u16 count carries.
inline constexpr size_t RecvInfoMaxCount16 = 65535;

struct RecvInfoKey : std::array<uint8_t, RecvInfoKeySize>, types::core::detail::DigestOps<RecvInfoKey> {
  using DigestOps<RecvInfoKey>::Xor;
  bool operator==(const RecvInfoKey&) const = default;
  auto operator<=>(const RecvInfoKey&) const = default;
};

RecvInfoKey createRecvInfoKey(const Address& receiver, const Address& sender, TxHeight height);
// (receiver, sender, height).
std::tuple<Address, Address, TxHeight> splitKey(const RecvInfoKey& key);
inline int Compare(const RecvInfoKey& a, const RecvInfoKey& b) { return a.Compare(b); }

// ---------------------------------------------------------------------------
// Hash lists.

struct RecvInfoKeyHash {
  RecvInfoKey key{};
  ShortDigest hash{};
};

struct RecvInfoHashList;

class recvInfoHashListIterator {
 public:
  explicit recvInfoHashListIterator(const RecvInfoHashList* r) : r(r) {}
  // Advances; whether an element is there.
  bool Next();
  const RecvInfoKey& GetKey() const;
  const ShortDigest& GetData() const { return GetHash(); }
  const ShortDigest& GetHash() const;
  const RecvInfoKeyHash& GetNode() const;

 private:
  const RecvInfoHashList* r;
  int pos = -1;
};

// Ascending by key.
struct RecvInfoHashList {
  std::vector<RecvInfoKeyHash> list;

  recvInfoHashListIterator Begin() const { return recvInfoHashListIterator(this); }
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct rihlDiff {
  uint16_t i = 0;
  TxRecvInfoPtr txi;
};
struct rihlLess {
  Address receiver{};
  TxRecvInfoPtr txi;
};

struct RecvInfoHashListDiff {
  RoundNum hashRound = 0;  // not written
  std::vector<uint16_t> More;
  std::vector<rihlDiff> Diff;
  std::vector<rihlLess> Less;

  // Entries are written as their cloneConfirmedInfo at hashRound; an entry
  // without one fails ("no confirmed entry to write").
  Error Write(Writer& w) const;
  // Whether every list fits its 16-bit count (Write refuses one that does
  // not). More and Diff name positions of the asker's hash list, which holds
  // at most that many; Less holds what the asker lacks, which has no bound.
  bool FitsCounts() const;
  Error Read(ByteReader& r);
};
// Three zero counts for an absent diff.
Error WriteRecvInfoHashListDiff(Writer& w, const RecvInfoHashListDiff* d);

// ---------------------------------------------------------------------------
// Key sets.

using TxiMap = std::map<TxHeight, TxRecvInfoPtr>;  // an entry is absent until filled

struct RecvDiffList {
  std::map<Address, std::map<Address, TxiMap>> receivers;

  bool empty() const { return receivers.empty(); }
  void add(const Address& receiver, const Address& sender, TxHeight height);
  Error WriteKey(Writer& w) const;
  // Adds every key read (with an absent entry); keys already there are kept.
  Error ReadKey(ByteReader& r);
  using EnumFn = std::function<Error(const Address& receiver, const Address& sender, TxHeight height,
                                     const TxRecvInfoPtr& entry, TxiMap& txis)>;
  // Receivers, senders and heights ascending (also without `ordered`); the
  // first error stops the walk.
  Error enumerate(bool ordered, const EnumFn& fn);
};
// A zero count for an absent set.
Error WriteDiffListKey(Writer& w, const RecvDiffList* d);

// The answers to an IBLT difference. `ri` yields the answering holder's
// receive-list entry for (receiver, sender, height), none when it has none.
struct RecvInfoIbltDiff {
  using EntryLookup = std::function<TxRecvInfoPtr(const Address& receiver, const Address& sender, TxHeight height)>;
  EntryLookup ri;
  std::shared_ptr<RecvDiffList> More;  // not written
  std::shared_ptr<RecvDiffList> Diff;
  std::shared_ptr<RecvDiffList> Less;
  RoundNum hashRound = 0;

  // Errors: "replying txi by iblt must not be nil", "replying confirmedTxi
  // by iblt must not be nil" (also raised as "s.Diff: %s" / "s.Less: %s").
  Error Write(Writer& w) const;
  // One entry per key of Diff, then of Less, into the keys' slots; an entry
  // whose sender or key height is not its slot's fails the read ("iblt entry
  // does not match its key") and leaves that slot empty.
  Error Read(ByteReader& r);
};
RecvInfoIbltDiff GenerateRecvInfoListIbltSnapshot(RecvInfoIbltDiff::EntryLookup ri, std::shared_ptr<RecvDiffList> diff,
                                                  std::shared_ptr<RecvDiffList> less, RoundNum round);

// ---------------------------------------------------------------------------
// Snapshots.

struct RecvInfoListSnapshot {
  std::shared_ptr<AccountRecvInfoMap> accountInfos;

  // Merges the other snapshot's lists into this one (records of `other` are
  // stored or completed in place); returns this snapshot.
  RecvInfoListSnapshot& Merge(const RecvInfoListSnapshot* other);
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};
using RecvInfoListSnapshotPtr = std::shared_ptr<RecvInfoListSnapshot>;
// A zero count for an absent snapshot.
Error WriteRecvInfoListSnapshot(Writer& w, const RecvInfoListSnapshot* s);

// With deepCopy a snapshot owning a DeepCopy of every record; without, one
// that refers to `m` itself (valid while `m` lives).
RecvInfoListSnapshotPtr CreateRecvInfoListSnapshot(AccountRecvInfoMap& m, bool deepCopy);
RecvInfoListSnapshotPtr CreateConfirmedRecvInfoListSnapshot(const AccountRecvInfoMap& m, RoundNum confirmingRound,
                                                            bool excludeTxRecvInfos);
RecvInfoListSnapshotPtr CreateUnconfirmedRecvInfoListSnapshot(const AccountRecvInfoMap& m, RoundNum confirmingRound);

// Union of two ordered lists with one merged element per key.
TxRecvInfos unionTxRecvInfos(const TxRecvInfos& a, const TxRecvInfos& b);
IncentiveRecvInfos unionIncentiveRecvInfos(const IncentiveRecvInfos& a, const IncentiveRecvInfos& b);
// a completed from b in place (lead, VM state absent or hashed in a; follow absent in a).
TxRecvInfoPtr selectAndMergeTxi(const TxRecvInfoPtr& a, const TxRecvInfoPtr& b);
IncentiveRecvInfoPtr selectAndMergeIncentive(const IncentiveRecvInfoPtr& a, const IncentiveRecvInfoPtr& b);

struct RecvSnapshot {
  RecvInfoListSnapshotPtr snapshot;
  RecvInfoListSnapshotPtr unhashedSnapshot;
  int count = 0;
};
using RecvSnapshots = std::vector<RecvSnapshot>;
RecvInfoListSnapshotPtr MergeDistributedSnapshots(const RecvSnapshots& s);

// ---------------------------------------------------------------------------
// One account's lists and their proof.

struct AccountRecvList {
  AccountRecvInfoPtr accountInfo;

  // Three empty lists for an absent accountInfo.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct AccountRecvListProof {
  types::MerkleProof Proof;
  RoundNum confirmedRound = 0;
  RoundNum confirmingRound = 0;

  // Whether the lists' receiver-tree root, folded through Proof, gives
  // checkHash (the receive hash of the sending shard's round state of
  // confirmingRound).
  bool VerifyRecvList(const AccountRecvList& recvInfos, const Digest& checkHash) const;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

// ---------------------------------------------------------------------------
// Rounds of a distributed sync.

struct DistributedRounds {
  std::vector<RoundNum> rounds;  // ascending
  int count = 0;                 // sum of the round counts (not written)
  bool inclPrunedR = false;

  RoundNum From() const { return rounds.empty() ? 0 : rounds.front(); }
  RoundNum To() const { return rounds.empty() ? 0 : rounds.back(); }
  int GetCount() const { return static_cast<int>(rounds.size()); }
  const std::vector<RoundNum>& GetRounds() const { return rounds; }
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};
// A zero count for an absent record.
Error WriteDistributedRounds(Writer& w, const DistributedRounds* d);

struct SyncRound {
  RoundNum round = 0;
  bool received = false;
  RecvInfoListSnapshotPtr snapshot;
};

struct SyncRounds {
  RoundNum prunedRound = 0;
  std::vector<SyncRound> srs;  // ascending by round
  RecvInfoListSnapshotPtr mergedSnapshot;

  void SetPrunedRound(RoundNum round) { prunedRound = round; }
  // 0 for an index outside the list.
  RoundNum GetRound(int index) const {
    return index >= 0 && index < GetCount() ? srs[static_cast<size_t>(index)].round : 0;
  }
  int GetCount() const { return static_cast<int>(srs.size()); }
  int CalculateUnreceivedCount() const;
  int CalculateUnreceivedRoundCount() const;
  // 0 for an index not below the count.
  int GetRoundCountAt(int index) const;
  DistributedRounds GenerateDistributedRounds(int from, int to) const;
  // "no round to update as received" for a round not in the list.
  Error SetReceivedRounds(const std::vector<RoundNum>& rounds, const RecvSnapshots& snapshots);
  void Merge(const RecvInfoListSnapshotPtr& snapshot);
  void MergeAllReceivedInfo();
  void RecallReusableInfo(const SyncRounds* previous);
  std::string MakePrintString() const;
};
// -1 for an absent record.
int GetCount(const SyncRounds* s);
int CalculateUnreceivedCount(const SyncRounds* s);

}  // namespace qc::ledger::recvinfo
