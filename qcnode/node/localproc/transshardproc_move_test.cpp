// An account that moves between two shards of the in-process shard: the
// source node sends its two parts (304 and 305) over the bus, and each node
// of the destination shard, where the account's new host already lives,
// checks them against the source shard's round state and immigrates them,
// waiting for what has not arrived.
#include <gtest/gtest.h>

#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/testshard_test.h"
#include "node/localproc/transshard/transshardproc.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

constexpr RoundNum kAmRound = 5;  // the move round

Address amAddr(uint8_t n) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n * 11 + 5 * i);
  return a;
}

// Four nodes at round 8: 0 and 1 in shard 0, the destination, whose ledgers
// hold the host H; 2 and 3 in shard 1, the source, where node 2's ledger
// holds the user account A, opened at round 3 as a guest of H, with a
// transfer at round 6. Node 2's ledger has the accounts snapshot of the move
// round; the destination nodes' world views get its round state on request.
struct amTwoShards {
  amTwoShards() : shard(4) {
    shard.SplitInTwo(2);
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.Node(i).round = 8;
      shard.At(i).world.SetRound(8);
    }
    for (size_t i : {0, 1}) (void)lctest::OpenAccountWithHost(*shard.Node(i).local, host, 1, 1, host, 500);
    owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    ledger::Ledger& s = Source();
    moveTx = lctest::OpenAccountWithHost(s, user, 3, 3, host, 100, &owner);
    for (RoundNum r = 1; r <= kAmRound; ++r) (void)s.accounts.GetAccountsSnapshot(r);
    acctHash = s.GetAccountsSnapshot(kAmRound)->GetRootHash();
    sourceState = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
    sourceState->Core.NextRound = kAmRound;
    sourceState->Core.AcctHash = acctHash;
    EXPECT_TRUE(s.roundStates.rsChain.pushRoundState(sourceState.get()));
    auto later = std::make_shared<types::TxTransferCoin>();
    later->Type = types::TX_TRANSFER_COIN;
    later->Height = 1;
    later->PrevLink = *types::CalculateLinkHash(moveTx.get());
    later->Round = 6;
    later->Target = amAddr(90);
    later->Amount = types::CurrencyFromI64(10);
    later->Balance = types::CurrencyFromI64(90);
    lctest::SignWithOwner(owner, *later);
    ledger::testing::AppendTestTx(s, user, later);
  }
  ledger::Ledger& Source() { return *shard.Node(2).local; }
  LocalContext& Sender() { return shard.Ctx(2); }
  // The source shard's validated round state of the move round, in the
  // world view of each destination node.
  void PushSourceState() {
    for (size_t i : {0, 1}) {
      ledger::world::WorldInfo& w = shard.At(i).world;
      Error e = w.GetShardInfo(1)->pushRS(std::make_shared<RoundState>(*sourceState), w.GetShardsStorage());
      ASSERT_FALSE(e) << e.text();
    }
  }
  void SendConfirmed() {
    const Error err = Sender().notifyConfirmedAccountEnterShard(user, kAmRound, 0, moveTx);
    EXPECT_FALSE(err) << err.text();
  }
  void SendUnconfirmed() {
    const Error err = Sender().notifyUnconfirmedAccountEnterShard(user, kAmRound, 0);
    EXPECT_FALSE(err) << err.text();
  }
  // The user's chain end at destination node i (-1 without the account).
  types::TxHeight ChainEnd(size_t i) {
    ledger::Ledger& d = *shard.Node(i).local;
    if (!d.HasAccount(user)) return -1;
    auto [end, err] = d.GetAccountTxBlockEndPosition(user);
    EXPECT_FALSE(err) << err.text();
    return end;
  }
  size_t Waiting(size_t i) {
    LocalContext& c = shard.Ctx(i);
    return c.pendingConfirmedAccountEnterMsgs.size() + c.pendingUnconfirmedAccountEnterMsgs.size();
  }

  TestShard shard;
  const Address host = amAddr(1);
  const Address user = amAddr(2);
  types::FlexKeyPair owner;
  types::TxPtr moveTx;
  types::Digest acctHash{};
  std::shared_ptr<RoundState> sourceState;  // of the move round, validated at the source
};

// Both parts, in either order: the account arrives whole at every node of
// the destination shard; an unconfirmed part that comes first waits for its
// confirmed part and is applied right after it.
TEST(AccountMoveTwoShards, BothPartsImmigrateInEitherOrder) {
  for (bool unconfirmedFirst : {false, true}) {
    SCOPED_TRACE(unconfirmedFirst ? "305 first" : "304 first");
    amTwoShards f;
    f.PushSourceState();
    if (unconfirmedFirst) {
      f.SendUnconfirmed();
      f.shard.Settle();
      for (size_t i : {0, 1}) {
        EXPECT_EQ(f.shard.Ctx(i).pendingUnconfirmedAccountEnterMsgs.size(), 1u) << i;
        EXPECT_EQ(f.ChainEnd(i), -1) << i;
      }
    }
    f.SendConfirmed();
    f.shard.Settle();
    if (!unconfirmedFirst) {
      for (size_t i : {0, 1}) EXPECT_EQ(f.ChainEnd(i), 1) << "the confirmed part alone, node " << i;
      f.SendUnconfirmed();
      f.shard.Settle();
    }
    for (size_t i : {0, 1}) {
      EXPECT_EQ(f.ChainEnd(i), 2) << i;
      EXPECT_EQ(f.Waiting(i), 0u) << i;
      const std::optional<ledger::account::AliveFlagEvent> af =
          f.shard.Node(i).local->GetAccountLatestAliveFlag(f.user);
      ASSERT_TRUE(af) << i;
      EXPECT_EQ(af->On, ledger::account::AF_immigrating) << i;
    }
    EXPECT_FALSE(f.shard.Node(3).local->HasAccount(f.user)) << "the source shard's other node took nothing";
  }
}

// A confirmed part whose source round state has not arrived waits for
// exactly its round: the processing of its round retries it (and, once the
// state is there, immigrates it); that of a later round drops it.
TEST(AccountMoveTwoShards, AConfirmedPartWaitsForItsSourceRoundState) {
  for (bool stateArrives : {true, false}) {
    SCOPED_TRACE(stateArrives ? "the state arrives" : "the state never arrives");
    amTwoShards f;
    f.SendConfirmed();
    f.SendUnconfirmed();
    f.shard.Settle();
    for (size_t i : {0, 1}) {
      EXPECT_EQ(f.shard.Ctx(i).pendingConfirmedAccountEnterMsgs.size(), 1u) << i;
      EXPECT_EQ(f.shard.Ctx(i).pendingUnconfirmedAccountEnterMsgs.size(), 1u) << i;
    }
    for (size_t i : {0, 1}) f.shard.Ctx(i).ProcessPendingShardMessages(kAmRound);
    for (size_t i : {0, 1}) EXPECT_EQ(f.Waiting(i), 2u) << "still without the state, node " << i;
    if (stateArrives) {
      f.PushSourceState();
      for (size_t i : {0, 1}) f.shard.Ctx(i).ProcessPendingShardMessages(kAmRound);
      for (size_t i : {0, 1}) {
        EXPECT_EQ(f.ChainEnd(i), 2) << i;
        EXPECT_EQ(f.Waiting(i), 0u) << i;
      }
      continue;
    }
    for (size_t i : {0, 1}) f.shard.Ctx(i).ProcessPendingShardMessages(kAmRound + 1);
    for (size_t i : {0, 1}) {
      EXPECT_EQ(f.Waiting(i), 0u) << i;
      EXPECT_EQ(f.ChainEnd(i), -1) << i;
      EXPECT_EQ(f.shard.Node(i).PrintedCount("unhandled pending confirmed account enter shard msg"), 1u) << i;
      EXPECT_EQ(f.shard.Node(i).PrintedCount("unhandled pending unconfirmed account enter shard msg"), 1u) << i;
    }
  }
}

// The unconfirmed part carries its receive list without a proof: whatever
// list a 305 brings, the destination takes none of it, and the account
// arrives the same.
TEST(AccountMoveTwoShards, AForgedReceiveListInTheUnconfirmedPartChangesNothing) {
  for (bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "forged list" : "no list");
    amTwoShards f;
    f.PushSourceState();
    f.SendConfirmed();
    f.shard.Settle();
    transshard::msgUnconfirmedAccountEnterShard u;
    u.round = kAmRound;
    u.srcShard = 1;
    u.destShard = 0;
    ASSERT_FALSE(setUnconfirmedAccountMoveData(u.moveData, &f.shard.Node(2), f.Source(), f.user, kAmRound));
    if (forged) {
      u.moveData.recvInfos.accountInfo = std::make_shared<ledger::recvinfo::accountRecvInfo>();
      u.moveData.recvInfos.accountInfo->addr = f.user;
      u.moveData.recvInfos.accountInfo->txRecvInfos.push_back(ledger::recvinfo::recvtest::TestEntry(amAddr(77), 0, 0));
    }
    ASSERT_FALSE(f.shard.Facade(2).BroadcastToShardIM(0, MSG_UNCONFIRMED_ACCOUNT_ENTER_SHARD, &u));
    f.shard.Settle();
    for (size_t i : {0, 1}) {
      EXPECT_EQ(f.ChainEnd(i), 2) << i;
      auto& recv = f.shard.Node(i).local->GetReceiveList();
      const ledger::recvinfo::AccountRecvList got = recv.CloneUnconfirmedAccountInfo(f.user, 0);
      EXPECT_TRUE(!got.accountInfo || got.accountInfo->isEmpty()) << i;
      EXPECT_EQ(f.shard.Node(i).PrintedCount("unproven recv list"), forged ? 1u : 0u) << i;
    }
  }
}

}  // namespace
}  // namespace qc::node::localproc
