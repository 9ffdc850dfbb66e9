// Directory trie: traits, lazy marks, the flush, snapshots, proofs, prune,
// repair and rebuild.
#include "ledger/directory/directorympt.h"

#include <algorithm>
#include <cmath>

#include "ledger/directory/directory.h"
#include "ledger/store/debuglog.h"
#include "ledger/store/failedwrites.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::directory {

using account::bitwiseKeyDiffPos;
using account::extMptAccountTraits;
using account::LatestRound;
using account::writeKeyDataListToStorage;
using store::DebugLog;
using store::DirectoriesStorage;
using store::makeKeyAddrKey;
using store::TableBatch;
using types::Address;
using types::KeyAddress;
using types::MerkleProof;
using types::RoundNum;
using types::Writer;
using util::storage::BaseStorage;

// ---------------------------------------------------------------------------
// Traits

AccountDirectoryPtr directoryArg::readAccountDirectory(const KeyAddress& kadr) const {
  // Entries in memory win over the table, since the trie has to share the live object. An entry
  // read from the table is a separate object that is not added to the directory, and a missing
  // record and an unreadable one both give null.
  if (!di) return nullptr;
  if (auto it = di->directory.find(kadr); it != di->directory.end()) return it->second;
  if (!di->storage) return nullptr;
  Result<accountDirectory> r = di->storage->dirStorage.Read<accountDirectory>(kadr);
  if (!r.ok()) return nullptr;
  return std::make_shared<accountDirectory>(std::move(*r));
}

// The prefix counts half bytes: 5 needs (5 + 1) / 2 = 3 bytes, while a negative prefix or one of
// 40 and more needs all 20. The rest of the key stays zero.
Result<KeyAddress> extMptDirectoryTraits::UnmarshalKey(types::ByteView b, int prefix) {
  const size_t want = (prefix >= 0 && prefix < 40) ? static_cast<size_t>((prefix + 1) / 2) : 20;
  if (b.size() != want) return Error::Text("KeyAddress Size error");
  KeyAddress k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Result<Digest> extMptDirectoryTraits::UnmarshalHash(types::ByteView b) { return extMptAccountTraits::UnmarshalHash(b); }

namespace {
BaseStorage* dirMptTable(directoryArg& a) {
  if (!a.di || !a.di->storage) return nullptr;
  return &a.di->storage->dirMPTStorage;
}
// Gives the key's characters without the terminating zero, so that the leak check can recognise
// the two round records that share the trie's table.
types::Bytes dirWindowKey(const char* k) {
  const std::string_view v(k);
  return types::Bytes(v.begin(), v.end());
}
}  // namespace

util::storage::IDataStorage* extMptDirectoryTraits::Debug_GetStorage(Arg& a) {
  BaseStorage* t = dirMptTable(a);
  return t ? t->GetDataStorage().get() : nullptr;
}

std::pair<int64_t, int64_t> extMptDirectoryTraits::Debug_GetTag(Arg& a) {
  if (!a.di) return {0, 0};
  return {a.di->directoryMPT.dbg_l ? a.di->directoryMPT.dbg_l->Tag() : 0, a.di->localShard()};
}

// Like the other storage calls of these traits, returns an error when the argument has no
// directory or no table, so a trie without storage fails instead of dereferencing null.
Error extMptDirectoryTraits::DeleteFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a) {
  BaseStorage* t = dirMptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return util::storage::Del(*t, k);
}

Result<types::Bytes> extMptDirectoryTraits::ReadFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a) {
  BaseStorage* t = dirMptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return util::storage::ReadRaw(*t, k);
}

Error extMptDirectoryTraits::WriteToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs, Arg& a) {
  BaseStorage* t = dirMptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return writeKeyDataListToStorage(kvs, *t);
}

Error extMptDirectoryTraits::WriteBatchToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs,
                                                 const std::vector<types::Bytes>& dels, Arg& a) {
  BaseStorage* t = dirMptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return writeKeyDataListToStorage(kvs, dels, *t);
}

// The value is the whole entry with its chains, so the hash depends on the round asked for: a
// block of round 10 counts from round 11 on. An entry with no leaf record at that round, for
// instance one disabled earlier, gives the blank digest.
Digest extMptDirectoryTraits::GetNodeDataHash(const std::optional<Value>& v, util::extmpt::R round, Arg& a) {
  if (!v || !*v) return Digest{};
  std::optional<accountDirectorySnapshotInfo> rec = getAccDirSnapshot(**v, round);
  const Digest h = rec ? rec->calculateHash().first : Digest{};
  if (types::TF_NODEHASH_LOG_ON_EXTMPT && a.di)
    a.di->DebugLog(true, 1, "nodehash - round:%v, addr:%.2x, h:%.2x, record:%v", round, (*v)->addr, h, rec.has_value());
  return h;
}

