// The transfer times the resolver counts for each way a proposed transaction
// comes in: a verified contract transaction list (101), one transaction at
// a time, and a proposal to the committee (120), once it is passed on in
// the shard. Nodes of one shard on the in-memory bus, each with its own
// ledger.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "node/txprocess/resolver/conflictresolver_msgtable.h"
#include "node/txprocess/txprocess_shards_test.h"

namespace qc::node::txprocess::resolver {
namespace {

using txprocess::tptest::ShAccount;
using types::Address;
using types::TxPtr;

constexpr int64_t TT_MS = 1'000'000;

// Shard 0 of three: the holder of R (node 0), which proposes, and two nodes
// without a host.
struct TimedShard {
  txprocess::tptest::Shards s;
  const txprocess::tptest::ShAccount R = txprocess::tptest::MakeShAccount(4);
  static constexpr int H = 0, N1 = 1, N2 = 2;

  TimedShard() {
    s.Add(0, &R);
    s.Add(0, nullptr);
    s.Add(0, nullptr);
    s.Open(0, R, 5000);
  }
  uint32_t Count(int i) {
    uint32_t c = 0;
    for (const auto& u : s[i].cr->TransferTimes().History()) c += u->count;
    return c;
  }
  int64_t Average(int i) { return s[i].cr->GetAverageTxTransferTime(); }
  // Stamps tx `agoMs` before the network time now (as node 0 derives its
  // round and time stamp; the bus's clock is shared).
  void StampAgo(types::TxData& tx, int64_t agoMs) {
    const int64_t now = s[H].f->GetNetworkTime();
    auto [round, ts] = s[H].rn.CalculateTimeStampFromNetworkTime(now);
    const int64_t steps = agoMs / 2;  // 2-ms steps
    if (ts >= steps) {
      tx.SetTimeStamp(round, static_cast<types::TimeStamp>(ts - steps));
    } else {
      tx.SetTimeStamp(round - 1, static_cast<types::TimeStamp>(ts + 60000 - steps));
    }
  }
  // An address of the contract class whose home shard is 0.
  Address Contract() {
    for (uint8_t n = 50; n < 250; ++n) {
      Address a = ledger::testing::Addr(n, types::AccountClass_Contract);
      if (s[H].world->GetHomeShard(&a) == 0) return a;
    }
    ADD_FAILURE() << "no contract address of shard 0";
    return {};
  }
};

TxPtr TtOpenContract(const Address& contract) {
  auto tx = std::make_shared<types::TxActivateOpenContract>();
  tx->Type = types::TX_ACTIVATE_OPEN_CONTRACT;
  tx->Height = 0;
  tx->Addr = contract;
  return tx;
}

TxPtr TtContractTransfer(types::TxHeight h, uint8_t salt) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = h;
  tx->PrevLink.fill(salt);
  tx->Target = ledger::testing::Addr(200);
  tx->Amount = types::CurrencyFromI64(salt);
  return tx;
}

// A contract list with the activation of the contract (a kind with a
// synthetic stamp, never measured) and two of its transactions stamped 3 s
// and 5 s before now.
std::vector<shardtx::ContractTxToPropose> TtList(TimedShard& t, const Address& contract) {
  std::vector<shardtx::ContractTxToPropose> list(3);
  list[0].Tx = TtOpenContract(contract);
  t.StampAgo(*list[0].Tx, 1000);
  list[1].Tx = TtContractTransfer(1, 1);
  t.StampAgo(*list[1].Tx, 3000);
  list[2].Tx = TtContractTransfer(2, 2);
  t.StampAgo(*list[2].Tx, 5000);
  return list;
}

using TtListChange = std::function<void(shardtx::MsgProposeContractTxList&)>;

// The list of TtList as the holder of R proposes it for the contract,
// changed by `beforeSigning` (when given) and signed.
shardtx::MsgProposeContractTxList TtSignedList(TimedShard& t, const Address& contract,
                                               const TtListChange& beforeSigning = nullptr) {
  shardtx::MsgProposeContractTxList msg;
  msg.TxOwner = contract;
  msg.Txs = TtList(t, contract);
  msg.TxShard = 0;
  msg.Sender = t.R.addr;
  if (beforeSigning) beforeSigning(msg);
  msg.Sign = *types::SignByValidationKey(&t.R.vk.sk, *msg.Serialize());
  return msg;
}

// Every node but the proposer takes the list in and counts each of its
// measured transactions; the proposer's own list comes back and is not
// counted.
TEST(TransferTimes, EachTransactionOfAContractListIsCounted) {
  TimedShard t;
  const Address contract = t.Contract();
  ASSERT_FALSE(t.s[TimedShard::H].ist->ProposeContractTxList(contract, TtList(t, contract)));
  t.s.Settle();
  EXPECT_EQ(t.Count(TimedShard::H), 0u);
  for (int i : {TimedShard::N1, TimedShard::N2}) {
    EXPECT_EQ(t.Count(i), 2u) << "node " << i;
    EXPECT_EQ(t.Average(i), 4000 * TT_MS) << "node " << i << ": the mean of 3 s and 5 s";
  }
}

// A list is counted only once it has passed its checks.
TEST(TransferTimes, AContractListIsCountedOnlyOnceItPassesItsChecks) {
  struct Case {
    const char* name;
    TtListChange beforeSigning, afterSigning;
    std::string err;  // the start of the error's text; empty: none
    uint32_t counted;
  };
  const std::vector<Case> cases = {
      {"as proposed", nullptr, nullptr, "", 2},
      {"signed over another list", nullptr, [](shardtx::MsgProposeContractTxList& m) { m.Txs.pop_back(); },
       "invalid msg sign", 0},
      {"another shard's list", [](shardtx::MsgProposeContractTxList& m) { m.TxShard = 1; }, nullptr, "", 0},
      {"a contract this node does not know", [](shardtx::MsgProposeContractTxList& m) { m.Txs.erase(m.Txs.begin()); },
       nullptr, "failed to identify vmId", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedShard t;
    shardtx::MsgProposeContractTxList msg = TtSignedList(t, t.Contract(), c.beforeSigning);
    if (c.afterSigning) c.afterSigning(msg);
    const std::string got = t.s[TimedShard::N1].ist->ProcessReceivedProposeContractTxList(network::PeerRef{}, msg).text();
    if (c.err.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.rfind(c.err, 0), 0u) << got;
    }
    EXPECT_EQ(t.Count(TimedShard::N1), c.counted);
  }
}

// A list a node handles more than 30 s after it reached it is taken in
// there (its transactions counted) but not relayed; one seen before is
// dropped.
TEST(TransferTimes, ALateContractListIsTakenInUnrelayed) {
  struct Case {
    const char* name;
    int64_t delay;  // from its arrival to its handling
    bool seenBefore;
    uint32_t here, relayed;  // counted at the node and at its peer
  } cases[] = {
      {"fresh", 0, false, 2, 2},
      {"handled later than 30 s after it came", 30'000'000'001, false, 2, 0},
      {"seen before", 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedShard t;
    const shardtx::MsgProposeContractTxList msg = TtSignedList(t, t.Contract());
    network::NetFacade& f = *t.s[TimedShard::N1].f;
    nodeview::PayloadOf<shardtx::MsgProposeContractTxList> p(msg);
    auto m = f.MakeMessageIM(MSG_PROPOSE_CONTRACT_TXLIST, &p, 0);
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE((*m)->SetProtocolTo((*m)->GetProtocol(), network::GetSingleRegion(0)));
    if (c.seenBefore) (void)t.s[TimedShard::N1].cr->PropagateProposeTx(nullptr, 0, *msg.Txs.back().Tx, nullptr, 2);
    ASSERT_FALSE(
        t.s[TimedShard::N1].ist->OnReceiveProposeContractTxList(network::PeerRef{}, *m, f.GetNetworkTime() - c.delay));
    t.s.Settle();
    EXPECT_EQ(t.Count(TimedShard::N1), c.here);
    EXPECT_EQ(t.Count(TimedShard::N2), c.relayed);
  }
}

// A committee member that learns a proposal through the committee channel
// counts it once it has passed it on; the nodes it reaches count it as an
// ordinary proposal. A copy, or another shard's proposal, is not counted.
TEST(TransferTimes, AProposalToTheCommitteeIsCountedOncePassedOn) {
  TimedShard t;
  TxPtr tx = txprocess::tptest::NextSignedTransfer(*t.s[TimedShard::H].l, t.R.addr, nullptr, 5, t.s.Round(),
                                                   [&](types::TxData& d) { txprocess::tptest::ShSign(t.R, d); });
  ASSERT_TRUE(tx);
  t.StampAgo(*tx, 3000);
  auto committeeMessage = [&](types::ShardNum shard) {
    const auto m = txprocess::tptest::ShProposal(t.R, shard, tx);
    nodeview::PayloadOf<MsgProposeTx> p(*m);
    auto made = t.s[TimedShard::N1].f->MakeMessageIM(MSG_PROPOSE_TX_TO_COMMITTEE, &p, 0);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : network::MessagePtr{};
  };
  const network::MessagePtr m = committeeMessage(0);
  ASSERT_FALSE(t.s[TimedShard::N1].ist->OnReceiveCommitteeProposeTx(m));
  EXPECT_EQ(t.Count(TimedShard::N1), 1u);
  EXPECT_EQ(t.Average(TimedShard::N1), 3000 * TT_MS);
  t.s.Settle();
  for (int i : {TimedShard::H, TimedShard::N2}) EXPECT_EQ(t.Count(i), 1u) << "node " << i << " got the relay";

  ASSERT_FALSE(t.s[TimedShard::N1].ist->OnReceiveCommitteeProposeTx(m));
  ASSERT_FALSE(t.s[TimedShard::N1].ist->OnReceiveCommitteeProposeTx(committeeMessage(1)));
  t.s.Settle();
  for (int i : {TimedShard::H, TimedShard::N1, TimedShard::N2}) EXPECT_EQ(t.Count(i), 1u) << "node " << i;
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
