// Tickets in the facade: handlers and their expiry, ticket payload kinds,
// queries over fast tracks, and what a channel member may not do.
#include <gtest/gtest.h>

#include "network/facade_test.h"

namespace qc::network {
namespace {

// The query id shared by the tests below. The nodes must register a handler under it for a query
// to be delivered and for its key to be computed.
constexpr MsgType kTkQry = MSG_USER + 50;

// The first byte sets the kind, as KindChecks shows: 1 is a fast track, 2 a channel and 3 counts
// as both. The second byte tells apart tickets of one kind.
TicketID tkTicket(uint8_t kind, uint8_t n) {
  TicketID t{};
  t[0] = kind;
  t[1] = n;
  t[31] = 0x77;
  return t;
}

// Nodes are all added with the same shard arguments, and endpoint i belongs to the i-th node
// added. Raw goes past the facade, so the caller supplies the kind byte itself and can send
// payloads that the facade would never build.
struct TkCluster {
  BusCluster c;
  NetFacade& Add() { return c.Add(0, 1); }
  // Sends raw ticket bytes from endpoint i.
  void Raw(size_t i, const TicketID& t, Bytes b) { ASSERT_FALSE(c.eps[i]->SendByTicket(t, DataSlice::FromBytes(b))); }
};

TEST(Tickets, KindChecks) {
  TkCluster k;
  NetFacade& f = k.Add();
  auto noop = [](const TicketID&, WaitEvent) {};
  struct Row {
    uint8_t first;
    const char* fasttrack;  // error of SetFasttrackHandler, "" for none
    const char* channel;
  };
  // Kind 3 passes both checks. Such a ticket still does not count as two-party in tickets.cpp,
  // where a fast track must not be a channel as well.
  for (const Row& r : {Row{1, "", "non channel ticket"}, Row{2, "non fasttrack ticket", ""}, Row{3, "", ""}}) {
    SCOPED_TRACE(r.first);
    EXPECT_EQ(f.SetFasttrackHandler(tkTicket(r.first, 1), 0, 0, nullptr, noop).text(), r.fasttrack);
    EXPECT_EQ(f.SetChannelHandler(tkTicket(r.first, 2), nullptr, noop).text(), r.channel);
  }
}

// Each row has an expiry of 5 s and an extension of 2 s. Traffic at 4 s moves the deadline to 4 +
// 2 = 6 s; without traffic it stays at 5 s.
TEST(Tickets, ExpiryIsExtendedByIncomingTraffic) {
  struct Row {
    const char* name;
    int64_t incomingAt;  // -1: no traffic
    int64_t expiresAt;
  };
  for (const Row& r : {Row{"no traffic", -1, 5 * kSec}, Row{"traffic at 4 s", 4 * kSec, 6 * kSec}}) {
    SCOPED_TRACE(r.name);
    TkCluster k;
    NetFacade& a = k.Add();
    k.Add();
    const TicketID t = tkTicket(1, 5);
    k.c.bus.BindTicket(t, {k.c.eps[0], k.c.eps[1]});
    k.c.Settle();
    std::vector<int64_t> expired;
    const LocalTime start = k.c.bus.Now();
    ASSERT_FALSE(a.FtSendByTicket(
        t, Bytes{1}, TimeDuration(5 * kSec), TimeDuration(2 * kSec), nullptr,
        [&](const TicketID&, WaitEvent) { expired.push_back(k.c.bus.Now() - start); }));
    // The steps of 250 ms hit 4, 5 and 6 s exactly, so the recorded times can be compared for
    // equality. The traffic is reported after the clock has moved and before the facade runs, so
    // the extension counts from exactly 4 s.
    for (int64_t now = 0; now < 10 * kSec; now += 250 * kMs) {
      k.c.bus.Advance(250 * kMs);
      if (r.incomingAt >= 0 && now + 250 * kMs == r.incomingAt) k.c.bus.ReportIncoming(k.c.eps[0], t);
      k.c.Settle(1);
    }
    // The loop goes on to 10 s, so a second expiry from a leftover alarm would show up here.
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0], r.expiresAt);
  }
}

