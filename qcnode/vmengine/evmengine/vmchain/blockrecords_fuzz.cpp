// The stored block records of the contract database from arbitrary bytes:
// one input is stored as a block header, a header number, a body, a
// receipts list and a log list, and every reader of them runs: no crash, and
// a header that decodes encodes back to bytes that decode to the same hash.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/acessdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/vmchain/chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vc = qc::vmengine::evmengine::vmchain;
  namespace ad = qc::vmengine::evmengine::acessdb;
  namespace vt = qc::vmengine::evmengine::vmtypes;
  std::span<const uint8_t> in(data, size);
  auto db = qc::vmengine::evmengine::evm::rawdb::NewMemoryDatabase();
  vc::Hash h{};
  h[0] = 0xb1;
  const uint64_t n = size;
  if (db->Put(h, in) || db->Put(ad::headerNumberKey(h), in) || db->Put(ad::blockBodyKey(n, h), in) ||
      db->Put(ad::blockReceiptsKey(n, h), in)) {
    abort();
  }

  auto header = vc::GetBlockHeader(*db, h);
  if (header.ok()) {
    auto again = qc::vmengine::evmengine::evm::rlp::EncodeToBytes(*header);
    if (!again.ok()) abort();
    vt::Header back;
    if (qc::vmengine::evmengine::evm::rlp::DecodeBytes(*again, &back) || back.GetHash() != header->GetHash()) abort();
  }
  (void)ad::ReadHeaderNumber(*db, h);
  (void)ad::ReadBody(*db, h, n);
  (void)ad::ReadReceipts(*db, h, n);
  auto [logs, err] = vc::getReceiptsFromDB(db.get(), h);
  for (const auto& l : logs) {
    if (!l) abort();
  }

  // The same bytes as the logs of a block whose bloom matches everything.
  auto chain = vc::NewContractChain(db).value();
  auto hd = std::make_shared<vt::Header>();
  hd->ReceiptHash = h;
  hd->Bloom.fill(0xff);
  auto block = std::make_shared<vt::Block>(hd, vt::Transactions{});
  if (!chain->InsertBlock(block).ok()) abort();
  (void)chain->FindBlockLogs(db.get(), qc::types::Address{}, vc::Hash{}, 0, UINT64_MAX);
  (void)chain->GetReceiptsByHash(h);
  return 0;
}
