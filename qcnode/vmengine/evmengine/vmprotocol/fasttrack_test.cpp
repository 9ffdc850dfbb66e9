/*
 * Plays requester and replier of the fast-track exchange against an in-memory double of the
 * network, with no transport, clock or thread. A test starts an exchange, then takes the handlers
 * the double has stored and calls them by hand, so replies, details, answers and expiries arrive
 * in exactly the order under test. Messages are marshaled during the call and kept as bytes, which
 * lets a test decode them and check signatures over what was really sent. Many stored handlers
 * refer to locals of the test, so the double, the holder and the captured variables have to live
 * in one scope.
 */
#include "vmengine/evmengine/vmprotocol/fasttrack.h"

#include <gtest/gtest.h>

#include <map>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine::vmprotocol {
namespace {

// Records every exchange the fast-track code starts, so a test can play the
// other side by calling the recorded callbacks.
struct RecordingFtNet final : INetFacadeFT {
  // One outgoing query. Fresh queries and queries by ticket go into the same list, so an index is
  // the order of sending across both kinds.
  struct query {
    MsgType id = 0;
    std::optional<TicketID> ticket;  // set for SendQueryByTicket
    Bytes msg;
    FnOnReturn onReturn;
    FnOnExpire onExpire;
  };
  // A message sent over a ticket route, with the handlers for its answer and its expiry. The
  // durations passed to the call are not kept, so nothing expires until a test calls onExpire.
  struct ftSend {
    TicketID ticket{};
    Bytes msg;
    FnOnReceiveByTicket onReceive;
    FnOnTicketExpireWev onExpire;
  };
  // A reply with its own handlers, because a reply can itself be replied to: the replier awaits
  // the signed detail there, and the requester awaits the answer there when the reply had no
  // transit data.
  struct reply {
    ReplyKey key;
    Bytes msg;
    FnOnReturn onReturn;
    FnOnExpire onExpire;
  };
  // What PrepareTransitAtArrival answers; with `ready` it calls the
  // transit-ready handler from inside the call, otherwise keeps it.
  struct arrival {
    // Returned in the tuple, unlike readyTicket, which is passed to the handler.
    TicketID ticket{};
    // With this default, a replier test that leaves arrive alone and uses a key without a ticket
    // runs the self-call path.
    bool selfCall = true;
    Error err;
    bool ready = false;
    TicketID readyTicket{};
    Bytes transit;
    Error readyErr;
  };
  std::vector<query> queries;
  std::vector<ftSend> ftSends;
  // Filled together with replyCalls, so one index names the same reply in both.
  std::vector<Bytes> replies;
  std::vector<reply> replyCalls;
  // Keeps removals as well as registrations in call order, so back() is the latest change.
  std::vector<std::pair<TicketID, bool>> ticketHandlers;  // ticket, set (false: removed)
  // The last receiver given per ticket. A removal does not erase the entry, so this tells what was
  // registered at some time, not what is active now.
  std::map<TicketID, FnOnReceiveByTicket> ticketReceivers;
  std::vector<std::pair<TicketID, Bytes>> binds;
  std::vector<Error> skips;
  arrival arrive;
  // Stays empty when arrive.ready is set, since the handler has then already run.
  network::FnOnTransitReady transitReady;
  NodeID id{};

