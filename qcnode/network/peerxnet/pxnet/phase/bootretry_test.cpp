// A first contact with the boot node that fails as a whole (every datagram
// of it lost, as when a busy machine lets every answer come late) is made
// again: the node keeps trying its boot node until its publish loop runs,
// and the two nodes then know each other. Before, nothing went back to the
// boot node after the boot task's first tries: a joiner stayed without
// peers for good, and a boot node whose contact with itself failed never
// started its maintenance, so it never counted a joiner as its peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/phase/phase_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

using BootRetryTest = testing::NodePartsWd;

// Short boot answers, and a flag raised when the node's first boot task
// ends without a lookup answer.
std::function<void(CNode&)> brConfigure(std::shared_ptr<std::atomic<bool>> firstFailed) {
  return [firstFailed](CNode& c) {
    if (auto* ph = dynamic_cast<NodePhase*>(c.ConnectedPhase())) ph->SetBootAnswerTimeout(300 * types::TimeMillisecond);
    if (firstFailed)
      c.Config()->CallbackWhenTryToConnectToBoot = [firstFailed](const Error& err) {
        if (err) firstFailed->store(true);
      };
  };
}

bool brKnows(CNode& c, const NodeID& other) {
  auto pr = c.GetProber();
  return pr && pr->FindById(other).second;
}

TEST_F(BootRetryTest, AFirstBootContactLostAsAWholeIsMadeAgain) {
  struct Case {
    const char* lost;
    bool joinersContact;  // the joiner's contact with the boot node, or the boot node's with itself
  };
  for (const Case& k : {Case{"the joiner's contact with the boot node", true},
                        Case{"the boot node's contact with itself", false}}) {
    SCOPED_TRACE(k.lost);
    auto net = FakeNet::Make(41);
    const UDPAddr atBoot = testing::Addr(1, 5400), atJoiner = testing::Addr(2, 5400);
    WriteBootList(atBoot.String());
    auto blocked = std::make_shared<std::atomic<bool>>(true);
    const UDPAddr lostFrom = k.joinersContact ? atJoiner : atBoot;
    net->SetFilter([blocked, lostFrom, atBoot](const FakeNet::Sent& d) {
      return !(blocked->load() && d.from == lostFrom && d.to == atBoot);
    });
    auto firstFailed = std::make_shared<std::atomic<bool>>(false);
    auto rb = testing::StartTestNode(std::move(net->Open(atBoot)).value(), atBoot,
                                     brConfigure(k.joinersContact ? nullptr : firstFailed));
    auto rj = testing::StartTestNode(std::move(net->Open(atJoiner)).value(), atBoot,
                                     brConfigure(k.joinersContact ? firstFailed : nullptr));
    ASSERT_TRUE(rb.ok() && rj.ok());
    std::shared_ptr<CNode> boot = *rb, joiner = *rj;

    // The first boot task ends unanswered, and the loss outlasts the boot
    // connection's hole punching (15 s), which gives up with what it had
    // queued: only a new contact can help once the loss ends.
    EXPECT_TRUE(Eventually([&] { return firstFailed->load(); }, 30000ms)) << "the first boot task got an answer";
    std::this_thread::sleep_for(20s);
    blocked->store(false);
    EXPECT_TRUE(Eventually([&] { return boot->IsConnected() && joiner->IsConnected(); }, 60000ms))
        << "boot " << boot->IsConnected() << ", joiner " << joiner->IsConnected();
    EXPECT_TRUE(Eventually(
        [&] { return brKnows(*boot, joiner->GetNodeID()) && brKnows(*joiner, boot->GetNodeID()); }, 30000ms));

    testing::StopTestNode(joiner);
    testing::StopTestNode(boot);
  }
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase
