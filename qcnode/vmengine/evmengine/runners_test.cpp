// Three runners of one VM engine account on the in-memory bus: contract
// transaction lists travel over the engine channel while it is connected and
// by the node's carrier otherwise; lists from outsiders are refused on both
// paths.
#include <gtest/gtest.h>

#include "vmengine/evmengine/context.h"
#include "vmengine/evmengine/evmengine_test.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine {
namespace {

namespace lt = ledger::testing;

// A bus endpoint whose one channel ticket reports connected while `up`.
class rnChannelNet final : public network::INetwork {
 public:
  explicit rnChannelNet(network::MemBus::Endpoint* ep) : ep_(ep) {}
  Error InitNetwork(network::IFacadeNetworkReceiver* r) override { return ep_->InitNetwork(r); }
  network::LocalTime GetLocalTime() override { return ep_->GetLocalTime(); }
  uint32_t GetNetworkID() override { return ep_->GetNetworkID(); }
  network::IProber* GetProber() override { return nullptr; }
  Error EnterShard(types::ShardNum s, types::ShardNum m) override { return ep_->EnterShard(s, m); }
  Error Connect(types::ShardNum s, const network::NodeID& id, const Bytes& pk, const Bytes& sk, int16_t t) override {
    return ep_->Connect(s, id, pk, sk, t);
  }
  Error SendToPeer(const network::NodeID& t, bool imm, const std::vector<network::DataSlice>& m) override {
    return ep_->SendToPeer(t, imm, m);
  }
  Error SendByTicket(const network::TicketID& t, const network::DataSlice& m) override { return ep_->SendByTicket(t, m); }
  Error CloseNetwork() override { return ep_->CloseNetwork(); }
  network::INetDebug* GetIDebug() override { return ep_->GetIDebug(); }
  int16_t GetTnsBaseClass() override { return ep_->GetTnsBaseClass(); }
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const network::TicketID& t) override {
    auto s = std::make_shared<network::ExtChannelState>();
    s->State = (up && t == ticket) ? network::CHSTATE_CONNECTED : network::CHSTATE_NONE;
    return s;
  }
  network::TicketID ticket{};
  bool up = false;

 private:
  network::MemBus::Endpoint* ep_;
};

struct rnNode {
  std::unique_ptr<rnChannelNet> chnet;
  std::unique_ptr<network::NetFacade> facade;
  EngineUnderTest e;
  int carriedTo = 0;  // carried packets this engine received
};

network::TicketID rnTicket() {
  network::TicketID t{};
  t[0] = 2;
  t[1] = 0x48;
  t[31] = 8;
  return t;
}

struct RunnersOnBus : ::testing::Test {
  network::GossipOnNodeThread gossip;
  network::MemBus bus{network::kBusStart};
  std::vector<std::unique_ptr<rnNode>> n;
  std::vector<network::MemBus::Endpoint*> eps;

