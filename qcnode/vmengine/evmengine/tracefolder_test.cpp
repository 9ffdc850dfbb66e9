// The package's test program keeps the contract trace and the contract log
// under a temporary folder: no test leaves them in the working directory.
// The product default ("Test_ContractLog" in the working directory) is not
// changed.

#include <gtest/gtest.h>

#include <memory>

#include "ledger/store/testsupport_test.h"
#include "util/contractlog/contractlog.h"
#include "vmengine/evmengine/evmdebug.h"

namespace qc::vmengine::evmengine {
namespace {

class TraceUnderTemp final : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp_ = std::make_unique<ledger::testing::TempDir>();
    const std::string folder = tmp_->Sub("Test_ContractLog");
    util::contractlog::ResetForTest(folder);
    setContractLogFolder(folder);
  }
  void TearDown() override {
    util::contractlog::ResetForTest("");
    setContractLogFolder("");
    tmp_.reset();
  }

 private:
  std::unique_ptr<ledger::testing::TempDir> tmp_;
};

[[maybe_unused]] ::testing::Environment* const traceUnderTemp =
    ::testing::AddGlobalTestEnvironment(new TraceUnderTemp);

}  // namespace
}  // namespace qc::vmengine::evmengine
