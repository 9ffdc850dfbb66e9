// The sync-data size lines of the account data and of the directory, and
// the quiet of the ledger's dumps while their switches are off.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/debug/ledgerdump.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/codec/codec.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::testing {
namespace {

using directory::AddrDigestPair;

// The recorder installed, and the debug channel set, for the life of the
// object.
struct sszCapture {
  explicit sszCapture(bool debugLog) : prev(types::TF_DEBUG_LOG) {
    types::TF_DEBUG_LOG = debugLog;
    util::clog::SetLoggerRuntime(log);
  }
  ~sszCapture() {
    util::clog::SetLoggerRuntime(nullptr);
    types::TF_DEBUG_LOG = prev;
  }
  // The text after " - " of the only line.
  std::string Only() const {
    EXPECT_EQ(log->lines.size(), 1u);
    if (log->lines.empty()) return {};
    const std::string& l = log->lines.front();
    const size_t at = l.find(" - ");
    return at == std::string::npos ? l : l.substr(at + 3, l.size() - at - 4);  // without the line end
  }
  std::shared_ptr<recvinfo::recvtest::LogLines> log = std::make_shared<recvinfo::recvtest::LogLines>();
  bool prev;
};

template <class T>
int64_t sszWritten(const T& v) {
  util::codec::Buffer b;
  EXPECT_FALSE(v.Write(b));
  return static_cast<int64_t>(b.Len());
}

struct sszInputs {
  sszInputs() {
    iblt = AddrIBLT(2);  // 4 + 2 * 44 bytes
    changed = {AddrDigestPair{Addr(1), ShortDigest{}}};  // 1 + 24 + 8 bytes
    qHist.less = {Addr(1), Addr(2)};
    altHist.less = {Addr(3)};
    // Counted: 2 new addresses, 3 missing indexes and one removal (2 + 4 +
    // 4 + 8); not counted: rounds and evictions.
    aDiff.prunedRound = 9;
    aDiff.newAddr = {Addr(4), Addr(5)};
    aDiff.notFoundAddr = {1, 2, 3};
    aDiff.removeTxInfo.resize(1);
    aDiff.evictInfo.resize(5);
  }
  AddrIBLT iblt;
  std::vector<AddrDigestPair> changed;
  sync::AccountsHistogram qHist, altHist;
  sync::AccountsHistogramDiff aDiff, altDiff;
};

TEST(SyncSizePrint, AccountLineOfEitherPath) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  sszInputs in;
  ASSERT_EQ(sszWritten(in.iblt), 92);
  const int64_t q = sszWritten(in.qHist), alt = sszWritten(in.altHist);
  const int64_t ibltSize = 200 - 33, changeListSize = 200 - 92, aSize = 72;
  {
    // An empty account table: the same rate is 0.
    sszCapture cap(true);
    l.DebugPrintAccountSyncData(true, false, false, true, 200, 3, 11, in.qHist, in.altHist, in.aDiff, in.altDiff,
                                in.iblt, in.changed);
    EXPECT_EQ(cap.Only(), util::strfmt::Sprintf("accsize - Iblt:y, syncAll:false, ibltSize:%d, changeListSize:%d, "
                                                "iQCount:2, iQSize:%d, iASize:%d, qCount:1, qSize:%d, aSize:0, "
                                                "rate:%d%%, same Rate:0%%, iblt conflict:true",
                                                ibltSize, changeListSize, q, aSize, alt,
                                                (ibltSize + q + aSize) * 100 / (alt + changeListSize)));
  }
  for (uint8_t n = 1; n <= 4; ++n) OpenTestAccount(l, Addr(n), 2);
  {
    // The histogram path: iQ and iA are the other path's, the conflict
    // follows altComplete; syncAll drops the changed list.
    sszCapture cap(true);
    l.DebugPrintAccountSyncData(false, true, false, true, 200, 3, 11, in.qHist, in.altHist, in.aDiff, in.altDiff,
                                in.iblt, in.changed);
    EXPECT_EQ(cap.Only(), util::strfmt::Sprintf("accsize - Iblt:n, syncAll:true, ibltSize:%d, changeListSize:0, "
                                                "iQCount:1, iQSize:%d, iASize:0, qCount:2, qSize:%d, aSize:%d, "
                                                "altMoreCount:11, rate:%d%%, same Rate:75%%, iblt conflict:false",
                                                ibltSize, alt, q, aSize, (q + aSize) * 100 / (alt + ibltSize)));
  }
  {
    // Off: computed, not printed.
    sszCapture cap(false);
    l.DebugPrintAccountSyncData(true, false, true, true, 200, 3, 11, in.qHist, in.altHist, in.aDiff, in.altDiff,
                                in.iblt, in.changed);
    EXPECT_TRUE(cap.log->lines.empty());
  }
}

TEST(SyncSizePrint, DirectoryLineAndARateWithoutDivisor) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  sszInputs in;
  directory::DirHistogram qHist, altHist;
  qHist.diff.resize(3);
  qHist.less = {Addr(1)};
  directory::DirHistogramDiff aDiff, altDiff;
  aDiff.newAddr = {Addr(2)};
  const int64_t q = sszWritten(qHist), alt = sszWritten(altHist);
  const int64_t a = sszWritten(aDiff), aAlt = sszWritten(altDiff);
  for (uint8_t n = 1; n <= 5; ++n) {
    auto e = std::make_shared<directory::accountDirectory>();
    e->addr = Addr(n);
    l.directory.directory[e->addr.GetKeyAddress()] = e;
  }
  {
    sszCapture cap(true);
    l.DebugPrintDirectorySyncData(true, false, true, false, 200, 2, qHist, altHist, aDiff, altDiff, in.iblt,
                                  in.changed);
    EXPECT_EQ(cap.Only(), util::strfmt::Sprintf("dirsize - Iblt:y, syncAll:false, ibltSize:167, changedListSize:108, "
                                                "iQCount:4, iQSize:%d, iASize:%d, qCount:0, qSize:%d, aSize:%d, "
                                                "rate:%d%%, same Rate:40%%, iblt conflict:false",
                                                q, a, alt, aAlt, (167 + q + a) * 100 / (alt + aAlt + 108)));
  }
  {
    // Sizes that contradict each other (an IBLT sync size below the changed
    // list's) leave the rate without a divisor.
    sszCapture cap(true);
    l.DebugPrintAccountSyncData(false, false, true, true, 0, 0, 0, sync::AccountsHistogram{},
                                sync::AccountsHistogram{}, sync::AccountsHistogramDiff{},
                                sync::AccountsHistogramDiff{}, in.iblt, in.changed);
    const std::string line = cap.Only();
    EXPECT_NE(line.find(", ibltSize:-33, "), std::string::npos) << line;
    EXPECT_NE(line.find(", rate:n/a%, "), std::string::npos) << line;
  }
}

// With every switch off, the dumps that log or print say nothing.
TEST(SyncSizePrint, DumpsAreSilentWithTheirSwitchesOff) {
  ASSERT_FALSE(types::TF_DEBUG_LOG);
  ASSERT_FALSE(types::TF_DETAIL_LOG_ON_EXTMPT);
  const uint64_t flags = util::clog::detail::logFlags.load();
  util::clog::SetLogFlags(util::clog::Bits(flags & ~util::clog::CL_Ledger.value()));
  LedgerEnv env;
  Ledger& l = *env.ledger;
  for (uint8_t n = 1; n <= 3; ++n) {
    OpenTestAccount(l, Addr(n), 2);
    AppendTestTx(l, Addr(n), NextTransfer(l, Addr(n), 10, 1));
  }
  sszInputs in;
  sszCapture cap(false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  l.DebugPrintAccount();
  l.DebugShowAccountList();
  EXPECT_EQ(l.DebugDumpAccount(Addr(1), 0), "");
  std::vector<std::string> acc, txs;
  l.DebugGetAllAccountsTx(acc, txs);
  l.DebugPrintAccountSyncData(true, false, true, true, 200, 3, 1, in.qHist, in.altHist, in.aDiff, in.altDiff, in.iblt,
                              in.changed);
  l.DebugPrintDirectorySyncData(true, false, true, true, 200, 3, {}, {}, {}, {}, in.iblt, in.changed);
  l.ClearLoadedData();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  util::clog::SetLogFlags(util::clog::Bits(flags));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Other parts of the ledger may log; no line comes from the debug channel
  // or from the dumps.
  for (const std::string& line : cap.log->lines) {
    EXPECT_EQ(line.rfind("dravo:", 0), std::string::npos) << line;
    EXPECT_EQ(line.find("DebugShowAccountList"), std::string::npos) << line;
    EXPECT_EQ(line.find("DebugDumpAccount"), std::string::npos) << line;
  }
  EXPECT_EQ(txs, std::vector<std::string>(acc.size(), "")) << "account dumps are empty with the category off";
}

}  // namespace
}  // namespace qc::ledger::testing
