// The protocol's record readers from outside bytes. The first byte picks the
// reader; whatever reads writes back and reads again to the same bytes. The
// prechecks and reply checks take the same bytes as message data.
#include <cstddef>
#include <cstdint>

#include "network/protocol/fasttrack.h"
#include "network/protocol/surveysync.h"
#include "network/protocol/tcpsync.h"

using namespace qc::network::protocol;
using qc::types::Buffer;
using qc::types::Bytes;
using qc::types::BytesReader;
using qc::types::ByteView;

namespace {

// Input that does not read is simply left. The comparison is between the first and second writing,
// not with the input, because a reader may leave trailing bytes that are never written back.
template <class M>
void roundTrip(ByteView in) {
  M first;
  BytesReader r(in);
  if (first.Unmarshal(r)) return;
  Buffer once;
  if (first.Marshal(once)) __builtin_trap();
  M second;
  BytesReader r2(once.View());
  if (second.Unmarshal(r2)) __builtin_trap();
  // The reader must use up exactly what the writer produced; a rest means the two disagree on the
  // layout.
  if (r2.Len() != 0) __builtin_trap();
  Buffer twice;
  if (second.Marshal(twice)) __builtin_trap();
  if (once.Data() != twice.Data()) __builtin_trap();
}

// Smallest query record that meets ProtoReadable: a key followed by a byte slice.
struct fzQuery {
  qc::types::VPublicKey caller{};
  Bytes body;
  qc::Error Unmarshal(qc::types::ByteReader& r) {
    if (qc::Error e = qc::types::ReadFull(r, caller)) return e;
    return qc::types::BinaryReadByteSlice(r, body);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  // Remainders 0 to 8 each pick one reader and 9 falls to the default case.
  switch (data[0] % 10) {
    case 0: roundTrip<msgVPKey>(in); break;
    case 1: roundTrip<msgVSign>(in); break;
    case 2: roundTrip<msgVPKeyTicket>(in); break;
    case 3: roundTrip<msgVSignDetail>(in); break;
    case 4: roundTrip<msgReqTcpDownloadServerIP>(in); break;
    case 5: roundTrip<msgReplyTcpDownloadServerIP>(in); break;
    case 6: roundTrip<msgRequestSurveySync>(in); break;
    case 7: roundTrip<msgReplySurveySync>(in); break;
    case 8: {
      auto d = decodeMsgRequestSync(in);
      // The signed data and a signature must both fit into the input.
      if (d.ok() && d->signedData.size() + qc::types::VSignSize > in.size()) __builtin_trap();
      fzQuery q;
      BytesReader r(in);
      (void)UnmarshalWithReqData(r, q);
      break;
    }
    default: {
      (void)IsValidQRRAReplyMessage(in);
      (void)IsValidFasttrackReplyMessage(in);
      qc::network::Message m;
      // The protocol comes from bits 4 to 6 of the same selector byte: 49 leaves remainder 9 and
      // gives 3. All eight values can be reached, 119 giving 7.
      const uint8_t proto = static_cast<uint8_t>((data[0] >> 4) & 7);
      // 700 is below 4096, so the protocol shifted to bit 12 does not overlap it.
      m.idrec = static_cast<qc::network::MsgType>(700 | (proto << 12));
      m.Data = qc::network::Chunk(Bytes(in.begin(), in.end()));
      // Offsets run from 0 to 39 and can lie past the end of short data, which exercises the range
      // check in precheckData.
      const int offset = in.empty() ? 0 : in[0] % 40;
      fzQuery q;
      msgReplySurveySync a;
      (void)DefaultPrecheckQRRA(m, offset, q, a);
      (void)DefaultPrecheckFasttrack(m, offset, q, a);
      (void)PrecheckMsgRequestTcpDownloadServerIP(m, offset, qc::network::PrecheckInfo{});
      break;
    }
  }
  return 0;
}