// The stored bytes are ignored: the node's value is the directory entry found by its key. Entries
// must therefore be loaded or readable before the trie is read, and a trie node without its entry
// fails with E_NoAccount.
Result<std::optional<AccountDirectoryPtr>> extMptDirectoryTraits::UnmarshalNodeData(const KeyAddress& k,
                                                                                    util::extmpt::R, Arg& a,
                                                                                    types::ByteView) {
  AccountDirectoryPtr e = a.readAccountDirectory(k);
  if (!e) return cerrors::New(cerrors::E_NoAccount);
  return std::optional<AccountDirectoryPtr>(e);
}

std::pair<int64_t, int> intMptDirectoryTraits::KeyDiffPos(const KeyAddress& a, const KeyAddress& b, int64_t s,
                                                          int64_t l) {
  return bitwiseKeyDiffPos<intMptDirectoryTraits>(a, b, s, l);
}

// The in-memory trie has no round of its own, so the round comes from the argument and the same
// record rule as in the stored trie applies. That is what makes the two root hashes comparable.
Digest intMptDirectoryTraits::GetNodeDataHash(const AccountDirectoryPtr& e, void* arg) {
  auto* m = static_cast<intDirectoryArg*>(arg);
  if (!e || !m) return Digest{};
  std::optional<accountDirectorySnapshotInfo> rec = getAccDirSnapshot(*e, m->round);
  return rec ? rec->calculateHash().first : Digest{};
}

// ---------------------------------------------------------------------------
// DirectoryMPT

Error DirectoryMPT::InitMPT(DirectoryInfo* di, DirectoriesStorage* st) {
  // Set before the trie is opened because commits and the round records go through this pointer.
  // Marks in memory are dropped here, but the stored ones stay for the repair to read.
  storage = st;
  extmpt = DirectoryRoundMPT::NewRoundTrie(directoryArg{di});
  if (!extmpt) return Error::Text("directory trie open failure");
  ResetLazyInfo();
  broken = false;
  // A commit round of 0 means that nothing was committed yet. The trie starts at round 1, because
  // a change of round 0 belongs to trie round 1.
  if (extmpt->GetCommitRound() == 0)
    if (Error e = extmpt->SetCommitRound(1)) {
      // The stored top round cannot be read (a store cut off in the middle
      // of a rollback): the start-up repair rebuilds the trie.
      broken = true;
      return e;
    }
  return {};
}

Error DirectoryMPT::resetMPT(DirectoryInfo* di) {
  // The tables are emptied before SetPrunedRound, which writes its record into the same table; the
  // other way round that record would be deleted at once. The directory entries themselves are not
  // touched.
  if (storage) {
    storage->dirMPTStorage.DelAll();
    storage->lazyDirAddrStorage.DelAll();
  }
  SetPrunedRound(0);
  mptPrunedRound = 0;
  return InitMPT(di, storage);
}

// LatestRound as changedFrom means that nothing is pending, so the first mark of any lower round
// replaces it, and a rollbackRound of 0 means no rollback is due. This clears memory only;
// deleteLazyCodes clears the table.
void DirectoryMPT::ResetLazyInfo() {
  lazyDirs.clear();
  changedFrom = LatestRound;
  rollbackRound = 0;
}

Error DirectoryMPT::commit() {
  // The from-round is written after the trie's own commit has succeeded. In the other order a
  // crash in between could leave a record that claims more than the trie holds.
  if (auto [h, e] = extmpt->Commit(); e) return e;
  if (storage) return storage->dirMPTStorage.WriteUInt32(DirmptFromRoundKey, GetCurrentRound());
  return {};
}

// Moves the trie forward to the given round, committing the current one first. At trie round 11, a
// call with 11 does nothing, so changes of one round share a commit; 15 commits 11 and goes on at
// 15; 10 is refused, since going back needs RollbackMPT.
Error DirectoryMPT::commitIfRoundChanged(RoundNum round) {
  const RoundNum T = GetCurrentRound();
  if (round < T) {
    util::assert::Should(false, "unexpected rollback on DirectoryMPT");
    return Error::Text("unexpected rollback on DirectoryMPT");
  }
  if (round == T) return {};
  if (Error e = commit()) return e;
  store::NoteFailedWrite("dirmpt", extmpt->SetCommitRound(round));
  return {};
}

// Keeps mptPrunedRound from exceeding prunedRound, so lowering the pruned round also lowers the
// point from which the next PruneMPT lists changes.
void DirectoryMPT::SetPrunedRound(RoundNum round) {
  prunedRound = round;
  if (storage) (void)storage->dirMPTStorage.WriteUInt32(DirmptPrunedRoundKey, round);
  if (mptPrunedRound > round) mptPrunedRound = round;
}

std::optional<Digest> DirectoryMPT::GetHash(const accountDirectory& entry) {
  if (!extmpt) return std::nullopt;
  return extmpt->GetHash(entry.KeyAddr());
}

// A change of round r goes into trie round r + 1, because an entry's view at a round takes only
// blocks below it. Calls must come in ascending rounds, or commitIfRoundChanged refuses them.
Error DirectoryMPT::updateMpt(const AccountDirectoryPtr& entry, RoundNum round) {
  if (Error e = commitIfRoundChanged(round + 1)) return e;
  extmpt->Insert(entry->KeyAddr(), entry);
  return {};
}

