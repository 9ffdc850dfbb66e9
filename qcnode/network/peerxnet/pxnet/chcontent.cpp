/*
 * Builds, reads and checks the byte contents of channel commands. A signed content wraps its part
 * in an outer record, and a member claim can be appended after it without touching the signature.
 * An inform-enter is unsigned and grows by optional tail fields, so its writer and reader must
 * agree on what may be missing. Claims are made and verified over one shared byte layout, built by
 * a local helper. Reading a claim out of a message does not verify it; that is a separate call
 * that needs the ticket, the DNA and the clock.
 */
#include "network/peerxnet/pxnet/chcontent.h"

namespace qc::network::peerxnet::pxnet {

namespace {

constexpr std::string_view claimDomain = "qc fast channel member claim";

// Both makeMemberClaim and verifyMemberClaim sign or check these exact bytes, so a change of order
// or encoding here makes claims from nodes with the other layout fail. The domain text in front
// keeps a claim signature from passing for a signature over some other record.
types::Bytes claimSignedPart(const netsub::nodeid::TicketID& tid, ChMemberID dna, int64_t time,
                             types::ByteView memberProof) {
  types::Buffer w;
  (void)w.Write(types::ByteView(reinterpret_cast<const uint8_t*>(claimDomain.data()), claimDomain.size()));
  (void)w.Write(types::ByteView(tid.data(), tid.size()));
  (void)types::BinaryWrites(w, dna, time, types::BinData(memberProof));
  return w.Take();
}

}  // namespace

Result<memberClaim> makeMemberClaim(const netsub::nodeid::TicketID& tid, ChMemberID dna, types::ByteView memberProof,
                                    types::ByteView nodePk, types::ByteView nodeSk, int64_t time) {
  memberClaim c;
  c.NodePk = types::BinData(nodePk);
  c.Time = time;
  c.MemberProof = types::BinData(memberProof);
  // The signature covers the DNA and the ticket although neither is a field of the claim, so the
  // verifier has to supply both from its own context.
  c.Sign = netsub::nodeid::SignByNodeSk(nodeSk, claimSignedPart(tid, dna, time, memberProof));
  if (c.Sign.empty()) return Error::Text("sign failure");
  return c;
}

Error verifyMemberClaim(const memberClaim& c, const netsub::nodeid::TicketID& tid, ChMemberID dna, int64_t now) {
  // The node id is computed from the key in the claim, so tying the DNA to that id also ties it to
  // the key.
  const netsub::nodeid::NodeID id = netsub::nodeid::MakeNodeId(c.NodePk);
  if (!netsub::nodeid::VerifyDna(dna, id, tid) ||
      !netsub::nodeid::VerifyByNodePk(id, c.NodePk, claimSignedPart(tid, dna, c.Time, c.MemberProof), c.Sign)) {
    return Error::Text("invalid member claim");
  }
  // Time is looked at only after the signature held, so a forged claim is reported as invalid and
  // not as stale. Both limits are inclusive: an age of exactly 100'000'000'000 ns passes, one
  // nanosecond more fails.
  if (now - c.Time > CHANNEL_CLAIM_MAX_AGE || c.Time - now > CHANNEL_CLAIM_LEAD) return Error::Text("stale member claim");
  return {};
}

// The outer record is read only to move the reader past it; neither its signature nor the claim's
// is checked here.
std::optional<memberClaim> claimAfterSignedContent(types::ByteView b) {
  types::BytesReader r(b);
  signedFastChannelContent outer;
  if (types::BinaryReads(r, outer) || r.Len() == 0) return std::nullopt;
  memberClaim c;
  if (types::BinaryReads(r, c)) return std::nullopt;
  return c;
}

// The claim lies outside the signed bytes, so a finished content can be extended without signing
// it again.
Result<types::Bytes> appendClaim(types::Bytes content, const memberClaim& c) {
  types::Buffer w;
  (void)w.Write(content);
  if (Error err = types::BinaryWrites(w, c)) return err;
  return w.Take();
}

Error contentInformFastChannelEnter::Write(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, Sender, EnvProof, Members, Dna)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, Endpoint)) return err;
  // A claim or a report forces the mark to be written even when WholeList is false, because the
  // reader expects the mark in front of them. With one report and no claim the tail is mark 0, the
  // absent claim's presence byte, then the reports.
  const bool more = Claim.has_value() || !LeaveReports.empty();
  if (!WholeList && !more) return {};
  if (Error err = types::BinaryWrites(w, WholeList)) return err;
  if (!more) return {};
  if (Error err = types::BinaryWriteOptionalPtr(w, Claim)) return err;
  return types::BinaryWriteByteSliceSlice(w, LeaveReports);
}

Error contentInformFastChannelEnter::Read(types::ByteReader& r) {
  // These are cleared first because the early returns below leave them untouched, and a record
  // that is read into twice would keep the old tail.
  WholeList = false;
  Claim.reset();
  LeaveReports.clear();
  if (Error err = types::BinaryReads(r, Sender, EnvProof, Members, Dna)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, Endpoint)) return err;
  if (r.Len() == 0) return {};
  uint8_t mark = 0;
  if (Error err = types::BinaryReads(r, mark)) return err;
  // Any value but 1 counts as no whole list, so a mark of 7 still reads without error.
  WholeList = mark == 1;
  // What follows the mark is taken only when it reads whole as the claim
  // and the reports; anything else is left unread, as older readers do.
  if (r.Len() == 0) return {};
  // Locals hold the tail until both parts have read, so a claim followed by broken reports does
  // not leave Claim set on its own.
  std::optional<memberClaim> claim;
  std::vector<types::BinData> reports;
  if (types::BinaryReadOptionalPtr(r, claim) || types::BinaryReadByteSliceSlice(r, reports)) return {};
  Claim = std::move(claim);
  LeaveReports = std::move(reports);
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

// The result is a view into the caller's bytes and must not outlive them. Exactly 4 bytes also
// give an empty view.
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

// T must carry Sender, SenderNodeID and PK. Bytes after the outer record are ignored, which is
// what leaves room for an appended claim.
template <class T>
Result<T> decodeSignedFastChannelContent(types::ByteView b, const netsub::nodeid::TicketID& tid) {
  signedFastChannelContent outer;
  types::BytesReader r(b);
  if (Error err = types::BinaryReads(r, outer)) return err;
  T part;
  types::BytesReader pr(outer.Signed);
  if (Error err = types::BinaryReads(pr, part)) return err;
  // Inside the signed part nothing may be left over, unlike after the outer record.
  if (pr.Len() != 0) return Error::Text("signed part too long");
  if (!netsub::nodeid::VerifyDna(part.Sender, part.SenderNodeID, tid)) return Error::Text("invalid sender dna");
  // The check runs over the signed bytes as received, not over a new encoding of part.
  if (!netsub::nodeid::VerifyByNodePk(part.SenderNodeID, part.PK, outer.Signed, outer.Sign)) {
    return Error::Text("sign verification failure");
  }
  return part;
}

// The template bodies live in this source file, so each record type used elsewhere needs its own
// pair of instantiations here or it will not link.
template Result<types::Bytes> encodeSignedFastChannelContent<contentAskConnect>(const contentAskConnect&,
                                                                                types::ByteView);
template Result<contentAskConnect> decodeSignedFastChannelContent<contentAskConnect>(types::ByteView,
                                                                                     const netsub::nodeid::TicketID&);

}  // namespace qc::network::peerxnet::pxnet
