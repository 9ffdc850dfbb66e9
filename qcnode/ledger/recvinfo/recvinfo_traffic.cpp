// Receive-list answer sizes, their running sums and the difference-size
// histogram (see recvinfo_traffic.h), and the holder's prints of them.
#include "ledger/recvinfo/recvinfo_traffic.h"

#include <algorithm>
#include <mutex>

#include "ledger/recvinfo/recvinfo.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo {

using util::strfmt::Sprintf;

namespace {

// Measures in bytes what a receive-list answer costs against the whole list and keeps process-wide
// sums of both by answer method. DebugPrintRecvInfoTrafficStatistics drives this half: it measures
// the parts, then RecordRecvTraffic adds them up and formats the statistic lines. The other half,
// driven by DebugPrintRecvIblt, lists the entries of a difference, turns its size into one
// histogram value and prints the histogram twice. Sums and histogram are function-local statics,
// each with its own mutex, which callers must hold while using the returned reference.
std::mutex& g_recvInfoTrafficMutex() {
  static std::mutex m;
  return m;
}
RecvTrafficTotals& g_recvInfoTraffic() {
  static RecvTrafficTotals t;
  return t;
}
std::mutex& g_recvInfoDistribMutex() {
  static std::mutex m;
  return m;
}
distribution& g_recvInfoDistribution() {
  static distribution d;
  return d;
}

// Length of v as its own Write produces it; null counts as 0 bytes. The write result is dropped
// because CountingWriter reports no error.
template <class T>
int64_t rtWrittenSize(const T* v) {
  if (!v) return 0;
  CountingWriter w;
  (void)v->Write(w);
  return w.n;
}

// Whole percent, rounded down: 69 new over 500 old gives 13. An old sum of 0 is divided as 1, so a
// method without answers yet prints 0%.
int64_t rtRate(int64_t newSum, int64_t oldSum) { return newSum * 100 / (oldSum < 1 ? 1 : oldSum); }

// Counts receivers, not their senders or heights; a null list counts as 0.
int rtReceivers(const RecvDiffList* d) { return d ? static_cast<int>(d->receivers.size()) : 0; }

}  // namespace

// Example without sendAllData: a snapshot of 4, no IBLT, a message difference of 10 and records of
// 20 and 30 give 4 + 0 + 10 + 20 + 30 + 5 = 69. With sendAllData the early return leaves
// nonTxRecvInfos at 0 and ignores the other lengths.
RecvTrafficSizes MeasureRecvTrafficOf(bool sendAllData, int ibltByteSize, int msgDiffSize, int64_t oldSize,
                                      int64_t nRecvSize, int64_t ibltDiffSize, int64_t hashDiffSize) {
  RecvTrafficSizes s;
  s.oldSize = oldSize;
  if (sendAllData) {
    s.newSize = oldSize;
    return s;
  }
  s.nonTxRecvInfos = nRecvSize;
  s.newSize = nRecvSize + ibltByteSize + msgDiffSize + ibltDiffSize + hashDiffSize + 5;
  return s;
}

RecvTrafficSizes MeasureRecvTraffic(bool sendAllData, int ibltByteSize, int msgDiffSize,
                                    const RecvInfoListSnapshot* oRecv, const RecvInfoListSnapshot* nRecv,
                                    const RecvInfoIbltDiff* recvListIbltDiff,
                                    const RecvInfoHashListDiff* recvListHashDiff) {
  // A snapshot always writes its receiver count, an absent one too.
  auto snapshotSize = [](const RecvInfoListSnapshot* s) {
    CountingWriter w;
    (void)WriteRecvInfoListSnapshot(w, s);
    return w.n;
  };
  // Needed in both modes: it is the baseline of the rates and, for a whole-list answer, the new
  // size too.
  const int64_t oldSize = snapshotSize(oRecv);
  if (sendAllData) return MeasureRecvTrafficOf(true, ibltByteSize, msgDiffSize, oldSize, 0, 0, 0);
  // The hash-list difference goes through its free function even when null, so that function
  // decides how many bytes an absent one takes; a null IBLT difference counts 0 in rtWrittenSize.
  CountingWriter hashDiff;
  (void)WriteRecvInfoHashListDiff(hashDiff, recvListHashDiff);
  return MeasureRecvTrafficOf(false, ibltByteSize, msgDiffSize, oldSize, snapshotSize(nRecv),
                              rtWrittenSize(recvListIbltDiff), hashDiff.n);
}

RecvTrafficTotals GetRecvTrafficTotals() {
  std::lock_guard lock(g_recvInfoTrafficMutex());
  return g_recvInfoTraffic();
}

