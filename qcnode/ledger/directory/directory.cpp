// Account directory: entry records, key and shard rules, updates, look-ups,
// disables, snapshots, proofs and pruning.
#include "ledger/directory/directory.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace cerrors = qc::util::cerrors;
namespace clog = qc::util::clog;

namespace qc::ledger::directory {

using store::DirectoriesStorage;
using store::IsStorageEnabled;
using types::Address;
using types::ByteReader;
using types::KeyAddress;
using types::MerkleProof;
using types::RoundNum;
using types::ShardNum;
using types::Writer;

// ---------------------------------------------------------------------------
// Records

Error AccountDirKeyInfo::Write(Writer& w) const {
  // The field order must stay in step with Read, and these bytes also enter the snapshot hash, so
  // reordering them changes the hash of every record.
  if (Error e = types::BinaryWrites(w, Round)) return e;
  if (Error e = types::BinaryWriteOptional(w, Pkey, types::IWriteFn)) return e;
  if (Error e = types::BinaryWriteOptional(
          w, Vpkey, [](Writer& ww, const types::VPublicKey& k) { return types::BinaryWrites(ww, k); }))
    return e;
  return types::BinaryWriteOptional(w, Repr, [](Writer& ww, const Address& a) { return types::BinaryWrites(ww, a); });
}

// Stops at the first error, so a failed read can leave the record partly filled.
Error AccountDirKeyInfo::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, Round)) return e;
  if (Error e = types::BinaryReadOptional(r, Pkey, types::IReadFn)) return e;
  if (Error e = types::BinaryReadOptional(
          r, Vpkey, [](ByteReader& rr, types::VPublicKey& k) { return types::BinaryReads(rr, k); }))
    return e;
  return types::BinaryReadOptional(r, Repr, [](ByteReader& rr, Address& a) { return types::BinaryReads(rr, a); });
}

// Two null pointers count as equal, a null and a record do not.
bool AccountDirKeyInfoEqual(const AccountDirKeyInfo* a, const AccountDirKeyInfo* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

// Copies both chains block by block, newest first. The rules rewrite head blocks in place, so a
// copy that shared blocks with the live entry would let a refused or unstored change leak into it.
AccountDirectoryPtr cloneEntry(const accountDirectory& e) {
  auto c = std::make_shared<accountDirectory>();
  c->addr = e.addr;
  c->disableRound = e.disableRound;
  std::shared_ptr<accountDirKeyBlock>* kt = &c->keyChain;
  for (const accountDirKeyBlock* b = e.keyChain.get(); b; b = b->prev.get()) {
    *kt = std::make_shared<accountDirKeyBlock>(accountDirKeyBlock{b->info, nullptr});
    // kt is the slot the next copied block goes into, which keeps the order without reversing the
    // chain.
    kt = &(*kt)->prev;
  }
  std::shared_ptr<accountDirShardBlock>* st = &c->shardChain;
  for (const accountDirShardBlock* b = e.shardChain.get(); b; b = b->prev.get()) {
    *st = std::make_shared<accountDirShardBlock>(accountDirShardBlock{b->info, nullptr});
    st = &(*st)->prev;
  }
  return c;
}

// Finds the newest key block strictly older than r: with blocks at 50 and 40, r = 50 gives the
// block of 40 and r = 51 the one of 50. Relies on the chain running from newest to oldest.
const accountDirKeyBlock* keyBlockAt(const accountDirectory& e, RoundNum r) {
  const RoundNum lim = r - 1;  // unsigned: r = 0 takes the newest block
  for (const accountDirKeyBlock* b = e.keyChain.get(); b; b = b->prev.get())
    if (b->info.Round <= lim) return b;
  return nullptr;
}

// The same rule as keyBlockAt, on the round the account began to work in the shard.
const accountDirShardBlock* shardBlockAt(const accountDirectory& e, RoundNum r) {
  const RoundNum lim = r - 1;
  for (const accountDirShardBlock* b = e.shardChain.get(); b; b = b->prev.get())
    if (b->info.WorkingShard.Round <= lim) return b;
  return nullptr;
}

Error accountDirectorySnapshotInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, addr)) return e;
  if (Error e = shardInfo.Write(w)) return e;
  if (Error e = types::BinaryWrites(w, disableRound)) return e;
  return keyInfo.Write(w);
}

