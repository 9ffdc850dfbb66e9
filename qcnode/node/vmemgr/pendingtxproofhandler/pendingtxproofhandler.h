// Notices from other shards whose proofs are newer than this node's view of
// the shard (error 57 "outdated rs"), parked per shard and tried again when a
// newer round state of that shard arrives.
//
// T offers GetAddr() (the account whose transactions the entity proves) and
// GetTxHeight() (the height of the first of them). Entities are tried in
// (address, height) order; within one pass a second entity with the same
// (address, height) as a verified one is dropped unseen.
//
// One thread (the node's) uses a handler; no locks.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::node::vmemgr::pendingtxproofhandler {

inline constexpr int ErrCodeOutdatedRs = 57;

template <class T>
class PendingTxProofHandler {
 public:
  using Ptr = std::shared_ptr<T>;
  using VerifyFn = std::function<std::pair<bool, Error>(types::ShardNum, const Ptr&)>;
  using OnVerifiedFn = std::function<Error(const Ptr&)>;
  using CheckExpireFn = std::function<bool(const Ptr&)>;

  void Add(types::ShardNum shard, Ptr proof) { pending[shard].push_back(std::move(proof)); }

  void Process(types::ShardNum shard, bool skipDuplicatedEntity, const VerifyFn& verify,
               const OnVerifiedFn& onVerified) {
    std::vector<Ptr> list;
    if (!take(shard, list)) return;
    std::set<std::pair<types::Address, types::TxHeight>> handled;
    for (auto& e : list) {
      auto key = std::make_pair(e->GetAddr(), e->GetTxHeight());
      if (skipDuplicatedEntity && handled.count(key)) continue;
      auto [ok, err] = verify(shard, e);
      if (err && err.code() == ErrCodeOutdatedRs) {
        pending[shard].push_back(e);
      } else if (!err && ok) {
        (void)onVerified(e);
        handled.insert(key);
      }
    }
  }

  void Clear(types::ShardNum shard, const CheckExpireFn& checkExpire) {
    std::vector<Ptr> list;
    if (!take(shard, list)) return;
    for (auto& e : list) {
      if (!checkExpire(e)) pending[shard].push_back(e);
    }
  }

  // Entities waiting for the shard, in their current order.
  const std::vector<Ptr>* Pending(types::ShardNum shard) const {
    auto it = pending.find(shard);
    return it == pending.end() ? nullptr : &it->second;
  }

 private:
  static bool entityLess(const Ptr& a, const Ptr& b) {
    int c = a->GetAddr().Compare(b->GetAddr());
    if (c != 0) return c < 0;
    return a->GetTxHeight() < b->GetTxHeight();
  }
  bool take(types::ShardNum shard, std::vector<Ptr>& out) {
    auto it = pending.find(shard);
    if (it == pending.end()) return false;
    out = std::move(it->second);
    pending.erase(it);
    if (!std::is_sorted(out.begin(), out.end(), entityLess)) std::sort(out.begin(), out.end(), entityLess);
    return true;
  }

  std::unordered_map<types::ShardNum, std::vector<Ptr>> pending;
};

}  // namespace qc::node::vmemgr::pendingtxproofhandler
