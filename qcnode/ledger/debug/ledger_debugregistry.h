// The ledger side of the debug registry: per node of the process (keyed by
// its tag) the host, the node id, the node's current ledger (its
// diagnostics part), the account snapshot it last proposed, and the way to
// run a call on that node's processing thread; with it the cross-node
// checks that compare what one node holds with what another holds for the
// same round are LedgerDebug's (ledger_debug.h), which asks through it.
//
// Everything is behind world::ENABLE_LEDGER_DEBUG_INFO (the registry) and,
// for the checks, types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW; both are off
// and nothing in the system turns them on. With them off every hook returns
// after one flag test and allocates nothing; callers on production paths use
// the QC_LEDGER_DEBUG_REGISTRY macro, which tests the switch before any
// argument is built.
//
// Threads: the registry sits under one readers-writer lock, held only for a
// lookup or a store. A node's ledger is read only on that node's own thread:
// a check asks the other node through the poster that node registered (its
// processing thread runs the call on its next tick) for plain values, and
// the answer comes back the same way to the asking node, which compares.
// Nothing is read across threads directly; a node that is gone, or that
// registered no poster, is skipped.
//
// Rooms it includes: ledger/world (the registry's switch and lock). The
// registry holds each node's ledger weakly and owns the records it keeps
// (host, node id, poster, last proposed snapshots).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/world/debuginfo.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/gutil/dbgutil.h"

// Runs the statement only while the debug registry is on; the statement's
// arguments are not built otherwise.
#define QC_LEDGER_DEBUG_REGISTRY(stmt)                      \
  do {                                                      \
    if (::qc::ledger::world::ENABLE_LEDGER_DEBUG_INFO) [[unlikely]] { stmt; } \
  } while (0)

namespace qc::ledger::account {
class AccountMPTSnapshot;
}
namespace qc::ledger::directory {
struct DirectorySnapshot;
}

namespace qc::ledger::debug {

class LedgerDebug;

// Hands a call to a node's processing thread (run on its next tick); false
// when the node no longer takes calls.
using DebugPoster = std::function<bool(std::function<void()>)>;

// ---- registry writes (each made by the node on its own thread) ----
void DebugSetHost(int64_t tag, const types::Address& host, const std::string& nodeID);
// The node's current ledger (held weakly: the registry keeps no ledger
// alive) and its poster.
void DebugSetLedger(int64_t tag, const std::shared_ptr<LedgerDebug>& ledger, DebugPoster post);

// The snapshots a node last proposed (its accounts and its directory), kept
// for the checks of other nodes; none while the registry is off or before
// one is kept.
void DebugSetProposedSnapshot(int64_t tag, std::shared_ptr<account::AccountMPTSnapshot> snapshot);
void DebugSetProposedDirSnapshot(int64_t tag, std::shared_ptr<directory::DirectorySnapshot> snapshot);
std::shared_ptr<account::AccountMPTSnapshot> DebugGetProposedSnapshot(int64_t tag);
std::shared_ptr<directory::DirectorySnapshot> DebugGetProposedDirSnapshot(int64_t tag);

// The registered tags in ascending order (none while the registry is off).
std::vector<int64_t> DebugRegisteredTags();
// The host and node id of a tag's record.
struct DebugNodeIdentity {
  types::Address host{};
  std::string nodeID;
  bool hasLedger = false;
};
std::optional<DebugNodeIdentity> DebugGetNodeIdentity(int64_t tag);

// The tag of a node registered with that host: the largest such tag, or
// the first one met (the smallest); none while the registry is off.
std::optional<int64_t> DebugFindHostTag(const types::Address& host, bool largest);

// Runs fn with the tag's ledger on that node's thread; false when the
// registry is off, the tag has no live ledger or its poster refuses.
bool DebugCallOnNode(int64_t tag, std::function<void(LedgerDebug&)> fn);

// Asks node `otherTag` for a value computed on its thread from its ledger,
// then hands the value to `ours` on node `ownTag`'s thread with that node's
// ledger. False when the question could not be posted; an answer that
// cannot be posted back is dropped.
template <class R>
bool DebugAskNode(int64_t ownTag, int64_t otherTag, std::function<R(LedgerDebug&)> theirs,
                  std::function<void(LedgerDebug&, R)> ours) {
  return DebugCallOnNode(otherTag,
                         [ownTag, theirs = std::move(theirs), ours = std::move(ours)](LedgerDebug& other) mutable {
                           auto value = std::make_shared<R>(theirs(other));
                           (void)DebugCallOnNode(ownTag, [value, ours = std::move(ours)](LedgerDebug& own) {
                             ours(own, std::move(*value));
                           });
                         });
}

// ---- key-ordered merge comparison ----
// One entry of a key-ordered list: key, its 32-byte hash and its data.
template <class K>
struct DebugEntry {
  K key{};
  types::Digest hash{};
  std::any data;
};
// An iterator over such a list (the list is kept by the iterator).
template <class K>
class DebugEntryIterator final : public util::gutil::Iterator<K, types::Digest> {
 public:
  explicit DebugEntryIterator(std::vector<DebugEntry<K>> entries) : entries_(std::move(entries)) {}
  std::any GetData() override { return entries_[pos_ - 1].data; }
  const types::Digest& GetHash() override { return entries_[pos_ - 1].hash; }
  const K& GetKey() override { return entries_[pos_ - 1].key; }
  std::any GetNode() override { return entries_[pos_ - 1].hash; }
  bool Next() override {
    if (pos_ >= entries_.size()) return false;
    ++pos_;
    return true;
  }

 private:
  std::vector<DebugEntry<K>> entries_;
  size_t pos_ = 0;
};

// The six lists of two iterators walked side by side: keys compared
// bytewise (unsigned), entries with equal keys equal when their hashes are.
util::gutil::CompareLists DebugCompareSnapshotByAddress(util::gutil::Iterator<types::Address, types::Digest>& first,
                                                        util::gutil::Iterator<types::Address, types::Digest>& second);
util::gutil::CompareLists DebugCompareSnapshotByKeyAddress(
    util::gutil::Iterator<types::KeyAddress, types::Digest>& first,
    util::gutil::Iterator<types::KeyAddress, types::Digest>& second);

// The accounts of a snapshot as address-ordered entries (data: the address).
std::vector<DebugEntry<types::Address>> DebugAccountEntries(const account::AccountMPTSnapshot& s);

}  // namespace qc::ledger::debug

namespace qc::ledger {
// The room's names as the ledger's users know them.
using debug::DebugAccountEntries;
using debug::DebugAskNode;
using debug::DebugCallOnNode;
using debug::DebugCompareSnapshotByAddress;
using debug::DebugCompareSnapshotByKeyAddress;
using debug::DebugEntry;
using debug::DebugEntryIterator;
using debug::DebugFindHostTag;
using debug::DebugGetNodeIdentity;
using debug::DebugNodeIdentity;
using debug::DebugPoster;
using debug::DebugRegisteredTags;
using debug::DebugSetHost;
using debug::DebugSetLedger;
}  // namespace qc::ledger
