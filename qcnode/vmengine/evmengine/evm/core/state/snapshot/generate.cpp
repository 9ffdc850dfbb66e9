/*
 * Makes the flat account and storage entries match the state trie of a disk layer's root, on a
 * background thread. The task walks accounts in key order through generateRange, and the callback
 * for an account walks that account's slots the same way before the next account is taken. One
 * generatorContext holds the batch, the statistics and two iterators that move forward only, so
 * keys must arrive in ascending order and an entry read too far is held for the next reader.
 * checkAndFlush writes data and progress together and then moves the layer's marker. Towards its
 * stopper the task settles, waits for the request and answers once.
 */
#include "vmengine/evmengine/evm/core/state/snapshot/generate.h"

#include <algorithm>
#include <limits>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/proof.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

using util::strfmt::Sprintf;
using Clock = std::chrono::steady_clock;
using common::PrettyDuration;
using common::StorageSize;

namespace {

// Most flat entries taken into one range check. A single wrong entry fails the check for its whole
// range, which is then walked in the trie, so a larger range makes a mismatch dearer.
constexpr size_t accountCheckRange = 128;
constexpr size_t storageCheckRange = 1024;
constexpr int flushThreshold = ethdb::IdealBatchSize;

// One shared value, so that generate can recognise a requested stop with Error::Same and not log
// it as a failure.
const Error& errAborted() {
  static const Error e = Error::Text("aborted");
  return e;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// A prefix sorts before its extensions: a 32-byte account position is below every 64-byte account
// and slot position under that account. The marker checks rely on this.
bool lessBytes(ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }
bool hasPrefix(ByteView k, ByteView p) { return k.size() >= p.size() && std::equal(p.begin(), p.end(), k.begin()); }
// Reads the leading bytes as a big-endian number, which places a marker in the key space for the
// time estimate. Keys shorter than 8 bytes are not padded: {0x01, 0x02} gives 0x0102.
uint64_t first8(ByteView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < b.size(); i++) v = (v << 8) | b[i];
  return v;
}
int64_t nanosSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}
Bytes prefixBytes(std::string_view p) { return Bytes(p.begin(), p.end()); }

using stateCallback = std::function<Error(ByteView key, const std::optional<Bytes>& val, bool write, bool del)>;
using valueConversion = std::function<Result<Bytes>(ByteView)>;

class generatorContext {
 public:
  generatorContext(std::shared_ptr<generatorStats> stats, ethdb::KeyValueStore* db, const std::optional<Bytes>& accMarker,
                   const std::optional<Bytes>& storageMarker)
      : stats(std::move(stats)), db(db), batch(db->NewBatch()), logged(Clock::now()) {
    // The account iterator starts at the account part of the marker and the storage iterator at
    // the full marker, so a run stopped inside an account's storage continues at that slot.
    openIterator("account", accMarker.value_or(Bytes{}));
    openIterator("storage", storageMarker.value_or(Bytes{}));
  }
  ~generatorContext() { close(); }

  void openIterator(const std::string& kind, ByteView start) {
    const bool acc = kind == "account";
    const Bytes prefix = prefixBytes(acc ? rawdb::SnapshotAccountPrefix : rawdb::SnapshotStoragePrefix);
    // Lets through only keys of one prefix byte plus one hash (33) or two hashes (65), so records
    // of other lengths that share the first byte are not taken for snapshot entries.
    auto it = rawdb::NewKeyLengthIterator(db->NewIterator(prefix, start), acc ? 33 : 65);
    (acc ? account : storage) = std::make_unique<holdableIterator>(std::move(it));
  }
  // Replaces an iterator by a new one that starts at the next unread key. Nothing is skipped or
  // read twice, since the key fetched here is exactly where the new iterator begins.
  void reopenIterator(const std::string& kind) {
    auto& it = iterator(kind);
    if (!it->Next()) {
      it->Release();
      // After the last key an iterator over the empty store takes its place, so later calls of
      // Next have a valid object and find nothing.
      it = std::make_unique<holdableIterator>(empty->NewIterator({}, {}));
      return;
    }
    // Copied before Release, because the view points into memory of the iterator. The prefix byte
    // is cut off below since openIterator adds it again.
    Bytes next(it->Key().begin(), it->Key().end());
    it->Release();
    openIterator(kind, ByteView(next).subspan(1));
  }
  std::unique_ptr<holdableIterator>& iterator(const std::string& kind) { return kind == "account" ? account : storage; }
  void close() {
    if (account) account->Release();
    if (storage) storage->Release();
    account.reset();
    storage.reset();
  }

