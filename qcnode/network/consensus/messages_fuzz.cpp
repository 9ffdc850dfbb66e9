// The six consensus message bodies from outside bytes. The first byte picks
// the body (low three bits) and the message-tag switch (bit 3). Whatever
// reads writes back, and what it writes reads again and writes the same
// bytes; the signed forms of what reads can always be built.
#include <cstddef>
#include <cstdint>

#include "network/consensus/messages.h"
#include "network/consensus/votetraits_test.h"
#include "types/core/switches.h"

using namespace qc::network::consensus;
using qc::types::Buffer;
using qc::types::Bytes;
using qc::types::BytesReader;
using qc::types::ByteView;

namespace {

qc::network::consensus::testing::TestVoteObjectTraits fuzzHooks;

template <class M, class Read, class Write>
void fixedPoint(ByteView in, Read&& read, Write&& write) {
  M first;
  BytesReader r(in);
  if (read(first, r)) return;
  Buffer once;
  if (write(first, once)) __builtin_trap();
  M second;
  BytesReader r2(once.View());
  if (read(second, r2)) __builtin_trap();
  if (r2.Len() != 0) __builtin_trap();
  Buffer twice;
  if (write(second, twice)) __builtin_trap();
  if (once.Data() != twice.Data()) __builtin_trap();
}

template <class M>
void plainBody(ByteView in) {
  fixedPoint<M>(
      in, [](M& m, BytesReader& r) { return m.Unmarshal(r); },
      [](const M& m, Buffer& b) {
        if constexpr (requires { m.serialize(); }) (void)m.serialize();
        return m.Marshal(b);
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool savedTag = qc::types::TF_USE_MSG_TAG;
  qc::types::TF_USE_MSG_TAG = (data[0] & 0x08) != 0;
  const ByteView body(data + 1, size - 1);
  switch (data[0] & 0x07) {
    case 0:
      plainBody<msgProposeState>(body);
      break;
    case 1:
      plainBody<msgPrevoteState>(body);
      break;
    case 2:
      plainBody<msgPrecommitState>(body);
      break;
    case 3:
      plainBody<msgRequestCandidate>(body);
      break;
    case 4:
      fixedPoint<msgInformPolka>(
          body, [](msgInformPolka& m, BytesReader& r) { return m.unmarshalWithTraits(r, fuzzHooks); },
          [](const msgInformPolka& m, Buffer& b) {
            if (!m.state || !m.state->Cand) __builtin_trap();  // a polka that reads holds a candidate
            (void)LockedCandidate(*m.state).GetValidatorList();
            return marshalAdaptor(m, &fuzzHooks).Marshal(b);
          });
      break;
    default:
      fixedPoint<msgReplyCandidate>(
          body,
          [](msgReplyCandidate& m, BytesReader& r) {
            m.tr = &fuzzHooks;
            return m.Unmarshal(r);
          },
          [](const msgReplyCandidate& m, Buffer& b) { return m.Marshal(b); });
      break;
  }
  qc::types::TF_USE_MSG_TAG = savedTag;
  return 0;
}
