// The ledger side of the debug registry, the registry records a ledger
// reads and writes, and the cross-node account checks (see
// ledger_debugregistry.h and ledger_debug.h).
#include "ledger/debug/ledger_debugregistry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "ledger/debug/ledger_debug.h"
#include "types/switches.h"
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

int64_t regTagOf(const LedgerDebug& l) { return l.Tag ? *l.Tag : 0; }

bool regChecksOn() { return world::ENABLE_LEDGER_DEBUG_INFO && types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW; }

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

using AccountEntries = std::vector<DebugEntry<Address>>;

AccountEntries regEntriesAt(LedgerDebug& l, RoundNum round, bool& found) {
  std::shared_ptr<AccountMPTSnapshot> s = l.GetAccountsSnapshot(round);
  found = s != nullptr;
  return s ? DebugAccountEntries(*s) : AccountEntries{};
}

bool regDiffers(const util::gutil::CompareLists& r) { return !r.more.empty() || !r.less.empty() || !r.diff.empty(); }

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

void LedgerDebug::DebugSetProposedSnapshot(std::shared_ptr<AccountMPTSnapshot> snapshot) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return;
  std::unique_lock lock(world::DebugRegistryMutex());
  g_ledgerDebugLinks()[regTagOf(*this)].snapshot = std::move(snapshot);
}

void LedgerDebug::DebugSetProposedDirSnapshot(std::shared_ptr<directory::DirectorySnapshot> snapshot) {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return;
  std::unique_lock lock(world::DebugRegistryMutex());
  g_ledgerDebugLinks()[regTagOf(*this)].dirSnapshot = std::move(snapshot);
}

std::shared_ptr<AccountMPTSnapshot> LedgerDebug::DebugGetProposedSnapshot() const {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return nullptr;
  std::shared_lock lock(world::DebugRegistryMutex());
  auto it = g_ledgerDebugLinks().find(regTagOf(*this));
  return it == g_ledgerDebugLinks().end() ? nullptr : it->second.snapshot;
}

std::shared_ptr<directory::DirectorySnapshot> LedgerDebug::DebugGetProposedDirSnapshot() const {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return nullptr;
  std::shared_lock lock(world::DebugRegistryMutex());
  auto it = g_ledgerDebugLinks().find(regTagOf(*this));
  return it == g_ledgerDebugLinks().end() ? nullptr : it->second.dirSnapshot;
}

std::string LedgerDebug::DebugGetNodeId() const {
  if (!world::ENABLE_LEDGER_DEBUG_INFO) return {};
  std::shared_lock lock(world::DebugRegistryMutex());
  auto it = g_ledgerDebugLinks().find(regTagOf(*this));
  return it == g_ledgerDebugLinks().end() ? std::string() : it->second.nodeID;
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

// ---- cross-node checks ----

void DebugSnapshotCompare(int64_t tag1, int64_t tag2, RoundNum round) {
  if (!regChecksOn()) return;
  struct Theirs {
    bool found = false;
    AccountEntries entries;
  };
  (void)DebugAskNode<Theirs>(
      tag1, tag2,
      [round](LedgerDebug& other) {
        Theirs t;
        t.entries = regEntriesAt(other, round, t.found);
        return t;
      },
      [round](LedgerDebug& own, Theirs theirs) {
        bool found = false;
        AccountEntries ours = regEntriesAt(own, round, found);
        if (!found || !theirs.found) {
          util::assert::Should(false, "snapsoht is nil at round:%v", round);
          return;
        }
        DebugEntryIterator<Address> a(std::move(ours)), b(std::move(theirs.entries));
        if (regDiffers(DebugCompareSnapshotByAddress(a, b)))
          util::assert::Should(false, "Sync inconsistent detected at round:%v", round);
      });
}

bool LedgerDebug::DebugCheckAccountsSnapshot(RoundNum round) {
  RoundStatePtr rs = roundStates.GetValidatedRoundState(round);
  if (!rs) return true;
  std::shared_ptr<AccountMPTSnapshot> s = GetAccountsSnapshot(rs->Core.NextRound);
  if (!s) return true;
  if (s->GetRootHash() == rs->Core.AcctHash) return true;
  util::clog::Printf(util::clog::CL_Ledger, 5, false, "snapshot is different from RS!\n");
  DebugCompareAccountsSnapshotToProposer(*s, *rs, rs->Validators);
  return false;
}

void LedgerDebug::DebugCompareAccountsSnapshotToProposer(const AccountMPTSnapshot& snapshot,
                                                    const roundstate::RoundState& rs,
                                                    const std::vector<VoteInfo>& votes) {
  if (!regChecksOn()) return;
  Address proposer = rs.Proposer;
  if (proposer == Address{}) {
    if (votes.empty()) return;
    proposer = votes.front().Voter;
  }
  // The proposer's record: the largest tag among those of that host.
  std::optional<int64_t> proposerTag = DebugFindHostTag(proposer, true);
  if (!proposerTag) return;
  const RoundNum next = rs.Core.NextRound;
  struct Theirs {
    bool found = false;
    AccountEntries entries;
  };
  AccountEntries mine = DebugAccountEntries(snapshot);
  (void)DebugAskNode<Theirs>(
      regTagOf(*this), *proposerTag,
      [next](LedgerDebug& p) {
        Theirs t;
        std::shared_ptr<AccountMPTSnapshot> s = p.DebugGetProposedSnapshot();
        if (s && s->GetRound() == next) {
          t.found = true;
          t.entries = DebugAccountEntries(*s);
        } else if (s) {
          t.entries = regEntriesAt(p, next, t.found);
        }
        return t;
      },
      [mine = std::move(mine), next, proposer](LedgerDebug& own, Theirs theirs) mutable {
        if (!theirs.found) return;
        DebugEntryIterator<Address> a(std::move(mine)), b(std::move(theirs.entries));
        util::gutil::CompareLists r = DebugCompareSnapshotByAddress(a, b);
        util::clog::Printf(util::clog::CL_Ledger, 5, false,
                           "N%d#%02d : accounts against proposer %.4s at round %d: more %d, less %d, diff %d\n",
                           own.shard, regTagOf(own), proposer.EncodeToString(), next, r.more.size(),
                           r.less.size(), r.diff.size());
      });
}

}  // namespace qc::ledger::debug