// Uses the same shift by one as an update: an account disabled at 40 is still in the trie at 40
// and gone from 41.
Error DirectoryMPT::removeMpt(const KeyAddress& kaddr, RoundNum round) {
  if (Error e = commitIfRoundChanged(round + 1)) return e;
  extmpt->Remove(kaddr);
  return {};
}

// ---------------------------------------------------------------------------
// Marks

Error DirectoryInfo::addLazyDir(const KeyAddress& kaddr, RoundNum round) {
  // Records that an entry changed without touching the trie; flushIfLazy does the work later. The
  // mark goes to the table before it goes to memory, so a failed write leaves no mark that a
  // restart would lose, and an unchanged code is not written again.
  DirectoryMPT& m = directoryMPT;
  const uint8_t code = round < m.prunedRound ? DIMPT_UPDATE_BEFORE_PRUNED_ROUND : DIMPT_UPDATE_AFTER_PRUNED_ROUND;
  auto it = m.lazyDirs.find(kaddr);
  if (it == m.lazyDirs.end() || it->second != code) {
    if (storage)
      if (Error e = storage->lazyDirAddrStorage.Write(kaddr, code)) return e;
    m.lazyDirs[kaddr] = code;
    DebugUpdateFullLog(false, 1, "addLazyDir - kaddr:%.2x, round:%v, code:%v", kaddr, round, static_cast<int>(code));
  }
  // Keeps the lowest changed round. Marks at 30, 12 and 20 leave changedFrom at 12 and
  // rollbackRound at 13, the trie round in which a change of 12 first shows.
  if (round < m.changedFrom) {
    m.changedFrom = round;
    m.rollbackRound = round + 1;
    // The trie already holds later rounds than this change, so the stored from-round is lowered
    // too. A restart before the flush then replays from here.
    if (round < m.GetCurrentRound() && storage) (void)storage->dirMPTStorage.WriteUInt32(DirmptFromRoundKey, round);
  }
  return {};
}

bool DirectoryInfo::DebugSetChangedInfo(updateInfoByRound& ui, RoundNum round, const KeyAddress& kaddr) const {
  // Indexing creates an empty list for a round that has none, so this check can add a round to ui.
  updateDirTypes& list = ui[round];
  return list.find(kaddr) == list.end();
}

namespace {
// Adds a code to a round's list; a key keeps its first code there, except a
// removal, which always writes its code.
void dirListAdd(updateInfoByRound& ui, RoundNum round, const KeyAddress& k, uint8_t code) {
  updateDirTypes& list = ui[round];
  if (code == DIMPT_REMOVE) {
    list[k] = code;
    return;
  }
  // emplace does not overwrite, so a removal already noted for this round survives an update of
  // the same key, whichever part of the entry is looked at first.
  list.emplace(k, code);
}
}  // namespace

Error DirectoryInfo::writeLazyCodes(const updateDirTypes& codes) {
  if (!storage || codes.empty()) return {};
  // One batch for all codes, so a crash cannot leave a part of the marks of one flush behind.
  TableBatch batch(storage->lazyDirAddrStorage);
  for (const auto& [k, c] : codes)
    if (Error e = batch.Put(makeKeyAddrKey(k), [c = c](Writer& w) { return types::BinaryWrites(w, c); })) return e;
  return batch.Commit();
}

Error DirectoryInfo::deleteLazyCodes() {
  if (!storage) return {};
  // Goes by the keys found in the table, not by lazyDirs, so stored marks that memory does not
  // know are removed as well.
  std::vector<KeyAddress> keys;
  if (Error e = storage->lazyDirAddrStorage.GetKeys(keys)) return e;
  if (keys.empty()) return {};
  TableBatch batch(storage->lazyDirAddrStorage);
  for (const KeyAddress& k : keys) batch.Delete(makeKeyAddrKey(k));
  return batch.Commit();
}

// ---------------------------------------------------------------------------
// Flush

Error DirectoryInfo::collectChangedDirsToLazyDirs(RoundNum start, updateDirTypes& added) {
  // The rollback that follows discards the trie's later rounds, including changes of keys nobody
  // marked. These keys are collected here, before the rollback, so that they are replayed as well;
  // keys already marked keep their own code and are left out of added.
  DirectoryMPT& m = directoryMPT;
  RoundNum c = m.rollbackRound != 0 ? m.rollbackRound : start;
  // The listing does not start before the pruned round, where the trie no longer keeps its
  // history.
  if (c < m.prunedRound) c = m.prunedRound;
  return m.extmpt->EnumChanged(c, [&](const KeyAddress& k, const std::optional<AccountDirectoryPtr>&) -> Error {
    if (m.lazyDirs.count(k) == 0) added[k] = DIMPT_UPDATE_AFTER_PRUNED_ROUND;
    return {};
  });
}

