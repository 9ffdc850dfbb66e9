// The held-account transfer between the nodes of an in-process shard: the
// holder hands the account over with fast tracks or with return queries
// and drops its copy only once the receiver covers every height it had.
#include <gtest/gtest.h>

#include "node/localproc/holdchain/holdchainproc.h"
#include "node/localproc/holdchainproc_test.h"
#include "node/localproc/localproc.h"

namespace qc::node::localproc {
namespace {

using hctest::HcAddr;
using hctest::HcChain;
using hctest::HcChunksText;
using hctest::HcShard;
using hctest::HcSlice;
using hctest::HcSwitch;

const Address kHcGuest = HcAddr(0x41);

struct HcOutcome {
  std::string receiverHeights;
  std::vector<types::Bytes> receiverTxs;
  size_t removed = 0;
  int transits = 0;
  int binds = 0;
};

// The holder (node 0) holds [0, 9], the receiver (node 1) [5, 9].
HcOutcome hcRunTransfer(bool fastTracks) {
  HcSwitch ft(types::TF_USE_FASTTRACK, fastTracks);
  HcShard s(3, fastTracks);
  const auto chain = HcChain(10);
  s.Hold(0, kHcGuest, chain);
  s.Hold(1, kHcGuest, HcSlice(chain, 5, 9));
  EXPECT_FALSE(s.shard.Ctx(0).transferHoldAccount(10, kHcGuest, s.Host(1)));
  s.shard.Settle();
  HcOutcome out;
  out.receiverHeights = HcChunksText(s.Heights(1, kHcGuest));
  for (int h = 0; h < 10; ++h) {
    Result<types::TxPtr> tx = s.shard.At(1).hold.GetAccountTx(kHcGuest, h);
    types::Buffer b;
    if (tx.ok()) {
      EXPECT_FALSE(types::WriteTx(*tx, b));
    }
    out.receiverTxs.push_back(b.Take());
  }
  out.removed = s.shard.Node(0).CallCount("RemoveGuest");
  EXPECT_EQ(s.shard.At(0).hold.HasAccount(kHcGuest).first, out.removed == 0);
  out.transits = s.shard.ftCounts.transits;
  out.binds = s.shard.ftCounts.binds;
  // The third node is not the receiver: it took nothing.
  EXPECT_FALSE(s.shard.At(2).hold.HasAccount(kHcGuest).first);
  return out;
}

TEST(HoldAccountTransfer, FastTrackAndReturnQueriesHandTheSameAccountOver) {
  const HcOutcome viaTicket = hcRunTransfer(true);
  const HcOutcome viaQueries = hcRunTransfer(false);
  EXPECT_EQ(viaTicket.receiverHeights, "[0,9]");
  EXPECT_EQ(viaTicket.removed, 1u);
  // The return went over a ticket the receiver prepared and the holder bound.
  EXPECT_GE(viaTicket.transits, 1);
  EXPECT_GE(viaTicket.binds, 1);
  EXPECT_EQ(viaQueries.transits, 0);
  EXPECT_EQ(viaQueries.binds, 0);
  EXPECT_EQ(viaQueries.receiverHeights, viaTicket.receiverHeights);
  EXPECT_EQ(viaQueries.receiverTxs, viaTicket.receiverTxs);
  EXPECT_EQ(viaQueries.removed, viaTicket.removed);
}

// The refusals before anything is sent.
TEST(HoldAccountTransfer, HolderSideRefusals) {
  HcShard s(2);
  LocalContext& c = s.shard.Ctx(0);
  const auto chain = HcChain(6);
  EXPECT_EQ(c.transferHoldAccount(10, kHcGuest, s.Host(1)).text(), "addr is not my guest");
  s.Hold(0, kHcGuest, HcSlice(chain, 2, 5));
  EXPECT_EQ(c.transferHoldAccount(10, kHcGuest, s.Host(1)).text(), "no tx at height 0");
  s.Hold(0, kHcGuest, HcSlice(chain, 0, 1));
  const int64_t before = s.shard.bus.DeliveredCount(MSG_TRANSFER_HOLD_ACCOUNT);
  // The receiver is this node's host: nothing to do.
  EXPECT_FALSE(c.transferHoldAccount(10, kHcGuest, s.Host(0)));
  // An account no directory knows.
  EXPECT_EQ(c.transferHoldAccount(10, kHcGuest, HcAddr(0x77)).text(), "receiver not exist");
  s.shard.Settle();
  EXPECT_EQ(s.shard.bus.DeliveredCount(MSG_TRANSFER_HOLD_ACCOUNT), before);

  // Syncing: postponed to the end of sync, once per account.
  s.shard.Node(0).inSync = true;
  EXPECT_FALSE(c.transferHoldAccount(10, kHcGuest, s.Host(1)));
  EXPECT_FALSE(c.transferHoldAccount(10, kHcGuest, s.Host(1)));
  ASSERT_EQ(s.shard.Node(0).syncCompleteCallbacks.size(), 1u);
  EXPECT_EQ(s.shard.Node(0).syncCompleteCallbacks[0].first, "TransHA:41333333");
  s.shard.Node(0).inSync = false;
  s.shard.Node(0).CompleteSync();
  s.shard.Settle();
  EXPECT_GT(s.shard.bus.DeliveredCount(MSG_TRANSFER_HOLD_ACCOUNT), before);
}

// A receiver whose newest chunk starts above the holder's top refuses; the
// holder's query expires unanswered and is tried again 60 s later.
TEST(HoldAccountTransfer, DisconnectedReceiverIsRetriedAfterAMinute) {
  HcShard s(2);
  const auto chain = HcChain(12);
  s.Hold(0, kHcGuest, HcSlice(chain, 0, 7));
  s.Hold(1, kHcGuest, HcSlice(chain, 9, 11));
  ASSERT_FALSE(s.shard.Ctx(0).transferHoldAccount(10, kHcGuest, s.Host(1)));
  s.shard.Settle();
  const std::string refused = "mutually disconnected height chunks";
  EXPECT_EQ(s.shard.Node(1).PrintedCount(refused), 1u);
  // The query lives 40 s; the retry follows 60 s after its expiry.
  s.shard.RunFor(90, [] { return false; });
  EXPECT_EQ(s.shard.Node(1).PrintedCount(refused), 1u);
  s.shard.RunFor(20, [] { return false; });
  EXPECT_EQ(s.shard.Node(1).PrintedCount(refused), 2u);
  EXPECT_EQ(s.shard.Node(0).CallCount("RemoveGuest"), 0u);
  EXPECT_TRUE(s.shard.At(0).hold.HasAccount(kHcGuest).first);
}

// A receiver that has a different transaction at the holder's top height.
TEST(HoldAccountTransfer, DifferentChainsAreRefused) {
  HcShard s(2);
  const auto chain = HcChain(8);
  const auto other = HcChain(8, 2);
  s.Hold(0, kHcGuest, chain);
  s.Hold(1, kHcGuest, HcSlice(other, 7, 7));
  ASSERT_FALSE(s.shard.Ctx(0).transferHoldAccount(10, kHcGuest, s.Host(1)));
  s.shard.Settle();
  EXPECT_EQ(s.shard.Node(1).PrintedCount("different tx exists at same height"), 1u);
  EXPECT_EQ(HcChunksText(s.Heights(1, kHcGuest)), "[7,7]");
  EXPECT_EQ(s.shard.Node(0).CallCount("RemoveGuest"), 0u);
}

// A receiver (here a scripted one) whose answer misses some of the holder's
// heights: the holder keeps its copy and starts over at once.
TEST(HoldAccountTransfer, AnswerThatDoesNotCoverStartsOver) {
  HcSwitch ft(types::TF_USE_FASTTRACK, false);
  HcShard s(2);
  const auto chain = HcChain(10);
  s.Hold(0, kHcGuest, chain);
  int queries = 0;
  network::NetFacade& f1 = s.shard.Facade(1);
  const types::VKeyPair keys = s.shard.committee.keys[1];
  f1.SetQueryHandler(
      MSG_TRANSFER_HOLD_ACCOUNT, types::TimeDuration(40 * types::TimeSecond), 0, false, nullptr,
      precheckMsgTransferHoldAccount, [&](const ReplyKey& key, const PeerRef&, ByteView payload) -> Error {
        holdchain::msgQueryHoldAccountTransfer q;
        types::BytesReader r(payload);
        if (Error e = q.Unmarshal(r)) return e;
        if (q.receiver != s.Host(1)) return {};
        ++queries;
        if (queries > 1) return {};
        holdchain::msgRequestHoldAccountTransfer rep;
        rep.bottomHeight = q.topHeight;
        rep.bottomPrevHash = q.topPrevHash;
        Result<types::Bytes> sb = rep.serialize();
        EXPECT_TRUE(sb.ok());
        rep.sign = *types::SignByValidationKey(&keys.sk, *sb);
        return f1.SendReply(key, &rep,
                            [&f1](const ReplyKey& k, const PeerRef&, ByteView, WaitEvent) -> Error {
                              holdchain::msgAnswerTransferHoldAccount ans;
                              ans.heightChunks.AddNewPosRange(0, 4);
                              return f1.SendAnswer(k, &ans);
                            },
                            nullptr);
      });
  ASSERT_FALSE(s.shard.Ctx(0).transferHoldAccount(10, kHcGuest, s.Host(1)));
  s.shard.Settle();
  EXPECT_EQ(queries, 2);
  EXPECT_EQ(s.shard.Node(0).CallCount("RemoveGuest"), 0u);
  EXPECT_TRUE(s.shard.At(0).hold.HasAccount(kHcGuest).first);
}

// A reply that claims a bottom height the holder does not have, or is not
// signed by the receiver, ends the attempt: nothing is sent back.
TEST(HoldAccountTransfer, RepliesTheHolderCannotCheckEndTheAttempt) {
  HcSwitch ft(types::TF_USE_FASTTRACK, false);
  struct Row {
    const char* name;
    types::TxHeight bottom;
    bool signByReceiver;
  } rows[] = {
      {"bottom above the holder's top", 15, true},
      {"negative bottom", -3, true},
      {"signed by another key", 9, false},
  };
  for (const Row& row : rows) {
    HcShard s(2);
    const auto chain = HcChain(10);
    s.Hold(0, kHcGuest, chain);
    int returns = 0;
    network::NetFacade& f1 = s.shard.Facade(1);
    const types::VKeyPair keys = s.shard.committee.keys[row.signByReceiver ? 1 : 0];
    f1.SetQueryHandler(
        MSG_TRANSFER_HOLD_ACCOUNT, types::TimeDuration(40 * types::TimeSecond), 0, false, nullptr,
        precheckMsgTransferHoldAccount, [&](const ReplyKey& key, const PeerRef&, ByteView payload) -> Error {
          holdchain::msgQueryHoldAccountTransfer q;
          types::BytesReader r(payload);
          if (Error e = q.Unmarshal(r)) return e;
          if (q.receiver != s.Host(1)) return {};
          holdchain::msgRequestHoldAccountTransfer rep;
          rep.bottomHeight = row.bottom;
          rep.bottomPrevHash = q.topPrevHash;
          rep.sign = *types::SignByValidationKey(&keys.sk, *rep.serialize());
          return f1.SendReply(key, &rep,
                              [&returns](const ReplyKey&, const PeerRef&, ByteView, WaitEvent) -> Error {
                                ++returns;
                                return {};
                              },
                              nullptr);
        });
    ASSERT_FALSE(s.shard.Ctx(0).transferHoldAccount(10, kHcGuest, s.Host(1))) << row.name;
    s.shard.Settle();
    EXPECT_EQ(returns, 0) << row.name;
    EXPECT_TRUE(s.shard.At(0).hold.HasAccount(kHcGuest).first) << row.name;
  }
}

// The holder stops (a crash) after any number of deliveries of the
// exchange: what its stored chain and the receiver's stored chain hold
// afterwards keeps the account whole on at least one side. Both restart
// from what they stored and the holder tries again: then exactly one side,
// the receiver, holds the account, whole.
TEST(HoldAccountTransfer, StoppingTheHolderAnywhereKeepsTheAccount) {
  HcSwitch ft(types::TF_USE_FASTTRACK, true);
  const auto chain = HcChain(10);
  bool completed = false;
  for (int steps = 0; steps < 400 && !completed; ++steps) {
    HcShard s(2, true);
    s.Hold(0, kHcGuest, chain);
    s.Hold(1, kHcGuest, HcSlice(chain, 6, 9));
    ASSERT_FALSE(s.shard.Ctx(0).transferHoldAccount(10, kHcGuest, s.Host(1)));
    for (int k = 0; k < steps; ++k) {
      s.shard.bus.Pump(1);
      for (size_t i = 0; i < s.shard.Size(); ++i) (void)s.shard.Facade(i).Process();
    }
    completed = s.shard.Node(0).CallCount("RemoveGuest") > 0;
    // Read both chains back from what they stored.
    std::string heights[2];
    std::vector<types::TxPtr> stored[2];
    for (size_t i = 0; i < 2; ++i) {
      ledger::HoldTxChain back;
      back.Init(types::DummyEventProc);
      ASSERT_FALSE(back.SetStorage(s.shard.At(i).space->Factory(),
                                   s.shard.dir.path + "/n" + std::to_string(i) + "/hold", false));
      ASSERT_FALSE(back.ReadHoldTxChainData());
      Result<util::chunklist::HeightChunks> h = back.GetAccountHeightsToDownload(kHcGuest, {});
      heights[i] = h.ok() ? HcChunksText(*h) : "";
      for (int height = 0; height < 10; ++height)
        if (Result<types::TxPtr> tx = back.GetAccountTx(kHcGuest, height); tx.ok()) stored[i].push_back(*tx);
      back.CloseStorage();
    }
    const bool holderHas = heights[0] == "[0,9]";
    EXPECT_TRUE(holderHas || heights[1] == "[0,9]") << "after " << steps << " deliveries";
    if (completed) {
      EXPECT_FALSE(holderHas);
      EXPECT_EQ(heights[1], "[0,9]");
    }

    // The restart: each side holds what it stored; a holder that still
    // holds the account tries again.
    HcShard again(2, true);
    for (size_t i = 0; i < 2; ++i)
      if (!stored[i].empty()) again.Hold(i, kHcGuest, stored[i]);
    if (holderHas) {
      ASSERT_FALSE(again.shard.Ctx(0).transferHoldAccount(10, kHcGuest, again.Host(1))) << steps;
      again.shard.Settle();
    }
    EXPECT_FALSE(again.shard.At(0).hold.HasAccount(kHcGuest).first) << "after " << steps << " deliveries";
    EXPECT_EQ(HcChunksText(again.Heights(1, kHcGuest)), "[0,9]") << "after " << steps << " deliveries";
  }
  EXPECT_TRUE(completed);
}

// The precheck passes a query on until it reaches its receiver; replies and
// unreadable queries are not passed on.
TEST(HoldAccountTransfer, PrecheckPassesQueriesOnToTheReceiver) {
  holdchain::msgQueryHoldAccountTransfer q;
  q.addr = kHcGuest;
  q.receiver = HcAddr(9);
  types::Buffer b;
  ASSERT_FALSE(q.Marshal(b));
  network::PrecheckInfo info;
  auto check = [&](uint8_t protocol, types::Bytes data) {
    Result<network::MessagePtr> m = network::MakeMessage(MSG_TRANSFER_HOLD_ACCOUNT, std::move(data), 0, 0);
    EXPECT_TRUE(m.ok());
    if (!m.ok()) return false;
    (*m)->ChangeProtocol(protocol);
    return precheckMsgTransferHoldAccount(**m, 0, info);
  };
  info.Host = HcAddr(8);
  EXPECT_TRUE(check(network::PROTOCOL_QUERY, b.Data()));
  info.Host = HcAddr(9);
  EXPECT_FALSE(check(network::PROTOCOL_QUERY, b.Data()));
  info.Host = HcAddr(8);
  EXPECT_FALSE(check(network::PROTOCOL_ANSWER, b.Data()));
  types::Bytes cut = b.Data();
  cut.resize(30);
  EXPECT_FALSE(check(network::PROTOCOL_QUERY, cut));
}

}  // namespace
}  // namespace qc::node::localproc
