/*
 * Checks the frame code in memory, without sockets: the digest against a known vector, a signed
 * reply read whole and cut short, and lengths beyond the limits. An Error is true on failure, so
 * ASSERT_FALSE around a reader means that it succeeded.
 */
#include "network/tcpdownload/tcpdownload_test.h"

namespace qc::network::tcpdownload::testing {
namespace {

TEST(TcpDownloadWire, DigestIsBlake2b512) {
  // RFC 7693, appendix A: BLAKE2b-512("abc") begins ba 80 a5 3f.
  Result<Bytes> h = GetHash(Bytes{'a', 'b', 'c'});
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 64u);
  EXPECT_EQ((Bytes(h->begin(), h->begin() + 4)), (Bytes{0xba, 0x80, 0xa5, 0x3f}));
  EXPECT_EQ(h->back(), 0x23);
}

TEST(TcpDownloadWire, SignedReplyReadsBackAndEveryCutFails) {
  const types::FlexKeyPair k = TdNodeKey();
  const Bytes req = {1, 2, 3, 4, 5};
  const Bytes body = TdPattern(3000, 1);
  Result<Bytes> f = EncodeSignedReply(req, body, k.sk, k.pk);
  ASSERT_TRUE(f.ok());
  // The terms follow the wire order, with a 64-byte signature and a 32-byte key: 3178 bytes in
  // all.
  ASSERT_EQ(f->size(), 1 + 4 + req.size() + 4 + body.size() + 64 + 2 + 64 + 2 + 32);
  {
    MemorySource src(*f);
    ReplyHead head;
    ReplyTail tail;
    ASSERT_FALSE(ReadReplyHead(src, head, MAX_MSG_SIZE));
    ASSERT_FALSE(ReadReplyTail(src, tail, MAX_MSG_SIZE));
    EXPECT_EQ(head.echo, req);
    EXPECT_EQ(tail.body, body);
    EXPECT_FALSE(CheckReplyTail(tail, k.pk));
    // Nothing may remain after the public key, the last field.
    EXPECT_EQ(src.Left(), 0u);
  }
  // Cuts run from 0 to 3104 in steps of 97; the last one falls inside the signature.
  for (size_t cut = 0; cut < f->size(); cut += 97) {
    MemorySource src(ByteView(*f).first(cut));
    ReplyHead head;
    ReplyTail tail;
    const bool ok = !ReadReplyHead(src, head, MAX_MSG_SIZE) && !ReadReplyTail(src, tail, MAX_MSG_SIZE);
    EXPECT_FALSE(ok) << cut;
  }
}

TEST(TcpDownloadWire, LengthsAboveTheLimitFailBeforeReading) {
  struct Case {
    Bytes frame;
    uint32_t limit;
  };
  // The first and third lengths are exactly one above their limits.
  const std::vector<Case> cases = {
      {{0x40, 0, 0, 1}, MAX_MSG_SIZE},
      {{0xff, 0xff, 0xff, 0xff}, MAX_MSG_SIZE},
      {{0, 0x10, 0, 1}, MAX_REQUEST_SIZE},
  };
  for (const Case& c : cases) {
    MemorySource src(c.frame);
    Bytes req;
    uint64_t big = 0;
    EXPECT_TRUE(ReadRequestFrame(src, req, c.limit, &big));
    EXPECT_GT(big, c.limit);
    EXPECT_TRUE(req.empty());
  }
  // A reply that announces a 1-GiB body but carries ten bytes allocates no
  // more than the first reservation.
  Bytes f = EncodeReplyHead(Bytes{1}, MAX_MSG_SIZE);
  f.resize(f.size() + 10, 7);
  MemorySource src(f);
  ReplyHead head;
  ReplyTail tail;
  ASSERT_FALSE(ReadReplyHead(src, head, MAX_MSG_SIZE));
  EXPECT_TRUE(ReadReplyTail(src, tail, MAX_MSG_SIZE));
  // The failed piece is dropped from the body, but its reservation remains, so capacity shows what
  // was allocated.
  EXPECT_LE(tail.body.capacity(), FIRST_RESERVE);
}

}  // namespace
}  // namespace qc::network::tcpdownload::testing
