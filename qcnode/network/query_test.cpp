// Query, reply and answer exchanges between facades on the in-memory bus.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "network/facade_test.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

namespace qc::network {
namespace {

constexpr MsgType kQry = MSG_USER + 40;
constexpr MsgType kSurvey = MSG_USER + 41;
constexpr int64_t kQryExpire = 10 * kSec;

struct QryAnswerLog {
  std::vector<Bytes> payloads;
  std::vector<ReplyKey> keys;
  std::vector<NodeID> from;
};

FnOnReturn qryRecorder(QryAnswerLog& log) {
  return [&log](const ReplyKey& k, const PeerRef& p, ByteView d, WaitEvent) -> Error {
    log.payloads.emplace_back(d.begin(), d.end());
    log.keys.push_back(k);
    log.from.push_back(p ? GetNodeID(p) : EmptyNodeID);
    return {};
  };
}

struct QryExpireLog {
  std::vector<std::pair<int, int>> calls;
};

FnOnExpire qryExpireRecorder(QryExpireLog& log) {
  return [&log](int answers, int rqs, WaitEvent) { log.calls.emplace_back(answers, rqs); };
}

// An answer planted by a node that was never asked.
MessagePtr qryForgedAnswer(NetFacade& maker, MsgType id, const Digest& key, const Bytes& payload) {
  Bytes data(key.begin(), key.end());
  data.insert(data.end(), payload.begin(), payload.end());
  MessagePtr m = *maker.MakeMessage(id, data, 0);
  EXPECT_FALSE(m->SetProtocolToLocal(PROTOCOL_ANSWER));
  return m;
}

// Handlers of one query id on every facade; each node answers only when
// told to.
struct QryCluster {
  BusCluster c;
  std::vector<std::vector<ReplyKey>> seen;
  std::vector<Bytes> answerWith;  // empty: do not answer
  bool withPrecheck = false;