RoundNum DirectoryInfo::buildChangedInfoByRound(RoundNum from, updateInfoByRound& ui) {
  DirectoryMPT& m = directoryMPT;
  // With a pruned round of 41 and from = 10, p is 40 and the first list is 40; with from = 50 the
  // first list is 50. The check for 0 keeps the unsigned round from wrapping around.
  const RoundNum p = m.prunedRound == 0 ? 0 : m.prunedRound - 1;
  // The list of p holds the keys changed before the pruned round and the
  // removals; a flush that starts after p replays them in its first round so
  // that they still reach the trie.
  const RoundNum firstList = std::max(p, from);
  RoundNum maxRound = p;
  for (const auto& [k, code] : m.lazyDirs) {
    // A removal needs no entry, so it is handled before the lookup; the entry may be gone from the
    // directory already.
    if (code == DIMPT_REMOVE) {
      dirListAdd(ui, firstList, k, DIMPT_REMOVE);
      DebugUpdateFullLog(false, 1, "updateRemoveInfo - kaddr:%.2x, round:%v", k, firstList);
      continue;
    }
    auto it = directory.find(k);
    if (it == directory.end()) continue;
    const accountDirectory& e = *it->second;
    // This key also goes on to the chains below, since it can have later blocks as well. Its
    // blocks below the pruned round are not listed by their own rounds, so this one update in the
    // first list stands for them.
    if (code == DIMPT_UPDATE_BEFORE_PRUNED_ROUND) {
      dirListAdd(ui, firstList, k, DIMPT_UPDATE);
      DebugUpdateFullLog(false, 1, "updateBeforePrunedRound - kaddr:%.2x, round:%v", k, firstList);
    }
    // Key blocks.
    if (!e.keyChain) {
      util::assert::Should(false, "dir.keyChain == nil");
    } else {
      maxRound = std::max(maxRound, e.keyChain->info.Round);
      for (const accountDirKeyBlock* b = e.keyChain.get(); b; b = b->prev.get()) {
        // The chain runs from newest to oldest, so the first block that is too old ends the walk.
        // With from = 12 and blocks 30, 15 and 8, rounds 30 and 15 are listed.
        if (b->info.Round < from || b->info.Round < m.prunedRound) break;
        dirListAdd(ui, b->info.Round, k, DIMPT_UPDATE);
        DebugUpdateFullLog(false, 1, "updateByKeyInfo - kaddr:%.2x, round:%v", k, b->info.Round);
      }
    }
    // Shard blocks.
    if (!e.shardChain) {
      util::assert::Should(false, "dir.shardChain == nil");
    } else {
      maxRound = std::max(maxRound, e.shardChain->info.WorkingShard.Round);
      for (const accountDirShardBlock* b = e.shardChain.get(); b; b = b->prev.get()) {
        const RoundNum r = b->info.WorkingShard.Round;
        if (r < from || r < m.prunedRound) break;
        dirListAdd(ui, r, k, DIMPT_UPDATE);
        DebugUpdateFullLog(false, 1, "updateByShardInfo - kaddr:%.2x, round:%v", k, r);
      }
    }
    // Disable round.
    const RoundNum d = e.disableRound;
    maxRound = std::max(maxRound, d);
    // Put in after the blocks, but a removal overwrites an update listed for the same round, so an
    // account that changed and was disabled in one round ends up removed.
    if (d != 0 && d >= from && d >= m.prunedRound) {
      dirListAdd(ui, d, k, DIMPT_REMOVE);
      DebugUpdateFullLog(false, 1, "updateByDisableInfo - kaddr:%.2x, round:%v", k, d);
    }
  }
  // The first list may be later than all blocks of the marked entries, for example when it holds a
  // removal alone. Including it keeps the apply loop from stopping before it.
  return std::max(maxRound, firstList);
}

Error DirectoryInfo::applyChangedDirsToMpt(const updateInfoByRound& ui, RoundNum from, RoundNum maxRound) {
  DirectoryMPT& m = directoryMPT;
  // With a lowest change at 12, rollbackRound is 13 and RollbackMPT leaves the trie at round 13.
  // The update of round 12 is then written at 12 + 1 = 13, which commitIfRoundChanged accepts; a
  // trie left at a later round would refuse it.
  const RoundNum rb = m.rollbackRound != 0 ? m.rollbackRound : std::max(from, m.prunedRound);
  if (Error e = RollbackMPT(rb)) return e;
  // Goes through the rounds in ascending order, as the trie can only move forward between commits.
  for (auto it = ui.lower_bound(from); it != ui.end() && it->first <= maxRound; ++it) {
    const RoundNum r = it->first;
    // Within a round removals go first and updates second. A key has one code per round, so this
    // orders different keys and never undoes an update of the same key.
    for (const auto& [k, code] : it->second)
      if (code == DIMPT_REMOVE)
        if (Error e = m.removeMpt(k, r)) return e;
    for (const auto& [k, code] : it->second) {
      if (code == DIMPT_REMOVE) continue;
      auto d = directory.find(k);
      // The entry can have left the directory after it was marked; without it there is nothing to
      // insert.
      if (d == directory.end()) continue;
      if (Error e = m.updateMpt(d->second, r)) return e;
    }
  }
  return {};
}

