// The adapters' message profile: the key of each routing kind, and the
// counts and byte totals of both sides of a real send while the profiling
// switch is on (and nothing while it is off).
#include "network/peerxnet/sendprofile.h"

#include <gtest/gtest.h>

#include "network/peerxnet/peerxnet_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "types/core/switches.h"

namespace qc::network::peerxnet {
namespace {

constexpr MsgType kProfMsg = 702;

// Sets the profiling switch for the test's length and empties the maps.
struct ProfileOn {
  // Taken before the constructor body overwrites the switch, so the destructor can put back
  // whatever value was set before the test.
  bool old = types::TF_PROFILE_SEND_TO_PEER;
  explicit ProfileOn(bool on) {
    types::TF_PROFILE_SEND_TO_PEER = on;
    clear();
  }
  ~ProfileOn() {
    types::TF_PROFILE_SEND_TO_PEER = old;
    clear();
  }
  // Each side is emptied under its own mutex. The inner block releases the first before the second
  // is taken, so the two are never held together.
  static void clear() {
    {
      std::lock_guard g(MtxSendToPeer);
      G_countSendToPeer.clear();
      G_sizeSendToPeer.clear();
    }
    std::lock_guard g(MtxOnRecvPeer);
    G_countOnRecvPeer.clear();
    G_sizeOnRecvPeer.clear();
  }
};

// The world flag wins over dest, and an empty dest without it makes a message with no shard
// routing. The body is five bytes of value 7.
DataSlice profMessage(uint8_t protocol, std::vector<ShardNum> dest, bool world) {
  Message m;
  m.idrec = kProfMsg;
  if (world) (void)m.SetProtocolToWorld(protocol, 1);
  else if (!dest.empty()) (void)m.SetProtocolTo(protocol, GetRegion(dest));
  else (void)m.SetProtocolToLocal(protocol);
  m.Data = Chunk(types::Bytes(5, 7));
  return encodeMessage(m);
}

TEST(SendProfile, KeysByRoutingKind) {
  (void)DebugBindString(kProfMsg, "MSG_TEST_PROFILE");
  struct Case {
    DataSlice msg;
    const char* key;
  };
  // Decoded below as a node of shard 2: {2} stays inside, {3} leaves, and {2, 3} counts as inter
  // because one target lies outside. The last case is too malformed to decode.
  const Case cases[] = {
      {profMessage(PROTOCOL_BROADCAST, {2}, false), "intra_MSG_TEST_PROFILE(B)"},
      {profMessage(PROTOCOL_BROADCAST, {3}, false), "inter_MSG_TEST_PROFILE(B)"},
      {profMessage(PROTOCOL_BROADCAST, {2, 3}, false), "inter_MSG_TEST_PROFILE(B)"},
      {profMessage(PROTOCOL_BROADCAST, {}, true), "world_MSG_TEST_PROFILE(B)"},
      {profMessage(PROTOCOL_PEER_DIRECT, {}, false), "1peer_MSG_TEST_PROFILE(P)"},
      {profMessage(PROTOCOL_ANSWER, {}, false), "1peer_MSG_TEST_PROFILE(A)"},
      {DataSlice::Copy(types::Bytes{1, 2, 3}), "unknown_invalid_data"},
  };
  for (const Case& c : cases) {
    auto [key, size] = ProfileKeyOf(c.msg, 2);
    EXPECT_EQ(key, c.key);
    // The size is the whole encoded message, not just the five body bytes, and undecodable input
    // still reports its full length, here 3.
    EXPECT_EQ(size, c.msg.Len()) << c.key;
  }
}

TEST(SendProfile, RealSendsAreCountedOnBothSidesOnlyWhileOn) {
  (void)DebugBindString(kProfMsg, "MSG_TEST_PROFILE");
  for (const bool on : {true, false}) {
    // Declared first in the round, so it is destroyed last: the switch and maps are reset only
    // after both sides and the network are gone.
    ProfileOn sw(on);
    auto fnet = pxnet::FakeNet::Make(7);
    testing::Side a, b;
    a.at = pxnet::testing::Addr(1, 4400);
    b.at = pxnet::testing::Addr(2, 4400);
    a.sock = std::move(fnet->Open(a.at)).value();
    b.sock = std::move(fnet->Open(b.at)).value();
    testing::PreparePair(a, b);
    ASSERT_FALSE(a.net.Connect(0, a.id, a.pk, a.sk, 0));
    ASSERT_FALSE(b.net.Connect(0, b.id, b.pk, b.sk, 0));
    // Both facades must have seen the connection before anything is sent.
    ASSERT_TRUE(pxnet::testing::Eventually([&] { return a.facade.Connects(b.id) == 1 && b.facade.Connects(a.id) == 1; },
                                           std::chrono::seconds(60)));
    // Aimed at shard 0, so the intra_ key expected on both sides needs both nodes to be in shard
    // 0.
    const DataSlice intra = profMessage(PROTOCOL_BROADCAST, {0}, false);
    const DataSlice direct = profMessage(PROTOCOL_PEER_DIRECT, {}, false);
    ASSERT_FALSE(a.net.SendToPeer(b.id, false, {intra, direct, intra}));
    // Waiting for all three deliveries keeps the map checks from running ahead of the traffic.
    ASSERT_TRUE(pxnet::testing::Eventually([&] { return b.facade.Received().size() == 3; }, std::chrono::seconds(30)));
    (void)a.net.Disconnect();
    (void)b.net.Disconnect();

    using Map = std::map<std::string, int64_t>;
    // Two intra messages and one direct give counts 2 and 1. With the switch off the maps must be
    // empty, not merely hold zeros.
    const Map wantCount = on ? Map{{"intra_MSG_TEST_PROFILE(B)", 2}, {"1peer_MSG_TEST_PROFILE(P)", 1}} : Map{};
    const Map wantSize = on ? Map{{"intra_MSG_TEST_PROFILE(B)", 2 * intra.Len()},
                                  {"1peer_MSG_TEST_PROFILE(P)", direct.Len()}}
                            : Map{};
    {
      std::lock_guard g(MtxSendToPeer);
      EXPECT_EQ(G_countSendToPeer, wantCount) << on;
      EXPECT_EQ(G_sizeSendToPeer, wantSize) << on;
    }
    std::lock_guard g(MtxOnRecvPeer);
    EXPECT_EQ(G_countOnRecvPeer, wantCount) << on;
    EXPECT_EQ(G_sizeOnRecvPeer, wantSize) << on;
  }
}

}  // namespace
}  // namespace qc::network::peerxnet
