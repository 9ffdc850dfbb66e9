// Account sync records: written forms and address indexes.
#include <algorithm>
#include <string>

#include "ledger/sync/syncdata.h"
#include "types/tx/tx.h"

namespace qc::ledger::sync {

using account::GuestsHolder;
using account::SummaryInfo;
using types::Address;
using types::ByteReader;
using types::Digest;
using types::ShortDigest;
using types::TxPtr;
using types::Writer;

namespace {

// The least written size of a transaction.
constexpr uint64_t syncMinTxDataSize = 44;

// Builds the text "too many <what>"; the tests compare it word for word, so a change of wording or
// of a caller's label shows there.
Error syncTooMany(const char* what) { return Error::Text(std::string("too many ") + what); }

// Reads a count and refuses it before the caller sizes anything by it. The bytes left are checked
// first, so a huge count in a short input fails as a read overflow, and the limit only decides
// when the bytes could be there. A negative limit means none, and then what is never used.
Error syncReadCount(ByteReader& r, uint64_t& count, uint64_t minSize, int64_t limit, const char* what) {
  if (Error e = types::ReadCount7(r, count)) return e;
  if (Error e = types::CheckListCount(r, count, minSize)) return e;
  if (limit >= 0 && count > static_cast<uint64_t>(limit)) return syncTooMany(what);
  return {};
}

// The limit is tested before the count is written, so a list that is too long leaves nothing of
// itself in the writer. A negative limit switches the test off.
Error syncWriteCount(Writer& w, size_t n, int64_t limit, const char* what) {
  if (limit >= 0 && n > static_cast<size_t>(limit)) return syncTooMany(what);
  return types::WriteCount7(w, n);
}

Error syncWriteAddrs(Writer& w, const std::vector<Address>& v, int64_t limit, const char* what) {
  if (Error e = syncWriteCount(w, v.size(), limit, what)) return e;
  for (const Address& a : v)
    if (Error e = types::BinaryWrites(w, a)) return e;
  return {};
}

Error syncReadAddrs(ByteReader& r, std::vector<Address>& v, int64_t limit, const char* what) {
  uint64_t n = 0;
  // 24 is the written size of one address: a count of 3 with no bytes left fails as 3*24>0.
  if (Error e = syncReadCount(r, n, 24, limit, what)) return e;
  // Replaces whatever the vector held. If a later read fails, it keeps n elements, the unread ones
  // still default, so the caller must not use it after an error.
  v.assign(static_cast<size_t>(n), Address{});
  for (Address& a : v)
    if (Error e = types::BinaryReads(r, a)) return e;
  return {};
}

// Lists of records of fixed size.
template <class T, class WriteOne>
Error syncWriteList(Writer& w, const std::vector<T>& v, WriteOne&& one) {
  // These lists pass no limit, so the label is empty: it could only appear in a limit error.
  if (Error e = syncWriteCount(w, v.size(), -1, "")) return e;
  for (const T& t : v)
    if (Error e = one(t)) return e;
  return {};
}

// The counterpart of syncWriteList. minSize must not exceed the least size one element can be
// written in, or valid input is refused; a smaller value only weakens the check made before v is
// sized.
template <class T, class ReadOne>
Error syncReadList(ByteReader& r, std::vector<T>& v, uint64_t minSize, ReadOne&& one) {
  uint64_t n = 0;
  if (Error e = syncReadCount(r, n, minSize, -1, "")) return e;
  v.assign(static_cast<size_t>(n), T{});
  for (T& t : v)
    if (Error e = one(t)) return e;
  return {};
}

}  // namespace

// Keeps the leading bytes of the digest. The length comes from ShortDigest, which must not be
// longer than Digest.
ShortDigest ShortOfDigest(const Digest& d) {
  ShortDigest s{};
  std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(s.size()), s.begin());
  return s;
}

// Resolves the signed index that diff records carry: zero and up name entries of the base
// histogram, negative ones the diff's new addresses. A null pointer or an index past the end of
// its list gives nullopt, so callers can pass either side as null.
std::optional<Address> getAddrFromHistogramPair(const AccountsHistogram* base, const AccountsHistogramDiff* diff,
                                                int64_t index) {
  if (index >= 0) {
    if (base && index < static_cast<int64_t>(base->info.size())) return base->info[static_cast<size_t>(index)].addr;
    return std::nullopt;
  }
  // The complement maps -1 to 0 and -3 to 2, so the negative range starts at the first new address
  // with no gap. Unlike negation it cannot overflow, even for the lowest int64_t.
  const int64_t k = ~index;
  if (diff && k < static_cast<int64_t>(diff->newAddr.size())) return diff->newAddr[static_cast<size_t>(k)];
  return std::nullopt;
}

