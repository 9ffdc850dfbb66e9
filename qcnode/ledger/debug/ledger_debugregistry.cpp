// The ledger side of the debug registry and the records a ledger reads and
// writes (see ledger_debugregistry.h; the checks that use it are
// LedgerDebug's, ledger_debug_nodes.cpp).
#include "ledger/debug/ledger_debugregistry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "ledger/account/accountsmpt.h"
#include "ledger/directory/directory.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::ledger::debug {

using account::AccountMPTSnapshot;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using types::Address;
using types::Digest;
using types::KeyAddress;
using types::RoundNum;

namespace {

// A node's record: what it registered, and what it last proposed.
struct ledgerDebugLink {
  Address host{};
  std::string nodeID;
  std::weak_ptr<LedgerDebug> ledger;
  DebugPoster post;
  std::shared_ptr<AccountMPTSnapshot> snapshot;
  std::shared_ptr<directory::DirectorySnapshot> dirSnapshot;
};

std::map<int64_t, ledgerDebugLink>& g_ledgerDebugLinks() {
  static std::map<int64_t, ledgerDebugLink> links;
  return links;
}

template <class K>
int regKeyCompare(const K& a, const K& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

template <class K>
util::gutil::CompareLists regCompare(util::gutil::Iterator<K, Digest>& first,
                                     util::gutil::Iterator<K, Digest>& second) {
  return util::gutil::Compare(first, second, regKeyCompare<K>,
                              [](util::gutil::Iterator<K, Digest>& a, util::gutil::Iterator<K, Digest>& b) {
                                return a.GetHash() == b.GetHash();
                              });
}

}  // namespace

// ---- registry ----

void DebugSetHost(int64_t tag, const Address& host, const std::string& nodeID) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return;
  std::unique_lock lock(world::DebugRegistryMutex());
  ledgerDebugLink& rec = g_ledgerDebugLinks()[tag];
  rec.host = host;
  rec.nodeID = nodeID;
}

void DebugSetLedger(int64_t tag, const std::shared_ptr<LedgerDebug>& ledger, DebugPoster post) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return;
  std::unique_lock lock(world::DebugRegistryMutex());
  ledgerDebugLink& rec = g_ledgerDebugLinks()[tag];
  rec.ledger = ledger;
  rec.post = std::move(post);
}

std::vector<int64_t> DebugRegisteredTags() {
  std::vector<int64_t> tags;
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return tags;
  std::shared_lock lock(world::DebugRegistryMutex());
  for (const auto& [tag, rec] : g_ledgerDebugLinks()) tags.push_back(tag);
  return tags;
}

std::optional<DebugNodeIdentity> DebugGetNodeIdentity(int64_t tag) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return std::nullopt;
  std::shared_lock lock(world::DebugRegistryMutex());
  auto it = g_ledgerDebugLinks().find(tag);
  if (it == g_ledgerDebugLinks().end()) return std::nullopt;
  return DebugNodeIdentity{it->second.host, it->second.nodeID, !it->second.ledger.expired()};
}

std::optional<int64_t> DebugFindHostTag(const Address& host, bool largest) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return std::nullopt;
  std::optional<int64_t> found;
  std::shared_lock lock(world::DebugRegistryMutex());
  for (const auto& [tag, rec] : g_ledgerDebugLinks()) {
    if (rec.host != host) continue;
    found = tag;
    if (!largest) break;
  }
  return found;
}

bool DebugCallOnNode(int64_t tag, std::function<void(LedgerDebug&)> fn) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO || !fn) return false;
  std::weak_ptr<LedgerDebug> ledger;
  DebugPoster post;
  {
    std::shared_lock lock(world::DebugRegistryMutex());
    auto it = g_ledgerDebugLinks().find(tag);
    if (it == g_ledgerDebugLinks().end() || !it->second.post) return false;
    ledger = it->second.ledger;
    post = it->second.post;
  }
  if (ledger.expired()) return false;
  // The ledger is taken again on the node's thread: the node may have
  // swapped or closed it meanwhile.
  return post([ledger, fn = std::move(fn)] {
    if (std::shared_ptr<LedgerDebug> l = ledger.lock()) fn(*l);
  });
}

// ---- what a node proposed ----

void DebugSetProposedSnapshot(int64_t tag, std::shared_ptr<AccountMPTSnapshot> snapshot) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return;
  std::unique_lock lock(world::DebugRegistryMutex());
  g_ledgerDebugLinks()[tag].snapshot = std::move(snapshot);
}

void DebugSetProposedDirSnapshot(int64_t tag, std::shared_ptr<directory::DirectorySnapshot> snapshot) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return;
  std::unique_lock lock(world::DebugRegistryMutex());
  g_ledgerDebugLinks()[tag].dirSnapshot = std::move(snapshot);
}

std::shared_ptr<AccountMPTSnapshot> DebugGetProposedSnapshot(int64_t tag) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return nullptr;
  std::shared_lock lock(world::DebugRegistryMutex());
  auto it = g_ledgerDebugLinks().find(tag);
  return it == g_ledgerDebugLinks().end() ? nullptr : it->second.snapshot;
}

std::shared_ptr<directory::DirectorySnapshot> DebugGetProposedDirSnapshot(int64_t tag) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return nullptr;
  std::shared_lock lock(world::DebugRegistryMutex());
  auto it = g_ledgerDebugLinks().find(tag);
  return it == g_ledgerDebugLinks().end() ? nullptr : it->second.dirSnapshot;
}

// ---- comparisons ----

util::gutil::CompareLists DebugCompareSnapshotByAddress(util::gutil::Iterator<Address, Digest>& first,
                                                        util::gutil::Iterator<Address, Digest>& second) {
  return regCompare(first, second);
}

util::gutil::CompareLists DebugCompareSnapshotByKeyAddress(util::gutil::Iterator<KeyAddress, Digest>& first,
                                                           util::gutil::Iterator<KeyAddress, Digest>& second) {
  return regCompare(first, second);
}

std::vector<DebugEntry<Address>> DebugAccountEntries(const AccountMPTSnapshot& s) {
  std::vector<DebugEntry<Address>> out;
  for (const account::AccountLeaf& leaf : s.Leaves()) out.push_back({leaf.key, leaf.hash, leaf.key});
  return out;
}

}  // namespace qc::ledger::debug
