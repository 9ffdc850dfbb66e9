/*
 * Builds and serialises the two messages by which one ledger brings another up to a round: a
 * histogram with one entry per account, and a diff that answers it. The requester's histogram is
 * merged by address against the local accounts, and the diff collects records to add, records to
 * remove, account state and kept jump links. Diff entries name accounts by a signed index into the
 * sorted histogram or into the diff's own list of new addresses, so a diff can be resolved only
 * beside the histogram it answers. Readers check counts against the bytes left before they
 * allocate, and the byte order of each reader must follow its writer.
 */
#include "vmengine/evmengine/vmledger/histogram.h"

#include <algorithm>

#include "vmengine/evmengine/vmledger/bigendian.h"

namespace qc::vmengine::evmengine::vmledger {

namespace {

ShortDigest shortOf(const Digest& d) { return d.GetShortDigest(); }

}  // namespace

// --- written forms ---

Error accountHistogramInfo::write(Writer& w) const {
  // Fixed layout of 55 bytes: address 24, anchor 8, height 4, flag 1, flag round 4, flag count 2,
  // summary anchor 8, summary height 4. The reader takes these by absolute offset, so a field
  // moved or widened here has to move there too.
  types::Bytes b;
  b.reserve(HistogramEntrySize);
  putRaw(b, addr);
  putRaw(b, txAnchor);
  put32(b, static_cast<uint32_t>(txHeight));
  b.push_back(aliveFlag);
  put32(b, aliveFlagRound);
  put16(b, aliveFlagCount);
  putRaw(b, summaryAnchor);
  put32(b, static_cast<uint32_t>(summaryHeight));
  return w.Write(b);
}

Error accountHistogramInfo::read(ByteReader& r) {
  types::ByteView v;
  if (Error e = need(r, HistogramEntrySize, v)) return e;
  const uint8_t* p = v.data();
  std::copy(p, p + 24, addr.begin());
  std::copy(p + 24, p + 32, txAnchor.begin());
  txHeight = static_cast<TxHeight>(get32(p + 32));
  aliveFlag = p[36];
  aliveFlagRound = get32(p + 37);
  aliveFlagCount = get16(p + 41);
  std::copy(p + 43, p + 51, summaryAnchor.begin());
  summaryHeight = static_cast<TxHeight>(get32(p + 51));
  return {};
}

Error AccountsHistogram::Write(Writer& w) const {
  // Checked before the cast below, since the count is written in 16 bits.
  if (static_cast<int64_t>(info.size()) > MaxHistogramList) return ErrCountOverflow;
  types::Bytes b;
  put32(b, pivotRound);
  put16(b, static_cast<uint16_t>(info.size()));
  if (Error e = w.Write(b)) return e;
  for (const auto& i : info)
    if (Error e = i.write(w)) return e;
  return {};
}

// On an error after the resize, info keeps entries that were not read, so the object is usable
// only when no error is returned.
Error AccountsHistogram::Read(ByteReader& r) {
  info.clear();
  types::ByteView v;
  if (Error e = need(r, 6, v)) return e;
  pivotRound = get32(v.data());
  const int64_t n = get16(v.data() + 4);
  // The count comes from the input. Comparing n entries with the remaining bytes first keeps a
  // short message from causing a large allocation.
  if (n * static_cast<int64_t>(HistogramEntrySize) > r.Len()) return ErrCountOverflow;
  info.resize(static_cast<size_t>(n));
  for (auto& i : info)
    if (Error e = i.read(r)) return e;
  return {};
}

Error ahdAccountInfo::write(Writer& w) const {
  types::Bytes b;
  put16(b, static_cast<uint16_t>(addrIndex));
  // Bit 0 says a summary follows, bit 1 that the sender has none at the round. As addAccountInfo
  // fills them, 0 means the sender has a summary but it matches the requester's and is not sent, 1
  // that it is sent, and 2 that there is none.
  b.push_back(static_cast<uint8_t>((summary ? 1 : 0) | (summaryEmpty ? 2 : 0)));
  if (Error e = w.Write(b)) return e;
  if (summary)
    if (Error e = summary->Write(w)) return e;
  return aliveFlag.Write(w);
}

Error ahdAccountInfo::read(ByteReader& r) {
  types::ByteView v;
  if (Error e = need(r, 3, v)) return e;
  addrIndex = static_cast<int16_t>(get16(v.data()));
  const uint8_t flags = v[2];
  if (flags > 3) return Error::Text("invalid account info flags");
  summaryEmpty = (flags & 2) != 0;
  // Dropped before the flag is looked at, so an object read into twice does not keep the summary
  // of the first read.
  summary.reset();
  if (flags & 1) {
    auto s = std::make_shared<VmSummaryInfo>();
    if (Error e = s->Read(r)) return e;
    summary = std::move(s);
  }
  aliveFlag = AliveFlags();
  return aliveFlag.Read(r);
}

Error ahdTxDiffInfo::write(Writer& w) const {
  // The reader takes the count as a signed 32-bit number and refuses negatives, so larger lists
  // could not be read back.
  if (txs.size() > 0x7FFFFFFF) return ErrCountOverflow;
  types::Bytes b;
  put16(b, static_cast<uint16_t>(addrIndex));
  put32(b, static_cast<uint32_t>(txs.size()));
  if (Error e = w.Write(b)) return e;
  for (const VmTxPtr& t : txs) {
    // The count is already written by now, so an error here leaves a partial entry in w.
    if (!t) return Error::Text("no transaction to write");
    if (Error e = vmtypes::WriteVmTx(*t, w)) return e;
  }
  return {};
}

Error ahdTxDiffInfo::read(ByteReader& r) {
  txs.clear();
  types::ByteView v;
  if (Error e = need(r, 6, v)) return e;
  addrIndex = static_cast<int16_t>(get16(v.data()));
  const int32_t n = static_cast<int32_t>(get32(v.data() + 2));
  // The product is computed in 64 bits, where a 32-bit count cannot overflow it.
  if (n < 0 || int64_t{n} * VmTxMinWrittenSize > r.Len()) return ErrCountOverflow;
  txs.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    auto [t, err] = vmtypes::ReadVmTx(r);
    if (err) return err;
    txs.push_back(std::move(t));
  }
  return {};
}

// The 18 bytes are index 2, baseP1 4, anchor height 4 and anchor hash 8. Their writing counterpart
// is the last loop of AccountsHistogramDiff::WriteCore, not a write method of this type.
Error ahdRemoveTxInfo::read(ByteReader& r) {
  types::ByteView v;
  if (Error e = need(r, RemoveTxInfoSize, v)) return e;
  addrIndex = static_cast<int16_t>(get16(v.data()));
  baseP1 = static_cast<TxHeight>(get32(v.data() + 2));
  anchor.height = static_cast<TxHeight>(get32(v.data() + 6));
  std::copy(v.begin() + 10, v.begin() + 18, anchor.hash.begin());
  return {};
}

// Appends to a buffer instead of a Writer, so WriteJumpLinks hands nothing to its Writer when one
// of the entries is refused.
Error ahdJumpLinksInfo::write(types::Bytes& b) const {
  if (links.size() > MaxKeptJumpLinks) return ErrCountOverflow;
  put16(b, static_cast<uint16_t>(addrIndex));
  b.push_back(static_cast<uint8_t>(links.size()));
  for (const auto& [h, d] : links) {
    put32(b, static_cast<uint32_t>(h));
    putRaw(b, d);
  }
  return {};
}

Error ahdJumpLinksInfo::read(ByteReader& r) {
  links.clear();
  types::ByteView v;
  if (Error e = need(r, 3, v)) return e;
  addrIndex = static_cast<int16_t>(get16(v.data()));
  const size_t n = v[2];
  if (n > MaxKeptJumpLinks || static_cast<int64_t>(n * KeptJumpLinkSize) > r.Len()) return ErrCountOverflow;
  links.resize(n);
  for (auto& [h, d] : links) {
    if (Error e = need(r, KeptJumpLinkSize, v)) return e;
    h = static_cast<TxHeight>(get32(v.data()));
    std::copy(v.begin() + 4, v.end(), d.begin());
  }
  return {};
}

Error AccountsHistogramDiff::Write(Writer& w) const {
  if (Error e = WriteCore(w)) return e;
  return WriteJumpLinks(w);
}

Error AccountsHistogramDiff::WriteCore(Writer& w) const {
  if (static_cast<int64_t>(newAddr.size()) > MaxNewAddr || static_cast<int64_t>(accountInfo.size()) > MaxHistogramList ||
      static_cast<int64_t>(moreTxInfo.size()) > MaxHistogramList ||
      static_cast<int64_t>(removeTxInfo.size()) > MaxHistogramList)
    return ErrCountOverflow;
  types::Bytes b;
  put32(b, prunedRound);
  put16(b, static_cast<uint16_t>(newAddr.size()));
  put16(b, static_cast<uint16_t>(accountInfo.size()));
  put16(b, static_cast<uint16_t>(moreTxInfo.size()));
  put16(b, static_cast<uint16_t>(removeTxInfo.size()));
  for (const Address& a : newAddr) putRaw(b, a);
  if (Error e = w.Write(b)) return e;
  for (const auto& i : accountInfo)
    if (Error e = i.write(w)) return e;
  for (const auto& i : moreTxInfo)
    if (Error e = i.write(w)) return e;
  types::Bytes rm;
  for (const auto& i : removeTxInfo) {
    put16(rm, static_cast<uint16_t>(i.addrIndex));
    put32(rm, static_cast<uint32_t>(i.baseP1));
    put32(rm, static_cast<uint32_t>(i.anchor.height));
    putRaw(rm, i.anchor.hash);
  }
  return w.Write(rm);
}

Error AccountsHistogramDiff::WriteJumpLinks(Writer& w) const {
  // No links means no bytes at all, not a zero count. Read tells the two forms apart by whether
  // anything is left after the core.
  if (jumpLinksInfo.empty()) return {};
  if (static_cast<int64_t>(jumpLinksInfo.size()) > MaxHistogramList) return ErrCountOverflow;
  types::Bytes b;
  put16(b, static_cast<uint16_t>(jumpLinksInfo.size()));
  for (const auto& i : jumpLinksInfo)
    if (Error e = i.write(b)) return e;
  return w.Write(b);
}

Error AccountsHistogramDiff::Read(ByteReader& r) {
  if (Error e = ReadCore(r)) return e;
  // Whatever follows the core is taken as jump links, so the diff must be the last thing in r.
  // Where other data follows, ReadCore and ReadJumpLinks have to be called separately.
  if (r.Len() == 0) return {};
  return ReadJumpLinks(r);
}

Error AccountsHistogramDiff::ReadCore(ByteReader& r) {
  newAddr.clear();
  accountInfo.clear();
  moreTxInfo.clear();
  removeTxInfo.clear();
  // The core does not carry jump links, but old ones are dropped here because Read may return
  // without calling ReadJumpLinks.
  jumpLinksInfo.clear();
  types::ByteView v;
  if (Error e = need(r, 12, v)) return e;
  prunedRound = get32(v.data());
  const int64_t nNew = get16(v.data() + 4), nAcc = get16(v.data() + 6), nTx = get16(v.data() + 8),
                nRm = get16(v.data() + 10);
  // Every entry takes at least a few bytes: counts above what is left are
  // refused before anything is allocated.
  if (nNew * 24 + nAcc * 4 + nTx * 6 + nRm * static_cast<int64_t>(RemoveTxInfoSize) > r.Len()) return ErrCountOverflow;
  newAddr.resize(static_cast<size_t>(nNew));
  for (Address& a : newAddr) {
    if (Error e = need(r, 24, v)) return e;
    std::copy(v.begin(), v.end(), a.begin());
  }
  accountInfo.resize(static_cast<size_t>(nAcc));
  for (auto& i : accountInfo)
    if (Error e = i.read(r)) return e;
  moreTxInfo.resize(static_cast<size_t>(nTx));
  for (auto& i : moreTxInfo)
    if (Error e = i.read(r)) return e;
  removeTxInfo.resize(static_cast<size_t>(nRm));
  for (auto& i : removeTxInfo)
    if (Error e = i.read(r)) return e;
  return {};
}

Error AccountsHistogramDiff::ReadJumpLinks(ByteReader& r) {
  jumpLinksInfo.clear();
  types::ByteView v;
  if (Error e = need(r, 2, v)) return e;
  const int64_t nJump = get16(v.data());
  // The writer leaves the part out when it has no links, so a zero count is refused and a diff
  // without links has a single written form.
  if (nJump == 0) return Error::Text("empty kept jump links");
  if (nJump * 3 > r.Len()) return ErrCountOverflow;
  jumpLinksInfo.resize(static_cast<size_t>(nJump));
  for (auto& i : jumpLinksInfo)
    if (Error e = i.read(r)) return e;
  return {};
}

// Resolves the signed index used in the diff: 0 and up is a position in base, -1 is newAddr[0], -2
// is newAddr[1]. Base must be in the address order that GenerateAccountsHistogramDiff sorts it
// into, or positions name other accounts. An index beyond either list gives nullopt.
std::optional<Address> getAddrFromHistogramPair(const AccountsHistogram& base, const AccountsHistogramDiff& diff,
                                                int64_t index) {
  if (index >= 0) {
    if (index < static_cast<int64_t>(base.info.size())) return base.info[static_cast<size_t>(index)].addr;
    return std::nullopt;
  }
  const int64_t k = -index - 1;
  if (k < static_cast<int64_t>(diff.newAddr.size())) return diff.newAddr[static_cast<size_t>(k)];
  return std::nullopt;
}

// Sets the anchor to the account's last record at goalRound. Without a record the summary stands
// in, if its round is not above goalRound: its TxLink becomes the hash. With no account, or with a
// failed lookup and no such summary, the height stays at from and the hash is zero.
void anchorTx::setFrom(RoundNum goalRound, VmAccount* account, TxHeight from, VmAccountsStorage* storage) {
  height = from;
  hash = ShortDigest{};
  if (!account) return;
  const VmSummaryInfo* s = account->summary && account->summary->Round <= goalRound ? account->summary.get() : nullptr;
  auto [h, tx, err] = account->getRoundTxHeight(goalRound, true, storage);
  if (err) {
    if (s) height = s->Height - 1;
  } else {
    height = h - 1;
  }
  if (!err && tx)
    hash = shortOf(vmtypes::CalculateVmTxLinkHash(tx));
  else if (s)
    hash = shortOf(s->TxLink);
}

// --- generators ---

Result<AccountsHistogram> VmLedger::GenerateCurrentAccountHistogram(RoundNum confirmedRound) {
  AccountsHistogram out;
  out.info.reserve(GetAccountCount());
  VmAccountsStorage* st = accountsStorage();
  Error err = _enumAccounts(true, true, lastRound(), [&](VmAccount& a) -> Error {
    auto [h, tx, e] = a.getRoundTxHeight(confirmedRound, true, st);
    (void)h, (void)e;
    // One above the last record's height, so 0 can mean nothing to report: a last record at height
    // 6 gives 7. An account with only a summary reports the summary's height.
    TxHeight top = 0;
    if (tx)
      top = tx->Height() + 1;
    else if (a.summary && a.summary->Round <= confirmedRound)
      top = a.summary->Height;
    if (top == 0) return {};
    accountHistogramInfo i;
    i.addr = a.addr;
    if (tx) i.txAnchor = shortOf(vmtypes::CalculateVmTxLinkHash(tx));
    i.txHeight = top;
    const AliveEvent& ev = *a.aliveFlags.GetLatestEvent(true).second;
    i.aliveFlag = ev.On;
    i.aliveFlagRound = ev.Pos;
    // The count travels in 16 bits. A truncated one could equal the other side's by chance and
    // hide a difference in the flags.
    if (a.aliveFlags.GetEventCount() > 0xFFFF) return ErrCountOverflow;
    i.aliveFlagCount = static_cast<uint16_t>(a.aliveFlags.GetEventCount());
    if (a.summary) {
      i.summaryAnchor = shortOf(a.summary->CalculateHash());
      i.summaryHeight = a.summary->Height;
    }
    out.info.push_back(i);
    return {};
  });
  if (err) return err;
  if (static_cast<int64_t>(out.info.size()) > MaxHistogramList) return ErrCountOverflow;
  return out;
}

namespace {

// One responder account's part of the diff.
struct diffBuilder {
  // The builder appends to the caller's diff in place, so it must not outlive that diff.
  VmLedger& l;
  VmAccountsStorage* st;
  RoundNum round;
  AccountsHistogramDiff& diff;

  // Adds the records from top down to bottom, highest first, and raises bottom to what can be
  // sent. With bottom 0, summaryHeight 10 and top 14 it sends 14, 13, 12, 11, 10 and sets
  // needAccountInfo, because the receiver then lacks the records below 10 and needs the account's
  // state. It only ever sets that flag, never clears it.
  Error addTxDiffInfo(VmAccount& a, int16_t index, TxHeight bottom, TxHeight top, bool& needAccountInfo,
                      TxHeight summaryHeight) {
    if (bottom < summaryHeight) {
      needAccountInfo = true;
      bottom = summaryHeight;
    }
    if (VmTxPtr b = a.readBottommostTx(st); b && b->Height() > bottom) {
      bottom = b->Height();
      needAccountInfo = true;
    }
    ahdTxDiffInfo info;
    info.addrIndex = index;
    for (TxHeight h = top; h >= bottom && h >= 0; --h) {
      auto [t, err] = a.getTx(h, st);
      if (err || !t) {
        // A height the chunks list but that cannot be read is an error. One they do not list just
        // ends the run, and what was gathered so far is sent.
        if (a.heightChunks.HasPos(h)) return err ? err : Error::Text("ledger is broken");
        needAccountInfo = true;
        break;
      }
      info.txs.push_back(t);
    }
    if (!info.txs.empty()) diff.moreTxInfo.push_back(std::move(info));
    return {};
  }

  void addAccountInfo(VmAccount& a, int16_t index, const VmSummaryPtr& summaryInfo, bool needSummary) {
    ahdAccountInfo info;
    info.addrIndex = index;
    info.aliveFlag = a.aliveFlags;
    info.summaryEmpty = summaryInfo == nullptr;
    if (needSummary) info.summary = summaryInfo;
    diff.accountInfo.push_back(std::move(info));
    // A summary the requester takes stands for records it may never get:
    // the links later jumps reach below it go along.
    if (!needSummary || !summaryInfo) return;
    std::map<TxHeight, Digest> kept = a.jumpLinksBelow(summaryInfo->Height, st);
    if (kept.empty()) return;
    ahdJumpLinksInfo links;
    links.addrIndex = index;
    links.links.assign(kept.begin(), kept.end());
    diff.jumpLinksInfo.push_back(std::move(links));
  }
};

// Narrows without a check, so the caller must already have compared pos with MaxBaseIndex.
int16_t baseIndexOf(size_t pos) { return static_cast<int16_t>(pos); }

}  // namespace

// Walks the sorted histogram and the local accounts side by side, which needs _enumAccounts to
// give addresses in ascending order. With base A, C and local B, C: A is removed as index 0, B is
// sent whole as index -1, and C is compared. The caller's baseHisto is sorted in place, and the
// indexes refer to that order.
Result<AccountsHistogramDiff> VmLedger::GenerateAccountsHistogramDiff(AccountsHistogram& baseHisto, RoundNum round) {
  AccountsHistogramDiff diff;
  diff.prunedRound = prunedRound;
  std::stable_sort(baseHisto.info.begin(), baseHisto.info.end(),
                   [](const accountHistogramInfo& a, const accountHistogramInfo& b) { return a.addr < b.addr; });
  // One entry per address: a repeated one would shift every position after it.
  for (size_t i = 1; i < baseHisto.info.size(); ++i)
    if (baseHisto.info[i].addr == baseHisto.info[i - 1].addr) return Error::Text("repeated address in histogram");
  const auto& base = baseHisto.info;
  VmAccountsStorage* st = accountsStorage();
  diffBuilder db{*this, st, round, diff};
  size_t oIndex = 0;
  auto removeEntry = [&](size_t pos) -> Error {
    if (static_cast<int64_t>(pos) > MaxBaseIndex) return ErrCountOverflow;
    ahdRemoveTxInfo r;
    r.addrIndex = baseIndexOf(pos);
    diff.removeTxInfo.push_back(r);
    return {};
  };
  Error err = _enumAccounts(true, true, lastRound(), [&](VmAccount& a) -> Error {
    VmTxPtr topTx = a.getLatestLinkedTxFromRound(round, st);
    const TxHeight myTop = topTx ? topTx->Height() + 1 : (a.summary ? a.summary->Height : 0);
    // The account is passed over without moving oIndex, so a base entry for it is removed later,
    // when the walk goes past it.
    if (myTop == 0) return {};
    const AliveEvent myAliveFlag = *a.aliveFlags.GetLatestEvent(true).second;
    const VmSummaryPtr summaryInfo = a.summary && a.summary->Round <= round ? a.summary : nullptr;
    const TxHeight summaryHeight = summaryInfo ? summaryInfo->Height : 0;
    // The account's index: its base position, or a new address.
    auto it = std::lower_bound(base.begin(), base.end(), a.addr,
                               [](const accountHistogramInfo& e, const Address& x) { return e.addr < x; });
    const bool inBase = it != base.end() && it->addr == a.addr;
    int16_t index = 0;
    if (inBase) {
      const auto pos = static_cast<int64_t>(it - base.begin());
      if (pos > MaxBaseIndex) return ErrCountOverflow;
      index = static_cast<int16_t>(pos);
    } else {
      if (static_cast<int64_t>(diff.newAddr.size()) >= MaxNewAddr) return ErrCountOverflow;
      diff.newAddr.push_back(a.addr);
      // Taken after the push, so the first new address gets -1, as getAddrFromHistogramPair
      // expects.
      index = static_cast<int16_t>(-static_cast<int64_t>(diff.newAddr.size()));
    }
    for (;;) {
      const int comp = oIndex >= base.size() ? -1 : a.addr.Compare(base[oIndex].addr);
      if (comp == 0) break;
      // The requester does not have this account: it gets the account state, the summary and the
      // records from the summary's height up. The extra need for account info is ignored since
      // that entry is already added.
      if (comp < 0) {
        db.addAccountInfo(a, index, summaryInfo, true);
        bool ignored = false;
        return db.addTxDiffInfo(a, index, summaryHeight, myTop - 1, ignored, summaryHeight);
      }
      if (Error e = removeEntry(oIndex)) return e;
      ++oIndex;
    }
    const accountHistogramInfo& o = base[oIndex];
    bool needAccountInfo = static_cast<int64_t>(o.aliveFlagCount) != a.aliveFlags.GetEventCount() ||
                           myAliveFlag.Pos != o.aliveFlagRound || myAliveFlag.On != o.aliveFlag;
    const ShortDigest mySummaryAnchor = summaryInfo ? shortOf(summaryInfo->CalculateHash()) : ShortDigest{};
    if (mySummaryAnchor != o.summaryAnchor) needAccountInfo = true;
    TxHeight othersTop = o.txHeight;
    // The requester has records above ours. With our last record at 6, myTop is 7; against a
    // requester's 10, baseP1 is 8 and the anchor describes our own top.
    if (myTop < othersTop) {
      ahdRemoveTxInfo r;
      r.addrIndex = index;
      r.baseP1 = myTop + 1;
      r.anchor.setFrom(round, &a, myTop, st);
      diff.removeTxInfo.push_back(r);
    }
    ShortDigest anchor = o.txAnchor;
    // The requester's summary reaches higher than ours, so the comparison moves to just below it.
    // With their summary at 20 and ours at 12, othersTop becomes 19 and the anchor our record 19's
    // PrevLink; if that record is found and our top is 25, records 24 down to 19 are sent.
    if (o.summaryHeight > summaryHeight) {
      othersTop = o.summaryHeight > 0 ? o.summaryHeight - 1 : 0;
      const TxHeight start = a.heightChunks.GetChunkCount() ? a.heightChunks.GetBottomPos() : -1;
      if (othersTop >= start) {
        auto [t, e] = GetAccountTx(a.addr, othersTop);
        if (!e && t) anchor = shortOf(t->GetBaseInfo().PrevLink);
      }
    }
    if (othersTop <= myTop) {
      // Whether the requester's chain differs from ours below its top.
      auto differs = [&](TxHeight at, bool byPrevLink) {
        VmTxPtr t = at >= 0 ? a.getTx(at, st).first : nullptr;
        if (t) return shortOf(byPrevLink ? t->GetBaseInfo().PrevLink : vmtypes::CalculateVmTxLinkHash(t)) != anchor;
        if (!a.summary) return false;
        if (a.summary->Height != othersTop) return true;
        return shortOf(a.summary->TxLink) != anchor;
      };
      // b is the lowest height to send before our summary is considered. If the requester's last
      // record is 6, othersTop is 7, and our record 7 must link back to their anchor: then b is 7,
      // otherwise 0. With equal tops the last records themselves are compared, and -1 means they
      // agree.
      TxHeight b = 0;
      if (othersTop < myTop)
        b = differs(othersTop, true) ? 0 : othersTop;
      else
        b = differs(othersTop - 1, false) ? 0 : -1;
      const TxHeight bottom = a.summary ? std::max(b, a.summary->Height) : b;
      if (bottom >= 0)
        if (Error e = db.addTxDiffInfo(a, index, bottom, myTop - 1, needAccountInfo, summaryHeight)) return e;
    }
    if (needAccountInfo) db.addAccountInfo(a, index, summaryInfo, mySummaryAnchor != o.summaryAnchor);
    ++oIndex;
    return {};
  });
  if (err) return err;
  // Base entries beyond the last local account are unknown here and are removed too.
  for (; oIndex < base.size(); ++oIndex)
    if (Error e = removeEntry(oIndex)) return e;
  // WriteCore holds the same limits. Jump links need no check of their own, as addAccountInfo adds
  // at most one such entry per account entry.
  if (static_cast<int64_t>(diff.accountInfo.size()) > MaxHistogramList ||
      static_cast<int64_t>(diff.moreTxInfo.size()) > MaxHistogramList ||
      static_cast<int64_t>(diff.removeTxInfo.size()) > MaxHistogramList)
    return ErrCountOverflow;
  return diff;
}

}  // namespace qc::vmengine::evmengine::vmledger
