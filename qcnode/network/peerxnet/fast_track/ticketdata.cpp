// The request and transit data of a fast track, and sealed ticket messages.
#include "network/peerxnet/fast_track/fast_track.h"

namespace qc::network::peerxnet::fast_track {

// The fields go out in the fixed order EP, PK, Random, with nothing naming them. ReadRequestData
// must read them in this same order, so change both together.
Result<types::Bytes> WriteRequestData(const RequestParts& p) {
  types::Buffer b;
  if (Error err = types::BinaryWrites(b, p.EP, p.PK, p.Random)) return err;
  return b.Take();
}

Result<RequestParts> ReadRequestData(types::ByteView data) {
  RequestParts p;
  types::BytesReader r(data);
  if (Error err = types::BinaryReads(r, p.EP, p.PK, p.Random)) return err;
  return p;
}

// Has EncMsg between PK and Random, so transit data and request data cannot be read by each
// other's reader.
Result<types::Bytes> WriteTransitData(const TransitParts& p) {
  types::Buffer b;
  if (Error err = types::BinaryWrites(b, p.EP, p.PK, p.EncMsg, p.Random)) return err;
  return b.Take();
}

Result<TransitParts> ReadTransitData(types::ByteView data) {
  TransitParts p;
  types::BytesReader r(data);
  if (Error err = types::BinaryReads(r, p.EP, p.PK, p.EncMsg, p.Random)) return err;
  return p;
}

Result<types::Bytes> WriteEndpoint(const Endpoint2& ep) {
  types::Buffer b;
  if (Error err = ep.Write(b)) return err;
  return b.Take();
}

Result<Endpoint2> ReadEndpoint(types::ByteView data) {
  Endpoint2 ep;
  types::BytesReader r(data);
  if (Error err = ep.Read(r)) return err;
  return ep;
}

// The result is one pad-count byte, a 16-byte IV and whole 16-byte blocks. A 20-byte message takes
// two blocks with 12 bytes of padding, 49 bytes in all.
Result<types::Bytes> SealTicketMessage(const krypto::AesCipher& c, const netsub::datatrain::DataSlice& msg) {
  return krypto::AesEncryptDT(c, msg);
}

Result<types::Bytes> OpenTicketMessage(types::ByteView sealed, const krypto::AesCipher& c) {
  return krypto::AesDecrypt(sealed, c);
}

}  // namespace qc::network::peerxnet::fast_track