  enum class removal { before, at, left };
  // Deletes stale flat storage: of accounts below account (before), of
  // account itself (at), or everything left. A failed write of the batch
  // is returned: the deletions it held would be lost otherwise.
  Result<uint64_t> removeStorage(removal mode, const Hash& acct) {
    uint64_t count = 0;
    while (storage->Next()) {
      ByteView key = storage->Key();
      ByteView part = key.subspan(1, 32);
      // The first key at or past acct belongs to a later step and is held for it. With storage
      // under 0x15 and 0x20 and acct 0x20, the 0x15 keys are deleted and the first 0x20 key stays
      // for removeStorageAt or generateStorages.
      if (mode == removal::before && !lessBytes(part, acct)) {
        storage->Hold();
        break;
      }
      if (mode == removal::at) {
        // Storage of earlier accounts must be gone by now, so removeStorageBefore has to run first
        // for the same account.
        if (lessBytes(part, acct)) return Error::Text("invalid iterator position");
        if (lessBytes(acct, part)) {
          storage->Hold();
          break;
        }
      }
      count++;
      if (auto err = batch->Delete(key)) return err;
      // This write carries no progress record and leaves the marker where it was. A run resumed
      // from there repeats the range and finds these keys already deleted.
      if (batch->ValueSize() > flushThreshold) {
        if (auto err = batch->Write()) return err;
        batch->Reset();
      }
    }
    // Next returns false at the end and on a failure alike; without this check a read error would
    // pass for the end of storage.
    if (auto err = storage->Error()) return err;
    return count;
  }
  Error removeStorageBefore(const Hash& acct) {
    auto n = removeStorage(removal::before, acct);
    if (!n.ok()) return n.error();
    stats->dangling += *n;
    return {};
  }
  // Drops the count: slots removed under the account being handled do not go into the dangling
  // statistic, unlike those removed before it or at the end.
  Error removeStorageAt(const Hash& acct) {
    auto n = removeStorage(removal::at, acct);
    return n.ok() ? Error{} : n.error();
  }
  Error removeStorageLeft() {
    // The hash is ignored in this mode; every remaining storage key is deleted.
    auto n = removeStorage(removal::left, Hash{});
    if (!n.ok()) return n.error();
    stats->dangling += *n;
    return {};
  }

  std::shared_ptr<generatorStats> stats;
  ethdb::KeyValueStore* db;
  std::unique_ptr<holdableIterator> account, storage;
  std::unique_ptr<ethdb::Batch> batch;
  Clock::time_point logged;
  // Backs the iterators that reopenIterator puts in for exhausted ones. Declared last, it is
  // destroyed first, so the destructor has to close the iterators before that.
  std::shared_ptr<ethdb::KeyValueStore> empty = ethdb::memorydb::New();
};

// Flat entries of one range and the verdict on them. keys and vals run in parallel, with the
// database prefix removed from the keys. diskMore and trieMore tell whether entries follow the
// range on either side, and tr stays null when the range was checked without opening the trie.
struct proofResult {
  std::vector<Bytes> keys, vals;
  bool diskMore = false, trieMore = false;
  Error proofErr;
  std::unique_ptr<trie::Trie> tr;
  bool valid() const { return !proofErr; }
  std::optional<Bytes> last() const { return keys.empty() ? std::nullopt : std::optional<Bytes>(keys.back()); }
};

// last is the last flat key of the range, not the last trie key, and is empty when the range had
// no flat entries. The caller continues just after it.
struct rangeResult {
  bool exhausted = false;
  std::optional<Bytes> last;
};

