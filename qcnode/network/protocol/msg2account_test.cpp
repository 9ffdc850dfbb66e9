// Account-addressed messages and queries between nodes of two shards.
#include <gtest/gtest.h>

#include <map>

#include "network/protocol/msg2account.h"
#include "network/protocol/protocol_test.h"

namespace qc::network::protocol {
namespace {

using namespace qc::network::protocol::testing;

constexpr MsgType kM2aQuery = network::MSG_USER + 65;
constexpr MsgType kM2aNotice = network::MSG_USER + 66;

// The node's lookup: a table of working shards, answered at once or on the
// next call of Flush (as answers of other nodes arrive), verified unless
// `unverified`.
struct M2aNode final : INodeM2A {
  NetFacade* f = nullptr;
  std::map<Address, ShardNum> table;
  bool later = false;
  bool unverified = false;
  std::vector<std::function<Error()>> pending;
  ShardNum GetLocalShard() override { return f->GetLocalShard(); }
  NetFacade* GetNetFacade() override { return f; }
  RoundNum GetRound() override { return 7; }
  Error RequestAccountWorkingShard(const Address& a, RoundNum round, bool, FnOnWorkingShard onReturn,
                                   FnOnWorkingShardExpire) override {
    auto run = [this, a, round, onReturn]() -> Error {
      auto it = table.find(a);
      if (it == table.end()) return onReturn(nullptr, false, WaitEvent{});
      ShardRoundPair p{it->second, round};
      return onReturn(&p, !unverified, WaitEvent{});
    };
    if (!later) return run();
    pending.push_back(run);
    return {};
  }
  // The callbacks' results, in order.
  std::vector<Error> Flush() {
    auto p = std::move(pending);
    std::vector<Error> out;
    for (auto& f : p) out.push_back(f());
    return out;
  }
};

Address m2aAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

struct M2aFixture {
  PtCluster c;
  M2aNode node;
  std::vector<int> queried, noticed;

  explicit M2aFixture(bool noticeCallSelf = false) {
    // nodes 0 and 1 in shard 0, node 2 in shard 1
    c.Add(0, 2);
    c.Add(0, 2);
    c.Add(1, 2);
    for (size_t i = 0; i < 3; ++i) {
      queried.push_back(0);
      noticed.push_back(0);
      NetFacade& f = c.F(i);
      f.SetQueryHandler(kM2aQuery, types::TimeDuration(10 * kSec), 0, false, nullptr, nullptr,
                        [this, i](const ReplyKey&, const PeerRef&, ByteView) -> Error { return ++queried[i], Error{}; });
      f.SetMessageHandler(kM2aNotice, 0, noticeCallSelf, false,
                          [this, i](const network::MessagePtr&) -> Error { return ++noticed[i], Error{}; });
    }
    node.f = &c.F(0);
    node.table[m2aAddr(1)] = 0;
    node.table[m2aAddr(2)] = 1;
    c.Settle();
  }
};

TEST(AccountQuery, GoesToTheWorkingShard) {
  struct Row {
    const char* name;
    uint8_t addr;
    bool orWorld;
    std::vector<int> want;
  };
  const Row rows[] = {
      {"local shard, this node too", 1, false, {1, 1, 0}},
      {"other shard", 2, false, {0, 0, 1}},
      {"or-world, local shard: no self delivery", 1, true, {0, 1, 0}},
      {"or-world, unknown: the whole network", 3, true, {0, 1, 1}},
  };
  for (bool later : {false, true}) {
    for (const Row& r : rows) {
      M2aFixture x;
      x.node.later = later;
      network::MarshalWrapper q(Bytes{r.addr, 1, 2});
      const Address a = m2aAddr(r.addr);
      Error err = r.orWorld ? SendQueryToAccountOrWorld(&x.node, &a, kM2aQuery, &q, nullptr, nullptr)
                            : SendQueryToAccount(&x.node, a, kM2aQuery, &q, nullptr, nullptr);
      ASSERT_FALSE(err) << r.name;
      x.node.Flush();
      x.c.Settle();
      EXPECT_EQ(x.queried, r.want) << r.name << (later ? " (later)" : "");
    }
  }
}

TEST(AccountQuery, UnknownAccountIsReportedThroughTheCallbacks) {
  M2aFixture x;
  network::MarshalWrapper q(Bytes{3});
  int returns = 0, expiries = 0;
  WaitEvent seen;
  ASSERT_FALSE(SendQueryToAccount(
      &x.node, m2aAddr(3), kM2aQuery, &q,
      [&](const ReplyKey& k, const PeerRef& p, ByteView d, WaitEvent wev) -> Error {
        ++returns;
        seen = wev;
        EXPECT_FALSE(k.Key);
        EXPECT_FALSE(p);
        EXPECT_TRUE(d.empty());
        return {};
      },
      [&](int, int, WaitEvent) { ++expiries; }));
  EXPECT_EQ(returns, 1);
  EXPECT_EQ(expiries, 0);
  EXPECT_TRUE(seen.IsSet(EQA_NoAccount));
  // without onReturn: onExpire with counts 0
  int a = -1, b = -1;
  ASSERT_FALSE(SendQueryToAccount(&x.node, m2aAddr(3), kM2aQuery, &q, nullptr, [&](int ac, int rc, WaitEvent wev) {
    a = ac;
    b = rc;
    seen = wev;
  }));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(seen.IsSet(EQA_NoAccount));
  // a notice
  int notices = 0;
  ASSERT_FALSE(NotifyToAccount(&x.node, m2aAddr(3), kM2aNotice, &q, [&](WaitEvent wev) {
    ++notices;
    EXPECT_TRUE(wev.IsSet(EQA_NoAccount));
  }));
  EXPECT_EQ(notices, 1);
  x.c.Settle();
  EXPECT_EQ(x.queried, (std::vector<int>{0, 0, 0}));
}

// The sender's own handler gets a notice for its own shard exactly once,
// whether or not the handler takes the node's own broadcasts.
TEST(AccountNotice, BroadcastInTheWorkingShard) {
  for (bool callSelf : {false, true}) {
    for (uint8_t addr : {uint8_t(1), uint8_t(2)}) {
      M2aFixture x(callSelf);
      network::MarshalWrapper m(Bytes{addr});
      ASSERT_FALSE(NotifyToAccount(&x.node, m2aAddr(addr), kM2aNotice, &m, nullptr));
      x.c.Settle();
      EXPECT_EQ(x.noticed, addr == 1 ? (std::vector<int>{1, 1, 0}) : (std::vector<int>{0, 0, 1}))
          << int(addr) << " callSelf " << callSelf;
    }
  }
}

// A notice routes by the node's own answer, verified or not, but by an
// answer of another node only when it is verified: an unverified one is
// refused (the lookup waits for another answer) and sends nothing. A
// notice goes out once, however many answers arrive.
TEST(AccountNotice, RoutesByAnotherNodesAnswerOnlyWhenVerified) {
  struct Row {
    const char* name;
    bool later;
    bool unverified;
    int answers;
    std::vector<int> noticed;
    bool refused;
  } rows[] = {
      {"own answer, not verified", false, true, 1, {0, 0, 1}, false},
      {"another node's answer, not verified", true, true, 1, {0, 0, 0}, true},
      {"another node's answers, verified", true, false, 2, {0, 0, 1}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    M2aFixture x;
    x.node.later = r.later;
    x.node.unverified = r.unverified;
    network::MarshalWrapper m(Bytes{2});
    int expiries = 0;
    ASSERT_FALSE(NotifyToAccount(&x.node, m2aAddr(2), kM2aNotice, &m, [&](WaitEvent) { ++expiries; }));
    if (r.later) {
      // The same lookup answered again, as shared answers may be.
      const auto again = x.node.pending;
      for (int i = 1; i < r.answers; ++i) x.node.pending.insert(x.node.pending.end(), again.begin(), again.end());
      for (const Error& e : x.node.Flush()) {
        if (r.refused) {
          EXPECT_TRUE(Error::Same(e, ErrUnverifiedWorkingShard())) << e.text();
        } else {
          EXPECT_FALSE(e) << e.text();
        }
      }
    }
    x.c.Settle();
    EXPECT_EQ(x.noticed, r.noticed);
    EXPECT_EQ(expiries, 0);
  }
}

TEST(QueryDestination, EmptyTicketAndEmptyShardSet) {
  M2aFixture x;
  network::MarshalWrapper q(Bytes{4, 4});
  QueryDest d(&x.c.F(0));
  d.Ticket = TicketID{};  // empty: as if none
  d.ShardSet = network::Bitset{};
  int calls = 0;
  ASSERT_FALSE(d.SendQuery(
      kM2aQuery, &q, [&](const ReplyKey&, const PeerRef&, ByteView, WaitEvent) -> Error { return ++calls, Error{}; },
      [&](int, int, WaitEvent) { ++calls; }));
  x.c.Run(20 * kSec, kSec);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(x.queried, (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace qc::network::protocol