// `line` runs while the traffic mutex is held, and std::mutex is not recursive: a callback that
// calls RecordRecvTraffic or GetRecvTrafficTotals would lock it a second time.
void RecordRecvTraffic(bool sendAllData, bool useIblt, bool useIbltNew, const RecvTrafficSizes& sizes, int64_t qTag,
                       int64_t aTag, const std::function<void(const std::string&)>& line) {
  std::lock_guard lock(g_recvInfoTrafficMutex());
  RecvTrafficTotals& t = g_recvInfoTraffic();
  const int64_t o = sizes.oldSize, n = sizes.newSize;
  ++t.allCount;
  std::string mode;
  // sendAllData outranks both IBLT flags, and useIbltNew matters only when useIblt is set. Each
  // answer therefore lands in exactly one method counter, and the four counters add up to
  // allCount.
  if (sendAllData) {
    ++t.sendAllDataCount;
    mode = "sendAll";
  } else {
    t.oldSizeSumExceptSendAll += o;
    t.newSizeSumExceptSendAll += n;
    if (!useIblt) {
      ++t.useHashListCount;
      t.oldSizeSumHash += o;
      t.newSizeSumHash += n;
      mode = "hash";
    } else if (useIbltNew) {
      ++t.useIbltCount;
      t.oldSizeSumIblt += o;
      t.newSizeSumIblt += n;
      mode = "iblt";
    } else {
      ++t.useIbltHashListCount;
      t.oldSizeSumIbltHash += o;
      t.newSizeSumIbltHash += n;
      mode = "hash/iblt";
    }
  }
  t.oldSizeSum += o;
  t.newSizeSum += n;
  // Comes after the additions, so a null `line` skips only the formatting.
  if (!line) return;
  // A written snapshot is never empty; the guard only keeps a caller's
  // zero from dividing.
  const int64_t div = o == 0 ? 1 : o;
  // For new 69, old 500 and a snapshot of 4: rate 6900 / 500 = 13, rateO 400 / 500 = 0, rateN 400
  // / 69 = 5.
  const int64_t rate = n * 100 / div;
  const int64_t rateO = sizes.nonTxRecvInfos * 100 / div;
  const int64_t rateN = sizes.nonTxRecvInfos * 100 / (n == 0 ? 1 : n);
  const std::string head = Sprintf("iblt rcvinfo - B - q:%v, a:%v - stat ", qTag, aTag);
  line(head + Sprintf("- <%v> - new size:%v, old size:%v, rate:%v%%, nonTxRecvInfos:%v, rate O:%v%%, rate N:%v%%", mode,
                      n, o, rate, sizes.nonTxRecvInfos, rateO, rateN));
  // These lines show running sums that already include the present answer; only the first line is
  // about this answer alone.
  auto sums = [&](const char* what, int64_t newSum, int64_t oldSum) {
    line(head + Sprintf("- %s - new size:%v, old size:%v, rate:%v%%", what, newSum, oldSum, rtRate(newSum, oldSum)));
  };
  sums("all sum", t.newSizeSum, t.oldSizeSum);
  sums("!sendAll", t.newSizeSumExceptSendAll, t.oldSizeSumExceptSendAll);
  sums("iblt sum", t.newSizeSumIblt, t.oldSizeSumIblt);
  sums("iblt/hash sum", t.newSizeSumIbltHash, t.oldSizeSumIbltHash);
  sums("hash sum", t.newSizeSumHash, t.oldSizeSumHash);
  line(head + Sprintf("- count - all:%v, sendAll:%v, iblt:%v, iblt/hash:%v, hash:%v", t.allCount, t.sendAllDataCount,
                      t.useIbltCount, t.useIbltHashListCount, t.useHashListCount));
  line(head + std::string(70, '-'));
}

void distribution::Add(int value) {
  ++data_[value];
  max_ = std::max(max_, value);
}

std::vector<std::string> distribution::Print(int divCount, const std::string& prefix, bool csv) const {
  struct section {
    int count = 0, from = 0, to = 0;
  };
  // Widened before adding 1, so a largest value of INT_MAX does not overflow. An empty histogram
  // has max_ 0 and thus span 1, which keeps the division below valid.
  const int64_t span = static_cast<int64_t>(max_) + 1;
  const int64_t divisions = divCount >= 0 && divCount <= span ? divCount : span;
  std::map<int64_t, section> sections;
  for (const auto& [k, c] : data_) {
    // With max 99 and 20 divisions, 4 * 20 / 100 = 0 and 5 * 20 / 100 = 1, so 0 to 4 share a
    // section. A divCount of 0 puts all values into section 0.
    const int64_t pos = static_cast<int64_t>(k) * divisions / span;
    // A section exists only once a value falls into it, so empty ones are not printed, and its
    // label shows the smallest and largest values present, not the computed borders.
    auto [it, fresh] = sections.try_emplace(pos, section{0, k, k});
    section& s = it->second;
    s.count += c;
    s.from = std::min(s.from, k);
    s.to = std::max(s.to, k);
  }
  std::string rule = prefix, labels = prefix, counts = prefix;
  for (const auto& [pos, s] : sections) {
    // Table cells are 14 characters wide in all three rows, which keeps the columns aligned while
    // values have up to 4 digits and counts up to 6. The rule keeps this width in CSV mode too.
    rule += "-------------+";
    if (s.from == s.to)
      labels += csv ? Sprintf(" %d,", s.from) : Sprintf("    %4d     |", s.from);
    else
      labels += csv ? Sprintf(" %d~%d,", s.from, s.to) : Sprintf(" %4d ~ %4d |", s.from, s.to);
    counts += csv ? Sprintf(" %d,", s.count) : Sprintf("   %6d    |", s.count);
  }
  return {rule, labels, counts, rule};
}

