// Helpers of the tests that run VM engines on full nodes over the real peer
// network on loopback: the engine account, the hosts' stake locks that make
// them contract runners, and the shard of nodes whose hosts all hold
// accounts from the first round on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/roundstate/validatedevents.h"
#include "ledger/world/worldinfo.h"
#include "node/nodepeer_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "vmengine/evmengine/engine/context.h"

namespace qc::node::vmetest {

namespace ee = qc::vmengine::evmengine;

// The VM engine account the hosts run.
inline Address EngineId() {
  Address a{};
  a.fill(0x3C);
  a[23] = types::AccountClass_Contract;
  return a;
}

// The host's stake lock for the engine, as the world records a validated
// lock transaction.
inline void LockStake(Node& n, const Address& host, const Address& vmeId, RoundNum round) {
  auto lock = std::make_shared<types::TxLockStakeForVme>();
  lock->Type = types::TX_LOCK_STAKE_FOR_VME;
  lock->VmeId = vmeId;
  lock->LockBalance = types::CurrencyFromI64(1000);
  n.worldInfo->StakeChanged(0, round, host, {{vmeId, ledger::roundstate::ChangeStakeEvent{{lock}}}});
}

inline ee::engine::Context* EngineOf(Node& n, const Address& vme) {
  return dynamic_cast<ee::engine::Context*>(n.DebugGetVmEngine(&vme));
}

// One transfer of `owner` to a contract, at height h.
inline vmengine::TxList TransferList(const Address& owner, TxHeight h) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = h;
  tx->Round = 3;
  tx->PrevLink.fill(static_cast<uint8_t>(h));
  tx->Target = EngineId();
  tx->Target[0] = 0x44;
  tx->Amount = types::CurrencyFromI64(100);
  tx->Signature.alg = types::KeyAlgorithm_Ed25519;
  tx->Signature.v.assign(64, static_cast<uint8_t>(h + 1));
  vmengine::TxList l;
  l.Map[owner] = {tx};
  return l;
}

// The genesis node starts, every host gets its account there, and the
// other nodes of the first `started` (all by default) join from nothing
// until all are stable; the nodes after them stay off, their hosts' accounts
// made all the same.
inline void StartShardWithHostAccounts(peertest::PeerShard& s, size_t started = 0) {
  if (started == 0 || started > s.nodes.size()) started = s.nodes.size();
  ASSERT_NO_FATAL_FAILURE(s.StartGenesis());
  std::vector<Address> hosts;
  for (auto& p : s.nodes) hosts.push_back(p->keys.addr);
  s.At(0).localLedger->SetGenesisAccounts(hosts);
  for (size_t i = 1; i < s.nodes.size(); ++i) {
    const gentest::AccountKeys& k = s.nodes[i]->keys;
    auto g = s.At(0).localLedger->TestCreateGenesisAccount(k.addr, k.node.sk, k.node.pk, k.keySign, k.master.pk,
                                                           k.vk.pk, peertest::PeerShard::Balance());
    ASSERT_FALSE(g.err) << g.err.text();
    if (g.keyBind) s.At(0).impl.SetKeyBindInfo(k.addr, *g.keyBind);
  }
  ledger::Ledger& gl = *s.At(0).localLedger;
  ASSERT_TRUE(s.RunUntil(600, [&] { return gl.GetLatestRSRound() >= 2 && s.At(0).IsNodeStateStable(); }))
      << s.Describe();
  for (size_t i = 1; i < started; ++i) {
    ASSERT_NO_FATAL_FAILURE(s.StartJoining(i));
    s.At(i).localLedger->SetGenesisAccounts(hosts);
  }
  ASSERT_TRUE(s.Meet(static_cast<int>(started) - 1, std::chrono::seconds(90))) << s.Describe();
  ASSERT_TRUE(s.RunUntil(1200, [&] { return s.AllStable(); })) << s.Describe();
}

}  // namespace qc::node::vmetest
