// QRRA exchanges between nodes on the in-memory bus.
#include <gtest/gtest.h>

#include "network/protocol/protocol_test.h"
#include "network/protocol/qrra.h"
#include "util/cerrors/cerrors.h"

namespace qc::network::protocol {
namespace {

using namespace qc::network::protocol::testing;

constexpr MsgType kQrQuery = network::MSG_USER + 60;
// The tests run the cluster for three times this long, so that the expiries of both the query and
// the request stage have arrived before the results are checked.
constexpr int64_t kQrExpire = 10 * kSec;

// A destination that records the declines it passes on.
struct QrRecordingDest final : ISendQRA {
  QueryDest inner;
  std::vector<Error> skipped;
  explicit QrRecordingDest(NetFacade* n) : inner(n) {}
  Error SendAnswer(const ReplyKey& k, const IMarshal* m) override { return inner.SendAnswer(k, m); }
  Error SendQuery(MsgType id, const IMarshal* m, network::FnOnReturn r, network::FnOnExpire e) override {
    return inner.SendQuery(id, m, std::move(r), std::move(e));
  }
  Error SendReply(const ReplyKey& k, const IMarshal* m, network::FnOnReturn r, network::FnOnExpire e) override {
    return inner.SendReply(k, m, std::move(r), std::move(e));
  }
  Error SkipReply(const ReplyKey& k, Error err) override {
    // Recorded before it is passed on, so the decline is kept whatever the inner destination
    // returns.
    skipped.push_back(err);
    return inner.SkipReply(k, err);
  }
};

// Directory backed by a map that the test fills. An account missing from the map reads as unknown,
// so both the "not found" and the "mismatch" refusals can be produced.
struct QrDirectory final : IValidationKeyDirectory {
  std::map<Address, VPublicKey> keys;
  std::optional<VPublicKey> GetValidationKey(const Address& a) override {
    auto it = keys.find(a);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// Node 0 asks; the others serve when told to and answer when told to.
struct QrFixture {
  PtCluster c;
  // Indexed by node and read when a message arrives, so a test may change them after construction
  // but before the cluster runs.
  std::vector<bool> serve, answer;
  // How often each node's handler ran, that is, how many requests got past the signature check.
  std::vector<int> proceeded;
  std::vector<std::shared_ptr<QrRecordingDest>> dests;
  // While null, repliers skip the directory match. Set it before the cluster runs; the object it
  // points to must live as long as the exchange.
  const RequesterCheck* check = nullptr;

  // The query handlers capture this, so a fixture must stay where it was built and not be copied
  // or moved.
  explicit QrFixture(int n) {
    for (int i = 0; i < n; ++i) {
      PtNode& node = c.Add();
      serve.push_back(i != 0);
      answer.push_back(i != 0);
      proceeded.push_back(0);
      dests.push_back(std::make_shared<QrRecordingDest>(node.f.get()));
      node.f->SetQueryHandler(kQrQuery, types::TimeDuration(kQrExpire), 0, false, nullptr, nullptr,
                              [this, i](const ReplyKey& k, const PeerRef&, ByteView d) -> Error {
                                return onQuery(i, k, d);
                              });
    }
    c.Settle();
  }
  Error onQuery(int i, const ReplyKey& k, ByteView d) {
    // A node that does not serve returns success without a reply, so the asker sees silence and
    // not a decline.
    if (!serve[i]) return {};
    testing::PtQuery q;
    types::BytesReader r(d);
    if (Error err = q.Unmarshal(r)) return err;
    PtNode& me = *c.nodes[i];
    return ReplyQRRA(
        me.f.get(), dests[i], me.keys.pk, q.caller, k,
        [this, i](ByteView detail, WaitEvent, const ResponsePtr& resp) -> Error {
          // Counted before the answer flag is looked at, so a node that stays silent still shows
          // that its handler ran.
          ++proceeded[i];
          if (!answer[i]) return {};
          // The answer names its sender and echoes the first detail byte: node 2 with detail 0x77
          // sends A0 02 77.
          network::MarshalWrapper w(Bytes{0xA0, static_cast<uint8_t>(i), detail.empty() ? uint8_t(0) : detail[0]});
          return resp->SendResponse({}, &w, nullptr, nullptr);
        },
        check);
  }

  // The callbacks of Ask write here by reference, so a Result must outlive the cluster run that
  // follows.
  struct Result {
    std::vector<Bytes> answers;
    std::vector<int> steps;
  };
  // By default node 0 both names its own key and signs with it; claimed and signer replace either
  // half, which lets a test make them disagree. The returned Error covers only the sending of the
  // query. Answers and expiry steps land in out later, while the cluster runs.
  Error Ask(Result& out, const VPublicKey* claimed = nullptr, const VSecretKey* signer = nullptr) {
    PtNode& me = *c.nodes[0];
    testing::PtQuery q;
    q.caller = claimed ? *claimed : me.keys.pk;
    network::MarshalWrapper detail(Bytes{0x77});
    return SendQRRA_SelectFirstN(
        1, me.f.get(), nullptr, signer ? signer : &me.keys.sk, kQrQuery, &q, &detail,
        [&out](ByteView d, WaitEvent) -> Error {
          out.answers.emplace_back(d.begin(), d.end());
          return {};
        },
        [&out](int step, int, int, WaitEvent) { out.steps.push_back(step); });
  }
};

TEST(QRRA, ReplyCheckAcceptsAnyPayloadOfAKeyLength) {
  // Here 33 bytes just fill a key and 200 leave a tail that is ignored, while 32 are one short of
  // a key and do not read as a msgVSign either.
  EXPECT_TRUE(IsValidQRRAReplyMessage(Bytes(33, 1)));
  EXPECT_TRUE(IsValidQRRAReplyMessage(Bytes(200, 0)));
  EXPECT_FALSE(IsValidQRRAReplyMessage(Bytes(32, 1)));
  EXPECT_FALSE(IsValidQRRAReplyMessage(Bytes{}));
}

// Three nodes reply but only one is asked for, so the handlers run once in total. Which node wins
// is left open, so the index byte of the answer is not checked.
TEST(QRRA, FirstReplierIsSelectedAndAnswersOnce) {
  QrFixture x(4);
  QrFixture::Result res;
  ASSERT_FALSE(x.Ask(res));
  x.c.Run(3 * kQrExpire, kSec);
  ASSERT_EQ(res.answers.size(), 1u);
  EXPECT_EQ(res.answers[0][0], 0xA0);
  EXPECT_EQ(res.answers[0][2], 0x77);  // the detail reached the selected replier
  EXPECT_TRUE(res.steps.empty());      // no expiry after an answer
  int total = 0;
  for (int p : x.proceeded) total += p;
  EXPECT_EQ(total, 1);
}

TEST(QRRA, ExpiryStepTellsWhereTheExchangeStopped) {
  struct Row {
    const char* name;
    bool serve, answer;
    std::vector<int> steps;
    size_t answers;
  };
  // In the silent case the single selected replier's expiry already meets the count of 1 and
  // reports step 1; the query's own expiry must not add a second entry.
  const Row rows[] = {
      {"nobody replies", false, false, {0}, 0},
      {"selected replier is silent", true, false, {1}, 0},
      {"answered", true, true, {}, 1},
  };
  for (const Row& r : rows) {
    QrFixture x(2);
    x.serve[1] = r.serve;
    x.answer[1] = r.answer;
    QrFixture::Result res;
    ASSERT_FALSE(x.Ask(res)) << r.name;
    x.c.Run(3 * kQrExpire, kSec);
    EXPECT_EQ(res.steps, r.steps) << r.name;
    EXPECT_EQ(res.answers.size(), r.answers) << r.name;
  }
}

TEST(QRRA, RequestSignedByAForeignKeyIsDeclined) {
  QrFixture x(2);
  auto other = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(other.ok());
  QrFixture::Result res;
  // The query names node 0's key, but the request is signed by another.
  ASSERT_FALSE(x.Ask(res, nullptr, &other->sk));
  x.c.Run(3 * kQrExpire, kSec);
  EXPECT_TRUE(res.answers.empty());
  // The asker is not told of the bad signature through its callbacks; it only sees the request
  // stage expire, as with a silent replier.
  EXPECT_EQ(res.steps, (std::vector<int>{1}));
  EXPECT_EQ(x.proceeded[1], 0);
  ASSERT_EQ(x.dests[1]->skipped.size(), 1u);
  EXPECT_EQ(util::cerrors::ErrCode(x.dests[1]->skipped[0]), 78);
  EXPECT_NE(x.dests[1]->skipped[0].text().find("invalid QRRA select sign"), std::string::npos);
}

TEST(QRRA, EveryReplierChecksTheSignatureWhateverItsTaskSelection) {
  // With task selection on, a replier outside the selection used to take
  // the request unchecked; it must decline it all the same.
  PtSwitch on(types::TF_TNS_VSIGN_VERIFICATION, true);
  QrFixture x(5);
  auto other = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(other.ok());
  // All rounds use one cluster and the proceeded counts add up over them, so the loop at the end
  // covers every round.
  for (int round = 0; round < 4; ++round) {
    QrFixture::Result res;
    ASSERT_FALSE(x.Ask(res, nullptr, &other->sk));
    x.c.Run(3 * kQrExpire, kSec);
    EXPECT_TRUE(res.answers.empty()) << round;
  }
  for (int p : x.proceeded) EXPECT_EQ(p, 0);
}

TEST(QRRA, RequesterKeyIsMatchedAgainstTheDirectory) {
  QrDirectory dir;
  Address acct{};
  acct[0] = 9;
  // Holds a pointer to dir, so each row's change to dir.keys is seen without building the check
  // again.
  RequesterCheck chk{&dir, acct};
  struct Row {
    const char* name;
    bool known;
    bool same;
    size_t answers;
  };
  const Row rows[] = {{"unknown account", false, false, 0}, {"other key", true, false, 0}, {"its key", true, true, 1}};
  for (const Row& r : rows) {
    QrFixture x(2);
    x.check = &chk;
    dir.keys.clear();
    auto other = types::GenerateValidationKey(nullptr);
    ASSERT_TRUE(other.ok());
    if (r.known) dir.keys[acct] = r.same ? x.c.nodes[0]->keys.pk : other->pk;
    QrFixture::Result res;
    ASSERT_FALSE(x.Ask(res));
    x.c.Run(3 * kQrExpire, kSec);
    EXPECT_EQ(res.answers.size(), r.answers) << r.name;
    // An exchange without an answer must report exactly one expiry and an answered one none: 1 - 0
    // = 1 and 1 - 1 = 0.
    EXPECT_EQ(res.steps.size(), 1u - r.answers) << r.name;
  }
}

TEST(QRRA, HandlesOnBothSides) {
  // The answering side's handle sends the answer; the asking side's sends
  // nothing for an answer and declines when given only an error.
  struct CountingDest final : ISendQRA {
    int answers = 0, skips = 0;
    Error SendAnswer(const ReplyKey&, const IMarshal*) override { return ++answers, Error{}; }
    Error SendQuery(MsgType, const IMarshal*, network::FnOnReturn, network::FnOnExpire) override { return {}; }
    Error SendReply(const ReplyKey&, const IMarshal*, network::FnOnReturn, network::FnOnExpire) override {
      return {};
    }
    // Hands the error back so that the test can see that the handle passed it through unchanged.
    Error SkipReply(const ReplyKey&, Error err) override { return ++skips, err; }
  };
  auto d = std::make_shared<CountingDest>();
  network::MarshalWrapper w(Bytes{1});
  // The three calls take three paths: finalize sends the answer, no finalize drops the message,
  // and no message at all turns the error into a decline. That is why one answer and one skip are
  // expected.
  EXPECT_FALSE(GenerateKeySendResponseFunc({}, d, 1, true)->SendResponse({}, &w, nullptr, nullptr));
  EXPECT_FALSE(GenerateKeySendResponseFunc({}, d, 1, false)->SendResponse({}, &w, nullptr, nullptr));
  EXPECT_EQ(GenerateKeySendResponseFunc({}, d, 1, false)->SendResponse(Error::Text("no"), nullptr, nullptr, nullptr)
                .text(),
            "no");
  EXPECT_EQ(d->answers, 1);
  EXPECT_EQ(d->skips, 1);
}

}  // namespace
}  // namespace qc::network::protocol