void DebugRecvInfoSizeAdd(int size) {
  if (!types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG) return;
  std::lock_guard lock(g_recvInfoDistribMutex());
  g_recvInfoDistribution().Add(size);
}

// The histogram mutex is held until the last line is logged, so no value is added between the rows
// of one table.
void DebugRecvInfoSizePrint(int divCount, const std::string& prefix, bool csv) {
  if (!types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG) return;
  std::lock_guard lock(g_recvInfoDistribMutex());
  for (const std::string& l : g_recvInfoDistribution().Print(divCount, prefix, csv))
    util::clog::Printf(util::clog::CL_LedgerSync, 1, false, "%s\n", l);
}

int RecvIbltDiffSize(const RecvDiffList* more, const RecvDiffList* diff, const RecvDiffList* less,
                     uint32_t aConfirmedTxCount) {
  // Also keeps the division below from dividing by zero.
  if (aConfirmedTxCount == 0) return 0;
  const uint32_t divisor = 3u * aConfirmedTxCount;
  const int64_t n = static_cast<int64_t>(rtReceivers(more) + 2 * rtReceivers(diff) + rtReceivers(less)) * 200;
  return static_cast<int>(n / divisor);
}

// ---- the holder's prints ----

void RecvInfoHolder::DebugPrintRecvInfoTrafficStatistics(bool sendAllData, bool useIblt, bool useIbltNew,
                                                         int64_t qTag, int ibltByteSize, int msgDiffSize,
                                                         const RecvInfoListSnapshot* oRecv,
                                                         const RecvInfoListSnapshot* nRecv,
                                                         const RecvInfoIbltDiff* recvListIbltDiff,
                                                         const RecvInfoHashListDiff* recvListHashDiff) {
  const RecvTrafficSizes sizes =
      MeasureRecvTraffic(sendAllData, ibltByteSize, msgDiffSize, oRecv, nRecv, recvListIbltDiff, recvListHashDiff);
  // The switch governs only the printing; measuring and summing happen either way.
  const bool log = types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG;
  // The lines contain percent signs, so they are passed as an argument to "%s" and not as the
  // format.
  RecordRecvTraffic(sendAllData, useIblt, useIbltNew, sizes, qTag, tag(),
                    log ? std::function<void(const std::string&)>([this](const std::string& l) { DebugRecvLog("%s", l); })
                        : nullptr);
}

void RecvInfoHolder::debugPrintRecvIblt(const RecvDiffList* d, const std::string& title) {
  if (!types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG) return;
  store::DebugLog(false, tag(), shard(), 5, "%s", title);
  if (!d) {
    DebugRecvLog("%s in, count:%v", title, 0);
    return;
  }
  // Counts receiver, sender and height triples, unlike RecvIbltDiffSize, which counts receivers.
  int count = 0;
  for (const auto& [receiver, senders] : d->receivers) {
    for (const auto& [sender, heights] : senders) {
      for (const auto& [height, entry] : heights) {
        DebugRecvLog("addr:%.4x, sender:%.4x, height:%v", types::ByteView(receiver.data(), receiver.size()),
                     types::ByteView(sender.data(), sender.size()), height);
        ++count;
      }
    }
  }
  DebugRecvLog("%s out, count:%v", title, count);
}

// Here the holder's own tag is printed as q and the other side's as a; in the traffic statistics
// the holder's tag is a.
void RecvInfoHolder::DebugPrintRecvIblt(const RecvDiffList* more, const RecvDiffList* diff, const RecvDiffList* less,
                                        int64_t otherTag, uint32_t aConfirmedTxCount) {
  if (!types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG) return;
  debugPrintRecvIblt(more, Sprintf("more - q:%v, a:%v", tag(), otherTag));
  debugPrintRecvIblt(diff, Sprintf("diff - q:%v, a:%v", tag(), otherTag));
  debugPrintRecvIblt(less, Sprintf("less - q:%v, a:%v", tag(), otherTag));
  // Added before printing, so the table includes this difference. With aConfirmedTxCount 0 the
  // value 0 is still added. The mutex is released between adding and printing, so values from
  // other threads may appear as well.
  DebugRecvInfoSizeAdd(RecvIbltDiffSize(more, diff, less, aConfirmedTxCount));
  const std::string prefix = Sprintf("rcvinf distrib:%d:", aConfirmedTxCount);
  DebugRecvInfoSizePrint(20, prefix, false);
  DebugRecvInfoSizePrint(20, prefix, true);
}

}  // namespace qc::ledger::recvinfo
