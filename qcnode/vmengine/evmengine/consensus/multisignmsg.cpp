// Records of the multi-signature round (620 to 624).
#include "vmengine/evmengine/consensus/multisignmsg.h"

namespace qc::vmengine::evmengine::consensus {

namespace {

// The point and scalar fields are byte vectors of free length that go on the wire without a length
// prefix. A value of the wrong size would shift every later field for the reader, so each Marshal
// that writes one checks it here first.
Error msSized(const types::Bytes& b, size_t n) {
  if (b.size() != n) return Error::Text("invalid multi-sign field size");
  return {};
}

// Reads exactly n bytes into b.
Error msReadKey(types::ByteReader& r, types::Bytes& b, size_t n) {
  // The size is set before the read because ReadFull fills exactly what b holds. A field read this
  // way has the length that msSized asks for when the record is written again.
  b.assign(n, 0);
  return types::ReadFull(r, b);
}

Error msReadAddresses(types::ByteReader& r, uint64_t count, std::vector<types::Address>& out) {
  // The count comes from the sender, so it is tested against the reader at 24 bytes per address
  // before anything is allocated. A count of 65535 would otherwise reserve 1,572,840 bytes for a
  // record of a few bytes.
  if (Error err = types::CheckListCount(r, count, 24)) return err;
  out.assign(static_cast<size_t>(count), types::Address{});
  for (auto& a : out)
    if (Error err = types::ReadFull(r, a)) return err;
  return {};
}

// Used for the signed bytes only: it writes no count and drops write results. The Marshal methods
// loop over the addresses themselves because they have to report a failed write.
void msWriteAddresses(types::Buffer& b, const std::vector<types::Address>& list) {
  for (const auto& a : list) (void)b.Write(ByteView(a));
}

}  // namespace

// ---------------------------------------------------------------- 620

Error MsgSignerList4VmRSMultiSign::Marshal(types::Writer& w) const {
  // The count travels in 16 bits, so 65536 addresses would be written as a count of 0. The refusal
  // comes before the first write and leaves w untouched.
  if (coSigners.size() > 0xFFFF) return Error::Text("too many co-signers");
  const auto count = static_cast<uint16_t>(coSigners.size());
  if (Error err = types::BinaryWrites(w, height, round, aggregator, count)) return err;
  for (const auto& a : coSigners)
    if (Error err = w.Write(ByteView(a))) return err;
  return w.Write(ByteView(sign));
}

// On an error the fields read so far keep their new values, so the record must be dropped. Bytes
// after the signature stay in the reader and raise no error.
Error MsgSignerList4VmRSMultiSign::Unmarshal(types::ByteReader& r) {
  uint16_t count = 0;
  if (Error err = types::BinaryReads(r, height, round, aggregator, count)) return err;
  if (Error err = msReadAddresses(r, count, coSigners)) return err;
  return types::ReadFull(r, sign);
}

// The bytes the signature covers, so sign itself stays out. The count is left out too, since the
// addresses run to the end. Changing the order or the fields invalidates signatures made by nodes
// that still use the old layout.
types::Bytes MsgSignerList4VmRSMultiSign::serialize() const {
  types::Buffer b(32 + 24 * coSigners.size());
  (void)types::BinaryWrites(b, height, round, aggregator);
  msWriteAddresses(b, coSigners);
  return b.Take();
}

// ---------------------------------------------------------------- 621

Error MsgNonce4VmRSMultiSign::Marshal(types::Writer& w) const {
  // Checked before the first write, so a refused record puts nothing into w.
  if (Error err = msSized(pNonce, MsPointSize)) return err;
  if (Error err = types::BinaryWrites(w, height, round, coSigner)) return err;
  if (Error err = w.Write(pNonce)) return err;
  return w.Write(ByteView(sign));
}

Error MsgNonce4VmRSMultiSign::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, height, round, coSigner)) return err;
  if (Error err = msReadKey(r, pNonce, MsPointSize)) return err;
  return types::ReadFull(r, sign);
}

types::Bytes MsgNonce4VmRSMultiSign::serialize() const {
  // 65 is 8 bytes for height and round, 24 for the address and 33 for the nonce. The nonce's
  // length is not checked here; Marshal does that.
  types::Buffer b(65);
  (void)types::BinaryWrites(b, height, round, coSigner);
  (void)b.Write(pNonce);
  return b.Take();
}

// ---------------------------------------------------------------- 622

Error MsgPartialSign4VmRSMultiSign::Marshal(types::Writer& w) const {
  if (Error err = msSized(partialSign, MsScalarSize)) return err;
  if (Error err = types::BinaryWrites(w, height, round, aggregator, coSigner)) return err;
  if (Error err = w.Write(partialSign)) return err;
  return w.Write(ByteView(sign));
}

Error MsgPartialSign4VmRSMultiSign::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, height, round, aggregator, coSigner)) return err;
  if (Error err = msReadKey(r, partialSign, MsScalarSize)) return err;
  return types::ReadFull(r, sign);
}

types::Bytes MsgPartialSign4VmRSMultiSign::serialize() const {
  // 8 bytes for height and round, two addresses of 24 and a scalar of 32 make 88. Both addresses
  // are signed, which ties the partial signature to one aggregator's list.
  types::Buffer b(88);
  (void)types::BinaryWrites(b, height, round, aggregator, coSigner);
  (void)b.Write(partialSign);
  return b.Take();
}

// ---------------------------------------------------------------- 623

Error MsgVoteVmRSMultiSign::Marshal(types::Writer& w) const {
  if (Error err = msSized(aggregatedNonce, MsPointSize)) return err;
  if (Error err = msSized(multiSign, MsScalarSize)) return err;
  if (Error err = types::BinaryWrites(w, height, round, aggregator)) return err;
  if (Error err = w.Write(aggregatedNonce)) return err;
  if (Error err = w.Write(multiSign)) return err;
  return types::BinaryWrites(w, signer, sign);
}

Error MsgVoteVmRSMultiSign::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, height, round, aggregator)) return err;
  if (Error err = msReadKey(r, aggregatedNonce, MsPointSize)) return err;
  if (Error err = msReadKey(r, multiSign, MsScalarSize)) return err;
  return types::BinaryReads(r, signer, sign);
}

// The signer is not part of these bytes, so all voters for the same result sign identical data,
// and a vote's signature can be checked from the result plus the voter's key.
types::Bytes MsgVoteVmRSMultiSign::serialize() const {
  types::Buffer b(97);
  (void)types::BinaryWrites(b, height, round, aggregator);
  (void)b.Write(aggregatedNonce);
  (void)b.Write(multiSign);
  return b.Take();
}

// ---------------------------------------------------------------- 624

Error MsgBroadcastVmRSMultiSign::Marshal(types::Writer& w) const {
  if (Error err = msSized(aggregatedNonce, MsPointSize)) return err;
  if (Error err = msSized(multiSign, MsScalarSize)) return err;
  if (Error err = types::BinaryWrites(w, sender, height, round)) return err;
  if (Error err = w.Write(aggregatedNonce)) return err;
  if (Error err = w.Write(multiSign)) return err;
  // Here the signature precedes the two lists, although it covers them. Both lists must therefore
  // be final before the record is signed.
  if (Error err = w.Write(ByteView(sign))) return err;
  if (Error err = types::WriteCount7(w, coSigners.size())) return err;
  for (const auto& a : coSigners)
    if (Error err = w.Write(ByteView(a))) return err;
  if (Error err = types::WriteCount7(w, votes.size())) return err;
  for (const auto& v : votes)
    if (Error err = types::BinaryWrites(w, v.Signer, v.Sign)) return err;
  return {};
}

Error MsgBroadcastVmRSMultiSign::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, sender, height, round)) return err;
  if (Error err = msReadKey(r, aggregatedNonce, MsPointSize)) return err;
  if (Error err = msReadKey(r, multiSign, MsScalarSize)) return err;
  if (Error err = types::ReadFull(r, sign)) return err;
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  if (Error err = msReadAddresses(r, count, coSigners)) return err;
  if (Error err = types::ReadCount7(r, count)) return err;
  // The same count variable now holds the number of votes. It is checked against the size of one
  // signer entry before the vector is sized, as for the addresses.
  if (Error err = types::CheckListCount(r, count, SignersInfoSize)) return err;
  votes.assign(static_cast<size_t>(count), SignersInfo{});
  for (auto& v : votes)
    if (Error err = types::BinaryReads(r, v.Signer, v.Sign)) return err;
  return {};
}

// Differs from the wire order: sender, sign and both counts are left out. With three co-signers
// and no votes the result is 73 + 72 = 145 bytes.
types::Bytes MsgBroadcastVmRSMultiSign::serialize() const {
  types::Buffer b(73 + 24 * coSigners.size() + SignersInfoSize * votes.size());
  (void)types::BinaryWrites(b, height, round);
  (void)b.Write(aggregatedNonce);
  (void)b.Write(multiSign);
  msWriteAddresses(b, coSigners);
  for (const auto& v : votes) (void)types::BinaryWrites(b, v.Signer, v.Sign);
  return b.Take();
}

}  // namespace qc::vmengine::evmengine::consensus