  rnNode& add(uint8_t hostByte) {
    auto x = std::make_unique<rnNode>();
    auto* ep = bus.NewEndpoint();
    eps.push_back(ep);
    x->chnet = std::make_unique<rnChannelNet>(ep);
    x->chnet->ticket = rnTicket();
    x->facade = std::make_unique<network::NetFacade>();
    EXPECT_FALSE(x->facade->Init(x->chnet.get()));
    x->facade->GetPrecheckInfo([](network::PrecheckInfo& p) {
      p.TotalShardCount = 1;
      p.LocalShard = 0;
    });
    x->facade->SetLocalShard(0, 0);
    EXPECT_FALSE(x->facade->Connect(0, network::TestNodeID(static_cast<int>(n.size()) + 1), {}, {}, 0));
    x->e.Make(x->facade.get(), 4, nullptr, lt::Addr(hostByte));
    n.push_back(std::move(x));
    return *n.back();
  }
  void SetUp() override {
    for (uint8_t i = 0; i < 3; ++i) add(static_cast<uint8_t>(20 + i));
    for (auto& a : n)
      for (auto& b : n) {
        a->e.node.runners.insert(*b->e.node.host);
        a->e.node.known[*b->e.node.host] = b->e.node.keys.pk;
      }
    // The node's carrier: every other node with an engine of that id.
    for (size_t i = 0; i < n.size(); ++i)
      n[i]->e.node.carry = [this, i](const types::Address& vmId, const Bytes& data) {
        for (size_t j = 0; j < n.size(); ++j)
          if (j != i && n[j]->e.ct->GetId() == vmId) {
            ++n[j]->carriedTo;
            n[j]->e.ct->OnReceiveVmBroadcast(data);
          }
      };
    bus.BindTicket(rnTicket(), eps);
    for (auto& x : n) {
      vmprotocol::ChContextTestPeer::SetTicket(x->e.ct->Net().Channel(), rnTicket(), x->e.ct->VmRound());
      VmNetFacade* vf = &x->e.ct->Net();
      ASSERT_FALSE(x->facade->SetChannelHandler(
          rnTicket(), [vf](const network::TicketID& t, ByteView b, network::WaitEvent w) { vf->dispatchReceiveByTicket(t, b, w); },
          nullptr));
    }
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      bus.Pump();
      for (auto& x : n) (void)x->facade->Process();
    }
  }
  void setChannel(bool up) {
    for (auto& x : n) x->chnet->up = up;
  }
  static size_t count601(const ScriptedNodeVm& node) {
    size_t k = 0;
    for (const auto& b : node.carried) {
      vmprotocol::VmPacket p;
      if (!vmprotocol::ParseVmPacket(b, p) && p.id == VMSG_PUT_RECVTXLIST) ++k;
    }
    return k;
  }
  static TxList oneList(uint8_t owner, TxHeight h) {
    TxList l;
    auto t = lt::MakeTx(h, lt::Dig(static_cast<uint8_t>(h)), 1, lt::Addr(150, types::AccountClass_Contract));
    t->Round = 3;
    l.Map[lt::Addr(owner)] = {t};
    return l;
  }
  static size_t held(Context& ct) {
    size_t k = 0;
    for (const auto& [o, txs] : ct.RecvTxList().GetSnapshot().Map) k += txs.size();
    return k;
  }
};

TEST_F(RunnersOnBus, ListTravelsByChannelThenByCarrier) {
  setChannel(true);
  n[0]->e.ct->PutContractTxList(7, oneList(1, 1));
  settle();
  EXPECT_EQ(count601(n[0]->e.node), 0u);  // nothing carried while the channel is up
  for (auto& x : n) {
    EXPECT_EQ(held(*x->e.ct), 1u);
    EXPECT_EQ(x->e.ct->RecvTxRound(), 7u);
    EXPECT_EQ(x->carriedTo, 0);
  }
  setChannel(false);
  n[1]->e.ct->PutContractTxList(8, oneList(2, 1));
  settle();
  EXPECT_EQ(count601(n[1]->e.node), 1u);
  for (size_t i = 0; i < n.size(); ++i) {
    EXPECT_EQ(held(*n[i]->e.ct), 2u);
    EXPECT_EQ(n[i]->e.ct->RecvTxRound(), 8u);
    EXPECT_EQ(n[i]->carriedTo, i == 1 ? 0 : 1);  // each other engine got it once
  }
}

TEST_F(RunnersOnBus, OutsiderListsAreRefusedOnBothPaths) {
  // An outsider with its own facade on the channel and the engine id.
  rnNode& out = add(60);
  bus.BindTicket(rnTicket(), eps);
  out.e.node.carry = [this](const types::Address&, const Bytes& data) {
    for (size_t j = 0; j < 3; ++j) n[j]->e.ct->OnReceiveVmBroadcast(data);
  };
  for (bool up : {true, false}) {
    SCOPED_TRACE(up);
    setChannel(up);
    out.chnet->up = up;
    out.e.ct->PutContractTxList(9, oneList(5, 1));
    settle();
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(held(*n[j]->e.ct), 0u);
  }
  // A runner's own list still passes afterwards.
  setChannel(true);
  n[2]->e.ct->PutContractTxList(9, oneList(6, 1));
  settle();
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(held(*n[j]->e.ct), 1u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine
