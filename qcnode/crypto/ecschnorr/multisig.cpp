/*
 * Lets a list of signers produce one Schnorr signature that verifies against a single aggregated
 * key. Each signer makes a nonce and a commitment to it, ProductNonces adds the nonce points into
 * R, and each signer's partial signature is then summed into s. The aggregated key is the sum of
 * a·P over the list, where each coefficient a hashes the whole list with that key. Signers and
 * verifiers must therefore use the same list in the same order. Aggregation is costly, so its
 * results are shared through a mutex-guarded cache.
 */
#include <algorithm>

#include "crypto/ecschnorr/ecschnorr.h"
#include "crypto/hashes.h"

namespace qc::crypto::ecschnorr {

AggPkCache& aggPkCache() {
  // A function-local static is built on first use, even when threads race for it, and is then
  // shared by the whole process.
  static AggPkCache cache;
  return cache;
}

std::optional<AggPkCache::unit> AggPkCache::CheckData(ByteView digest) const {
  std::lock_guard<std::mutex> lock(mtx_);
  // Searches from the newest entry and returns a copy, so the caller's result stays valid after
  // the lock is released and the entry evicted. A hit does not move the entry.
  for (auto it = units_.rbegin(); it != units_.rend(); ++it)
    if (std::equal(it->digest.begin(), it->digest.end(), digest.begin(), digest.end())) return *it;
  return std::nullopt;
}

void AggPkCache::Insert(unit u) {
  std::lock_guard<std::mutex> lock(mtx_);
  // Entries are kept in insertion order, so the front is the oldest one; a full cache drops it
  // before the new one goes in.
  if (units_.size() >= kCapacity) units_.erase(units_.begin());
  units_.push_back(std::move(u));
}

void AggPkCache::Clear() {
  std::lock_guard<std::mutex> lock(mtx_);
  units_.clear();
  units_.reserve(kCapacity);
}

std::vector<ByteVec> AggPkCache::Digests() const {
  std::lock_guard<std::mutex> lock(mtx_);
  std::vector<ByteVec> out;
  for (const auto& u : units_) out.push_back(u.digest);
  return out;
}

Result<Nonce> GenerateNonce(rand::IReader* reader) {
  // The caller's reader may be the deterministic test source; the nonce is a
  // secret, so the secure reader's bytes are always mixed in.
  Bytes32 a{}, b{};
  if (Error err = rand::ReadFull(reader ? *reader : rand::Reader(), a)) return err;
  // With the secure reader as the source, a already holds secure bytes and needs no mixing. With
  // another reader the nonce differs on each call, even if that reader repeats itself.
  if (reader && reader != &rand::Reader()) {
    if (Error err = rand::ReadFull(rand::Reader(), b)) return err;
    a = Sha256({a, b});
    Wipe(b);
  }
  // GenerateKey over a reader that hands out exactly these 32 bytes.
  class fixedReader final : public rand::IReader {
   public:
    // Keeps a reference, not a copy, so wiping a after key generation leaves no second copy in the
    // reader.
    explicit fixedReader(Bytes32& b) : b_(b) {}
    size_t Read(std::span<uint8_t> buf, Error& err) override {
      size_t n = std::min(buf.size(), b_.size() - off_);
      std::copy_n(b_.begin() + static_cast<ptrdiff_t>(off_), n, buf.begin());
      off_ += n;
      // A read past the 32 bytes reports an error instead of handing out any byte twice.
      if (n < buf.size()) err = Error::Text("EOF");
      return n;
    }

   private:
    Bytes32& b_;
    size_t off_ = 0;
  } fixed(a);
  auto kp = GenerateKey(&fixed);
  Wipe(a);
  if (!kp.ok()) return kp.error();
  Nonce n;
  // The commitment has to be computed before the next line moves the public key away.
  n.Commit = hash_com_bytes(kp->PublicKey);
  n.R = std::move(kp->PublicKey);
  n.r = std::move(kp->SecretKey);
  return n;
}

Result<ByteVec> ProductNonces(const std::vector<ByteVec>& nonces) {
  if (nonces.empty()) return Error::Text("no nonces @ProductNonces()");
  auto sum = changePublicKeyToECPoint(nonces[0]);
  if (!sum.ok()) return sum.error();
  for (size_t i = 1; i < nonces.size(); ++i) {
    auto p = changePublicKeyToECPoint(nonces[i]);
    // One nonce that does not decode fails the whole sum, so no partial R is returned.
    if (!p.ok()) return p.error();
    curve().AddI(*sum, *p);
  }
  return changeECPointToPublicKey(*sum);
}

// The keys are hashed in list order, so reordering or repeating a key gives another cache entry.
ByteVec makeDigest(const std::vector<ByteVec>& L) {
  ByteVec all;
  for (const auto& k : L) all.insert(all.end(), k.begin(), k.end());
  Bytes32 h = Sha256({all});
  return ByteVec(h.begin(), h.end());
}

Result<AggregatedKey> MakeAggregatedPublicKey(const std::vector<ByteVec>& L, int myIx) {
  ByteVec d = makeDigest(L);
  ByteVec aggPk;
  std::vector<ByteVec> coefs;
  if (auto hit = aggPkCache().CheckData(d)) {
    aggPk = std::move(hit->aggPk);
    coefs = std::move(hit->a);
  } else {
    ECPoint X = curve().Identity();
    for (const auto& key : L) {
      ByteVec a = hash_agg_bytes(L, key);
      auto P = changePublicKeyToECPoint(key);
      // Errors return before the insert below, so a list with a bad key is never cached.
      if (!P.ok()) return P.error();
      auto [px, py] = P->GetXY();
      auto T = scalarMultToECPoint(px, py, a);
      if (!T.ok()) return T.error();
      curve().AddI(X, *T);
      coefs.push_back(std::move(a));
    }
    auto enc = changeECPointToPublicKey(X);
    if (!enc.ok()) return enc.error();
    aggPk = std::move(*enc);
    // The cache takes copies here because aggPk and one coefficient are moved into the result
    // afterwards.
    aggPkCache().Insert({d, aggPk, coefs});
  }
  AggregatedKey out{std::move(aggPk), std::nullopt};
  // Callers that need just the key pass -1. An index outside the list leaves Coef empty, and the
  // caller decides whether that is an error.
  if (myIx >= 0 && static_cast<size_t>(myIx) < coefs.size()) out.Coef = std::move(coefs[static_cast<size_t>(myIx)]);
  return out;
}

Result<ByteVec> MakeC(ByteView R, ByteView msg, const std::vector<ByteVec>& L) {
  auto agg = MakeAggregatedPublicKey(L, -1);
  if (!agg.ok()) return agg.error();
  return hash_sig_bytes(agg->AggPk, R, msg);
}

Result<std::pair<ByteVec, ByteVec>> MakePartialSignature(ByteView x, ByteView R, ByteView ri, ByteView msg,
                                                         const std::vector<ByteVec>& L, int myIx) {
  auto agg = MakeAggregatedPublicKey(L, myIx);
  if (!agg.ok()) return agg.error();
  if (!agg->Coef) return Error::Text("signer index out of range @MakePartialSignature()");
  ByteVec c = hash_sig_bytes(agg->AggPk, R, msg);
  // Computes s = r + c·a·x mod N. With N = 13, r = 5, c = 3, a = 2 and x = 4 this is 5 + 24 = 29,
  // so 3. A nonce may serve one challenge only: two partials with the same r and different c
  // reveal x by subtraction.
  BigInt s = BigMod(BigFromBytes(ri) + BigFromBytes(c) * BigFromBytes(*agg->Coef) * BigFromBytes(x), curve().N);
  ByteVec sb = BigFixed(s, 32);
  s = 0;
  return std::make_pair(std::move(sb), std::move(c));
}

Result<bool> VerifyPartialSignature(ByteView si, ByteView Ri, ByteView c, const std::vector<ByteVec>& L, int index) {
  auto R = changePublicKeyToECPoint(Ri);
  if (!R.ok()) return R.error();
  auto agg = MakeAggregatedPublicKey(L, index);
  if (!agg.ok()) return agg.error();
  if (!agg->Coef) return false;
  const BigInt& n = curve().N;
  auto T0 = scalarMultToECPoint(curve().Gx, curve().Gy, BigBytes(BigMod(BigFromBytes(si), n)));
  if (!T0.ok()) return T0.error();
  // The signing equation is rearranged to R = s·G − c·a·P. Negating the scalar turns the
  // subtraction into a plain addition of points.
  BigInt k = BigMod(-(BigFromBytes(c) * BigFromBytes(*agg->Coef)), n);
  // The index is in range here, because a present Coef means it lies within the list.
  auto P = changePublicKeyToECPoint(L[static_cast<size_t>(index)]);
  if (!P.ok()) return P.error();
  auto [px, py] = P->GetXY();
  auto T1 = scalarMultToECPoint(px, py, BigBytes(k));
  if (!T1.ok()) return T1.error();
  return R->Equal(curve().Add(*T0, *T1));
}

ByteVec MakeMultiSignature(const std::vector<ByteVec>& partials) {
  BigInt s = 0;
  // Addition makes the order of the partials irrelevant, and one reduction at the end is enough.
  // No partials give 32 zero bytes.
  for (const auto& p : partials) s += BigFromBytes(p);
  return BigFixed(BigMod(s, curve().N), 32);
}

Result<bool> VerifyMultiSignature(const std::vector<ByteVec>& L, ByteView msg, ByteView R, ByteView s) {
  auto agg = MakeAggregatedPublicKey(L, -1);
  if (!agg.ok()) return agg.error();
  ByteVec c = hash_sig_bytes(agg->AggPk, R, msg);
  auto X = changePublicKeyToECPoint(agg->AggPk);
  if (!X.ok()) return X.error();
  auto Rp = changePublicKeyToECPoint(R);
  if (!Rp.ok()) return Rp.error();
  // Checks s·G = R + c·X, which holds because summing r + c·a·x over the signers gives the secret
  // behind R plus c times the one behind X. Here s is passed on unreduced, so a 33-byte value ends
  // in an error, not in false.
  auto A = scalarMultToECPoint(curve().Gx, curve().Gy, s);
  if (!A.ok()) return A.error();
  auto [xx, xy] = X->GetXY();
  auto B = scalarMultToECPoint(xx, xy, c);
  if (!B.ok()) return B.error();
  return curve().Add(*Rp, *B).Equal(*A);
}

}  // namespace qc::crypto::ecschnorr
