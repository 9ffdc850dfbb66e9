/*
 * Holds the writes of a step in memory, one overlay per table, and moves them to the stores so
 * that a stop half way can be made good. Begin lays the overlays, whose reads and scans merge
 * their changes over the base store; Commit and TryCommit hand over to Complete, which writes
 * table by table. While the journal is pending, recordStored_ says whether the record on disk
 * matches the overlays. A write arriving then goes through apply, which first tries to complete
 * the journal. Recover needs Attach before it, and tables that are open.
 */
#include "ledger/store/setjournal.h"

#include <algorithm>
#include <map>
#include <optional>

#include "ledger/store/failedwrites.h"
#include "ledger/store/storageset.h"
#include "types/core/codec.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::store {

using util::storage::IBatch;
using util::storage::IDataStorage;
using util::storage::ScanFn;

// Byte-wise key order, as the stores keep it.
struct journalKeyLess {
  using is_transparent = void;
  // A key sorts before any longer key that begins with it, so the keys under a prefix stand
  // together from lower_bound(prefix) on, which the scans and listings rely on.
  bool operator()(ByteView a, ByteView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

namespace {

bool sjHasPrefix(ByteView key, ByteView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// These bytes go into the record on disk, so a changed value would make a journal stored earlier
// read wrongly at the next open.
constexpr uint8_t sjOpDelete = 0;
constexpr uint8_t sjOpPut = 1;

}  // namespace

// The changes of one table during a step (none: a removal), over its store.
class journalOverlay final : public IDataStorage, public std::enable_shared_from_this<journalOverlay> {
 public:
  using Changes = std::map<Bytes, std::optional<Bytes>, journalKeyLess>;

  journalOverlay(std::shared_ptr<IDataStorage> base, SetJournal* journal) : base_(std::move(base)), journal_(journal) {}

  Changes& changes() { return changes_; }
  const std::shared_ptr<IDataStorage>& base() const { return base_; }
  // Called when the overlay is taken off its table. A batch may still hold the overlay, and with
  // no journal its writes go straight to the base store.
  void forget() { journal_ = nullptr; }

  void Close() override { base_->Close(); }
  void Flush() override { base_->Flush(); }
  Error Open(const std::string& path, int bufferSize) override { return base_->Open(path, bufferSize); }
  Error OpenReadOnly(const std::string& path) override { return base_->OpenReadOnly(path); }

  Error Del(ByteView key) override { return apply({{Bytes(key.begin(), key.end()), std::nullopt}}); }
  Error Write(ByteView key, ByteView value) override {
    return apply({{Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())}});
  }

  Result<Bytes> Read(ByteView key) override {
    auto it = changes_.find(key);
    if (it == changes_.end()) return base_->Read(key);
    if (!it->second) return util::cerrors::New(util::cerrors::E_DB_NotFound);
    return *it->second;
  }

  int64_t GetKeyCount() override { return GetKeyCountByPrefix({}); }
  // A put may replace a stored key or add one, so the store's own count cannot simply be adjusted;
  // the merged listing is counted instead. A listing that fails counts as 0.
  int64_t GetKeyCountByPrefix(ByteView prefix) override {
    std::vector<Bytes> keys;
    if (mergedKeys(prefix, keys)) return 0;
    return static_cast<int64_t>(keys.size());
  }
  Error GetKeys(std::vector<Bytes>& keys) override { return GetKeysByPrefix(keys, {}); }
  Error GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) override {
    std::vector<Bytes> merged;
    if (Error e = mergedKeys(prefix, merged)) return e;
    // Fills only the slots the caller made beforehand, as many as GetKeyCountByPrefix gave for a
    // full listing; further keys are left out and surplus slots stay as they were.
    for (size_t i = 0; i < keys.size() && i < merged.size(); ++i) util::storage::FillKeySlot(keys[i], merged[i]);
    return {};
  }

  void ScanAll(const ScanFn& fn) override { ScanPrefix({}, fn); }
  void ScanPrefix(ByteView prefix, const ScanFn& fn) override {
    // The changes in range, copied: the scan's callback may change them.
    std::vector<std::pair<Bytes, std::optional<Bytes>>> mine;
    for (auto it = changes_.lower_bound(prefix); it != changes_.end() && sjHasPrefix(it->first, prefix); ++it)
      mine.emplace_back(it->first, it->second);
    size_t i = 0;
    bool stopped = false;
    // Hands out the overlay's puts that sort below the next stored key, stepping over removals.
    // With a and c stored, and b put and c removed here, the scan gives a, then b, and on reaching
    // c finds the removal and gives nothing.
    auto emitUpTo = [&](const ByteView* bound) {
      for (; i < mine.size() && !stopped; ++i) {
        if (bound && !journalKeyLess{}(mine[i].first, *bound)) return;
        if (mine[i].second && fn(mine[i].first, *mine[i].second)) stopped = true;
      }
    };
    base_->ScanPrefix(prefix, [&](ByteView k, ByteView v) -> Error {
      emitUpTo(&k);
      if (stopped) return Error::Text("scan stopped");
      if (i < mine.size() && std::equal(k.begin(), k.end(), mine[i].first.begin(), mine[i].first.end())) {
        const auto& own = mine[i++].second;
        if (own && fn(k, *own)) stopped = true;
      } else if (fn(k, v)) {
        stopped = true;
      }
      return stopped ? Error::Text("scan stopped") : Error();
    });
    // Gives the puts that sort after the last stored key, or all of them when the store has none
    // in range; nothing once the callback has stopped the scan.
    emitUpTo(nullptr);
  }

  std::unique_ptr<IBatch> NewBatch() override;
  // A step's writes stay in memory, and its Drop forgets them.
  std::shared_ptr<const util::storage::HeldWriteStep> HoldingStep() const override {
    return journal_ && journal_->Capturing() ? journal_->Step() : nullptr;
  }

  using Ops = std::vector<std::pair<Bytes, std::optional<Bytes>>>;
  void join(const Ops& ops) {
    for (const auto& [k, v] : ops) changes_[k] = v;
  }

  // The operations in order: into the changes (while a pending journal
  // cannot be completed, only with its record stored anew), or (once a
  // pending journal is completed) straight to the store as one batch.
  Error apply(const Ops& ops) {
    // Completing the journal takes this overlay off its table.
    const std::shared_ptr<journalOverlay> keep = shared_from_this();
    // When completeBeforeWrite returns true, Detach has run and journal_ is null, so control falls
    // through to the store. While a step runs, journal_ is set and not pending, and the operations
    // just join the changes.
    if (journal_ && journal_->Pending() && !journal_->completeBeforeWrite())
      return journal_->joinWhilePending(*this, ops);
    if (journal_) {
      join(ops);
      return {};
    }
    if (ops.size() == 1) return ops[0].second ? base_->Write(ops[0].first, *ops[0].second) : base_->Del(ops[0].first);
    std::unique_ptr<IBatch> b = base_->NewBatch();
    for (const auto& [k, v] : ops) {
      if (v)
        (void)b->Put(k, *v);
      else
        (void)b->Delete(k);
    }
    return b->Write();
  }

 private:
  Error mergedKeys(ByteView prefix, std::vector<Bytes>& out) {
    std::vector<Bytes> stored(static_cast<size_t>(std::max<int64_t>(0, base_->GetKeyCountByPrefix(prefix))));
    if (Error e = base_->GetKeysByPrefix(stored, prefix)) return e;
    out.clear();
    out.reserve(stored.size());
    auto it = changes_.lower_bound(prefix);
    auto end = it;
    while (end != changes_.end() && sjHasPrefix(end->first, prefix)) ++end;
    // Merges two sorted lists: a and c stored, with b put, c removed and d put, gives a and b from
    // this loop and d from the one after it.
    for (const Bytes& k : stored) {
      for (; it != end && journalKeyLess{}(it->first, k); ++it)
        if (it->second) out.push_back(it->first);
      if (it != end && it->first == k) {
        if (it->second) out.push_back(k);
        ++it;
      } else {
        out.push_back(k);
      }
    }
    for (; it != end; ++it)
      if (it->second) out.push_back(it->first);
    return {};
  }

  std::shared_ptr<IDataStorage> base_;
  SetJournal* journal_;
  Changes changes_;
};

namespace {

// Gathers operations and gives them to the overlay in one call, so that they join the changes or
// are refused together. It owns a share of the overlay, which may be detached before the batch is
// written.
class sjBatch final : public IBatch {
 public:
  explicit sjBatch(std::shared_ptr<journalOverlay> o) : o_(std::move(o)) {}
  Error Delete(ByteView key) override {
    ops_.emplace_back(Bytes(key.begin(), key.end()), std::nullopt);
    return {};
  }
  Error Put(ByteView key, ByteView value) override {
    ops_.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    size_ += static_cast<int64_t>(value.size());
    return {};
  }
  void Reset() override {
    ops_.clear();
    size_ = 0;
  }
  int64_t ValueSize() const override { return size_; }
  // An empty batch returns before apply and so does not set off the completion of a pending
  // journal. The operations stay in the batch after a write, until Reset.
  Error Write() override {
    if (ops_.empty()) return {};
    return o_->apply(ops_);
  }

 private:
  std::shared_ptr<journalOverlay> o_;
  std::vector<std::pair<Bytes, std::optional<Bytes>>> ops_;
  int64_t size_ = 0;
};

}  // namespace

std::unique_ptr<IBatch> journalOverlay::NewBatch() { return std::make_unique<sjBatch>(shared_from_this()); }

// The changes of a pending journal that a step was begun over, by table.
struct journalCarried {
  std::vector<std::pair<util::storage::BaseStorage*, journalOverlay::Changes>> tables;
  bool recordStored = false;
};

// ---------------------------------------------------------------------------

SetJournal::SetJournal(std::string_view key) : key_(key) {}

SetJournal::~SetJournal() { Detach(); }

void SetJournal::Attach(const std::vector<SetTable>* tables, util::storage::BaseStorage* recordTable) {
  tables_ = tables;
  recordTable_ = recordTable;
}

// May be called again while overlays are on, as Begin does over a pending journal: tables already
// layered keep their overlay and its changes, and only the others get a new one.
void SetJournal::layOver() {
  if (!tables_) return;
  for (const SetTable& t : *tables_) {
    if (!t.table->GetDataStorage()) continue;
    if (std::any_of(layers_.begin(), layers_.end(), [&t](const layer& l) { return l.table == t.table; })) continue;
    layer l;
    l.table = t.table;
    l.name = t.folder;
    l.base = t.table->GetDataStorage();
    l.overlay = std::make_shared<journalOverlay>(l.base, this);
    const bool writable = t.table->IsWritable();
    t.table->SetStorage(l.overlay);
    t.table->SetWritable(writable);
    layers_.push_back(std::move(l));
  }
}

void SetJournal::Detach() {
  // A step taken off before it was committed kept nothing.
  if (mode_ == Mode::Capturing) endStep(false);
  for (layer& l : layers_) {
    l.overlay->forget();
    // A table that was given another store meanwhile keeps it; putting the old base back would
    // undo that.
    if (l.table->GetDataStorage() == l.overlay) {
      const bool writable = l.table->IsWritable();
      l.table->SetStorage(l.base);
      l.table->SetWritable(writable);
    }
  }
  layers_.clear();
  carried_.reset();
  mode_ = Mode::None;
  recordStored_ = false;
  refusedWrites_ = 0;
}

void SetJournal::Begin() {
  const bool running = mode_ == Mode::Capturing;
  if (mode_ == Mode::Pending) {
    carried_ = std::make_unique<journalCarried>();
    carried_->recordStored = recordStored_;
    // Copied, not moved: the step must go on reading the pending changes, while Drop needs them as
    // they were.
    for (layer& l : layers_) carried_->tables.emplace_back(l.table, l.overlay->changes());
  } else if (mode_ == Mode::None) {
    carried_.reset();
  }
  layOver();
  if (layers_.empty()) return;
  mode_ = Mode::Capturing;
  // A Begin inside a running step goes on with that step: its changes, its step object and the
  // carried journal all stay.
  if (!running) step_ = std::make_shared<util::storage::HeldWriteStep>();
}

void SetJournal::endStep(bool kept) {
  if (!step_) return;
  step_->End(kept);
  step_.reset();
}

void SetJournal::Drop() {
  if (mode_ != Mode::Capturing) return;
  endStep(false);
  if (!carried_) {
    Detach();
    return;
  }
  // Puts back the pending changes as they were at Begin. A table that got its overlay only with
  // this step has no entry there, and its overlay ends empty.
  std::unique_ptr<journalCarried> c = std::move(carried_);
  for (layer& l : layers_) {
    auto it = std::find_if(c->tables.begin(), c->tables.end(), [&l](const auto& t) { return t.first == l.table; });
    if (it != c->tables.end())
      l.overlay->changes() = std::move(it->second);
    else
      l.overlay->changes().clear();
  }
  recordStored_ = c->recordStored;
  mode_ = Mode::Pending;
}

Error SetJournal::Commit() {
  if (mode_ != Mode::Capturing) return {};
  carried_.reset();
  // Set before Complete, which acts only when pending, and whose Detach would otherwise tell the
  // writers that the step was not kept.
  mode_ = Mode::Pending;
  // A record on disk from a carried journal lacks this step's changes, so it no longer counts as
  // stored.
  recordStored_ = false;
  Error err = Complete();
  // Kept when stored, or in the journal's record on disk; a journal left
  // pending in memory alone is lost at a kill.
  endStep(mode_ == Mode::None || recordStored_);
  return err;
}

Error SetJournal::TryCommit() {
  if (mode_ != Mode::Capturing) return {};
  const bool carriedRecord = recordStored_;
  mode_ = Mode::Pending;
  recordStored_ = false;
  Error err = Complete();
  if (!err) {
    endStep(true);
    return {};
  }
  if (recordStored_) {
    // On disk through the record: the tables follow at the next completion.
    carried_.reset();
    endStep(true);
    return {};
  }
  // Nothing of the step is on disk, so it can resume: the mode and the record flag go back to what
  // they were, and carried_ was left alone for Drop.
  if (storedWrites_ == 0) {
    // The step goes on, to be dropped by its owner.
    mode_ = Mode::Capturing;
    recordStored_ = carriedRecord;
    return err;
  }
  // Some table was written without a record, so there is no way back; the changes stay pending in
  // memory and the writers are told the step was not kept.
  carried_.reset();
  endStep(false);
  return err;
}

bool SetJournal::completeBeforeWrite() {
  if (completing_) return false;
  return !Complete();
}

Error SetJournal::joinWhilePending(journalOverlay& overlay,
                                   const std::vector<std::pair<Bytes, std::optional<Bytes>>>& ops) {
  const bool recordable =
      !completing_ && recordTable_ && recordTable_->IsWritable() &&
      std::any_of(layers_.begin(), layers_.end(), [this](const layer& l) { return l.table == recordTable_; });
  if (!recordable) {
    // The write joins the journal, which must then be stored anew.
    overlay.join(ops);
    recordStored_ = false;
    return {};
  }
  // The write is taken only once it is on disk, in a record of the whole
  // journal with it: else a kill would lose what the write was answered.
  journalOverlay::Changes& changes = overlay.changes();
  // The outer optional is empty when the key had no change before, and undoing then erases it. An
  // inner optional that is empty stands for a pending removal, which undoing must bring back as a
  // removal.
  std::vector<std::pair<Bytes, std::optional<std::optional<Bytes>>>> before;
  for (const auto& op : ops) {
    auto it = changes.find(op.first);
    before.emplace_back(op.first, it == changes.end() ? std::nullopt : std::optional<std::optional<Bytes>>(it->second));
  }
  overlay.join(ops);
  std::vector<layer*> changed;
  for (layer& l : layers_)
    if (!l.overlay->changes().empty()) changed.push_back(&l);
  const Error err = writeRecord(changed);
  if (!err) {
    recordStored_ = true;
    return {};
  }
  // Refused: the journal (and the record on disk, if any) stay as before it.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (it->second)
      changes[it->first] = *it->second;
    else
      changes.erase(it->first);
  }
  // Counted, and logged at most once in 10 s with the count (a full disk
  // refuses every request's write).
  ++refusedWrites_;
  (void)NoteKeptWrite("journal " + key_ + " refused",
                      util::strfmt::Sprintf("journal %s not completed and its record not stored: a write refused "
                                            "(%d since it was kept)",
                                            key_, refusedWrites_),
                      err, true);
  return Error::Text("journal " + key_ + " not completed, the write refused until it is: " + err.text());
}

// The layout is the table count, then for each table its name, its change count and its changes:
// an operation byte, the key and, for a put, the value. The operation byte keeps a put of an empty
// value apart from a removal. Recover reads in the same order, so the two must change together.
Error SetJournal::writeRecord(const std::vector<layer*>& changed) {
  types::Buffer b;
  types::Writer& w = b;
  if (Error e = types::WriteCount7(w, changed.size())) return e;
  for (const layer* l : changed) {
    if (Error e = types::BinaryWriteText(w, l->name)) return e;
    const journalOverlay::Changes& c = l->overlay->changes();
    if (Error e = types::WriteCount7(w, c.size())) return e;
    for (const auto& [k, v] : c) {
      if (Error e = types::BinaryWrites(w, v ? sjOpPut : sjOpDelete)) return e;
      if (Error e = types::BinaryWriteByteSlice(w, k)) return e;
      if (v)
        if (Error e = types::BinaryWriteByteSlice(w, *v)) return e;
    }
  }
  // The record goes to the store under the overlay; written through the overlay it would become a
  // change of the journal itself.
  return recordTable_->GetDataStorage() == nullptr
             ? util::storage::ErrStorageIsNil()
             : layerBase(recordTable_)->Write(util::storage::TextKey(key_), b.View());
}

std::shared_ptr<IDataStorage> SetJournal::layerBase(util::storage::BaseStorage* table) const {
  for (const layer& l : layers_)
    if (l.table == table) return l.base;
  return table->GetDataStorage();
}

Error SetJournal::Complete() {
  if (mode_ != Mode::Pending) return {};
  completing_ = true;
  storedWrites_ = 0;
  std::vector<layer*> changed;
  layer* record = nullptr;
  for (layer& l : layers_) {
    if (l.table == recordTable_) record = &l;
    if (!l.overlay->changes().empty()) changed.push_back(&l);
  }
  // A journal is needed for more than one table, and only where the set
  // takes writes: on a set that is not writable only the writes that go
  // straight to the stores are here.
  const bool useRecord = (changed.size() > 1 || recordStored_) && record && recordTable_->IsWritable();
  Error err;
  if (useRecord && !recordStored_) {
    err = writeRecord(changed);
    if (!err) {
      recordStored_ = true;
      ++storedWrites_;
    }
  }
  // If storing the record failed, err is set and no table is touched. With tables A and B and the
  // record table R changed, the order is record, A, B, then R together with the record's removal.
  // A stop after A leaves the record in place, and replaying it just writes A's final values
  // again.
  for (layer* l : changed) {
    if (err) break;
    if (l == record) continue;
    std::unique_ptr<IBatch> b = l->base->NewBatch();
    for (const auto& [k, v] : l->overlay->changes()) {
      if (v)
        (void)b->Put(k, *v);
      else
        (void)b->Delete(k);
    }
    err = b->Write();
    if (!err) ++storedWrites_;
  }
  if (!err && record && (recordStored_ || !record->overlay->changes().empty())) {
    std::unique_ptr<IBatch> b = record->base->NewBatch();
    for (const auto& [k, v] : record->overlay->changes()) {
      if (v)
        (void)b->Put(k, *v);
      else
        (void)b->Delete(k);
    }
    if (recordStored_) (void)b->Delete(util::storage::TextKey(key_));
    err = b->Write();
  }
  completing_ = false;
  if (err) {
    // Tried again before each write while it stays pending: counted, and
    // logged at most once in 10 s with the count.
    (void)NoteKeptWrite("journal " + key_, "journal " + key_ + " not completed, kept for the next write", err, true);
    return err;
  }
  Detach();
  return {};
}

Error SetJournal::Recover() {
  if (!recordTable_ || !recordTable_->GetDataStorage()) return {};
  // Takes off any old overlays, so that the record is read from the store itself.
  Detach();
  Result<Bytes> raw = recordTable_->GetDataStorage()->Read(util::storage::TextKey(key_));
  if (!raw.ok()) return util::cerrors::ErrCode(raw.error()) == util::cerrors::E_DB_NotFound ? Error() : raw.error();
  types::BytesReader r(*raw);
  std::vector<std::pair<std::string, journalOverlay::Changes>> tables;
  uint64_t n = 0;
  if (Error e = types::ReadCount7(r, n)) return e;
  if (Error e = types::CheckListCount(r, n, 2)) return e;
  for (uint64_t i = 0; i < n; ++i) {
    std::string name;
    uint64_t count = 0;
    if (Error e = types::BinaryReadText(r, name)) return e;
    if (Error e = types::ReadCount7(r, count)) return e;
    if (Error e = types::CheckListCount(r, count, 2)) return e;
    journalOverlay::Changes c;
    for (uint64_t j = 0; j < count; ++j) {
      uint8_t op = 0;
      Bytes k;
      if (Error e = types::BinaryReads(r, op)) return e;
      if (op != sjOpPut && op != sjOpDelete) return Error::Text("journal " + key_ + ": unknown operation");
      if (Error e = types::BinaryReadByteSlice(r, k)) return e;
      std::optional<Bytes> v;
      if (op == sjOpPut) {
        v.emplace();
        if (Error e = types::BinaryReadByteSlice(r, *v)) return e;
      }
      c[std::move(k)] = std::move(v);
    }
    tables.emplace_back(std::move(name), std::move(c));
  }
  if (r.Len() != 0) return Error::Text("journal " + key_ + ": trailing bytes");
  // All names are checked before any overlay is laid. An entry without a table would match nothing
  // below, and completion would then delete the record with those changes unwritten.
  for (const auto& entry : tables) {
    const std::string& name = entry.first;
    const bool known = tables_ && std::any_of(tables_->begin(), tables_->end(), [&name](const SetTable& t) {
                         return name == t.folder && t.table->GetDataStorage();
                       });
    if (!known) return Error::Text("journal " + key_ + ": unknown table " + name);
  }
  layOver();
  for (auto& [name, c] : tables)
    for (layer& l : layers_)
      if (l.name == name) l.overlay->changes() = std::move(c);
  mode_ = Mode::Pending;
  // The record on disk equals the overlays, so Complete goes straight on to the batches and does
  // not write it again. Nothing reaches the stores here.
  recordStored_ = true;
  util::clog::Printf(util::clog::CL_Storage, util::clog::L_MAJOR_INFO, true,
                     "journal %v found: %d table(s) to complete\n", key_, tables.size());
  return {};
}

}  // namespace qc::ledger::store
