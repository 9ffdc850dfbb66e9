/*
 * Writes and reads the byte form of one packet. Both directions ask the same two predicates which
 * keys follow the header, so a change to the key layout has to be made there. Parsing copies the
 * keys but leaves the payload as a view, so the input bytes must outlive the parsed packet.
 */
#include "vmengine/evmengine/vmprotocol/packet.h"

namespace qc::vmengine::evmengine::vmprotocol {

Bytes makeMessage(vmNetProtocol pr, MsgType id, const Digest* ckey, const Digest* key, ByteView payload) {
  types::Buffer b(1 + 2 + 64 + 4 + payload.size());
  const uint8_t head[3] = {pr, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  (void)b.Write(ByteView(head, 3));
  // A null key is still written, as 32 zero bytes, because the parser expects the field.
  const Digest zero{};
  if (packetHasCKey(pr)) (void)b.Write(ckey ? ByteView(*ckey) : ByteView(zero));
  if (packetHasKey(pr)) (void)b.Write(key ? ByteView(*key) : ByteView(zero));
  (void)types::BinaryWriteByteSlice(b, payload);
  return b.Take();
}

Error ParseVmPacket(ByteView data, VmPacket& out) {
  types::BytesReader r(data);
  uint8_t head[3] = {0, 0, 0};
  if (Error err = types::ReadFull(r, head)) return err;
  out.protocol = head[0];
  out.id = static_cast<MsgType>((head[1] << 8) | head[2]);
  if (packetHasCKey(out.protocol))
    if (Error err = types::ReadFull(r, out.ckey)) return err;
  if (packetHasKey(out.protocol))
    if (Error err = types::ReadFull(r, out.key)) return err;
  uint64_t n = 0;
  if (Error err = types::ReadCount15(r, n)) return err;
  if (n > static_cast<uint64_t>(r.Len())) return types::ErrReadOverflow(n, r.Len());
  // An answer with a 2-byte payload has 37 bytes; 2 are left, so the payload starts at 35 plus the
  // length word: 37 - 2 = 35 in a 37-byte packet.
  const size_t off = data.size() - static_cast<size_t>(r.Len());
  out.payload = data.subspan(off, static_cast<size_t>(n));
  return {};
}

}  // namespace qc::vmengine::evmengine::vmprotocol
