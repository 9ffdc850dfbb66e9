/*
 * Checks the bytes, limits and texts of the message codec and the routing of decoded requests. The
 * tests run values through Codec, RequestToBytes and BytesToRequest and compare the outcome with
 * bytes or sizes worked out by hand, so a change in field order or width makes them fail. A
 * handler that records its calls takes the server's place to show where a leaf request ends up.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/sync/message/message.h"

namespace qc::vmengine::evmengine::evm::sync::message {
namespace {

// The parentheses matter: braces would build a list of two bytes instead of n copies of b.
Bytes rep(uint8_t b, size_t n) { return Bytes(n, b); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Messages, WireLayouts) {
  ASSERT_FALSE(CodecInitError());
  auto br = std::make_shared<BlockRequest>();
  br->Hash.fill(0x11);
  br->Height = 5;
  br->Parents = 3;
  // Two bytes of version, four of type id (3), then the fields in order, big endian: 32 of hash, 8
  // of height and 2 of parents, 48 in all.
  EXPECT_EQ(RequestToBytes(Codec(), br).value(),
            cat({{0, 0}, {0, 0, 0, 3}, rep(0x11, 32), {0, 0, 0, 0, 0, 0, 0, 5}, {0, 3}}));
  EXPECT_EQ(RequestToBytes(Codec(), std::make_shared<CodeRequest>()).value(), (Bytes{0, 0, 0, 0, 0, 7, 0, 0, 0, 0}));
  auto lr = std::make_shared<LeafsRequest>();
  lr->Root.fill(1);
  lr->Limit = 1024;
  lr->NodeType = StateTrieNode;
  // 2 version + 4 type id + 32 root + 32 account + 4 + 4 for the lengths of the empty start and
  // end + 2 limit + 1 node type = 81.
  EXPECT_EQ(RequestToBytes(Codec(), lr).value().size(), 81u);
  // Marshalled as a plain struct, so it has no type id: two version bytes and three empty
  // four-byte counts make 14.
  EXPECT_EQ(Codec().Marshal(Version, LeafsResponse{}).value(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto cr = std::make_shared<CodeRequest>();
  cr->Hashes.resize(3);
  // Hashes have a fixed size and carry no length of their own: 10 bytes of version, type id and
  // count, then 32 for each.
  EXPECT_EQ(RequestToBytes(Codec(), cr).value().size(), 10u + 32 * 3);
}

TEST(Messages, RequestsRoundTripAndRepliesAreRefusedAsRequests) {
  auto lr = std::make_shared<LeafsRequest>();
  lr->Root.fill(2);
  lr->Account.fill(3);
  lr->Start = Bytes(32, 4);
  lr->End = Bytes(32, 5);
  lr->Limit = 77;
  lr->NodeType = AtomicTrieNode;
  auto back = BytesToRequest(Codec(), RequestToBytes(Codec(), lr).value());
  ASSERT_TRUE(back.ok());
  auto* got = dynamic_cast<LeafsRequest*>(back.value().get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Start, lr->Start);
  EXPECT_EQ(got->End, lr->End);
  EXPECT_EQ(got->Limit, 77);
  EXPECT_EQ(got->NodeType, AtomicTrieNode);
  // Type id 6 (a LeafsResponse) where a request is expected.
  auto reply = BytesToRequest(Codec(), Bytes{0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(),
            "couldn't unmarshal interface: message.LeafsResponse does not implement interface message.Request");
  EXPECT_EQ(BytesToRequest(Codec(), Bytes{0, 0, 0, 0, 0, 9}).error().text(),
            "couldn't unmarshal interface: unknown type ID 9");
  // A cut root hash: the wrapping texts stack.
  Bytes cut = RequestToBytes(Codec(), lr).value();
  // 20 bytes leave the version, the type id and 14 of the 32 root bytes, so the input ends inside
  // the first field.
  cut.resize(20);
  EXPECT_EQ(BytesToRequest(Codec(), cut).error().text(),
            "couldn't unmarshal interface: couldn't unmarshal struct: packer has insufficient length for input");
}

TEST(Messages, MaxMessageSize) {
  LeafsResponse r;
  // 2 + (4 + 4 * 4 + n) + 4 + 4 = 1048576 with four keys of n bytes in all
  // (each within the 262144 limit of a list inside a list).
  for (size_t n : {262136, 262136, 262137, 262137}) r.Keys.push_back(Bytes(n, 0xAB));
  // The keys add up to 1048546 bytes, and 30 bytes of version, counts and lengths bring the
  // message to exactly the limit, which is still accepted.
  auto enc = Codec().Marshal(Version, r);
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_EQ(enc.value().size(), 1048576u);
  LeafsResponse back;
  // An Error is true when it holds a failure, so false means the decoding succeeded.
  EXPECT_FALSE(Codec().Unmarshal(enc.value(), &back));
  EXPECT_FALSE(back.More);
  enc.value().push_back(0);
  EXPECT_EQ(Codec().Unmarshal(enc.value(), &back).text(), "byte array exceeds maximum length, 1048576");
  r.Keys[0].push_back(1);
  // The message is now too long as a whole and key 1 is one byte over its own limit. Keys are
  // packed in order, so the key's limit is met first and gives the text.
  r.Keys[1].resize(262145);
  EXPECT_EQ(Codec().Marshal(Version, r).error().text(),
            "maximum marshal slice limit exceeded; slice length, 262145, exceeds maximum length, 262144");
  // Key 1 has its first size again but key 0 keeps its extra byte: the total is 1048577 and the
  // packer runs out of room.
  r.Keys[1].resize(262136);
  EXPECT_EQ(Codec().Marshal(Version, r).error().text(), "packer has insufficient length for input");
}

// Each method notes its name and returns a byte of its own, so both the record and the reply tell
// which one was reached.
class recordingHandler final : public RequestHandler {
 public:
  std::string called;
  Result<Bytes> HandleAtomicTrieLeafsRequest(const Context&, const ids::NodeID&, uint32_t, const LeafsRequest&) override {
    called = "atomic";
    return Bytes{1};
  }
  Result<Bytes> HandleBlockRequest(const Context&, const ids::NodeID&, uint32_t, const BlockRequest&) override {
    called = "block";
    return Bytes{2};
  }
  Result<Bytes> HandleCodeRequest(const Context&, const ids::NodeID&, uint32_t, const CodeRequest&) override {
    called = "code";
    return Bytes{3};
  }
  Result<Bytes> HandleStateTrieLeafsRequest(const Context&, const ids::NodeID&, uint32_t, const LeafsRequest&) override {
    called = "state";
    return Bytes{4};
  }
};

TEST(Messages, DispatchAndTexts) {
  recordingHandler h;
  LeafsRequest lr;
  struct {
    uint8_t type;
    const char* called;
    Bytes out;
  } cases[] = {{1, "state", {4}}, {2, "atomic", {1}}, {0, "", {}}, {3, "", {}}};
  for (auto& c : cases) {
    // Without this, a node type that reaches no handler (0 or 3) would show the name left by the
    // round before.
    h.called.clear();
    lr.NodeType = c.type;
    auto out = lr.Handle(Context::Background(), ids::EmptyNodeID, 0, h);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), c.out);
    EXPECT_EQ(h.called, c.called);
  }
  lr.NodeType = 0;
  EXPECT_NE(lr.String().find("NodeType=Unknown"), std::string::npos);
  lr.Start = {0xAB, 0x01};
  EXPECT_NE(lr.String().find("Start=ab01, End=, MaxCount=0"), std::string::npos) << lr.String();
  EXPECT_EQ(CodeRequest{}.String(), "CodeRequest(Hashes=)");
  BlockRequest br;
  br.Height = 5;
  br.Parents = 3;
  EXPECT_EQ(br.String(),
            "BlockRequest(Hash=0x0000000000000000000000000000000000000000000000000000000000000000, Height=5, Parents=3)");
  SyncSummary s;
  s.BlockNumber = 9;
  auto acc = s.Accept(Context::Background());
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.error().text(), "accept implementation not specified for summary: " + s.String());
  // The callback is handed the summary it is set on, and its result becomes the result of Accept.
  s.acceptImpl = [](const SyncSummary& x) -> Result<bool> { return x.BlockNumber == 9; };
  EXPECT_TRUE(s.Accept(Context::Background()).value());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::message
