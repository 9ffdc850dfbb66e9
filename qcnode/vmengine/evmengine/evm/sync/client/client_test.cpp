/*
 * Runs the leaf and code response parsers, the sync client and the callback leaf syncer against a
 * fake network inside the process. A served trie answers encoded requests through the real request
 * handler, and a fakeNet passes each request to the reply function of the test, which can forward,
 * corrupt or refuse it. That function has to be set before the first request goes out. The last
 * tests check the metric lookup and the byte-wise sort.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/sync/client/client.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/sync/utils/bytes.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

namespace qc::vmengine::evmengine::evm::sync::client {
namespace {

// A network whose replies come from a function; records the nodes asked.
class fakeNet final : public NetworkSyncClient {
 public:
  std::function<Result<Bytes>(const Bytes&)> reply;
  std::mutex mu;
  std::vector<ids::NodeID> asked;
  int calls = 0;
  Error Gossip(const Bytes&) override { return {}; }
  Result<Bytes> SendAppRequest(const Context&, const ids::NodeID& n, const Bytes& req) override {
    {
      // The lock covers only the bookkeeping. The reply function runs after it is released, so
      // workers sending at the same time do not wait for each other's replies.
      std::lock_guard lk(mu);
      asked.push_back(n);
      ++calls;
    }
    return reply(req);
  }
  Result<std::pair<Bytes, ids::NodeID>> SendAppRequestAny(const Context& ctx, uint32_t, const Bytes& req) override {
    auto r = SendAppRequest(ctx, ids::EmptyNodeID, req);
    if (!r.ok()) return r.error();
    return std::pair<Bytes, ids::NodeID>{r.value(), ids::EmptyNodeID};
  }
  Result<Bytes> SendCrossChainRequest(const Context&, const ids::ID&, const Bytes&) override { return Bytes{}; }
  void TrackBandwidth(const ids::NodeID&, double) override {}
};

// Writes i big-endian into the first two bytes, so keys sort in the order of i: key(300) starts
// with 0x01 0x2C. Keys stay distinct up to i = 65535.
Bytes key(int i) {
  Bytes k(32, 0);
  k[0] = static_cast<uint8_t>(i >> 8);
  k[1] = static_cast<uint8_t>(i);
  return k;
}

// A trie of n leaves served by the real handler.
struct served {
  std::shared_ptr<ethdb::memorydb::Database> db = ethdb::memorydb::New();
  Hash root{};
  std::shared_ptr<message::RequestHandler> handler;
  explicit served(int n) {
    auto batch = db->NewBatch();
    // StackTrie needs its keys in ascending order, which key(i) gives for growing i, and hands
    // finished nodes to this callback, which stores them under their hash.
    trie::StackTrie t([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
      (void)batch->Put(ethdb::ByteView(h.data(), h.size()), blob);
    });
    // Values run from 1 to 250 and then start over, so no leaf holds a zero byte: i = 249 gives
    // 250 and i = 250 gives 1.
    for (int i = 0; i < n; ++i) (void)t.TryUpdate(key(i), Bytes{static_cast<uint8_t>(i % 250 + 1)});
    // Commit hands the last open nodes, the root among them, to the callback, so the batch can
    // only be written afterwards. The handler then finds the whole trie in db.
    root = t.Commit().value();
    (void)batch->Write();
    handler = handlers::NewSyncHandler(nullptr, trie::NewDatabase(db), nullptr, &message::Codec(),
                                       handlers::stats::NewNoopHandlerStats());
  }
  Result<Bytes> serve(const Bytes& req) {
    auto r = message::BytesToRequest(message::Codec(), req);
    if (!r.ok()) return r.error();
    auto out = r.value()->Handle(Context::Background(), ids::EmptyNodeID, 0, *handler);
    // An empty reply without an error becomes an error here, so that the client sees a failed
    // request and not an empty body.
    if (out.ok() && out.value().empty()) return Error::Text("dropped");
    return out;
  }
};

std::shared_ptr<client> makeClient(std::shared_ptr<fakeNet> net, std::vector<ids::NodeID> nodes = {ids::EmptyNodeID}) {
  ClientConfig cfg;
  cfg.NetworkClient = std::move(net);
  cfg.StateSyncNodeIDs = std::move(nodes);
  return NewClient(cfg);
}

// Start and End stay empty, so the request begins at the first leaf and has no upper bound.
message::LeafsRequest leafsReq(const Hash& root, uint16_t limit) {
  message::LeafsRequest r;
  r.Root = root;
  r.Limit = limit;
  r.NodeType = message::StateTrieNode;
  return r;
}

Bytes encode(const message::LeafsResponse& r) { return message::Codec().Marshal(message::Version, r).value(); }

TEST(ParseLeafsResponse, RefusesOversizedEmptyAndWrongReplies) {
  served s(2000);
  auto req = leafsReq(s.root, 1024);
  // 1025 keys to a limit of 1024: refused before decoding.
  message::LeafsResponse big;
  for (int i = 0; i < 1025; ++i) {
    big.Keys.push_back(key(i));
    big.Vals.push_back(Bytes{1});
  }
  auto r = parseLeafsResponse(message::Codec(), req, encode(big));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "response contains more than requested leaves: (1025) > 1024)");
  // No keys and no proof.
  r = parseLeafsResponse(message::Codec(), req, encode(message::LeafsResponse{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "empty key response must include merkle proof");
  // A genuine reply passes and says more follows; with one key removed it fails the proof.
  auto good = s.serve(message::RequestToBytes(message::Codec(), std::make_shared<message::LeafsRequest>(req)).value());
  ASSERT_TRUE(good.ok());
  auto ok = parseLeafsResponse(message::Codec(), req, good.value());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The trie has 2000 leaves and the reply stops at the limit of 1024, so 976 remain and More is
  // set.
  EXPECT_TRUE(ok.value().first.More);
  EXPECT_EQ(ok.value().second, 1024);
  message::LeafsResponse cut;
  ASSERT_FALSE(message::Codec().Unmarshal(good.value(), &cut));
  // Key and value 10 go together, so both lists keep the same length and the gap has to show in
  // the range proof.
  cut.Keys.erase(cut.Keys.begin() + 10);
  cut.Vals.erase(cut.Vals.begin() + 10);
  r = parseLeafsResponse(message::Codec(), req, encode(cut));
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the very start, so this checks a prefix and leaves the
  // cause after it open.
  EXPECT_EQ(r.error().text().rfind("failed to verify range proof due to ", 0), 0u) << r.error().text();
  // More proof nodes than two key paths hold.
  message::LeafsResponse padded;
  ASSERT_FALSE(message::Codec().Unmarshal(good.value(), &padded));
  while (padded.ProofVals.size() <= maxProofNodes) padded.ProofVals.push_back(Bytes{0xC0});
  r = parseLeafsResponse(message::Codec(), req, encode(padded));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("more proof nodes"), std::string::npos);
}

TEST(ParseCode, SizeCountAndOrder) {
  Bytes a{1, 2, 3}, b{4, 5};
  message::CodeRequest req;
  req.Hashes = {crypto::Keccak256Hash(a), crypto::Keccak256Hash(b)};
  auto enc = [](std::vector<Bytes> d) {
    message::CodeResponse r;
    r.Data = std::move(d);
    return message::Codec().Marshal(message::Version, r).value();
  };
  auto ok = parseCode(message::Codec(), req, enc({a, b}));
  ASSERT_TRUE(ok.ok());
  // The second member is the number of code bytes received, 3 + 2 = 5, not the number of codes.
  EXPECT_EQ(ok.value().second, 5);
  // Codes are matched to the requested hashes by position, so the right set in the wrong order
  // fails at its first entry.
  auto swapped = parseCode(message::Codec(), req, enc({b, a}));
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().text().rfind("hash does not match expected value for code at index 0", 0), 0u);
  auto short_ = parseCode(message::Codec(), req, enc({a}));
  ASSERT_FALSE(short_.ok());
  EXPECT_EQ(short_.error().text(),
            "number of code bytes in response does not match requested hashes (got 1) (requested 2)");
  // Too large even when the hash matches.
  Bytes huge(24577, 0x5B);
  message::CodeRequest one;
  // The hash is taken over the oversized code itself, so a mismatch cannot be the cause of the
  // refusal.
  one.Hashes = {crypto::Keccak256Hash(huge)};
  auto big = parseCode(message::Codec(), one, enc({huge}));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text().rfind("max code size exceeded", 0), 0u);
}

TEST(Client, NodesInTurnAndCorruptedReplyRetried) {
  served s(10);
  auto net = std::make_shared<fakeNet>();
  int corrupt = 1;
  net->reply = [&](const Bytes& req) -> Result<Bytes> {
    auto out = s.serve(req);
    // The order of the condition matters: corrupt is lowered only after a served reply, and only
    // the first such reply finds it above 0. Flipping one byte near the end leaves the length
    // unchanged.
    if (out.ok() && corrupt-- > 0) out.value()[out.value().size() - 3] ^= 0xFF;
    return out;
  };
  ids::NodeID n1{}, n2{}, n3{};
  n1[0] = 1;
  n2[0] = 2;
  n3[0] = 3;
  auto c = makeClient(net, {n1, n2, n3});
  for (int i = 0; i < 3; ++i) {
    auto r = c->GetLeafs(Context::Background(), leafsReq(s.root, 1024));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().Keys.size(), 10u);
    EXPECT_FALSE(r.value().More);
  }
  // The corrupted first reply cost one more attempt; nodes were asked in turn from the second.
  EXPECT_EQ(net->asked, (std::vector<ids::NodeID>{n2, n3, n1, n2}));
}

TEST(Client, UnansweredRequestEndsAtTheDeadline) {
  auto net = std::make_shared<fakeNet>();
  net->reply = [](const Bytes&) -> Result<Bytes> { return Error::Text("no peer"); };
  auto c = makeClient(net);
  // The network fails every request, so the 200 ms deadline is what ends the retries.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Hash root{};
  root.fill(7);
  auto r = c->GetLeafs(ctx, leafsReq(root, 10));
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("with last error no peer and ctx error context deadline exceeded"), std::string::npos)
      << r.error().text();
  // The pause grows: far fewer attempts than 10-ms steps would make.
  EXPECT_LT(net->calls, 12);
  EXPECT_GE(net->calls, 3);
}

// A task over a served trie that records what it is handed.
class recordingTask final : public LeafSyncTask {
 public:
  // start and end bound the keys to fetch, both inclusive; empty ones ask for the whole trie.
  recordingTask(Hash root, Bytes start, Bytes end) : root_(root), start_(std::move(start)), end_(std::move(end)) {}
  // Filled by the syncer without a lock, so the test reads it only once Done has delivered the
  // result.
  std::vector<Bytes> got;
  int finished = 0;
  Hash Account() override { return Hash{}; }
  Bytes End() override { return end_; }
  uint8_t NodeType() override { return message::StateTrieNode; }
  Error OnFinish() override {
    ++finished;
    return {};
  }
  Error OnLeafs(const std::vector<Bytes>& keys, const std::vector<Bytes>&) override {
    got.insert(got.end(), keys.begin(), keys.end());
    return {};
  }
  Result<bool> OnStart() override { return false; }
  Hash Root() override { return root_; }
  Bytes Start() override { return start_; }

 private:
  Hash root_;
  Bytes start_, end_;
};

TEST(CallbackLeafSyncer, RangesEndKeysAndOneResult) {
  served s(2500);
  auto net = std::make_shared<fakeNet>();
  net->reply = [&](const Bytes& req) { return s.serve(req); };
  auto tasks = std::make_shared<TaskQueue>(4);
  auto whole = std::make_shared<recordingTask>(s.root, Bytes{}, Bytes{});
  auto part = std::make_shared<recordingTask>(s.root, key(100), key(199));  // inside the first reply
  ASSERT_EQ(tasks->Send(Context::Background(), whole), utils::ChanStatus::Ok);
  ASSERT_EQ(tasks->Send(Context::Background(), part), utils::ChanStatus::Ok);
  // Both tasks are queued and the queue is closed before the syncer starts. The capacity of 4
  // keeps the two sends from blocking, and closing tells the workers that no more tasks follow.
  tasks->Close();
  auto syncer = NewCallbackLeafSyncer(makeClient(net), tasks);
  int failures = 0;
  syncer->Start(Context::Background(), 2, [&](const Error&) {
    ++failures;
    return Error{};
  });
  Error result;
  ASSERT_EQ(syncer->Done()->Recv(result), utils::ChanStatus::Ok);
  EXPECT_FALSE(result) << result.text();
  EXPECT_EQ(syncer->Done()->Recv(result), utils::ChanStatus::Closed);
  EXPECT_EQ(whole->got.size(), 2500u);
  EXPECT_EQ(whole->finished, 1);
  // End is inclusive: keys 100 to 199 make 100, and leaves beyond 199 in the same reply are cut
  // off.
  EXPECT_EQ(part->got.size(), 100u);
  EXPECT_EQ(part->got.back(), key(199));
  EXPECT_EQ(failures, 0);
}

TEST(CallbackLeafSyncer, FailureCancelsAndIsReportedOnce) {
  auto net = std::make_shared<fakeNet>();
  net->reply = [](const Bytes&) -> Result<Bytes> { return Error::Text("down"); };
  auto tasks = std::make_shared<TaskQueue>(4);
  Hash root{};
  root.fill(3);
  for (int i = 0; i < 3; ++i) (void)tasks->Send(Context::Background(), std::make_shared<recordingTask>(root, Bytes{}, Bytes{}));
  auto syncer = NewCallbackLeafSyncer(makeClient(net), tasks);
  // Atomic because three workers may fail at once and the callback may run on a worker's thread.
  std::atomic<int> failures{0};
  // Every request fails, so the workers retry until this deadline of 150 ms. The queue is not
  // closed in this test, so the failure has to end them.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  syncer->Start(ctx, 3, [&](const Error&) {
    failures.fetch_add(1);
    return Error{};
  });
  Error result;
  ASSERT_EQ(syncer->Done()->Recv(result), utils::ChanStatus::Ok);
  cancel();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.text().rfind("failed to fetch leafs: ", 0), 0u) << result.text();
  // Three workers have failing tasks to take, yet the callback runs for one failure only.
  EXPECT_EQ(failures.load(), 1);
}

TEST(ClientSyncerStats, MetricsByRequestKind) {
  auto a = stats::NewClientSyncerStats();
  auto b = stats::NewClientSyncerStats();
  message::LeafsRequest lr;
  lr.NodeType = message::StateTrieNode;
  EXPECT_TRUE(a->GetMetric(lr).ok());
  EXPECT_TRUE(a->GetMetric(message::CodeRequest{}).ok());
  lr.NodeType = 0;
  auto bad = a->GetMetric(lr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid leafs request for node type: message.NodeType");
  // Get-or-register by name: a second instance adds no metric.
  const auto names = metrics::DefaultRegistry().Names();
  for (const char* n : {"sync_code_requested", "sync_blocks_request_latency", "sync_state_trie_leaves_invalid_response",
                        "sync_atomic_trie_leaves_received"}) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), n) != names.end()) << n;
  }
  // names was taken after a and b were created, so a third instance has to leave the list
  // unchanged.
  auto c = stats::NewClientSyncerStats();
  EXPECT_EQ(metrics::DefaultRegistry().Names(), names);
  (void)b;
}

// An array sorts before a longer one that begins with it: ab, then abc, then b.
TEST(SortBytes, ByteWiseOrder) {
  std::vector<Bytes> v = {{'b'}, {'a', 'b', 'c'}, {'a', 'b'}};
  utils::SortBytes(v);
  EXPECT_EQ(v, (std::vector<Bytes>{{'a', 'b'}, {'a', 'b', 'c'}, {'b'}}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::client