  // Encodes at once, because the recorded entry is read after the call, when the message object
  // may be gone. A null message gives empty bytes.
  static Bytes write(const IMarshal* m) {
    types::Buffer b;
    if (m) {
      // An Error converts to true when it holds a failure, so EXPECT_FALSE is the check for
      // success here and in the tests below.
      EXPECT_FALSE(m->Marshal(b));
    }
    return b.Take();
  }
  Error BindTransitAtDeparture(const TicketID& t, const network::EndpointData& d) override {
    binds.emplace_back(t, Bytes(d.begin(), d.end()));
    return {};
  }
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
                                                            network::FnOnTransitReady ready) override {
    if (arrive.ready) {
      // Runs before the tuple is returned, so the code under test must cope with the transit being
      // ready before it has seen the result of its own call.
      ready(arrive.readyTicket, arrive.transit, arrive.readyErr);
    } else {
      transitReady = std::move(ready);
    }
    return {arrive.ticket, arrive.selfCall, arrive.err};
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
  Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    replies.push_back(write(msg));
    // Copies the bytes just stored instead of marshaling again, so both lists hold the same
    // message; replies has to be filled first.
    replyCalls.push_back({key, replies.back(), std::move(r), std::move(e)});
    return {};
  }
  Error SetTicketHandler(const TicketID& t, TimeDuration, TimeDuration, FnOnReceiveByTicket r,
                         FnOnTicketExpireWev e) override {
    // Either handler counts as set; only a call with both empty is recorded as a removal.
    ticketHandlers.emplace_back(t, r || e);
    if (r) ticketReceivers[t] = r;
    return {};
  }
  // Gives back the error it was handed, so a skip without a reason reads as success. Empty errors
  // are recorded too, which lets a test tell a quiet skip from a failed one.
  Error SkipReply(const ReplyKey&, Error err) override {
    skips.push_back(err);
    return err;
  }
};

// Encodes the record a replier sends. Empty transit data has a meaning of its own: it makes the
// requester send its detail through the reply path and not over the ticket.
Bytes replyWith(const VPublicKey& pk, const TicketID& t, const Bytes& transit) {
  msgVPKeyTicket r;
  r.vpKey = pk;
  r.ticket = t;
  r.transitData = transit;
  types::Buffer b;
  EXPECT_FALSE(r.Marshal(b));
  return b.Take();
}

// Gives a different ticket for each n. Byte 0 is 1 whatever n is, so no result equals the zero
// ticket that stands for no route.
TicketID ticketOf(uint8_t n) {
  TicketID t{};
  t[0] = 1;
  t[1] = n;
  return t;
}

// A requester's signed detail for the reply bytes.
Bytes signedDetail(const types::VKeyPair& caller, ByteView replyBytes, const Bytes& detail) {
  // replyBytes must be the very bytes the replier sent, since the replier computes the digest from
  // its own reply before it proceeds.
  auto sig = signVmFasttrackReply(&caller.sk, replyBytes);
  EXPECT_TRUE(sig.ok());
  msgVSignDetail d;
  // A failed Result must not be dereferenced; the expectation above has already failed the test in
  // that case.
  if (sig.ok()) d.sign = *sig;
  d.detail = detail;
  types::Buffer b;
  EXPECT_FALSE(d.Marshal(b));
  return b.Take();
}

// Malformed bytes fail the test, but the record is still returned and the checks of the calling
// test go on with what was decoded.
msgVPKeyTicket readReply(const Bytes& w) {
  msgVPKeyTicket r;
  types::BytesReader rd(w);
  EXPECT_FALSE(r.Unmarshal(rd));
  return r;
}

Bytes replyWithTransit(const VPublicKey& pk, const TicketID& t) { return replyWith(pk, t, Bytes{1, 2, 3}); }

// Pins the wire size. The type is byte 0, and bytes 66 and 67 end the record as zeros when there
// is no transit data, which leaves 65 bytes for key and ticket: 1 + 65 + 2 = 68.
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
  // 605 is the message type the other tests send, and it is expected to get no extension time.
  EXPECT_EQ(network::protocol::getFasttrackExtendTime(605).Nanoseconds(), 0);
}

TEST(VmFasttrack, DetailSignatureIsCheckedWithTheNamedKey) {
  // Each call has to yield a new pair: if caller and other were equal, the "other key" case would
  // pass the check.
  const types::VKeyPair caller = TestVKeyPair(), other = TestVKeyPair();
  const Bytes rmsgData = replyWithTransit(TestVKeyPair().pk, TicketID{});
  // The cases differ by signature alone. The detail is the same single byte, so a run of proceed
  // also shows that it was unwrapped from the record correctly.
  auto detailWith = [&](const VSign& s) {
    msgVSignDetail d;
    d.sign = s;
    d.detail = Bytes{0x44};
    types::Buffer b;
    EXPECT_FALSE(d.Marshal(b));
    return b.Take();
  };
  int proceeded = 0;
  network::protocol::protocoldef::FnRecvReply proceed = [&](int64_t qid, ByteView d, WaitEvent, const ResponsePtr&) {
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
    // The lambda counts into one shared variable, so without the reset the accepted first case
    // would still show in the refused ones.
    proceeded = 0;
    Error err = processReqSendAnswer(9, nullptr, caller.pk, 0, proceed, detailWith(*c.sig), rmsgData, WaitEvent{},
                                     nullptr);
    EXPECT_EQ(bool(err), !c.ok);
    EXPECT_EQ(proceeded, c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(util::cerrors::ErrCode(err), 78);
      // rfind with position 0 matches only at the start of the text, so whatever follows this
      // prefix may vary.
      EXPECT_EQ(err.text().rfind("invalid vmfasttrack select sign", 0), 0u) << err.text();
    }
  }
}

// Takes one holder through three queries: a fresh one that fills it, one by ticket that empties it
// and falls back, and one that finds it empty again.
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
  // Sending the detail over T is not enough to hold T; the ticket is stored only once onRet has
  // accepted the answer.
  EXPECT_TRUE(holder.openTicket().IsEmpty());
  net.ftSends[0].onReceive(T, Bytes{0x99}, WaitEvent{});
  EXPECT_EQ(answeredQids, std::vector<int64_t>{41});
  EXPECT_EQ(holder.openTicket(), T);
  // back() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(net.ticketHandlers.empty());
  EXPECT_EQ(net.ticketHandlers.back(), (std::pair<TicketID, bool>{T, false}));  // handler removed

  // 2: the next query goes by T and empties the holder; it expires unanswered
  ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(42, 1, &net, &me.sk, 605, &ask, &detail, onRet, onExp));
  ASSERT_EQ(net.queries.size(), 2u);
  ASSERT_TRUE(net.queries[1].ticket);
  EXPECT_EQ(*net.queries[1].ticket, T);
  // The ticket leaves the holder when the query is sent, not when it is answered, so another query
  // started in between could not take the same route.
  EXPECT_TRUE(holder.openTicket().IsEmpty());
  net.queries[1].onExpire(0, 0, WaitEvent{});
  // retried once as a fresh query with the same query id
  ASSERT_EQ(net.queries.size(), 3u);
  EXPECT_FALSE(net.queries[2].ticket);
  EXPECT_EQ(net.queries[2].id, 605);
  net.queries[1].onExpire(0, 0, WaitEvent{});  // a second expiry starts nothing more
  EXPECT_EQ(net.queries.size(), 3u);
  net.queries[2].onExpire(0, 0, WaitEvent{});
  // Three expiries were fired for query 42, two on the ticketed query and one on its retry, and
  // the caller hears of exactly one.
  EXPECT_EQ(expiredQids, std::vector<int64_t>{42});

  // 3: fresh again
  ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(43, 1, &net, &me.sk, 605, &ask, &detail, onRet, onExp));
  ASSERT_EQ(net.queries.size(), 4u);
  // A route that went unanswered is not put back, so query 43 has no ticket to use.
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
  // The ticket in the key selects this path. The other replier tests leave it null and so depend
  // on the transit preparation.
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
  // The answer has to wait for a detail signed by the caller, and none has arrived yet.
  EXPECT_EQ(proceeded, 0);
}

// The replier's paths for a query that did not come over a ticket: the
// network's answer to the transit preparation decides what is replied and
// where the signed detail is awaited.
TEST(VmFasttrack, ReplierPathsByTransitPreparation) {
  using arrival = RecordingFtNet::arrival;
  const TicketID T = ticketOf(7);
  struct Case {
    const char* name;
    arrival arrive;
    bool returnsError;
    bool replied;          // a reply goes out during the call
    TicketID ticket;       // the reply's ticket
    Bytes transit;         // the reply's transit data
    bool ticketHandler;    // the detail is awaited over the ticket too
    size_t skips;          // SkipReply calls
    bool skipHasError;     // the last SkipReply carries an error
  };
  // The inner braces fill arrival in member order: ticket, selfCall, err, ready, readyTicket,
  // transit, readyErr. The self-call case also returns T and an error, yet expects a zero ticket
  // and success, so selfCall outranks both.
  const Case cases[] = {
      // the request came from this node: zero ticket, no transit, success
      {"self call", {T, true, Error::Text("self"), false, {}, {}, {}}, false, true, {}, {}, false, 1, false},
      {"transit ready", {{}, false, {}, true, T, Bytes{7, 8}, {}}, false, true, T, Bytes{7, 8}, true, 0, false},
      // no transit data: no ticket handler, the reply is sent anyway
      {"empty transit", {{}, false, {}, true, T, {}, {}}, false, true, T, {}, false, 0, false},
      {"transit failed", {{}, false, {}, true, {}, {}, Error::Text("no route")}, false, true, {}, {}, false, 1, true},
      {"preparation failed", {{}, false, Error::Text("refused"), false, {}, {}, {}}, true, false, {}, {}, false, 1,
       true},
  };
  const types::VKeyPair host = TestVKeyPair(), caller = TestVKeyPair();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new double for each case, so the counts below start from zero.
    RecordingFtNet net;
    net.arrive = c.arrive;
    ReplyKey key;
    key.ID = 605;
    std::vector<std::pair<int64_t, Bytes>> proceeded;
    auto proceed = [&](int64_t qid, ByteView d, WaitEvent, const ResponsePtr&) {
      // Copied because a ByteView does not own its bytes, which may be gone after the call.
      proceeded.emplace_back(qid, Bytes(d.begin(), d.end()));
      return Error{};
    };
    // The query id 0 asks for a generated one, which is why proceed is later expected to see a
    // nonzero id.
    Error err = ReplyLongFasttrack(0, &net, nullptr, Bytes{0xDE, 0xAD}, host.pk, caller.pk, key, proceed);
    EXPECT_EQ(bool(err), c.returnsError) << err.text();
    ASSERT_EQ(net.skips.size(), c.skips);
    if (c.skips) {
      EXPECT_EQ(bool(net.skips.back()), c.skipHasError);
    }
    ASSERT_EQ(net.replyCalls.size(), c.replied ? 1u : 0u);
    // After a failed preparation nothing was sent, so there is no reply handler to try.
    if (!c.replied) continue;
    const Bytes rep = net.replyCalls[0].msg;
    const msgVPKeyTicket r = readReply(rep);
    EXPECT_EQ(r.vpKey, host.pk);
    EXPECT_EQ(r.ticket, c.ticket);
    EXPECT_EQ(r.transitData, c.transit);
    ASSERT_EQ(net.ticketReceivers.size(), c.ticketHandler ? 1u : 0u);

    // a detail signed by another key than the request names is refused
    ASSERT_TRUE(net.replyCalls[0].onReturn);
    // The host signs here although the request names the caller's key. The refusal must leave the
    // exchange open, because the valid detail then goes through the same handler.
    EXPECT_TRUE(net.replyCalls[0].onReturn(key, nullptr, signedDetail(host, rep, Bytes{0x44}), WaitEvent{}));
    EXPECT_TRUE(proceeded.empty());
    // the caller's detail over the reply path reaches proceed with a query id
    EXPECT_FALSE(net.replyCalls[0].onReturn(key, nullptr, signedDetail(caller, rep, Bytes{0x44}), WaitEvent{}));
    ASSERT_EQ(proceeded.size(), 1u);
    EXPECT_NE(proceeded[0].first, 0);
    EXPECT_EQ(proceeded[0].second, Bytes{0x44});
    if (c.ticketHandler) {  // and over the ticket, an empty detail arrives empty
      // begin() is the only entry, as the size check above has shown. The detail that came over
      // the reply path does not close the ticket path, so proceed runs a second time.
      net.ticketReceivers.begin()->second(T, signedDetail(caller, rep, {}), WaitEvent{});
      ASSERT_EQ(proceeded.size(), 2u);
      EXPECT_TRUE(proceeded[1].second.empty());
    }
  }
}

