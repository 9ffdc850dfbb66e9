/*
 * Both boot contents share one layout, flag byte, own field, optional sender record, and the same
 * three helpers. Write and Read must keep the same order, since nothing but the flag tells whether
 * a record follows. The first error ends the call, and a failed Read may leave earlier fields
 * already overwritten.
 */
#include "network/peerxnet/pxnet/phase/bootparams.h"

namespace qc::network::peerxnet::pxnet::phase {

namespace {
Error bootReadFlag(types::ByteReader& r, bool& present) {
  uint8_t flag = 0;
  if (Error err = types::BinaryReads(r, flag)) return err;
  // Taking 2 as true would let two inputs mean the same content, and it would not write back to
  // the same bytes.
  if (flag > 1) return Error::Text("invalid sender flag");
  present = flag == 1;
  return {};
}
Error bootReadSender(types::ByteReader& r, bool present, std::optional<Peer>& sender) {
  // Clears what a reused object held, so a flag of 0 cannot leave an old sender.
  sender.reset();
  if (!present) return {};
  netsub::prober::peer::PeerWithoutID rec;
  if (Error err = rec.Read(r)) return err;
  sender = static_cast<const Peer&>(rec);
  return {};
}
Error bootWriteSender(types::Writer& w, const std::optional<Peer>& sender) {
  if (!sender) return {};
  return sender->writeBodyInfo(w);
}
}  // namespace

Error ParamConnectBootNode::Write(types::Writer& w) const {
  const uint8_t flag = Sender ? 1 : 0;
  if (Error err = types::BinaryWrites(w, flag, ForwardedPort)) return err;
  return bootWriteSender(w, Sender);
}

Error ParamConnectBootNode::Read(types::ByteReader& r) {
  bool present = false;
  if (Error err = bootReadFlag(r, present)) return err;
  if (Error err = types::BinaryReads(r, ForwardedPort)) return err;
  return bootReadSender(r, present, Sender);
}

Error ParamRegisterBootResponse::Write(types::Writer& w) const {
  const uint8_t flag = Sender ? 1 : 0;
  if (Error err = types::BinaryWrites(w, flag, PublicEP)) return err;
  return bootWriteSender(w, Sender);
}

Error ParamRegisterBootResponse::Read(types::ByteReader& r) {
  bool present = false;
  if (Error err = bootReadFlag(r, present)) return err;
  if (Error err = types::BinaryReads(r, PublicEP)) return err;
  return bootReadSender(r, present, Sender);
}

}  // namespace qc::network::peerxnet::pxnet::phase
