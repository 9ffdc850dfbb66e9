// What open- and call-contract transactions bring to their execution, and the
// result state of one execution.

#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/exec/evmcontract.h"

namespace qc::vmengine::evmengine::engine {

namespace {

// Gas per base unit of fuel.
constexpr uint64_t ctGasPerFuel = 10'000;

}  // namespace

// Picks the case by the record's Type, then checks the body's concrete class. Two outcomes return
// nullopt: wrongRecord names the class that was expected when the kind matched but the body did
// not, and stays null when the kind neither opens nor calls a contract.
std::optional<contractTxInputs> readContractTxInputs(const types::TxData& tx, const char** wrongRecord) {
  *wrongRecord = nullptr;
  contractTxInputs in;
  switch (tx.GetBaseInfo()->Type) {
    case exec::TX_CREATE_CONTRACT_KIND:
    case exec::TX_CREATE_CONTRACT_FEE_KIND: {
      const auto* open = dynamic_cast<const types::TxCreateContract*>(&tx);
      if (!open) {
        *wrongRecord = "TxCreateContract";
        return std::nullopt;
      }
      in.open = open;
      in.target = open->Target;
      in.amount = open->Amount;
      in.fuelLimit = open->FuelLimit;
      in.tokens = open->Tokens;
      // This points into tx, as does open, so tx must outlive the returned inputs.
      in.callData = &open->Code;
      return in;
    }
    case exec::TX_CALL_CONTRACT_KIND:
    case exec::TX_CALL_CONTRACT_FEE_KIND: {
      const auto* call = dynamic_cast<const types::TxCallContract*>(&tx);
      if (!call) {
        *wrongRecord = "TxCallContract";
        return std::nullopt;
      }
      in.target = call->Target;
      in.amount = call->Amount;
      in.fuelLimit = call->FuelLimit;
      in.tokens = call->Tokens;
      in.callData = &call->Func;
      return in;
    }
    default:
      return std::nullopt;
  }
}

Result<types::VtxBuilder> Context::buildActivationResult(exec::VmAssetManager& assets, const types::Address& contract,
                                                         const types::Address& from, const types::TxData& refTx,
                                                         const types::Currency& balance, const contractTxInputs& in,
                                                         exec::vmTransferState& ts, const IVmExecState::Executed& ex,
                                                         const types::Digest& stateHash) {
  // Whole units only: 25,999 gas left gives 2, and anything under 10,000 gives 0. Dividing before
  // the cast keeps even the largest uint64 within int64. The result is read before the error
  // check, so ex.result must be set for a failed execution too.
  const types::Currency fuelLeft = types::Currency_1.MulI64(static_cast<int64_t>(ex.result->LeftGas / ctGasPerFuel));
  if (ex.err) {
    // Nothing moved: the result stands on the inputs alone.
    std::unique_ptr<exec::vmTransferState> fresh =
        makeVmTransferState(assets.Ledger(), contract, from, balance, in.amount, in.tokens, &assets.GetTokenCache());
    // The caller's ts, with whatever the execution did to it, is left out and the asset cache
    // stays untouched; the unused fuel is still passed on.
    return makeContractRevert(contract, from, refTx, fuelLeft, *fresh, stateHash, ex.err);
  }
  // Reached only on success, so a reverted execution never feeds its transfers into the cache.
  assets.UpdateCache(contract, ts);
  return makeContractState(contract, from, refTx, ts, fuelLeft, stateHash, types::BinData(ex.result->ReturnData));
}

}  // namespace qc::vmengine::evmengine::engine