// A transit that becomes ready after the call: the reply waits for it.
TEST(VmFasttrack, ReplierRepliesWhenTheTransitIsReady) {
  RecordingFtNet net;
  // With ready left false the double keeps the handler, so the call below returns success with
  // nothing sent.
  net.arrive.selfCall = false;
  const types::VKeyPair host = TestVKeyPair(), caller = TestVKeyPair();
  ReplyKey key;
  key.ID = 605;
  ASSERT_FALSE(ReplyFasttrack(&net, nullptr, Bytes{}, host.pk, caller.pk, key,
                              [](ByteView, WaitEvent, const ResponsePtr&) { return Error{}; }));
  EXPECT_TRUE(net.replies.empty());
  ASSERT_TRUE(net.transitReady);
  // The handler finishes the replier's work: it registers for the detail and sends the reply, both
  // with the ticket passed here and not the zero one the preparation returned.
  net.transitReady(ticketOf(3), Bytes{9}, Error{});
  ASSERT_EQ(net.replies.size(), 1u);
  EXPECT_EQ(readReply(net.replies[0]).ticket, ticketOf(3));
  EXPECT_EQ(net.ticketHandlers, (std::vector<std::pair<TicketID, bool>>{{ticketOf(3), true}}));
}

// selectCount bounds how many replies get a signed detail; each detail is
// sent over its reply's ticket after binding that reply's transit.
TEST(VmFasttrack, SelectCountBoundsSignedReplies) {
  const types::VKeyPair me = TestVKeyPair(), peer = TestVKeyPair();
  network::MarshalWrapper ask(Bytes{0x61}), detail(Bytes{0x62});
  // Three replies arrive in each round, so a limit of 1 leaves two without a detail, 2 leaves one,
  // and 3 takes them all.
  for (int selectCount : {1, 2, 3}) {
    SCOPED_TRACE(selectCount);
    RecordingFtNet net;
    TicketHolder holder;
    ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(
        7, selectCount, &net, &me.sk, 605, &ask, &detail,
        [](int64_t, ByteView, WaitEvent, const ResponsePtr&) { return Error{}; }, nullptr));
    ASSERT_EQ(net.queries.size(), 1u);
    std::vector<Bytes> reps;
    for (uint8_t n = 1; n <= 3; ++n) {
      reps.push_back(replyWith(peer.pk, ticketOf(n), Bytes{n}));
      ReplyKey rk;
      rk.ID = 605;
      // A reply beyond the limit still returns success; it just starts no send.
      ASSERT_FALSE(net.queries[0].onReturn(rk, nullptr, reps.back(), WaitEvent{}));
    }
    ASSERT_EQ(net.ftSends.size(), static_cast<size_t>(selectCount));
    ASSERT_EQ(net.binds.size(), static_cast<size_t>(selectCount));
    for (int i = 0; i < selectCount; ++i) {
      // Sends follow the order of the replies, so send 0 belongs to ticketOf(1) with transit byte
      // 1.
      const uint8_t n = static_cast<uint8_t>(i + 1);
      EXPECT_EQ(net.ftSends[i].ticket, ticketOf(n));
      EXPECT_EQ(net.binds[i], (std::pair<TicketID, Bytes>{ticketOf(n), Bytes{n}}));
      msgVSignDetail d;
      types::BytesReader r(net.ftSends[i].msg);
      ASSERT_FALSE(d.Unmarshal(r));
      // Each signature is tied to its own reply: one made over reps[0] would fail for i = 1, as
      // the two differ in ticket and transit data.
      EXPECT_TRUE(verifyVmFasttrackReply(me.pk, reps[i], d.sign));
    }
  }
}

// With two selected routes the first answer the caller accepts decides the
// held ticket; a refused answer does not count, and after an accepted one
// the routes' expiries stay silent.
TEST(VmFasttrack, FirstAcceptedAnswerOfTwoRoutesWins) {
  RecordingFtNet net;
  TicketHolder holder;
  const types::VKeyPair me = TestVKeyPair(), peer = TestVKeyPair();
  network::MarshalWrapper ask(Bytes{0x61}), detail(Bytes{0x62});
  std::vector<Bytes> answers;
  int expired = 0;
  ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(
      7, 2, &net, &me.sk, 605, &ask, &detail,
      [&](int64_t, ByteView m, WaitEvent, const ResponsePtr&) {
        answers.emplace_back(m.begin(), m.end());
        // The callback's return value is its verdict. An error refuses the answer and leaves the
        // exchange open for the other route.
        return m.size() == 1 && m[0] == 0xBA ? Error::Text("bad answer") : Error{};
      },
      [&](int64_t, int, int, int, WaitEvent) { ++expired; }));
  ReplyKey rk;
  rk.ID = 605;
  for (uint8_t n : {1, 2}) ASSERT_FALSE(net.queries[0].onReturn(rk, nullptr, replyWith(peer.pk, ticketOf(n), Bytes{n}), WaitEvent{}));
  ASSERT_EQ(net.ftSends.size(), 2u);
  net.ftSends[0].onReceive(ticketOf(1), Bytes{0xBA}, WaitEvent{});  // refused by the caller
  EXPECT_TRUE(holder.openTicket().IsEmpty());
  net.ftSends[1].onReceive(ticketOf(2), Bytes{0x02}, WaitEvent{});
  EXPECT_EQ(holder.openTicket(), ticketOf(2));
  // A late answer still reaches the callback, but it cannot replace the ticket already held.
  net.ftSends[0].onReceive(ticketOf(1), Bytes{0x01}, WaitEvent{});  // later, accepted too
  EXPECT_EQ(holder.openTicket(), ticketOf(2));
  EXPECT_EQ(answers, (std::vector<Bytes>{{0xBA}, {0x02}, {0x01}}));
  net.ftSends[0].onExpire(ticketOf(1), WaitEvent{});
  net.ftSends[1].onExpire(ticketOf(2), WaitEvent{});
  // The original query's expiry has to be as silent as those of the routes.
  net.queries[0].onExpire(2, 2, WaitEvent{});
  EXPECT_EQ(expired, 0);
}

// A reply without transit data: the signed detail goes back as a reply to
// that reply, the answer comes through its handlers, the holder stays empty.
TEST(VmFasttrack, ReplyWithoutTransitAnswersThroughTheReplyPath) {
  const types::VKeyPair me = TestVKeyPair(), peer = TestVKeyPair();
  network::MarshalWrapper ask(Bytes{0x61}), detail(Bytes{0x62});
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    RecordingFtNet net;
    TicketHolder holder;
    std::vector<Bytes> answers;
    std::vector<int> expirySteps;
    ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(
        7, 1, &net, &me.sk, 605, &ask, &detail,
        [&](int64_t, ByteView m, WaitEvent, const ResponsePtr&) {
          answers.emplace_back(m.begin(), m.end());
          return accept ? Error{} : Error::Text("refused");
        },
        [&](int64_t, int step, int, int, WaitEvent) { expirySteps.push_back(step); }));
    ReplyKey rk;
    rk.ID = 605;
    Digest replyDigest{};
    replyDigest[0] = 0x55;
    // Giving the received reply a digest of its own shows that the detail is addressed to this
    // reply.
    rk.Key = std::make_shared<const Digest>(replyDigest);
    // The ticket is nonzero, so it is the empty transit data alone that selects the reply path.
    const Bytes rep = replyWith(peer.pk, ticketOf(4), {});
    ASSERT_FALSE(net.queries[0].onReturn(rk, nullptr, rep, WaitEvent{}));
    EXPECT_TRUE(net.ftSends.empty());
    EXPECT_TRUE(net.binds.empty());
    ASSERT_EQ(net.replyCalls.size(), 1u);
    ASSERT_TRUE(net.replyCalls[0].key.Key);  // a reply to that reply
    EXPECT_EQ(*net.replyCalls[0].key.Key, replyDigest);
    msgVSignDetail d;
    types::BytesReader r(net.replyCalls[0].msg);
    ASSERT_FALSE(d.Unmarshal(r));
    EXPECT_TRUE(verifyVmFasttrackReply(me.pk, rep, d.sign));
    EXPECT_EQ(d.detail, Bytes{0x62});
    ASSERT_TRUE(net.replyCalls[0].onReturn);
    // Success in both rounds: the caller's refusal is not handed back to the network layer.
    EXPECT_FALSE(net.replyCalls[0].onReturn(rk, nullptr, Bytes{0x77}, WaitEvent{}));
    EXPECT_EQ(answers, std::vector<Bytes>{{0x77}});
    // Holds for an accepted answer too, as it did not come over ticketOf(4).
    EXPECT_TRUE(holder.openTicket().IsEmpty());
    ASSERT_TRUE(net.replyCalls[0].onExpire);
    net.replyCalls[0].onExpire(0, 0, WaitEvent{});
    // only an unaccepted exchange reports its expiry (reply and answer seen)
    EXPECT_EQ(expirySteps, accept ? std::vector<int>{} : std::vector<int>{2});
  }
}

// A query id of 0 takes the next value of the process-wide counter, which
// skips 0 when it wraps, on both sides of the exchange.
TEST(VmFasttrack, QueryIdIsNeverZeroAtCounterWrap) {
  using network::protocol::protocoldef::g_qid;
  const types::VKeyPair me = TestVKeyPair(), peer = TestVKeyPair();
  network::MarshalWrapper ask(Bytes{0x61});
  // The counter is shared by the whole process, so its value is written back at the end for the
  // tests that follow.
  const int64_t saved = g_qid.load();
  // From -1 the next value would be 0, which is skipped, so the id is 1; from 0 the next value is
  // 1 directly. Both rounds therefore expect 1.
  for (int64_t before : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(before);
    // requester
    g_qid.store(before);
    RecordingFtNet net;
    TicketHolder holder;
    std::vector<int64_t> qids;
    ASSERT_FALSE(holder.SendLongFasttrack_SelectFirstN(
        0, 1, &net, &me.sk, 605, &ask, nullptr,
        [&](int64_t q, ByteView, WaitEvent, const ResponsePtr&) {
          qids.push_back(q);
          return Error{};
        },
        nullptr));
    ReplyKey rk;
    rk.ID = 605;
    ASSERT_FALSE(net.queries[0].onReturn(rk, nullptr, replyWith(peer.pk, ticketOf(1), Bytes{1}), WaitEvent{}));
    ASSERT_EQ(net.ftSends.size(), 1u);
    net.ftSends[0].onReceive(ticketOf(1), Bytes{1}, WaitEvent{});
    EXPECT_EQ(qids, std::vector<int64_t>{1});
    // replier
    g_qid.store(before);
    // The requester's half has moved the counter, which is why the start value is stored again
    // before the replier draws its id.
    RecordingFtNet rnet;
    int64_t got = 0;
    // The default arrival is a self call and rk has no ticket, so the reply is sent within this
    // call and its handler can be used at once.
    ASSERT_FALSE(ReplyLongFasttrack(0, &rnet, nullptr, Bytes{}, peer.pk, me.pk, rk,
                                    [&](int64_t q, ByteView, WaitEvent, const ResponsePtr&) {
                                      got = q;
                                      return Error{};
                                    }));
    ASSERT_EQ(rnet.replyCalls.size(), 1u);
    // The replier's id shows only through proceed, so a detail properly signed by the named key,
    // here an empty one, is needed to reach it.
    ASSERT_FALSE(rnet.replyCalls[0].onReturn(rk, nullptr, signedDetail(me, rnet.replyCalls[0].msg, {}), WaitEvent{}));
    EXPECT_EQ(got, 1);
  }
  g_qid.store(saved);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmprotocol
