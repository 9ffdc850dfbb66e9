// What a receive-list answer costs against sending the whole list: the
// measured sizes of one answer, process-wide running sums of both sizes by
// method ("sendAll", "iblt", "hash/iblt", "hash"), and a histogram of how
// large IBLT differences are relative to the confirmed transactions,
// printed as a small table.
//
// The sums and counters are shared by every ledger of the process, never
// reset, and kept under one mutex; the histogram under another. Neither
// lock is held while the other is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfoexchange.h"

namespace qc::ledger::recvinfo {

// Bytes a writer was given; nothing is kept.
class CountingWriter final : public Writer {
 public:
  Error Write(types::ByteView p) override {
    n += static_cast<int64_t>(p.size());
    return {};
  }
  int64_t n = 0;
};

// The answer's parts as written: the whole list (oldSize), and the answer
// itself (newSize, of which nonTxRecvInfos is the snapshot it carries).
struct RecvTrafficSizes {
  int64_t oldSize = 0;
  int64_t newSize = 0;
  int64_t nonTxRecvInfos = 0;
};
// sendAllData: the whole list went out (newSize = oldSize). Otherwise
// newSize = nRecv + ibltByteSize + msgDiffSize + both difference records + 5.
RecvTrafficSizes MeasureRecvTraffic(bool sendAllData, int ibltByteSize, int msgDiffSize,
                                    const RecvInfoListSnapshot* oRecv, const RecvInfoListSnapshot* nRecv,
                                    const RecvInfoIbltDiff* recvListIbltDiff,
                                    const RecvInfoHashListDiff* recvListHashDiff);
// Same with the written lengths already known.
RecvTrafficSizes MeasureRecvTrafficOf(bool sendAllData, int ibltByteSize, int msgDiffSize, int64_t oldSize,
                                      int64_t nRecvSize, int64_t ibltDiffSize, int64_t hashDiffSize);

// The process-wide sums (a copy).
struct RecvTrafficTotals {
  int64_t allCount = 0, sendAllDataCount = 0, useIbltCount = 0, useIbltHashListCount = 0, useHashListCount = 0;
  int64_t oldSizeSum = 0, newSizeSum = 0;
  int64_t oldSizeSumExceptSendAll = 0, newSizeSumExceptSendAll = 0;
  int64_t oldSizeSumIblt = 0, newSizeSumIblt = 0;
  int64_t oldSizeSumIbltHash = 0, newSizeSumIbltHash = 0;
  int64_t oldSizeSumHash = 0, newSizeSumHash = 0;
};
RecvTrafficTotals GetRecvTrafficTotals();

// Adds one answer to the sums and, still under their lock, hands the eight
// statistic lines (formatted, with the querying and answering tags) to
// `line`; a null `line` only adds.
void RecordRecvTraffic(bool sendAllData, bool useIblt, bool useIbltNew, const RecvTrafficSizes& sizes, int64_t qTag,
                       int64_t aTag, const std::function<void(const std::string&)>& line);

// A histogram of non-negative values.
class distribution {
 public:
  void Add(int value);
  // The four table lines (without "\n"): the rule, the labels, the counts
  // and the rule again; values grouped into min(divCount, max + 1) sections
  // (max + 1 when divCount is negative or larger), value k into section
  // k * divisions / (max + 1).
  std::vector<std::string> Print(int divCount, const std::string& prefix, bool csv) const;
  int Max() const { return max_; }

 private:
  std::map<int, int> data_;
  int max_ = 0;
};

// The process-wide histogram of receive-difference sizes; each does nothing
// unless the receive-sync debug log switch is on. The print writes its four
// lines to the log (CL_LedgerSync, level 1).
void DebugRecvInfoSizeAdd(int size);
void DebugRecvInfoSizePrint(int divCount, const std::string& prefix, bool csv);
// The size value of one IBLT difference: (receivers in more + 2 x in diff +
// in less) x 200 / (3 x aConfirmedTxCount), 0 when the count is 0.
int RecvIbltDiffSize(const RecvDiffList* more, const RecvDiffList* diff, const RecvDiffList* less,
                     uint32_t aConfirmedTxCount);

}  // namespace qc::ledger::recvinfo
