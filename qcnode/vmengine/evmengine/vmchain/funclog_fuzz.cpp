// Replay of native calls from arbitrary function-call logs: the first input
// byte picks the hooks called, the rest is a list of entries (a length byte,
// then that many bytes). No crash; the executor never consumes more entries
// than there are; payload integers read back as written.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/evmstate.h"
#include "vmengine/evmengine/vmchain/executor.h"
#include "vmengine/evmengine/vmtypes/funclog.h"

namespace {

namespace fzvc = qc::vmengine::evmengine::vmchain;
namespace fzevm = qc::vmengine::evmengine::evm;

// Stands in for the engine with fixed answers, so that the executor can be built without a store,
// a node or a real EVM behind it.
class fuzzVme final : public fzvc::VmeContext {
 public:
  bool ApplyTransactions(fzvc::StateContext&, const qc::vmengine::evmengine::vmtypes::Transactions&,
                         const fzvc::ApplyTxCallback&) override {
    return false;
  }
  // With no context, the inherited StoreRefusal returns an empty error, so the engine counts as
  // serving its store.
  fzvc::EvmContext* GetEVMContext() override { return nullptr; }
  qc::types::Address GetNodeHost() override { return {}; }
  qc::types::Address GetVmeId() override { return {}; }
  qc::Result<fzevm::common::Hash> InsertLegacyTx(const qc::vmengine::evmengine::vmtypes::EthLegacyTx&) override {
    return qc::Error::Text("none");
  }
  qc::Result<std::optional<uint64_t>> TakenNonce(const qc::vmengine::evmengine::vmtypes::EthAddress&) override {
    // A good result that holds no value: the sender has no nonce, which differs from a store that
    // failed to read.
    return std::optional<uint64_t>{};
  }
  std::unique_ptr<fzevm::core::vm::EVM> NewEvm(fzevm::core::vm::StateDB&, const fzevm::core::Message&,
                                               fzevm::core::vm::BlockContext) override {
    return nullptr;
  }
  void Test_SaveContractLog(const qc::types::Address&, const std::string&) override {}
  qc::Result<fzvc::ChainBytes> ViewContract(const qc::types::Address&, const qc::types::Address&,
                                            const fzvc::ChainBytes&, const fzvc::ChainBytes&) override {
    return qc::Error::Text("none");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fzevm::common::Address;
  using fzevm::common::BigInt;
  // The pick byte must exist before it is read; an input of one byte is valid and gives an empty
  // log.
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::vector<qc::vmengine::evmengine::vmtypes::VmCallFuncLog> logs;
  for (size_t i = 1; i < size;) {
    const size_t len = data[i++];
    // Cuts an entry that claims more than is left. For the input {pick, 5, 1, 2}, len is 5 but two
    // bytes remain, so the entry is {1, 2}. A length byte at the very end gives an empty entry,
    // and the loop still ends.
    const size_t take = std::min(len, size - i);
    logs.emplace_back(data + i, data + i + take);
    i += take;
  }
  for (const auto& e : logs) {
    // Without a type byte, e.size() - 1 would wrap round to a huge length. The empty entry is
    // skipped only here; it stays in logs, so the executor meets it too.
    if (e.empty()) continue;
    std::span<const uint8_t> p(e.data() + 1, e.size() - 1);
    const BigInt v = qc::vmengine::evmengine::vmtypes::FuncLogUint(p);
    if (fzevm::common::math::BitLen(v) > 256) abort();
    // The values are compared, not the bytes, because leading zeros are not kept: payload 00 05
    // reads as 5, is written as 05 and reads as 5 again.
    const auto enc = qc::vmengine::evmengine::vmtypes::EncodeFuncLogUint(e[0], v);
    if (qc::vmengine::evmengine::vmtypes::FuncLogUint(std::span<const uint8_t>(enc).subspan(1)) != v) abort();
    (void)qc::vmengine::evmengine::vmtypes::FuncLogAddress(p);
  }

  fuzzVme vme;
  auto db = fzevm::rawdb::NewMemoryDatabase();
  auto hd = std::make_shared<qc::vmengine::evmengine::vmtypes::Header>();
  qc::vmengine::evmengine::vmtypes::Block block(hd, {});
  // The entries are attached before SetBlock hands the block to the executor, so that the hooks
  // have a log to replay.
  block.SetFuncLogs(logs);
  auto ex = fzvc::NewBlockExecutor(vme, db);
  ex.SetBlock(block);
  auto cache = fzevm::core::state::NewDatabaseWithNodeDB(db, fzvc::newNodeDatabase(db));
  auto world = fzevm::core::state::StateDB::New(fzvc::Hash{}, cache, nullptr);
  if (!world.ok()) abort();
  fzvc::EvmState st(**world);
  const Address a{};
  // The top bit of pick chooses a zero amount, while its low three bits set the first hook below.
  // With pick 0x85 the amount is 0 and the calls start at case 5, then 6, then default, then case
  // 0.
  const BigInt amount((pick & 0x80) ? 0 : 5);
  // Two calls more than there are entries, so that even an empty log gets hook calls and a short
  // one can run out.
  for (size_t call = 0; call < logs.size() + 2; ++call) {
    switch ((pick + call) % 8) {
      case 0: (void)ex.CanTransfer(st, a, amount); break;
      case 1: (void)ex.GetBalance(st, a); break;
      case 2: (void)ex.CreateToken(st, amount, amount); break;
      case 3: (void)ex.TransferToken(st, a, a, a, amount); break;
      case 4: (void)ex.GetTokenAmount(st, a); break;
      case 5: (void)ex.TokenPVSS(st, a, amount); break;
      case 6: (void)ex.DepositWithdrawToVmeContract(st, a, a, Address{}, amount); break;
      default: (void)ex.GetTransferTokenFunc(a)(st, a, Address{}, Address{}, amount); break;
    }
    // Checked after every call, so an overrun stops at the hook that caused it.
    if (ex.FuncLogCount() > static_cast<int>(logs.size())) abort();
  }
  return 0;
}
