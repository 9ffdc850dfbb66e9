// Keeps the contract trace and the contract log of a test program under a
// temporary folder, so that no test leaves them in the working directory
// (which is the source tree when a test program is run from there). A test
// program that starts VM engines includes this header from one of its test
// sources; the product default ("Test_ContractLog" in the working
// directory) is not changed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ledger/store/testsupport_test.h"
#include "types/contractlog/contractlog.h"
#include "vmengine/evmengine/exec/evmdebug.h"

namespace qc::vmengine::evmengine::exec::testing {

class TraceUnderTemp final : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp_ = std::make_unique<ledger::testing::TempDir>();
    const std::string folder = tmp_->Sub("Test_ContractLog");
    types::contractlog::ResetForTest(folder);
    setContractLogFolder(folder);
  }
  void TearDown() override {
    types::contractlog::ResetForTest("");
    setContractLogFolder("");
    tmp_.reset();
  }

 private:
  std::unique_ptr<ledger::testing::TempDir> tmp_;
};

// One registration a program, however many of its sources include this.
inline ::testing::Environment* const traceUnderTemp = ::testing::AddGlobalTestEnvironment(new TraceUnderTemp);

}  // namespace qc::vmengine::evmengine::exec::testing
