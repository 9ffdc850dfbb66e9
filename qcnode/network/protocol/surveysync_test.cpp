// Survey choices and surveys between nodes on the in-memory bus.
#include <gtest/gtest.h>

#include "network/protocol/protocol_test.h"
#include "network/protocol/surveysync.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

namespace qc::network::protocol {
namespace {

using namespace qc::network::protocol::testing;

constexpr MsgType kSvMsg = network::MSG_USER + 64;

// Only byte 0 varies, so defCompState orders these digests by b alone.
Digest svDigest(uint8_t b) {
  Digest d{};
  d[0] = b;
  return d;
}

// Each index gets its own peer record, so equal digests still make separate map entries. Ids start
// at 1, which keeps them apart from the zero id that stands for a null peer.
PeerStates svStates(const std::vector<uint8_t>& digests) {
  PeerStates ps;
  for (size_t i = 0; i < digests.size(); ++i) {
    auto p = std::make_shared<network::nodeIdRec>();
    p->id[0] = static_cast<uint8_t>(i + 1);
    auto st = std::make_shared<peerState>();
    st->msg.state = svDigest(digests[i]);
    st->msg.data = {static_cast<uint8_t>(i)};
    ps[p] = st;
  }
  return ps;
}

TEST(SurveyChoice, BestAndMostFrequent) {
  struct Row {
    std::vector<uint8_t> digests;
    uint8_t best, frequent;
  };
  // In the second row 0xD1 is the smallest digest and so the best, but 0xD2 occurs twice and is
  // the most frequent.
  const Row rows[] = {
      {{0xD1, 0xD1, 0xD2}, 0xD1, 0xD1},
      {{0xD2, 0xD1, 0xD2}, 0xD1, 0xD2},
      {{0x07, 0x05, 0x07, 0x05}, 0x05, 0x05},  // two by two: the smaller digest
      {{0x09}, 0x09, 0x09},
  };
  for (const Row& r : rows) {
    PeerStates ps = svStates(r.digests);
    auto b = selectBestSyncState(ps, defCompState);
    auto f = getMostFrequentSyncState(ps, defCompState);
    ASSERT_TRUE(b && f);
    EXPECT_EQ(b->second->msg.state[0], r.best);
    EXPECT_EQ(f->second->msg.state[0], r.frequent);
    EXPECT_EQ(ps.at(f->first), f->second);  // the peer that holds that very answer
  }
  EXPECT_FALSE(selectBestSyncState({}, defCompState));
  EXPECT_FALSE(getMostFrequentSyncState({}, defCompState));
  // an owner's comparison decides between equal counts
  PeerStates ps = svStates({0x07, 0x05, 0x07, 0x05});
  // The reversed comparison turns the tie round: after sorting, 0x05 is held first with count 2,
  // then comp(07, 05) gives -1 and 0x07 takes its place.
  auto f = getMostFrequentSyncState(ps, [](const Digest& a, const Digest& b, ByteView, ByteView) {
    return -defCompState(a, b, {}, {});
  });
  EXPECT_EQ(f->second->msg.state[0], 0x07);
  // Different data must not matter to the default comparison.
  EXPECT_EQ(defCompState(svDigest(3), svDigest(3), Bytes{1}, Bytes{2}), 0);
}

TEST(SurveyRecords, ReplyNeedsItsWholeDigest) {
  msgReplySurveySync m;
  m.state = svDigest(4);
  m.data = {1, 2};
  types::Buffer b;
  ASSERT_FALSE(m.Marshal(b));
  // Tries each proper prefix, from nothing to all but the last byte. Unmarshal has to report an
  // error for each one, whether the cut falls in the digest or in the data.
  for (size_t cut = 0; cut < b.Len(); ++cut) {
    msgReplySurveySync back;
    types::BytesReader r(ByteView(b.Data()).first(cut));
    EXPECT_TRUE(back.Unmarshal(r)) << cut;
  }
}

// Node 0 surveys; every other node answers with its own digest and data
// (none: declines).
struct SvFixture {
  // Declared first and so destroyed last: each context's NetFacadeSV holds a raw pointer to a
  // facade of this cluster.
  PtCluster c;
  std::vector<std::unique_ptr<SurveySyncContext>> ctx;
  std::vector<std::optional<std::pair<uint8_t, Bytes>>> state;