  void Register(NetFacade& f, size_t idx) {
    FnPrecheckMsgForPropagate pre;
    if (withPrecheck) pre = [](const Message&, int, const PrecheckInfo&) { return true; };
    f.SetQueryHandler(kQry, kQryExpire, 0, false, nullptr, pre,
                      [this, &f, idx](const ReplyKey& k, const PeerRef&, ByteView) -> Error {
                        seen[idx].push_back(k);
                        if (answerWith[idx].empty()) return {};
                        MarshalWrapper w(answerWith[idx]);
                        return f.SendAnswer(k, &w);
                      });
  }
  // Before the nodes are added: the n1-th and the n2-th node added (from 1)
  // get no link.
  void NoLinkBetween(int n1, int n2) {
    const NodeID a = TestNodeID(n1), b = TestNodeID(n2);
    c.bus.SetLinkRule([a, b](const MemBus::Endpoint& e1, const MemBus::Endpoint& e2) {
      return !((e1.ID() == a && e2.ID() == b) || (e1.ID() == b && e2.ID() == a));
    });
  }
  NetFacade& Add() {
    NetFacade& f = c.Add(0, 1);
    seen.emplace_back();
    answerWith.emplace_back();
    Register(f, c.fs.size() - 1);
    return f;
  }
};

// Queries a peer sends that the node refuses, under ids of the peer's
// choosing (ids no handler serves, a served id with other high bits): the
// kind of a refusal leaves the id out, so one peer's ids cannot fill the
// place's table of kinds: one line a kind and one summary of the rest.
// Before, every id was a kind of its own, a line each.
TEST(Query, RefusedQueriesUnderIdsOfThePeersChoosingAreOneKind) {
  util::clog::ResetCountedLines();
  BusCluster c;
  NetFacade& f = c.Add(0, 1);
  f.SetQueryHandler(kQry, kQryExpire, 0, false, [](ByteView) -> Result<Digest> { return Error::Text("no key here"); },
                    nullptr, [](const ReplyKey&, const PeerRef&, ByteView) { return Error(); });
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  constexpr int kUnknown = 300, kHigh = 16;
  for (int i = 0; i < kUnknown; ++i)
    EXPECT_TRUE(f.DispatchReceivedQuery(static_cast<MsgType>(MSG_USER + 200 + i), ByteView(), {}));
  for (int hi = 0; hi < kHigh; ++hi)
    EXPECT_TRUE(f.DispatchReceivedQuery(static_cast<MsgType>(kQry | (hi << 12)), ByteView(), {}));
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(lines->Count("DispatchReceivedQuery getQueryHandler"), 1u);
  EXPECT_EQ(lines->Count(util::strfmt::Sprintf("getQueryHandler error = %s: %d more in the 10 s after its line (%d in all)",
                                               util::clog::ErrorKind(f.DispatchReceivedQuery(MSG_USER + 199, ByteView(),
                                                                                             {}).text()),
                                               kUnknown - 1, kUnknown)),
            1u);
  EXPECT_EQ(lines->Count("DispatchReceivedQuery getKey"), 1u);
  EXPECT_EQ(lines->Count(util::strfmt::Sprintf("more in the 10 s after its line (%d in all)", kHigh)), 1u);
  // Those, and the handler lookup's own line and summary.
  EXPECT_EQ(lines->lines.size(), 6u);
}

TEST(Query, SharedQueryWithTwoAskersAndASecondAnswer) {
  for (bool precheck : {false, true}) {
    SCOPED_TRACE(precheck ? "early relay" : "node thread only");
    QryCluster q;
    q.withPrecheck = precheck;
    NetFacade& a = q.Add();
    q.Add();
    q.c.Settle();
    q.answerWith[1] = Bytes{0xA1, 0xA2};
    QryAnswerLog first, second;
    QryExpireLog exp;
    MarshalWrapper payload(Bytes{1, 2, 3});
    ASSERT_FALSE(a.SendQuery(kQry, &payload, qryRecorder(first), qryExpireRecorder(exp)));
    // The second asker within half the expiry waits on the pending send.
    ASSERT_FALSE(a.SendQuery(kQry, &payload, qryRecorder(second), qryExpireRecorder(exp)));
    q.c.Settle();
    ASSERT_EQ(q.seen[1].size(), 1u);
    ASSERT_EQ(first.payloads.size(), 1u);
    ASSERT_EQ(second.payloads.size(), 1u);
    EXPECT_EQ(first.payloads[0], (Bytes{0xA1, 0xA2}));
    EXPECT_EQ(second.payloads[0], (Bytes{0xA1, 0xA2}));
    EXPECT_EQ(first.from[0], GetNodeID(q.c.fs[1]->GetPID()));
    EXPECT_EQ(first.keys[0].Key, nullptr);

    // The answering node holds the shared answer: a second one is refused.
    MarshalWrapper again(Bytes{0xB0});
    EXPECT_EQ(q.c.fs[1]->SendAnswer(q.seen[1][0], &again).text(), "already answered");

    // A later asker is answered at once from the shared answer.
    QryAnswerLog late;
    ASSERT_FALSE(a.SendQuery(kQry, &payload, qryRecorder(late), qryExpireRecorder(exp)));
    ASSERT_EQ(late.payloads.size(), 1u);
    EXPECT_EQ(late.payloads[0], (Bytes{0xA1, 0xA2}));

    // An answered shared query reports no expiry.
    q.c.Run(kQryExpire + kSec, kSec);
    EXPECT_TRUE(exp.calls.empty());
  }
}

TEST(Query, AnswerFromAPeerThatWasNotAskedIsNotServed) {
  for (bool precheck : {false, true}) {
    SCOPED_TRACE(precheck ? "early relay" : "node thread only");
    // A - B - C in a line: A asks B, B asks C.
    QryCluster q;
    q.withPrecheck = precheck;
    const NodeID idc = TestNodeID(3);
    q.NoLinkBetween(1, 3);
    NetFacade& a = q.Add();
    NetFacade& b = q.Add();
    NetFacade& cc = q.Add();
    q.c.Settle();
    QryAnswerLog got;
    QryExpireLog exp;
    MarshalWrapper payload(Bytes{9, 9});
    ASSERT_FALSE(a.SendQuery(kQry, &payload, qryRecorder(got), qryExpireRecorder(exp)));
    q.c.Settle();
    ASSERT_EQ(q.seen[1].size(), 1u);
    const Digest key = *q.seen[1][0].Key;

    // A node that B never sent the query to plants an answer at B (it
    // learnt the key), and one at A.
    const NodeID stranger = TestNodeID(9);
    (void)q.c.eps[1]->DeliverOne(stranger, Encoded(qryForgedAnswer(b, kQry, key, Bytes{0x66})));
    (void)q.c.eps[0]->DeliverOne(idc, Encoded(qryForgedAnswer(b, kQry, key, Bytes{0x67})));
    q.c.Settle();
    EXPECT_TRUE(got.payloads.empty());

    // C answers for real: the answer travels back through B.
    MarshalWrapper real(Bytes{0x11});
    ASSERT_FALSE(cc.SendAnswer(q.seen[2].at(0), &real));
    q.c.Settle();
    ASSERT_EQ(got.payloads.size(), 1u);
    EXPECT_EQ(got.payloads[0], (Bytes{0x11}));

    // A fourth asker at B is served the real answer, not the planted one.
    QryAnswerLog atB;
    ASSERT_FALSE(b.SendQuery(kQry, &payload, qryRecorder(atB), nullptr));
    ASSERT_EQ(atB.payloads.size(), 1u);
    EXPECT_EQ(atB.payloads[0], (Bytes{0x11}));
  }
}

// An answer the asker's callback refuses does not answer the query: a later
// answer of another peer is still taken, and it is the one a later asker is
// served.
TEST(Query, AnAnswerTheAskerRefusesLeavesTheQueryOpen) {
  for (bool precheck : {false, true}) {
    SCOPED_TRACE(precheck ? "early relay" : "node thread only");
    // A asks B and C; B and C are not linked, so neither relays the other.
    QryCluster q;
    q.withPrecheck = precheck;
    q.NoLinkBetween(2, 3);
    NetFacade& a = q.Add();
    q.Add();
    NetFacade& cc = q.Add();
    q.c.Settle();
    q.answerWith[1] = Bytes{0xBA};  // refused by A
    std::vector<Bytes> offered;
    QryExpireLog exp;
    MarshalWrapper payload(Bytes{5, 5});
    ASSERT_FALSE(a.SendQuery(
        kQry, &payload,
        [&offered](const ReplyKey&, const PeerRef&, ByteView d, WaitEvent) -> Error {
          offered.emplace_back(d.begin(), d.end());
          return offered.back() == Bytes{0xBA} ? Error::Text("not this one") : Error{};
        },
        qryExpireRecorder(exp)));
    q.c.Settle();
    ASSERT_EQ(offered, std::vector<Bytes>{Bytes{0xBA}});
    ASSERT_EQ(q.seen[2].size(), 1u);

    MarshalWrapper good(Bytes{0x60});
    ASSERT_FALSE(cc.SendAnswer(q.seen[2][0], &good));
    q.c.Settle();
    EXPECT_EQ(offered, (std::vector<Bytes>{Bytes{0xBA}, Bytes{0x60}}));

    QryAnswerLog late;
    ASSERT_FALSE(a.SendQuery(kQry, &payload, qryRecorder(late), nullptr));
    ASSERT_EQ(late.payloads.size(), 1u);
    EXPECT_EQ(late.payloads[0], (Bytes{0x60}));
    q.c.Run(kQryExpire + kSec, kSec);
    EXPECT_TRUE(exp.calls.empty());
  }
}

TEST(Query, AnAskerThatTookAnAnswerIsNotOfferedTheNextOne) {
  // A asks twice under one key before any answer; the first asker takes
  // B's answer, the second refuses it and takes C's later one.
  QryCluster q;
  q.NoLinkBetween(2, 3);
  NetFacade& a = q.Add();
  q.Add();
  NetFacade& cc = q.Add();
  q.c.Settle();
  q.answerWith[1] = Bytes{0xBA};
  std::vector<Bytes> first, second;
  MarshalWrapper payload(Bytes{5, 5});
  auto recorder = [](std::vector<Bytes>& into, bool refuseBA) {
    return [&into, refuseBA](const ReplyKey&, const PeerRef&, ByteView d, WaitEvent) -> Error {
      into.emplace_back(d.begin(), d.end());
      return refuseBA && into.back() == Bytes{0xBA} ? Error::Text("not this one") : Error{};
    };
  };
  ASSERT_FALSE(a.SendQuery(kQry, &payload, recorder(first, false), nullptr));
  ASSERT_FALSE(a.SendQuery(kQry, &payload, recorder(second, true), nullptr));
  q.c.Settle();
  ASSERT_EQ(first, std::vector<Bytes>{Bytes{0xBA}});
  ASSERT_EQ(second, std::vector<Bytes>{Bytes{0xBA}});
  ASSERT_FALSE(q.seen[2].empty());

  MarshalWrapper good(Bytes{0x60});
  ASSERT_FALSE(cc.SendAnswer(q.seen[2][0], &good));
  q.c.Settle();
  EXPECT_EQ(first, std::vector<Bytes>{Bytes{0xBA}}) << "the first asker is answered once";
  EXPECT_EQ(second, (std::vector<Bytes>{Bytes{0xBA}, Bytes{0x60}}));
}

TEST(Query, ErrorsOfSendsAndAnswers) {
  QryCluster q;
  NetFacade& a = q.Add();
  q.Add();
  q.c.Settle();
  MarshalWrapper p(Bytes{5});
  ReplyKey unknown;
  unknown.ID = kQry;
  unknown.Key = std::make_shared<const Digest>(Digest{});
  ReplyKey noHandler = unknown;
  noHandler.ID = kQry + 100;
  struct Row {
    const char* name;
    Error got;
    int code;
    const char* text;
  };
  const Row rows[] = {
      {"no context", a.SendAnswer(unknown, &p), 39, nullptr},
      {"no payload", a.SendAnswer(unknown, nullptr), 45, nullptr},
      {"answer without handler", a.SendAnswer(noHandler, &p), 43, nullptr},
      {"query without handler", a.SendQuery(kQry + 100, &p, nullptr, nullptr), 43, nullptr},
      {"reply to an unknown query", a.SendReply(unknown, &p, nullptr, nullptr), -1, "no received key"},
      {"reply without caller handler", a.SendReply(noHandler, &p, nullptr, nullptr), -1, "no received handler"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got.code(), r.code);
    if (r.text) {
      EXPECT_EQ(r.got.text(), r.text);
    }
  }
  // An empty or missing shard set sends nothing and makes no context.
  Bitset empty;
  empty.Init(4);
  EXPECT_FALSE(a.SendQueryToShardSet(&empty, kQry, &p, nullptr, nullptr));
  EXPECT_FALSE(a.SendQueryToShardSet(nullptr, kQry, &p, nullptr, nullptr));
  q.c.Settle();
  EXPECT_TRUE(q.seen[1].empty());
  EXPECT_EQ(a.SkipReply(unknown, Error::Text("declined")).text(), "declined");
}

TEST(Query, ReturnQueryRoundTripAndExpiryCounts) {
  QryCluster q;
  NetFacade& a = q.Add();
  NetFacade& b = q.Add();
  q.c.Settle();
  // B replies with a return query instead of answering.
  QryAnswerLog atB;
  ReplyKey bKey;
  b.SetQueryHandler(kQry, kQryExpire, 0, false, nullptr, nullptr,
                    [&](const ReplyKey& k, const PeerRef&, ByteView) -> Error {
                      bKey = k;
                      MarshalWrapper w(Bytes{0x52});
                      return b.SendReply(k, &w, qryRecorder(atB), nullptr);
                    });
  QryAnswerLog atA;
  QryExpireLog exp;
  MarshalWrapper payload(Bytes{7});
  ASSERT_FALSE(a.SendQuery(kQry, &payload, qryRecorder(atA), qryExpireRecorder(exp)));
  q.c.Settle();
  ASSERT_EQ(atA.payloads.size(), 1u);
  EXPECT_EQ(atA.payloads[0], (Bytes{0x52}));
  ASSERT_NE(atA.keys[0].Key, nullptr);  // a return query: it can be answered
  MarshalWrapper ans(Bytes{0x53});
  ASSERT_FALSE(a.SendAnswer(atA.keys[0], &ans));
  q.c.Settle();
  ASSERT_EQ(atB.payloads.size(), 1u);
  EXPECT_EQ(atB.payloads[0], (Bytes{0x53}));
  // The query itself got no answer: its expiry reports the return query.
  q.c.Run(kQryExpire + kSec, kSec);
  ASSERT_EQ(exp.calls.size(), 1u);
  EXPECT_EQ(exp.calls[0], (std::pair<int, int>{0, 1}));
  // The caller context is gone: a late reply is refused.
  MarshalWrapper late(Bytes{1});
  EXPECT_EQ(b.SendReply(bKey, &late, nullptr, nullptr).text(), "no received key");
}

TEST(Query, FailingLocalCallbackStillSendsTheAnswerBack) {
  QryCluster q;
  NetFacade& a = q.Add();
  NetFacade& b = q.Add();
  q.c.Settle();
  b.SetQueryHandler(kQry, kQryExpire, 0, true, nullptr, nullptr, [](const ReplyKey&, const PeerRef&, ByteView) {
    return Error();
  });
  // Both ask the same query; B answers it itself while its own callback fails.
  QryAnswerLog atA;
  MarshalWrapper payload(Bytes{4, 4});
  ASSERT_FALSE(a.SendQuery(kQry, &payload, qryRecorder(atA), nullptr));
  q.c.Settle();
  ASSERT_FALSE(b.SendQuery(
      kQry, &payload,
      [](const ReplyKey&, const PeerRef&, ByteView, WaitEvent) { return Error::Text("local asker failed"); }, nullptr));
  // B's context for the key was made by A's query; answer through it.
  ReplyKey k;
  k.ID = kQry;
  k.Key = std::make_shared<const Digest>(*GetWholeDataKey(ByteView(Bytes{4, 4})));
  MarshalWrapper ans(Bytes{0x44});
  EXPECT_EQ(b.SendAnswer(k, &ans).text(), "local asker failed");
  q.c.Settle();
  ASSERT_EQ(atA.payloads.size(), 1u);
  EXPECT_EQ(atA.payloads[0], (Bytes{0x44}));
  EXPECT_EQ(b.SendAnswer(k, &ans).text(), "already answered");
}

// ---------------------------------------------------------------- surveys

struct SurveyCluster {
  BusCluster c;
  std::vector<int> handled;
  uint64_t threshold = 0;  // higher is harder: 0 takes almost any nonce
  int64_t limitTime = 2 * kSec;
  PowIdentifier ident{};

  NetFacade& Add(bool answer) {
    NetFacade& f = c.Add(0, 1);
    const size_t idx = handled.size();
    handled.push_back(0);
    ident.Hash[0] = 0x3C;
    f.SetPowSurveyHandler(
        kSurvey, kQryExpire, 0, false,
        [this](bool, RoundNum) { return std::make_shared<const PowIdentifier>(ident); }, threshold, 4,
        TimeDuration(limitTime), [](const Message&, int, const PrecheckInfo&) { return true; },
        [this, &f, idx, answer](const ReplyKey& k, const PeerRef&, ByteView) -> Error {
          ++handled[idx];
          if (!answer) return {};
          MarshalWrapper w(Bytes{static_cast<uint8_t>(idx)});
          return f.SendAnswer(k, &w);
        });
    return f;
  }
  // Runs ticks until pred holds or about 10 s of real time passed.
  template <class P>
  void RunUntil(P pred) {
    for (int i = 0; i < 400 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      c.Settle(1);
    }
  }
};

TEST(Survey, ExpiryReportsEveryAnswerOnce) {
  SurveyCluster s;
  // A star around A: each answer has one way back (in a mesh a survey
  // counts every copy that comes back by another way).
  const NodeID idb = TestNodeID(2), idc = TestNodeID(3);
  s.c.bus.SetLinkRule([&](const MemBus::Endpoint& e1, const MemBus::Endpoint& e2) {
    return !((e1.ID() == idb && e2.ID() == idc) || (e1.ID() == idc && e2.ID() == idb));
  });
  NetFacade& a = s.Add(false);
  s.Add(true);
  s.Add(true);
  s.c.Settle();
  QryAnswerLog got;
  QryExpireLog exp;
  MarshalWrapper payload(Bytes{1});
  ASSERT_FALSE(a.SendQuery(kSurvey, &payload, qryRecorder(got), qryExpireRecorder(exp)));
  s.RunUntil([&] { return got.payloads.size() >= 2; });
  EXPECT_EQ(got.payloads.size(), 2u);
  s.c.Run(kQryExpire + 2 * kSec, kSec);
  ASSERT_EQ(exp.calls.size(), 1u);
  EXPECT_EQ(exp.calls[0].first, 2);
}

TEST(Survey, FailedProofOfWorkSearchSendsNothingAndExpiresOnce) {
  SurveyCluster s;
  s.threshold = UINT64_MAX;  // no nonce can pass
  s.limitTime = 50 * kMs;
  NetFacade& a = s.Add(false);
  s.Add(true);
  s.c.Settle();
  QryAnswerLog got;
  QryExpireLog exp;
  MarshalWrapper payload(Bytes{2});
  ASSERT_FALSE(a.SendQuery(kSurvey, &payload, qryRecorder(got), qryExpireRecorder(exp)));
  s.RunUntil([&] { return !exp.calls.empty(); });
  ASSERT_EQ(exp.calls.size(), 1u);
  EXPECT_EQ(exp.calls[0], (std::pair<int, int>{0, 0}));
  s.c.Run(kQryExpire + 2 * kSec, kSec);
  EXPECT_EQ(exp.calls.size(), 1u);
  EXPECT_EQ(s.handled[1], 0);
  EXPECT_EQ(s.c.bus.DeliveredCount(kSurvey), 0);
}

TEST(Survey, WithoutValidProofOfWorkIsNeitherHandledNorRelayed) {
  SurveyCluster s;
  // A line A - B - C: whatever C gets came through B.
  const NodeID ida = TestNodeID(1), idc = TestNodeID(3);
  s.c.bus.SetLinkRule([&](const MemBus::Endpoint& e1, const MemBus::Endpoint& e2) {
    return !((e1.ID() == ida && e2.ID() == idc) || (e1.ID() == idc && e2.ID() == ida));
  });
  NetFacade& a = s.Add(false);
  s.Add(true);
  s.Add(true);
  s.c.Settle();
  struct Case {
    const char* name;
    bool withPow;
    uint64_t nonce;
    uint64_t threshold;
  };
  // The highest threshold on the receiving side: no nonce is valid.
  for (const Case& cs : {Case{"no pow data", false, 0, 0}, Case{"wrong nonce", true, 12345, UINT64_MAX}}) {
    SCOPED_TRACE(cs.name);
    s.threshold = cs.threshold;
    s.c.fs[1]->SetPowSurveyHandler(
        kSurvey, kQryExpire, 0, false,
        [&s](bool, RoundNum) { return std::make_shared<const PowIdentifier>(s.ident); }, cs.threshold, 4,
        TimeDuration(kSec), [](const Message&, int, const PrecheckInfo&) { return true; },
        [&s](const ReplyKey&, const PeerRef&, ByteView) -> Error {
          ++s.handled[1];
          return {};
        });
    Digest key = NewDigestKey(&a);
    Bytes data(key.begin(), key.end());
    data.push_back(7);
    MessagePtr m = *a.MakeMessage(kSurvey, data, a.GetMsgOriginID());
    ASSERT_FALSE(m->SetProtocolTo(PROTOCOL_QUERY, GetSingleRegion(0)));
    if (cs.withPow) {
      auto pd = std::make_shared<PowData>();
      pd->nonce = cs.nonce;
      m->pow = pd;
    }
    const int before = s.handled[1] + s.handled[2];
    (void)s.c.eps[1]->DeliverOne(ida, Encoded(m));
    s.c.Settle();
    EXPECT_EQ(s.handled[1] + s.handled[2], before);
  }
}

}  // namespace
}  // namespace qc::network
