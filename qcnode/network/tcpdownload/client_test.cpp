/*
 * Exercises the download client's configuration file, its refusals and its rule of one callback
 * per request. Some tests use a client that was never started, so requests stay where SendRequest
 * put them and can be counted. The others start it and use TdPump to drive it, with a loopback
 * server or none, until TdOutcome has recorded a callback. Where a test sets an address without
 * saving it, SetIpPort follows Start, because Start overwrites the address.
 */
#include <filesystem>
#include <fstream>

#include "network/tcpdownload/tcpdownload_test.h"

namespace qc::network::tcpdownload::testing {
namespace {

// The process id keeps test processes that run at the same time from sharing a file.
std::string clTempPath(const std::string& name) {
  return ::testing::TempDir() + "/tdcl_" + std::to_string(::getpid()) + "_" + name;
}

TEST(TcpDownloadClient, ConfigurationFileIsReadLineByLine) {
  struct Case {
    const char* text;
    std::string addr;
    types::ShardNum shard;
  };
  // A negative shard becomes 0 and a missing second line gives 0. A second line that is empty or
  // no number rejects the whole file, address included, so the default address and shard -1
  // remain.
  const std::vector<Case> cases = {
      {"0.0.0.0:11800\n-3\n", "0.0.0.0:11800", 0},
      {"10.1.2.3:11800\n5\n", "10.1.2.3:11800", 5},
      {"10.1.2.3:11800\r\n6\r\n", "10.1.2.3:11800", 6},
      {"10.1.2.3:11800\n", "10.1.2.3:11800", 0},
      {"10.1.2.3:11800\n4\nextra\nlines\n", "10.1.2.3:11800", 4},
      {"10.1.2.3:11800\nx\n", "default:1", -1},
      {"10.1.2.3:11800\n\n", "default:1", -1},
      {"", "default:1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = clTempPath("cfg");
    {
      std::ofstream f(path, std::ios::binary);
      f << c.text;
    }
    TcpDownloadClient cli;
    cli.SetConfigPath(path);
    // A true Error is a failure. Start succeeds even for the cases whose file is refused.
    ASSERT_FALSE(cli.Start("default:1"));
    EXPECT_EQ(cli.GetIpPort(), c.addr);
    EXPECT_EQ(cli.GetShardNum(), c.shard);
    cli.Close();
    ASSERT_FALSE(cli.DeleteConfigFile());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(cli.DeleteConfigFile());  // a missing file is no error
  }
}

// A client restarted from its saved configuration still knows the server's
// key and so accepts its replies.
TEST(TcpDownloadClient, SavedConfigurationKeepsTheServerKey) {
  // The server must be started before its address is saved, since port 0 lets the system choose
  // the port.
  const types::FlexKeyPair key = TdNodeKey();
  TcpDownloadServer srv;
  srv.SetIpPort("127.0.0.1:0");
  srv.SetNodeKey(key.pk, key.sk);
  srv.SetHandler([&](const Bytes& k, const Bytes& req) { return srv.SendReply(k, req); });
  ASSERT_FALSE(srv.Start());
  const std::string path = clTempPath("saved");
  {
    // This client is never started: saving needs only the path and SetIpPort, and closing it does
    // nothing.
    TcpDownloadClient first;
    first.SetConfigPath(path);
    first.SetIpPort("127.0.0.1:" + std::to_string(srv.ListenPort()), 3, key.pk, true);
  }
  TcpDownloadClient cli;
  cli.SetConfigPath(path);
  ASSERT_FALSE(cli.Start("default:1"));
  // Shard 3 can only come from the file, as the fallback would give -1.
  EXPECT_EQ(cli.GetShardNum(), 3);
  TdOutcome o;
  ASSERT_FALSE(cli.SendRequest({5, 5, 5}, 3, false, 5 * types::TimeSecond, o.OnReply(), o.OnTimeout()));
  ASSERT_TRUE(TdPump([&] { return o.Done(); }, &srv, &cli));
  EXPECT_EQ(o.replies, 1);
  EXPECT_EQ(o.body, (Bytes{5, 5, 5}));
  std::filesystem::remove(path);
}

// A request for shard -1 is refused whatever the client knows, and a known shard must equal the
// asked one. A client with shard -1 accepts shard 4, and worldInfo skips both checks.
TEST(TcpDownloadClient, ShardChecksRefuseAtOnce) {
  struct Case {
    types::ShardNum known;
    types::ShardNum asked;
    bool world;
    bool refused;
  };
  const std::vector<Case> cases = {
      {-1, -1, false, true}, {1, 2, false, true}, {1, -1, false, true},
      {1, 1, false, false},  {-1, 4, false, false}, {1, -1, true, false}, {1, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.known << " " << c.asked << " " << c.world);
    TcpDownloadClient cli;  // not started: nothing is sent
    cli.SetIpPort("127.0.0.1:1", c.known, {}, false);
    TdOutcome o;
    ASSERT_FALSE(cli.SendRequest({1}, c.asked, c.world, 5 * types::TimeSecond, o.OnReply(), o.OnTimeout()));
    EXPECT_EQ(o.timeouts, c.refused ? 1 : 0);
    // An accepted request waits in the table; a refused one never entered it.
    EXPECT_EQ(cli.PendingCount(), c.refused ? 0u : 1u);
  }
}

TEST(TcpDownloadClient, FullQueueRefusesOnceAndForgetsTheRequest) {
  TcpDownloadClient cli(2);  // not started: the queue is not drained
  TdOutcome o[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(cli.SendRequest({uint8_t(i)}, 0, false, 5 * types::TimeSecond, o[i].OnReply(), o[i].OnTimeout()));
  EXPECT_EQ(o[0].timeouts + o[1].timeouts, 0);
  // The queue holds two, so the third request is told at once, without any CheckReqData call. Its
  // entry is erased again, which leaves two pending.
  EXPECT_EQ(o[2].timeouts, 1);
  EXPECT_EQ(cli.PendingCount(), 2u);
}

// Both requests have the same bytes and so the same key; the second entry takes the place of the
// first together with its callbacks.
TEST(TcpDownloadClient, SameRequestTwiceOnlyTheSecondHearsBack) {
  const types::FlexKeyPair key = TdNodeKey();
  TcpDownloadServer srv;
  srv.SetIpPort("127.0.0.1:0");
  srv.SetNodeKey(key.pk, key.sk);
  srv.SetHandler([&](const Bytes& k, const Bytes&) { return srv.SendReply(k, Bytes{1, 9}); });
  ASSERT_FALSE(srv.Start());
  TcpDownloadClient cli;
  cli.SetConfigPath(clTempPath("twice"));
  ASSERT_FALSE(cli.Start("default:1"));
  cli.SetIpPort("127.0.0.1:" + std::to_string(srv.ListenPort()), 0, key.pk, false);
  TdOutcome first, second;
  ASSERT_FALSE(cli.SendRequest({8, 8}, 0, false, 2 * types::TimeSecond, first.OnReply(), first.OnTimeout()));
  ASSERT_FALSE(cli.SendRequest({8, 8}, 0, false, 2 * types::TimeSecond, second.OnReply(), second.OnTimeout()));
  EXPECT_LE(cli.PendingCount(), 1u);
  // An empty table as well as a finished second request shows that no entry is left which could
  // still call the first one's callbacks.
  ASSERT_TRUE(TdPump([&] { return second.Done() && cli.PendingCount() == 0; }, &srv, &cli));
  EXPECT_EQ(second.replies, 1);
  EXPECT_EQ(first.replies + first.timeouts, 0);
}

// A refused dial, an address without a port and a limit of zero must all look the same to the
// caller: one onTimeout and no onReply.
TEST(TcpDownloadClient, FailuresReachOnTimeoutOnce) {
  // A port with nobody listening: bind one, note it, close it.
  uint16_t deadPort = 0;
  {
    Result<std::unique_ptr<TcpListener>> l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    deadPort = (*l)->Port();
  }
  struct Case {
    const char* name;
    std::string addr;
    types::TimeDuration limit;
  };
  const std::vector<Case> cases = {
      {"nobody listens", "127.0.0.1:" + std::to_string(deadPort), 2 * types::TimeSecond},
      {"no port", "127.0.0.1", 2 * types::TimeSecond},
      {"limit of zero", "127.0.0.1:" + std::to_string(deadPort), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpDownloadClient cli;
    cli.SetConfigPath(clTempPath("fail"));
    ASSERT_FALSE(cli.Start("default:1"));
    cli.SetIpPort(c.addr, 0, TdNodeKey().pk, false);
    TdOutcome o;
    ASSERT_FALSE(cli.SendRequest({6}, 0, false, c.limit, o.OnReply(), o.OnTimeout()));
    ASSERT_TRUE(TdPump([&] { return o.Done(); }, nullptr, &cli));
    // Further polls must not repeat the callback, since the entry is deleted after the first
    // delivery.
    for (int i = 0; i < 5; ++i) cli.CheckReqData();
    EXPECT_EQ(o.timeouts, 1);
    EXPECT_EQ(o.replies, 0);
  }
}

TEST(TcpDownloadClient, RequestAfterCloseFails) {
  TcpDownloadClient cli;
  cli.SetConfigPath(clTempPath("closed"));
  ASSERT_FALSE(cli.Start("default:1"));
  cli.Close();
  TdOutcome o;
  // worldInfo is true, so the shard checks cannot be what refuses the request; the closed queue
  // does, and onTimeout runs inside the call.
  ASSERT_FALSE(cli.SendRequest({1}, 0, true, types::TimeSecond, o.OnReply(), o.OnTimeout()));
  EXPECT_EQ(o.timeouts, 1);
}

}  // namespace
}  // namespace qc::network::tcpdownload::testing