// The digest covers exactly the bytes Write produces; a write error comes back with an empty
// digest.
std::pair<Digest, Error> accountDirectorySnapshotInfo::calculateHash() const {
  types::Buffer b;
  if (Error e = Write(b)) return {Digest{}, e};
  return {types::GetDigest(b.View()), Error()};
}

std::optional<accountDirectorySnapshotInfo> getAccDirSnapshot(const accountDirectory& e, RoundNum r) {
  // A disable takes effect after its round: an entry disabled at 50 is still in the snapshot of 50
  // and gone from that of 51.
  if (e.disableRound != 0 && e.disableRound < r) return std::nullopt;
  const accountDirKeyBlock* k = keyBlockAt(e, r);
  const accountDirShardBlock* s = shardBlockAt(e, r);
  // Both a key block and a shard block older than r are required, so an account with keys but no
  // shard yet has no record.
  if (!k || !s) return std::nullopt;
  accountDirectorySnapshotInfo out;
  out.addr = e.addr;
  out.shardInfo.WorkingShard = s->info.WorkingShard;
  out.keyInfo = k->info;
  // Past the check above the disable round is either 0 or at least r, so the record carries 0. A
  // disable at 60 must not alter the record of round 50.
  out.disableRound = e.disableRound < r ? e.disableRound : 0;
  return out;
}

// Skips the presence tests of getAccDirSnapshot: a missing block leaves its part at the defaults,
// and the disable round is copied even when it lies after r.
accountDirectorySnapshotInfo getAccDirSnapshotForce(const accountDirectory& e, RoundNum r) {
  accountDirectorySnapshotInfo out;
  out.addr = e.addr;
  if (const accountDirShardBlock* s = shardBlockAt(e, r)) out.shardInfo.WorkingShard = s->info.WorkingShard;
  if (const accountDirKeyBlock* k = keyBlockAt(e, r)) out.keyInfo = k->info;
  out.disableRound = e.disableRound;
  return out;
}

// ---------------------------------------------------------------------------
// Rules

DirRuleResult updateAccountDirKeyInfo(accountDirectory& e, const AccountDirKeyInfo& keyInfo, bool forcedWrite) {
  // Changes e in place, so the caller passes a clone it can throw away. Until a rule says
  // otherwise, the trie is to be recomputed from the round of the new info.
  DirRuleResult res;
  res.changedFrom = keyInfo.Round;
  // The master key and the representative are mandatory; the validation key may be missing.
  if (!keyInfo.Pkey || !keyInfo.Repr) {
    res.err = Error::Text("invalid key info");
    return res;
  }
  accountDirKeyBlock* head = e.keyChain.get();
  auto push = [&]() {
    e.keyChain = std::make_shared<accountDirKeyBlock>(accountDirKeyBlock{keyInfo, e.keyChain});
    res.changed = true;
  };
  if (!head) {
    push();
    return res;
  }
  // History grows at the new end only; info older than the head is refused even when forced.
  if (keyInfo.Round < head->info.Round) {
    res.err = cerrors::New(cerrors::E_InvalidRound);
    return res;
  }
  const bool samePkey = keyInfo.Pkey == head->info.Pkey;
  const bool sameVpkey = keyInfo.Vpkey == head->info.Vpkey;
  const bool sameRepr = keyInfo.Repr == head->info.Repr;
  if (keyInfo.Round == head->info.Round) {
    // Repeating the head's own info is no change and no error, so the same update may arrive
    // twice.
    if (AccountDirKeyInfoEqual(&keyInfo, &head->info)) return res;
    // Two different infos for one round conflict. The error names the first field that differs, in
    // the order pkey, vpkey, repr.
    if (!forcedWrite) {
      if (!samePkey)
        res.err = Error::Text("account dir (pkey) overwrite is not allowed");
      else if (!sameVpkey)
        res.err = Error::Text("account dir (vpkey) overwrite is not allowed");
      else
        res.err = Error::Text("account dir (repr) overwrite is not allowed");
      return res;
    }
    // Overwrites the head instead of pushing, so that a round keeps a single key block.
    head->info.Pkey = keyInfo.Pkey;
    head->info.Vpkey = keyInfo.Vpkey;
    head->info.Repr = keyInfo.Repr;
    res.changed = true;
    return res;
  }
  if (samePkey && sameVpkey && sameRepr) {
    // The head already covers later rounds with the same keys, so an unforced update adds no
    // block.
    if (!forcedWrite) return res;
    // Moving the head from 40 to 50 takes it away from rounds 41 to 50, so the trie must be
    // recomputed from the old round, which has to be read before it is overwritten.
    res.changedFrom = head->info.Round;
    head->info.Round = keyInfo.Round;
    res.changed = true;
    return res;
  }
  push();
  return res;
}

