#include "run/qcnode_tn/qcnode/runner/gamechain.h"

#include <mutex>
#include <utility>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/ledger.h"
#include "node/node.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "test/test_common/testcommon.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "util/clog/clog.h"
#include "util/osfile/osfile.h"
#include "util/strfmt/strfmt.h"

namespace qc::run::qcnode_tn::qcnode::runner {

namespace rv = nodeext::riruveruv;
namespace rpcquarn = nodeext::rpcquarn;
namespace clog = util::clog;
using types::Address;

namespace {

constexpr const char* RIRUVERUV_RESULT = rpcquarn::rec::RpcRiruVeruvCmdResult;

// The node's ParamsRiruVeruvCmd record as the command bridge takes it.
Result<rv::RiruVeruvCmd> gameCmdOf(const rpcquarn::RpcValue& p) {
  rpcquarn::FieldReader r(p, Error::Text("invalid input parameters"));
  rv::RiruVeruvCmd cmd;
  cmd.Uid = r.OptText("Uid");
  cmd.Cmd = r.OptText("Cmd");
  // Param of any kind as its JSON text; none when absent or null.
  cmd.Param = r.Value<std::optional<std::string>>("Param", [](const rpcquarn::RpcValue* v) {
    return Result<std::optional<std::string>>(v && !v->IsNull() ? std::optional(rpcquarn::JsonText(*v)) : std::nullopt);
  });
  if (Error e = r.Failure()) return e;
  return cmd;
}

// The bridge's answer as the node's RpcRiruVeruvCmdResult record.
rpcquarn::RpcRecordPtr gameResultRecord(const rv::RiruVeruvCmdResult& r) {
  rpcquarn::RpcObject fields;
  if (r.Value) {
    auto v = rpcquarn::ParseJsonValue(*r.Value);
    if (!v.ok()) return rpcquarn::MakeRecord(RIRUVERUV_RESULT, {}, Error::Text("invalid command value"));
    fields.emplace_back("Value", std::move(v.value()));
  }
  return rpcquarn::MakeRecord(RIRUVERUV_RESULT, std::move(fields), r.Err);
}

class gameNode final : public rv::IGameNode {
 public:
  explicit gameNode(GameChainHost host) : host_(std::move(host)) {}

  std::optional<Address> HostAddress() override {
    node::Node* n = current();
    return n ? n->GetHost() : std::nullopt;
  }
  int8_t NodeState() override {
    node::Node* n = current();
    return n ? static_cast<int8_t>(n->DebugGetNodeSyncState()) : rv::NODE_STATE_IN_INIT;
  }
  types::RoundNum CurrentRound() override {
    node::Node* n = current();
    return n ? n->GetRound() : 0;
  }
  types::NetworkTime GetNetworkTime() override {
    node::Node* n = current();
    return n ? n->GetNetworkTime() : 0;
  }
  std::string NodeIDHex() override {
    node::Node* n = current();
    if (!n) return {};
    const network::NodeID& id = n->GetNodeID();
    if (id == network::NodeID{}) return {};
    return util::strfmt::Sprintf("%x", types::ByteView(id.data(), id.size()));
  }
  bool HasAccountKey(const Address& a) override {
    node::Node* n = current();
    if (!n || !n->localLedger) return false;
    auto [key, err] = n->localLedger->GetAccountKey(a, ledger::account::LatestRound);
    (void)key;
    return !err;
  }
  void GetInactiveTxList(const Address& host, std::function<void(Result<rv::InactiveTxCounts>)> done) override {
    std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> rpc = host_.rpc ? host_.rpc() : nullptr;
    if (!current()) return done(Error::Text("no node for the inactive-transaction list"));
    if (!rpc) return done(Error::Text("no RPC state for the inactive-transaction list"));
    test::test_common::RequestInactiveTxCounts(*rpc, host, [done](Result<test::test_common::InactiveTxCounts> r) {
      if (!r.ok()) return done(r.error());
      rv::InactiveTxCounts c;
      c.Txs = r.value().Txs;
      c.UnconfirmedTxs = r.value().UnconfirmedTxs;
      c.PendingTxs = r.value().PendingTxs;
      c.ConflictedTxs = r.value().ConflictedTxs;
      done(c);
    });
  }
  Result<int> OwnerBalanceSign(const Address& a) override {
    node::Node* n = current();
    if (!n || !n->localLedger) return Error::Text("no local ledger for the owner balance");
    auto [balance, err] = n->localLedger->GetAccountBalance(a);
    if (err) return err;
    return balance.Sign();
  }
  Error TestOpenAccount(const Address& addr, const types::FlexSecretKey& nsk, const types::FlexPublicKey& npk,
                        const types::FlexSignature& keySign, const types::FlexPublicKey& mpk) override {
    node::Node* n = current();
    if (!n) return Error::Text("no node to open the account");
    return n->TestOpenAccount(addr, nsk, npk, keySign, mpk, Address{}, 0, {});
  }
  Error TestCreateSynthAccount(const Address& synth, const Address& creator,
                               const types::FlexSecretKey& creatorKey) override {
    node::Node* n = current();
    if (!n) return Error::Text("no node to create the synthetic account");
    const bool blankSynth = synth == Address{};
    return n->TestCreateSynthAccount(creator, creatorKey, blankSynth ? nullptr : &synth, types::Currency{}, false,
                                     nullptr);
  }
  Error PostDataToSynthAccount(const Address& from, const Address& synth, types::ByteView data,
                               const types::FlexSecretKey& nsk) override {
    node::Node* n = current();
    if (!n) return Error::Text("no node to post the data");
    return n->TestPostDataToSynthAccount(from, nsk, synth, 0, types::Bytes(data.begin(), data.end()),
                                         types::Currency{}, false);
  }
  void RequestTx(const Address& sender, types::TxHeight height,
                 std::function<void(std::optional<rv::FetchedTx>)> done) override {
    node::Node* n = current();
    if (!n) return done(std::nullopt);
    // The fetch answers once: with the transaction, or at its end without one.
    auto answered = std::make_shared<bool>(false);
    n->RequestTx(
        sender, height, 1, true,
        [done, answered](node::Node*, const Address&, const types::TxPtr& tx) {
          if (*answered || !tx) return;
          *answered = true;
          rv::FetchedTx f;
          if (const auto* post = dynamic_cast<const types::TxPostDataSynthAccount*>(tx.get())) {
            f.isPostDataSynth = true;
            f.data = post->Data;
          }
          if (auto link = types::CalculateLinkHash(tx.get()); link.ok()) f.linkHash = link.value();
          done(std::move(f));
        },
        [done, answered](const Error&) {
          if (*answered) return;
          *answered = true;
          done(std::nullopt);
        });
  }
  void SetNotifyHandlers(rv::GameNotifyHandlers h) override {
    handlers_ = std::move(h);
    handlersSet_ = true;
    if (node::Node* n = current()) installHandlers(n);
  }
  Error NotifySubscriberUserMsg(const Address& synth, types::ByteView data) override {
    node::Node* n = current();
    if (!n) return Error::Text("no node to notify the subscribers");
    return n->NotifySubscribeMsg(synth, types::Bytes(data.begin(), data.end()));
  }
  void SetRiruVeruvCmdFunc(std::function<rv::RiruVeruvCmdResult(const rv::RiruVeruvCmd&)> fn) override {
    std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> rpc = host_.rpc ? host_.rpc() : nullptr;
    if (!rpc) {
      clog::Printf(clog::CL_RiruVeruv, clog::L_MINOR_ERROR, false, "RiruVeruv: no RPC state for the command bridge\n");
      return;
    }
    if (!fn) return rpc->SetRpcRiruVeruvFunc(nullptr);
    rpc->SetRpcRiruVeruvFunc([fn = std::move(fn)](const rpcquarn::RpcValue& params) -> rpcquarn::RpcRecordPtr {
      auto cmd = gameCmdOf(params);
      if (!cmd.ok()) return rpcquarn::MakeRecord(RIRUVERUV_RESULT, {}, cmd.error());
      return gameResultRecord(fn(cmd.value()));
    });
  }

 private:
  node::Node* current() {
    node::Node* n = host_.node ? host_.node() : nullptr;
    // A node made by a restart starts without them.
    if (n && handlersSet_ && handlers_.received && !n->impl.Callbacks().notifyRecvTxCallback) installHandlers(n);
    return n;
  }
  // The game chain's notification handlers on `n`.
  void installHandlers(node::Node* n) {
    const rv::GameNotifyHandlers& h = handlers_;
    if (h.received) {
      n->SetNotifyReceiveTxCallback(
          [f = h.received](node::Node*, const Address& synth, const Address& sender, types::TxHeight height) {
            f(synth, sender, height);
          });
    }
    if (h.activated) {
      n->SetNotifyActivateTxCallback([f = h.activated](node::Node*, const Address& synth, types::TxHeight own,
                                                       const Address& sender, types::TxHeight sent) {
        f(own, sent, synth, sender);
      });
    }
    if (h.unreceived) {
      n->SetNotifyUnreceiveTxCallback([f = h.unreceived](node::Node*, const Address& synth, const Address& sender,
                                                         types::TxHeight height, const types::Digest& hash) {
        f(height, synth, sender, hash);
      });
    }
    if (h.userMsg) {
      n->SetNotifySendMsgCallback([f = h.userMsg](node::Node*, const Address& synth, const types::SubscribeMsg& m) {
        f(types::ByteView(m.Msg.data(), m.Msg.size()), synth);
      });
    }
  }

