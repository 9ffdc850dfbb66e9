// Outside bytes as a call file and as a view file of the import folder, run
// on a node that fails every proposal (so each call goes through its
// retries) and answers every view at once: nothing crashes, a call is sent
// only through the node, and the view gets exactly one answer, whatever the
// bytes are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "test/test_vme_importer/contracttests.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"
#include "vmengine/evmengine/exec/evmdebug.h"

namespace {

namespace tcfz = ::qc::test::test_vme_importer;
namespace tcabi = ::qc::vmengine::evmengine::evm::accounts::abi;

std::shared_ptr<const tcabi::ABI> tcfzAbi() {
  static const std::shared_ptr<const tcabi::ABI> a = [] {
    std::istringstream in(R"([
      {"type":"function","name":"store","inputs":[{"name":"n","type":"uint256"}]},
      {"type":"function","name":"set","inputs":[{"name":"who","type":"address"},{"name":"ok","type":"bool"}]},
      {"type":"function","name":"name","inputs":[{"name":"s","type":"string"}]},
      {"type":"function","name":"retrieve","inputs":[]}
    ])");
    qc::Result<tcabi::ABI> r = tcabi::JSON(in);
    if (!r.ok()) std::abort();
    return std::make_shared<const tcabi::ABI>(std::move(*r));
  }();
  return a;
}

class TcfzNode final : public tcfz::ContractNode {
 public:
  int proposals = 0;
  int views = 0;
  qc::types::RoundNum GetRound() override { return 11; }
  int NodeState() override { return 4; }
  qc::Error CreateContract(const qc::types::Address&, const qc::types::Address*, const qc::types::Currency&,
                           const qc::types::TokenValues&, const qc::types::Address&, const qc::types::BinData&,
                           const qc::types::BinData&, const qc::types::Currency&, qc::types::RoundNum, bool,
                           const qc::types::FlexSignature*, qc::types::TxHeight,
                           tcfz::CreateTxCallback callback) override {
    ++proposals;
    return callback(nullptr, nullptr, qc::Error::Text("fuzz node proposes nothing"));
  }
  qc::Error CallContract(const qc::types::Address&, const qc::types::Address&, const qc::types::BinData&,
                         const qc::types::BinData&, const qc::types::Currency&, const qc::types::Currency&,
                         const qc::types::TokenValues&, bool, const qc::types::FlexSignature*, qc::types::TxHeight,
                         tcfz::CreateTxCallback callback) override {
    ++proposals;
    return callback(nullptr, nullptr, qc::Error::Text("fuzz node proposes nothing"));
  }
  qc::Error RequestContractAccountInfo(const qc::types::Address&, std::function<void()> onResult,
                                       std::function<void()>) override {
    onResult();
    return qc::Error{};
  }
  qc::vmengine::IVmEngine* FindVmEngine(const qc::types::Address*) override { return nullptr; }
  qc::Error ViewContract(const qc::types::Address&, const qc::types::Address&, const qc::types::BinData& fn,
                         const qc::types::BinData&, tcfz::ViewResultFn callback) override {
    ++views;
    return callback(fn, qc::Error{});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool logWas = qc::vmengine::evmengine::exec::Test_ContractLog.exchange(false);
  {
    TcfzNode node;
    tcfz::ContractTests t(node, "/nonexistent-import-folder", "/dev/null",
                          [](const std::string&) -> qc::Result<std::shared_ptr<const tcabi::ABI>> {
                            return tcfzAbi();
                          });
    auto host = std::make_shared<qc::types::keystore::AccountInfo>();
    host->Addr[0] = 1;
    t.host = host;
    tcfz::ContractConfig c;
    c.Name = "C";
    c.File = "c";
    c.Address = std::string(44, '1') + "0002";  // a contract address in hexadecimal
    t.interContractList.push_back(c);
    const qc::types::Bytes bytes(data, data + size);
    t.ContractSendQue.Push(bytes);
    tcfz::SynthContractChan view;
    view.param = bytes;
    view.result = std::make_shared<tcfz::ViewAnswer>();
    t.ContractViewChan.push_back(view);
    t.processContracts();
    if (t.ContractSendQue.Length() != 0 || !t.ContractViewChan.empty()) std::abort();
    if (!view.result->Answered()) std::abort();  // every queued view is answered
    if (node.proposals % (tcfz::retryLimitCount + 1) != 0) std::abort();  // a failing call: all its retries
    if (node.views > 1) std::abort();
  }
  qc::vmengine::evmengine::exec::Test_ContractLog.store(logWas);
  return 0;
}
