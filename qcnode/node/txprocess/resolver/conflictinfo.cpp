/*
 * Keeps the rival transaction chains of an account, counts the votes between them and keeps the
 * receivers' marks in step with what is held. ConflictBook owns one ConflictInfo per account; the
 * record knows nothing of marks and only returns what it cut, and the book passes that to its
 * unmark callback. Transactions must therefore be added and removed through the book, since a
 * direct call on the record changes no mark. Votes gather in the record's election, and
 * ChooseChain turns them into a chain index when asked.
 */
#include "node/txprocess/resolver/conflictinfo.h"

#include <algorithm>

#include "ledger/account/pivotstate.h"
#include "ledger/roundstate/epochstate.h"
#include "types/core/constants.h"

namespace qc::node::txprocess::resolver {

std::optional<types::Digest> LinkHashOf(const types::TxPtr& tx) {
  if (!tx) return std::nullopt;
  auto h = types::CalculateLinkHash(tx.get());
  if (!h.ok()) return std::nullopt;
  return *h;
}

bool HasFlexSign(const types::TxPtr& tx) { return tx && tx->GetSignature() != nullptr; }
bool HasVSign(const types::TxPtr& tx) { return tx && tx->GetVSignature() != nullptr; }

types::Currency ConflictVoteWeight(const types::Address& owner, const types::Address& voter,
                                   const types::Currency* stake) {
  const types::Currency& base = stake ? *stake : types::Currency_1;
  // With a stake of 7, a voter of the owner's class weighs 7000 and another voter 7. Only the low
  // four bits of the first byte count, so 0x13 and 0x03 are of one class.
  return TaskClass16(owner) == TaskClass16(voter) ? base.MulI64(1000) : base;
}

const ledger::account::PivotState* VoteStakePivotState(const ledger::roundstate::EpochState& epochs,
                                                       types::RoundNum winnerRound) {
  // With check rounds 30, 20, 10 and a winner of round 25 this gives the state of 20. The result
  // is borrowed from the epoch state's list, not owned by the caller.
  for (const ledger::account::PivotStatePtr& p : epochs.pivotStates)
    if (p && p->checkRound <= winnerRound) return p.get();
  return nullptr;
}

bool VoteAggregator::AddVoteInfo(const types::Address& voter, const types::TxPtr& tx, uint64_t seq) {
  auto it = votes_.find(voter);
  if (it != votes_.end()) {
    // An equal seq is refused too, so a voter can't change a choice without raising it. A voter's
    // first vote is taken with any seq, 0 included.
    if (it->second.Seq >= seq) return false;
    it->second.Seq = seq;
    it->second.Tx = tx;
    return true;
  }
  votes_.emplace(voter, VoteInfo{voter, tx, seq});
  return true;
}

const VoteInfo* VoteAggregator::GetVoteInfo(const types::Address& voter) const {
  auto it = votes_.find(voter);
  return it == votes_.end() ? nullptr : &it->second;
}

void VoteAggregator::ClearVSigTxVote() {
  for (auto it = votes_.begin(); it != votes_.end();) {
    if (HasVSign(it->second.Tx))
      it = votes_.erase(it);
    else
      ++it;
  }
}

void ElectionInfo::CheckNClearVSigTxVote() {
  // Does nothing until Winner is set, so the winner must be assigned before this call.
  if (Winner && !HasVSign(Winner)) Votes.ClearVSigTxVote();
}

bool ConflictInfo::HaveTx(const types::TxPtr& tx) const {
  if (!tx) return false;
  for (const auto& c : chains_)
    for (const auto& t : c)
      if (types::IsSameTx(t.get(), tx.get())) return true;
  // Waiting transactions are keyed by height, so one bucket is enough to search.
  auto it = unpushed_.find(tx->Height);
  if (it != unpushed_.end())
    for (const auto& t : it->second)
      if (types::IsSameTx(t.get(), tx.get())) return true;
  return false;
}

bool ConflictInfo::AddTx(const types::TxPtr& tx) {
  // The HaveTx check keeps a transaction in one place of the record, which lets the book mark it
  // once and unmark it once.
  if (!tx || tx->Height < height_ || HaveTx(tx)) return false;
  if (tx->Height == height_) {
    chains_.push_back(TxChain{tx});
    // Descendants may have arrived before this first transaction, so the waiting ones are tried at
    // once.
    linkAllInUnpushedTx(chains_.size() - 1, tx->Height);
    return true;
  }
  // The transaction's index in its chain. In a record at height 4, one of height 6 needs a chain
  // of exactly two elements, 4 and 5. A chain that already has an element at that height isn't
  // forked: a second child of the same parent goes to unpushed_.
  const auto want = static_cast<size_t>(static_cast<int64_t>(tx->Height) - height_);
  for (size_t i = 0; i < chains_.size(); ++i) {
    auto& c = chains_[i];
    if (c.size() != want) continue;
    auto link = LinkHashOf(c.back());
    if (link && *link == tx->PrevLink) {
      c.push_back(tx);
      linkAllInUnpushedTx(i, tx->Height);
      return true;
    }
  }
  unpushed_[tx->Height].push_back(tx);
  return true;
}

// Grows the chain from its element at height h until no waiting transaction names the last one as
// its parent. With 4 and 5 in the chain and 6 waiting, the call with h = 5 appends 6, then finds
// nothing for 7 and stops.
void ConflictInfo::linkAllInUnpushedTx(size_t chain, types::TxHeight h) {
  for (;;) {
    auto& c = chains_[chain];
    const int64_t i = static_cast<int64_t>(h) - height_;
    if (i < 0 || static_cast<size_t>(i) >= c.size()) return;
    // Keeps h + 1 below from overflowing.
    if (h == INT32_MAX) return;
    auto it = unpushed_.find(h + 1);
    if (it == unpushed_.end()) return;
    auto link = LinkHashOf(c[static_cast<size_t>(i)]);
    if (!link) return;
    auto& waiting = it->second;
    auto w = std::find_if(waiting.begin(), waiting.end(), [&](const types::TxPtr& t) { return t->PrevLink == *link; });
    if (w == waiting.end()) return;
    // Copied into the chain before the erase, which invalidates `w`. Dropping an empty bucket ends
    // `it` and `waiting` as well, so the next turn looks them up afresh.
    c.push_back(*w);
    waiting.erase(w);
    if (waiting.empty()) unpushed_.erase(it);
    ++h;
  }
}

// The result points into chains_, so don't keep it across a call that adds or removes chains.
const TxChain* ConflictInfo::GetTxChain(const types::TxPtr& tx) const {
  if (!tx) return nullptr;
  const int64_t i = static_cast<int64_t>(tx->Height) - height_;
  if (i < 0) return nullptr;
  for (const auto& c : chains_)
    if (static_cast<size_t>(i) < c.size() && types::IsSameTx(c[static_cast<size_t>(i)].get(), tx.get())) return &c;
  return nullptr;
}

// The link is the hash of the element at h itself, so a child's height minus one and its PrevLink
// find the chain holding its parent. That chain may already run past h.
const TxChain* ConflictInfo::GetTxChainFromHeightAndLink(types::TxHeight h, const types::Digest& link) const {
  const int64_t i = static_cast<int64_t>(h) - height_;
  if (i < 0) return nullptr;
  for (const auto& c : chains_) {
    if (static_cast<size_t>(i) >= c.size()) continue;
    auto l = LinkHashOf(c[static_cast<size_t>(i)]);
    if (l && *l == link) return &c;
  }
  return nullptr;
}

// Searches the chains only; a transaction still waiting in unpushed_ stays there and the result is
// empty.
std::vector<types::TxPtr> ConflictInfo::RemoveTx(const types::TxPtr& tx) {
  std::vector<types::TxPtr> cut;
  if (!tx) return cut;
  const int64_t i = static_cast<int64_t>(tx->Height) - height_;
  if (i < 0) return cut;
  for (auto it = chains_.begin(); it != chains_.end(); ++it) {
    auto& c = *it;
    const auto ui = static_cast<size_t>(i);
    if (ui >= c.size() || !types::IsSameTx(c[ui].get(), tx.get())) continue;
    cut.assign(c.begin() + static_cast<std::ptrdiff_t>(ui), c.end());
    c.resize(ui);
    // No chain may stay empty, because ConflictTxList and ChooseChain read front() unchecked. The
    // erase ends the iterator, so the loop must stop here.
    if (c.empty()) chains_.erase(it);
    break;
  }
  return cut;
}

std::vector<types::TxPtr> ConflictInfo::ConflictTxList() const {
  std::vector<types::TxPtr> out;
  out.reserve(chains_.size());
  for (const auto& c : chains_) out.push_back(c.front());
  return out;
}

std::vector<types::TxPtr> ConflictInfo::AllTxs() const {
  std::vector<types::TxPtr> out;
  for (const auto& c : chains_) out.insert(out.end(), c.begin(), c.end());
  for (const auto& [h, l] : unpushed_) out.insert(out.end(), l.begin(), l.end());
  return out;
}

size_t ConflictInfo::UnpushedCount() const {
  size_t n = 0;
  for (const auto& [h, l] : unpushed_) n += l.size();
  return n;
}

int ConflictInfo::ChooseChain(const std::function<types::Currency(const types::Address& voter)>& weight,
                              const CompareFn& onCompare) const {
  if (chains_.empty()) return -1;
  std::vector<types::Currency> totals(chains_.size());
  std::vector<std::optional<types::TxSignKey>> heads;
  for (const auto& c : chains_) {
    auto k = types::GetTxSignKey(*c.front());
    // A head without a sign key keeps its slot, so that heads, totals and chains_ share their
    // indexes; it can match no vote.
    heads.push_back(k.ok() ? std::optional<types::TxSignKey>(*k) : std::nullopt);
  }
  for (const auto& [voter, v] : election_.Votes.Votes()) {
    if (!v.Tx) continue;
    auto key = types::GetTxSignKey(*v.Tx);
    if (!key.ok()) continue;
    for (size_t i = 0; i < chains_.size(); ++i) {
      // Votes are matched against chain heads only, so a vote must name a chain's first
      // transaction to count.
      if (heads[i] && *heads[i] == *key) {
        totals[i].Add_Set(weight(voter));
        break;
      }
    }
  }
  size_t best = 0;
  for (size_t i = 0; i < chains_.size(); ++i) {
    if (onCompare) onCompare(best, totals[best], i, totals[i]);
    if (totals[i].Cmp(totals[best]) > 0) best = i;
  }
  return static_cast<int>(best);
}

}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
types::TxPtr PreferFlexSigned(const types::TxPtr& held, const types::TxPtr& tx1, const types::TxPtr& tx2) {
  // No held transaction also means no preference; when both competitors qualify, tx1 wins.
  if (!held || HasFlexSign(held)) return nullptr;
  if (HasFlexSign(tx1)) return tx1;
  if (HasFlexSign(tx2)) return tx2;
  return nullptr;
}
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {

ConflictInfo* ConflictBook::Get(const types::Address& owner) {
  auto it = map_.find(owner);
  return it == map_.end() ? nullptr : it->second.get();
}

ConflictInfo* ConflictBook::Get(const types::Address& owner, types::TxHeight h) {
  ConflictInfo* c = Get(owner);
  return c && c->Height() == h ? c : nullptr;
}

bool ConflictBook::IsInConflict(const types::Address& owner, types::TxHeight h) const {
  auto it = map_.find(owner);
  // A record at height 4 puts 5 in conflict but not 3. A confirmed record can stay in the book
  // without counting.
  return it != map_.end() && it->second->Height() <= h && !it->second->Election().IsConfirmed;
}

ConflictInfo& ConflictBook::Open(const types::Address& owner, types::TxHeight h) {
  Erase(owner);
  auto& slot = map_[owner];
  slot = std::make_unique<ConflictInfo>(owner, h);
  return *slot;
}

bool ConflictBook::AddTx(ConflictInfo& rec, const types::TxPtr& tx) {
  // Marking comes after the record accepts, so a refused duplicate is not marked twice.
  if (!rec.AddTx(tx)) return false;
  if (mark_) mark_(rec.Owner(), tx);
  return true;
}

void ConflictBook::RemoveTx(ConflictInfo& rec, const types::TxPtr& tx) {
  for (const auto& t : rec.RemoveTx(tx))
    if (unmark_) unmark_(rec.Owner(), t);
}

void ConflictBook::unmarkAll(const ConflictInfo& rec) {
  if (!unmark_) return;
  for (const auto& t : rec.AllTxs()) unmark_(rec.Owner(), t);
}

void ConflictBook::Erase(const types::Address& owner, bool unmark) {
  auto it = map_.find(owner);
  if (it == map_.end()) return;
  // The record leaves the map before the callbacks run, so a callback that looks up the owner no
  // longer finds it, while the local pointer keeps its transactions alive.
  std::unique_ptr<ConflictInfo> rec = std::move(it->second);
  map_.erase(it);
  if (unmark) unmarkAll(*rec);
}

void ConflictBook::Clear() {
  auto old = std::move(map_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly before the callbacks
  // run.
  map_.clear();
  for (const auto& [owner, rec] : old) unmarkAll(*rec);
}

// Returns copies, so a caller can erase records while walking the list.
std::vector<types::Address> ConflictBook::Owners() const {
  std::vector<types::Address> out;
  out.reserve(map_.size());
  for (const auto& [owner, rec] : map_) out.push_back(owner);
  return out;
}

}  // namespace qc::node::txprocess::resolver
