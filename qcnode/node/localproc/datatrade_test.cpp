// Data trades on an in-process shard: the request hash of the summary, the
// scripts, the query with its first fitting reply, the request that records
// the delivery at the trader, the ticket that lives 2 s, and the precheck
// that lets only proving replies travel on.
#include <gtest/gtest.h>

#include "ledger/ledger_test.h"
#include "node/localproc/datatrade.h"
#include "node/localproc/localproc.h"
#include "node/localproc/testshard_test.h"
#include "types/assets/datatradesummary.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

// The inner digest is the proof and the outer one the request hash. Worked out by hand here, it
// checks MakeReqHash independently.
Digest dtTestReqHash() {
  const Bytes text{'t', 'e', 's', 't'};
  return types::GetDigest(types::GetDigest(text).Byte());
}

// One fixed address for the query, the request and the lookup: the trader files the delivery under
// the requester, so another address would find nothing.
Address dtRequester() {
  Address a{};
  a.fill(0x44);
  return a;
}

// Three nodes at round 5; node 0 is the requester's node and knows the
// hosts of nodes 1 and 2, which hold the data.
struct dtFixture {
  explicit dtFixture(bool knowTraders = true) : shard(3) {
    // The node and its simulated world each keep a round, and both are set to 5 so that they
    // agree.
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.Node(i).round = 5;
      shard.At(i).world.SetRound(5);
    }
    for (size_t i = 1; i < shard.Size(); ++i) {
      // The requester's side declines a trader whose account its ledger lacks; with knowTraders
      // false that is the case under test.
      if (knowTraders) ledger::testing::OpenTestAccount(*shard.Node(0).local, shard.committee.addrs[i], 1);
      // Replaces the random draw of one in eight, so the outcome is the same on each run.
      shard.Ctx(i).dataTradeHasData = [] { return true; };
    }
    // Keeps the requester's own node from offering the data, so a reply can only come from node 1
    // or 2.
    shard.Ctx(0).dataTradeHasData = [] { return false; };
  }
  struct Reply {
    Address trader{};
    Digest keyid{};
    std::vector<types::BinData> args;
  };
  // The callback returns success, which makes the first reply the accepted one. It captures the
  // fixture, which must therefore live until the shard has settled.
  Error Query(const types::Currency& reward, CsDataType dt = types::DT_SUMMARY) {
    return shard.Ctx(0).QueryDataTrade(
        dtRequester(), dt, dtTestReqHash(), reward,
        [this](const Address& trader, const Digest& keyid, const std::vector<types::BinData>& args,
               const types::Bytes& provide, const types::Bytes& accept) -> Error {
          replies.push_back({trader, keyid, args});
          EXPECT_FALSE(provide.empty());
          EXPECT_FALSE(accept.empty());
          return Error{};
        });
  }
  // The proposer is a stub that returns the given height without making a transaction, so a test
  // can choose the height under which the trader files the data.
  Error Request(const Reply& r, const types::Currency& reward, types::TxHeight height) {
    return shard.Ctx(0).RequestDataTrade(
        dtRequester(), r.trader, types::DT_SUMMARY, dtTestReqHash(), r.keyid, reward,
        [height](const Address&, const std::vector<types::BinData>&, const types::Bytes&,
                 const types::Bytes&) -> std::pair<types::TxHeight, Error> { return {height, Error{}}; },
        [](const Digest&, const types::BinData&) { return Error{}; });
  }
  // An unknown address also gives 0. Node 0 is never a trader here, so callers can treat 0 as not
  // found.
  size_t TraderOf(const Address& a) {
    for (size_t i = 0; i < shard.Size(); ++i)
      if (shard.committee.addrs[i] == a) return i;
    return 0;
  }
  TestShard shard;
  std::vector<Reply> replies;
};

TEST(DataTrade, RequestHashAndScriptsOfTheSummary) {
  types::DataTradeSummary s;
  s.Data = types::BinData(Bytes{'t', 'e', 's', 't'});
  Result<Digest> h = s.MakeReqHash();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, dtTestReqHash());
  auto [p1, a1] = GenCoreScriptForDataTrade(types::DT_SUMMARY);
  auto [p2, a2] = GenCoreScriptForDataTrade(types::DT_SUMMARY);
  ASSERT_TRUE(p1 && a1);
  // The second call is answered from the stored scripts and must give the same bytes.
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(*a1, *a2);
  EXPECT_NE(*p1, *a1);
  auto [p3, a3] = GenCoreScriptForDataTrade(14);
  EXPECT_FALSE(p3);
  EXPECT_FALSE(a3);
}

// The whole negotiation: one reply reaches the caller, the request records
// the data and reward at that trader under the requester and height.
TEST(DataTrade, TheFirstFittingReplyIsTakenAndTheRequestRecordsTheDelivery) {
  dtFixture f;
  const types::Currency reward = types::CurrencyFromI64(700);
  ASSERT_FALSE(f.Query(reward));
  f.shard.Settle();
  ASSERT_EQ(f.replies.size(), 1u) << "two traders replied; only the first counts";
  const dtFixture::Reply r = f.replies[0];
  ASSERT_EQ(r.args.size(), 1u);
  const Digest reqHash = dtTestReqHash();
  // The callback's only argument is the request hash as raw bytes, the value the provide script
  // pushes.
  EXPECT_EQ(Bytes(r.args[0]), Bytes(reqHash.begin(), reqHash.end()));
  const size_t trader = f.TraderOf(r.trader);
  ASSERT_NE(trader, 0u);
  ASSERT_FALSE(f.Request(r, reward, 3));
  f.shard.Settle();
  // Looks at the node that replied, under the height 3 that the stub proposer returned.
  auto [found, info, key] = f.shard.Facade(trader).CheckDataTradeReplyInfo(dtRequester(), 3);
  ASSERT_TRUE(found);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Reward == reward);
  types::DataTradeSummary s;
  s.Data = types::BinData(Bytes{'t', 'e', 's', 't'});
  // The record holds the output of MakeData, so the expected value is made the same way and not
  // taken from the plain text.
  EXPECT_EQ(info->Data, *s.MakeData());
  // The ticket is used up.
  EXPECT_EQ(f.Request(r, reward, 4).text(), "invalid ticket");
}