DirRuleResult updateAccountShard(accountDirectory& e, RoundNum round, ShardNum shard, UpdateShardReason reason,
                                 bool forceOverwrite) {
  DirRuleResult res;
  res.changedFrom = round;
  // The loop below may drop head blocks; holding the old head keeps them alive, and each refusal
  // after it puts them back. Block contents are not touched before the checks are over, so
  // restoring this pointer is enough.
  const std::shared_ptr<accountDirShardBlock> saved = e.shardChain;
  auto putBack = [&]() { e.shardChain = saved; };
  // 1. Same shard at the head.
  while (e.shardChain && e.shardChain->info.WorkingShard.Shard == shard) {
    // Nothing to do when the account already works in this shard, or when a departure names its
    // present shard as the destination.
    if (!forceOverwrite) {
      putBack();
      return res;
    }
    if (e.shardChain->info.WorkingShard.Round == round) break;
    // A forced update drops this shard's block and recomputes from where it began: a block of 40
    // replaced at 70 gives changedFrom 40.
    res.changedFrom = e.shardChain->info.WorkingShard.Round;
    e.shardChain = e.shardChain->prev;
  }
  accountDirShardBlock* head = e.shardChain.get();
  const bool leaving = IsLeaving(reason);
  if (head) {
    // 3. Older than the head.
    if (round < head->info.WorkingShard.Round) {
      putBack();
      res.err = cerrors::New(cerrors::E_InvalidRound);
      return res;
    }
    // 4. Checks by kind.
    if (leaving) {
      // An account cannot emigrate in the round it began to work in a real shard. An eviction, or
      // a head with shard -1, passes this check.
      if (reason == UPDATESHARDREASON_EMIGRATION && round == head->info.WorkingShard.Round &&
          head->info.WorkingShard.Shard >= 0) {
        putBack();
        res.err = Error::Text("invalid leave round");
        return res;
      }
      // DestShardP1 is the destination plus one, so 0 can mean no destination while shard 0 is
      // stored as 1. Naming the recorded destination again changes nothing.
      if (head->info.DestShardP1 == shard + 1) {
        putBack();
        return res;
      }
      // A second, different destination in the same leave round is a conflict; in another round it
      // replaces the first one.
      if (head->info.LeaveRound == round) {
        putBack();
        res.err = Error::Text("account dir (destination) overwrite is not allowed");
        return res;
      }
    } else if (reason == UPDATESHARDREASON_IMMIGRATION && round == head->info.WorkingShard.Round &&
               head->info.WorkingShard.Shard != shard) {
      // Arrivals in two different shards in one round conflict, unless the head is the placeholder
      // with shard -1.
      if (head->info.WorkingShard.Shard != -1) {
        putBack();
        res.err = Error::Text("account dir (shard) overwrite is not allowed");
        return res;
      }
      // The placeholder is created below for an empty chain, so no block should lie under it. An
      // arrival in the placeholder's own round is reported as no change.
      util::assert::Should(head->prev == nullptr, "");
      putBack();
      return res;
    }
  }
  // 5. Apply.
  if (!leaving) {
    // A mismatch with the announced destination is logged and the arrival still applies: with
    // destination 3 recorded (stored as 4), an arrival in shard 5 logs both numbers.
    if (reason == UPDATESHARDREASON_IMMIGRATION && head && head->info.DestShardP1 != shard + 1) {
      if (head->info.DestShardP1 != 0)
        clog::Printf(clog::CL_Ledger, clog::L_MAJOR_INFO, true, "shard(%d) does not match destination(%d)\n", shard,
                     head->info.DestShardP1 - 1);
      else
        clog::Printf(clog::CL_Ledger, clog::L_MAJOR_INFO, true, "shard(%d) does not match destination(no leave info)\n",
                     shard);
    }
    if (reason == UPDATESHARDREASON_SPLITSHARD && head) {
      // A split closes the old block itself, recording the new shard as its destination, so no
      // separate departure is needed before the new block goes on top.
      head->info.DestShardP1 = shard + 1;
      head->info.LeaveRound = round;
    }
    AccountDirShardInfo info;
    info.WorkingShard = ShardRoundPair{shard, round};
    e.shardChain = std::make_shared<accountDirShardBlock>(accountDirShardBlock{info, e.shardChain});
  } else {
    if (!head) {
      AccountDirShardInfo info;
      // A departure without any shard history needs a block to hold its destination, hence the
      // placeholder with shard -1.
      info.WorkingShard = ShardRoundPair{-1, round};
      e.shardChain = std::make_shared<accountDirShardBlock>(accountDirShardBlock{info, nullptr});
      head = e.shardChain.get();
    }
    // Leaving adds no block for the destination: the account counts as working in the old shard
    // until its arrival is recorded.
    head->info.DestShardP1 = shard + 1;
    head->info.LeaveRound = round;
  }
  res.changed = true;
  return res;
}

// ---------------------------------------------------------------------------
// DirectoryInfo

Error DirectoryInfo::Init(DirectoriesStorage* st, const ShardNum* pShard, IDirectoryLedger* l) {
  // Keeps the pointers without taking ownership, so storage, shard number and ledger must outlive
  // this object.
  storage = st;
  shard = pShard;
  Clear();
  directoryMPT.dbg_l = l;
  Error e = directoryMPT.InitMPT(this, st);
  // A trie marked broken does not fail Init: the error is logged and success returned, leaving the
  // repair to start-up. Other errors go to the caller.
  if (e && directoryMPT.broken) {
    clog::Printf(clog::CL_MPT, clog::L_CRITICAL_ERROR, true, "directory mpt open failure (repaired at start-up) : %v\n",
                 e.text());
    return {};
  }
  return e;
}

// Empties the two maps in memory; the stored entries stay, unlike in Reset.
void DirectoryInfo::Clear() {
  directory.clear();
  cachedDirectoryMap.clear();
}

void DirectoryInfo::Reset() {
  if (storage) storage->dirStorage.DelAll();
  Clear();
  (void)directoryMPT.resetMPT(this);
}

// The entry must be in the map first, since the map is what gets written. With storage off, memory
// alone counts and the call succeeds.
Error DirectoryInfo::storeEntry(const KeyAddress& kadr) {
  auto it = directory.find(kadr);
  if (it == directory.end()) return Error::Text("account shard store failed");
  if (!IsStorageEnabled() || !storage) return {};
  if (storage->dirStorage.Write(kadr, *it->second)) return Error::Text("account shard store failed");
  return {};
}

Error DirectoryInfo::deleteStoredEntry(const KeyAddress& kadr) {
  // A record whose entry is still in memory is not deleted, so callers erase the map entry first.
  if (directory.count(kadr)) return Error::Text("account shard store failed");
  if (!IsStorageEnabled() || !storage) return {};
  if (storage->dirStorage.Del(kadr)) return Error::Text("account shard store failed");
  return {};
}

Error DirectoryInfo::commitEntry(const KeyAddress& kadr, AccountDirectoryPtr changed, RoundNum changedFrom) {
  // The mark first: a mark of an unchanged entry replays to the same leaf,
  // while a change without its mark would never reach the trie.
  if (Error e = addLazyDir(kadr, changedFrom)) return e;
  auto it = directory.find(kadr);
  AccountDirectoryPtr old = it != directory.end() ? it->second : nullptr;
  directory[kadr] = std::move(changed);
  if (Error e = storeEntry(kadr)) {
    // A new address has no old entry to return to, so its key is erased and the address is absent
    // again.
    if (old)
      directory[kadr] = old;
    else
      directory.erase(kadr);
    return e;
  }
  return {};
}

