#include "vmengine/evmengine/vmprotocol/fasttrack.h"

#include <gtest/gtest.h>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine::vmprotocol {
namespace {

// Records every exchange the fast-track code starts, so a test can play the
// other side by calling the recorded callbacks.
struct RecordingFtNet final : INetFacadeFT {
  struct query {
    MsgType id = 0;
    std::optional<TicketID> ticket;  // set for SendQueryByTicket
    Bytes msg;
    FnOnReturn onReturn;
    FnOnExpire onExpire;
  };
  struct ftSend {
    TicketID ticket{};
    Bytes msg;
    FnOnReceiveByTicket onReceive;
    FnOnTicketExpireWev onExpire;
  };
  std::vector<query> queries;
  std::vector<ftSend> ftSends;
  std::vector<Bytes> replies;
  std::vector<std::pair<TicketID, bool>> ticketHandlers;  // ticket, set (false: removed)
  NodeID id{};

  static Bytes write(const IMarshal* m) {
    types::Buffer b;
    if (m) {
      EXPECT_FALSE(m->Marshal(b));
    }
    return b.Take();
  }
  Error BindTransitAtDeparture(const TicketID&, const network::EndpointData&) override { return {}; }
  Error FtSendByTicketIM(const TicketID& t, const IMarshal* msg, TimeDuration, TimeDuration, FnOnReceiveByTicket r,
                         FnOnTicketExpireWev e) override {
    ftSends.push_back({t, write(msg), std::move(r), std::move(e)});
    return {};
  }
  Error FtSendNoReplyByTicket(const TicketID&) override { return {}; }
  const NodeID& GetID() override { return id; }
  LocalTime GetLocalTime() override { return 0; }
  PeerRef GetPID() override { return nullptr; }
  uint32_t GetTraceTagForNextQuery() override { return 0; }
  bool IsSelectedForTask(ByteView, int, bool) override { return true; }
  Result<network::RequestData> MakeRequestDataAtDeparture() override { return Bytes{0xDE, 0xAD}; }
  uint32_t NewTraceTagForNextQuery() override { return 0; }
  std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const network::RequestData&,
                                                            network::FnOnTransitReady) override {
    return {TicketID{}, true, Error{}};
  }
  Error SendAnswer(const ReplyKey&, const IMarshal*) override { return {}; }
  Error SendQuery(MsgType qid, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    queries.push_back({qid, std::nullopt, write(msg), std::move(r), std::move(e)});
    return {};
  }
  Error SendQueryByTicket(const TicketID& t, MsgType qid, const IMarshal* msg, FnOnReturn r,
                          FnOnExpire e) override {
    queries.push_back({qid, t, write(msg), std::move(r), std::move(e)});
    return {};
  }
  Error SendReply(const ReplyKey&, const IMarshal* msg, FnOnReturn, FnOnExpire) override {
    replies.push_back(write(msg));
    return {};
  }
  Error SetTicketHandler(const TicketID& t, TimeDuration, TimeDuration, FnOnReceiveByTicket r,
                         FnOnTicketExpireWev e) override {
    ticketHandlers.emplace_back(t, r || e);
    return {};
  }
  Error SkipReply(const ReplyKey&, Error err) override { return err; }
};

Bytes replyWithTransit(const VPublicKey& pk, const TicketID& t) {
  msgVPKeyTicket r;
  r.vpKey = pk;
  r.ticket = t;
  r.transitData = Bytes{1, 2, 3};
  types::Buffer b;
  EXPECT_FALSE(r.Marshal(b));
  return b.Take();
}

TEST(VmFasttrack, KeyTicketRecordSize) {
  msgVPKeyTicket r;
  r.vpKey[0] = 2;
  r.ticket[0] = 1;
  types::Buffer b;
  ASSERT_FALSE(r.Marshal(b));
  const Bytes w = b.Take();
  ASSERT_EQ(w.size(), 68u);
  EXPECT_EQ(w[0], 166);
  EXPECT_EQ(w[66], 0);
  EXPECT_EQ(w[67], 0);
  EXPECT_EQ(node::protocol::getFasttrackExtendTime(605).Nanoseconds(), 0);
}

