// Written sizes of the parts of one sync exchange, account data and
// directory, compared between the IBLT path (IBLT, changed list, query and
// answer) and the histogram path (query and answer) in one debug-log line.
#include <string>
#include <vector>

#include "ledger/debug/ledger_debug.h"
#include "ledger/store/debuglog.h"
#include "util/codec/codec.h"

namespace qc::ledger::debug {

namespace {

using directory::AddrDigestPair;
using directory::DirHistogram;
using directory::DirHistogramDiff;
using sync::AccountsHistogram;
using sync::AccountsHistogramDiff;

// The bytes a record's written form takes (what was written before a write
// error counts).
template <class T>
int64_t sszOf(const T& v) {
  util::codec::Buffer b;
  (void)v.Write(b);
  return static_cast<int64_t>(b.Len());
}

// Measures the list as a written slice, count included. One pair takes 33 bytes: 1 for the count,
// 24 for the address and 8 for the digest.
int64_t sszChanged(const std::vector<AddrDigestPair>& list) {
  util::codec::Buffer b;
  (void)util::codec::BinaryWriteSlice(b, list, [](util::codec::Writer& w, const AddrDigestPair& p) {
    return types::BinaryWrites(w, p.Addr, p.Hash);
  });
  return static_cast<int64_t>(b.Len());
}

// An account difference: its entries written one by one, without list
// counts, rounds, evictions and become-host entries.
int64_t sszAccountDiff(const AccountsHistogramDiff& d) {
  // Two new addresses, three missing indexes and one removal give 2 * 24 + 3 * 2 + 18 = 72 bytes.
  int64_t n = 0;
  for (const auto& e : d.accountInfo) n += sszOf(e);
  // Only these four fields of a removal are measured, 2 + 4 + 4 + 8 = 18 bytes, each entry in a
  // fresh buffer so that lengths do not add up twice.
  for (const auto& e : d.removeTxInfo) {
    util::codec::Buffer b;
    (void)types::BinaryWrites(b, e.addrIndex, e.baseP1, e.anchor.height, e.anchor.hash);
    n += static_cast<int64_t>(b.Len());
  }
  for (const auto& e : d.moreTxInfo) n += sszOf(e);
  n += static_cast<int64_t>(d.newAddr.size()) * static_cast<int64_t>(sizeof(Address));
  // Each missing index is counted as 2 bytes.
  n += static_cast<int64_t>(d.notFoundAddr.size()) * 2;
  return n;
}

// The values of one line, in the order the lines print them.
struct sszLine {
  int64_t ibltSize = 0, changeListSize = 0;
  int64_t iQCount = 0, iQSize = 0, iASize = 0;
  int64_t qCount = 0, qSize = 0, aSize = 0;
  // Text and not numbers, because a rate can be "n/a".
  std::string rate, sameRate;
  bool conflict = false;
};

// An integer percentage; "n/a" for a divisor of 0 (the sizes contradict
// each other: a written histogram is never empty).
std::string sszPercent(int64_t num, int64_t den) { return den > 0 ? std::to_string(num * 100 / den) : "n/a"; }

// Declared without a body, so a histogram type needs its own specialization below before
// sszMeasure can be used with it.
template <class Hist>
int64_t sszCount(const Hist& h);
template <>
int64_t sszCount(const AccountsHistogram& h) {
  return static_cast<int64_t>(h.info.size() + h.less.size());
}
template <>
int64_t sszCount(const DirHistogram& h) {
  // Three diff entries and one address in less count as 4.
  return static_cast<int64_t>(h.diff.size() + h.less.size());
}

// qHist and aDiff belong to the path that was used, altHist and altDiff to the other one, and
// useIblt tells which is which. diffSize is passed in because account and directory differences
// are measured differently.
template <class Hist, class Diff, class DiffSize>
sszLine sszMeasure(bool useIblt, bool syncAll, bool complete, bool altComplete, int64_t ibltSyncSize, int64_t same,
                   int64_t total, const Hist& qHist, const Hist& altHist, const Diff& aDiff, const Diff& altDiff,
                   const AddrIBLT& ibltInfo, const std::vector<AddrDigestPair>& changedList, DiffSize diffSize) {
  sszLine l;
  // ibltSyncSize covers the IBLT and the changed list together, so each part is found by taking
  // off the other. With 200 in all, a list of 33 and an IBLT of 92, ibltSize is 167 and
  // changeListSize 108. A total smaller than a part gives a negative size, which is kept and
  // printed.
  l.ibltSize = ibltSyncSize - sszChanged(changedList);
  l.changeListSize = syncAll ? 0 : ibltSyncSize - sszOf(ibltInfo);
  // From here on iQ and iA are the IBLT path's query and answer, q and a the histogram path's,
  // whichever path was used. The columns of the line therefore keep their meaning in both cases.
  const Hist& iQ = useIblt ? qHist : altHist;
  const Diff& iA = useIblt ? aDiff : altDiff;
  const Hist& q = useIblt ? altHist : qHist;
  const Diff& a = useIblt ? altDiff : aDiff;
  l.iQCount = sszCount(iQ);
  l.iQSize = sszOf(iQ);
  l.iASize = diffSize(iA);
  l.qCount = sszCount(q);
  l.qSize = sszOf(q);
  l.aSize = diffSize(a);
  const int64_t ibltSide = l.ibltSize + l.iQSize + l.iASize;
  // The changed list is counted on this side and not on the IBLT side.
  const int64_t plainSide = l.qSize + l.aSize + l.changeListSize;
  // The path that was used is divided by the other, so a value below 100 means it wrote less. With
  // an IBLT side of 300 and a plain side of 400 the rate is 75 when the IBLT was used and 133 when
  // it was not.
  l.rate = useIblt ? sszPercent(ibltSide, plainSide) : sszPercent(plainSide, ibltSide);
  // Rounded down, so 3 of 4 gives 75 and 2 of 3 gives 66. An empty table gives "0" here, not the
  // "n/a" of sszPercent.
  l.sameRate = total > 0 ? std::to_string(same * 100 / total) : "0";
  // complete speaks for the path that was used and altComplete for the other, so this picks the
  // IBLT path's result in either case.
  l.conflict = useIblt ? !complete : !altComplete;
  return l;
}

}  // namespace

void LedgerDebug::DebugPrintAccountSyncData(bool useIblt, bool syncAll, bool complete, bool altComplete,
                                       int64_t ibltSyncSize, int64_t same, int64_t altMoreCount,
                                       const AccountsHistogram& qHist, const AccountsHistogram& altHist,
                                       const AccountsHistogramDiff& aDiff, const AccountsHistogramDiff& altDiff,
                                       const AddrIBLT& ibltInfo, const std::vector<AddrDigestPair>& changedList) {
  // The accounts of the table: its keys of an address's length.
  std::vector<Address> keys;
  (void)storage.accountsStorage.accountStorage.GetKeys(keys);
  // The total for the same rate; the keys are read for their number alone.
  const auto accountCount = static_cast<int64_t>(keys.size());
  // The measuring is done before the debug log is reached, so its cost is paid even when nothing
  // is printed.
  const sszLine l = sszMeasure(useIblt, syncAll, complete, altComplete, ibltSyncSize, same, accountCount, qHist,
                               altHist, aDiff, altDiff, ibltInfo, changedList, sszAccountDiff);
  // A ledger without a Tag logs as 0.
  const int64_t tag = Tag ? *Tag : 0;
  if (useIblt) {
    store::DebugLog(false, tag, shard, 2,
                    "accsize - Iblt:y, syncAll:%v, ibltSize:%v, changeListSize:%v, iQCount:%v, iQSize:%v, iASize:%v, "
                    "qCount:%v, qSize:%v, aSize:%v, rate:%v%%, same Rate:%v%%, iblt conflict:%v",
                    syncAll, l.ibltSize, l.changeListSize, l.iQCount, l.iQSize, l.iASize, l.qCount, l.qSize, l.aSize,
                    l.rate, l.sameRate, l.conflict);
  } else {
    // Only this line carries altMoreCount, between aSize and rate. The arguments fill the
    // placeholders by position, so a new value has to go into the format and the list at the same
    // place.
    store::DebugLog(false, tag, shard, 2,
                    "accsize - Iblt:n, syncAll:%v, ibltSize:%v, changeListSize:%v, iQCount:%v, iQSize:%v, iASize:%v, "
                    "qCount:%v, qSize:%v, aSize:%v, altMoreCount:%v, rate:%v%%, same Rate:%v%%, iblt conflict:%v",
                    syncAll, l.ibltSize, l.changeListSize, l.iQCount, l.iQSize, l.iASize, l.qCount, l.qSize, l.aSize,
                    altMoreCount, l.rate, l.sameRate, l.conflict);
  }
}

void LedgerDebug::DebugPrintDirectorySyncData(bool useIblt, bool syncAll, bool complete, bool altComplete,
                                         int64_t ibltSyncSize, int64_t same, const DirHistogram& qHist,
                                         const DirHistogram& altHist, const DirHistogramDiff& aDiff,
                                         const DirHistogramDiff& altDiff, const AddrIBLT& ibltInfo,
                                         const std::vector<AddrDigestPair>& changedList) {
  // The same rate is taken over the directory's own count. Unlike an account difference, a
  // directory difference is measured as one whole written record, so even an empty one can add
  // bytes.
  const sszLine l = sszMeasure(useIblt, syncAll, complete, altComplete, ibltSyncSize, same, directory.GetCount(),
                               qHist, altHist, aDiff, altDiff, ibltInfo, changedList,
                               [](const DirHistogramDiff& d) { return sszOf(d); });
  const int64_t tag = Tag ? *Tag : 0;
  // Both formats take the same twelve values in the same order, so one argument list serves them;
  // a change to one must be made in the other. The label here is changedListSize, while the
  // account line says changeListSize, which matters to anything that searches the log.
  store::DebugLog(false, tag, shard, 2,
                  useIblt ? "dirsize - Iblt:y, syncAll:%v, ibltSize:%v, changedListSize:%v, iQCount:%v, iQSize:%v, "
                            "iASize:%v, qCount:%v, qSize:%v, aSize:%v, rate:%v%%, same Rate:%v%%, iblt conflict:%v"
                          : "dirsize - Iblt:n, syncAll:%v, ibltSize:%v, changedListSize:%v, iQCount:%v, iQSize:%v, "
                            "iASize:%v, qCount:%v, qSize:%v, aSize:%v, rate:%v%%, same Rate:%v%%, iblt conflict:%v",
                  syncAll, l.ibltSize, l.changeListSize, l.iQCount, l.iQSize, l.iASize, l.qCount, l.qSize, l.aSize,
                  l.rate, l.sameRate, l.conflict);
}

}  // namespace qc::ledger::debug
