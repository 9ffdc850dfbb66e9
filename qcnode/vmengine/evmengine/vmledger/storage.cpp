/*
 * Serialises accounts, transactions, round states and proposed transactions into key-value tables,
 * and opens, recovers and closes those tables as one set. The accounts table keeps an account
 * record and a summary record per address; the transactions table keeps records by address and
 * height, with a height index and jump links under keys of their own. Methods that change several
 * of these keys do so in one WriteBatch. VmLedgerStorage attaches its journal after the tables are
 * open, recovers what a stop left behind, and completes it when the tables become writable or are
 * closed while writable.
 */
#include "vmengine/evmengine/vmledger/storage.h"

#include <filesystem>

#include "ledger/store/storagekeys.h"
#include "ledger/store/storageset.h"
#include "util/clog/clog.h"

namespace qc::vmengine::evmengine::vmledger {

using types::Bytes;
using types::ByteView;

namespace {

// Size of one height and digest pair as jumpLinksRecord writes it; ReadJumpLinks uses it to check
// a stored count.
inline constexpr uint64_t jumpLinkEntrySize = 36;

// The view borrows the address's bytes and must not outlive `a`. The same bytes key the account
// record in one table and the height index in the other, and are the prefix ScanTxs walks.
ByteView addrKey(const Address& a) { return ByteView(a.data(), a.size()); }

// The summary is not part of this record; it has its own key, so WriteSummary can replace it
// alone.
Result<Bytes> accountRecord(const VmAccount& a) {
  types::Buffer b(64);
  if (Error err = types::BinaryWrites(b, a.addr, a.aliveFlags)) return err;
  return b.Take();
}

// The leading byte tells whether a summary follows: a null summary becomes the single byte 0, so
// "no summary" is itself a stored record.
Result<Bytes> summaryRecord(const VmSummaryInfo* s) {
  types::Buffer b(256);
  if (Error err = types::BinaryWrites(b, static_cast<uint8_t>(s ? 1 : 0))) return err;
  if (s)
    if (Error err = s->Write(b)) return err;
  return b.Take();
}

// A null pointer without an error means the account was stored with no summary; callers must look
// at the error first and then at the pointer.
std::pair<VmSummaryPtr, Error> decodeSummaryRecord(types::ByteReader& r) {
  uint8_t present = 0;
  if (Error err = types::BinaryReads(r, present)) return {nullptr, err};
  if (present == 0) return {nullptr, Error()};
  auto s = std::make_shared<VmSummaryInfo>();
  if (Error err = s->Read(r)) return {nullptr, err};
  return {std::move(s), Error()};
}

// The fields must be read in the order accountRecord writes them.
Result<VmAccountPtr> unmarshalAccount(types::ByteReader& r) {
  auto a = std::make_shared<VmAccount>();
  if (Error err = types::BinaryReads(r, a->addr, a->aliveFlags)) return err;
  return a;
}

Result<Bytes> chunksRecord(const HeightChunks& chunks) {
  types::Buffer b(16);
  if (Error err = chunks.Write(b)) return err;
  return b.Take();
}

// The count comes first, then the pairs in the map's ascending height order, so equal maps give
// equal bytes.
Result<Bytes> jumpLinksRecord(const std::map<TxHeight, Digest>& links) {
  types::Buffer b(8 + links.size() * jumpLinkEntrySize);
  if (Error err = types::WriteCount7(b, links.size())) return err;
  for (const auto& [h, d] : links)
    if (Error err = types::BinaryWrites(b, h, d)) return err;
  return b.Take();
}

}  // namespace

Bytes RoundStateKey(BlockHeight height) { return util::storage::MakeInt32Key(height); }

// The address comes before the height, so the records of one account share a prefix and lie in
// height order.
Bytes VmTxKey(const Address& addr, TxHeight height) {
  Result<Bytes> k = util::storage::MakeCustomKey([&](types::Writer& w) { return types::TxKey{addr, height}.Write(w); });
  return k.ok() ? std::move(*k) : Bytes{};
}

// Without a data store, or when the write is not admitted, this returns success and `fill` is
// never called. An error from `fill` drops the batch before Write, so none of its changes are
// made.
Error WriteBatch(BaseStorage& st, const std::function<Error(util::storage::IBatch&)>& fill) {
  if (!st.GetDataStorage() || !st.admitWrite()) return {};
  std::unique_ptr<util::storage::IBatch> b = st.GetDataStorage()->NewBatch();
  if (Error err = fill(*b)) return err;
  return b->Write();
}

// --- accounts ---

Error VmAccountStorage::Write(const Address& addr, const VmAccount& account) {
  // Both records are serialised before the batch is made, so a failure here leaves the stored
  // account as it was.
  Result<Bytes> acc = accountRecord(account);
  if (!acc.ok()) return acc.error();
  Result<Bytes> sum = summaryRecord(account.summary.get());
  if (!sum.ok()) return sum.error();
  const Bytes skey = ledger::store::MakeIdAddrKey(SummaryKeyPrefix, addr);
  // One batch keeps the account and its summary in step; Read loads both and fails if either
  // cannot be read.
  return WriteBatch(*this, [&](util::storage::IBatch& b) {
    (void)b.Put(addrKey(addr), *acc);
    (void)b.Put(skey, *sum);
    return Error();
  });
}

Result<VmAccountPtr> VmAccountStorage::Read(const Address& addr) const {
  Log("[%.2x] Read Account Storage\n", ByteView(addr.data(), 2));
  Result<Bytes> raw = util::storage::ReadRaw(*this, addrKey(addr));
  if (!raw.ok()) return raw.error();
  types::BytesReader r(*raw);
  Result<VmAccountPtr> acc = unmarshalAccount(r);
  if (!acc.ok()) return acc.error();
  auto [summary, err] = ReadSummary(addr);
  if (err) return err;
  // An account stored without a summary is returned as decoded; otherwise the summary must be
  // restored successfully or the whole read fails.
  if (summary)
    if (Error e = (*acc)->restoreSummaryInfo(std::move(summary))) return e;
  return acc;
}

Error VmAccountStorage::Del(const Address& addr) {
  const Bytes skey = ledger::store::MakeIdAddrKey(SummaryKeyPrefix, addr);
  // The summary goes in the same batch, so it cannot be left behind for an address whose account
  // is gone.
  return WriteBatch(*this, [&](util::storage::IBatch& b) {
    (void)b.Delete(addrKey(addr));
    (void)b.Delete(skey);
    return Error();
  });
}

Error VmAccountStorage::GetKeys(std::vector<Address>& keys) const { return ledger::store::GetAddrKeys(*this, keys); }

// Replaces the summary and leaves the account record alone. Null is allowed and is stored as "no
// summary", which differs from DelSummary removing the key.
Error VmAccountStorage::WriteSummary(const Address& addr, const VmSummaryInfo* summary) {
  Result<Bytes> sum = summaryRecord(summary);
  if (!sum.ok()) return sum.error();
  return util::storage::Write_b(*this, ledger::store::MakeIdAddrKey(SummaryKeyPrefix, addr),
                          [&](types::Writer& w) { return w.Write(*sum); });
}

std::pair<VmSummaryPtr, Error> VmAccountStorage::ReadSummary(const Address& addr) const {
  return util::storage::Read_b<VmSummaryPtr>(*this, ledger::store::MakeIdAddrKey(SummaryKeyPrefix, addr), decodeSummaryRecord);
}

Error VmAccountStorage::DelSummary(const Address& addr) {
  return util::storage::Del(*this, ledger::store::MakeIdAddrKey(SummaryKeyPrefix, addr));
}

// The raw account record only; the summary is not included.
Result<Bytes> VmAccountStorage::Dump(const Address& addr) const { return util::storage::ReadRaw(*this, addrKey(addr)); }

// --- transactions ---

Error VmTxStorage::Write(const Address& addr, TxHeight height, const VmTxData& tx) {
  // Writes the record without touching the height index; WriteTxWithIndex changes both together.
  return util::storage::Write_b(*this, VmTxKey(addr, height), [&](types::Writer& w) { return vmtypes::WriteVmTx(tx, w); });
}

std::pair<VmTxPtr, Error> VmTxStorage::Read(const Address& addr, TxHeight height) const {
  return util::storage::Read_b<VmTxPtr>(*this, VmTxKey(addr, height), [](types::ByteReader& r) { return vmtypes::ReadVmTx(r); });
}

Error VmTxStorage::Del(const Address& addr, TxHeight height) { return util::storage::Del(*this, VmTxKey(addr, height)); }

Result<Bytes> VmTxStorage::Dump(const Address& addr, TxHeight height) const {
  return util::storage::ReadRaw(*this, VmTxKey(addr, height));
}

namespace {

// A stored record read out of a scan's transient value.
std::pair<VmTxPtr, Error> decodeScannedTx(ByteView v) {
  types::BytesReader over(v);
  // The bytes of `v` last only as long as the scan's callback, while the decoded transaction is
  // handed on, so it is read through the copying reader.
  types::byteCopyReader copying(over);
  return vmtypes::ReadVmTx(copying);
}

}  // namespace

// Hands over the records with from <= height < below in ascending order: from 3 and below 6 gives
// heights 3, 4 and 5. An unreadable record ends the scan with its error, after the earlier ones
// have already gone to `fn`.
Error VmTxStorage::ScanTxs(const Address& addr, TxHeight from, TxHeight below, const std::function<void(VmTxPtr)>& fn) const {
  if (!GetDataStorage()) return util::storage::ErrStorageIsNil();
  Error err;
  // A negative height has its top bit set and would sort after all the others as big-endian bytes,
  // so the records would be skipped; it is raised to 0.
  const Bytes first = VmTxKey(addr, std::max<TxHeight>(from, 0));
  GetDataStorage()->ScanPrefix(addrKey(addr), [&](types::ByteView k, types::ByteView v) -> Error {
    // Records only (the index and jump-link keys have other sizes); the
    // big-endian height orders them.
    if (k.size() != types::TxKeySize) return {};
    // The scan starts at the account's first key, not at `from`, so lower heights are passed over
    // one by one.
    if (std::lexicographical_compare(k.begin(), k.end(), first.begin(), first.end())) return {};
    types::BytesReader kr(k);
    types::TxKey key;
    // Returning an error is how the callback stops the scan. It is not copied to `err`, so the
    // caller sees success.
    if (key.Read(kr) || key.Height >= below) return Error::Text("scan done");
    auto [tx, e] = decodeScannedTx(v);
    if (e) {
      err = e;
      return e;
    }
    fn(std::move(tx));
    return {};
  });
  return err;
}

// `want` is asked from the key alone, before the value is decoded, so unwanted records cost
// little. Unlike in ScanTxs, a record that cannot be decoded goes to `fn` with its error and the
// scan continues.
Error VmTxStorage::ScanAllTxs(const std::function<bool(const Address&, TxHeight)>& want,
                              const std::function<void(const Address&, std::pair<VmTxPtr, Error>)>& fn) const {
  if (!GetDataStorage()) return util::storage::ErrStorageIsNil();
  GetDataStorage()->ScanAll([&](types::ByteView k, types::ByteView v) -> Error {
    if (k.size() != types::TxKeySize) return {};
    types::BytesReader kr(k);
    types::TxKey key;
    if (key.Read(kr) || !want(key.Owner, key.Height)) return {};
    fn(key.Owner, decodeScannedTx(v));
    return {};
  });
  return {};
}

Error VmTxStorage::GetKeys(std::vector<types::TxKey>& keys) const {
  Error err;
  std::vector<types::TxKey> out;
  const bool listed = util::storage::detail::listKeys(*this, err, [&](const Bytes& k) {
    // Index and jump-link keys share this table and are left out by their size.
    if (k.size() != types::TxKeySize) return;
    types::BytesReader r(k);
    types::TxKey key;
    if (!key.Read(r)) out.push_back(key);
  });
  // When nothing could be listed the result is success with `keys` unchanged; `keys` is replaced
  // only after a complete listing.
  if (!listed) return {};
  if (err) return err;
  keys = std::move(out);
  return {};
}

Error VmTxStorage::WriteTxIndex(const Address& addr, const HeightChunks& chunks) {
  return util::storage::Write_b(*this, addrKey(addr), [&](types::Writer& w) { return chunks.Write(w); });
}

// `chunks` is replaced only when the whole index was read; on an error it keeps its old value.
Error VmTxStorage::ReadTxIndex(const Address& addr, HeightChunks& chunks) const {
  auto [c, err] = util::storage::Read_b<HeightChunks>(*this, addrKey(addr), [](types::ByteReader& r) {
    HeightChunks h;
    Error e = h.Read(r);
    return std::pair<HeightChunks, Error>(std::move(h), e);
  });
  if (err) return err;
  chunks = std::move(c);
  return {};
}

// Removes the jump links along with the index, but not the transaction records; DelAccountTxs
// takes all three.
Error VmTxStorage::DelTxIndex(const Address& addr) {
  const Bytes jkey = ledger::store::MakeIdAddrKey(JumpLinksKeyPrefix, addr);
  return WriteBatch(*this, [&](util::storage::IBatch& b) {
    (void)b.Delete(addrKey(addr));
    (void)b.Delete(jkey);
    return Error();
  });
}

// Record and index go in one batch, so a stop between them cannot leave one without the other.
// `chunks` is stored as given: nothing here adds tx.Height() to it.
Error VmTxStorage::WriteTxWithIndex(const Address& addr, const VmTxData& tx, const HeightChunks& chunks) {
  Result<Bytes> rec = vmtypes::VmTxBytes(tx);
  if (!rec.ok()) return rec.error();
  Result<Bytes> idx = chunksRecord(chunks);
  if (!idx.ok()) return idx.error();
  const Bytes key = VmTxKey(addr, tx.Height());
  return WriteBatch(*this, [&](util::storage::IBatch& b) {
    (void)b.Put(key, *rec);
    (void)b.Put(addrKey(addr), *idx);
    return Error();
  });
}

// `chunks` must already be the index as it stands after the removal. The jump links are not
// touched; CutTxsWithIndexAndJumpLinks changes them too.
Error VmTxStorage::DelTxsWithIndex(const Address& addr, const std::vector<TxHeight>& heights, const HeightChunks& chunks) {
  Result<Bytes> idx = chunksRecord(chunks);
  if (!idx.ok()) return idx.error();
  return WriteBatch(*this, [&](util::storage::IBatch& b) {
    for (TxHeight h : heights) (void)b.Delete(VmTxKey(addr, h));
    (void)b.Put(addrKey(addr), *idx);
    return Error();
  });
}

Error VmTxStorage::WriteTxIndexAndJumpLinks(const Address& addr, const HeightChunks& chunks,
                                            const std::map<TxHeight, Digest>& links) {
  // With no heights to delete, the cut only rewrites the index and the links, still in one batch.
  return CutTxsWithIndexAndJumpLinks(addr, {}, chunks, links);
}

Error VmTxStorage::DelAccountTxs(const Address& addr, const std::vector<TxHeight>& heights) {
  const Bytes jkey = ledger::store::MakeIdAddrKey(JumpLinksKeyPrefix, addr);
  return WriteBatch(*this, [&](util::storage::IBatch& b) {
    // Only the listed heights are deleted. The index goes in the same batch, so the caller must
    // list every stored height or the rest stay without an index.
    for (TxHeight h : heights) (void)b.Delete(VmTxKey(addr, h));
    (void)b.Delete(addrKey(addr));
    (void)b.Delete(jkey);
    return Error();
  });
}

Error VmTxStorage::CutTxsWithIndexAndJumpLinks(const Address& addr, const std::vector<TxHeight>& heights,
                                               const HeightChunks& chunks, const std::map<TxHeight, Digest>& links) {
  Result<Bytes> idx = chunksRecord(chunks);
  if (!idx.ok()) return idx.error();
  Result<Bytes> jl = jumpLinksRecord(links);
  if (!jl.ok()) return jl.error();
  const Bytes jkey = ledger::store::MakeIdAddrKey(JumpLinksKeyPrefix, addr);
  return WriteBatch(*this, [&](util::storage::IBatch& b) {
    for (TxHeight h : heights) (void)b.Delete(VmTxKey(addr, h));
    (void)b.Put(addrKey(addr), *idx);
    // An empty map is stored as no key at all, and ReadJumpLinks turns the missing key back into
    // an empty map.
    if (links.empty())
      (void)b.Delete(jkey);
    else
      (void)b.Put(jkey, *jl);
    return Error();
  });
}

Error VmTxStorage::ReadJumpLinks(const Address& addr, std::map<TxHeight, Digest>& links) const {
  Result<Bytes> raw = util::storage::ReadRaw(*this, ledger::store::MakeIdAddrKey(JumpLinksKeyPrefix, addr));
  if (!raw.ok()) {
    // A missing key is the normal state of an account without jump links, so it gives an empty
    // map; other read errors are returned and leave `links` unchanged.
    if (ErrCode(raw.error()) == util::cerrors::E_DB_NotFound) {
      links.clear();
      return {};
    }
    return raw.error();
  }
  types::BytesReader r(*raw);
  uint64_t n = 0;
  if (Error err = types::ReadCount7(r, n)) return err;
  // The count is checked against the entry size before the loop runs on it: 10 links need 360
  // bytes.
  if (Error err = types::CheckListCount(r, n, jumpLinkEntrySize)) return err;
  std::map<TxHeight, Digest> out;
  for (uint64_t i = 0; i < n; ++i) {
    TxHeight h = 0;
    Digest d{};
    if (Error err = types::BinaryReads(r, h, d)) return err;
    out[h] = d;
  }
  // The pairs are gathered in `out` first, so a record that breaks off halfway does not leave
  // `links` partly filled.
  links = std::move(out);
  return {};
}

// --- round states ---

Error VmRoundStateStorage::Write(BlockHeight height, const VmRoundState& rs) {
  return util::storage::Write_b(*this, RoundStateKey(height), [&](types::Writer& w) { return rs.Write(w); });
}

Result<VmRoundStatePtr> VmRoundStateStorage::Read(BlockHeight height) const {
  auto [rs, err] = util::storage::Read_b<VmRoundStatePtr>(*this, RoundStateKey(height), [](types::ByteReader& r) {
    auto s = std::make_shared<VmRoundState>();
    Error e = s->Read(r);
    // A state that failed to decode is dropped, so a half-read one never reaches the caller.
    return std::pair<VmRoundStatePtr, Error>(e ? nullptr : std::move(s), e);
  });
  if (err) return err;
  return rs;
}

Error VmRoundStateStorage::Del(BlockHeight height) { return util::storage::Del(*this, RoundStateKey(height)); }

Result<Bytes> VmRoundStateStorage::Dump(BlockHeight height) const { return util::storage::ReadRaw(*this, RoundStateKey(height)); }

Error VmRoundStateStorage::GetKeys(std::vector<BlockHeight>& keys) const { return util::storage::GetInt32Keys(*this, keys); }

// --- proposed transactions ---

namespace {
// The round is part of the key, so proposals for the same address and height from different rounds
// are kept side by side.
Bytes ptxKey(const Address& addr, TxHeight height, RoundNum round) {
  Result<Bytes> k =
      util::storage::MakeCustomKey([&](types::Writer& w) { return types::TxKeyNRound{addr, height, round}.Write(w); });
  return k.ok() ? std::move(*k) : Bytes{};
}
}  // namespace

Error VmProposedTxStorage::Write(const Address& addr, TxHeight height, RoundNum round, ByteView bytes) {
  // The bytes are stored as given, without decoding, and Read returns them in the same raw form.
  return util::storage::Write_b(*this, ptxKey(addr, height, round), [&](types::Writer& w) { return w.Write(bytes); });
}

Result<Bytes> VmProposedTxStorage::Read(const Address& addr, TxHeight height, RoundNum round) const {
  return util::storage::ReadRaw(*this, ptxKey(addr, height, round));
}

Error VmProposedTxStorage::Del(const Address& addr, TxHeight height, RoundNum round) {
  return util::storage::Del(*this, ptxKey(addr, height, round));
}

Error VmProposedTxStorage::GetKeys(std::vector<types::TxKeyNRound>& keys) const {
  return util::storage::GetCustomKeys(*this, keys, [](types::ByteReader& r, types::TxKeyNRound& k) {
    // A key is 24 address bytes followed by the height and the round, 32 bytes in all; another
    // length is refused before reading.
    if (r.Len() != 32) return Error::Text("not a proposed-transaction key");
    return k.Read(r);
  });
}

// --- the set ---

VmLedgerStorage::VmLedgerStorage()
    : tables_{{&accountsStorage.accountStorage, "acc", 2, "accountStorage"},
              {&accountsStorage.txStorage, "tx", 2, "txStorage"},
              {&roundStateStorage, "rs", 1, "roundStateStorage"},
              {&proposedTxStorage, "ptx", 1, "proposedTxStorage"},
              {&etcStorage, "etc", 0, "etcStorage"}} {}

Error VmLedgerStorage::SetStorage(const StorageFactory& makeStore, const std::string& folder, bool resetDB) {
  // With storage disabled the tables get no store and the call still succeeds.
  if (!ledger::store::IsStorageEnabled()) return {};
  for (const ledger::store::SetTable& t : tables_) {
    t.table->SetStorage(makeStore());
    // Tables start read-only, so opening and recovery come before any ledger write;
    // SetStorageWritable lifts this later.
    t.table->SetWritable(false);
  }
  return OpenStorage(folder, resetDB);
}

Error VmLedgerStorage::OpenStorage(const std::string& folder, bool resetDB) {
  // The journal must let go of the tables before they are reopened, possibly on another folder.
  journal.Detach();
  dbFolder = folder;
  if (resetDB) {
    std::error_code ec;
    // A folder that does not exist is not an error here. The journal's table lies in the same
    // folder, so after a reset there is no earlier journal to recover.
    std::filesystem::remove_all(folder, ec);
    if (ec) return Error::Text("reset of " + folder + " failed : " + ec.message());
  }
  // The accounts table stands for the whole set, since SetStorage gives every table its store in
  // one loop.
  if (ledger::store::IsStorageEnabled() && accountsStorage.accountStorage.GetDataStorage()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::Text("cannot create " + folder + " : " + ec.message());
  }
  for (const ledger::store::SetTable& t : tables_) {
    if (!t.table->GetDataStorage()) continue;
    if (Error err = t.table->Open(folder + "/" + t.folder, t.bufferSize))
      return Error::Text(std::string(t.errorName) + " : " + err.text());
  }
  // Attached only after every table is open, because Recover needs both the journal's table and
  // the tables it covers. A failed recovery is logged and opening still succeeds.
  journal.Attach(&tables_, &etcStorage);
  // A journal left by a stop is laid over the tables: loading reads the
  // step whole; it is completed when the tables become writable.
  if (Error err = journal.Recover())
    util::clog::Printf(util::clog::CL_Storage, 1, false, "journal %v of %v unreadable, left in place: %v\n", journal.Key(),
                       folder, err.text());
  return {};
}

void VmLedgerStorage::CloseStorage() {
  // Completing the journal writes to the tables, so it is done only when they are writable, and
  // before the journal is detached and the tables closed.
  if (IsStorageWritable()) (void)journal.Complete();
  journal.Detach();
  for (const ledger::store::SetTable& t : tables_)
    if (t.table->GetDataStorage()) t.table->Close();
}

void VmLedgerStorage::SetStorageWritable(bool writable) {
  // The tables must be writable before Complete, which writes the journalled step into them. Its
  // failure is only logged, and switching writing off leaves the journal as it is.
  for (const ledger::store::SetTable& t : tables_) t.table->SetWritable(writable);
  if (writable)
    if (Error err = journal.Complete())
      util::clog::Printf(util::clog::CL_Storage, 1, false, "journal %v not completed: %v\n", journal.Key(), err.text());
}

void VmLedgerStorage::SetStorageVerbose(bool verbose) {
  for (const ledger::store::SetTable& t : tables_) t.table->SetVerbose(verbose);
}

}  // namespace qc::vmengine::evmengine::vmledger
