// Test helpers: a deterministic byte source and one populated record per
// transaction kind, signed with a key made from a fixed seed so that golden
// bytes and hashes are reproducible.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "crypto/rand/rand.h"
#include "types/tx/tx.h"

namespace qc::types::testutil {

// The stored form of a record (WriteTx), which must succeed.
inline Bytes StoredTx(const TxData& tx) {
  Buffer b;
  EXPECT_FALSE(WriteTx(&tx, b));
  return b.Take();
}

// BLAKE2b-256(seed || counter) blocks, back to back.
class SeededReader final : public crypto::rand::IReader {
 public:
  explicit SeededReader(uint64_t seed) : seed_(seed) {}
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    err = Error();
    for (size_t i = 0; i < buf.size(); ++i) {
      if (pos_ == block_.size()) refill();
      buf[i] = block_[pos_++];
    }
    return buf.size();
  }

 private:
  void refill() {
    uint8_t in[16];
    for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(seed_ >> (8 * i));
    for (int i = 0; i < 8; ++i) in[8 + i] = static_cast<uint8_t>(counter_ >> (8 * i));
    ++counter_;
    block_ = GetDigest(ByteView(in, 16));
    pos_ = 0;
  }
  uint64_t seed_;
  uint64_t counter_ = 0;
  Digest block_{};
  size_t pos_ = DigestSize;
};

inline Address A(uint8_t n, uint8_t cls = 0) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n + i);
  a[23] = cls;
  return a;
}
inline Digest D(uint8_t n) {
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 7 + i);
  return d;
}
inline TokenID T(uint8_t n) {
  TokenID t{};
  t[0] = n;
  t[23] = 4;
  return t;
}
inline Currency C(int64_t v) { return CurrencyFromI64(v); }
inline BinData B(std::string_view s) { return BinData(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
inline RefTxInfo Ref(uint8_t n) {
  RefTxInfo r;
  r.RefAddr = A(n);
  r.RefIndex = n;
  for (size_t i = 0; i < r.RefLink.size(); ++i) r.RefLink[i] = static_cast<uint8_t>(n + i);
  return r;
}
inline VPublicKey VK(uint8_t n) {
  VPublicKey k{};
  k[0] = 2;
  for (size_t i = 1; i < k.size(); ++i) k[i] = static_cast<uint8_t>(n + i);
  return k;
}
inline MerkleProof Proof1(uint8_t n) {
  MerkleProof p;
  p.AddHash(0, D(n));
  p.AddHash(1, D(n + 1));
  return p;
}
inline std::shared_ptr<MerkleProofMulti> Multi(uint8_t n) {
  auto m = std::make_shared<MerkleProofMulti>();
  m->Bin = Proof1(n);
  return m;
}
inline TokenValueABs Tabs() { return {{T(1), C(5), C(50)}, {T(2), C(6), C(60)}}; }
inline TokenValues Tvs() { return {{T(1), C(11)}, {T(3), C(33)}}; }
inline AssetObject Obj(uint8_t n) {
  AssetObject o;
  o.Type = "card";
  o.AssetId[0] = n;
  o.AssetId[23] = 7;
  o.ObjectId[0] = n;
  o.Amount = C(1);
  o.Operator = A(n);
  o.MetaData = B("meta");
  o.Hash = *o.MakeHash();
  return o;
}
inline AssetTransferList Transfers(uint8_t n) {
  AssetTransferList l;
  AssetTransferInfo t;
  t.TargetObject = std::make_shared<AssetObject>(Obj(n));
  AssetObjectInfo i;
  i.ObjectId[0] = 9;
  i.Amount = C(2);
  t.InsertObjects.push_back(i);
  l.push_back(t);
  return l;
}
inline VmTxState State(uint8_t n) {
  VtxBuilder b;
  b.RefLink = Ref(n);
  b.RefTxRound = 40;
  b.RefTimeoutLimit = 44;
  b.VmRound = 41;
  b.AccessType = 1;
  b.VMStateHash = D(n);
  b.Balance = C(900);
  b.TokenBalances = {{T(2), C(20)}};
  b.Transfers.push_back({A(30), C(7), {{T(1), C(1)}}});
  b.AddIncAmountInfoToSelf(C(800), {});
  b.RetFuel = C(3);
  b.RetAmount = C(4);
  b.Result = B("ok");
  return *b.Build(12);
}
inline std::shared_ptr<KeyBindInfo> Bind(const FlexPublicKey& mpk, const FlexSecretKey& msk, const FlexPublicKey& key) {
  auto kb = std::make_shared<KeyBindInfo>();
  kb->Mpkey = mpk;
  kb->Sign = *msk.Sign(key.ToBytes());
  return kb;
}

// The signing key of the samples (Ed25519 from seed 1) and a master key
// (Ed25519 from seed 2) whose address is MasterAddress().
struct SampleKeys {
  FlexKeyPair sign;
  FlexKeyPair master;
  static const SampleKeys& Get() {
    static const SampleKeys k = [] {
      SampleKeys s;
      SeededReader r1(1), r2(2);
      s.sign = *GenerateFlexKeyPair(KeyAlgorithm_Ed25519, &r1);
      s.master = *GenerateFlexKeyPair(KeyAlgorithm_Ed25519, &r2);
      return s;
    }();
    return k;
  }
};
// The master key's user address with a fixed creation hour (NewAddress
// would take the current hour, which golden bytes cannot follow).
inline Address MasterAddress() {
  return NewAddress(&SampleKeys::Get().master.pk).GetKeyAddress().GetAddress(70000, AccountClass_User);
}

// Signs the unsigned hash: a flexible signature with the sample key; a
// validation-signature slot gets the same 64 deterministic bytes (a filler
// of the right size: the samples never check validation signatures).
inline void SignSample(TxData& tx) {
  const Digest h = *calculateTxHash(tx, false);
  auto sig = *SampleKeys::Get().sign.sk.Sign(h.Byte());
  if (FlexSignature* fs = tx.GetSignature()) *fs = sig;
  if (VSign* vs = tx.GetVSignature()) std::memcpy(vs->data(), sig.v.data(), vs->size());
  tx.ClearHashCache();
}

// A populated record of `kind` (0..52), signed.
TxPtr SampleTx(int kind);

}  // namespace qc::types::testutil
