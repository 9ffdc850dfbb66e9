// Fast-track exchanges between nodes on the in-memory bus.
#include <gtest/gtest.h>

#include "network/protocol/fasttrack.h"
#include "network/protocol/protocol_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::network::protocol {
namespace {

using namespace qc::network::protocol::testing;

constexpr MsgType kFtQuery = network::MSG_USER + 61;
constexpr int64_t kFtExpire = 10 * kSec;

struct FtFixture {
  PtCluster c;
  TicketHolder holder;
  std::vector<bool> serve;
  std::vector<int> proceeded;
  std::vector<int> overTicket;  // queries that came over a ticket
  int asked = 0;

  explicit FtFixture(int n) {
    for (int i = 0; i < n; ++i) {
      PtNode& node = c.Add();
      serve.push_back(i != 0);
      proceeded.push_back(0);
      overTicket.push_back(0);
      node.f->SetQueryHandler(kFtQuery, types::TimeDuration(kFtExpire), 0, false, nullptr, nullptr,
                              [this, i](const ReplyKey& k, const PeerRef& p, ByteView d) -> Error {
                                return onQuery(i, k, p, d);
                              });
    }
    c.Settle();
  }
  Error onQuery(int i, const ReplyKey& k, const PeerRef& peer, ByteView d) {
    if (!serve[i]) return {};
    if (k.Ticket && !k.Ticket->IsEmpty()) ++overTicket[i];
    testing::PtQuery q;
    types::BytesReader r(d);
    auto [reqData, err] = UnmarshalWithReqData(r, q);
    if (err) return err;
    PtNode& me = *c.nodes[i];
    return ReplyFasttrack(me.f.get(), peer, nullptr, reqData, me.keys.pk, q.caller, k,
                          [this, i](ByteView detail, WaitEvent, const ResponsePtr& resp) -> Error {
                            ++proceeded[i];
                            Bytes a{0xB0, static_cast<uint8_t>(i)};
                            a.insert(a.end(), detail.begin(), detail.end());
                            network::MarshalWrapper w(a);
                            return resp->SendResponse({}, &w, nullptr, nullptr);
                          });
  }
  struct Out {
    std::vector<Bytes> answers;
    std::vector<int> steps;
  };
  Error Ask(Out& out) {
    PtNode& me = *c.nodes[0];
    testing::PtQuery q;
    q.caller = me.keys.pk;
    // a fresh body each time: equal queries share one key
    q.body = Bytes{1, 2, static_cast<uint8_t>(++asked)};
    network::MarshalWrapper detail(Bytes{0x66, 0x67});
    return holder.SendFasttrack_SelectFirstN(
        1, me.f.get(), nullptr, &me.keys.sk, kFtQuery, &q, &detail,
        [&out](ByteView d, WaitEvent) -> Error {
          out.answers.emplace_back(d.begin(), d.end());
          return {};
        },
        [&out](int step, int, int, WaitEvent) { out.steps.push_back(step); });
  }
};

TEST(Fasttrack, RouteOpensIsReusedOnceThenANewOneOpens) {
  FtFixture x(2);
  PtNet& replierNet = *x.c.nodes[1]->net;
  struct Step {
    bool ticketBefore;     // the holder had a route when sending
    int transitsAfter;     // routes prepared so far
    int overTicketAfter;   // queries that came over a route
  };
  const Step steps[] = {{false, 1, 0}, {true, 1, 1}, {false, 2, 1}, {true, 2, 2}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(!x.holder.GetTicket().IsEmpty(), steps[i].ticketBefore) << i;
    FtFixture::Out out;
    ASSERT_FALSE(x.Ask(out)) << i;
    x.c.Run(2 * kSec, 100 * kMs);
    ASSERT_EQ(out.answers.size(), 1u) << i;
    EXPECT_EQ(out.answers[0], (Bytes{0xB0, 1, 0x66, 0x67})) << i;
    EXPECT_TRUE(out.steps.empty()) << i;
    EXPECT_EQ(replierNet.transits, steps[i].transitsAfter) << i;
    EXPECT_EQ(x.overTicket[1], steps[i].overTicketAfter) << i;
  }
  EXPECT_EQ(x.c.nodes[0]->net->binds, 2);
}

TEST(Fasttrack, FastTrackOffRunsTheSameExchangeAsQRRA) {
  std::vector<Bytes> got[2];
  for (int off = 0; off < 2; ++off) {
    PtSwitch sw(types::TF_USE_FASTTRACK, off == 0);
    FtFixture x(3);
    for (int k = 0; k < 3; ++k) {
      FtFixture::Out out;
      ASSERT_FALSE(x.Ask(out));
      x.c.Run(2 * kSec, 100 * kMs);
      ASSERT_EQ(out.answers.size(), 1u) << off << " " << k;
      // which replier wins is the bus's business; the record is the same
      Bytes a = out.answers[0];
      a[1] = 0;
      got[off].push_back(a);
    }
    if (off == 1) {
      EXPECT_EQ(x.c.nodes[1]->net->transits + x.c.nodes[2]->net->transits, 0);
    }
  }
  EXPECT_EQ(got[0], got[1]);
}

TEST(Fasttrack, TransitFailures) {
  struct Row {
    const char* name;
    bool now, later;
    size_t answers;
    std::vector<int> steps;
  };
  const Row rows[] = {
      // reported at once: the query is declined
      {"at once", true, false, 0, {0}},
      // reported later: the reply goes without transit, the request takes
      // the reply path
      {"later", false, true, 1, {}},
  };
  for (const Row& r : rows) {
    FtFixture x(2);
    x.c.nodes[1]->net->failNow = r.now;
    x.c.nodes[1]->net->failLater = r.later;
    FtFixture::Out out;
    ASSERT_FALSE(x.Ask(out)) << r.name;
    x.c.Run(3 * kFtExpire, kSec);
    EXPECT_EQ(out.answers.size(), r.answers) << r.name;
    EXPECT_EQ(out.steps, r.steps) << r.name;
    EXPECT_TRUE(x.holder.GetTicket().IsEmpty()) << r.name;
  }
}

TEST(Fasttrack, SilentOrAbsentRepliers) {
  struct Row {
    const char* name;
    bool serve;
    std::vector<int> steps;
  };
  const Row rows[] = {{"nobody replies", false, {0}}};
  for (const Row& r : rows) {
    FtFixture x(2);
    x.serve[1] = r.serve;
    FtFixture::Out out;
    ASSERT_FALSE(x.Ask(out));
    x.c.Run(3 * kFtExpire, kSec);
    EXPECT_EQ(out.steps, r.steps) << r.name;
    EXPECT_TRUE(out.answers.empty());
  }
}

TEST(Fasttrack, RecordsCheckTheirTypeByte) {
  msgVPKeyTicket k;
  k.vpKey[0] = 2;
  k.ticket[0] = 1;
  k.transitData = {9, 9};
  types::Buffer b;
  ASSERT_FALSE(k.Marshal(b));
  EXPECT_TRUE(IsValidFasttrackReplyMessage(b.Data()));
  Bytes bad = b.Data();
  bad[0] = 167;
  {
    msgVPKeyTicket r;
    types::BytesReader rd(bad);
    EXPECT_EQ(r.Unmarshal(rd).text(), "not msgVPKeyTicket");
  }
  msgVSignDetail s;
  s.detail = {1};
  types::Buffer b2;
  ASSERT_FALSE(s.Marshal(b2));
  EXPECT_TRUE(IsValidFasttrackReplyMessage(b2.Data()));
  Bytes bad2 = b2.Data();
  bad2[0] = 1;
  {
    msgVSignDetail r;
    types::BytesReader rd(bad2);
    EXPECT_EQ(r.Unmarshal(rd).text(), "not msgVSignDetail");
  }
  EXPECT_FALSE(IsValidFasttrackReplyMessage(bad2));
  // a length that claims more than is left
  Bytes cut = b.Data();
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(IsValidFasttrackReplyMessage(cut));
}

TEST(Fasttrack, ExtensionTableAndRequestData) {
  EXPECT_EQ(getFasttrackExtendTime(network::MSG_USER + 99).ns, 0);
  SetFasttrackExpireExtendTime(network::MSG_USER + 98, TimeDuration(100 * kSec));
  EXPECT_EQ(getFasttrackExtendTime(network::MSG_USER + 98).ns, 100 * kSec);
  testing::PtQuery q;
  q.body = {5};
  types::Buffer b;
  ASSERT_FALSE(q.Marshal(b));
  testing::PtQuery back;
  types::BytesReader r(b.Data());
  auto [req, err] = UnmarshalWithReqData(r, back);
  EXPECT_FALSE(err);
  EXPECT_TRUE(req.empty());
}

}  // namespace
}  // namespace qc::network::protocol