TEST(DataTrade, ARequestAfterTwoSecondsOrWithAnotherRewardGetsNothing) {
  {
    dtFixture f;
    ASSERT_FALSE(f.Query(types::CurrencyFromI64(700)));
    f.shard.Settle();
    ASSERT_EQ(f.replies.size(), 1u);
    // One step past two seconds is enough for the stored ticket to lapse.
    f.shard.Advance(2 * consensus::rstest::BusSecond + 1);
    EXPECT_EQ(f.Request(f.replies[0], types::CurrencyFromI64(700), 3).text(), "invalid ticket");
  }
  dtFixture f;
  ASSERT_FALSE(f.Query(types::CurrencyFromI64(700)));
  f.shard.Settle();
  ASSERT_EQ(f.replies.size(), 1u);
  // The requester sees no error: the ticket is valid, and it is the trader who compares 701 with
  // the 700 of the query. The mismatch shows only in the missing record below.
  ASSERT_FALSE(f.Request(f.replies[0], types::CurrencyFromI64(701), 3));
  f.shard.Settle();
  auto [found, info, key] = f.shard.Facade(f.TraderOf(f.replies[0].trader)).CheckDataTradeReplyInfo(dtRequester(), 3);
  EXPECT_FALSE(found) << "request detail mismatch";
}

// The type is checked before anything is sent, so the error comes straight from the call and node
// 1 never prints a line about a query.
TEST(DataTrade, AQueryOfAnotherTypeSendsNothing) {
  dtFixture f;
  EXPECT_EQ(f.Query(types::CurrencyFromI64(1), 14).text(), "invalid request data type");
  f.shard.Settle();
  EXPECT_TRUE(f.replies.empty());
  EXPECT_EQ(f.shard.Node(1).PrintedCount("onReceiveQueryDataTrade"), 0u);
}

// Traders without the data, or unknown to the requester's ledger, give the
// caller nothing.
TEST(DataTrade, RepliesOfUnknownTradersAreDeclined) {
  dtFixture f(false);
  ASSERT_FALSE(f.Query(types::CurrencyFromI64(5)));
  f.shard.Settle();
  EXPECT_TRUE(f.replies.empty());
  EXPECT_GT(f.shard.Node(1).PrintedCount("onReceiveQueryDataTrade"), 0u) << "the traders did reply";
  // The second half turns the case around: the traders are known, but neither has the data, so
  // both decline the query.
  dtFixture g;
  g.shard.Ctx(1).dataTradeHasData = [] { return false; };
  g.shard.Ctx(2).dataTradeHasData = [] { return false; };
  ASSERT_FALSE(g.Query(types::CurrencyFromI64(5)));
  g.shard.Settle();
  EXPECT_TRUE(g.replies.empty());
}

TEST(DataTrade, PrecheckPassesOnlyRepliesThatProveTheData) {
  msgReplyDataTrade good;
  good.reqDataType = types::DT_SUMMARY;
  good.proof = types::GetDigest(Bytes{'t', 'e', 's', 't'});
  good.reqHash = dtTestReqHash();
  msgReplyDataTrade badProof = good;
  // One flipped bit leaves the record readable, but the digest of the proof no longer equals the
  // request hash.
  badProof.proof[0] ^= 1;
  msgReplyDataTrade badType = good;
  // The proof still fits here, so only the type can be the reason for the refusal.
  badType.reqDataType = 14;
  struct Case {
    const char* name;
    const msgReplyDataTrade* rec;
    bool cut;
    bool pass;
  } cases[] = {
      {"proving reply", &good, false, true},
      {"reply with another proof", &badProof, false, false},
      {"reply of another type", &badType, false, false},
      {"cut reply", &good, true, false},
  };
  network::PrecheckInfo info;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    types::Buffer b;
    ASSERT_FALSE(k.rec->Marshal(b));
    Bytes data = b.Take();
    // A whole reply is 93 bytes; at 92 the trader's address is one byte short and the read fails.
    if (k.cut) data.resize(data.size() - 1);
    auto made = network::MakeMessage(MSG_REQUEST_DATA_TRADE, data, 0, 0);
    ASSERT_TRUE(made.ok());
    (*made)->ChangeProtocol(network::PROTOCOL_RETURNQUERY);
    // The same message type is read as a reply only because the protocol was changed just above.
    EXPECT_EQ(precheckMsgDataTrade(**made, 0, info), k.pass);
  }
  // A query passes when it reads.
  msgQueryDataTrade q;
  // The query keeps its default values: unlike a reply, it has no proof to show.
  types::Buffer b;
  ASSERT_FALSE(q.Marshal(b));
  auto made = network::MakeMessage(MSG_REQUEST_DATA_TRADE, b.Take(), 0, 0);
  ASSERT_TRUE(made.ok());
  (*made)->ChangeProtocol(network::PROTOCOL_QUERY);
  EXPECT_TRUE(precheckMsgDataTrade(**made, 0, info));
}

}  // namespace
}  // namespace qc::node::localproc