Error DirectoryInfo::ReupdateMpt(const updateDirTypes* types, RoundNum from) {
  DirectoryMPT& m = directoryMPT;
  // The lower of the two rounds wins, so marks added since the caller chose from are covered too.
  // When nothing is marked, changedFrom is LatestRound and from decides.
  const RoundNum start = std::min(m.changedFrom, from);
  // Every key the flush works on is in "lazydirmpt" before the trie is
  // touched: the codes handed in and the keys changed after the rollback
  // round, in one batch.
  updateDirTypes toWrite;
  if (types) toWrite = *types;
  updateDirTypes added;
  if (Error e = collectChangedDirsToLazyDirs(start, added)) return e;
  // emplace keeps a code handed in by the caller where the trie's listing names the same key, so a
  // removal is not turned into an update.
  for (const auto& [k, c] : added) toWrite.emplace(k, c);
  if (Error e = writeLazyCodes(toWrite)) return e;
  if (types)
    for (const auto& [k, c] : *types) m.lazyDirs[k] = c;
  // Memory takes the marks after the batch has been stored. If a later step fails, they stay here
  // and in the table, and the next flush repeats the work.
  for (const auto& [k, c] : added) m.lazyDirs.emplace(k, c);

  updateInfoByRound ui;
  const RoundNum maxRound = buildChangedInfoByRound(start, ui);
  DebugLog(false, 1, "ReupdateMpt - lazy:%v, start:%v, maxRound:%v, rollbackRound:%v, prunedRound:%v, trieRound:%v",
           m.lazyDirs.size(), start, maxRound, m.rollbackRound, m.prunedRound, m.GetCurrentRound());
  if (Error e = applyChangedDirsToMpt(ui, start, maxRound)) return e;
  // The commit first, then the marks go, in one batch: a failed commit or a
  // crash before the deletion leaves the marks for the next flush.
  if (Error e = m.commit()) return e;
  if (Error e = deleteLazyCodes()) return e;
  // Comes last, because lazyDirs, changedFrom and rollbackRound are what a repeated flush would
  // work from.
  m.ResetLazyInfo();
  return {};
}

// Readers call this first so that they see a trie with the pending changes in it. With no marks it
// costs nothing.
Error DirectoryInfo::flushIfLazy() {
  if (directoryMPT.lazyDirs.empty()) return {};
  return ReupdateMpt(nullptr, directoryMPT.changedFrom);
}

// ---------------------------------------------------------------------------
// Reads

std::unique_ptr<DirectorySnapshotMPT> DirectoryInfo::GetSnapshot(RoundNum round) {
  DirectoryMPT& m = directoryMPT;
  if (round < m.prunedRound)
    util::assert::Should(false, "snapshot round(%v) must be equal or larger than pruned round(%v)", round,
                         m.prunedRound);
  if (!m.extmpt) return nullptr;
  // Runs before the snapshot is taken, which would otherwise miss the pending changes. When the
  // flush fails the caller gets null rather than a snapshot of an outdated trie.
  if (Error e = flushIfLazy()) {
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "directory GetSnapshot(round:%v) flush failure : %v\n", round, e.text());
    return nullptr;
  }
  auto s = m.extmpt->GetSnapshot(round);
  if (s && types::TF_COMPARE_INT_EXT_MPT_ON_DIRECTORY) [[unlikely]] DebugCompareDirectoryMPT(s.get(), round);
  return s;
}

Digest DirectoryInfo::CalculateDirectoryHash(RoundNum round) {
  // Rounds 0 and 1 have no directory root. The blank digest is also the answer when the snapshot
  // or its root hash cannot be had, so a caller cannot tell these cases apart by the value.
  if (!directoryMPT.extmpt || round <= 1) return Digest{};
  auto s = GetSnapshot(round);
  if (!s) return Digest{};
  Result<Digest> h = s->GetRootHash();
  return h.ok() ? *h : Digest{};
}

std::optional<MerkleProof> DirectoryInfo::GenerateProof(const MerkleProof* proof, RoundNum round,
                                                        const Address& owner) {
  auto s = GetSnapshot(round);
  if (!s) return std::nullopt;
  MerkleProof out;
  // Given a proof, the directory's siblings are appended to a copy of it, so one proof can lead
  // through a further tree; the caller's own proof stays unchanged.
  if (proof) {
    out = *proof;
  } else {
    const uint64_t n = s->GetCount();
    // Estimates the depth from the number of leaves: 5 leaves give 3 levels, 8 also give 3, and 0
    // or 1 leaf gives 0.
    const int levels = n > 1 ? static_cast<int>(std::ceil(std::log2(static_cast<double>(n)))) : 0;
    out.Init(levels);
  }
  (void)s->BuildMerkleProof(owner.GetKeyAddress(), [&](int, int, int side, const Digest* sibling) {
    // Blank siblings are left out, so the proof can hold fewer hashes than the path has steps.
    if (sibling && *sibling != types::BlankDigest) out.AddHash(side, *sibling);
    return Error();
  });
  return out;
}

