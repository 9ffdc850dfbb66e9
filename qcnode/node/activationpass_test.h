// A round's activation pass left after its first slice, for the tests of
// the node and of the loops that run it: a held account X takes transfers
// that a confirmation of round 20 lists, and in round 30 the host's pass
// over them runs one entry a slice. Everything is written straight into the
// node's ledger and held-account chain (no consensus runs), so the node can
// be any started node whose loop makes no step meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/txcreate_test.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode_prop.h"
#include "node/node.h"
#include "node/state/nodestate.h"
#include "node/txprocess/context/txcontext.h"
#include "node/worldproc/world.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node::passtest {

using types::Address;
using types::TxPtr;

// The opening of addr in round 6 with `host` as its representative, signed
// with the owner and validation keys.
inline TxPtr OpenTx(const Address& addr, const Address& host, const types::FlexKeyPair& owner,
                    const types::VKeyPair& vk, int64_t balance) {
  auto tx = std::make_shared<types::TxOpenAccount>();
  tx->Type = types::TX_OPEN_ACCOUNT;
  tx->Round = 6;
  tx->Addr = addr;
  tx->Host = host;
  tx->Key = owner.pk;
  tx->ValidateKey = vk.pk;
  tx->Balance = ledger::testing::Cu(balance);
  ledger::testing::SignWithKeys(*tx, owner, vk);
  return tx;
}

// The account opened at round 5 with that opening as its first transaction.
inline void AppendOpen(ledger::Ledger& l, const Address& addr, const TxPtr& tx) {
  ledger::testing::OpenTestAccount(l, addr, 5);
  ledger::testing::AppendTestTx(l, addr, tx);
}

// `from` sends `to` that much in round 19, signed by `owner` and `vk`, pushed
// and listed for `to` as confirmed in round 20; none after a failed check.
inline TxPtr ConfirmedTransfer(ledger::Ledger& l, const types::FlexKeyPair& owner, const types::VKeyPair& vk,
                               const Address& from, const Address& to, int64_t amount) {
  ledger::Ledger::CreatedTx c = l.CreateTxTransferCoin(19, from, to, ledger::testing::Cu(amount), false, nullptr, 0);
  EXPECT_FALSE(c.err) << c.err.text();
  if (c.err) return nullptr;
  ledger::testing::SignWithKeys(*c.tx, owner, vk);
  c.tx->SetTimeStamp(19, 0);
  c.tx->ClearHashCache();
  if (Error err = l.PushAccountTx(from, c.tx).second) {
    ADD_FAILURE() << err.text();
    return nullptr;
  }
  auto [entry, added] = l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, from, c.tx);
  EXPECT_TRUE(entry);
  if (!entry) return nullptr;
  entry->TxiLead->ConfirmedRound = 20;
  return c.tx;
}

// The pass on a started node, on the node's thread. Open gives the node its
// host (U, unless it has one: then that one, opened in the ledger with the
// node's validation key when the ledger lacks it), R and the held X in
// round 30 with round 20 confirmed; once the node is ready (MakeReady, or
// the test's own sync), Leave gives X `count` transfers from R and begins
// the pass, whose first slice activates the first; the others are left, one
// entry a slice. Begin does the three.
struct LeftActivationPass {
  types::FlexKeyPair owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
  const Address U = ledger::testing::Addr(3);
  const Address R = ledger::testing::Addr(4);
  const Address X = ledger::testing::Addr(5);
  int transfers = 0;