// Two nodes with the same query handler, which passes each query to onQuery. That is looked up at
// the time of the call, so a test can set it after construction; until then queries are taken
// without a reply. The handlers keep a pointer to this object, so it must stay where it was built.
struct TkQuery {
  TkCluster k;
  NetFacade* a = nullptr;
  NetFacade* b = nullptr;
  std::function<Error(NetFacade& self, const ReplyKey&)> onQuery;
  TkQuery() {
    a = &k.Add();
    b = &k.Add();
    for (NetFacade* f : {a, b})
      f->SetQueryHandler(kTkQry, 20 * kSec, 0, false, nullptr, nullptr,
                         [this, f](const ReplyKey& key, const PeerRef&, ByteView) -> Error {
                           return onQuery ? onQuery(*f, key) : Error();
                         });
    k.c.Settle();
  }
};

TEST(Tickets, QueriesOverAFastTrack) {
  struct Row {
    const char* name;
    bool answer;
  };
  for (const Row& r : {Row{"answered", true}, Row{"declined", false}}) {
    SCOPED_TRACE(r.name);
    TkQuery q;
    const TicketID t = tkTicket(1, 9);
    q.k.c.bus.BindTicket(t, {q.k.c.eps[0], q.k.c.eps[1]});
    // A needs a handler for the ticket even though it expects no direct payload:
    // processTicketEvents drops events, a close of a query among them, for a ticket that has none.
    ASSERT_FALSE(q.a->SetFasttrackHandler(t, 0, 0, nullptr, [](const TicketID&, WaitEvent) {}));
    std::vector<ReplyKey> seenByB;
    q.onQuery = [&](NetFacade& self, const ReplyKey& key) -> Error {
      seenByB.push_back(key);
      // SkipReply is the decline. It differs from returning no error without an answer, which
      // would leave A waiting for the expiry.
      if (!r.answer) return self.SkipReply(key, Error());
      MarshalWrapper w(Bytes{0x5A});
      return self.SendAnswer(key, &w);
    };
    std::vector<Bytes> answers;
    std::vector<std::pair<int, int>> expiries;
    MarshalWrapper p(Bytes{3, 1});
    ASSERT_FALSE(q.a->SendQueryByTicket(
        t, kTkQry, &p,
        [&](const ReplyKey&, const PeerRef&, ByteView d, WaitEvent) -> Error {
          answers.emplace_back(d.begin(), d.end());
          return {};
        },
        [&](int n, int rq, WaitEvent) { expiries.emplace_back(n, rq); }));
    q.k.c.Settle();
    ASSERT_EQ(seenByB.size(), 1u);
    // The reply key names the ticket the query came by, which is how the answer finds its way back
    // without a shard address.
    ASSERT_NE(seenByB[0].Ticket, nullptr);
    EXPECT_EQ(*seenByB[0].Ticket, t);
    if (r.answer) {
      EXPECT_EQ(answers, (std::vector<Bytes>{Bytes{0x5A}}));
      EXPECT_TRUE(expiries.empty());
    } else {
      // The decline closes the asker's context at once, long before its
      // 20 s expiry.
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(expiries, (std::vector<std::pair<int, int>>{{0, 0}}));
    }
    // Runs past the 20 s expiry. A declined query must not expire a second time, and an answered
    // one may report its end at most once.
    q.k.c.Run(21 * kSec, kSec);
    EXPECT_LE(expiries.size(), 1u);
  }
}

