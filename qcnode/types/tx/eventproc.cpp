/*
 * Converts subscribe messages to and from wire form, refusing an oversized one before the writer
 * gets any byte.
 */
#include "types/tx/eventproc.h"

namespace qc::types::inline tx {

Error SubscribeMsg::Write(Writer& w) const {
  if (Msg.size() > MaxSubscribeMsgSize) return Error::Text("subscribe message too long");
  if (Error err = BinaryWrites(w, Work, static_cast<uint16_t>(Msg.size()))) return err;
  if (Msg.empty()) return Error();
  return w.Write(Msg);
}

Error SubscribeMsg::Read(ByteReader& r) {
  uint16_t n = 0;
  if (Error err = BinaryReads(r, Work, n)) return err;
  // Drops earlier content; the 16-bit n caps the allocation at 65,535 bytes.
  Msg.assign(n, 0);
  if (n == 0) return Error();
  return ReadFull(r, Msg);
}

}  // namespace qc::types::tx
