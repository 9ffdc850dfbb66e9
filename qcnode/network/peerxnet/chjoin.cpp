/*
 * Builds and reads the byte forms that pass between a joiner and a member while a channel is
 * joined. A join request starts with a fixed header and carries a key, optionally followed by a
 * signed proof; the receiver decodes it, then checks the proof against its own ticket. Channel
 * data has no such header and is encrypted to the receiver's public key when the switch for it is
 * on. Both ends must agree on that switch and on the field order, since neither is marked in the
 * bytes.
 */
#include "network/peerxnet/chjoin.h"

#include <algorithm>

#include "network/peerxnet/krypto/krypto.h"
#include "types/core/switches.h"

namespace qc::network::peerxnet {

namespace {

// Everything the joiner signs: the ticket, then the request up to the
// signature.
Bytes joinSignedPart(ByteView encPk, const TicketID& tid, ChMemberID dna, ByteView memberProof, ByteView nodePk) {
  types::Buffer w;
  (void)w.Write(ByteView(tid.data(), tid.size()));
  (void)w.Write(ByteView(joinReqHeader.data(), joinReqHeader.size()));
  (void)types::BinaryWrites(w, types::BinData(encPk), dna, types::BinData(memberProof), types::BinData(nodePk));
  return w.Take();
}

}  // namespace

// The size test comes first so that std::equal never reads past short or empty input.
bool isJoinReqData(ByteView data) {
  return data.size() >= joinReqHeader.size() && std::equal(joinReqHeader.begin(), joinReqHeader.end(), data.begin());
}

Bytes encodeJoinReqData(ByteView encPk) {
  types::Buffer w;
  (void)w.Write(ByteView(joinReqHeader.data(), joinReqHeader.size()));
  (void)types::BinaryWrites(w, types::BinData(encPk));
  return w.Take();
}

Result<Bytes> encodeJoinReqDataWithProof(ByteView encPk, const TicketID& tid, ChMemberID dna, ByteView memberProof,
                                         ByteView nodePk, ByteView nodeSk) {
  const Bytes signedPart = joinSignedPart(encPk, tid, dna, memberProof, nodePk);
  const Bytes sig = netsub::nodeid::SignByNodeSk(nodeSk, signedPart);
  if (sig.empty()) return Error::Text("sign failure");
  // The ticket is signed but not sent: subspan cuts it off the front. The verifier puts its own
  // ticket back, so a request signed for one channel fails in another.
  types::Buffer w;
  (void)w.Write(ByteView(signedPart).subspan(tid.size()));
  (void)types::BinaryWrites(w, types::BinData(sig));
  return w.Take();
}

Result<JoinReqData> decodeJoinReqData(ByteView data) {
  JoinReqData out;
  if (!isJoinReqData(data)) return Error::Text("not a join request");
  types::BytesReader r(data.subspan(joinReqHeader.size()));
  types::BinData pk;
  if (Error err = types::BinaryReads(r, pk)) return err;
  out.EncPK = std::move(pk);
  // Ending right after the key is the valid form without proof; verifyJoinProof refuses it later.
  // Once any byte follows, all four proof fields must be readable.
  if (r.Len() == 0) return out;
  JoinProof p;
  types::BinData proof, nodePk, sig;
  if (Error err = types::BinaryReads(r, p.Dna, proof, nodePk, sig)) return err;
  p.MemberProof = std::move(proof);
  p.NodePk = std::move(nodePk);
  p.Sign = std::move(sig);
  out.Proof = std::move(p);
  return out;
}

Error verifyJoinProof(const JoinReqData& req, const TicketID& tid) {
  if (!req.Proof || req.Proof->MemberProof.empty()) return Error::Text("join request without member proof");
  const JoinProof& p = *req.Proof;
  const netsub::nodeid::NodeID nid = netsub::nodeid::MakeNodeId(p.NodePk);
  const Bytes signedPart = joinSignedPart(req.EncPK, tid, p.Dna, p.MemberProof, p.NodePk);
  if (!netsub::nodeid::VerifyByNodePk(nid, p.NodePk, signedPart, p.Sign)) {
    return Error::Text("invalid join request signature");
  }
  // The signature only shows that the sender owns the key it sent. This ties the DNA to that key's
  // node and the ticket: another member's DNA signed with one's own key passes above and stops
  // here.
  if (!netsub::nodeid::VerifyDna(p.Dna, nid, tid)) return Error::Text("invalid join request DNA");
  return Error();
}

Result<Bytes> encodeChannelData(const ChannelDataPlain& d, ByteView receiverPk) {
  types::Buffer w;
  Error err = types::BinaryWrites(w, types::BinData(d.EncPK), d.Members, d.Kind, d.Dna);
  if (!err) err = types::BinaryWriteOptionalPtr(w, d.Endpoint);
  // An absent claim is still written when endpoints follow, because the reader expects it first.
  if (!err && (d.Claim || !d.Endpoints.empty())) {
    err = types::BinaryWriteOptionalPtr(w, d.Claim);
    if (!err) err = types::BinaryWriteSlice(w, d.Endpoints, types::IWriteFn);
  }
  if (err) return err;
  Bytes plain = w.Take();
  if (!types::TF_ENCRYPT_JOINCHANNEL_MSG) return plain;
  Error encErr;
  Bytes enc = krypto::EncryptWithPublicKey(plain, receiverPk, &encErr);
  if (encErr) return encErr;
  return enc;
}

std::pair<ChannelDataPlain, Error> decodeChannelData(const Bytes* data, ByteView decSk) {
  ChannelDataPlain out;
  if (data == nullptr) return {std::move(out), Error()};
  Bytes plain;
  if (types::TF_ENCRYPT_JOINCHANNEL_MSG) {
    Error err;
    plain = krypto::DecryptWithPrivateKey(*data, decSk, &err);
    if (err) return {ChannelDataPlain{}, err};
  } else {
    plain = *data;
  }
  types::BytesReader r(plain);
  types::BinData pk;
  if (types::BinaryReads(r, pk, out.Members, out.Kind, out.Dna)) {
    return {ChannelDataPlain{}, Error::Text("illegal ticket binary(k)")};
  }
  out.EncPK = std::move(pk);
  Error epErr = types::BinaryReadOptionalPtr(r, out.Endpoint);
  if (!epErr && r.Len() > 0) {
    // Read into locals so that an unreadable tail leaves both fields unset, without an error.
    std::optional<pxnet::memberClaim> claim;
    std::vector<memberEndpoint> eps;
    if (!types::BinaryReadOptionalPtr(r, claim) &&
        !types::BinaryReadSlice(r, eps, sizeof(ChMemberID) + 1, types::IReadFn)) {
      out.Claim = std::move(claim);
      out.Endpoints = std::move(eps);
    }
  }
  return {std::move(out), epErr};
}

}  // namespace qc::network::peerxnet
