// The saved-peer and grave files from outside bytes: whatever decodes must
// encode and decode back to an equal record, and its embedded lists must
// read without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/netsub/prober/peer/peer.h"
#include "network/netsub/prober/prober.h"
#include "network/peerxnet/pxlog/pxlog.h"

namespace pxlog = qc::network::peerxnet::pxlog;

namespace {
// The view borrows the storage of b, so b must outlive it; both callers pass a field of a record
// that lives through the parse.
std::string_view sfText(const qc::types::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
qc::types::Bytes sfBytes(const std::string& s) { return qc::types::Bytes(s.begin(), s.end()); }
}  // namespace

// The same input goes to three decoders in turn, and a refusal by one only skips its own block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::ByteView in(data, size);
  auto bp = pxlog::DecodeBackupPeers(in);
  if (bp.ok()) {
    auto again = pxlog::DecodeBackupPeers(sfBytes(pxlog::EncodeBackupPeers(*bp)));
    // Records are compared, not bytes, so input that differs from the encoder's own output still
    // passes if it decodes to the same record.
    if (!again.ok() || !(*again == *bp)) __builtin_trap();
    (void)qc::network::netsub::prober::peer::PeersFromJSON(sfText(bp->Clist));
  }
  auto bg = pxlog::DecodeBackupGrave(in);
  if (bg.ok()) {
    auto again = pxlog::DecodeBackupGrave(sfBytes(pxlog::EncodeBackupGrave(*bg)));
    if (!again.ok() || !(*again == *bg)) __builtin_trap();
    (void)qc::network::netsub::prober::GravesFromJSON(sfText(bg->Glist));
  }
  auto b64 = pxlog::DecodeStdBase64(std::string_view(reinterpret_cast<const char*>(data), size));
  if (b64.ok()) {
    auto back = pxlog::DecodeStdBase64(pxlog::EncodeStdBase64(*b64));
    // The short-circuit keeps back from being dereferenced when the second decode failed.
    if (!back.ok() || *back != *b64) __builtin_trap();
  }
  return 0;
}
