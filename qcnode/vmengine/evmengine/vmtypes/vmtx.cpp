/*
 * Writes, reads, hashes and compares contract transactions. There are two byte forms: WriteVmTx
 * and ReadVmTx use base, core, body, while writeVmTxForHash leaves the core out and puts Round
 * last, if at all. A transaction's hash joins the digest of the second form with the core's own
 * hash; CombineVmTxHashElements then folds in height and links. The two proof functions add the
 * same elements in the same order, so a change to either hashing step must be made in its proof
 * function too.
 */
#include "vmengine/evmengine/vmtypes/vmtx.h"

#include <array>
#include <string>

#include "util/cerrors/cerrors.h"

namespace qc::vmengine::evmengine::vmtypes {


namespace {

const Error& errJumpLinkMismatch() {
  static const Error e = Error::Text("jump link does not match jump distance");
  return e;
}

// The order of the arguments counts: a goes in before b, and the proof functions rely on that
// side.
Digest sum2(const Digest& a, const Digest& b) { return types::GetSumDigest({a.Byte(), b.Byte()}); }

// Hashes the height as four big-endian bytes followed by d, whatever the host's byte order: height
// 258 gives 00 00 01 02.
Digest heightBytesDigest(TxHeight h, const Digest& d) {
  std::array<uint8_t, 4> hb{static_cast<uint8_t>(static_cast<uint32_t>(h) >> 24),
                            static_cast<uint8_t>(static_cast<uint32_t>(h) >> 16),
                            static_cast<uint8_t>(static_cast<uint32_t>(h) >> 8), static_cast<uint8_t>(h)};
  return types::GetSumDigest({types::ByteView(hb), d.Byte()});
}

// B(hash form), or an error when the form cannot be written.
Result<Digest> hashFormDigest(const VmTxData& tx, bool withSign) {
  types::Buffer buf(256);
  if (Error err = writeVmTxForHash(buf, tx, withSign)) return err;
  return types::GetDigest(buf.View());
}

}  // namespace

// MarshalVmTxTypeJSON writes these names and UnmarshalVmTxTypeJSON matches against them, so
// renaming one makes JSON written earlier unreadable.
std::string VmTxTypeString(VmTxType t) {
  switch (t) {
    case VMTX_ACTIVATE_OPEN_CONTRACT:
      return "VMTX_ACTIVATE_OPEN_CONTRACT";
    case VMTX_ACTIVATE_CALL_CONTRACT:
      return "VMTX_ACTIVATE_CALL_CONTRACT";
    case VMTX_LEGACY_TYPE:
      return "VMTX_LEGACY_TYPE";
    default:
      return "Unknown TX type";
  }
}

std::string MarshalVmTxTypeJSON(VmTxType t) { return "\"" + VmTxTypeString(t) + "\""; }

// Every quote is removed, wherever it stands, and the rest must match a name exactly. On failure t
// keeps its old value; the "Unknown TX type" text of an unlisted type does not read back.
Error UnmarshalVmTxTypeJSON(std::string_view data, VmTxType& t) {
  std::string s;
  for (char c : data)
    if (c != '"') s.push_back(c);
  for (VmTxType k : {VMTX_ACTIVATE_OPEN_CONTRACT, VMTX_ACTIVATE_CALL_CONTRACT, VMTX_LEGACY_TYPE}) {
    if (s == VmTxTypeString(k)) {
      t = k;
      return {};
    }
  }
  return util::cerrors::New(util::cerrors::E_UnknownTxType);
}

// JumpDist doubles as the marker for the optional JumpLink: read takes a link only when the
// distance is non-zero. A pair that disagrees is refused before any byte is written, since it
// would shift all that follows.
Error VmTxBase::write(Writer& w) const {
  if ((JumpDist != 0) != JumpLink.has_value()) return errJumpLinkMismatch();
  if (Error err = types::BinaryWrites(w, Type, PrevLink, JumpDist, PrevExecutedTxLink, Round)) return err;
  if (JumpLink) return types::BinaryWrites(w, *JumpLink);
  return {};
}

// Leaves Round out; writeVmTxForHash appends it at the end when the signed form is wanted.
Error VmTxBase::writeForHash(Writer& w) const {
  if ((JumpDist != 0) != JumpLink.has_value()) return errJumpLinkMismatch();
  if (Error err = types::BinaryWrites(w, Type, PrevLink, JumpDist, PrevExecutedTxLink)) return err;
  if (JumpLink) return types::BinaryWrites(w, *JumpLink);
  return {};
}

Error VmTxBase::read(ByteReader& r) {
  if (Error err = types::BinaryReads(r, Type, PrevLink, JumpDist, PrevExecutedTxLink, Round)) return err;
  // Clears a link left from an earlier use of the object, which would otherwise survive a zero
  // JumpDist.
  JumpLink.reset();
  if (JumpDist != 0) {
    Digest j{};
    if (Error err = types::BinaryReads(r, j)) return err;
    JumpLink = j;
  }
  return {};
}

Error VmTxActivateOpenContract::read(ByteReader& r) { return types::BinaryReads(r, FuelLimit, Addr, SysType, BakedCode); }
// The unnamed flag is ignored, so this body has the same bytes in both forms. The field order must
// stay equal to that in read.
Error VmTxActivateOpenContract::write(Writer& w, bool) const {
  return types::BinaryWrites(w, FuelLimit, Addr, SysType, BakedCode);
}
Error VmTxActivateCallContract::read(ByteReader& r) { return types::BinaryReads(r, FuelLimit, Func, ArgData); }
Error VmTxActivateCallContract::write(Writer& w, bool) const { return types::BinaryWrites(w, FuelLimit, Func, ArgData); }

// Returns null for a type without a class here, VMTX_LEGACY_TYPE included; ReadVmTx turns that
// into E_UnknownTxType.
VmTxMutPtr CreateVmTxData(const VmTxBase& base) {
  VmTxMutPtr tx;
  switch (base.Type) {
    case VMTX_ACTIVATE_OPEN_CONTRACT:
      tx = std::make_shared<VmTxActivateOpenContract>();
      break;
    case VMTX_ACTIVATE_CALL_CONTRACT:
      tx = std::make_shared<VmTxActivateCallContract>();
      break;
    default:
      return nullptr;
  }
  tx->GetBaseInfo() = base;
  return tx;
}

Error WriteVmTx(const VmTxData& tx, Writer& w) {
  if (Error err = tx.GetBaseInfo().write(w)) return err;
  if (Error err = tx.GetCore().Write(w)) return err;
  return tx.write(w, true);
}

std::pair<VmTxPtr, Error> ReadVmTx(ByteReader& r) {
  VmTxBase base;
  if (Error err = base.read(r)) return {nullptr, err};
  // The base has to be read first, because its Type decides which class reads the body.
  VmTxMutPtr tx = CreateVmTxData(base);
  if (!tx) return {nullptr, util::cerrors::New(util::cerrors::E_UnknownTxType)};
  if (Error err = tx->GetCore().Read(r)) return {nullptr, err};
  if (Error err = tx->read(r)) return {nullptr, err};
  return {std::move(tx), Error()};
}

Result<types::Bytes> VmTxBytes(const VmTxData& tx) {
  types::Buffer buf(256);
  if (Error err = WriteVmTx(tx, buf)) return err;
  return buf.Take();
}

Error writeVmTxForHash(Writer& w, const VmTxData& tx, bool withSign) {
  if (Error err = tx.GetBaseInfo().writeForHash(w)) return err;
  if (Error err = tx.write(w, false)) return err;
  if (withSign) return types::BinaryWrites(w, tx.GetBaseInfo().Round);
  return {};
}

// A form that cannot be written, or a core hash that fails, gives BlankDigest instead of an error.
Digest calculateVmTxHash(const VmTxData& tx, bool withSign) {
  Result<Digest> form = hashFormDigest(tx, withSign);
  if (!form.ok()) return types::BlankDigest;
  Result<Digest> core = tx.GetCore().CalculateHash();
  if (!core.ok()) return types::BlankDigest;
  return sum2(*form, *core);
}

Digest CalculateSignedVmTxHash(const VmTxData& tx, bool addHeight) {
  Digest h = calculateVmTxHash(tx, true);
  if (!addHeight) return h;
  return heightBytesDigest(tx.GetCore().Height, h);
}

// Folds from the left: height digest with signedHash, that with prevLink, and that with jumpLink
// if there is one. The height enters as a digest of its own, unlike in heightBytesDigest, so the
// two ways give different hashes.
Digest CombineVmTxHashElements(const Digest& signedHash, TxHeight height, const Digest& prevLink, const Digest* jumpLink) {
  Digest h = sum2(types::GetDigest(height), signedHash);
  h = sum2(h, prevLink);
  if (jumpLink) h = sum2(h, *jumpLink);
  return h;
}

Digest CalculateVmTxLinkHash(const VmTxData* tx) {
  if (!tx) return types::BlankDigest;
  const VmTxBase& b = tx->GetBaseInfo();
  // The height is left out of the signed hash because the combining step adds it.
  return CombineVmTxHashElements(CalculateSignedVmTxHash(*tx, false), tx->GetCore().Height, b.PrevLink, b.GetJumpLink());
}

// Leads from the core's hash to the transaction hash. The 1 marks an element hashed in front of
// the running value, as the form is in calculateVmTxHash; withSign must match the hash being
// proved.
Error GenerateProofFromCoreHash(MerkleProof& proof, const VmTxData& tx, bool withSign) {
  Result<Digest> form = hashFormDigest(tx, withSign);
  if (!form.ok()) return form.error();
  proof.AddHash(1, *form);
  return {};
}

// Continues from the signed hash to the link hash. The height goes in front (1), the links behind
// (0), in the order of CombineVmTxHashElements.
void GenerateProofFromVmTxHash(MerkleProof& proof, TxHeight height, const Digest& prevLink, const Digest* jumpLink) {
  proof.AddHash(1, types::GetDigest(height));
  proof.AddHash(0, prevLink);
  if (jumpLink) proof.AddHash(0, *jumpLink);
}

// Two nulls are equal, one null is not. Round and the core are compared on their own because the
// form written below contains neither. If either form cannot be written the answer is false, even
// for a transaction compared with itself.
bool IsSameVmTx(const VmTxData* a, const VmTxData* b) {
  if (!a || !b) return a == b;
  if (a->GetBaseInfo().Type != b->GetBaseInfo().Type || a->GetBaseInfo().Round != b->GetBaseInfo().Round) return false;
  if (!a->GetCore().Equal(b->GetCore())) return false;
  types::Buffer fa, fb;
  Error ea = writeVmTxForHash(fa, *a, false);
  Error eb = writeVmTxForHash(fb, *b, false);
  if (ea || eb) return false;
  return fa.Data() == fb.Data();
}

namespace {
// Guards the getters below: null and other types, such as VMTX_LEGACY_TYPE, count as having no
// core.
bool hasCore(const VmTxData* tx) {
  if (!tx) return false;
  const VmTxType t = tx->GetBaseInfo().Type;
  return t == VMTX_ACTIVATE_OPEN_CONTRACT || t == VMTX_ACTIVATE_CALL_CONTRACT;
}
}  // namespace

// The flag separates a real balance of zero from a transaction that has none.
std::pair<bool, Currency> GetBalanceFromVmTx(const VmTxData* tx) {
  if (!hasCore(tx)) return {false, Currency()};
  return {true, tx->GetCore().Balance};
}

std::optional<Digest> GetContractStateHashFromVmTx(const VmTxData* tx) {
  if (!hasCore(tx)) return std::nullopt;
  return tx->GetCore().VMStateHash;
}

// Without a core cb is not called at all.
void EnumTokenBalancesFromVmTx(const VmTxData* tx, const std::function<bool(const types::TokenID&, const Currency&)>& cb) {
  if (!hasCore(tx)) return;
  tx->GetCore().TokenBalances.Enum(tx->GetCore().TokenIdTable, cb);
}

}  // namespace qc::vmengine::evmengine::vmtypes
