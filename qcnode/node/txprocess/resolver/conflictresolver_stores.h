// The small stores of the conflict resolver: the arrival memory, the
// proposal-message store, and the bounded stores of early conflict votes and
// of transactions waiting to be pushed.
//
// The proposal-message store files every proposal under the hash of its whole
// written form (its signature included): a copy with another signature is
// another message, so a forged copy can neither take the place of the genuine
// proposal nor make it fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "node/txprocess/resolver/conflictinfo.h"
#include "node/txprocess/resolver/conflictinfomsg.h"
#include "types/core/digest.h"
#include "util/dupchk/dupchecker.h"

namespace qc::node::txprocess::resolver {

using LocalTime = int64_t;  // nanoseconds

inline constexpr LocalTime TxMsgHashLifeTime = 20'000'000'000;
inline constexpr int64_t ArrivalMemoryTime = 60'000'000'000;
inline constexpr int64_t ArrivalStepTime = 5'000'000'000;

struct DigestHashFn {
  size_t operator()(const types::Digest& d) const {
    size_t v = 0;
    std::memcpy(&v, d.data(), sizeof v);
    return v;
  }
};

// Arrival keys of transactions with one byte of flags each, forgotten after
// 55 to 60 s of network time.
class ArrivalMemory {
 public:
  void Init(int64_t now) { checker_.Init(now, ArrivalMemoryTime, ArrivalStepTime); }
  // Advances to now; (remembered with the bit, arrival key).
  std::pair<bool, types::Digest> DidArriveRecently(int64_t now, const types::TxData& tx, uint8_t bit);
  void AddArrivalTx(const types::Digest& key, uint8_t bit);

 private:
  util::dupchk::DuplicationChecker<types::Digest, uint8_t, DigestHashFn> checker_;
};

// The arrival key of a transaction: over its signature with round and time
// stamp when signed, else over its signed hash.
types::Digest ArrivalKeyOf(const types::TxData& tx);

enum TxMsgHashState : int32_t {
  TxMsgAccepted = 1,
  TxMsgSignFailed = 2,
  // This node checked the proposer's signature itself.
  TxMsgVerified = 4,
};

struct TxMsgHash {
  types::Digest MsgKey{};  // hash of the whole message, signature included
  types::Digest TxHash{};  // link hash of its transaction
  int32_t State = 0;
  LocalTime LifeTime = 0;
};

class TxMsgHashStore {
 public:
  // Adds state bits to the message's entry (made when absent) and renews it
  // for 20 s.
  Error Add(const MsgProposeTx& msg, int32_t state, LocalTime now);
  bool Has(const MsgProposeTx& msg, int32_t state) const;
  // A failed proposal of this very transaction, and no accepted one of it:
  // a forged copy that came first does not block the genuine proposal.
  bool HasSignFailOfTx(const types::Address& owner, const types::TxData& tx) const;
  // Whether a failure notice for `msg` may undo the push of its
  // transaction: only when no other proposal of the same transaction was
  // accepted and this node did not verify one itself.
  bool MayRewindOnFailure(const MsgProposeTx& msg) const;
  void RemoveTimeout(LocalTime now);
  void Clear() { map_.clear(); }
  size_t KeyCount() const { return map_.size(); }

 private:
  std::map<types::TxKey, std::vector<TxMsgHash>, TxKeyLessFn> map_;
};

// Conflict votes for heights without a conflict record. Bounded in keys and
// voters; entries go after their age limit.
class PendingVoteStore {
 public:
  static constexpr size_t MaxKeys = 4096;
  static constexpr size_t MaxVotersPerKey = 1024;
  static constexpr LocalTime MaxAge = 240'000'000'000;  // two rounds

  // The sequence rule; false when refused or when the store is full.
  bool Add(const types::TxKey& key, const types::Address& voter, const types::TxPtr& tx, uint64_t seq, LocalTime now);
  const VoteAggregator* Get(const types::TxKey& key) const;
  // Removes and returns the votes of the key (for a record opened now).
  std::optional<VoteAggregator> Take(const types::TxKey& key);
  void RemoveOld(LocalTime now);
  size_t Size() const { return map_.size(); }

 private:
  struct Entry {
    VoteAggregator Votes;
    LocalTime Since = 0;
  };
  std::map<types::TxKey, Entry, TxKeyLessFn> map_;
};

// Transactions that wait for their parent before they can be pushed.
struct NonPushedTxInfo {
  types::TxPtr Tx;
  std::shared_ptr<types::HSMT::JumpLinkProof> JumpLinkProof;
  LocalTime Since = 0;
};

class NonPushedTxStore {
 public:
  // A bound on what peers can park here, above what a loaded shard parks at
  // once: at the end of a round each host activates every transfer its
  // accounts received in it and sends those activations in one burst, and
  // a peer that gets an account's entries out of order parks the children
  // until the parent lands (some 9,000 at once on each node of a four-node
  // shard at 250 transfers/s). A refused entry is lost to this node, which
  // then differs from the round state and syncs its accounts. Some 70 MB
  // when full.
  static constexpr size_t MaxTxs = 131072;
  static constexpr size_t MaxPerKey = 8;
  static constexpr LocalTime MaxAge = 300'000'000'000;

  // `maxTxs`: the bound (a smaller one for tests).
  explicit NonPushedTxStore(size_t maxTxs = MaxTxs) : maxTxs_(maxTxs) {}

  // False when the same transaction waits already or the store is full.
  bool Add(const types::Address& owner, const types::TxPtr& tx, std::shared_ptr<types::HSMT::JumpLinkProof> proof,
           LocalTime now);
  // The waiting transaction at (owner, height) whose link hash is `link`.
  const NonPushedTxInfo* Find(const types::Address& owner, types::TxHeight h, const types::Digest& link) const;
  // Every waiting entry, lowest key first (owner, then height).
  std::vector<std::pair<types::Address, NonPushedTxInfo>> All() const;
  void Remove(const types::Address& owner, const types::TxData& tx);
  void RemoveOld(LocalTime now);
  void Clear() {
    map_.clear();
    count_ = 0;
  }
  size_t Size() const { return count_; }

 private:
  std::map<types::TxKey, std::list<NonPushedTxInfo>, TxKeyLessFn> map_;
  size_t maxTxs_;
  size_t count_ = 0;
  // No entry is older than this (exact after each walk of RemoveOld): a full
  // store whose oldest entry has not aged out is not walked on every Add.
  LocalTime oldest_ = 0;
};

}  // namespace qc::node::txprocess::resolver
