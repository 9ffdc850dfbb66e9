// The runner's connections to the node-manager WebSocket link and to the
// media-server launcher: their flags on the process's table, the node as
// they see it, and the factories the runner uses.
#include "run/qcnode_tn/qcnode/runner/links.h"

#include <filesystem>
#include <mutex>

#include "ledger/ledger.h"
#include "node/node.h"
#include "node/state/nodeconfig.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/mediaserver/mediaserver.h"
#include "nodeext/websock/websock.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "test/test_common/testcommon.h"
#include "util/clog/clog.h"
#include "util/flagtable/flagtable.h"

namespace qc::run::qcnode_tn::qcnode::runner {

namespace ws = nodeext::websock;
namespace ms = nodeext::mediaserver;
namespace clog = util::clog;

namespace {

std::string linksHex(types::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The node as the manager link reads it, on the runner's thread.
class managedNode final : public ws::IManagedNode {
 public:
  managedNode(node::Node* n, std::string buildtime, int64_t networkId)
      : n_(n), buildtime_(std::move(buildtime)), networkId_(networkId) {}
  int Index() override { return static_cast<int>(n_->Tag); }
  std::string NodeIDHex() override {
    const auto& id = n_->GetNodeID();
    if (id == network::NodeID{}) return {};
    return linksHex(types::ByteView(id.data(), id.size()));
  }
  std::string HostMasterPublicKey() override {
    auto acc = hostAccount();
    return acc ? acc->Mpk.EncodeToString() : std::string();
  }
  std::string HostNodePublicKey() override {
    auto acc = hostAccount();
    return acc ? acc->Pk.EncodeToString() : std::string();
  }
  ws::NodeStatusFigures NodeStatus() override {
    ws::NodeStatusFigures f;
    f.NodeID = NodeIDHex();
    if (auto h = n_->GetHost()) f.Host = h->EncodeToString();
    f.Round = n_->GetRound();
    f.Epoch = n_->DebugGetEpoch();
    f.ShardID = n_->GetLocalShard();
    f.NetworkID = static_cast<int>(networkId_);
    f.BuildTime = buildtime_;
    f.TotalHeight = TotalTxChainHeight();
    return f;
  }
  ws::PeersFigures Peers() override {
    ws::PeersFigures p;
    for (const network::PeerRef& peer : n_->net.GetPeers(false)) {
      if (!peer) continue;
      p.NodeIds.push_back(linksHex(types::ByteView(peer->id.data(), peer->id.size())));
    }
    return p;
  }
  std::string ChannelStats() override { return {}; }
  std::optional<ws::MessageFigures> MessageStats() override { return std::nullopt; }
  bool OnPeerNet() override { return true; }
  std::vector<ws::PacketStatRecord> PacketStats() override { return {}; }
  ws::HostAccountFigures HostAccount(const std::string&) override {
    ws::HostAccountFigures h;
    h.NumGuests = static_cast<int>(n_->GetGuests().size());
    return h;
  }
  Result<ws::AccountDetailFigures> HostAccountDetail(const std::string&) override {
    return Error::Text("no account detail");
  }
  ws::VoteFigures Votes() override {
    ws::VoteFigures v;
    v.VC = n_->DebugGetCurrentVoteCredit();
    v.TotalVC = n_->DebugGetTotalVoteCredit();
    auto [stake, err] = n_->DebugGetStake();
    if (!err) v.Stake = stake.String();
    return v;
  }
  // The completed syncs the node recorded in its RPC state; none without it.
  int CountResync() override {
    auto rpc = n_ ? n_->GetRpcInfo() : nullptr;
    return rpc ? static_cast<int>(rpc->DebugGetCountResync().first) : 0;
  }
  std::chrono::nanoseconds LatestElapsedResync() override {
    auto rpc = n_ ? n_->GetRpcInfo() : nullptr;
    return rpc ? std::chrono::nanoseconds(rpc->DebugGetCountResync().second.ns) : std::chrono::nanoseconds{};
  }
  std::string TotalTxChainHeight() override {
    if (!n_->localLedger) return "0";
    std::vector<types::Address> addrs;
    std::vector<types::TxHeight> heights, validated;
    n_->localLedger->DebugHeights(addrs, heights, validated);
    uint64_t sum = 0;
    for (types::TxHeight h : heights) sum += static_cast<uint64_t>(h);
    return std::to_string(sum);
  }

 private:
  std::shared_ptr<test::test_common::AccountInfo> hostAccount() {
    auto h = n_->GetHost();
    if (!h) return nullptr;
    auto acc = test::test_common::TcnGetAccount(*h);
    return acc ? *acc : nullptr;
  }
  node::Node* n_;
  std::string buildtime_;
  int64_t networkId_;
};

class websockLink final : public INodeManagerLink {
 public:
  int64_t CheckNetworkId(const std::string& buildtime, int64_t net, int timeoutSec, bool reconnect) override {
    return ws::CheckNetworkId(buildtime, static_cast<int>(net), timeoutSec, reconnect);
  }
  Error ConnectToManager(node::Node* n, int rpcPort, int udpPort, const std::string& buildtime, int64_t networkId,
                         int timeoutSec, bool& admitted) override {
    node_ = std::make_unique<managedNode>(n, buildtime, networkId);
    ws::ConnectResult r =
        ws::ConnectToManager(node_.get(), rpcPort, udpPort, buildtime, static_cast<int>(networkId), timeoutSec);
    client_ = std::move(r.client);
    admitted = r.allowed;
    return r.err;
  }
  void SendWebSocketInfo(node::Node*) override {
    if (client_ && node_) (void)client_->SendWebSocketInfo(node_.get());
  }
  Error SendGuestAddresses(const std::string& host, const std::vector<std::string>& guests) override {
    if (!client_ || !node_) return Error::Text("not connected to the node manager");
    return client_->SendGuestAddresses(node_.get(), host, guests);
  }
  Error GetAddresses() override {
    if (!client_) return Error::Text("not connected to the node manager");
    return client_->GetAddresses();
  }
  std::string Where() const override { return ws::GetSettings().addrManager; }
  void Close() override {
    if (client_) client_->CloseWebSocket();
    client_.reset();
  }

 private:
  std::unique_ptr<managedNode> node_;
  std::unique_ptr<ws::Client> client_;
};

class mediaNode final : public ms::IMediaNode {
 public:
  mediaNode(node::Node* n, int rpcPort) : n_(n), rpcPort_(rpcPort) {}
  std::string ConfigNodeID() override { return node::state::GetNodeIDInConfig(n_->config).nodeID; }
  int RpcPort() override { return rpcPort_; }

 private:
  node::Node* n_;
  int rpcPort_;
};

}  // namespace

const LinkFlagCells& LinkFlags() {
  static const LinkFlagCells cells = [] {
    flags::FlagTable& t = flags::CommandLine();
    LinkFlagCells c;
    c.addrman = t.Text("addrman", "localhost:8080", "websock manager's address");
    c.memo = t.Text("memo", "", "memo to webserver");
    c.websockreportlevel = t.Int("websockreportlevel", 9, "webSocket report level");
    c.msport = t.Int("msport", ms::DefaultMediaServerPort, "-msport=8585");
    c.msuport = t.Int("msuport", ms::DefaultMediaServerUPort, "-msuport=30903");
    return c;
  }();
  return cells;
}

void InstallLinks() {
  (void)LinkFlags();
  SetManagerLinkFactory([](const ManagerAddress& where) -> std::unique_ptr<INodeManagerLink> {
    const LinkFlagCells& f = LinkFlags();
    ws::Settings s = ws::GetSettings();
    s.addrManager = where.addrman.empty() ? f.addrman->Get() : where.addrman;
    s.memo = where.memo.empty() ? f.memo->Get() : where.memo;
    ws::SetSettings(s);
    return std::make_unique<websockLink>();
  });
  MediaServerHooks hooks;
  hooks.run = [](const std::string& bootaddr, node::Node* n, int rpcPort) -> Error {
    const LinkFlagCells& f = LinkFlags();
    ms::SetMediaServerPorts(f.msport->Get(), f.msuport->Get());
    // No media server installed is a normal set-up: the node runs without
    // one. Any other failure to start it is reported.
    if (auto program = ms::MediaServerProgram(); program.ok()) {
      std::error_code ec;
      if (!std::filesystem::exists(*program, ec)) {
        clog::Printf(clog::CL_Main, 3, false, "no media server at %s: running without it\n", *program);
        return {};
      }
    }
    mediaNode mn(n, rpcPort);
    return ms::RunMediaServer(&bootaddr, &mn);
  };
  hooks.stop = [] { (void)ms::StopMediaServer(); };
  SetMediaServerHooks(std::move(hooks));
}

}  // namespace qc::run::qcnode_tn::qcnode::runner
