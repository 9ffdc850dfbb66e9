/*
 * Prices a transaction as a multiple of the base fee passed in. The flat path reads the kind's
 * table row; for a kind marked SIZE_FEE it answers zero with a true flag, which points the caller
 * to the size-based path. That path counts 32-byte units, token entries or script bytes.
 */
#include "types/tx/txfee.h"

#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::types::inline tx {

int64_t FeeUnits(int64_t size) {
  if (size <= 0) return 0;
  // Rounds up: 32 bytes give 63 / 32 = 1 unit, 33 bytes give 64 / 32 = 2.
  return (size + FeeUnitBytes - 1) / FeeUnitBytes;
}

std::pair<Currency, bool> CalculateFlatFeeFor(TxType txType, const Currency& baseFee) {
  const TxKindRow* k = TxKindOf(txType);
  if (!k) return {Currency(), false};
  if (k->Is(TxKindRow::SIZE_FEE)) return {Currency(), true};
  if (k->flatFee == 1) return {baseFee, false};
  if (k->flatFee > 0) return {baseFee.MulI64(k->flatFee), false};
  return {Currency(), false};
}

namespace {

int64_t proofSize(const MerkleProofMulti* p) { return p ? p->Size() : 0; }

// U(P(proof)) + number of token entries; the U term is 0 without a proof.
template <class R>
int64_t tokenUnits(const R& r) {
  return (r.TokenProof ? FeeUnits(proofSize(r.TokenProof.get())) : 0) + static_cast<int64_t>(r.Tokens.size());
}

}  // namespace

std::pair<Currency, bool> CalculateSizeBasedFeeFor(const TxData& tx, const Currency& baseFee) {
  // These cases must be the kinds marked SIZE_FEE. A record that does not fit its Type falls
  // through to no fee.
  switch (tx.Type) {
    case TX_POST_DATA_FEE:
      if (auto* r = dynamic_cast<const TxPostData*>(&tx))
        return {baseFee.MulI64(FeeUnits(static_cast<int64_t>(r->Data.size()) + r->DataProof.Size())), true};
      break;
    case TX_TRANSFER_TOKEN_FEE:
      if (auto* r = dynamic_cast<const TxTransferToken*>(&tx)) return {baseFee.MulI64(tokenUnits(*r)), true};
      break;
    case TX_PROVIDE_SCRIPT:
      if (auto* r = dynamic_cast<const TxProvideScript*>(&tx)) {
        int64_t c = static_cast<int64_t>(r->ScriptProvide.size() + r->ScriptAccept.size());
        for (const auto& a : r->Args) c += static_cast<int64_t>(a.size());
        // Scripts and arguments pay 10 base fees per byte, not per unit: 100 + 20 + 5 + 5 bytes
        // cost 1300.
        return {baseFee.MulI64(tokenUnits(*r)).Add(baseFee.MulI64(10 * c)), true};
      }
      break;
    case TX_POST_DATA_SA_FEE:
      if (auto* r = dynamic_cast<const TxPostDataSynthAccount*>(&tx))
        return {baseFee.MulI64(FeeUnits(static_cast<int64_t>(r->Data.size()))), true};
      break;
    default: break;
  }
  return {Currency(), false};
}

Currency DeductSizeBasedFeeFromBalance(const Currency& balance, const Currency& baseFee, const TxData& tx) {
  auto [fee, has] = CalculateSizeBasedFeeFor(tx, baseFee);
  return has ? balance.Sub(fee) : balance;
}

}  // namespace qc::types::tx
