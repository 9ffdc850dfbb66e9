/*
 * Converts the become-guest request and its proof view to bytes and back, and creates and verifies
 * the two signatures over those bytes. One helper writes the part that the payload and the outer
 * signed form share, so these two stay identical up to the height. The readers repeat the field
 * order by hand and must change together with the writers. Serialize reports a failed write as
 * empty bytes, which the signing and verifying methods test before they use the result.
 */
#include "node/txprocess/guest/becomeguestmsg.h"

namespace qc::node::txprocess::guest {

using types::BinaryReads;
using types::BinaryWrites;

namespace {

// The fields up to and including dirProof, in form A order.
Error bgWriteSigned(types::Writer& w, const BecomeGuestRequestFields& m) {
  if (Error e = BinaryWrites(w, m.Addr, m.Round, m.Target, m.HostWorkingShard, m.HostWorkingShardRound,
                             m.DirProofRound))
    return e;
  if (Error e = w.Write(m.ReqSign)) return e;
  if (Error e = types::BinaryWriteOptional(w, m.Signature, types::IWriteFn)) return e;
  if (Error e = types::BinaryWriteOptional(w, m.HostKeyInfo, types::IWriteFn)) return e;
  return types::BinaryWriteOptional(w, m.DirProof, types::IWriteFn);
}

}  // namespace

types::Bytes MsgRequestCreateBecomeGuestForProof::Serialize() const {
  types::Buffer b;
  // Empty bytes can't be confused with a real result, since the address, round and target alone
  // take 24 + 4 + 24 = 52 bytes.
  if (BinaryWrites(b, Addr, Round, Target)) return {};
  if (HostKeyInfo && HostKeyInfo->Write(b)) return {};
  return b.Take();
}

Error MsgRequestCreateBecomeGuestForProof::Marshal(types::Writer& w) const {
  // Both presence flags sit in the fixed part, ahead of the optional bodies, unlike the payload,
  // where each flag directly precedes its value.
  if (Error e = BinaryWrites(w, Addr, Round, Target, HostWorkingShard, HostWorkingShardRound, HostKeyInfo.has_value(),
                             DirProof.has_value(), DirProofRound))
    return e;
  if (Error e = w.Write(ReqSign)) return e;
  if (HostKeyInfo)
    if (Error e = HostKeyInfo->Write(w)) return e;
  if (DirProof)
    if (Error e = DirProof->Write(w)) return e;
  return {};
}

// Starts from a blank record, so reuse leaves no old optionals behind. After an error, the fields
// read up to that point stay filled.
Error MsgRequestCreateBecomeGuestForProof::Unmarshal(types::ByteReader& r) {
  *this = MsgRequestCreateBecomeGuestForProof{};
  bool hasKeyInfo = false, hasProof = false;
  if (Error e = BinaryReads(r, Addr, Round, Target, HostWorkingShard, HostWorkingShardRound, hasKeyInfo, hasProof,
                            DirProofRound))
    return e;
  if (Error e = types::ReadFull(r, ReqSign)) return e;
  if (hasKeyInfo) {
    HostKeyInfo.emplace();
    if (Error e = HostKeyInfo->Read(r)) return e;
  }
  if (hasProof) {
    DirProof.emplace();
    if (Error e = DirProof->Read(r)) return e;
  }
  return {};
}

// Working shard, directory proof and its round are outside the signed bytes, so changing them
// doesn't affect this result.
bool MsgRequestCreateBecomeGuestForProof::VerifyReqSign(const types::VPublicKey& pk) const {
  const types::Bytes c = Serialize();
  if (c.empty()) return false;
  return types::VerifyByValidationKey(&pk, c, &ReqSign);
}

types::Bytes MsgRequestCreateBecomeGuest::Serialize() const {
  types::Buffer b;
  if (bgWriteSigned(b, *this)) return {};
  return b.Take();
}

Error MsgRequestCreateBecomeGuest::Marshal(types::Writer& w) const {
  if (Error e = bgWriteSigned(w, *this)) return e;
  if (Error e = BinaryWrites(w, SignedHeight)) return e;
  return w.Write(Sign);
}

// Reads no further than Sign, so leftover input stays in the reader for the caller to notice.
Error MsgRequestCreateBecomeGuest::Unmarshal(types::ByteReader& r) {
  *this = MsgRequestCreateBecomeGuest{};
  if (Error e = BinaryReads(r, Addr, Round, Target, HostWorkingShard, HostWorkingShardRound, DirProofRound)) return e;
  if (Error e = types::ReadFull(r, ReqSign)) return e;
  if (Error e = types::BinaryReadOptional(r, Signature, types::IReadFn)) return e;
  if (Error e = types::BinaryReadOptional(r, HostKeyInfo, types::IReadFn)) return e;
  if (Error e = types::BinaryReadOptional(r, DirProof, types::IReadFn)) return e;
  if (Error e = BinaryReads(r, SignedHeight)) return e;
  return types::ReadFull(r, Sign);
}

// Overwrites both signatures, so any signed field changed later needs a new call. If the second
// signing fails, ReqSign is already new while Sign is still the old value, so treat the request as
// unsigned after an error.
Error MsgRequestCreateBecomeGuest::SignWith(const types::VSecretKey* sk) {
  const types::Bytes c = Proof().Serialize();
  if (c.empty()) return Error::Text("failed to write the requester proof");
  Result<types::VSign> rs = types::SignByValidationKey(sk, c);
  if (!rs.ok()) return rs.error();
  ReqSign = *rs;
  // Must follow the assignment of ReqSign, which is part of these bytes; serialized earlier, they
  // would hold the old value and Sign would not verify.
  const types::Bytes b = Serialize();
  if (b.empty()) return Error::Text("failed to write the become-guest request");
  Result<types::VSign> s = types::SignByValidationKey(sk, b);
  if (!s.ok()) return s.error();
  Sign = *s;
  return {};
}

bool MsgRequestCreateBecomeGuest::VerifySign(const types::VPublicKey& pk) const {
  const types::Bytes b = Serialize();
  if (b.empty()) return false;
  return types::VerifyByValidationKey(&pk, b, &Sign);
}

}  // namespace qc::node::txprocess::guest