std::pair<bool, Error> DirectoryInfo::UpdateAccountDirKeyInfo(const Address& addr, const AccountDirKeyInfo& keyInfo,
                                                              bool pkeyVerified, bool vpkeyVerified) {
  const KeyAddress kadr = addr.GetKeyAddress();
  auto it = directory.find(kadr);
  // A missing or blank validation key needs no verification of its own; any other one does,
  // besides the master key.
  const bool unverified =
      !pkeyVerified || (keyInfo.Vpkey && *keyInfo.Vpkey != types::BlankVPublicKey && !vpkeyVerified);
  AccountDirectoryPtr work;
  if (it != directory.end()) {
    const accountDirectory& e = *it->second;
    // Keys for the disable round itself are still taken: disabled at 50, info for 50 passes and
    // info for 51 is refused.
    if (e.disableRound != 0 && e.disableRound < keyInfo.Round)
      return {false, Error::Text("compatible old addr is recently retired. retry after several minutes")};
    // Addresses that differ in their ATU can meet under one key address; the entry belongs to the
    // one it was created with.
    if (e.addr.GetATU() != addr.GetATU()) return {false, Error::Text("unusable addr")};
    work = cloneEntry(e);
  } else {
    if (unverified) return {false, Error::Text("key info should be verified")};
    work = std::make_shared<accountDirectory>();
    work->addr = addr;
  }
  DirRuleResult r = updateAccountDirKeyInfo(*work, keyInfo, false);
  if (r.err) return {false, r.err};
  // Comes before the verification check, so an unverified repeat of known info is a plain no
  // change instead of an error.
  if (!r.changed) return {false, Error()};
  // A change of an existing entry needs verified keys as much as a new one.
  if (unverified) return {false, Error::Text("key info should be verified")};
  // The cached hashes are kept by round and would go on answering with the state before this
  // change.
  ClearHashCache();
  if (Error e = commitEntry(kadr, std::move(work), r.changedFrom)) return {false, e};
  DebugUpdateFullLog(false, 1, "UpdateAccountDirKeyInfo - addr:%.2x, round:%v, from:%v", addr, keyInfo.Round,
                     r.changedFrom);
  return {true, Error()};
}

std::pair<bool, Error> DirectoryInfo::UpdateAccountShard(const Address& addr, RoundNum round, ShardNum s,
                                                         UpdateShardReason reason) {
  const KeyAddress kadr = addr.GetKeyAddress();
  auto it = directory.find(kadr);
  // A shard can be recorded only for an address whose entry exists; this call creates none.
  if (it == directory.end()) return {false, cerrors::New(cerrors::E_AddrNotExist)};
  const accountDirectory& e = *it->second;
  if (e.disableRound != 0 && e.disableRound < round)
    return {false, Error::Text("compatible old addr is recently retired. retry after several minutes")};
  if (e.addr.GetATU() != addr.GetATU()) return {false, Error::Text("unusable addr")};
  AccountDirectoryPtr work = cloneEntry(e);
  // Runs on the clone and unforced, so a refusal leaves the live entry alone and no head block is
  // dropped.
  DirRuleResult r = updateAccountShard(*work, round, s, reason, false);
  if (r.err) return {false, r.err};
  if (!r.changed) return {false, Error()};
  ClearHashCache();
  if (Error err = commitEntry(kadr, std::move(work), r.changedFrom)) return {false, err};
  DebugUpdateFullLog(false, 1, "UpdateAccountShard - addr:%.2x, round:%v, shard:%v, reason:%v", addr, round, s,
                     static_cast<int>(reason));
  return {true, Error()};
}

