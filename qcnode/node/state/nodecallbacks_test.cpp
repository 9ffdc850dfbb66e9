#include "node/state/nodecallbacks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/tx/txkinds.h"

namespace qc::node::state {
namespace {

Address cbAddr(uint8_t b, uint8_t cls = 0) {
  Address a{};
  a[0] = b;
  a[23] = cls;
  return a;
}

TxPtr cbTx(types::TxType kind, TxHeight h) {
  types::TxBase base;
  base.Type = kind;
  base.Height = h;
  return types::CreateTxData(base);
}

struct cbSubscriptions final : ISubscriptionEvents {
  std::set<Address> subscribers;
  std::vector<std::string> log;
  void RegisterRecv(const Address& r, const Address& s, const TxPtr& tx) override {
    log.push_back("recv " + std::to_string(r[0]) + "<" + std::to_string(s[0]) + "@" + std::to_string(tx->Height));
  }
  void RegisterUnrecv(const Address& r, const Address& s, TxHeight h, const Digest&) override {
    log.push_back("unrecv " + std::to_string(r[0]) + "<" + std::to_string(s[0]) + "@" + std::to_string(h));
  }
  bool IsSubscriber(const Address& a) override { return subscribers.count(a) != 0; }
  bool VerifySubscriberUserMsgMPOW(const Address&, const types::SubscribeMsg& m) override { return m.Work == 1; }
};

struct cbHost final : ICallbackHost {
  std::optional<Address> host;
  std::set<Address> held;
  cbSubscriptions subs;
  std::vector<std::function<void()>> syncComplete;
  std::map<RoundNum, RSPushStates> pushStates;
  ValidatedTxTable table;
  std::map<RoundNum, std::shared_ptr<ledger::world::WorldRoundState>> wrs;
  Node* GetParentNode() override { return nullptr; }
  int GetTag() override { return 1; }
  std::optional<Address> GetHost() override { return host; }
  types::VPublicKey GetHostValidatePublicKey() override { return {}; }
  bool IsHeldAccount(const Address& a) override { return held.count(a) != 0; }
  void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) override {
    EXPECT_TRUE(key.empty());
    syncComplete.push_back(std::move(cb));
  }
  ISubscriptionEvents* GetSubscriptionEvents() override { return &subs; }
  void OnReceiveVtxInLocalLedger(const Address&, const types::VmTxState&) override {}
  std::optional<RSPushStates> GetRSPushStates(ShardNum, RoundNum round) override {
    auto it = pushStates.find(round);
    if (it == pushStates.end()) return std::nullopt;
    return it->second;
  }
  ValidatedTxTable CollectValidatedTxs(const ledger::roundstate::RoundState&) override { return table; }
  std::shared_ptr<ledger::world::WorldRoundState> GetWorldRoundState(RoundNum round) override {
    auto it = wrs.find(round);
    return it == wrs.end() ? nullptr : it->second;
  }
};

TEST(NodeCallbacksTest, TransferActivationsReachTheReceiveCallbacksOfHeldAccountsOrOfAnObserver) {
  const Address receiver = cbAddr(1);
  const Address sender = cbAddr(2);
  struct row {
    const char* name;
    types::TxType sentKind;
    bool held;
    uint8_t hostClass;
    bool listenAlways;
    int wantRecv;  // calls of each of the two receive callbacks
    int wantToken;
  };
  const row rows[] = {
      {"coin to an account not held, ordinary node", types::TX_TRANSFER_COIN, false, 0, false, 0, 0},
      {"coin to an account not held, observer node", types::TX_TRANSFER_COIN, false, 6, false, 1, 0},
      {"coin with fee to a held account", types::TX_TRANSFER_COIN_FEE, true, 0, false, 1, 0},
      {"express coin, listening always", types::TX_TRANSFER_COIN_EXPRESS, false, 0, true, 1, 0},
      {"token to a held account", types::TX_TRANSFER_TOKEN, true, 0, false, 0, 1},
      {"token with fee, not held, observer", types::TX_TRANSFER_TOKEN_FEE, false, 6, false, 0, 0},
      {"lead VM transaction to a held account", types::TX_LEAD_VTX, true, 6, true, 0, 0},
      {"post data to a held account", types::TX_POST_DATA, true, 6, true, 0, 0},
  };
  for (const row& r : rows) {
    cbHost h;
    h.host = cbAddr(9, r.hostClass);
    if (r.held) h.held.insert(receiver);
    callbackProc cp(&h);
    cp.debug.listenAlways = r.listenAlways;
    int first = 0, second = 0, token = 0;
    cp.recvCallback.push_back([&](Node*, const Address& to, const Address& from, TxHeight height) {
      EXPECT_EQ(to, receiver);
      EXPECT_EQ(from, sender);
      EXPECT_EQ(height, 17);
      ++first;
      return true;
    });
    cp.recvCallback.push_back([&](Node*, const Address&, const Address&, TxHeight) { return ++second, false; });
    cp.recvTokenCallback = [&](Node*, const Address&, const Address&, TxHeight h2) {
      EXPECT_EQ(h2, 17);
      return ++token, true;
    };
    cp.OnActivateTx(receiver, cbTx(types::TX_ACTIVATE_COIN, 3), sender, cbTx(r.sentKind, 17));
    EXPECT_EQ(first, r.wantRecv) << r.name;
    EXPECT_EQ(second, r.wantRecv) << r.name;
    EXPECT_EQ(token, r.wantToken) << r.name;
  }
  // No sent transaction: nothing, whoever listens.
  cbHost h;
  h.held.insert(receiver);
  callbackProc cp(&h);
  int calls = 0;
  cp.recvCallback.push_back([&](Node*, const Address&, const Address&, TxHeight) { return ++calls, true; });
  cp.OnActivateTx(receiver, cbTx(types::TX_ACTIVATE_COIN, 3), sender, nullptr);
  EXPECT_EQ(calls, 0);
}

struct subscriberCalls {
  std::vector<std::string> log;
  void attach(callbackProc& cp) {
    cp.notifyRecvTxCallback = [this](Node*, const Address&, const Address& s, TxHeight h) {
      log.push_back("recv " + std::to_string(s[0]) + "@" + std::to_string(h));
    };
    cp.notifyUnRecvTxCallback = [this](Node*, const Address&, const Address& s, TxHeight h, const Digest&) {
      log.push_back("unrecv " + std::to_string(s[0]) + "@" + std::to_string(h));
    };
    cp.notifyActvTxCallback = [this](Node*, const Address&, TxHeight a, const Address& s, TxHeight h) {
      log.push_back("actv " + std::to_string(a) + " " + std::to_string(s[0]) + "@" + std::to_string(h));
    };
    cp.notifyWriteTxCallback = [this](Node*, const Address&, TxHeight rw, TxHeight top) {
      log.push_back("write " + std::to_string(rw) + " " + std::to_string(top));
    };
    cp.notifySendMsgCallback = [this](Node*, const Address&, const types::SubscribeMsg& m) {
      log.push_back("msg " + std::string(m.Msg.begin(), m.Msg.end()));
    };
  }
};

TEST(NodeCallbacksTest, SubscriberEventsSkipKeysOutsideTheAddressTableAndMessagesWithoutWork) {
  cbHost h;
  const Address subscribed = cbAddr(1);
  h.subs.subscribers.insert(subscribed);
  callbackProc cp(&h);
  subscriberCalls calls;
  calls.attach(cp);

  types::SubscribeEvents evt;
  evt.AddrTable = {cbAddr(10), cbAddr(11), cbAddr(12)};
  evt.RecvTx = {{0, 4}, {5, 9}, {2, 6}, {-1, 7}, {3, 8}};
  evt.UnRecvTx = {{{1, 2}, Digest{}}, {{3, 2}, Digest{}}};
  evt.ActvTx = {{{2, 5}, 40}, {{7, 5}, 41}};
  evt.Rewind = -1;
  evt.Top = 12;
  auto good = std::make_shared<types::SubscribeMsg>();
  good->Work = 1;
  good->Msg = {'h', 'i'};
  auto bad = std::make_shared<types::SubscribeMsg>();
  bad->Work = 2;
  bad->Msg = {'n', 'o'};
  evt.Msg = {good, bad, nullptr};
  cp.OnNotifySubscriber(subscribed, evt);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"unrecv 11@2", "recv 10@4", "recv 12@6", "actv 40 12@5",
                                                 "write -1 12", "msg hi"}));

  // Not a subscriber: nothing.
  calls.log.clear();
  cp.OnNotifySubscriber(cbAddr(2), evt);
  EXPECT_TRUE(calls.log.empty());
}

TEST(NodeCallbacksTest, WriteNoticeNeedsARewindOrATop) {
  const std::tuple<TxHeight, TxHeight, bool> rows[] = {
      {-1, -1, false}, {0, -1, true}, {-1, 0, true}, {3, 9, true}};
  for (const auto& [rewind, top, reported] : rows) {
    cbHost h;
    h.subs.subscribers.insert(cbAddr(1));
    callbackProc cp(&h);
    subscriberCalls calls;
    calls.attach(cp);
    types::SubscribeEvents evt;
    evt.Rewind = rewind;
    evt.Top = top;
    evt.PrunedHeight = 5;
    cp.OnNotifySubscriber(cbAddr(1), evt);
    EXPECT_EQ(calls.log.size(), reported ? 1u : 0u) << rewind << " " << top;
  }
}

TEST(NodeCallbacksTest, ReceiptsGoToTheChangeRegistryExceptLeadVmTransactions) {
  cbHost h;
  callbackProc cp(&h);
  cp.OnReceiveTx(cbAddr(1), cbAddr(2), cbTx(types::TX_TRANSFER_COIN, 5));
  cp.OnReceiveTx(cbAddr(1), cbAddr(2), cbTx(types::TX_LEAD_VTX, 6));
  cp.OnReceiveTx(cbAddr(1), cbAddr(2), nullptr);
  cp.OnUnreceiveTx(cbAddr(1), cbAddr(3), cbTx(types::TX_TRANSFER_COIN, 7));
  cp.OnUnreceiveTx(cbAddr(1), cbAddr(3), cbTx(types::TX_LEAD_VTX, 8));
  EXPECT_EQ(h.subs.log, (std::vector<std::string>{"recv 1<2@5", "unrecv 1<3@7"}));
}