// Three nodes share a channel, and the third tries to end what belongs to the first. The same
// close and a notice are then sent over a fast track, to show which of them count there and why.
TEST(Tickets, AChannelMemberCannotExpireATicketOrCloseAQuery) {
  TkQuery q;
  NetFacade& m = q.k.Add();  // the third member
  m.SetQueryHandler(kTkQry, 20 * kSec, 0, false, nullptr, nullptr, nullptr);
  q.k.c.Settle();
  const TicketID ch = tkTicket(2, 3);
  q.k.c.bus.BindTicket(ch, {q.k.c.eps[0], q.k.c.eps[1], q.k.c.eps[2]});
  int chExpired = 0;
  // With this handler registered, the ticket events have something to act on. Without it they
  // would be dropped for that reason, and the checks below would prove nothing about channels.
  ASSERT_FALSE(q.a->SetChannelHandler(ch, nullptr, [&](const TicketID&, WaitEvent) { ++chExpired; }));
  std::vector<ReplyKey> seen;
  q.onQuery = [&](NetFacade&, const ReplyKey& key) -> Error {
    // The query is recorded and left unanswered, so A's context stays open and could be closed by
    // mistake.
    seen.push_back(key);
    return {};
  };
  int qExpired = 0;
  MarshalWrapper p(Bytes{8});
  ASSERT_FALSE(q.a->SendQueryByTicket(ch, kTkQry, &p, nullptr, [&](int, int, WaitEvent) { ++qExpired; }));
  q.k.c.Settle();
  ASSERT_FALSE(seen.empty());
  const Digest key = *seen[0].Key;

  // The third member tells everyone "no reply" and closes A's query.
  ASSERT_FALSE(m.FtSendNoReplyByTicket(ch));
  // Built by hand in the layout of sendExplicitCloseQueryByTicket: the kind, the id with its high
  // byte first, then the key. The key is the true one of A's open query, so only the rule about
  // tickets can stop the close.
  Bytes close{FTM_CLOSE_QUERY, static_cast<uint8_t>(kTkQry >> 8), static_cast<uint8_t>(kTkQry & 0xFF)};
  close.insert(close.end(), key.begin(), key.end());
  q.k.Raw(2, ch, close);
  q.k.c.Settle();
  // onReceiveByTicket queues neither message, because a channel ticket is not two-party. The
  // handler and the query are both untouched.
  EXPECT_EQ(chExpired, 0);
  EXPECT_TRUE(q.a->HasTicketHandler(ch));
  EXPECT_EQ(qExpired, 0);

  // Over a fast track the other end may do both; a close names only a query
  // asked over that very ticket.
  const TicketID ft = tkTicket(1, 4);
  q.k.c.bus.BindTicket(ft, {q.k.c.eps[0], q.k.c.eps[1]});
  int ftExpired = 0;
  ASSERT_FALSE(q.a->SetFasttrackHandler(ft, 0, 0, nullptr, [&](const TicketID&, WaitEvent) { ++ftExpired; }));
  // This time the close passes the two-party check and reaches the lookup. The query's context is
  // found, but it was sent over ch and not over ft, so it stays open.
  q.k.Raw(1, ft, close);
  q.k.c.Settle();
  EXPECT_EQ(qExpired, 0);  // asked over the channel, not over this track
  ASSERT_FALSE(q.b->FtSendNoReplyByTicket(ft));
  q.k.c.Settle();
  // The handler was set without any expiry, so only the notice from B can have ended it.
  EXPECT_EQ(ftExpired, 1);
  EXPECT_FALSE(q.a->HasTicketHandler(ft));
}

TEST(Tickets, ReceivedPayloadsAndDispatchedMessages) {
  TkCluster k;
  NetFacade& a = k.Add();
  NetFacade& b = k.Add();
  k.c.Settle();
  const TicketID t = tkTicket(1, 7);
  k.c.bus.BindTicket(t, {k.c.eps[0], k.c.eps[1]});
  std::vector<Bytes> got;
  ASSERT_FALSE(b.SetFasttrackHandler(t, 0, 0, [&](const TicketID&, ByteView d, WaitEvent) {
    got.emplace_back(d.begin(), d.end());
  }, nullptr));
  std::vector<Bytes> atA;
  ASSERT_FALSE(a.SetFasttrackHandler(t, 0, 0, [&](const TicketID&, ByteView d, WaitEvent) {
    atA.emplace_back(d.begin(), d.end());
  }, nullptr));
  int handled = 0;
  b.SetQueryHandler(kTkQry, 20 * kSec, 0, false, nullptr, nullptr, [&](const ReplyKey&, const PeerRef&, ByteView) {
    ++handled;
    return Error();
  });
  // The second send carries no data but still has its kind byte, so B's handler sees an empty
  // payload. The raw message of no bytes has no kind and is refused, which is why two entries are
  // expected and not three.
  ASSERT_FALSE(a.SendByTicket(t, Bytes{1, 2, 3}));
  ASSERT_FALSE(a.SendByTicket(t, Bytes{}));
  k.Raw(0, t, Bytes{});      // zero length: dropped
  k.Raw(0, t, Bytes{9, 1});  // unknown kind: dropped
  k.c.Settle();
  EXPECT_EQ(got, (std::vector<Bytes>{Bytes{1, 2, 3}, Bytes{}}));

  // A query for another shard is not delivered; the asker is told to close it.
  auto send = [&](MessagePtr m) {
    Bytes raw{FTM_DISPATCH};
    DataSlice enc = encodeMessage(*m);
    for (const Chunk& c : enc.Chunks()) raw.insert(raw.end(), c.View().begin(), c.View().end());
    k.Raw(0, t, raw);
    k.c.Settle();
  };
  MessagePtr other = *a.MakeMessage(kTkQry, Bytes{4, 4}, a.GetMsgOriginID());
  // The destination holds shard 1 only while B is in shard 0, so B answers with a close instead of
  // calling its handler. It can compute the key because it has a handler for this id.
  ASSERT_FALSE(other->SetProtocolTo(PROTOCOL_QUERY, GetSingleRegion(1)));
  send(other);
  EXPECT_EQ(handled, 0);
  // (A's handler receives the close as an event for the ticket; it has no
  // context for it, so nothing more happens.)
  MessagePtr peer = *a.MakeMessage(kTkQry, Bytes{5}, 0);
  send(peer);  // protocol 0: dropped
  MessagePtr old = *a.MakeMessage(kTkQry, Bytes{6}, a.GetMsgOriginID());
  ASSERT_FALSE(old->SetProtocolTo(PROTOCOL_QUERY, GetSingleRegion(0)));
  // The message is right in all but its age, so the drop can only come from the time limit. Set
  // back by 31 minutes, it must be past that limit.
  old->createTimeInMin -= 31;
  send(old);  // too old
  EXPECT_EQ(handled, 0);
  MessagePtr fresh = *a.MakeMessage(kTkQry, Bytes{7}, a.GetMsgOriginID());
  ASSERT_FALSE(fresh->SetProtocolTo(PROTOCOL_QUERY, GetSingleRegion(0)));
  // The counterpart to the drops above: a query of the same kind with a current time and the right
  // shard does arrive, so the handler was working all along.
  send(fresh);
  EXPECT_EQ(handled, 1);
}