// The pointers in the view lead into the entry or the cache record and own nothing. Use them
// before the next update, disable or prune, which may replace or erase what they point to.
std::pair<DirectoryView, Error> DirectoryInfo::GetAccountDirectory(const Address& addr, RoundNum round,
                                                                   bool returnShard, bool searchCache) {
  DirectoryView view;
  const KeyAddress kadr = addr.GetKeyAddress();
  auto it = directory.find(kadr);
  if (it != directory.end()) {
    const accountDirectory& e = *it->second;
    const RoundNum d = e.disableRound;
    // An entry disabled at 50 still answers for round 50 but not for 51. If 50 is also the split
    // round, it is already absent at 50.
    const bool present = !(d != 0 && (round > d || (round == d && round == splitRound)));
    if (present) {
      if (e.addr.GetATU() != addr.GetATU() && addr[23] != types::Max_AccountClass)
        return {view, Error::Text("unusable addr")};
      view.raddr = e.addr;
      const accountDirKeyBlock* k = keyBlockAt(e, round);
      const accountDirShardBlock* s = returnShard ? shardBlockAt(e, round) : nullptr;
      // With returnShard false only a key block can satisfy the look-up, so an entry without one
      // older than round gives this error.
      if (!k && !s) return {view, Error::Text("empty data")};
      view.keyInfo = k ? &k->info : nullptr;
      view.shardInfo = s ? &s->info.WorkingShard : nullptr;
      return {view, Error()};
    }
  }
  // Reached when there is no entry or it is disabled for this round, so a cached record from
  // another shard can take over.
  if (searchCache) {
    auto [c, err] = searchCachedDirectory(addr, round);
    if (err) return {view, err};
    // A cached record whose keys are newer than the asked round does not answer for it.
    if (c && c->keyInfo.Round <= round) {
      view.raddr = c->addr;
      view.keyInfo = &c->keyInfo;
      view.shardInfo = &c->workingShard;
      view.verified = &c->verified;
      return {view, Error()};
    }
  }
  return {view, cerrors::New(cerrors::E_AddrNotExist)};
}

void DirectoryInfo::disableAccount(const KeyAddress& kadr, RoundNum round) {
  auto it = directory.find(kadr);
  // The earliest disable wins: with 50 recorded, a call for 60 changes nothing and one for 40
  // moves it to 40.
  if (it != directory.end() && (it->second->disableRound == 0 || it->second->disableRound > round)) {
    AccountDirectoryPtr work = cloneEntry(*it->second);
    work->disableRound = round;
    if (Error e = commitEntry(kadr, std::move(work), round))
      clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, true, "disableAccount %.2x failure : %v\n", kadr, e.text());
  }
  // The cached record goes even when there was no entry to disable or the commit failed.
  cachedDirectoryMap.erase(kadr);
}

void DirectoryInfo::EnableAccount(const Address& addr, RoundNum) {
  const KeyAddress kadr = addr.GetKeyAddress();
  auto it = directory.find(kadr);
  if (it == directory.end() || it->second->disableRound == 0) return;
  AccountDirectoryPtr old = it->second;
  // The clone leaves the old entry intact, so it can be put back if the store fails.
  AccountDirectoryPtr work = cloneEntry(*old);
  work->disableRound = 0;
  it->second = work;
  if (Error e = storeEntry(kadr)) {
    directory[kadr] = old;
    clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, true, "EnableAccount %.2x failure : %v\n", kadr, e.text());
  }
}

void DirectoryInfo::AddRetireAccountInfo(RoundNum round, const Address& retiredAddr, ShardNum) {
  disableAccount(retiredAddr.GetKeyAddress(), round);
}

namespace {
// The round a changed entry's head blocks give for [baseRound, round).
std::optional<RoundNum> dirValidatedRound(const accountDirectory& e, RoundNum baseRound, RoundNum round) {
  // Only head blocks count, the key chain first. For [40, 50) a key head at 45 gives 45; a key
  // head at 30 with a shard head at 42 gives 42; a key head at 55 hides an older key block at 45.
  if (e.keyChain && e.keyChain->info.Round >= baseRound && e.keyChain->info.Round < round)
    return e.keyChain->info.Round;
  if (e.shardChain && e.shardChain->info.WorkingShard.Round >= baseRound &&
      e.shardChain->info.WorkingShard.Round < round)
    return e.shardChain->info.WorkingShard.Round;
  return std::nullopt;
}
}  // namespace

std::map<Address, DirectoryValidatedAccounts> DirectoryInfo::CollectValidatedAccounts(RoundNum baseRound,
                                                                                      RoundNum round) {
  std::map<Address, DirectoryValidatedAccounts> out;
  (void)EnumChangedBetween(baseRound, round, [&](const KeyAddress&, const AccountDirectoryPtr& e) -> Error {
    // A changed key may come without an entry; there is no account to report then.
    if (!e) return {};
    if (auto r = dirValidatedRound(*e, baseRound, round)) out[e->addr] = DirectoryValidatedAccounts{e->addr, *r};
    return {};
  });
  if (types::TF_COMPARE_INT_EXT_MPT_ON_DIRECTORY) [[unlikely]] {
    // Walks the whole map as a reference: each account found here must be in the trie's listing
    // with the same round. Extra accounts in the listing are not reported.
    std::map<Address, DirectoryValidatedAccounts> walked;
    for (const auto& [k, e] : directory)
      if (auto r = dirValidatedRound(*e, baseRound, round)) walked[e->addr] = DirectoryValidatedAccounts{e->addr, *r};
    for (const auto& [a, v] : walked) {
      auto it = out.find(a);
      if (it == out.end())
        util::assert::Should(false, "CollectValidatedAccounts not exist detected on directory int/extmpt");
      else if (it->second.Round != v.Round)
        util::assert::Should(false, "CollectValidatedAccounts unequal detected on directory int/extmpt");
    }
  }
  return out;
}

DirectorySnapshot DirectoryInfo::getDirectorySnapshot(RoundNum round) const {
  DirectorySnapshot s;
  s.round = round;
  for (const auto& [k, e] : directory)
    if (auto rec = getAccDirSnapshot(*e, round)) s.info.push_back(*rec);
  // The map runs by key address while compare merges by full address, so the records need this
  // order.
  std::sort(
      s.info.begin(), s.info.end(),
      [](const accountDirectorySnapshotInfo& a, const accountDirectorySnapshotInfo& b) { return a.addr < b.addr; });
  return s;
}

std::tuple<std::vector<accountDirectorySnapshotInfo>, std::vector<accountDirectorySnapshotInfo>,
           std::vector<std::pair<accountDirectorySnapshotInfo, accountDirectorySnapshotInfo>>>
DirectoryInfo::compare(const DirectorySnapshot& s0, const DirectorySnapshot& s1) {
  std::vector<accountDirectorySnapshotInfo> more, less;
  std::vector<std::pair<accountDirectorySnapshotInfo, accountDirectorySnapshotInfo>> diff;
  size_t i = 0, j = 0;
  // Merges two lists sorted by address: for {A, C} against {B, C}, A goes to more, B to less, and
  // C to diff if its hashes differ. Unsorted input would pair the wrong records.
  while (i < s0.info.size() || j < s1.info.size()) {
    if (j >= s1.info.size() || (i < s0.info.size() && s0.info[i].addr < s1.info[j].addr)) {
      more.push_back(s0.info[i++]);
    } else if (i >= s0.info.size() || s1.info[j].addr < s0.info[i].addr) {
      less.push_back(s1.info[j++]);
    } else {
      if (s0.info[i].calculateHash().first != s1.info[j].calculateHash().first)
        diff.emplace_back(s0.info[i], s1.info[j]);
      ++i;
      ++j;
    }
  }
  return {more, less, diff};
}

std::optional<MerkleProof> DirectoryInfo::GenerateDirectoryProof(const MerkleProof* proof, RoundNum round,
                                                                 const Address& owner) {
  return GenerateProof(proof, round, owner);
}

bool DirectoryInfo::VerifyDirectoryProof(const Address& addr, const ShardRoundPair* shardInfo,
                                         const AccountDirKeyInfo& keyInfo, RoundNum disableRound,
                                         const MerkleProof& proof, const Digest& dirHash) {
  if (!shardInfo) return false;
  // Rebuilds the record from the claimed values and hashes it, so a change in any of them gives
  // another leaf hash and the proof no longer fits.
  accountDirectorySnapshotInfo rec;
  rec.addr = addr;
  rec.shardInfo.WorkingShard = *shardInfo;
  rec.keyInfo = keyInfo;
  rec.disableRound = disableRound;
  auto [h, err] = rec.calculateHash();
  if (err) return false;
  return proof.VerifyProof(h, dirHash, false);
}