// ---------------------------------------------------------------------------

Error accountHistogramInfo::Write(Writer& w) const {
  // A leading byte tells whether the guests hash follows, since it is the one optional field. An
  // entry takes 56 bytes without it and 64 with it.
  if (Error e = types::BinaryWrites(w, static_cast<uint8_t>(guestsHash ? 1 : 0))) return e;
  if (guestsHash)
    if (Error e = types::BinaryWrites(w, *guestsHash)) return e;
  return types::BinaryWrites(w, addr, txHash, txHeight, aliveFlag, aliveFlagRound, aliveFlagCount, summaryAnchor,
                             summaryHeight);
}

Error accountHistogramInfo::Read(ByteReader& r) {
  bool has = false;
  if (Error e = types::BinaryReads(r, has)) return e;
  // Cleared before the flag is acted on, so an object read into twice does not keep the hash of
  // its earlier contents.
  guestsHash.reset();
  if (has) {
    ShortDigest g{};
    if (Error e = types::BinaryReads(r, g)) return e;
    guestsHash = g;
  }
  return types::BinaryReads(r, addr, txHash, txHeight, aliveFlag, aliveFlagRound, aliveFlagCount, summaryAnchor,
                            summaryHeight);
}

Error AccountsHistogram::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, fromRound)) return e;
  if (Error e = syncWriteAddrs(w, less, MaxHistogramNewAddresses, "histogram addresses")) return e;
  // The count is written apart from the entries because they have two possible sizes and write
  // themselves. The limit keeps every position within reach of a 16-bit index.
  if (Error e = syncWriteCount(w, info.size(), MaxHistogramEntries, "histogram entries")) return e;
  for (const accountHistogramInfo& i : info)
    if (Error e = i.Write(w)) return e;
  return {};
}

Error AccountsHistogram::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, fromRound)) return e;
  if (Error e = syncReadAddrs(r, less, MaxHistogramNewAddresses, "histogram addresses")) return e;
  uint64_t n = 0;
  // The byte check uses the smallest entry, so it may pass a count whose entries carry guests
  // hashes and do not fit; the entry reads below then have to fail.
  if (Error e = syncReadCount(r, n, minAccountHistogramInfoSize, MaxHistogramEntries, "histogram entries")) return e;
  info.assign(static_cast<size_t>(n), accountHistogramInfo{});
  for (accountHistogramInfo& i : info)
    if (Error e = i.Read(r)) return e;
  return {};
}

Error ahdAccountInfo::Write(Writer& w) const {
  // The Summary and Guests bits tell the reader which bodies follow. The two Empty bits have no
  // body and are taken from their own fields, not from the pointers.
  uint8_t flags = 0;
  if (summary) flags |= ahdAccountInfoFlag_Summary;
  if (summaryEmpty) flags |= ahdAccountInfoFlag_SummaryEmpty;
  if (guests) flags |= ahdAccountInfoFlag_Guests;
  if (guestsEmpty) flags |= ahdAccountInfoFlag_GuestsEmpty;
  if (Error e = types::BinaryWrites(w, addrIndex, flags)) return e;
  if (summary)
    if (Error e = summary->Write(w)) return e;
  if (guests)
    if (Error e = guests->Write(w)) return e;
  return aliveFlag.Write(w);
}

Error ahdAccountInfo::Read(ByteReader& r) {
  uint8_t flags = 0;
  if (Error e = types::BinaryReads(r, addrIndex, flags)) return e;
  summaryEmpty = (flags & ahdAccountInfoFlag_SummaryEmpty) != 0;
  guestsEmpty = (flags & ahdAccountInfoFlag_GuestsEmpty) != 0;
  // Both pointers are dropped first, so a body absent from the input ends up null. Present ones
  // are read into new objects, which leaves objects shared with other holders untouched.
  summary.reset();
  guests.reset();
  if (flags & ahdAccountInfoFlag_Summary) {
    auto s = std::make_shared<SummaryInfo>();
    if (Error e = s->Read(r)) return e;
    summary = std::move(s);
  }
  if (flags & ahdAccountInfoFlag_Guests) {
    auto g = std::make_shared<GuestsHolder>();
    if (Error e = g->Read(r)) return e;
    // Done only after the holder was read in full; a failed read returns above and leaves guests
    // null.
    g->MarkLoaded();
    guests = std::move(g);
  }
  aliveFlag.Reset();
  return aliveFlag.Read(r);
}

