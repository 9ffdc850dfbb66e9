// Test support of the cross-node receive-list check: the switches it needs
// on, the three receive-log switches and the log level at known values
// (transfer list on, incentive list and hash detail off, level 3) so that a
// test can see that the check puts them back, and a logger that keeps every
// line. Everything is restored when the object goes.
#pragma once

#include <memory>
#include <string>

#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/world/debuginfo.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::ledger::testing {

struct RecvCheckSetting {
  ScopedSetting<bool> registry{world::ENABLE_LEDGER_DEBUG_INFO, true};
  ScopedSetting<bool> omniscient{types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW, true};
  ScopedSetting<bool> compare{types::TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE, true};
  ScopedSetting<bool> debugLog{types::TF_DEBUG_LOG, true};
  ScopedSetting<bool> recvLog{types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG, true};
  ScopedSetting<bool> txList{types::TF_TEST_TX_RECV_LIST_LOG, true};
  ScopedSetting<bool> incList{types::TF_TEST_INCENTIVE_RECV_LIST_LOG, false};
  ScopedSetting<bool> detail{types::TF_TEST_RECV_HASH_DETAIL_LOG, false};
  const unsigned levelBefore = util::clog::GetLogLevel();
  recvinfo::recvtest::CapturedLog captured;
  std::shared_ptr<recvinfo::recvtest::LogLines>& log = captured.log;

  RecvCheckSetting() { util::clog::SetLogLevel(3); }
  ~RecvCheckSetting() { util::clog::SetLogLevel(levelBefore); }
  RecvCheckSetting(const RecvCheckSetting&) = delete;
  RecvCheckSetting& operator=(const RecvCheckSetting&) = delete;

  bool Logged(const std::string& s) const { return captured.Has(s); }
  // The receive-log switches and the level as they were set here.
  bool Unchanged() const {
    return types::TF_TEST_TX_RECV_LIST_LOG && !types::TF_TEST_INCENTIVE_RECV_LIST_LOG &&
           !types::TF_TEST_RECV_HASH_DETAIL_LOG && util::clog::GetLogLevel() == 3;
  }
};

}  // namespace qc::ledger::testing
