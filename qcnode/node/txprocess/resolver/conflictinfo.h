// Conflict records: the competing chains of one account at one height, the
// transactions that wait for a parent above it, and the election that keeps
// the latest vote of every voter.
//
// Every transaction that enters a record is marked as conflicting at its
// receiver; every operation that takes transactions out of a record (cutting
// a chain, replacing or dropping the record) hands them back so that the
// caller unmarks them. No mark outlives the record that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/tx/tx.h"
#include "types/tx/txbase.h"

namespace qc::ledger {
namespace roundstate {
class EpochState;
}
namespace account {
class PivotState;
}
}  // namespace qc::ledger

namespace qc::node::txprocess::resolver {

using TxChain = std::vector<types::TxPtr>;

struct TxKeyLessFn {
  bool operator()(const types::TxKey& a, const types::TxKey& b) const { return types::TxKeyLess(a, b); }
};

// One voter's latest choice.
struct VoteInfo {
  types::Address Voter{};
  types::TxPtr Tx;
  uint64_t Seq = 0;
};

class VoteAggregator {
 public:
  // A voter's choice counts only when its seq is above the one held.
  bool AddVoteInfo(const types::Address& voter, const types::TxPtr& tx, uint64_t seq);
  const VoteInfo* GetVoteInfo(const types::Address& voter) const;
  // Drops every vote for a validation-signed transaction.
  void ClearVSigTxVote();
  size_t Size() const { return votes_.size(); }
  const std::map<types::Address, VoteInfo>& Votes() const { return votes_; }

 private:
  std::map<types::Address, VoteInfo> votes_;
};

struct ElectionInfo {
  VoteAggregator Votes;
  types::TxPtr Winner;
  bool IsConfirmed = false;

  // When the winner carries no validation signature, validation-signed votes
  // stop counting.
  void CheckNClearVSigTxVote();
};

class ConflictInfo {
 public:
  ConflictInfo(const types::Address& owner, types::TxHeight height) : owner_(owner), height_(height) {}

  const types::Address& Owner() const { return owner_; }
  types::TxHeight Height() const { return height_; }
  const std::vector<TxChain>& Chains() const { return chains_; }
  ElectionInfo& Election() { return election_; }
  const ElectionInfo& Election() const { return election_; }
  bool Locked = false;

  bool HaveTx(const types::TxPtr& tx) const;
  // Files the transaction: a new chain at the conflict height, the next
  // element of the first chain it continues, else it waits for its parent.
  // False when it was already held or below the conflict height.
  bool AddTx(const types::TxPtr& tx);
  // The first chain whose element at the transaction's height is that transaction.
  const TxChain* GetTxChain(const types::TxPtr& tx) const;
  const TxChain* GetTxChainFromHeightAndLink(types::TxHeight h, const types::Digest& link) const;
  // Cuts the first chain holding the transaction before it; the cut
  // elements are returned (for unmarking). An emptied chain goes.
  std::vector<types::TxPtr> RemoveTx(const types::TxPtr& tx);
  // The first transaction of each chain, in chain order.
  std::vector<types::TxPtr> ConflictTxList() const;
  // Every transaction held, chains first, then the waiting ones by height.
  std::vector<types::TxPtr> AllTxs() const;
  size_t UnpushedCount() const;

  // Counts the votes with `weight` per vote and returns the chain index
  // whose first transaction has the strictly highest total; ties keep the
  // earlier chain; -1 with no chains.
  // onCompare (when given) sees every comparison in order: the present
  // choice's index and total, then the compared chain's, the first chain
  // compared with itself.
  using CompareFn = std::function<void(size_t choice, const types::Currency& choiceTotal, size_t chain,
                                       const types::Currency& chainTotal)>;
  int ChooseChain(const std::function<types::Currency(const types::Address& voter)>& weight,
                  const CompareFn& onCompare = nullptr) const;

 private:
  void linkAllInUnpushedTx(size_t chain, types::TxHeight h);

  types::Address owner_{};
  types::TxHeight height_ = 0;
  std::vector<TxChain> chains_;
  std::map<types::TxHeight, std::vector<types::TxPtr>> unpushed_;
  ElectionInfo election_;
};

// The task class of an address: the low four bits of its first byte.
inline int TaskClass16(const types::Address& a) { return a[0] & 0x0F; }
// A vote weighs one base unit, or the voter's vote stake when `stake` is
// given; a thousand times more for a voter of the owner's task class.
types::Currency ConflictVoteWeight(const types::Address& owner, const types::Address& voter,
                                   const types::Currency* stake = nullptr);
// The pivot state whose vote stakes weigh the votes of a conflict whose
// winner is of `winnerRound`: the first of the epoch state's list (newest
// first) whose check round is not above it; none when there is none.
const ledger::account::PivotState* VoteStakePivotState(const ledger::roundstate::EpochState& epochs,
                                                       types::RoundNum winnerRound);

// Link hash of a transaction; nullopt when it cannot be computed.
std::optional<types::Digest> LinkHashOf(const types::TxPtr& tx);
bool HasFlexSign(const types::TxPtr& tx);
bool HasVSign(const types::TxPtr& tx);

}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
// Signature precedence: when the transaction the ledger holds has no
// flexible signature, the first competitor that has one; else none.
types::TxPtr PreferFlexSigned(const types::TxPtr& held, const types::TxPtr& tx1, const types::TxPtr& tx2);
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {

// The open conflicts, one record per account, together with the conflicting
// marks of their transactions at the receivers. Every path that takes a
// transaction out of the book (a cut, a replaced or dropped record, a clear
// on a shard change) unmarks it; a mark stays only while its record holds
// the transaction.
class ConflictBook {
 public:
  using MarkFn = std::function<void(const types::Address& owner, const types::TxPtr& tx)>;
  ConflictBook(MarkFn mark, MarkFn unmark) : mark_(std::move(mark)), unmark_(std::move(unmark)) {}

  ConflictInfo* Get(const types::Address& owner);
  // The owner's record at exactly that height.
  ConflictInfo* Get(const types::Address& owner, types::TxHeight h);
  // An open (not confirmed) record at or below the height.
  bool IsInConflict(const types::Address& owner, types::TxHeight h) const;
  // Opens a record (replacing and unmarking an older one of the owner).
  ConflictInfo& Open(const types::Address& owner, types::TxHeight h);
  // Files and marks the transaction; false when the record already held it.
  bool AddTx(ConflictInfo& rec, const types::TxPtr& tx);
  // Cuts the chain at the transaction and unmarks what left.
  void RemoveTx(ConflictInfo& rec, const types::TxPtr& tx);
  // Drops the owner's record and unmarks all it held (unless its marks
  // were already withdrawn, as a settled record's are).
  void Erase(const types::Address& owner, bool unmark = true);
  // Withdraws every mark of the record (it keeps its transactions).
  void UnmarkAll(const ConflictInfo& rec) { unmarkAll(rec); }
  void Clear();
  size_t Size() const { return map_.size(); }
  std::vector<types::Address> Owners() const;

 private:
  void unmarkAll(const ConflictInfo& rec);

  MarkFn mark_;
  MarkFn unmark_;
  std::map<types::Address, std::unique_ptr<ConflictInfo>> map_;
};

}  // namespace qc::node::txprocess::resolver