TEST(VmFasttrack, DetailSignatureIsCheckedWithTheNamedKey) {
  const types::VKeyPair caller = TestVKeyPair(), other = TestVKeyPair();
  const Bytes rmsgData = replyWithTransit(TestVKeyPair().pk, TicketID{});
  auto detailWith = [&](const VSign& s) {
    msgVSignDetail d;
    d.sign = s;
    d.detail = Bytes{0x44};
    types::Buffer b;
    EXPECT_FALSE(d.Marshal(b));
    return b.Take();
  };
  int proceeded = 0;
  node::protocol::protocoldef::FnRecvReply proceed = [&](int64_t qid, ByteView d, WaitEvent, const ResponsePtr&) {
    EXPECT_NE(qid, 0);
    EXPECT_EQ(Bytes(d.begin(), d.end()), Bytes{0x44});
    ++proceeded;
    return Error{};
  };
  struct Case {
    const char* name;
    Result<VSign> sig;
    bool ok;
  };
  const Case cases[] = {
      {"right key", signVmFasttrackReply(&caller.sk, rmsgData), true},
      {"other key", signVmFasttrackReply(&other.sk, rmsgData), false},
      // a signature over the raw reply bytes (no context) is not accepted
      {"raw bytes", types::SignByValidationKey(&caller.sk, rmsgData), false},
      {"other reply", signVmFasttrackReply(&caller.sk, replyWithTransit(caller.pk, TicketID{})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.sig.ok());
    proceeded = 0;
    Error err = processReqSendAnswer(9, nullptr, caller.pk, 0, proceed, detailWith(*c.sig), rmsgData, WaitEvent{},
                                     nullptr);
    EXPECT_EQ(bool(err), !c.ok);
    EXPECT_EQ(proceeded, c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(util::cerrors::ErrCode(err), 78);
      EXPECT_EQ(err.text().rfind("invalid vmfasttrack select sign", 0), 0u) << err.text();
    }
  }
}

TEST(VmFasttrack, HolderKeepsAcceptedRouteAndRetriesOnce) {
  RecordingFtNet net;
  TicketHolder holder;
  const types::VKeyPair me = TestVKeyPair(), peer = TestVKeyPair();
  network::MarshalWrapper ask(Bytes{0x61}), detail(Bytes{0x62});
  std::vector<int64_t> answeredQids, expiredQids;
  auto onRet = [&](int64_t qid, ByteView, WaitEvent, const ResponsePtr&) {
    answeredQids.push_back(qid);
    return Error{};
  };
  auto onExp = [&](int64_t qid, int, int, int, WaitEvent) { expiredQids.push_back(qid); };

  // 1: a fresh query; the reply names route T and transit data
  ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(41, 1, &net, &me.sk, 605, &ask, &detail, onRet, onExp));
  ASSERT_EQ(net.queries.size(), 1u);
  EXPECT_FALSE(net.queries[0].ticket);
  TicketID T{};
  T[0] = 1;
  T[4] = 0x7E;
  const Bytes rep = replyWithTransit(peer.pk, T);
  ReplyKey rk;
  rk.ID = 605;
  ASSERT_FALSE(net.queries[0].onReturn(rk, nullptr, rep, WaitEvent{}));
  // a second reply with selectCount 1 is ignored
  ASSERT_FALSE(net.queries[0].onReturn(rk, nullptr, replyWithTransit(peer.pk, TicketID{}), WaitEvent{}));
  ASSERT_EQ(net.ftSends.size(), 1u);
  EXPECT_EQ(net.ftSends[0].ticket, T);
  {  // the detail is signed over the reply's exact bytes, under the context
    msgVSignDetail d;
    types::BytesReader r(net.ftSends[0].msg);
    ASSERT_FALSE(d.Unmarshal(r));
    EXPECT_TRUE(verifyVmFasttrackReply(me.pk, rep, d.sign));
    EXPECT_EQ(d.detail, Bytes{0x62});
  }
  EXPECT_TRUE(holder.openTicket().IsEmpty());
  net.ftSends[0].onReceive(T, Bytes{0x99}, WaitEvent{});
  EXPECT_EQ(answeredQids, std::vector<int64_t>{41});
  EXPECT_EQ(holder.openTicket(), T);
  ASSERT_FALSE(net.ticketHandlers.empty());
  EXPECT_EQ(net.ticketHandlers.back(), (std::pair<TicketID, bool>{T, false}));  // handler removed

  // 2: the next query goes by T and empties the holder; it expires unanswered
  ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(42, 1, &net, &me.sk, 605, &ask, &detail, onRet, onExp));
  ASSERT_EQ(net.queries.size(), 2u);
  ASSERT_TRUE(net.queries[1].ticket);
  EXPECT_EQ(*net.queries[1].ticket, T);
  EXPECT_TRUE(holder.openTicket().IsEmpty());
  net.queries[1].onExpire(0, 0, WaitEvent{});
  // retried once as a fresh query with the same query id
  ASSERT_EQ(net.queries.size(), 3u);
  EXPECT_FALSE(net.queries[2].ticket);
  EXPECT_EQ(net.queries[2].id, 605);
  net.queries[1].onExpire(0, 0, WaitEvent{});  // a second expiry starts nothing more
  EXPECT_EQ(net.queries.size(), 3u);
  net.queries[2].onExpire(0, 0, WaitEvent{});
  EXPECT_EQ(expiredQids, std::vector<int64_t>{42});

  // 3: fresh again
  ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(43, 1, &net, &me.sk, 605, &ask, &detail, onRet, onExp));
  ASSERT_EQ(net.queries.size(), 4u);
  EXPECT_FALSE(net.queries[3].ticket);
}

TEST(VmFasttrack, ReplierAnswersOverTheQueryTicket) {
  RecordingFtNet net;
  const types::VKeyPair host = TestVKeyPair(), caller = TestVKeyPair();
  TicketID T{};
  T[0] = 1;
  T[2] = 5;
  ReplyKey key;
  key.ID = 605;
  key.Ticket = std::make_shared<const TicketID>(T);
  int proceeded = 0;
  ASSERT_FALSE(ReplyFasttrack(&net, nullptr, Bytes{}, host.pk, caller.pk, key,
                              [&](ByteView, WaitEvent, const ResponsePtr&) {
                                ++proceeded;
                                return Error{};
                              }));
  ASSERT_EQ(net.replies.size(), 1u);
  msgVPKeyTicket r;
  types::BytesReader rd(net.replies[0]);
  ASSERT_FALSE(r.Unmarshal(rd));
  EXPECT_EQ(r.ticket, T);
  EXPECT_TRUE(r.transitData.empty());
  EXPECT_EQ(r.vpKey, host.pk);
  ASSERT_EQ(net.ticketHandlers.size(), 1u);
  EXPECT_EQ(net.ticketHandlers[0].first, T);
  EXPECT_EQ(proceeded, 0);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmprotocol
