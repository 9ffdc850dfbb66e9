// Reply frames from outside bytes, as a client reads them: every field is
// read with its limits, a frame that reads encodes back to the bytes it
// consumed, and the digest and signature checks never accept a frame that
// the fixed server key did not sign.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "network/tcpdownload/wire.h"

using namespace qc::network::tcpdownload;

namespace {

const qc::types::FlexPublicKey& replyFuzzKey() {
  static const qc::types::FlexPublicKey k = [] {
    qc::types::FlexPublicKey p;
    p.alg = qc::types::KeyAlgorithm_Ed25519;
    p.v.assign(32, 0x5a);
    return p;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src(ByteView(data, size));
  ReplyHead head;
  if (ReadReplyHead(src, head, MAX_MSG_SIZE)) return 0;
  ReplyTail tail;
  if (ReadReplyTail(src, tail, MAX_MSG_SIZE)) return 0;
  Bytes again = EncodeReplyHead(head.echo, uint32_t(tail.body.size()));
  again.insert(again.end(), tail.body.begin(), tail.body.end());
  const Bytes tr = EncodeReplyTrailer(tail.digest, tail.sig, tail.pubKey);
  again.insert(again.end(), tr.begin(), tr.end());
  if (again.size() != size - src.Left() || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
  // Nobody holds the secret key of this public key: no frame may pass.
  if (!CheckReplyTail(tail, replyFuzzKey())) __builtin_trap();
  return 0;
}