// A broadcast over a ticket reaches the other members with the ticket, and
// the sender's own handler (without a ticket) only when it has callSelf or
// the one-shot force flag is set.
TEST(Tickets, BroadcastOverATicket) {
  TkCluster k;
  NetFacade& a = k.Add();
  NetFacade& b = k.Add();
  k.c.Settle();
  const TicketID t = tkTicket(1, 9);
  k.c.bus.BindTicket(t, {k.c.eps[0], k.c.eps[1]});
  constexpr MsgType kSelf = MSG_USER + 51, kPlain = MSG_USER + 52;
  struct Seen {
    MsgType id;
    bool withTicket;
    Bytes data;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> atA, atB;
  // Makes a handler that notes id, body and whether a ticket came along. It holds a reference to
  // the given vector, which must outlive the facade's use of the handler.
  auto record = [](std::vector<Seen>& into) {
    return [&into](const MessagePtr& m, const TicketID* tk) -> Error {
      const ByteView d = m->Data.View();
      into.push_back(Seen{m->GetID(), tk != nullptr, Bytes(d.begin(), d.end())});
      return {};
    };
  };
  a.SetMessageHandlerTicket(kSelf, 0, true, false, record(atA));
  a.SetMessageHandlerTicket(kPlain, 0, false, false, record(atA));
  b.SetMessageHandlerTicket(kSelf, 0, false, false, record(atB));
  b.SetMessageHandlerTicket(kPlain, 0, false, false, record(atB));

  MarshalWrapper one(Bytes{1}), two(Bytes{2}), three(Bytes{3});
  ASSERT_FALSE(a.BroadcastByTicketIM(t, kSelf, &one));
  ASSERT_FALSE(a.BroadcastByTicketIM(t, kPlain, &two));
  k.c.Settle();
  // A's own copy comes without a ticket, since it never travelled. The kPlain message is missing
  // because that handler was registered without callSelf.
  EXPECT_EQ(atA, (std::vector<Seen>{{kSelf, false, Bytes{1}}}));
  EXPECT_EQ(atB, (std::vector<Seen>{{kSelf, true, Bytes{1}}, {kPlain, true, Bytes{2}}}));

  // Forced: the next send only.
  atA.clear();
  a.SetForceSelfCallForNextBQ();
  ASSERT_FALSE(a.BroadcastByTicketIM(t, kPlain, &three));
  // Sent without setting the flag again. If the flag outlived the first send, the body 1 would
  // appear next to the 3 in the check below.
  ASSERT_FALSE(a.BroadcastByTicketIM(t, kPlain, &one));
  k.c.Settle();
  EXPECT_EQ(atA, (std::vector<Seen>{{kPlain, false, Bytes{3}}}));

  // The message as it goes out: protocol 1, no destination, own shard as origin.
  auto m = *a.MakeMessage(kPlain, Bytes{4}, 0);
  ASSERT_FALSE(a.BroadcastByTicket(t, m));
  EXPECT_EQ(m->GetProtocol(), PROTOCOL_BROADCAST);
  EXPECT_FALSE(m->HasDest());
  // A null message and a null body are both refused with code 45, the one sendBQRAMessageByTicket
  // gives for a null message.
  EXPECT_EQ(a.BroadcastByTicket(t, nullptr).code(), 45);
  EXPECT_EQ(a.BroadcastByTicketIM(t, kPlain, nullptr).code(), 45);
}

// The force flag makes the very next broadcast or query reach this node's
// own handler of that id, on every send path, and is used up by it.
TEST(Tickets, ForcedSelfCallOnEverySendPath) {
  // A has one neighbour in its own shard and one node in shard 1. That makes the paths aimed at
  // the other shard real ones, where A is not among the receivers and only the flag can bring the
  // message to it.
  BusCluster c;
  NetFacade& a = c.Add(0, 2);
  (void)c.Add(0, 2);
  (void)c.Add(1, 2);
  c.Settle();
  const TicketID t = tkTicket(1, 10);
  c.bus.BindTicket(t, {c.eps[0], c.eps[1]});
  constexpr MsgType kB = MSG_USER + 53, kQ = MSG_USER + 54;
  int own = 0, ownQueries = 0;
  a.SetMessageHandler(kB, 0, false, false, [&](const MessagePtr&) -> Error { return ++own, Error(); });
  a.SetQueryHandler(kQ, 20 * kSec, 0, false, nullptr, nullptr,
                    [&](const ReplyKey&, const PeerRef&, ByteView) { return ++ownQueries, Error(); });
  Bitset other = GetSingleRegion(1);
  uint8_t n = 0;
  // Each message gets a new body, so no two broadcasts in this test carry the same bytes.
  auto msg = [&]() { return *a.MakeMessage(kB, Bytes{++n}, 0); };
  MarshalWrapper q(Bytes{9});
  struct Path {
    const char* name;
    std::function<Error()> send;
    bool query;
  };
  const std::vector<Path> paths = {
      {"Broadcast", [&] { return a.Broadcast(msg()); }, false},
      {"BroadcastToShard other", [&] { return a.BroadcastToShard(1, msg()); }, false},
      {"BroadcastToShardSet other", [&] { return a.BroadcastToShardSet(&other, msg()); }, false},
      {"BroadcastToWorld", [&] { return a.BroadcastToWorld(msg()); }, false},
      {"BroadcastByTicket", [&] { return a.BroadcastByTicket(t, msg()); }, false},
      {"SendQuery", [&] { return a.SendQuery(kQ, &q, nullptr, nullptr); }, true},
      {"SendQueryToShard other", [&] { return a.SendQueryToShard(1, kQ, &q, nullptr, nullptr); }, true},
      {"SendQueryToWorld", [&] { return a.SendQueryToWorld(kQ, &q, nullptr, nullptr); }, true},
      {"SendQueryByTicket", [&] { return a.SendQueryByTicket(t, kQ, &q, nullptr, nullptr); }, true},
  };
  // Every path sends three times: without the flag, with it, and without it again. The counters
  // start at 0 for each path, so one path cannot hide an error in another.
  for (const Path& p : paths) {
    own = ownQueries = 0;
    ++q.Body[0];  // a new query key each time
    ASSERT_FALSE(p.send()) << p.name;
    c.Settle();
    EXPECT_EQ(own + ownQueries, 0) << p.name << ": not forced";
    ++q.Body[0];
    a.SetForceSelfCallForNextBQ();
    ASSERT_FALSE(p.send()) << p.name;
    c.Settle();
    EXPECT_EQ(p.query ? ownQueries : own, 1) << p.name << ": forced";
    EXPECT_EQ(p.query ? own : ownQueries, 0) << p.name;
    ++q.Body[0];
    ASSERT_FALSE(p.send()) << p.name;
    c.Settle();
    // The counters are not reset after the forced send, so the total of 1 means that the third
    // send added nothing.
    EXPECT_EQ(own + ownQueries, 1) << p.name << ": the flag is used up";
  }
}

TEST(Tickets, ExpiryCallbackSeesAShardChange) {
  TkCluster k;
  NetFacade& a = k.Add();
  k.Add();
  k.c.Settle();
  const TicketID t = tkTicket(1, 6);
  k.c.bus.BindTicket(t, {k.c.eps[0], k.c.eps[1]});
  std::vector<bool> changed;
  // The wait event is part of the handler made here, before the shard changes. The callback gets
  // that same event at expiry and can tell that its node has moved since.
  ASSERT_FALSE(a.SetFasttrackHandler(t, 0, 0, nullptr,
                                     [&](const TicketID&, WaitEvent w) { changed.push_back(w.IsShardChanged()); }));
  a.SetLocalShard(1, 1);
  // The handler has no expiry, so the notice from the other node is used to end it.
  ASSERT_FALSE(k.c.fs[1]->FtSendNoReplyByTicket(t));
  k.c.Settle();
  EXPECT_EQ(changed, (std::vector<bool>{true}));
}

TEST(Channels, KindTraitsAndMemberVerifiers) {
  TkCluster k;
  NetFacade& f = k.Add();
  // Makes a verifier that counts its calls and gives a fixed verdict. The counts show which
  // verifier was asked, even where two of them would give the same answer.
  auto verifier = [](int* calls, bool verdict) {
    return [calls, verdict](ChMemberID, const Bytes&, const Bytes&, FnVerifyAnswer r) {
      ++*calls;
      r(verdict);
    };
  };
  int kindCalls = 0, ownCalls = 0;
  f.SetChannelKindTrait(CHKIND_VMENGINE_MANAGER, TimeDuration(7200 * kSec), verifier(&kindCalls, true));
  f.SetChannelKindTrait(CHKIND_RS_COMMITTEE, TimeDuration(0), verifier(&kindCalls, true));
  struct ExpRow {
    ChannelKind kind;
    int64_t want;
  };
  // Three cases: a set expiry is kept at 7200 s, an expiry of 0 becomes the default of 180 s, and
  // a kind that was never set gives the same 180 s.
  for (const ExpRow& r : {ExpRow{CHKIND_VMENGINE_MANAGER, 7200 * kSec}, ExpRow{CHKIND_RS_COMMITTEE, 180 * kSec},
                          ExpRow{CHKIND_TEST, 180 * kSec}}) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(NetFacadeTestPeer::channelExpire(f, r.kind).ns, r.want);
  }
  FacadeNetworkReceiver rcv(&f);
  const TicketID ch = tkTicket(2, 1);
  std::vector<bool> answers;
  auto ask = [&](bool inCallThread, ChannelKind kind, const TicketID& t) {
    rcv.OnVerifyChannelMember(inCallThread, kind, t, 7, Bytes{1}, [&](bool ok) { answers.push_back(ok); }, Bytes{});
  };
  // The channel's own verifier wins over the kind's.
  f.SetChannelInstanceMemberVerifierFunction(ch, verifier(&ownCalls, false));
  ask(true, CHKIND_VMENGINE_MANAGER, ch);
  EXPECT_EQ(answers, (std::vector<bool>{false}));
  // The kind's verifier would have said yes. It was not asked at all, so a refusal by the
  // channel's own verifier is final.
  EXPECT_EQ(kindCalls, 0);
  // From a network task: answered at the next tick only.
  ask(false, CHKIND_VMENGINE_MANAGER, tkTicket(2, 2));
  // The answer count is still 1 because the question is only queued; Process then runs it, and the
  // kind's verifier answers true for this channel, which has none of its own.
  EXPECT_EQ(answers.size(), 1u);
  (void)f.Process();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  // Neither verifier: false.
  ask(true, CHKIND_TEST, tkTicket(2, 3));
  EXPECT_EQ(answers.back(), false);
  // Removing a handler that is not there removes the channel's verifier.
  ASSERT_FALSE(f.SetChannelHandler(ch, nullptr, nullptr));
  // The same question as the first one now gets the opposite answer, since only the kind's
  // verifier is left. ownCalls staying at 1 confirms that the channel's verifier is gone.
  ask(true, CHKIND_VMENGINE_MANAGER, ch);
  EXPECT_EQ(answers.back(), true);
  EXPECT_EQ(ownCalls, 1);
}

}  // namespace
}  // namespace qc::network
