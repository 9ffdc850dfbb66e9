// The state methods of the "eth" service: balance, code, transaction count.
#include <atomic>
#include <utility>

#include "types/core/currency.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"
#include "vmengine/evmengine/vmchain/interfaces.h"
#include "vmengine/evmengine/vmtypes/address.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {

std::atomic<bool> testChargeOnBalance{false};

bool allZero(const evm::common::Address& a) {
  for (uint8_t b : a)
    if (b != 0) return false;
  return true;
}

}  // namespace

void SetTestChargeOnBalance(bool on) { testChargeOnBalance = on; }
bool TestChargeOnBalance() { return testChargeOnBalance.load(); }

Result<RpcValue> RpcEvx::readState(const types::Address& address,
                                   const std::function<RpcValue(vmchain::EvmContext& evm, evm::core::state::StateDB& st,
                                                                const evm::common::Address& at)>& read) {
  Result<RpcValue> out = RpcValue();
  Error err = rpc2Main([&] {
    const evm::common::Address at = vmtypes::ToEvmAddress(address);
    vmchain::EvmContext* evm = GetEvmContext();
    evm::core::state::StateDB* st = evm ? evm->GetStateDB() : nullptr;
    if (allZero(at) || !st) {
      out = Error::Text("not found StateDB");
      return;
    }
    // A read of the store that failed meanwhile: the answer rests on what
    // it could not read (an account it could not find reads as none). The
    // state keeps only its first failure, so this read's own is looked for
    // with that one set aside, and put back after.
    const Error first = std::exchange(st->dbErr, Error());
    out = read(*evm, *st, at);
    if (st->dbErr) out = st->dbErr;
    if (first) st->dbErr = first;
  });
  if (err) return err;
  return out;
}

Result<RpcValue> RpcEvx::GetBalance(CallContext, LenientAddressArg address, BlockNumberOrHash) {
  return readState(address.value, [&](vmchain::EvmContext& evm, evm::core::state::StateDB& st,
                                      const evm::common::Address& at) {
    if (TestChargeOnBalance() && !st.Exist(at))
      (void)evm.TestChargeBalance(address.value, types::MakeCurrency(balanceTestCoins, types::CuUnit));
    return RpcValue(hexutil::EncodeBig(st.GetBalance(at)));
  });
}

Result<RpcValue> RpcEvx::GetCode(CallContext, AddressArg address, BlockNumberOrHash) {
  return readState(address.value, [](vmchain::EvmContext&, evm::core::state::StateDB& st,
                                     const evm::common::Address& at) { return RpcValue(hexutil::Encode(st.GetCode(at))); });
}

Result<RpcValue> RpcEvx::GetTransactionCount(CallContext, AddressArg address, BlockNumberOrHash) {
  Result<RpcValue> out = RpcValue();
  Error err = rpc2Main([&] {
    const types::Address& addr = address.value;
    if (addr == types::Address{}) {
      out = Error::Text("not found StateDB");
      return;
    }
    // The highest nonce taken, plus one: the engine's own (every nonce it
    // took or ran, kept in its contract database across a restart).
    // A store that cannot be read is its failure, never a count of 1.
    std::optional<uint64_t> top;
    if (const std::optional<EthAddress> eth = address.Eth()) {
      Result<std::optional<uint64_t>> taken = context_->TakenNonce(*eth);
      if (!taken.ok()) {
        out = taken.error();
        return;
      }
      top = *taken;
    }
    out = RpcValue(hexutil::EncodeUint64(top.value_or(0) + 1));
  });
  if (err) return err;
  return out;
}

Result<RpcValue> RpcEvx::Call(CallContext, TransactionArgs args, std::optional<BlockNumberOrHash>) {
  Result<RpcValue> out = RpcValue();
  Error err = rpc2Main([&] {
    // A 20-byte "to" may name a contract the engine knows by another 24.
    types::Address target{};
    if (args.To) {
      vmchain::EvmContext* evm = GetEvmContext();
      const std::optional<EthAddress> eth = args.To->Eth();
      auto [known, found] = evm && eth ? evm->GetEthToAddress(*eth) : std::pair<types::Address, bool>{{}, false};
      target = found ? known : args.To->value;
    }
    const types::Address caller = args.From ? args.From->value : types::Address{};
    const hexutil::Bytes* data = args.data();
    auto r = context_->ViewContract(target, caller, data ? data->bytes() : vmchain::ChainBytes{}, {});
    if (!r.ok()) out = r.error();
    else out = RpcValue(hexutil::Encode(r.value()));
  });
  if (err) return err;
  return out;
}

Result<RpcValue> RpcEvx::ViewContract(CallContext, types::Address target, types::Address caller,
                                      std::vector<uint8_t> callData) {
  Result<RpcValue> out = RpcValue();
  Error err = rpc2Main([&] {
    auto r = context_->ViewContract(target, caller, callData, {});
    if (!r.ok()) out = r.error();
    else out = RpcValue(hexutil::Encode(r.value()));
  });
  if (err) return err;
  return out;
}

}  // namespace qc::vmengine::evmengine::evxrpc