Error ahdTxDiffInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, addrIndex)) return e;
  if (Error e = types::WriteCount7(w, txs.size())) return e;
  for (const TxPtr& t : txs) {
    // By now the index and the count are in the writer, so after this error its contents are a
    // truncated record and must be discarded.
    if (!t) return Error::Text("missing tx in list");
    if (Error e = types::WriteTx(t, w)) return e;
  }
  return {};
}

Error ahdTxDiffInfo::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, addrIndex)) return e;
  uint64_t n = 0;
  // With 44 bytes as the least per transaction, a count of 1 with one byte left is refused as
  // 1*44>1, and the reserve below is bounded by the input's length.
  if (Error e = syncReadCount(r, n, syncMinTxDataSize, -1, "")) return e;
  txs.clear();
  txs.reserve(static_cast<size_t>(n));
  // The records must not share the reader's memory.
  types::byteCopyReader cr(r);
  for (uint64_t k = 0; k < n; ++k) {
    auto [t, e] = types::ReadTx(cr);
    if (e) return e;
    if (!t) return Error::Text("missing tx in list");
    txs.push_back(std::move(t));
  }
  return {};
}

// The form has no tags or field names: three rounds, then seven lists, each behind its own count.
// The order is the format, so a list added or moved here must change in the same way in Read.
Error AccountsHistogramDiff::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, prunedRound, setRound, lastUpdatedRound)) return e;
  if (Error e = syncWriteAddrs(w, newAddr, MaxHistogramNewAddresses, "new addresses")) return e;
  if (Error e = syncWriteList(w, accountInfo, [&](const ahdAccountInfo& a) { return a.Write(w); })) return e;
  if (Error e = syncWriteList(w, moreTxInfo, [&](const ahdTxDiffInfo& a) { return a.Write(w); })) return e;
  // An 18-byte record, its fields written one by one and not as a memory copy, so padding in the
  // struct never reaches the output.
  if (Error e = syncWriteList(w, removeTxInfo, [&](const ahdRemoveTxInfo& a) {
        return types::BinaryWrites(w, a.addrIndex, a.baseP1, a.anchor.height, a.anchor.hash);
      }))
    return e;
  if (Error e = syncWriteList(w, evictInfo, [&](const ahdEvictInfo& a) {
        return types::BinaryWrites(w, a.addrIndex, a.evictDest, a.evictRound);
      }))
    return e;
  if (Error e = syncWriteList(w, becomeHostInfo, [&](const ahdBecomeHostInfo& a) {
        return types::BinaryWrites(w, a.addrIndex, a.becomeHostRound);
      }))
    return e;
  return syncWriteList(w, notFoundAddr, [&](const int16_t& i) { return types::BinaryWrites(w, i); });
}

// Mirrors Write list by list. Fields are overwritten as they are read, so an error part way leaves
// a mix of new and earlier contents, and the diff must then be dropped.
Error AccountsHistogramDiff::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, prunedRound, setRound, lastUpdatedRound)) return e;
  if (Error e = syncReadAddrs(r, newAddr, MaxHistogramNewAddresses, "new addresses")) return e;
  // Account infos and transaction lists vary in length, so the size given is their least. For
  // transaction lists that is 3: a two-byte index and a one-byte count of zero.
  if (Error e = syncReadList(r, accountInfo, minAhdAccountInfoSize, [&](ahdAccountInfo& a) { return a.Read(r); }))
    return e;
  if (Error e = syncReadList(r, moreTxInfo, minAhdTxDiffInfoSize, [&](ahdTxDiffInfo& a) { return a.Read(r); }))
    return e;
  // From here on the records have a fixed size, so the count check is exact: a count that passes
  // has the bytes for all its records.
  if (Error e = syncReadList(r, removeTxInfo, ahdRemoveTxinfoSize, [&](ahdRemoveTxInfo& a) {
        return types::BinaryReads(r, a.addrIndex, a.baseP1, a.anchor.height, a.anchor.hash);
      }))
    return e;
  if (Error e = syncReadList(r, evictInfo, ahdEvictInfoSize, [&](ahdEvictInfo& a) {
        return types::BinaryReads(r, a.addrIndex, a.evictDest, a.evictRound);
      }))
    return e;
  if (Error e = syncReadList(r, becomeHostInfo, ahdBecomeHostInfoSize, [&](ahdBecomeHostInfo& a) {
        return types::BinaryReads(r, a.addrIndex, a.becomeHostRound);
      }))
    return e;
  return syncReadList(r, notFoundAddr, 2, [&](int16_t& i) { return types::BinaryReads(r, i); });
}

}  // namespace qc::ledger::sync
