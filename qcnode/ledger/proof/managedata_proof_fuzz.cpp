// Hands transaction proofs from peer bytes to the proof check of a ledger
// that holds an account and a validated round: the bytes either are a proof
// record themselves, or patch the written form of a valid instant or
// round-checked proof of that account. The check may refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ledger/ledger.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace {

using qc::types::Address;
using qc::types::Bytes;

struct ProofFuzzLedger {
  ProofFuzzLedger() {
    qc::ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(1);
    world.Init();
    (void)world.SetStorage(space->Factory(), dir.str() + "/w", false);
    world.SetStorageWritable(true);
    (void)world.InitShards(1, 1, nullptr);
    world.SetRound(100);
    l.Tag = std::make_shared<const int64_t>(1);
    (void)l.SetStorage(space->Factory(), dir.str() + "/l", false);
    l.Init(&world, nullptr);
    l.SetShard(0);
    l.SetStorageWritable(true);
    for (size_t i = 0; i < 20; ++i) addr[i] = static_cast<uint8_t>(7 + i);
    addr[23] = qc::types::AccountClass_Synthetic;
    auto [a, existed] = l.accounts.createAccount(addr);
    (void)existed;
    a->aliveFlags.SetAtPos(qc::ledger::account::AF_on, 5, false);
    qc::types::Digest prev{};
    for (qc::types::RoundNum r = 10; r < 16; ++r) {
      auto t = std::make_shared<qc::types::TxTransferCoin>();
      t->Type = qc::types::TX_TRANSFER_COIN;
      t->Round = r;
      t->Height = a->getTxChainHeight();
      t->PrevLink = prev;
      t->Amount = qc::types::CurrencyFromI64(1);
      t->Balance = qc::types::CurrencyFromI64(100 - r);
      a->updateRoundTxHeight(t->Round, t->Height);
      (void)a->pushTx(t, l.getAccountsStorage());
      (void)l.accounts.updateAccount(a, r);
      prev = *qc::types::CalculateLinkHash(t.get());
    }
    if (auto snap = l.GetAccountsSnapshot(20)) {
      qc::ledger::roundstate::RoundState rs;
      rs.Core.NextRound = 20;
      rs.Core.PrevNextRound = 19;
      rs.Core.AcctHash = snap->GetRootHash();
      rs.Proposer = addr;
      l.roundStates.rsChain.pushRoundState(&rs);
    }
    if (auto p = l.GenerateInstantTxProof(addr, 1, 2, -1); p.ok()) valid.push_back(written(*p));
    if (auto p = l.GenerateTxProof(addr, {}, 0, 3, 20, 20); p.ok()) valid.push_back(written(*p));
  }
  static Bytes written(const qc::ledger::store::TxListWithProof& p) {
    qc::types::Buffer w;
    (void)p.Write(w);
    return w.Take();
  }
  // The sets' folders (their stores are in memory, but opening makes them),
  // removed at the process's end.
  qc::util::testsupport::TempFolder dir{"proof-fuzz"};
  std::shared_ptr<qc::util::storage::MemStorageSpace> space = std::make_shared<qc::util::storage::MemStorageSpace>();
  qc::ledger::world::WorldInfo world;
  qc::ledger::Ledger l;
  Address addr{};
  std::vector<Bytes> valid;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ProofFuzzLedger f;
  if (size == 0) return 0;
  Bytes rec;
  const uint8_t mode = data[0];
  if ((mode & 3) == 0 || f.valid.empty()) {
    rec.assign(data + 1, data + size);
  } else {
    // Patches (position, xor) of a valid proof's written form; an odd last
    // byte cuts the record short.
    rec = f.valid[(mode >> 2) % f.valid.size()];
    size_t i = 1;
    for (; i + 1 < size && !rec.empty(); i += 2) rec[data[i] % rec.size()] ^= data[i + 1];
    if (i < size && !rec.empty()) rec.resize(data[i] % rec.size());
  }
  qc::types::BytesReader r({rec.data(), rec.size()});
  qc::ledger::store::TxListWithProof p;
  if (p.Read(r)) return 0;
  if (mode & 0x80) p.Addr = f.addr;
  (void)f.l.VerifyTxProof(p);
  return 0;
}