std::shared_ptr<ledger::roundstate::RoundState> cbRS(RoundNum next, bool blank) {
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  rs->Core.NextRound = next;
  if (blank) {
    rs->Core.AcctHash = types::BlankDigest;
  } else {
    rs->Core.AcctHash[0] = 1;
  }
  return rs;
}

TEST(NodeCallbacksTest, RoundStatePushesAreReplayedAfterSyncOncePerDeferral) {
  cbHost h;
  h.pushStates[8] = {cbRS(8, false), nullptr};
  h.table[cbAddr(4)] = {{cbTx(types::TX_TRANSFER_COIN, 2), nullptr}};
  callbackProc cp(&h);
  std::vector<std::string> log;
  cp.rsPushCallback = [&](ShardNum s, const ledger::roundstate::RoundState& rs,
                          const ledger::roundstate::RoundState* prev) {
    log.push_back("push " + std::to_string(s) + ":" + std::to_string(rs.Core.NextRound) + (prev ? "+prev" : ""));
  };
  cp.txValidatedCallback.push_back(
      [&](ShardNum, const ValidatedTxTable& t) { log.push_back("validated " + std::to_string(t.size())); });
  cp.OnPushRS(0, 8, true);
  cp.OnPushRS(0, 8, true);
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(h.syncComplete.size(), 2u);
  for (auto& cb : h.syncComplete) cb();
  EXPECT_EQ(log, (std::vector<std::string>{"push 0:8", "validated 1", "push 0:8", "validated 1"}));
}

TEST(NodeCallbacksTest, RoundStatePushReportsWhatTheLedgerHas) {
  struct row {
    const char* name;
    bool hasStates;
    bool blank;
    bool withPrev;
    bool withTable;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"nothing to report (before the shard's base round)", false, false, false, true, {}},
      {"first round state after the creation", true, false, false, true, {"push", "validated"}},
      {"with the previous round state", true, false, true, true, {"push+prev", "validated"}},
      {"blank round state", true, true, true, true, {"push+prev"}},
      {"no changed account", true, false, false, false, {"push"}},
  };
  for (const row& r : rows) {
    cbHost h;
    if (r.hasStates) h.pushStates[8] = {cbRS(8, r.blank), r.withPrev ? cbRS(7, false) : nullptr};
    if (r.withTable) h.table[cbAddr(4)] = {{cbTx(types::TX_TRANSFER_COIN, 2), nullptr}};
    callbackProc cp(&h);
    std::vector<std::string> log;
    cp.rsPushCallback = [&](ShardNum, const ledger::roundstate::RoundState&,
                            const ledger::roundstate::RoundState* prev) { log.push_back(prev ? "push+prev" : "push"); };
    cp.txValidatedCallback.push_back([&](ShardNum, const ValidatedTxTable&) { log.push_back("validated"); });
    cp.OnPushRS(0, 8, false);
    EXPECT_EQ(log, r.want) << r.name;
  }
}

TEST(NodeCallbacksTest, WorldRoundStateValidationReportsThePreviousStateWhenKnown) {
  cbHost h;
  auto w5 = std::make_shared<ledger::world::WorldRoundState>();
  w5->Core.NextRound = 5;
  w5->Core.PrevNextRound = 4;
  auto w4 = std::make_shared<ledger::world::WorldRoundState>();
  w4->Core.NextRound = 4;
  w4->Core.PrevNextRound = 3;
  h.wrs[5] = w5;
  h.wrs[4] = w4;
  callbackProc cp(&h);
  std::vector<std::pair<RoundNum, RoundNum>> seen;
  cp.wrsValidatedCallback = [&](const ledger::world::WorldRoundState& w, const ledger::world::WorldRoundState* prev) {
    seen.emplace_back(w.Core.NextRound, prev ? prev->Core.NextRound : 0);
  };
  cp.OnConfirmWRS(5);
  cp.OnConfirmWRS(4);
  cp.OnConfirmWRS(9);
  EXPECT_EQ(seen, (std::vector<std::pair<RoundNum, RoundNum>>{{5, 4}, {4, 0}}));
}

TEST(NodeCallbacksTest, CallbackTypeNames) {
  const std::pair<int, const char*> rows[] = {{0, "CBT_None"},    {1, "CBT_Received"}, {2, "CBT_Activated"},
                                              {3, "CBT_Canceled"}, {4, "CBT_Expired"},  {5, "invalid type"},
                                              {255, "invalid type"}};
  for (const auto& [v, name] : rows) EXPECT_EQ(CallbackTypeString(static_cast<CallbackType>(v)), name);
}

}  // namespace
}  // namespace qc::node::state
