/*
 * Holds keys and signatures as an algorithm byte plus a body whose length that algorithm fixes,
 * and passes key generation, signing, verifying and VRF work to the matching library. The key and
 * signature types hand their algorithm and bytes to free functions that switch on the algorithm.
 * One size table serves writing, reading and the key check in Sign, so a reader knows the full
 * length from the first byte. Algorithm 0 means no value and is written as a single zero byte.
 */
#include "types/core/flexkey.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "crypto/bigint.h"
#include "crypto/dilithium/dilithium.h"
#include "crypto/ecschnorr/ecschnorr.h"
#include "crypto/falcon/falcon.h"
#include "crypto/vrf/vrf.h"
#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "crypto/grand/grand.h"

namespace qc::types::inline core {

namespace {

struct Sizes {
  int pub, sec, sig;
};
// Indexed by algorithm code, with 0 for no value. Row 3 is the sum of rows 2 and 1, because the
// combined algorithm joins both bodies: 1793 + 32 = 1825, 8193 + 64 = 8257, 1330 + 64 = 1394. A
// change to either row must be carried over there.
constexpr Sizes kSizes[6] = {{0, 0, 0}, {32, 64, 64}, {1793, 8193, 1330}, {1825, 8257, 1394}, {1760, 3856, 3366},
                             {33, 32, 64}};

// The offsets at which combined keys and signatures are split; they must agree with the table
// above.
constexpr size_t kEdPub = 32, kEdSec = 64, kEdSig = 64;
constexpr size_t kFalconPub = 1793, kFalconSec = 8193, kFalconSig = 1330;

bool sodiumReady() {
  // The static makes initialisation run once, even when threads arrive together. sodium_init
  // returns 1 if the library was already started, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// ---- the value operations shared by the three flexible types ----

Bytes flexBytes(KeyAlgorithm alg, const Bytes& v, int size) {
  const size_t n = static_cast<size_t>(size);
  // The output is 1 + size bytes whatever v holds: a short v is filled up with zeros and a long
  // one is cut. An Ed25519 public key with an empty v gives 01 and 32 zero bytes, so a reader
  // never loses its place.
  Bytes out(1 + n, 0);
  out[0] = alg;
  std::copy_n(v.begin(), std::min(n, v.size()), out.begin() + 1);
  return out;
}

// A first byte of 0 gives the empty value and the rest is not looked at. Otherwise at least size
// bytes must follow, and bytes beyond them are ignored.
template <class T>
Result<T> flexFromBytes(ByteView b, int (*sizeOf)(KeyAlgorithm)) {
  if (b.empty()) return Error::Text("empty bytes");
  T out;
  if (b[0] == 0) return out;
  out.alg = b[0];
  const size_t size = static_cast<size_t>(sizeOf(out.alg));
  if (b.size() < 1 + size) return Error::Text("invalid public key size");
  out.v.assign(b.begin() + 1, b.begin() + 1 + static_cast<ptrdiff_t>(size));
  return out;
}

// ---- algorithm helpers ----

Error readSeed(crypto::rand::IReader* rnd, std::span<uint8_t> seed) {
  // A null source selects the default random reader; tests or callers can pass their own.
  return crypto::rand::ReadFull(rnd ? *rnd : crypto::rand::Reader(), seed);
}

Result<KeyPairBytes> ed25519Key(crypto::rand::IReader* rnd) {
  if (!sodiumReady()) return Error::Text("ed25519: library start failed");
  std::array<uint8_t, 32> seed{};
  if (Error err = readSeed(rnd, seed)) return err;
  KeyPairBytes kp{Bytes(kEdPub), Bytes(kEdSec)};
  // libsodium's 64-byte secret key is the seed followed by the public key, so the seed is as
  // secret as the key and is cleared afterwards. sodium_memzero is used because a plain memset
  // before the end of the scope may be optimised away.
  crypto_sign_seed_keypair(kp.p.data(), kp.s.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

// Checks no sizes: sk must have 64 bytes and out must have room for 64. Sign makes sure of both
// before calling.
void ed25519Sign(ByteView sk, ByteView msg, uint8_t* out) {
  sodiumReady();
  crypto_sign_detached(out, nullptr, msg.data(), msg.size(), sk.data());
}

bool ed25519Verify(ByteView pk, ByteView msg, ByteView sig) {
  // libsodium gets bare pointers and reads fixed lengths from them, so wrong sizes must be turned
  // away here.
  if (pk.size() != kEdPub || sig.size() != kEdSig || !sodiumReady()) return false;
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
}

void logInvalidVrfAlgorithm() {
  util::clog::Printf(util::clog::CL_Crypto, util::clog::L_CRITICAL_ERROR, false, "invalid validation key algorithm.");
}

}  // namespace

// An unknown code has size 0 in these three functions. Reading such a value therefore takes just
// the algorithm byte, and Sign and Verify refuse it later.
int GetPublicKeySize(KeyAlgorithm alg) { return alg < 6 ? kSizes[alg].pub : 0; }
int GetSecretKeySize(KeyAlgorithm alg) { return alg < 6 ? kSizes[alg].sec : 0; }
int GetSignatureSize(KeyAlgorithm alg) { return alg < 6 ? kSizes[alg].sig : 0; }

Result<std::string> GetKeyAlgorithmName(KeyAlgorithm alg) {
  static const char* const names[] = {"ED25519", "FALCON", "FALCON+ED25519", "DILITHIUM", "ECSCHNORR"};
  // Names start at code 1, hence the - 1 below; their order must follow the size table.
  if (alg < 1 || alg > 5) return util::cerrors::New(util::cerrors::E_InvalidKeyAlgorithm);
  return std::string(names[alg - 1]);
}

// ---- the value operations ----

namespace detail {

// Both key types use the CRC base32 text and signatures use base64, so a key text cannot be read
// with the signature's decoder in its place. Each encode must stay paired with its decode.
std::string FlexPublicTraits::encode(ByteView b) { return EncodeBytesToCrcBase32(b); }
Result<Bytes> FlexPublicTraits::decode(std::string_view s) { return DecodeCrcBase32ToBytes(s); }
std::string FlexSecretTraits::encode(ByteView b) { return EncodeBytesToCrcBase32(b); }
Result<Bytes> FlexSecretTraits::decode(std::string_view s) { return DecodeCrcBase32ToBytes(s); }
std::string FlexSignatureTraits::encode(ByteView b) { return EncodeBase64(b); }
Result<Bytes> FlexSignatureTraits::decode(std::string_view s) { return BytesFromBase64(s); }

template <class D, class Traits>
Bytes FlexValue<D, Traits>::ToBytes() const {
  return flexBytes(alg, v, Traits::size(alg));
}

template <class D, class Traits>
Error FlexValue<D, Traits>::Write(Writer& w) const {
  // With no algorithm, v is not written even if it holds bytes.
  if (alg == 0) {
    const uint8_t zero = 0;
    return w.Write(ByteView(&zero, 1));
  }
  Bytes b = ToBytes();
  Error err = w.Write(b);
  // The same template serves secret keys, so the temporary copy is wiped, also when the write
  // failed.
  crypto::Wipe(b);
  return err;
}

// Reads into locals and assigns at the end, so input that stops halfway leaves the value as it
// was.
template <class D, class Traits>
Error FlexValue<D, Traits>::Read(ByteReader& r) {
  uint8_t a = 0;
  if (Error err = ReadFull(r, std::span<uint8_t>(&a, 1))) return err;
  Bytes nv(static_cast<size_t>(Traits::size(a)));
  if (!nv.empty()) {
    if (Error err = ReadFull(r, nv)) return err;
  }
  alg = a;
  v = std::move(nv);
  return Error();
}

template <class D, class Traits>
std::string FlexValue<D, Traits>::EncodeToString() const {
  Bytes b = ToBytes();
  std::string s = Traits::encode(b);
  crypto::Wipe(b);
  return s;
}

template <class D, class Traits>
Error FlexValue<D, Traits>::DecodeFromString(std::string_view str) {
  auto raw = Traits::decode(str);
  if (!raw.ok()) return raw.error();
  BytesReader r(*raw);
  // Decoding goes through a temporary for the same reason, and the raw bytes are wiped before the
  // error is looked at, so both outcomes clear them.
  FlexValue tmp;
  Error err = tmp.Read(r);
  crypto::Wipe(*raw);
  if (err) return err;
  *this = std::move(tmp);
  return Error();
}

template <class D, class Traits>
Error FlexValue<D, Traits>::UnmarshalJSON(std::string_view data) {
  return DecodeFromString(StripQuotes(data));
}

// The member bodies are in a .cpp, so other files can link only to the types instantiated here. A
// new flexible type needs its own line.
template struct FlexValue<FlexPublicKey, FlexPublicTraits>;
template struct FlexValue<FlexSecretKey, FlexSecretTraits>;
template struct FlexValue<FlexSignature, FlexSignatureTraits>;

}  // namespace detail

bool FlexPublicKey::Verify(ByteView msg, const FlexSignature& sig) const {
  // Without this test, a signature made with one algorithm would be checked under the rules of
  // another.
  if (alg != sig.alg) return false;
  // The namespace is spelled out because the member of the same name hides the free function.
  return types::Verify(alg, v, msg, sig.v);
}

bool FlexPublicKey::VerifyVRF(ByteView vrfHash, ByteView proof, ByteView seed) const {
  return types::VerifyVRF(alg, v, vrfHash, proof, seed);
}

Result<FlexSignature> FlexSecretKey::Sign(ByteView msg) const {
  auto sig = types::Sign(alg, v, msg);
  if (!sig.ok()) return sig.error();
  return FlexSignature{{alg, std::move(*sig)}};
}

Result<FlexSignature> FlexSecretKey::Sign(const FlexSecretKey* sk, ByteView msg) {
  if (!sk) return Error::Text("ERROR: sk is nil");
  return sk->Sign(msg);
}

std::pair<Bytes, Bytes> FlexSecretKey::GenerateVRF(const FlexPublicKey& pk, ByteView seed) const {
  // An empty pair is the only sign of failure here, so callers must test for it; no error is
  // returned.
  if (alg != pk.alg) return {};
  return types::GenerateVRF(alg, v, pk.v, seed);
}

void FlexSecretKey::Wipe() {
  // Wiping has to come before clear, which sets the length to zero but leaves the bytes in memory.
  // alg stays set, and a later Sign fails because the key is empty.
  crypto::Wipe(v);
  v.clear();
}

Result<FlexPublicKey> FlexPublicKeyFromBytes(ByteView b) { return flexFromBytes<FlexPublicKey>(b, GetPublicKeySize); }
Result<FlexSecretKey> FlexSecretKeyFromBytes(ByteView b) { return flexFromBytes<FlexSecretKey>(b, GetSecretKeySize); }
Result<FlexSignature> FlexSignatureFromBytes(ByteView b) { return flexFromBytes<FlexSignature>(b, GetSignatureSize); }

// ---- the algorithm dispatch ----

Result<KeyPairBytes> GenerateKeyPair(KeyAlgorithm alg, crypto::rand::IReader* rnd) {
  switch (alg) {
    case KeyAlgorithm_Ed25519:
      return ed25519Key(rnd);
    case KeyAlgorithm_Falcon: {
      auto kp = crypto::falcon::GenerateKey(rnd);
      if (!kp.ok()) return kp.error();
      return KeyPairBytes{std::move(kp->pk), std::move(kp->sk)};
    }
    // Falcon draws from the random source first and Ed25519 second, so with a repeatable source
    // this order decides the keys. If the second key fails, the finished Falcon secret is wiped
    // before returning. The halves are joined Falcon first, the order that Sign and Verify split
    // them in.
    case KeyAlgorithm_FalconEd25519: {
      auto fk = crypto::falcon::GenerateKey(rnd);
      if (!fk.ok()) return fk.error();
      auto ek = ed25519Key(rnd);
      if (!ek.ok()) {
        crypto::Wipe(fk->sk);
        return ek.error();
      }
      KeyPairBytes kp{std::move(fk->pk), std::move(fk->sk)};
      kp.p.insert(kp.p.end(), ek->p.begin(), ek->p.end());
      kp.s.insert(kp.s.end(), ek->s.begin(), ek->s.end());
      crypto::Wipe(ek->s);
      return kp;
    }
    case KeyAlgorithm_Dilithium: {
      auto kp = crypto::dilithium::GenerateKey(rnd);
      if (!kp.ok()) return kp.error();
      return KeyPairBytes{std::move(kp->pk), std::move(kp->sk)};
    }
    case KeyAlgorithm_EcSchnorr: {
      auto kp = crypto::ecschnorr::GenerateKey(rnd);
      if (!kp.ok()) return kp.error();
      return KeyPairBytes{std::move(kp->PublicKey), std::move(kp->SecretKey)};
    }
    default:
      return Error::Text("ERROR: GenerateKeyPair(), invalid key algorithm.");
  }
}

Result<Bytes> Sign(KeyAlgorithm alg, ByteView sk, ByteView msg) {
  if (sk.empty()) return Error::Text("ERROR: msk is nil");
  if (alg < 1 || alg > 5) return Error::Text("ERROR: Sign(), invalid key algorithm.");
  // The exact size is required up front because the combined case slices the key at fixed offsets
  // and ed25519Sign reads 64 bytes unchecked.
  if (sk.size() != static_cast<size_t>(GetSecretKeySize(alg))) return Error::Text("invalid secret key size");
  crypto::rand::IReader& rnd = crypto::grand::GetReader();
  switch (alg) {
    case KeyAlgorithm_Ed25519: {
      Bytes sig(kEdSig);
      ed25519Sign(sk, msg, sig.data());
      return sig;
    }
    case KeyAlgorithm_Falcon:
      return crypto::falcon::Sign(&rnd, sk, msg);
    case KeyAlgorithm_FalconEd25519: {
      auto fs = crypto::falcon::Sign(&rnd, sk.subspan(0, kFalconSec), msg);
      if (!fs.ok()) return fs.error();
      Bytes sig = std::move(*fs);
      // Brings the signature to 1394 bytes, so the Ed25519 part lies at offset 1330, where Verify
      // looks for it. Both parts sign the same message.
      sig.resize(kFalconSig + kEdSig);
      ed25519Sign(sk.subspan(kFalconSec, kEdSec), msg, sig.data() + kFalconSig);
      return sig;
    }
    case KeyAlgorithm_Dilithium:
      return crypto::dilithium::Sign(sk, msg);
    // The range check above leaves only code 5, EcSchnorr, for this branch.
    default:
      return crypto::ecschnorr::Sign(sk, msg, &rnd);
  }
}

bool Verify(KeyAlgorithm alg, ByteView pk, ByteView msg, ByteView sig) {
  if (pk.empty()) return false;
  switch (alg) {
    case KeyAlgorithm_Ed25519:
      return ed25519Verify(pk, msg, sig);
    case KeyAlgorithm_Falcon:
      return crypto::falcon::Verify(pk, msg, sig);
    case KeyAlgorithm_FalconEd25519:
      // Sizes are tested before slicing, since subspan past the end is undefined. Then both halves
      // must verify; one valid signature is not enough.
      if (pk.size() != kFalconPub + kEdPub || sig.size() != kFalconSig + kEdSig) return false;
      return crypto::falcon::Verify(pk.subspan(0, kFalconPub), msg, sig.subspan(0, kFalconSig)) &&
             ed25519Verify(pk.subspan(kFalconPub), msg, sig.subspan(kFalconSig));
    case KeyAlgorithm_Dilithium:
      return crypto::dilithium::Verify(pk, msg, sig);
    case KeyAlgorithm_EcSchnorr:
      return crypto::ecschnorr::Verify(pk, msg, sig);
    default:
      return false;
  }
}

// Returns the VRF output first and its proof second. Only Ed25519 and EcSchnorr have a VRF here;
// other algorithms log an error and give the empty pair. pk is used by EcSchnorr alone.
std::pair<Bytes, Bytes> GenerateVRF(KeyAlgorithm alg, ByteView sk, ByteView pk, ByteView seed) {
  switch (alg) {
    case KeyAlgorithm_Ed25519: {
      if (sk.size() != kEdSec) return {};
      auto p = crypto::vrf::Prove(sk, seed);
      if (!p.ok()) return {};
      return {Bytes(p->Value.begin(), p->Value.end()), Bytes(p->Proof.begin(), p->Proof.end())};
    }
    case KeyAlgorithm_EcSchnorr: {
      auto p = crypto::ecschnorr::proveECVRF(sk, pk, seed);
      if (!p.ok()) return {};
      return std::move(*p);
    }
    default:
      logInvalidVrfAlgorithm();
      return {};
  }
}

bool VerifyVRF(KeyAlgorithm alg, ByteView pk, ByteView vrfHash, ByteView proof, ByteView seed) {
  switch (alg) {
    case KeyAlgorithm_Ed25519:
      // The libraries take the seed before the hash and proof, while this function takes it last.
      // All three are byte views, so a swap would still compile.
      return crypto::vrf::Verify(pk, seed, vrfHash, proof);
    case KeyAlgorithm_EcSchnorr:
      return crypto::ecschnorr::VerifyECVRF(pk, seed, vrfHash, proof);
    default:
      logInvalidVrfAlgorithm();
      return false;
  }
}

Result<FlexKeyPair> GenerateFlexKeyPair(KeyAlgorithm alg, crypto::rand::IReader* rnd) {
  auto kp = GenerateKeyPair(alg, rnd);
  if (!kp.ok()) return kp.error();
  // The inner braces fill the shared base, algorithm first and bytes second. Both halves get the
  // same algorithm, which GenerateVRF and Verify compare.
  return FlexKeyPair{FlexPublicKey{{alg, std::move(kp->p)}}, FlexSecretKey{{alg, std::move(kp->s)}}};
}

}  // namespace qc::types::core
