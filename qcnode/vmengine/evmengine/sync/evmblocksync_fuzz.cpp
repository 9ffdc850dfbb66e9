// Block-sync records (608) from arbitrary bytes: the first byte picks the
// record, the rest is its payload. A record that reads must write and read
// back the same; a reply that reads is then unpacked into an empty contract
// chain, and a request is handed to the engine's 608 handler. No crash, and
// an unpacked chain is connected and ends at the newest listed block.
#include <cstdint>

#include "types/core/roundtrip_fuzz.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/enginefuzz.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/sync/evmblocksync.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qt::ByteView payload(data + 1, size - 1);
  if (data[0] & 1) {
    if (!qt::FuzzRoundTripMarshal<ve::sync::msgReplyRequestSyncBlock>(payload, qt::FuzzWriteRefusal::Fault)) return 0;
    qt::BytesReader r(payload);
    ve::sync::msgReplyRequestSyncBlock reply;
    if (reply.Unmarshal(r)) __builtin_trap();
    auto chain = ve::vmchain::NewContractChain(ve::evm::rawdb::NewMemoryDatabase()).value();
    auto w = ve::sync::unpackSyncBlocks(reply, *chain);
    if (w.ok()) {
      const auto& blocks = chain->GetChainArray();
      if (blocks.size() != reply.blockCount || w->Size() != reply.blockCount) __builtin_trap();
      if (blocks.back()->GetHash() != w->hashes.front()) __builtin_trap();
      for (size_t i = 1; i < blocks.size(); ++i)
        if (blocks[i]->ParentHash() != blocks[i - 1]->GetHash()) __builtin_trap();
    }
    return 0;
  }
  static ve::engine::Context* ct = ve::engine::MakeFuzzEngine("evmblocksync", false);
  (void)qt::FuzzRoundTripMarshal<ve::sync::msgRequestSyncBlock>(payload, qt::FuzzWriteRefusal::Fault);
  if (ct) (void)ct->onReceiveReqContractBlockSync(qc::network::ReplyKey{}, qc::network::PeerRef{}, payload);
  return 0;
}