// Flushes, then reports the keys changed in the trie from the given round on. The callback must
// accept a null entry, which it gets when a node has no data, and an error it returns is handed
// back to the trie's listing.
Error DirectoryInfo::EnumChanged(RoundNum from,
                                 const std::function<Error(const KeyAddress&, const AccountDirectoryPtr&)>& cb) {
  if (Error e = flushIfLazy()) return e;
  return directoryMPT.extmpt->EnumChanged(from, [&](const KeyAddress& k, const std::optional<AccountDirectoryPtr>& v) {
    if (!v || !*v) {
      util::assert::Should(false, "node data is nil");
      return cb(k, nullptr);
    }
    return cb(k, *v);
  });
}

Error DirectoryInfo::EnumChangedBetween(RoundNum from, RoundNum to,
                                        const std::function<Error(const KeyAddress&, const AccountDirectoryPtr&)>& cb) {
  if (Error e = flushIfLazy()) return e;
  return directoryMPT.extmpt->EnumChangedBetween(from, to,
                                                 [&](const KeyAddress& k, const std::optional<AccountDirectoryPtr>& v) {
                                                   if (!v || !*v) {
                                                     util::assert::Should(false, "node data is nil");
                                                     return cb(k, nullptr);
                                                   }
                                                   return cb(k, *v);
                                                 });
}

std::pair<std::set<Address>, Error> DirectoryInfo::ListChangedDirectories(RoundNum from) {
  std::set<Address> out;
  // Sync reads the current trie: pending marks are flushed first.
  if (Error e = flushIfLazy()) return {out, e};
  Error err = directoryMPT.extmpt->EnumChanged(
      from, [&](const KeyAddress& k, const std::optional<AccountDirectoryPtr>& v) -> Error {
        // Prefers the entry the node carries and falls back to memory and then the table by key.
        // The set holds an address once, however many changes the listing reports.
        AccountDirectoryPtr e = v && *v ? *v : directoryArg{this}.readAccountDirectory(k);
        if (e) out.insert(e->addr);  // a key whose entry is gone names no address
        return {};
      });
  return {out, err};
}

Error DirectoryInfo::RollbackMPT(RoundNum round) {
  DirectoryMPT& m = directoryMPT;
  if (!m.extmpt) return Error::Text("extmpt is nil");
  // With round = 13, a trie at 13 or lower is left alone, while one at 20 is rolled back to 14 and
  // then set to work at 13.
  if (m.GetCurrentRound() < round + 1) return {};
  if (Error e = m.extmpt->RollbackTrieTo(round + 1)) return e;
  if (Error e = m.extmpt->SetCommitRound(round)) return e;
  if (types::TF_DETECTING_STORAGE_LEAK_ON_EXTMPT)
    (void)m.extmpt->DebugCompareKeysExtMPT({dirWindowKey(DirmptPrunedRoundKey), dirWindowKey(DirmptFromRoundKey)});
  return {};
}

Error DirectoryInfo::PruneMPT(RoundNum round,
                              const std::function<void(const KeyAddress&, const AccountDirectoryPtr&)>& cb) {
  DirectoryMPT& m = directoryMPT;
  // Pending marks are flushed and the trie committed first, because pruning works on the stored
  // history and the marks still refer to rounds it is about to drop.
  if (Error e = flushIfLazy()) return e;
  if (Error e = m.commit()) return e;
  std::set<KeyAddress> seen;
  auto once = [&](const KeyAddress& k, const std::optional<AccountDirectoryPtr>& v) -> Error {
    // The prune and the change listing below can name the same key. The set makes sure the
    // callback runs at most once for a key.
    if (!seen.insert(k).second) return {};
    if (cb && v && *v) cb(k, *v);
    return {};
  };
  if (Error e = m.extmpt->PruneTrieBefore(round, once)) return e;
  // Starts at the previous mptPrunedRound, so keys changed since the last prune are handed to the
  // callback too. That round must not be moved before this call, or the range would be empty.
  if (Error e = m.extmpt->EnumChangedBetween(m.mptPrunedRound, round, once)) {
    util::assert::Should(false, "dir prune error");
    return e;
  }
  if (types::TF_DETECTING_STORAGE_LEAK_ON_EXTMPT)
    (void)m.extmpt->DebugCompareKeysExtMPT({dirWindowKey(DirmptPrunedRoundKey), dirWindowKey(DirmptFromRoundKey)});
  // Reached only when both passes succeeded, so a failed prune leaves the old rounds in place and
  // can be repeated. SetPrunedRound merely lowers mptPrunedRound, hence the separate assignment
  // after it.
  m.SetPrunedRound(round);
  m.mptPrunedRound = round;
  return {};
}

