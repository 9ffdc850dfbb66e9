// The RLP readers of Ethereum transactions, their wrapper and the contract
// transaction lists from arbitrary bytes: no crash.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/vmtypes/block.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  {
    qc::vmengine::evmengine::evm::rlp::BytesReader r(in);
    qc::vmengine::evmengine::evm::rlp::Stream s(&r, size);
    qc::vmengine::evmengine::vmtypes::VmeTransaction w;
    // A record that decodes must hold the hash of its own inner transaction; a mismatch aborts, so
    // the fuzzer reports it like a crash.
    if (!w.DecodeRLP(s) && w.Hash() != qc::vmengine::evmengine::vmtypes::EthTxHash(w.Inner())) abort();
  }
  {
    qc::vmengine::evmengine::vmtypes::Transactions txs;
    if (!qc::vmengine::evmengine::evm::rlp::DecodeBytes(in, &txs)) {
      // Whatever the list decoder accepts, the encoder must be able to write again.
      auto out = qc::vmengine::evmengine::evm::rlp::EncodeToBytes(txs);
      if (!out.ok()) abort();
    }
  }
  {
    qc::vmengine::evmengine::vmtypes::EthLegacyTx tx;
    // V, R and S are arbitrary here, so a failed recovery is an expected result and is ignored.
    if (!qc::vmengine::evmengine::evm::rlp::DecodeBytes(in, &tx)) (void)qc::vmengine::evmengine::vmtypes::TxSender(tx);
  }
  return 0;
}
