// Directory cache of accounts that work in other shards.
#include <vector>

#include "ledger/directory/directory.h"
#include "util/assert/assert.h"

namespace qc::ledger::directory {

using types::Address;
using types::KeyAddress;
using types::RoundNum;
using types::ShardNum;

namespace {
// Synthetic, contract and VM-engine addresses need no key information.
bool dirCacheNeedsKeyInfo(const Address& addr) {
  const uint8_t cls = addr[23];
  return cls != types::AccountClass_Synthetic && cls != types::AccountClass_Contract &&
         cls != types::AccountClass_VmEngine;
}
}  // namespace

// Keeps a record just for an account whose working shard is known and is not this shard. A null
// workingShard counts like the local shard: nothing is added, and a record already held is
// dropped.
Error DirectoryInfo::UpdateCachedDirectory(const Address& addr, const AccountDirKeyInfo* keyInfo,
                                           const ShardRoundPair* workingShard, RoundNum round, bool verified) {
  // The first round at which the record no longer serves: stored at round 100 with a lifetime of
  // L, it is last usable at 100 + L - 1.
  const RoundNum expire = round + CACHED_DIRECTORY_LIFETIME;
  const KeyAddress kadr = addr.GetKeyAddress();
  const bool foreign = workingShard && workingShard->Shard != localShard();
  auto it = cachedDirectoryMap.find(kadr);
  if (it == cachedDirectoryMap.end()) {
    cachedDirectory rec;
    rec.addr = addr;
    rec.expireRound = expire;
    rec.verified = verified;
    if (dirCacheNeedsKeyInfo(addr)) {
      util::assert::Should(keyInfo != nullptr, "keyInfo should not be nil");
      // Without the key information such an account needs, nothing is cached.
      if (!keyInfo) return {};
    }
    if (keyInfo) rec.keyInfo = *keyInfo;
    if (workingShard) rec.workingShard = *workingShard;
    if (foreign) cachedDirectoryMap.emplace(kadr, std::move(rec));
    return {};
  }
  if (!foreign) {
    cachedDirectoryMap.erase(it);
    return {};
  }
  cachedDirectory& rec = it->second;
  // An older round is refused before anything is written, so the expiry is not extended either. An
  // equal round passes.
  if (workingShard->Round < rec.workingShard.Round) return Error::Text("old working shard round");
  if (keyInfo && keyInfo->Round >= rec.keyInfo.Round) rec.keyInfo = *keyInfo;
  if (workingShard->Shard != rec.workingShard.Shard) rec.workingShard = *workingShard;
  rec.expireRound = expire;
  rec.verified = verified;
  if (dirCacheNeedsKeyInfo(addr))
    util::assert::Should(rec.keyInfo.Pkey && !(*rec.keyInfo.Pkey == types::BlankNPublicKey),
                         "key info should not be nil");
  return {};
}

// The pointer leads into the map's own record, so it must not be used after an update, prune or
// clear that erases it. Null without an error means not cached or expired, and an expired record
// is erased on the way.
std::pair<const cachedDirectory*, Error> DirectoryInfo::searchCachedDirectory(const Address& addr, RoundNum round) {
  auto it = cachedDirectoryMap.find(addr.GetKeyAddress());
  if (it == cachedDirectoryMap.end()) return {nullptr, Error()};
  // The lookup goes by key address, so the full address can still differ. That is accepted just
  // for Max_AccountClass.
  if (it->second.addr != addr && addr[23] != types::Max_AccountClass) return {nullptr, Error::Text("unusable addr")};
  if (round < it->second.expireRound) return {&it->second, Error()};
  cachedDirectoryMap.erase(it);
  return {nullptr, Error()};
}

// Keys are gathered first because erasing inside the range-for would invalidate its iterator. The
// bound matches searchCachedDirectory: a record with expireRound 50 goes at round 50.
void DirectoryInfo::PruneCachedDirectory(RoundNum round) {
  std::vector<KeyAddress> gone;
  for (const auto& [k, rec] : cachedDirectoryMap)
    if (rec.expireRound <= round) gone.push_back(k);
  for (const auto& k : gone) cachedDirectoryMap.erase(k);
}

// The filter sees the cached working shard, and true means drop.
void DirectoryInfo::ClearCachedDirectoryByFilter(const std::function<bool(ShardNum)>& filter) {
  std::vector<KeyAddress> gone;
  for (const auto& [k, rec] : cachedDirectoryMap)
    if (filter(rec.workingShard.Shard)) gone.push_back(k);
  for (const auto& k : gone) cachedDirectoryMap.erase(k);
}

}  // namespace qc::ledger::directory