Result<updateDirTypes> DirectoryInfo::readLazyDirAddrs() const {
  updateDirTypes out;
  if (!storage) return out;
  std::vector<KeyAddress> keys;
  if (Error e = storage->lazyDirAddrStorage.GetKeys(keys)) return e;
  for (const KeyAddress& k : keys)
    if (Result<uint8_t> c = storage->lazyDirAddrStorage.Read(k); c.ok()) out[k] = *c;
  return out;
}

Error DirectoryInfo::rebuildUnreadableTrie() {
  DirectoryMPT& m = directoryMPT;
  util::clog::Printf(util::clog::CL_MPT, util::clog::L_CRITICAL_ERROR, true,
                     "N%d#%02d - directory mpt unreadable, rebuilding from the directory\n", localShard(), tag());
  // Every entry is marked first (one batch); only then the trie's table is
  // emptied, so a cut-off rebuild is repeated from the marks.
  if (Error e = writeLazyCodes(MakeRebuildList(0))) return e;
  storage->dirMPTStorage.DelAll();
  const RoundNum pr = m.prunedRound;
  if (Error e = m.InitMPT(this, storage)) return e;
  // Emptying the table also removed the stored pruned round, so it is written back. The from-round
  // stays absent, which makes RepairMPT take 0 and replay everything.
  m.SetPrunedRound(pr);
  m.mptPrunedRound = pr;
  return {};
}

// Brings the trie in line with the loaded directory at start-up, so the entries must be in memory
// first. With an empty directory or no storage only the log line is written.
Error DirectoryInfo::RepairMPT() {
  DirectoryMPT& m = directoryMPT;
  if (!directory.empty() && storage) {
    // A round that is not stored is 0; one that cannot be read stops the
    // repair, as do lazy keys that cannot be listed.
    auto [pr, e1] = storage->dirMPTStorage.ReadUInt32(DirmptPrunedRoundKey);
    if (e1 && !util::storage::IsNotStored(e1)) return e1;
    // Read before the rebuild and the flush because both sort changes into before and after this
    // round.
    m.prunedRound = e1 ? 0 : pr;
    m.mptPrunedRound = m.prunedRound;
    if (m.broken)
      if (Error e = rebuildUnreadableTrie()) return e;
    auto [fr, e2] = storage->dirMPTStorage.ReadUInt32(DirmptFromRoundKey);
    if (e2 && !util::storage::IsNotStored(e2)) return e2;
    const RoundNum T = m.GetCurrentRound();
    // Trie round T holds the changes of round T - 1, so at least that round is replayed. With T =
    // 21, a stored 21 gives 20, a stored 12 gives 12, and no stored value gives 0.
    const RoundNum from = std::min<RoundNum>(e2 ? 0 : fr, T > 0 ? T - 1 : 0);
    Result<updateDirTypes> lazy = readLazyDirAddrs();
    if (!lazy.ok()) return lazy.error();
    if (Error e = ReupdateMpt(&*lazy, from)) return e;
    (void)GetSnapshot(m.dbg_l ? m.dbg_l->LatestNextRound() : 0);
  }
  util::clog::Printf(util::clog::CL_MPT, util::clog::L_CRITICAL_ERROR, true,
                     "N%d#%02d - repair directory mpt ok! di.GetPrunedRound():%v\n", localShard(), tag(),
                     m.prunedRound);
  return {};
}

updateDirTypes DirectoryInfo::MakeRebuildList(RoundNum from) const {
  updateDirTypes out;
  for (const auto& [k, e] : directory) {
    // LatestRound stands for no block found. The walk goes from newest to oldest, so the last
    // round assigned is the oldest one that is not below from.
    RoundNum kr = LatestRound;
    for (const accountDirKeyBlock* b = e->keyChain.get(); b && b->info.Round >= from; b = b->prev.get())
      kr = b->info.Round;
    RoundNum sr = LatestRound;
    for (const accountDirShardBlock* b = e->shardChain.get(); b && b->info.WorkingShard.Round >= from;
         b = b->prev.get())
      sr = b->info.WorkingShard.Round;
    const RoundNum mr = std::min(kr, sr);
    const RoundNum d = e->disableRound;
    // A disable round counts when it comes before the oldest block found. Key blocks 30, 12 and 5
    // with a shard block 20 and from = 10 give 12; a pruned round of 15 then selects the code for
    // changes before it, and 10 the code for changes after it.
    const RoundNum r = (d != 0 && d >= from && d < mr) ? d : mr;
    // Neither a block nor a disable round at or after from, so this entry needs no mark.
    if (r == LatestRound) continue;
    out[k] = r < directoryMPT.prunedRound ? DIMPT_UPDATE_BEFORE_PRUNED_ROUND : DIMPT_UPDATE_AFTER_PRUNED_ROUND;
  }
  return out;
}

Error DirectoryInfo::RebuildDirectoryMPT(RoundNum pruneRound) {
  DirectoryMPT& m = directoryMPT;
  if (Error e = m.resetMPT(this)) return e;
  // resetMPT has set the pruned round to 0. The wanted one must be in place before
  // MakeRebuildList, which picks the codes by it.
  m.SetPrunedRound(pruneRound);
  // Marks the whole directory in memory first; ReupdateMpt then overwrites these codes with the
  // ones from the list.
  for (const auto& [k, e] : directory) m.lazyDirs[k] = DIMPT_UPDATE;
  const updateDirTypes list = MakeRebuildList(0);
  if (Error e = ReupdateMpt(&list, 0)) {
    util::assert::Should(false, "%s", e.text());
    return e;
  }
  return {};
}

Digest DirectoryInfo::getRawDirctoryHash(const accountDirectory& entry) {
  // A key that is in the trie gets its leaf hash. For others, such as a removed account, the hash
  // of a forced record is returned, which is not a leaf and cannot be proved against the root.
  if (auto h = directoryMPT.GetHash(entry)) return *h;
  return getAccDirSnapshotForce(entry, directoryMPT.GetCurrentRound()).calculateHash().first;
}

std::optional<Digest> DirectoryInfo::GetRawDirectoryHash(const Address& addr) {
  auto it = directory.find(addr.GetKeyAddress());
  if (it == directory.end()) return std::nullopt;
  // A flush failure is noted but does not stop the lookup, so the hash may then come from the trie
  // as it was before the pending changes.
  store::NoteFailedWrite("lazydirmpt", flushIfLazy());
  return getRawDirctoryHash(*it->second);
}

DirectorySnapshotIntmpt DirectoryInfo::CreateDirectorySnapshotIntmpt(RoundNum r) {
  DirectorySnapshotIntmpt s;
  s.arg.round = r;
  // The snapshot keeps a raw pointer to this directory and shares the entries themselves, so it
  // must not outlive the directory.
  s.arg.di = this;
  for (const auto& [k, e] : directory)
    if (getAccDirSnapshot(*e, r)) s.trie.Add(k, e);
  return s;
}

void DirectoryInfo::DebugCompareDirectoryMPT(DirectorySnapshotMPT* ext, RoundNum round) {
  if (!ext) return;
  // Building the in-memory trie walks the whole directory, so its root is cached by round and
  // repeated snapshots of one round compare cheaply.
  auto [ih, err] = dbg_dirHashCache.GetLRUCachedValue(
      DIRHASH_CACHE_LIMIT, round, false, [&](const RoundNum&) -> util::LRUcache::Fetched<Digest> {
        // No directory trie below round 2: the blank digest, not kept.
        if (round < 2) return {Digest{}, false, Error()};
        DirectorySnapshotIntmpt s = CreateDirectorySnapshotIntmpt(round);
        return {s.GetRootHash(), true, Error()};
      });
  Result<Digest> eh = ext->GetRootHash();
  // Goes on to the detailed listing when the roots differ, and also when either of them could not
  // be computed.
  if (!err && eh.ok() && *eh == ih) return;

  // Which entries differ: the leaves of both tries merged by key address.
  DirectorySnapshotIntmpt in = CreateDirectorySnapshotIntmpt(round);
  std::vector<std::pair<KeyAddress, Digest>> extLeaves, intLeaves;
  for (auto it = ext->Begin(); it.Next();) {
    std::optional<Digest> h = it.GetHash();
    extLeaves.emplace_back(it.GetKey(), h ? *h : Digest{});
  }
  std::sort(extLeaves.begin(), extLeaves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = in.trie.Begin(&in.arg); it.Next();) intLeaves.emplace_back(it.GetKey(), it.GetHash());
  size_t i = 0, j = 0;
  // Steps through both lists side by side, which needs both in key order. With A and C stored and
  // A and B in memory, A is compared by hash, B is logged as in memory only and C as stored only.
  while (i < extLeaves.size() || j < intLeaves.size()) {
    if (j >= intLeaves.size() || (i < extLeaves.size() && extLeaves[i].first < intLeaves[j].first)) {
      DebugLog(false, 2, "int/ext directory - round:%v, only ext - kaddr:%.3x, h:%.3x", round, extLeaves[i].first,
               extLeaves[i].second);
      ++i;
    } else if (i >= extLeaves.size() || intLeaves[j].first < extLeaves[i].first) {
      DebugLog(false, 2, "int/ext directory - round:%v, only int - kaddr:%.3x, h:%.3x", round, intLeaves[j].first,
               intLeaves[j].second);
      ++j;
    } else {
      if (extLeaves[i].second != intLeaves[j].second)
        DebugLog(false, 2, "int/ext directory - round:%v, diff - kaddr:%.3x, ext:%.3x, int:%.3x", round,
                 extLeaves[i].first, extLeaves[i].second, intLeaves[j].second);
      ++i;
      ++j;
    }
  }
  // Raised even if no single leaf differs, because the roots did not agree or one was unavailable.
  util::assert::Should(false, "Directory unequal detected on int/extmpt");
}

}  // namespace qc::ledger::directory