  void Open(Node& n) {
    ledger::Ledger& l = *n.localLedger;
    n.worldInfo->SetRound(30);
    // Round 30 began now: the pass's follows carry it.
    n.impl.WorldCtx().roundStartTime = n.impl.GetNetworkTime();
    ledger::testing::AddValidatedRS(l, 20, 19);
    Address host = U;
    if (const std::optional<Address> has = n.GetHost()) {
      host = *has;
      if (!l.HasAccount(host)) {
        types::VKeyPair own = vk;
        own.pk = n.GetHostValidatePublicKey();
        AppendOpen(l, host, OpenTx(host, host, owner, own, 1000000));
      }
    } else {
      const TxPtr open = OpenTx(U, U, owner, vk, 1000000);
      AppendOpen(l, U, open);
      ASSERT_FALSE(n.holdTxChain->AddAccount(U, 5));
      ASSERT_FALSE(n.holdTxChain->InsertAccountTx(U, open));
      ASSERT_FALSE(n.SetHostAccount(U, vk.sk, vk.pk));
    }
    AppendOpen(l, R, OpenTx(R, host, owner, vk, 5000));
    AppendOpen(l, X, OpenTx(X, host, owner, vk, 100000));
    ASSERT_FALSE(n.holdTxChain->AddAccount(X, 5));
  }
  // Ready as after its first sync (the state alone: no sync runs).
  void MakeReady(Node& n) { n.impl.State().SetNodeStateDirect(state::NODE_STATE_SYNC_COMPLETE); }
  void Leave(Node& n, int count) {
    ledger::Ledger& l = *n.localLedger;
    ASSERT_FALSE(n.IsNodeBlockedSendTx()) << n.IsNodeBlockedSendTx().text();
    ASSERT_TRUE(n.IsHostValidateKeyNormal());
    for (int i = 0; i < count; ++i) ASSERT_TRUE(ConfirmedTransfer(l, owner, vk, R, X, 100 * (i + 2)));
    transfers = count;
    n.impl.Contexts().TxContext().ActivationSlice = {};  // one entry a slice
    n.impl.activateLocalTransferTxFromRecvList();
    ASSERT_TRUE(l.GetAccountTx(X, 1).ok()) << "the first slice at once";
    ASSERT_FALSE(l.GetAccountTx(X, 2).ok());
    ASSERT_TRUE(Left(n));
  }
  void Begin(Node& n, int count) {
    ASSERT_NO_FATAL_FAILURE(Open(n));
    MakeReady(n);
    ASSERT_NO_FATAL_FAILURE(Leave(n, count));
  }
  bool Left(Node& n) { return n.impl.Contexts().TxContext().ActivationPassLeft(); }
  // Whether every transfer has its activation on X's chain.
  bool AllActivated(Node& n) {
    for (int h = 1; h <= transfers; ++h) {
      Result<TxPtr> tx = n.localLedger->GetAccountTx(X, h);
      if (!tx.ok() || (*tx)->Type != types::TX_ACTIVATE_COIN) return false;
    }
    return transfers > 0;
  }
};

// The pass in a test of a loop that runs the node: Step, called once a pass
// of the loop on the node's thread after the pass's left work, begins it at
// its first call and notes the call at which none is left; false once the
// loop may end (the pass ended, could not begin, or `limit` calls went by
// since it began).
struct LoopPassWatch {
  LoopPassWatch(int transfers, int limit) : transfers(transfers), limit(limit) {}
  bool Step(Node& n) {
    ++calls;
    if (begunAt == 0) {
      begunAt = calls;
      pass.Begin(n, transfers);
      if (::testing::Test::HasFatalFailure()) return false;
    } else if (endedAt == 0 && !pass.Left(n)) {
      endedAt = calls;
      activated = pass.AllActivated(n);
    }
    return endedAt == 0 && calls - begunAt < limit;
  }
  // Ended by the loop's next passes, a slice each, every transfer activated.
  void ExpectEndedAtTheNextPasses() const {
    ASSERT_GT(begunAt, 0) << "the loop ran no pass";
    ASSERT_GT(endedAt, 0) << "the pass was still left after " << limit << " passes of the loop";
    EXPECT_LE(endedAt - begunAt, transfers - 1) << "a slice at each pass";
    EXPECT_TRUE(activated) << "every transfer activated";
  }

  const int transfers, limit;
  LeftActivationPass pass;
  int calls = 0, begunAt = 0, endedAt = 0;
  bool activated = false;
};

}  // namespace qc::node::passtest
