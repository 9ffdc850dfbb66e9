/*
 * Fills a trie with the ledger's own account pointers for one round and answers root hashes,
 * proofs, comparisons and counts from it. The round and storage in `arg` reach GetNodeDataHash
 * through the trie, so one account hashes differently in snapshots of different rounds.
 * VmLedger::GetAccountsSnapshot builds snapshots through snapshotCache, and
 * clearAccountsSnapshotCacheAfter removes those of later rounds.
 */
#include "vmengine/evmengine/vmledger/snapshot.h"

#include "util/assert/assert.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

// Bit 191 is in byte 23 with shift 7 - 7 = 0, so it is the lowest bit of the last byte.
int mptVmAccountTraits::KeyBitAt(const Address& k, int64_t i) {
  if (i < 0 || i > 191) {
    util::assert::Should(false, "key bit %d out of range", i);
    return 0;
  }
  return (k[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
}

Digest mptVmAccountTraits::GetNodeDataHash(const VmAccountPtr& account, void* arg) {
  auto* a = static_cast<vmLedgerMerkleArg*>(arg);
  if (!a || !account) {
    util::assert::Should(false, "snapshot hashing without its argument");
    return types::BlankDigest;
  }
  return account->calculateLinkHash(a->round, a->storage);
}

// Two blank sides give blank, since the first test returns b.
Digest mptVmAccountTraits::HashCombine(const Digest& a, const Digest& b) {
  if (a == types::BlankDigest) return b;
  if (b == types::BlankDigest) return a;
  return types::GetSumDigest({a.Byte(), b.Byte()});
}

VmAccountsSnapshotPtr CreateVmAccountsSnapshot(VmLedger& ledger, RoundNum round) {
  auto s = std::make_shared<VmAccountsSnapshot>();
  s->arg = {round, ledger.accountsStorage()};
  (void)ledger._enumAccounts(false, true, ledger.lastRound(), [&](VmAccount& a) {
    if (a.isAliveAtRound(round)) {
      // The callback gets only a reference, while the trie needs the ledger's shared pointer,
      // hence the lookup by address.
      auto it = ledger.accounts.accounts.find(a.addr);
      if (it != ledger.accounts.accounts.end()) s->accounts.Add(a.addr, it->second);
    }
    return Error();
  });
  return s;
}

VmAccountsSnapshot::CompareResult VmAccountsSnapshot::Compare(VmAccountsSnapshot& other) {
  auto r = accounts.Compare(&arg, &other.arg, &other.accounts);
  CompareResult out;
  out.onlyHere = std::move(r.more);
  out.onlyOther = std::move(r.less);
  for (auto& d : r.diff) out.differing.push_back({d[0], d[1]});
  return out;
}

Error VmAccountsSnapshot::GenerateProof(MerkleProof& proof, const Address& key) {
  return accounts.BuildMerkleProof_(&arg, key, [&](int, int, int myPos, const Digest& sibling) {
    // HashCombine passes the other side through a blank one, so a blank sibling must add no step
    // to the proof.
    if (sibling == types::BlankDigest) return Error();
    proof.AddHash(myPos % 2, sibling);
    return Error();
  });
}

TotalTxHeight VmAccountsSnapshot::GetTotalAddedTxCount(RoundNum baseRound, TotalTxHeight baseCount) {
  // Keyed by baseRound alone: after a call with (3, 100), one with (3, 5000) returns the first
  // result.
  if (baseRound == totalAddedTxCountBaseRound) return totalAddedTxCount;
  int32_t sum = 0;
  (void)accounts.Enum([&](const Address&, VmAccountPtr& a) {
    if (a->hasActivityBetweenRounds(baseRound, arg.round, arg.storage))
      sum += a->calculateProcessedTxCount(baseRound, arg.round, arg.storage);
    return Error();
  });
  totalAddedTxCountBaseRound = baseRound;
  totalAddedTxCount = baseCount + sum;
  return totalAddedTxCount;
}

VmAccountPtr VmAccountsSnapshot::GetAccountAtRound(const Address& addr, RoundNum round) {
  VmAccountPtr* a = accounts.Lookup_(addr);
  if (!a || !*a || !(*a)->isAliveAtRound(round)) return nullptr;
  return *a;
}

Error VmAccountsSnapshot::EnumAccounts(const AccountFn& cb) {
  return accounts.Enum([&](const Address&, VmAccountPtr& a) { return cb(*a); });
}

// The window is the caller's, but accounts not alive at the snapshot's own round are not in the
// trie and are not visited.
Error VmAccountsSnapshot::EnumChangedAccounts(RoundNum baseRound, RoundNum round, const AccountFn& cb) {
  return accounts.Enum([&](const Address&, VmAccountPtr& a) {
    if (!a->hasActivityBetweenRounds(baseRound, round, arg.storage)) return Error();
    return cb(*a);
  });
}

Error VmAccountsSnapshot::EnumAccountsAtRound(RoundNum round, const AccountFn& cb) {
  return accounts.Enum([&](const Address&, VmAccountPtr& a) {
    if (!a->isAliveAtRound(round)) return Error();
    return cb(*a);
  });
}

VmAccountsSnapshotPtr VmLedger::GetAccountsSnapshot(RoundNum round) {
  const RoundNum last = lastRound();
  auto [snap, err] = snapshotCache.GetLRUCachedValue(SnapshotCacheLimit, round, false, [&](RoundNum r) {
    util::LRUcache::Fetched<VmAccountsSnapshotPtr> f;
    f.value = CreateVmAccountsSnapshot(*this, r);
    // A round past the last one can still gain records, so its snapshot is returned without being
    // marked valid for the cache.
    f.valid = r <= last;
    return f;
  });
  (void)err;
  return snap;
}

void VmLedger::clearAccountsSnapshotCacheAfter(RoundNum round) {
  const RoundNum last = lastRound();
  // The snapshot of `round` itself stays: with round 4, that of round 5 goes and that of round 4
  // is kept.
  snapshotCache.DelValuesIf([&](const RoundNum& r, const VmAccountsSnapshotPtr&) { return r > round && r <= last; });
}

}  // namespace qc::vmengine::evmengine::vmledger