void DirectoryInfo::EnumDirectoryIBLT(const std::function<void(const Address&, const Digest&)>& insert) {
  // Pending marks are flushed before the hashes are taken; a failed flush is noted and the walk
  // goes on.
  store::NoteFailedWrite("lazydirmpt", flushIfLazy());
  for (const auto& [k, e] : directory) insert(e->addr, getRawDirctoryHash(*e));
}

namespace {
// Keeps the blocks at or above the prune round and the newest one below it.
template <class Block, class RoundOf>
bool dirCutChain(std::shared_ptr<Block>& head, RoundNum pruneRound, RoundOf&& roundOf) {
  for (Block* b = head.get(); b; b = b->prev.get()) {
    if (roundOf(*b) < pruneRound) {
      // With blocks at 60, 45 and 30 and prune round 50, 45 stays because rounds 50 to 60 still
      // read it, and 30 goes. The result is true only if something was cut off, so an unchanged
      // chain need not be stored again.
      const bool lost = b->prev != nullptr;
      b->prev.reset();
      return lost;
    }
  }
  return false;
}
}  // namespace

void DirectoryInfo::pruneDirectory(RoundNum accountPruneRound) {
  // Rounds are unsigned, so without this test the subtraction would wrap for small rounds. Round
  // 120 prunes to 70; 50 and below do nothing.
  if (accountPruneRound <= DIRECTORY_PRUNE_DEPTH) return;
  const RoundNum pr = accountPruneRound - DIRECTORY_PRUNE_DEPTH;
  if (directoryMPT.prunedRound >= pr) return;
  std::vector<KeyAddress> reported;
  // The callback only collects keys; the map is changed after the trie has been pruned without
  // error.
  Error err = PruneMPT(pr, [&](const KeyAddress& k, const AccountDirectoryPtr&) { reported.push_back(k); });
  if (err) {
    clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, true, "pruneDirectory(%v) failure : %v\n", pr, err.text());
    return;
  }
  std::vector<KeyAddress> toDelete;
  for (const KeyAddress& k : reported) {
    auto it = directory.find(k);
    if (it == directory.end()) continue;
    const accountDirectory& e = *it->second;
    // An entry disabled at pr itself stays, since look-ups for that round can still find it.
    if (e.disableRound != 0 && e.disableRound < pr) {
      toDelete.push_back(k);
      continue;
    }
    // The cut is made on a clone so that the old chains can return if the store fails.
    AccountDirectoryPtr work = cloneEntry(e);
    const bool lostKeys = dirCutChain(work->keyChain, pr, [](const accountDirKeyBlock& b) { return b.info.Round; });
    const bool lostShards =
        dirCutChain(work->shardChain, pr, [](const accountDirShardBlock& b) { return b.info.WorkingShard.Round; });
    if (lostKeys || lostShards) {
      AccountDirectoryPtr old = it->second;
      it->second = work;
      if (Error e2 = storeEntry(k)) directory[k] = old;
    }
  }
  if (types::TF_COMPARE_INT_EXT_MPT_ON_DIRECTORY) [[unlikely]] {
    // Compares with the whole map: each entry disabled before pr must be among those reported by
    // the trie.
    std::set<KeyAddress> marked(toDelete.begin(), toDelete.end());
    for (const auto& [k, e] : directory)
      if (e->disableRound != 0 && e->disableRound < pr && !marked.count(k))
        util::assert::Should(false, "delete directory unequal detected on directory int/extmpt");
  }
  for (const KeyAddress& k : toDelete) {
    // The map entry goes first because deleteStoredEntry refuses while it is there. If the delete
    // fails, the entry is gone from memory all the same and the failure is logged.
    directory.erase(k);
    if (Error e = deleteStoredEntry(k))
      clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, true, "pruneDirectory delete %.2x failure : %v\n", k,
                   e.text());
  }
}

}  // namespace qc::ledger::directory
