/*
 * Implements the fixed-size validation keys and the thin wrappers that bind each kind of key to
 * its algorithm. Bytes and texts enter through one size-checked copy, fixedFromBytes, so a value
 * is either complete or refused. Signing and verifying go on to the general key functions, or to
 * the ring functions for ring signatures, after null checks made here. The error builders at the
 * end are separate from verification: a caller uses them after a failed check to say why.
 */
#include "types/keys/validationkey.h"

#include <algorithm>
#include <atomic>

#include "crypto/bigint.h"
#include "types/core/addresscodec.h"
#include "types/keys/ringkey_gmp.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::inline keys {

namespace {

// T's own size is the only one accepted; nothing is padded or cut. The word in what completes the
// error text, as in "invalid validation public key size: must be 33".
template <class T>
Result<T> fixedFromBytes(ByteView b, const char* what) {
  T out{};
  if (b.size() != out.size())
    return Error::Text(util::strfmt::Sprintf("invalid validation %s size: must be %d", what, out.size()));
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The unnamed pointer serves only to pick the overload for a type, so the template below can pass
// a null one; it is never read.
Result<VPublicKey> fromBytes(ByteView b, VPublicKey*) { return VPublicKeyFromBytes(b); }
Result<VSecretKey> fromBytes(ByteView b, VSecretKey*) { return VSecretKeyFromBytes(b); }
Result<VSign> fromBytes(ByteView b, VSign*) { return VSignatureFromBytes(b); }

template <class T>
bool isZero(const T& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

namespace detail {

// Base32 is fixed for each type at compile time, and DecodeFromString makes the same choice, so
// the two stay inverse.
template <class D, bool Base32, const char* NilText>
std::string VKeyOps<D, Base32, NilText>::EncodeToString() const {
  return Base32 ? EncodeBytesToCrcBase32(Bytes()) : EncodeBase64(Bytes());
}

template <class D, bool Base32, const char* NilText>
Error VKeyOps<D, Base32, NilText>::DecodeFromString(std::string_view str) {
  auto raw = Base32 ? DecodeCrcBase32ToBytes(str) : BytesFromBase64(str);
  if (!raw.ok()) return raw.error();
  auto v = fromBytes(*raw, static_cast<D*>(nullptr));
  // Wiped before v is examined, so the decoded bytes, which may be a secret key, are cleared on
  // the error path too.
  crypto::Wipe(*raw);
  if (!v.ok()) return v.error();
  // The only write to the object, made after every check, which is how a failed decode leaves the
  // old value in place.
  static_cast<D&>(*this) = *v;
  return Error();
}

template <class D, bool Base32, const char* NilText>
Error VKeyOps<D, Base32, NilText>::UnmarshalJSON(std::string_view data) {
  return DecodeFromString(StripQuotes(data));
}

// The member bodies above exist only in this .cpp, so other files can link to them just for the
// types listed here. A further key type needs its own line and its own fromBytes overload.
template struct VKeyOps<VPublicKey, true, kNilSpace>;
template struct VKeyOps<VSecretKey, true, kNilSpace>;
template struct VKeyOps<VSign, false, kNil>;

}  // namespace detail

Result<VPublicKey> VPublicKeyFromBytes(ByteView b) { return fixedFromBytes<VPublicKey>(b, "public key"); }
Result<VSecretKey> VSecretKeyFromBytes(ByteView b) { return fixedFromBytes<VSecretKey>(b, "secret key"); }
Result<VSign> VSignatureFromBytes(ByteView b) { return fixedFromBytes<VSign>(b, "signature"); }

// ---- validation keys ----

Result<VKeyPair> GenerateValidationKey(crypto::rand::IReader* rnd) {
  auto kp = GenerateKeyPair(KeyAlgorithm_EcSchnorr, rnd);
  if (!kp.ok()) return kp.error();
  VKeyPair out;
  // The smaller of the two sizes bounds each copy, so neither buffer is overrun; bytes not covered
  // would stay zero.
  std::copy_n(kp->p.begin(), std::min(kp->p.size(), out.pk.size()), out.pk.begin());
  std::copy_n(kp->s.begin(), std::min(kp->s.size(), out.sk.size()), out.sk.begin());
  // The generated secret is cleared once out holds its copy, leaving the caller's pair as the one
  // to look after.
  crypto::Wipe(kp->s);
  return out;
}

Result<VSign> SignByValidationKey(const VSecretKey* sk, ByteView msg) {
  if (!sk) return Error::Text("ERROR: vsk is nil");
  auto sig = types::Sign(KeyAlgorithm_EcSchnorr, sk->Bytes(), msg);
  if (!sig.ok()) return sig.error();
  // Goes through the size check again, so a signature of other than 64 bytes becomes an error and
  // not a cut value.
  return VSignatureFromBytes(*sig);
}

namespace {
// Shared by all threads. Relaxed order is enough because the number is a plain total and no other
// data is published through it.
std::atomic<uint64_t> g_validationVerifies{0};
}  // namespace

uint64_t ValidationVerifyCount() { return g_validationVerifies.load(std::memory_order_relaxed); }

bool VerifyByValidationKey(const VPublicKey* pk, ByteView msg, const VSign* sig) {
  // Returns before the count, so calls with a missing key or signature do not show up as checks
  // made; failed checks do.
  if (!pk || !sig) return false;
  g_validationVerifies.fetch_add(1, std::memory_order_relaxed);
  return types::Verify(KeyAlgorithm_EcSchnorr, pk->Bytes(), msg, sig->Bytes());
}

Result<RingSignResult> RingSignByValidationKey(const VSecretKey* sk, int pkIndex, const std::vector<VPublicKey>& pkList,
                                               const std::vector<RingPoint>& ecPkList, ByteView msg) {
  // RingSign takes the key by reference, so a null must be caught before it is dereferenced.
  if (!sk) return Error::Text("ERROR: vsk is nil");
  return RingSign(KeyAlgorithm_EcSchnorr, *sk, pkIndex, pkList, ecPkList, msg);
}

std::pair<bool, std::vector<RingPoint>> VerifyRingSignByValidationKey(ByteView rSign,
                                                                      const std::vector<VPublicKey>& pkList,
                                                                      const std::vector<RingPoint>& ecPkList,
                                                                      ByteView msg) {
  // Answers before the signature bytes are decoded, as no ring can be built from two empty lists.
  if (pkList.empty() && ecPkList.empty()) return {false, {}};
  return VerifyRignSign(KeyAlgorithm_EcSchnorr, rSign, pkList, ecPkList, msg);
}

// ---- master keys and node keys ----

Result<FlexKeyPair> GenerateMasterKey(crypto::rand::IReader* rnd) {
  return GenerateFlexKeyPair(KeyAlgorithm_FalconEd25519, rnd);
}

Result<FlexKeyPair> GenerateKey(crypto::rand::IReader* rnd) { return GenerateFlexKeyPair(KeyAlgorithm_Ed25519, rnd); }

Result<FlexSignature> SignByMasterKey(const FlexSecretKey* sk, ByteView msg) { return FlexSecretKey::Sign(sk, msg); }
Result<FlexSignature> Sign(const FlexSecretKey* sk, ByteView msg) { return FlexSecretKey::Sign(sk, msg); }

bool VerifyByMasterKey(const FlexPublicKey* pk, ByteView msg, const FlexSignature* sig) {
  // Verify below receives only the key's algorithm, so without this comparison a signature tagged
  // with another algorithm would be checked as if it were the key's own.
  if (!pk || !sig || pk->alg != sig->alg) return false;
  return types::Verify(pk->alg, pk->v, msg, sig->v);
}

bool Verify(const FlexPublicKey* pk, ByteView msg, const FlexSignature* sig) {
  return VerifyByMasterKey(pk, msg, sig);
}

// ---- verification errors ----

namespace {
Error verifyError(int code, std::string_view base, std::string_view defaultBase, const char* reason) {
  // An empty base falls back to the default: with the reason "pkey is nil" the text is "invalid
  // signature (pkey is nil)".
  return util::cerrors::Newf(code, "%s (%s)", base.empty() ? defaultBase : base, reason);
}
}  // namespace

Error GetVerifyError(std::string_view base, const FlexPublicKey* pk, const FlexSignature* sig) {
  // The order matters twice: each null test guards the dereference after it, and key faults hide
  // signature faults, so a blank key with a null signature reports "pkey is blank". When nothing
  // applies the reason is empty and the text ends in "()", which means both values were present
  // but did not match.
  const char* reason = !pk                                        ? "pkey is nil"
                       : (pk->alg == 0 && pk->v.empty())          ? "pkey is blank"
                       : !sig                                     ? "sign is nil"
                       : (sig->alg == 0 && sig->v.empty())        ? "sign is blank"
                                                                  : "";
  return verifyError(util::cerrors::E_VerifyError, base, "invalid signature", reason);
}

Error GetVerifyErrorV(std::string_view base, const VPublicKey* pk, const VSign* sig) {
  // These types carry no algorithm byte, so blank is judged by all bytes being zero; the order of
  // tests is as in GetVerifyError.
  const char* reason = !pk            ? "vpkey is nil"
                       : isZero(*pk)  ? "vpkey is blank"
                       : !sig         ? "vsign is nil"
                       : isZero(*sig) ? "vsign is blank"
                                      : "";
  return verifyError(util::cerrors::E_VerifyErrorV, base, "invalid validation signature", reason);
}

}  // namespace qc::types::keys
