// The register answer of a boot node reached over a public address: with
// the cheap-cloud switch on, hole punching starts toward each of the boot
// node's local IPs at its local port; over a loopback or private address,
// without the boot node's record or with the switch off, nothing starts.
#include <gtest/gtest.h>

#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/phase/bootparams.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

struct BootLocalTest : peerxnet::util::testing::TempWd {
  bool oldSwitch = pxenv::AWS_CHEAP.load();
  void TearDown() override {
    pxenv::AWS_CHEAP.store(oldSwitch);
    TempWd::TearDown();
  }
};

TEST_F(BootLocalTest, PunchesTowardTheBootNodesLocalAddressesOnlyOverAPublicOne) {
  struct Case {
    const char* name;
    bool on;
    types::Bytes connIP;
    bool withSender;
    bool withLocal;
    bool punches;
  };
  const types::Bytes pub = {203, 0, 113, 9};
  const Case cases[] = {
      {"public address", true, pub, true, true, true},
      {"switch off", false, pub, true, true, false},
      {"loopback address", true, {127, 0, 0, 9}, true, true, false},
      {"private 10/8", true, {10, 1, 2, 3}, true, true, false},
      {"private 172.16/12", true, {172, 31, 0, 1}, true, true, false},
      {"private 192.168/16", true, {192, 168, 4, 4}, true, true, false},
      {"172.32 is public", true, {172, 32, 0, 1}, true, true, true},
      {"no boot-node record", true, pub, false, true, false},
      {"no local address in it", true, pub, true, false, false},
  };
  auto net = FakeNet::Make(3);
  const UDPAddr at{types::Bytes{198, 51, 100, 1}, 5300};
  auto started = testing::StartTestNode(std::move(net->Open(at)).value(), UDPAddr{types::Bytes{198, 51, 100, 2}, 5300});
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<CNode> node = *started;
  SessionMgr* s = node->GetSessionMgr();
  ASSERT_NE(s, nullptr);
  const std::vector<UDPAddr> locals = {{types::Bytes{10, 0, 0, 5}, 4100}, {types::Bytes{192, 168, 1, 7}, 4100}};

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    pxenv::AWS_CHEAP.store(c.on);
    NodePhase phase(*node);
    const NodeID bootId = netsub::nodeid::NewNodeID()->id;
    const UDPAddr bootAt{c.connIP, 6000 + static_cast<int>(i)};
    auto conn = s->getCreateConn(true, false, false, &bootId, &bootAt, std::nullopt, std::nullopt, 0, nullptr);
    ASSERT_TRUE(conn.ok()) << c.name;

    ParamRegisterBootResponse r;
    r.PublicEP = {"198.51.100.1", 5300};
    if (c.withSender) {
      Peer b;
      b.Endpoint = {netsub::prober::peer::IPString(bootAt.IP), bootAt.Port};
      if (c.withLocal) b.LocalAddr = netsub::prober::peer::IntAddr{{"10.0.0.5", "192.168.1.7"}, 4100};
      r.Sender = b;
    }
    phase.registerAnswer(bootAt.String(), IdText(bootId),
                         msgx::EncodeContent(r).Bytes(), *conn);
    for (const UDPAddr& l : locals)
      EXPECT_EQ(s->getHolePuncher(*conn, l, false, false, false, false) != nullptr, c.punches) << c.name << " " << l.String();
    // The public address that the boot node saw is taken in every case.
    EXPECT_EQ(node->Self().Endpoint.IP, "198.51.100.1") << c.name;
  }
  testing::StopTestNode(node);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase
