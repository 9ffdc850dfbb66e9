// Reads peer bytes as the records of a confirmed immigration (the source
// round state, the account proof, the alive-flag event, a summary and the
// transactions) and hands them to a ledger that holds the round state: the
// immigration may refuse them, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ledger/ledger.h"

namespace {

struct EmigrateFuzzWorld {
  EmigrateFuzzWorld() {
    qc::ledger::store::EnableStorage(false);
    world.Tag = std::make_shared<const int64_t>(1);
    world.Init();
    (void)world.InitShards(1, 1, nullptr);
    world.SetRound(100);
  }
  qc::ledger::world::WorldInfo world;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger;
  using namespace qc::ledger::recvinfo;
  using namespace qc::ledger::roundstate;
  using namespace qc::ledger::account;
  static EmigrateFuzzWorld w;
  if (size < 2) return 0;
  qc::types::BytesReader r({data + 1, size - 1});
  RoundState rs;
  if (rs.Core.Read(r)) return 0;
  qc::types::MerkleProof proof;
  if (proof.Read(r)) return 0;
  AliveFlagEvent af;
  if (qc::types::BinaryReads(r, af.Pos, af.On)) return 0;
  std::shared_ptr<SummaryInfo> summary;
  if (data[0] & 1) {
    summary = std::make_shared<SummaryInfo>();
    if (summary->Read(r)) return 0;
  }
  std::vector<qc::types::TxPtr> txs;
  while (r.Len() > 0 && txs.size() < 8) {
    auto [tx, err] = qc::types::ReadTx(r);
    if (err || !tx) break;
    txs.push_back(tx);
  }
  Ledger l;
  l.Tag = std::make_shared<const int64_t>(1);
  l.Init(&w.world, nullptr);
  l.SetShard(0);
  l.roundStates.rsChain.pushRoundState(&rs);
  qc::types::Address addr{};
  for (size_t i = 0; i < addr.size(); ++i) addr[i] = static_cast<uint8_t>(data[0] + i);
  (void)l.ConfirmedAccountImmigrate(addr, rs.Core.NextRound + 1, txs, &proof, summary, nullptr, AccountRecvList{}, af,
                                    &rs, (data[0] & 2) != 0);
  l.FinalizeForGC();
  return 0;
}
