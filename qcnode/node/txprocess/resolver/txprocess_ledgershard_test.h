// An in-process shard (five nodes unless told) whose ledgers (LevelDB) all hold one user
// account U, its own host with an owner key and a validation key, opened in
// round 6 with round 20 validated; node 0 hosts U. Each node has a resolver
// made by InitConflictResolver over the scripted node, at round 25.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "node/localproc/testshard_test.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/txprocess_shards_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"

namespace qc::node::txprocess::resolver::tptest {

struct LedgerShard {
  static constexpr types::RoundNum Round = 25;

  localproc::lctest::TestShard shard;
  std::vector<std::unique_ptr<nodeview::tptest::FakeTxNode>> nodes;
  std::vector<std::unique_ptr<ConflictResolver>> crs;
  types::FlexKeyPair owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
  const types::Address U = ledger::testing::Addr(3);

  explicit LedgerShard(int n = 5) : shard(n, false) {
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.At(i).world.SetRound(Round);
      ledger::Ledger& l = L(i);
      ledger::testing::AddValidatedRS(l, 20, 19);
      openU(l);
      auto n = std::make_unique<nodeview::tptest::FakeTxNode>();
      n->ledger = shard.Node(i).local;
      n->net = &shard.Facade(i);
      n->world = &shard.At(i).world;
      n->hold = &shard.At(i).hold;
      n->round = Round;
      if (i == 0) {
        n->host = U;
        n->hostKey = vk.sk;
      }
      crs.push_back(InitConflictResolver(n.get()));
      nodes.push_back(std::move(n));
    }
    shard.Settle();
  }
  ledger::Ledger& L(size_t i) { return *shard.Node(i).local; }

  void openU(ledger::Ledger& l) {
    ledger::testing::OpenTestAccount(l, U, 5);
    auto tx = std::make_shared<types::TxOpenAccount>();
    tx->Type = types::TX_OPEN_ACCOUNT;
    tx->Round = 6;
    tx->Addr = U;
    tx->Host = U;
    tx->Key = owner.pk;
    tx->ValidateKey = vk.pk;
    tx->Balance = types::MakeCurrency(1000000, types::CuMilli);
    SignOwner(*tx);
    ledger::testing::AppendTestTx(l, U, tx);
  }
  void SignOwner(types::TxData& tx) const {
    tx.ClearHashCache();
    const types::Digest h = *types::calculateTxHash(tx, false);
    if (types::FlexSignature* s = tx.GetSignature()) *s = *owner.sk.Sign(h);
    tx.ClearHashCache();
  }
  // U's next transfer (kind 5) after `prev` (its opening when absent),
  // owner-signed, stamped as a proposal stamps it.
  types::TxPtr Transfer(int64_t amount, const types::TxPtr& prev = nullptr) {
    return txprocess::tptest::NextSignedTransfer(L(0), U, prev, amount, Round,
                                                 [this](types::TxData& tx) { SignOwner(tx); });
  }
  // The proposal of tx by node 0, signed with U's validation key.
  std::shared_ptr<MsgProposeTx> Proposal(const types::TxPtr& tx) const {
    auto m = std::make_shared<MsgProposeTx>();
    m->TxOwner = U;
    m->Tx = tx;
    m->TxShard = 0;
    m->Sender = U;
    m->Sign = *types::SignByValidationKey(&vk.sk, *m->Serialize());
    return m;
  }
  // U's transaction at h on node i, or none.
  types::TxPtr At(size_t i, types::TxHeight h) {
    auto r = L(i).GetAccountTx(U, h);
    return r.ok() ? *r : nullptr;
  }
  bool Holds(size_t i, const types::TxPtr& tx) {
    types::TxPtr have = At(i, tx->Height);
    return have && types::IsSameTx(have.get(), tx.get());
  }
  int HoldCount(const types::TxPtr& tx) {
    int n = 0;
    for (size_t i = 0; i < shard.Size(); ++i) n += Holds(i, tx) ? 1 : 0;
    return n;
  }
};

}  // namespace qc::node::txprocess::resolver::tptest
