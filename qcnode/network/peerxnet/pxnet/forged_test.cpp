// Datagrams that anyone can send: floods of forged datagrams leave the
// warning list, the ban table and the log bounded, and a data frame whose
// unauthenticated fields were changed is dropped and counted without
// resetting its connection.
#include <gtest/gtest.h>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/peerxnet/pxnet/pxnet_fuzz.h"
#include "util/warntext/warntext.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using fuzzing::FuzzSession;
namespace warntext = qc::util::warntext;

TEST(ForgedDatagrams, FloodLeavesWarningsBansAndLogBounded) {
  testing::EnvGuard env;
  FuzzSession fs;  // a manager with a ready, keyed session to its peer
  ASSERT_TRUE(fs.ok());
  fs.conn->Status = udpx::CS_ACTIVE;
  std::atomic<types::LocalTime> now{1'000'000'000'000};
  fs.mgr->Now = [&now] { return now.load(); };
  (void)warntext::GetWarnText();
  netsub::prober::utils::testing::LogCapture logs;

  const size_t count = 200000, sources = 50000;
  const int64_t step = testing::MSEC;  // 200 s in all
  uint64_t envelopeFailures = 0;
  for (size_t i = 0; i < count; i++) {
    const size_t k = i % sources;
    const UDPAddr from{types::Bytes{127, uint8_t(1 + (k >> 16)), uint8_t(k >> 8), uint8_t(k)}, int(1024 + k % 60000)};
    const testing::ForgedDatagram d = testing::MakeForgedDatagram(i, FuzzSession::PEER_CONN_ID, fs.session->SessionId);
    envelopeFailures += d.envelopeFailure;
    fs.mgr->processDatagram(d.data, from);
    now += step;
  }

  // Nothing was answered and nobody banned.
  EXPECT_TRUE(fs.net->Written().empty());
  EXPECT_EQ(fs.mgr->BannedCount(), 0u);
  EXPECT_EQ(fs.mgr->FailingAddrCount(), 0u);
  EXPECT_EQ(fs.mgr->UnprovenEnvelopeFailures(), envelopeFailures);
  // The warning list holds no more than its bound.
  const std::vector<std::string> warns = warntext::GetWarnText();
  EXPECT_FALSE(warns.empty());
  EXPECT_LE(warns.size(), warntext::MAX_WARN_TEXTS + 1);
  // Lines: at most DROP_LINES_PER_INTERVAL reports per interval, each with
  // at most one line about those left out.
  const size_t intervals = size_t(int64_t(count) * step / DROP_LINE_INTERVAL) + 1;
  const size_t lines = logs.Lines().size();
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, 2 * DROP_LINES_PER_INTERVAL * intervals);
  EXPECT_GT(fs.mgr->SuppressedLines(), count / 2);
  // The live session still takes its peer's frames.
  EXPECT_FALSE(fs.conn->Removed.load());
  const types::Bytes payload{1, 2, 3};
  fs.mgr->processDatagram(fs.DataFrame(0, 1, 0, 1, payload), fs.peer);
  std::deque<AssembledMsg> got = fs.TakeAssembled();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Total, payload);
}

// The frame hash covers the frame header, not the data-frame header: a copy
// of a genuine frame with its message id or packet index changed passes it.
// Such a frame disagrees with the frames the window holds; it is dropped and
// counted, the connection stays (at its address), and the genuine frames
// still make the message.
TEST(ForgedDatagrams, FrameThatDisagreesIsDroppedAndCounted) {
  testing::EnvGuard env;
  struct F {
    uint8_t num;
    uint32_t msgId, packetIdx, packetCount;
  };
  // A message of three packets in frames 0, 1 and 2.
  const F g0{0, 10, 0, 3}, g1{1, 10, 1, 3}, g2{2, 10, 2, 3};
  struct Case {
    const char* what;
    F held, forged;
  } cases[] = {
      {"a held frame's copy with another message id", g1, {1, 11, 1, 3}},
      {"another message id than the frame after it", g2, {1, 11, 1, 3}},
      {"another packet index than the frame before it", g1, {2, 10, 5, 3}},
      {"another packet count than the frame before it", g1, {2, 10, 2, 4}},
  };
  const UDPAddr attacker = fuzzing::FuzzAddr(9);
  for (const Case& c : cases) {
    FuzzSession fs;
    ASSERT_TRUE(fs.ok());
    auto send = [&](const F& f, const UDPAddr& from) {
      fs.mgr->processDatagram(
          fs.DataFrame(f.num, f.msgId, f.packetIdx, f.packetCount, types::Bytes(4, uint8_t(f.num + 1))), from);
    };
    send(c.held, fs.peer);
    send(c.forged, fs.peer);
    send(c.forged, attacker);
    EXPECT_EQ(fs.mgr->DisagreeingFrames(), 2u) << c.what;
    EXPECT_FALSE(fs.conn->Removed.load()) << c.what;
    EXPECT_EQ(fs.conn->GetAddrStr(), fs.peer.String()) << c.what;
    EXPECT_TRUE(fs.TakeAssembled().empty()) << c.what;
    for (const F& f : {g0, g1, g2}) send(f, fs.peer);
    std::deque<AssembledMsg> got = fs.TakeAssembled();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].Total, (types::Bytes{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3})) << c.what;
    EXPECT_EQ(fs.mgr->DisagreeingFrames(), 2u) << c.what;
    EXPECT_FALSE(fs.conn->Removed.load()) << c.what;
  }
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