class generator {
 public:
  generator(diskLayer* dl, generatorHandle* handle, generatorContext& ctx) : dl_(dl), handle_(handle), ctx_(ctx) {}

  // Called after each account or slot with the position reached. A stop request forces a flush
  // even of a small batch, so that the work done so far is kept.
  Error checkAndFlush(ByteView current) {
    const bool aborting = handle_->takeAbort();
    if (ctx_.batch->ValueSize() > flushThreshold || aborting) {
      auto marker = dl_->genMarker();
      if (marker && lessBytes(current, *marker)) {
        log::Root().Error("Snapshot generator went backwards",
                          {"current", Sprintf("%x", Bytes(current.begin(), current.end())), "genMarker", Sprintf("%x", *marker)});
        // Recording a position below the marker would uncover entries that
        // readers were already served: refuse it.
        return Error::Text(Sprintf("snapshot generator went backwards: current %x, marker %x",
                                   Bytes(current.begin(), current.end()), *marker));
      }
      const Bytes cur(current.begin(), current.end());
      // The progress record goes into the same batch as the data, so both reach the store
      // together. The marker moves only after the write has succeeded; moving it earlier would
      // declare entries covered that the store may lack.
      if (auto err = journalProgress(*ctx_.batch, cur, ctx_.stats.get())) return err;
      if (auto err = ctx_.batch->Write()) return err;
      ctx_.batch->Reset();
      dl_->setGenMarker(cur);
      if (aborting) {
        ctx_.stats->Log("Aborting state snapshot generation", dl_->Root(), cur);
        // Returned as an error so that it unwinds through all nested range walks. The iterators
        // are not reopened because the run ends here.
        return errAborted();
      }
      ctx_.reopenIterator("account");
      ctx_.reopenIterator("storage");
    }
    if (Clock::now() - ctx_.logged > std::chrono::seconds(8)) {
      ctx_.stats->Log("Generating state snapshot", dl_->Root(), Bytes(current.begin(), current.end()));
      ctx_.logged = Clock::now();
    }
    return {};
  }

  Result<std::unique_ptr<trie::Trie>> openTrie(const trie::ID& id) {
    auto tr = trie::Trie::New(id, dl_->triedb().get());
    if (!tr.ok()) {
      ctx_.stats->Log("Trie missing, state snapshotting paused", dl_->Root(), dl_->genMarker());
      // Any failure to open the trie becomes this one error, which ends the run with the marker
      // unchanged.
      return errMissingTrie();
    }
    return std::move(*tr);
  }

  Result<proofResult> proveRange(const trie::ID& id, ByteView prefix, const std::string& kind,
                                 const std::optional<Bytes>& origin, size_t max, const valueConversion& convert) {
    proofResult res;
    auto& iter = ctx_.iterator(kind);
    // Lowest key this range may contain. The iterator must already stand at or after it; an
    // earlier key means that iterator and walk have lost step, and the run stops.
    const Bytes min = concat(prefix, origin.value_or(Bytes{}));
    while (iter->Next()) {
      ByteView key = iter->Key();
      if (lessBytes(key, min)) return Error::Text("invalid iteration position");
      if (!hasPrefix(key, prefix)) {
        iter->Hold();
        break;
      }
      // Reading one entry beyond the limit shows that more follow. With max 128 and 129 entries,
      // 128 are collected, the last is held for the next range and diskMore is set.
      if (res.keys.size() == max) {
        iter->Hold();
        res.diskMore = true;
        break;
      }
      res.keys.emplace_back(key.begin() + static_cast<ptrdiff_t>(prefix.size()), key.end());
      ByteView val = iter->Value();
      if (!convert) {
        res.vals.emplace_back(val.begin(), val.end());
        continue;
      }
      auto conv = convert(val);
      if (conv.ok()) {
        res.vals.push_back(std::move(*conv));
      } else {
        // The raw bytes are kept so that keys and vals stay aligned and the check below judges the
        // entry along with its range.
        res.vals.emplace_back(val.begin(), val.end());
        log::Root().Error("Failed to convert account state data", {"err", conv.error()});
      }
    }
    // A store failure is no end of the flat data.
    if (auto err = iter->Error()) return err;

    const Hash root = id.Root;
    // Without an origin and with nothing left on disk, the entries should be the whole trie, so
    // hashing them in key order and comparing roots is enough. No trie is opened, and no entries
    // at all must give the empty root.
    if (!origin && !res.diskMore) {
      trie::StackTrie st;
      for (size_t i = 0; i < res.keys.size(); i++) (void)st.TryUpdate(res.keys[i], res.vals[i]);
      const Hash got = st.HashRoot();
      if (got != root) res.proofErr = Error::Text(Sprintf("wrong root: have %#x want %#x", got.Bytes(), root.Bytes()));
      return res;
    }
    auto tr = openTrie(id);
    if (!tr.ok()) return tr.error();
    res.tr = std::move(*tr);
    auto proof = ethdb::memorydb::New();
    // The left edge of the proof; a range without origin starts at the zero key.
    const Bytes from = origin.value_or(Bytes(32, 0));
    const auto last = res.last();
    if (auto err = res.tr->Prove(from, 0, *proof)) {
      log::Root().Debug("Failed to prove range", {"kind", kind, "origin", Sprintf("%#x", from), "err", err});
      res.proofErr = err;
      return res;
    }
    // The right edge is proved at the last flat key. With no flat entries only the left edge is
    // proved, and the empty range is checked from there.
    if (last) {
      if (auto err = res.tr->Prove(*last, 0, *proof)) {
        log::Root().Debug("Failed to prove range", {"kind", kind, "last", Sprintf("%#x", *last), "err", err});
        res.proofErr = err;
        return res;
      }
    }
    auto more = trie::VerifyRangeProof(root, from, last.value_or(Bytes{}), res.keys, res.vals, proof.get());
    if (more.ok()) {
      // The flat entries may be right and still end too early: this tells that the trie has keys
      // after last, so the next range must go on even if the disk has no more.
      res.trieMore = *more;
    } else {
      res.proofErr = more.error();
    }
    return res;
  }

  Result<rangeResult> generateRange(const trie::ID& id, ByteView prefix, const std::string& kind,
                                    const std::optional<Bytes>& origin, size_t max, const stateCallback& onState,
                                    const valueConversion& convert) {
    // Collects and checks the flat entries first. A valid range is just reported to onState; a
    // wrong one is merged with a walk of the trie, which yields the writes and deletions.
    auto res = proveRange(id, prefix, kind, origin, max, convert);
    if (!res.ok()) return res.error();
    const auto last = res->last();
    std::vector<log::Value> lctx{"kind", kind, "prefix", Sprintf("%#x", Bytes(prefix.begin(), prefix.end()))};
    if (origin && !origin->empty()) lctx.insert(lctx.end(), {"origin", Sprintf("%#x", *origin)});
    auto logger = log::Root().New(lctx);

    if (res->valid()) {
      logger.Trace("Proved state range", {"last", Sprintf("%#x", last.value_or(Bytes{}))});
      for (size_t i = 0; i < res->keys.size(); i++) {
        if (auto err = onState(res->keys[i], res->vals[i], false, false)) return err;
      }
      return rangeResult{!(res->diskMore || res->trieMore), last};
    }
    logger.Trace("Detected outdated state range", {"last", Sprintf("%#x", last.value_or(Bytes{})), "err", res->proofErr});

    // The flat entries as a temporary trie, so that the walk reads from the
    // real node database only the nodes that differ.
    std::shared_ptr<ethdb::KeyValueStore> resolver;
    if (!res->keys.empty()) {
      resolver = ethdb::memorydb::New();
      auto tdb = trie::NewDatabase(resolver);
      trie::Trie snapTrie;
      for (size_t i = 0; i < res->keys.size(); i++) {
        if (auto err = snapTrie.Update(res->keys[i], res->vals[i])) return err;
      }
      auto committed = snapTrie.Commit(false);
      if (!committed.ok()) return committed.error();
      if (committed->nodes) {
        auto merged = trie::NewMergedNodeSet();
        if (auto err = merged->Merge(committed->nodes)) return err;
        if (auto err = tdb->Update(*merged)) return err;
        if (auto err = tdb->Commit(committed->root, false)) return err;
      }
    }
    // Null when proveRange compared roots without opening the trie.
    if (!res->tr) {
      auto tr = openTrie(id);
      if (!tr.ok()) return tr.error();
      res->tr = std::move(*tr);
    }
    auto nodeIt = res->tr->NodeIterator(origin.value_or(Bytes{}));
    if (resolver) nodeIt->AddResolver(resolver.get());
    auto iter = trie::NewIterator(std::move(nodeIt));

    bool trieMore = false;
    uint64_t count = 0, created = 0, updated = 0, untouched = 0, deleted = 0;
    size_t next = 0;
    while (iter->Next()) {
      const Bytes& k = iter->Key;
      // The range ends at the last flat key, and trie keys after it are left to the next range.
      // Without flat entries there is no such bound, and the walk runs to the end of the trie.
      if (last && lessBytes(*last, k)) {
        trieMore = true;
        break;
      }
      count++;
      created++;
      bool write = true;
      const Bytes v(iter->Value.begin(), iter->Value.end());
      // A merge of two sorted lists. For flat keys 0x15, 0x20 and trie keys 0x10, 0x20: 0x10 is
      // created since 0x15 is greater; at 0x20 the flat key 0x15 is deleted first, then the two
      // values of 0x20 are compared.
      while (next < res->keys.size()) {
        const Bytes& fk = res->keys[next];
        if (lessBytes(fk, k)) {
          if (auto err = onState(fk, std::nullopt, false, true)) return err;
          deleted++;
          next++;
          continue;
        }
        if (fk == k) {
          // Takes back the count made above, so that created, updated and untouched add up to
          // count.
          created--;
          write = res->vals[next] != v;
          (write ? updated : untouched)++;
          next++;
        }
        break;
      }
      if (auto err = onState(k, v, write, false)) return err;
    }
    // Must come before the deletions below: after a broken walk the remaining flat keys may well
    // exist in the trie and would be removed wrongly.
    if (iter->Err) return iter->Err;
    // Flat keys left here are no greater than last and had no match in the trie up to that point,
    // so they are stale.
    for (; next < res->keys.size(); next++) {
      if (auto err = onState(res->keys[next], std::nullopt, false, true)) return err;
      deleted++;
    }
    logger.Debug("Regenerated state range", {"root", id.Root, "last", Sprintf("%#x", last.value_or(Bytes{})), "count",
                                              count, "created", created, "updated", updated, "untouched", untouched,
                                              "deleted", deleted});
    return rangeResult{!(trieMore || res->diskMore), last};
  }

  Error generateStorages(const Hash& stateRoot, const Hash& account, const Hash& storageRoot,
                         const std::optional<Bytes>& storeMarker) {
    const Bytes prefix = concat(prefixBytes(rawdb::SnapshotStoragePrefix), account);
    auto onStorage = [&](ByteView key, const std::optional<Bytes>& val, bool write, bool del) -> Error {
      const Hash slot = common::BytesToHash(key);
      // A deletion neither counts nor flushes. It waits in the batch for the next slot or account
      // that does.
      if (del) return rawdb::DeleteStorageSnapshot(*ctx_.batch, account, slot);
      if (write) {
        if (auto err = rawdb::WriteStorageSnapshot(*ctx_.batch, account, slot, *val)) return err;
      }
      // Size of the stored entry: prefix byte, two hashes and value. A 3-byte value adds 68.
      ctx_.stats->storage += static_cast<double>(1 + 64 + val->size());
      ctx_.stats->slots++;
      // The position has 64 bytes, so a stop here resumes at this slot and not at the start of the
      // account.
      return checkAndFlush(concat(account, slot));
    };
    std::optional<Bytes> origin = storeMarker;
    for (;;) {
      // No conversion: slot values have the same form in the flat entries and in the trie.
      auto r = generateRange(trie::StorageTrieID(stateRoot, account, storageRoot), prefix, "storage", origin,
                             storageCheckRange, onStorage, nullptr);
      if (!r.ok()) return r.error();
      if (r->exhausted) return {};
      origin = r->last;
      // No last key means that the walk already ran to the end of the trie; an overflow means that
      // the last slot hash was all 0xff. Nothing can follow in either case.
      if (!origin || !increaseKey(*origin)) return {};
    }
  }

  Error generateAccounts(std::optional<Bytes> accMarker) {
    auto onAccount = [&](ByteView key, const std::optional<Bytes>& val, bool write, bool del) -> Error {
      const Hash account = common::BytesToHash(key);
      // Storage is cleared in step with the accounts: whatever lies under hashes between the
      // previous account and this one has no owner.
      if (auto err = ctx_.removeStorageBefore(account)) return err;
      if (del) {
        if (auto err = rawdb::DeleteAccountSnapshot(*ctx_.batch, account)) return err;
        return ctx_.removeStorageAt(account);
      }
      auto acc = FullAccount(*val);
      if (!acc.ok()) {
        log::Root().Error("Invalid account encountered during snapshot creation", {"err", acc.error()});
        return Error::Text(Sprintf("invalid account encountered during snapshot creation: %v", acc.error().text()));
      }
      const Hash storageRoot = common::BytesToHash(acc->Root);
      // The marker's own account was written and counted before its position was recorded, so a
      // resumed run does not count or write it again.
      const bool resumed = accMarker && std::equal(accMarker->begin(), accMarker->end(), account.begin(), account.end());
      if (!resumed) {
        size_t size = 0;
        if (!write) {
          size = val->size();
          // val is in the full trie form, while the disk holds the slim one, which leaves out an
          // empty code hash and an empty storage root. With both empty, 64 bytes are taken off.
          if (acc->CodeHash == emptyCode().Bytes()) size -= 32;
          if (storageRoot == emptyRoot()) size -= 32;
        } else {
          Bytes slim = SlimAccountRLP(acc->Nonce, acc->Balance, storageRoot, acc->CodeHash);
          size = slim.size();
          if (auto err = rawdb::WriteAccountSnapshot(*ctx_.batch, account, slim)) return err;
        }
        ctx_.stats->storage += static_cast<double>(1 + 32 + size);
        ctx_.stats->accounts++;
      }
      Bytes position(account.begin(), account.end());
      auto marker = dl_->genMarker();
      // When resuming inside this account's storage, the bare account hash would sort below the
      // 64-byte marker and checkAndFlush would refuse it as a step backwards.
      if (resumed && marker && marker->size() > 32) position = *marker;
      if (auto err = checkAndFlush(position)) return err;
      if (storageRoot == emptyRoot()) {
        if (auto err = ctx_.removeStorageAt(account)) return err;
      } else {
        std::optional<Bytes> storeMarker;
        // The slot part of the marker is where the storage walk continues. It comes from the copy
        // taken before checkAndFlush, which may have moved the layer's marker.
        if (resumed && marker && marker->size() > 32) storeMarker = Bytes(marker->begin() + 32, marker->end());
        if (auto err = generateStorages(dl_->Root(), account, storageRoot, storeMarker)) return err;
      }
      // Only the first account can be the resumed one; later accounts are handled in full.
      accMarker.reset();
      return {};
    };
    // When resuming, the first range takes a single flat entry, starting at the marker. The full
    // range size applies from the next round on.
    size_t accountRange = accMarker && !accMarker->empty() ? 1 : accountCheckRange;
    std::optional<Bytes> origin = accMarker;
    const Bytes prefix = prefixBytes(rawdb::SnapshotAccountPrefix);
    for (;;) {
      auto r = generateRange(trie::StateTrieID(dl_->Root()), prefix, "account", origin, accountRange, onAccount,
                             [](ByteView v) { return FullAccountRLP(v); });
      if (!r.ok()) return r.error();
      origin = r->last;
      // Once the accounts end, by exhaustion, by a range without flat entries or by key overflow,
      // any storage still unread lies past the last account and is deleted.
      if (!origin || !increaseKey(*origin) || r->exhausted) return ctx_.removeStorageLeft();
      accountRange = accountCheckRange;
    }
  }

 private:
  diskLayer* dl_;
  generatorHandle* handle_;
  generatorContext& ctx_;
};

void generate(diskLayer* dl, generatorHandle* handle, std::shared_ptr<generatorStats> stats) {
  const auto marker = dl->genMarker();
  std::optional<Bytes> accMarker;
  // An empty marker means a start from nothing and leaves accMarker unset. Otherwise the marker
  // has at least 32 bytes, and the first 32 name the account.
  if (marker && !marker->empty()) accMarker = Bytes(marker->begin(), marker->begin() + 32);
  stats->Log("Resuming state snapshot generation", dl->Root(), marker);

  Error fail;
  {
    // Lives in an inner block so that iterators and batch are released before the task blocks
    // waiting for its stop request.
    generatorContext ctx(stats, dl->diskdb().get(), accMarker, marker);
    generator gen(dl, handle, ctx);
    fail = gen.generateAccounts(accMarker);
    if (!fail) {
      // A progress record without a marker states completion. It is written with the last pending
      // data, so the store cannot claim completion while that data is missing.
      if (Error err = journalProgress(*ctx.batch, std::nullopt, stats.get())) fail = err;
      if (!fail) fail = ctx.batch->Write();
      if (fail) log::Root().Error("Failed to flush batch", {"err", fail});
      ctx.batch->Reset();
    }
  }
  if (fail) {
    if (!Error::Same(fail, errAborted())) log::Root().Error("Snapshot generation stopped", {"err", fail});
    // Settling releases callers of Wait; the thread then stays until someone asks it to stop.
    // After an abort the request is already set and waitAbort returns at once. The statistics are
    // handed back so that a later run can go on counting.
    handle->settle();
    handle->waitAbort();
    handle->answer(stats);
    return;
  }
  log::Root().Info("Generated state snapshot",
                   {"accounts", stats->accounts, "slots", stats->slots, "storage", StorageSize{stats->storage},
                    "dangling", stats->dangling, "elapsed", PrettyDuration{nanosSince(stats->start)}});
  // Cleared only after the final record is stored. From then on the layer has no marker, which
  // means that its flat data is complete.
  dl->setGenMarker(std::nullopt);
  handle->settle();
  handle->waitAbort();
  // No statistics: this tells the stopper that nothing is left to resume.
  handle->answer(nullptr);
}

}  // namespace

bool increaseKey(Bytes& key) {
  // A byte that wraps to zero carries into the one before it: 0x01ff becomes 0x0200. On overflow
  // the key is left all zero, and an empty key counts as overflow.
  for (size_t i = key.size(); i-- > 0;) {
    key[i]++;
    if (key[i] != 0) return true;
  }
  return false;
}

void generatorStats::Log(const std::string& msg, const Hash& root, const std::optional<Bytes>& marker) const {
  std::vector<log::Value> ctx;
  if (root != Hash{}) ctx.insert(ctx.end(), {"root", root});
  if (marker && marker->size() == 32) {
    ctx.insert(ctx.end(), {"at", common::BytesToHash(*marker)});
  } else if (marker && marker->size() == 64) {
    ctx.insert(ctx.end(), {"in", common::BytesToHash(ByteView(*marker).subspan(0, 32)), "at",
                           common::BytesToHash(ByteView(*marker).subspan(32))});
  }
  ctx.insert(ctx.end(), {"accounts", accounts, "slots", slots, "storage", StorageSize{storage}, "dangling", dangling,
                         "elapsed", PrettyDuration{nanosSince(start)}});
  if (marker && !marker->empty()) {
    const uint64_t p = first8(*marker);
    if (p != origin) {
      constexpr uint64_t maxU = std::numeric_limits<uint64_t>::max();
      const uint64_t ms = static_cast<uint64_t>(nanosSince(start) / 1000000);
      // Key space covered per millisecond; both additions of 1 keep the divisors above zero. With
      // origin 0, p at a quarter of the range and about 1000 ms elapsed, three quarters remain and
      // the estimate is about 3000 ms.
      const uint64_t speed = (p - origin) / (ms + 1) + 1;
      // The cap keeps the later multiplication by 1000000 within a signed 64-bit number of
      // nanoseconds.
      const uint64_t eta = std::min<uint64_t>((maxU - p) / speed, maxU / 2000000);
      ctx.insert(ctx.end(), {"eta", PrettyDuration{static_cast<int64_t>(eta * 1000000)}});
    }
  }
  log::Root().Info(msg, std::move(ctx));
}

std::shared_ptr<generatorStats> generatorHandle::Stop() {
  std::unique_lock<std::mutex> g(mu);
  if (answered) return nullptr;  // the task is gone: nothing to wait for
  requested = true;
  cv.notify_all();
  cv.wait(g, [&] { return answered; });
  auto r = reply;
  g.unlock();
  // A thread cannot join itself, hence the id check. The lock is already released, so other
  // callers are not held up by the join.
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
  return r;
}

bool generatorHandle::live() {
  std::lock_guard<std::mutex> g(mu);
  // Also true for a finished task, which stays until it has been stopped.
  return !answered;
}

void generatorHandle::Wait() {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return settled || answered; });
}

bool generatorHandle::takeAbort() {
  std::lock_guard<std::mutex> g(mu);
  // The request is read but not cleared, so the waitAbort that follows an abort sees it as well.
  return requested;
}

void generatorHandle::waitAbort() {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [&] { return requested; });
}

void generatorHandle::answer(std::shared_ptr<generatorStats> stats) {
  std::lock_guard<std::mutex> g(mu);
  reply = std::move(stats);
  answered = true;
  // Set here too, so that an answer also wakes callers of Wait.
  settled = true;
  cv.notify_all();
}

void generatorHandle::settle() {
  std::lock_guard<std::mutex> g(mu);
  settled = true;
  cv.notify_all();
}

generatorHandle::~generatorHandle() {
  // Stop returns early for a task that has already answered and then leaves the thread unjoined,
  // so the join below is still needed. Destroying a joinable std::thread would end the process.
  if (task.joinable()) (void)Stop();
  if (task.joinable()) task.join();
}

void startGeneration(const std::shared_ptr<diskLayer>& dl, std::shared_ptr<generatorStats> stats) {
  auto h = std::make_shared<generatorHandle>();
  dl->setGenAbort(h);
  // The thread gets raw pointers and keeps neither layer nor handle alive; both must outlast it.
  // The handle is set on the layer first, so the task can be stopped through the layer.
  h->task = std::thread([layer = dl.get(), handle = h.get(), stats = std::move(stats)] { generate(layer, handle, stats); });
}

Result<std::shared_ptr<diskLayer>> generateSnapshot(std::shared_ptr<ethdb::KeyValueStore> diskdb,
                                                    std::shared_ptr<trie::Database> triedb, int cacheMiB, const Hash& root) {
  auto stats = std::make_shared<generatorStats>();
  auto batch = diskdb->NewBatch();
  // Root and empty progress record go into one batch, written before the layer exists, so a
  // restart finds a new root only together with a progress record that covers nothing.
  Error err = rawdb::WriteSnapshotRoot(*batch, root);
  if (!err) err = journalProgress(*batch, Bytes{}, stats.get());
  if (!err) err = batch->Write();
  if (err) return log::Root().Crit("Failed to write initialized state marker", {"err", err});
  // A negative size counts as zero, and the widening comes before the multiplication: 4096 MiB
  // would not fit in 32 bits.
  auto budget = static_cast<uint64_t>(std::max(cacheMiB, 0)) * 1024 * 1024;
  // The marker is present but empty, meaning that no entry is covered yet; an absent marker would
  // declare the layer complete.
  auto dl = std::make_shared<diskLayer>(diskdb, triedb, std::make_shared<cleanCache>(budget), root, Bytes{});
  startGeneration(dl, stats);
  log::Root().Debug("Start snapshot generation", {"root", root});
  return dl;
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
