// Sync elements, sync requests on both channels and the server-address
// query.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "network/protocol/protocol_test.h"
#include "network/protocol/tcpsync.h"
#include "util/cerrors/cerrors.h"

namespace qc::network::protocol {
namespace {

using namespace qc::network::protocol::testing;

// String() names the set bits from the highest down and joins them with " | ", so 0x41 reads as
// 0x40 (seDirectory) before 0x01 (seApplySyncedData). A bit without a name is printed as its
// decimal value, as 0x80000 becomes 524288, and does not stop the lower bits from being named.
TEST(SyncElements, TextForms) {
  struct Row {
    uint32_t v;
    const char* text;
  };
  const Row rows[] = {
      {0, "(none)"},
      {0x20, "seAccounts"},
      {0x60, "seDirectory | seAccounts"},
      {0x41, "seDirectory | seApplySyncedData"},
      {0x80000, "524288 - UnknownSyncElement"},
      {0x80001, "524288 - UnknownSyncElement | seApplySyncedData"},
      {0x40000, "seWait5Sec"},
  };
  for (const Row& r : rows) EXPECT_EQ(SyncElements(r.v).String(), r.text) << r.v;
}

// IsWaitingPeers() compares the whole value instead of testing bits, so 0x20400, which has two
// bits set, is not a waiting value. The second half checks that Clear removes just the bits it is
// given.
TEST(SyncElements, WaitingPeersIsAnEqualityTest) {
  EXPECT_TRUE(SeWaitForAnyPeers.IsWaitingPeers());
  EXPECT_TRUE(SeWaitForIntraPeers.IsWaitingPeers());
  EXPECT_FALSE(SyncElements(0x20400).IsWaitingPeers());
  EXPECT_FALSE(SyncElements(0).IsWaitingPeers());
  SyncElements s;
  s.Set(SeAccounts | SeDirectory);
  s.Clear(SeDirectory);
  EXPECT_EQ(s, SeAccounts);
}

TEST(SyncRequestBody, RoundTripAndGuards) {
  auto k = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(k.ok());
  auto body = encodeMsgRequestSync(403, Bytes(40, 1), Bytes{7, 8}, &k->sk);
  ASSERT_TRUE(body.ok());
  auto d = decodeMsgRequestSync(*body);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->id, 403);
  EXPECT_EQ(d->msgd, (Bytes{7, 8}));
  // The decoder hands back the signed bytes next to the signature, so a caller can check them
  // without encoding the request again.
  EXPECT_TRUE(types::VerifyByValidationKey(&k->pk, d->signedData, &d->sign));
  // Every proper prefix has to be refused, from the empty body to one that lacks the last
  // signature byte. This covers cuts inside the id, the length fields, both records and the
  // signature.
  for (size_t cut = 0; cut < body->size(); ++cut)
    EXPECT_FALSE(decodeMsgRequestSync(ByteView(*body).first(cut)).ok()) << cut;
  // Without a key the encoder fails instead of producing an unsigned body.
  EXPECT_FALSE(encodeMsgRequestSync(403, Bytes(40, 1), {}, nullptr).ok());
}

constexpr MsgType kTsSync = network::MSG_USER + 62;
constexpr MsgType kTsIp = network::MSG_USER + 63;

// Node 0 asks, node 1 answers sync requests; node 1 also runs a bulk
// download server on loopback that node 0's client knows.
struct TsFixture {
  PtCluster c;
  SyncConnHolder conn;
  network::tcpdownload::TcpDownloadServer srv;
  network::tcpdownload::TcpDownloadClient cli;
  int proceeded = 0;
  int bulkRequests = 0;
  std::vector<Error> replyErrors;
  int asked = 0;

  explicit TsFixture(bool withBulk) {
    // The order of the Add calls fixes the roles: index 0 is the requester and index 1 the
    // responder.
    c.Add();
    c.Add();
    // every node knows the id; only node 1 serves
    SetSyncQueryHandler(c.nodes[0]->f.get(), kTsSync, types::TimeDuration(10 * kSec), 0, false, nullptr, nullptr);
    SetSyncQueryHandler(c.nodes[1]->f.get(), kTsSync, types::TimeDuration(10 * kSec), 0, false, nullptr,
                        [this](const ReplyKey& k, const PeerRef& p, ByteView d) -> Error { return onQuery(k, p, d); });
    c.Settle();
    if (!withBulk) return;
    auto nk = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    EXPECT_TRUE(nk.ok());
    // Port 0 lets the system choose a free port, so the client can be pointed at the server only
    // after Start(), when ListenPort() is known.
    srv.SetIpPort("127.0.0.1:0");
    srv.SetNodeKey(nk->pk, nk->sk);
    srv.SetHandler([this](const Bytes& key, const Bytes& req) -> Error {
      // Counted before the request is handled, so the number means requests delivered over the
      // bulk channel, including those that are then declined.
      ++bulkRequests;
      return ReceiveSyncRequest(c.nodes[1]->f.get(), key, req, &srv);
    });
    // An Error converts to true on failure, so EXPECT_FALSE around a call means that it has to
    // succeed.
    EXPECT_FALSE(srv.Start());
    cli.SetConfigPath(::testing::TempDir() + "/np_tscfg");
    EXPECT_FALSE(cli.Start("127.0.0.1:1"));
    cli.SetIpPort("127.0.0.1:" + std::to_string(srv.ListenPort()), 0, nk->pk, false);
    conn.SetTcpClient(&cli);
  }
  ~TsFixture() {
    // A destructor body runs before any member is destroyed, so both ends are closed while the
    // cluster and the counters that their callbacks reach through this still exist.
    srv.Close();
    cli.Close();
  }
  // Requests from both channels arrive here, since ReceiveSyncRequest passes a bulk body to the
  // handler registered for its id. The query is read first, and what follows it goes to
  // ReplySyncRequest as requester data, together with the caller key named in the query. The
  // callback answers with 0xC0 followed by the detail, so a detail of 0x55 comes back as C0 55 and
  // proves that it reached the responder.
  Error onQuery(const ReplyKey& k, const PeerRef& peer, ByteView d) {
    testing::PtQuery q;
    types::BytesReader r(d);
    auto [reqData, err] = UnmarshalWithReqData(r, q);
    if (err) return err;
    PtNode& me = *c.nodes[1];
    Error e = ReplySyncRequest(me.f.get(), peer, nullptr, reqData, me.keys.pk, q.caller, k,
                               [this](ByteView detail, WaitEvent, const ResponsePtr& resp) -> Error {
                                 ++proceeded;
                                 Bytes a{0xC0};
                                 a.insert(a.end(), detail.begin(), detail.end());
                                 network::MarshalWrapper w(a);
                                 return resp->SendResponse({}, &w, nullptr, nullptr);
                               });
    if (e) replyErrors.push_back(e);
    return e;
  }
  struct Out {
    std::vector<Bytes> answers;
    std::vector<int> steps;
  };
  // The query always names node 0's key as the caller, while signer can replace the key that
  // signs. Passing another key therefore gives a request whose signature does not match its
  // caller. out is captured by reference and has to outlive the request.
  Error Ask(Out& out, const VSecretKey* signer = nullptr) {
    PtNode& me = *c.nodes[0];
    testing::PtQuery q;
    q.caller = me.keys.pk;
    // The counter gives each request of one fixture different bytes: the first body is 1, the
    // second 2.
    q.body = Bytes{static_cast<uint8_t>(++asked)};
    network::MarshalWrapper detail(Bytes{0x55});
    return conn.SendSyncRequest_SelectFirstN(
        1, me.f.get(), nullptr, signer ? signer : &me.keys.sk, kTsSync, false, &q, &detail,
        [&out](ByteView d, WaitEvent) -> Error {
          out.answers.emplace_back(d.begin(), d.end());
          return {};
        },
        [&out](int step, int, int, WaitEvent) { out.steps.push_back(step); });
  }
  // Polls the bulk-download ends and moves the bus clock until done.
  void Pump(const std::function<bool()>& done) {
    // Sockets need real time while the bus has a clock of its own, so the loop is bounded by both
    // 20 real seconds and 4000 passes, which is 200 seconds of bus time at 50 ms each. Running out
    // is not reported here; the caller's checks after Pump have to notice it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < end; ++i) {
      srv.ProcessReceive();
      cli.CheckReqData();
      c.bus.Advance(50 * kMs);
      c.Settle(1);
      if (done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST(SyncRequest, BulkDownloadAnswerCarriesTheDetail) {
  TsFixture x(true);
  TsFixture::Out out;
  {
    Error askErr = x.Ask(out);
    ASSERT_FALSE(askErr) << askErr.text();
  }
  x.Pump([&] { return !out.answers.empty(); });
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_EQ(out.answers[0], (Bytes{0xC0, 0x55}));
  EXPECT_EQ(x.bulkRequests, 1);
  EXPECT_EQ(x.proceeded, 1);
  EXPECT_EQ(x.c.nodes[1]->net->transits, 0);  // the fast track was not used
}

// The fallback signs with the same foreign key, so the fast track cannot rescue the request and it
// ends in the expiry callback. The first recorded error belongs to the bulk attempt, and proceeded
// stays 0 because the signature is checked before the callback runs.
TEST(SyncRequest, BulkDownloadRequestWithAForeignSignatureIsDeclined) {
  TsFixture x(true);
  auto other = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(other.ok());
  TsFixture::Out out;
  ASSERT_FALSE(x.Ask(out, &other->sk));
  // declined on the bulk channel, then again on the fast track
  x.Pump([&] { return !out.steps.empty(); });
  EXPECT_TRUE(out.answers.empty());
  EXPECT_EQ(x.proceeded, 0);
  EXPECT_EQ(x.bulkRequests, 1);
  ASSERT_FALSE(x.replyErrors.empty());
  EXPECT_EQ(util::cerrors::ErrCode(x.replyErrors[0]), 78);
}

TEST(SyncRequest, ObserverDeclinesOnEveryChannel) {
  TsFixture x(true);
  // Changes the role that node 1 sees for itself in its precheck info; the fixture is otherwise
  // the one that answers in the bulk test above.
  x.c.nodes[1]->f->GetPrecheckInfo([](network::PrecheckInfo& p) { p.Host[23] = 6; });
  TsFixture::Out out;
  {
    Error askErr = x.Ask(out);
    ASSERT_FALSE(askErr) << askErr.text();
  }
  x.Pump([&] { return !out.steps.empty(); });
  EXPECT_TRUE(out.answers.empty());
  // The requester hears of one expiry, at step 0, for the request as a whole and not one per
  // channel.
  EXPECT_EQ(out.steps, (std::vector<int>{0}));
  EXPECT_EQ(x.bulkRequests, 1);
  EXPECT_EQ(x.proceeded, 0);
}

TEST(SyncRequest, SwitchOffTakesTheFastTrack) {
  // Declared before the fixture, the switch object outlives it, so setup, request and teardown all
  // run with the switch off. Client and server are still configured, which shows that the switch
  // alone decides the channel.
  PtSwitch off(types::TF_USE_TCP_DOWNLOAD, false);
  {
    TsFixture x(true);
    TsFixture::Out out;
    {
    Error askErr = x.Ask(out);
    ASSERT_FALSE(askErr) << askErr.text();
  }
    x.Pump([&] { return !out.answers.empty(); });
    ASSERT_EQ(out.answers.size(), 1u);
    EXPECT_EQ(out.answers[0], (Bytes{0xC0, 0x55}));
    EXPECT_EQ(x.bulkRequests, 0);
    EXPECT_EQ(x.c.nodes[1]->net->transits, 1);
  }
}

TEST(SyncRequest, ClientThatRefusesFallsBackAtOnce) {
  TsFixture x(true);
  // the client's server serves another shard: the request is refused
  x.cli.SetIpPort("127.0.0.1:" + std::to_string(x.srv.ListenPort()), 3, {}, false);
  TsFixture::Out out;
  {
    Error askErr = x.Ask(out);
    ASSERT_FALSE(askErr) << askErr.text();
  }
  x.Pump([&] { return !out.answers.empty(); });
  ASSERT_EQ(out.answers.size(), 1u);
  // The server is still listening on that port, so a count of 0 shows that the client refused
  // before anything reached it.
  EXPECT_EQ(x.bulkRequests, 0);
}

// The responder is at round 10 and answers one round to either side: 9, 10 and 11 pass, 8 and 12
// do not. Shard 0 and shard -1 are answered, shard 2 is not.
TEST(ServerAddressQuery, RoundWindowAndShard) {
  struct Row {
    ShardNum shard;
    RoundNum round;
    bool answered;
  };
  const Row rows[] = {{0, 9, true},  {0, 10, true}, {0, 11, true},
                      {0, 8, false}, {0, 12, false}, {-1, 10, true}, {2, 10, false}};
  PtCluster c;
  c.Add();
  c.Add();
  network::tcpdownload::TcpDownloadServer srv;
  // The server is never started; the answer is just the address set here.
  srv.SetIpPort("127.0.0.9:7000");
  c.F(0).SetQueryHandler(kTsIp, types::TimeDuration(20 * kSec), 0, false, network::GetWholeDataKey, nullptr,
                         nullptr);
  c.F(1).SetQueryHandler(kTsIp, types::TimeDuration(20 * kSec), 0, false, network::GetWholeDataKey, nullptr,
                         [&](const ReplyKey& k, const PeerRef&, ByteView m) -> Error {
                           return OnReceiveRequestTcpDownloadServerIP(&c.F(1), 10, k, m, &srv);
                         });
  c.Settle();
  for (const Row& r : rows) {
    std::vector<std::string> got;
    msgReqTcpDownloadServerIP q;
    q.shard = r.shard;
    q.round = r.round;
    Error se = (c.F(0).SendQuery(kTsIp, &q,
                                  [&](const ReplyKey&, const PeerRef&, ByteView m, WaitEvent) -> Error {
                                    msgReplyTcpDownloadServerIP a;
                                    types::BytesReader rd(m);
                                    if (Error e = a.Unmarshal(rd)) return e;
                                    got.push_back(a.ipAddr);
                                    return {};
                                  },
                                  nullptr));
    // Sending succeeds for the declined rows too. A refusal shows only as a reply that never
    // comes, hence the count of got below.
    ASSERT_FALSE(se) << se.text();
    c.Settle();
    EXPECT_EQ(got.size(), r.answered ? 1u : 0u) << r.shard << " " << r.round;
    if (!got.empty()) {
      EXPECT_EQ(got[0], "127.0.0.9:7000");
    }
  }
  // RequestTcpDownloadServerIP asks for the local shard at the given round.
  std::string ip;
  ASSERT_FALSE(RequestTcpDownloadServerIP(&c.F(0), kTsIp, 10,
                                          [&](const std::string& s, WaitEvent) -> Error {
                                            ip = s;
                                            return {};
                                          },
                                          nullptr));
  c.Settle();
  EXPECT_EQ(ip, "127.0.0.9:7000");
}

TEST(ServerAddressQuery, AnswerIsKeptInMemoryOnly) {
  const std::string cfg = ::testing::TempDir() + "/np_ipcfg";
  // Removes what an earlier run may have left, as otherwise the missing file at the end would
  // prove nothing.
  std::remove(cfg.c_str());
  network::tcpdownload::TcpDownloadClient cli;
  cli.SetConfigPath(cfg);
  ASSERT_FALSE(cli.Start("127.0.0.1:1"));
  SyncConnHolder h;
  h.SetTcpClient(&cli);
  h.UpdateTcpDownloadServerIP("127.0.0.5:99", 4);
  EXPECT_EQ(cli.GetIpPort(), "127.0.0.5:99");
  EXPECT_EQ(cli.GetShardNum(), 4);
  FILE* f = std::fopen(cfg.c_str(), "r");
  EXPECT_EQ(f, nullptr);
  if (f) std::fclose(f);
  cli.Close();
}

}  // namespace
}  // namespace qc::network::protocol