  GameChainHost host_;
  rv::GameNotifyHandlers handlers_;
  bool handlersSet_ = false;
};

// The runner's test account as the extension's key record (the key bind is
// made by the extension when it saves the key file).
rv::AccountInfo gameAccountOf(const types::keystore::AccountInfo& a) {
  rv::AccountInfo k;
  k.Addr = a.Addr;
  k.Msk = a.Msk;
  k.Mpk = a.Mpk;
  k.Nsk = a.Nsk;
  k.Npk = a.Npk;
  return k;
}

// Holds the extension's own lock (the one its Update holds) for a scope.
class gameChainLock {
 public:
  explicit gameChainLock(rv::RiruVeruv& c) : c_(c) { c_.Lock(); }
  ~gameChainLock() { c_.Unlock(); }
  gameChainLock(const gameChainLock&) = delete;
  gameChainLock& operator=(const gameChainLock&) = delete;

 private:
  rv::RiruVeruv& c_;
};

class gameChain final : public IGameChain {
 public:
  gameChain(GameChainHost host, rv::GameChainOptions opts)
      : host_(std::move(host)), node_(MakeGameNode(host_)), chain_(std::move(opts)) {}

  // ExtMainProc (runner thread)
  void Close() override {
    chain_.Close();
    std::vector<std::function<void()>> confirms;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      confirms.swap(confirms_);
    }
    for (auto& c : confirms) c();
  }
  Error Init(node::Node* n, bool genesis, std::mutex* mainMutex) override {
    if (!n) return Error::Text("game chain: no node");
    chain_.Init(node_.get(), genesis, mainMutex);
    return {};
  }
  void SetAccountKeystore(const types::keystore::AccountInfo& info) override {
    rv::AccountInfo k = gameAccountOf(info);
    chain_.SetAccountKeystore(k);
    k.Msk.Wipe();
    k.Nsk.Wipe();
  }
  void SetBalanceCharger(const std::string& url) override {
    gameChainLock lk(chain_);
    chain_.SetBalanceCharger(url);
  }
  bool Update() override { return chain_.Update(); }

  // IGameChain (any thread)
  std::shared_ptr<const GameChainStatus> Status() const override {
    auto st = std::make_shared<GameChainStatus>();
    if (std::shared_ptr<const rv::StatusCache> c = chain_.GetStatusCache()) {
      st->HostAddressBase32 = c->HostAddressBase32;
      st->NodeID = c->NodeID;
      st->NodeState = c->NodeState;
      st->NetworkTime = c->NetworkTime;
      st->HostAccountOpen = c->HostAccountOpen;
    }
    return st;
  }
  int64_t UpdateCount() const override { return chain_.GetUpdateCount(); }
  void TryCloseNode(std::function<void()> confirm) override {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        if (confirm) confirms_.push_back(std::move(confirm));
        chain_.TryCloseNode(std::make_shared<rv::CloseLatch>());
        return;
      }
    }
    if (confirm) confirm();
  }
  int64_t GetRemainConfirmTime() const override {
    gameChainLock lk(chain_);
    return chain_.GetChargingRemainConfirmTime();
  }
  std::string GetSynthData(bool chat, int64_t* index, size_t limit) override {
    rv::ReceiveQue& q = chat ? chain_.ChatRecvQue() : chain_.DataRecvQue();
    types::Bytes b = q.GetSynthData(rv::DefaultSynthAddress(), index, static_cast<int64_t>(limit));
    return std::string(b.begin(), b.end());
  }
  void PushSend(bool chat, std::vector<uint8_t> data) override {
    rv::SendQue& q = chat ? chain_.SendMsgQue() : chain_.SendTxQue();
    q.Push(rv::DefaultSynthAddress(), Address{}, -1, std::nullopt, types::ByteView(data.data(), data.size()), 0);
  }
  Result<std::optional<std::string>> OpenAccount(std::chrono::milliseconds timeout) override {
    if (chain_.GetUpdateCount() == 0) return Error::Text("no command bridge");
    rv::RiruVeruvCmd cmd;
    cmd.Cmd = "SynthOpenAccount";
    rv::RiruVeruvCmdResult r = chain_.GetRiruVeruvRpc()->CallAndWait(std::move(cmd), timeout);
    if (r.Err) return std::optional<std::string>(r.Err.text());
    return std::optional<std::string>();
  }
  std::optional<std::string> LastError() override {
    gameChainLock lk(chain_);
    Error e = chain_.GetSynthLastError();
    if (!e) return std::nullopt;
    return e.text();
  }

 private:
  GameChainHost host_;
  std::unique_ptr<rv::IGameNode> node_;
  mutable rv::RiruVeruv chain_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> confirms_;
};

}  // namespace

std::unique_ptr<rv::IGameNode> MakeGameNode(GameChainHost host) { return std::make_unique<gameNode>(std::move(host)); }

GameChainPtr MakeGameChain(GameChainHost host, rv::GameChainOptions opts) {
  return std::make_shared<gameChain>(std::move(host), std::move(opts));
}

void InstallGameChain() {
  SetGameChainFactory([] {
    rv::GameChainOptions opts;
    opts.workDir = util::osfile::GetWd();
    return MakeGameChain(GameChainHost{[] { return CurrentNode(); }, [] { return CurrentRpcInfo(); }},
                         std::move(opts));
  });
}

}  // namespace qc::run::qcnode_tn::qcnode::runner