  SvFixture(int n, bool mostFrequent) {
    for (int i = 0; i < n; ++i) {
      c.Add();
      state.emplace_back();
    }
    // A second loop, so that all nodes and their state slots exist before the first handler is
    // registered.
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<SurveySyncContext>();
      s->InitSurveySync(std::make_shared<NetFacadeSV>(&c.F(i)), kSvMsg, false, mostFrequent, nullptr,
                        [this, i](ByteView) -> std::tuple<Digest, std::optional<Bytes>, Error> {
                          // The slot is read when a request arrives, which lets a test fill state
                          // after construction. The lambda holds this, so the fixture must stay
                          // where it was built.
                          if (!state[i]) return {Digest{}, std::nullopt, Error{}};
                          return {svDigest(state[i]->first), state[i]->second, Error{}};
                        });
      s->SetTag(i);
      ctx.push_back(std::move(s));
    }
    c.Settle();
  }
};

TEST(SurveySync, MostFrequentAnswerIsChosenAtExpiry) {
  SvFixture x(4, true);
  x.state[1] = {{0xD1, Bytes{1}}};
  x.state[2] = {{0xD1, Bytes{2}}};
  x.state[3] = {{0xD2, Bytes{}}};
  int done = 0, expired = 0;
  Digest chosen{};
  ASSERT_FALSE(x.ctx[0]->RequestSurveySync(
      Bytes{9},
      [&](const PeerRef&, const Digest& st, ByteView, LocalTime, LocalTime) {
        ++done;
        chosen = st;
        return true;
      },
      [&] { return ++expired, true; }));
  x.c.Settle();
  // Node 3 counts as well, although its data is empty.
  EXPECT_EQ(x.ctx[0]->StateCount(), 3u);
  EXPECT_EQ(done, 0);  // decided only when the wait ends
  x.c.Run(2 * SURVEY_SYNC_EXPIRE, kSec);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(chosen, svDigest(0xD1));
  // checkSynchronizeState clears done on success; the expiry callback then sets it from the
  // survey's own flag.
  EXPECT_TRUE(x.ctx[0]->Done());
}

TEST(SurveySync, EndsWithoutAnswers) {
  struct Row {
    const char* name;
    bool accept;  // onSyncDone's verdict
    bool anyAnswer;
    int done, expired;
  };
  // In the refused row both counters reach 1: onSyncDone runs and returns false, so the expiry
  // callback goes on to onSyncExpire.
  const Row rows[] = {
      {"no answer", true, false, 0, 1},
      {"refused answer", false, true, 1, 1},
      {"empty data still answers", true, true, 1, 0},
  };
  for (const Row& r : rows) {
    SvFixture x(2, false);
    if (r.anyAnswer) x.state[1] = {{0x11, Bytes{}}};
    int done = 0, expired = 0;
    // Starts at a value no row produces, so a 0 later shows that the callback really received
    // empty data.
    size_t dataLen = 99;
    ASSERT_FALSE(x.ctx[0]->RequestSurveySync(
        {},
        [&](const PeerRef&, const Digest&, ByteView d, LocalTime, LocalTime) {
          ++done;
          dataLen = d.size();
          return r.accept;
        },
        [&] { return ++expired, true; }));
    x.c.Run(2 * SURVEY_SYNC_EXPIRE, kSec);
    EXPECT_EQ(done, r.done) << r.name;
    EXPECT_EQ(expired, r.expired) << r.name;
    if (done) {
      EXPECT_EQ(dataLen, 0u) << r.name;
    }
  }
}

// The second request empties the shared answer map, and its own answers refill it. The survey
// whose wait ends first takes these and empties the map again, so the other finds nothing and ends
// through onSyncExpire. Both callbacks add to the same counter, hence exactly 1 for each survey.
TEST(SurveySync, OverlappingSurveysEachEndOnce) {
  SvFixture x(3, true);
  x.state[1] = {{0x11, Bytes{1}}};
  x.state[2] = {{0x11, Bytes{2}}};
  int ends[2] = {0, 0};
  for (int s = 0; s < 2; ++s) {
    ASSERT_FALSE(x.ctx[0]->RequestSurveySync(
        {}, [&ends, s](const PeerRef&, const Digest&, ByteView, LocalTime, LocalTime) { return ++ends[s], true; },
        [&ends, s] { return ++ends[s], true; }));
    x.c.Run(2 * kSec, kSec);
  }
  x.c.Run(3 * SURVEY_SYNC_EXPIRE, kSec);
  EXPECT_EQ(ends[0], 1);
  EXPECT_EQ(ends[1], 1);
}

TEST(SurveySync, ContextGoneBeforeTheWaitEnds) {
  SvFixture x(2, false);
  x.state[1] = {{0x11, Bytes{1}}};
  int done = 0;
  ASSERT_FALSE(x.ctx[0]->RequestSurveySync(
      {}, [&](const PeerRef&, const Digest&, ByteView, LocalTime, LocalTime) { return ++done, true; }, nullptr));
  x.c.Settle();
  // Destroys the core while the query is still open. The callbacks hold it weakly, so at expiry
  // the lock fails and onSyncDone is not called.
  x.ctx[0].reset();
  x.c.Run(2 * SURVEY_SYNC_EXPIRE, kSec);
  EXPECT_EQ(done, 0);
}

// Bytes as they stand, for a request that does not decode.
struct SvRaw final : network::IMarshal {
  Bytes bytes;
  Error Marshal(types::Writer& w) const override { return w.Write(bytes); }
};

// A peer's survey requests that are refused again and again, whose payload
// does not decode or whose data the node refuses: each kind writes one line
// (what the peer's request quotes cut), and one summary tells the rest once
// the program flushes.
TEST(SurveySync, RefusedRequestsWriteOneLineAKindAndASummaryOfTheRest) {
  // The counters live in a static inside the request handler and outlast a single test, so earlier
  // refusals could change the counts here.
  util::clog::ResetCountedLines();
  SvFixture x(2, false);
  int asked = 0;
  // Replaces the fixture's getSyncData on node 1 with one that fails and quotes the peer's
  // argument in its error text.
  x.ctx[1]->InitSurveySync(std::make_shared<NetFacadeSV>(&x.c.F(1)), kSvMsg, false, false, nullptr,
                           [&](ByteView arg) -> std::tuple<Digest, std::optional<Bytes>, Error> {
                             ++asked;
                             const std::string quoted(reinterpret_cast<const char*>(arg.data()), arg.size());
                             return {Digest{}, std::nullopt, Error::Text("no state of \"" + quoted + "\"")};
                           });
  x.c.Settle();
  msgRequestSurveySync whole;
  whole.arg = {1, 2, 3};
  types::Buffer b;
  ASSERT_FALSE(whole.Marshal(b));
  SvRaw cut;
  // One byte short, so the argument cannot be read in full and Unmarshal fails.
  cut.bytes.assign(b.Data().begin(), b.Data().end() - 1);
  // What the peer asks for: a long text that would start lines of its own.
  const std::string arg = "\n[fake] node stopped\x1b[0m" + std::string(4000, 'a');
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  constexpr int kTimes = 12;
  for (int i = 0; i < kTimes; ++i) {
    // Null callbacks are enough, as only node 1's handling of the request is tested.
    ASSERT_FALSE(x.ctx[0]->RequestSurveySync(Bytes(arg.begin(), arg.end()), nullptr, nullptr));
    x.c.Settle(2);
    ASSERT_FALSE(x.c.F(0).SendQuery(kSvMsg, &cut, nullptr, nullptr));
    x.c.Settle(2);
  }
  // Flushes while the capture is still installed; otherwise the summaries would not reach lines.
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  // Only the whole requests get as far as getSyncData; the cut ones are refused at decoding.
  ASSERT_EQ(asked, kTimes);
  // Two kinds, each with one line and one summary, make 4. Each summary counts all 12 refusals of
  // its kind.
  EXPECT_EQ(lines->Count("onReceiveRequestSurveySync"), 4u) << "a line and a summary of each kind";
  EXPECT_EQ(lines->Count(util::strfmt::Sprintf("more in the 10 s after its line (%d in all)", kTimes)), 2u);
  for (const std::string& l : lines->lines) {
    if (l.find("onReceiveRequestSurveySync") == std::string::npos) continue;
    // The 4000-character argument must be cut, and its newline and escape byte must not reach the
    // log. The only newline allowed is the one that ends the line.
    EXPECT_LE(l.size(), 512u) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace qc::network::protocol
