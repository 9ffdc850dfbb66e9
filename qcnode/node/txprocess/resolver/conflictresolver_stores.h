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
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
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
  // A parent this node asked for, or one that a waiting entry needs: never
  // let go for room.
  bool Needed = false;
};

// The store of waiting transactions, kept per account in height order.
//
// An account's waiting entries form runs above its chain in the ledger; only
// the entries at or below the chain's next height can move, so a pass over
// the store (Work) reads each account's chain height once, tries those
// entries lowest first (a pushed entry lets its child move in the same
// pass) and asks for the parent of each run's lowest entry, and leaves every
// other entry untouched: its cost is the accounts it holds, the entries that
// can move and the runs that lack a parent, not the store's size.
//
// The bound never refuses an entry that a waiting run needs (its parent) or
// a parent this node asked for; when the store is full it lets go of the
// entry farthest from its parent, the top of the account's run with the most
// waiting, which a peer holds and sends again: the account keeps a mark of
// the heights let go, and once its chain reaches them the pass asks the
// shard for them (an answer brings an entry and fifteen of its parents).
// A mark ages as an entry does: MaxAge after the last entry let go into it,
// it goes, asked for or not. Marks of accounts with nothing waiting are at
// most an eighth of the bound; past it the oldest of them goes for the
// newest. Entries let go and marks dropped are counted (Stats) and the
// resolver logs them.
class NonPushedTxStore {
 public:
  // A bound on what peers can park here, above what a loaded shard parks at
  // once: at the end of a round each host activates every transfer its
  // accounts received in it and sends those activations in one burst, and
  // a peer that gets an account's entries out of order parks the children
  // until the parent lands (some 9,000 at once on each node of a four-node
  // shard at 250 transfers/s, 148,000 at the 2,000 step of the ceiling run
  // before the proposer sent its jump-link entries whole). Some 70 MB when
  // full.
  static constexpr size_t MaxTxs = 131072;
  static constexpr size_t MaxPerKey = 8;
  static constexpr LocalTime MaxAge = 300'000'000'000;
  // Entries a run needs may pass the bound by an eighth of it when nothing
  // else can go; accounts that only hold a mark of entries let go, at most
  // an eighth of the bound (the oldest mark goes for a new one).
  static constexpr size_t OverBoundShare = 8;
  // A mark's entries are asked for again at most this often.
  static constexpr LocalTime AskAgainTime = 6'000'000'000;

  // `maxTxs`: the bound (a smaller one for tests).
  explicit NonPushedTxStore(size_t maxTxs = MaxTxs) : maxTxs_(maxTxs) {}
  void SetBound(size_t maxTxs) { maxTxs_ = maxTxs; }
  size_t Bound() const { return maxTxs_; }

  // True when the entry waits now; false when the same transaction waits
  // already (`needed` then marks it needed) or the store refused it
  // (counted in Stats().Refused). `needed`: a parent this node asked for.
  bool Add(const types::Address& owner, const types::TxPtr& tx, std::shared_ptr<types::HSMT::JumpLinkProof> proof,
           LocalTime now, bool needed = false);
  // The waiting transaction at (owner, height) whose link hash is `link`.
  const NonPushedTxInfo* Find(const types::Address& owner, types::TxHeight h, const types::Digest& link) const;
  // Every waiting entry, lowest key first (owner, then height).
  std::vector<std::pair<types::Address, NonPushedTxInfo>> All() const;
  void Remove(const types::Address& owner, const types::TxData& tx);
  // Drops the entries older than MaxAge (counted in Stats().Expired) and
  // the marks whose last entry let go is older than MaxAge (counted in
  // Stats().MarksExpired); its cost is what it drops.
  void RemoveOld(LocalTime now);
  void Clear();
  size_t Size() const { return count_; }
  // Accounts with waiting entries or with a mark of entries let go.
  size_t AccountCount() const { return accounts_.size(); }

  struct Stats {
    uint64_t Refused = 0;       // offers refused and entries let go for room
    uint64_t Expired = 0;       // entries dropped after MaxAge
    uint64_t AskedAgain = 0;    // asks to the shard for entries let go
    uint64_t MarksExpired = 0;  // marks dropped after MaxAge
    uint64_t MarksLetGo = 0;    // marks dropped (or not made) for the marks' share
  };
  const Stats& Counters() const { return stats_; }

  struct PassHooks {
    // The account's next height in the ledger (its chain's height); none
    // without the account.
    std::function<std::optional<types::TxHeight>(const types::Address&)> ChainTop;
    // An entry that can no longer be pushed (its round is settled).
    std::function<bool(const NonPushedTxInfo&)> Stale;
    // Tries to push the entry: true when it leaves the store.
    std::function<bool(const types::Address&, const NonPushedTxInfo&)> Try;
    // The lowest entry of a run whose parent is neither in the ledger nor
    // waiting.
    std::function<void(const types::Address&, const NonPushedTxInfo&)> AskParent;
    // Entries let go at heights up to `h`, the one at `h` with link `link`,
    // that the account's chain has reached.
    std::function<void(const types::Address&, types::TxHeight h, const types::Digest& link)> AskAgain;
  };
  struct PassCost {
    size_t Accounts = 0;  // chain heights read
    size_t Tried = 0;     // entries tried
    size_t Asked = 0;     // parents asked for
  };
  // One pass; the hooks may add to or take from the store.
  PassCost Work(const PassHooks& hooks, LocalTime now);

 private:
  struct Slot;
  struct AgeRef {
    types::Address Owner;
    types::TxHeight Height;
    const Slot* S;
  };
  using Ages = std::multimap<LocalTime, AgeRef>;
  struct Slot {
    NonPushedTxInfo Info;
    types::Digest Link{};
    Ages::iterator Age;
  };
  // Heights let go of, at most up to High; the entry at High has HighLink.
  // Since: when the last entry was let go into it.
  struct LetGo {
    types::TxHeight Low = 0, High = 0;
    types::Digest HighLink{};
    LocalTime Since = 0;
    LocalTime AskedAt = 0;
    bool Asked = false;
  };
  struct Account {
    std::map<types::TxHeight, std::list<Slot>> Heights;
    // Heights whose height below holds no entry: the lowest of each run.
    std::set<types::TxHeight> Heads;
    size_t Count = 0;
    std::optional<LetGo> Gone;
  };
  using Accounts = std::map<types::Address, Account>;

  void insertSlot(const types::Address& owner, Account& a, types::TxHeight h, Slot s);
  // Erases the slot; the account goes too when it holds nothing more.
  void eraseSlot(Accounts::iterator a, std::map<types::TxHeight, std::list<Slot>>::iterator h,
                 std::list<Slot>::iterator s);
  void resize(const types::Address& owner, size_t before, size_t after);
  // Makes room for an offer; false when the offer itself is what goes.
  bool makeRoom(const types::Address& owner, const types::TxData& tx, bool needed, LocalTime now);
  void markGone(const types::Address& owner, types::TxHeight h, const types::Digest& link, LocalTime now);
  // Drops the account's mark (the account too when it holds nothing more).
  void dropMark(Accounts::iterator a);
  // Drops the marks older than MaxAge.
  void removeOldMarks(LocalTime now);
  void dropIfEmpty(Accounts::iterator a);

  Accounts accounts_;
  Ages ages_;
  // (count, owner) of every account with waiting entries: the longest last.
  std::set<std::pair<size_t, types::Address>> bySize_;
  size_t maxTxs_;
  size_t count_ = 0;
  // (Since, owner) of every mark, and of the marks of accounts that hold
  // nothing else: the oldest first.
  using MarkAges = std::set<std::pair<LocalTime, types::Address>>;
  MarkAges markAges_;
  MarkAges marksOnly_;
  Stats stats_;
};

}  // namespace qc::node::txprocess::resolver
