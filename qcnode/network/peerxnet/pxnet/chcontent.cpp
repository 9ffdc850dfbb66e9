#include "network/peerxnet/pxnet/chcontent.h"

namespace qc::network::peerxnet::pxnet {

Error contentInformFastChannelEnter::Write(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, Sender, EnvProof, Members, Dna)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, Endpoint)) return err;
  return WholeList ? types::BinaryWrites(w, WholeList) : Error();
}

Error contentInformFastChannelEnter::Read(types::ByteReader& r) {
  WholeList = false;
  if (Error err = types::BinaryReads(r, Sender, EnvProof, Members, Dna)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, Endpoint)) return err;
  // The mark is one byte 1; what may follow it is left unread.
  if (r.Len() == 0) return {};
  uint8_t mark = 0;
  if (Error err = types::BinaryReads(r, mark)) return err;
  WholeList = mark == 1;
  return {};
}

Result<types::Bytes> encodeContentInformFastChannelEnter(const contentInformFastChannelEnter& c) {
  types::Buffer w;
  if (Error err = types::BinaryWrites(w, c)) return err;
  return w.Take();
}

Result<contentInformFastChannelEnter> decodeContentInformFastChannelEnter(types::ByteView b) {
  contentInformFastChannelEnter c;
  types::BytesReader r(b);
  if (Error err = types::BinaryReads(r, c)) return err;
  return c;
}

types::ByteView informEnterHashData(types::ByteView content) {
  if (content.size() < 4) return {};
  return content.subspan(4);
}

template <class T>
Result<types::Bytes> encodeSignedFastChannelContent(const T& part, types::ByteView nodeSk) {
  types::Buffer sp;
  if (Error err = types::BinaryWrites(sp, part)) return err;
  signedFastChannelContent outer;
  outer.Signed = sp.Take();
  outer.Sign = netsub::nodeid::SignByNodeSk(nodeSk, outer.Signed);
  if (outer.Sign.empty()) return Error::Text("sign failure");
  types::Buffer w;
  if (Error err = types::BinaryWrites(w, outer)) return err;
  return w.Take();
}

template <class T>
Result<T> decodeSignedFastChannelContent(types::ByteView b, const netsub::nodeid::TicketID& tid) {
  signedFastChannelContent outer;
  types::BytesReader r(b);
  if (Error err = types::BinaryReads(r, outer)) return err;
  T part;
  types::BytesReader pr(outer.Signed);
  if (Error err = types::BinaryReads(pr, part)) return err;
  if (pr.Len() != 0) return Error::Text("signed part too long");
  if (!netsub::nodeid::VerifyDna(part.Sender, part.SenderNodeID, tid)) return Error::Text("invalid sender dna");
  if (!netsub::nodeid::VerifyByNodePk(part.SenderNodeID, part.PK, outer.Signed, outer.Sign)) {
    return Error::Text("sign verification failure");
  }
  return part;
}

template Result<types::Bytes> encodeSignedFastChannelContent<contentAskConnect>(const contentAskConnect&,
                                                                                types::ByteView);
template Result<contentAskConnect> decodeSignedFastChannelContent<contentAskConnect>(types::ByteView,
                                                                                     const netsub::nodeid::TicketID&);

}  // namespace qc::network::peerxnet::pxnet
