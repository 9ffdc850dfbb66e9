// Ethereum legacy transactions signed under chain id 8 by fixed keys, and the
// writing and reading of records that are a run of RLP items, for the tests of
// this package and of the packages that build on it.
#pragma once

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/secp256k1/secp256k1.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::vmtypes::testing {

inline EthLegacyTx UnsignedEthTx(uint64_t nonce, bool withTo = true) {
  EthLegacyTx tx;
  tx.Nonce = nonce;
  tx.GasPrice = BigInt(3);
  tx.Gas = 90000;
  if (withTo) {
    EthAddress to{};
    for (size_t i = 0; i < to.size(); ++i) to[i] = static_cast<uint8_t>(0x10 + i);
    tx.To = to;
  }
  tx.Value = BigInt(12345);
  tx.Data = {0xde, 0xad, 0xbe, 0xef, static_cast<uint8_t>(nonce)};
  return tx;
}

// SignEthTx signs tx with the private key 0..0 keyByte (deterministic nonces: the same
// transaction and key give the same signature), in the node's shared library
// context; V is 51 or 52 by the recovery id. The signer's address goes to
// *from.
inline EthLegacyTx SignEthTx(EthLegacyTx tx, uint8_t keyByte, EthAddress* from) {
  const evm::common::Hash h = signerHash(tx);
  const secp256k1_context* ctx = qc::crypto::secp256k1::Context();
  uint8_t key[32] = {};
  key[31] = keyByte;
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_sign_recoverable(ctx, &rs, h.data(), key, nullptr, nullptr)) std::abort();
  uint8_t sig[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, sig, &recid, &rs);
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(ctx, &pub, key)) std::abort();
  uint8_t pubBytes[65];
  size_t len = sizeof(pubBytes);
  secp256k1_ec_pubkey_serialize(ctx, pubBytes, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  tx.R = evm::common::math::BigFromBytes(std::span<const uint8_t>(sig, 32));
  tx.S = evm::common::math::BigFromBytes(std::span<const uint8_t>(sig + 32, 32));
  tx.V = BigInt(51 + recid);
  if (from) {
    const evm::common::Hash d = evm::crypto::Keccak256Hash(std::span<const uint8_t>(pubBytes + 1, 64));
    std::memcpy(from->data(), d.data() + 12, from->size());
  }
  return tx;
}

inline EthLegacyTx SignedEthTx(uint64_t nonce, uint8_t keyByte, EthAddress* from, bool withTo = true) {
  return SignEthTx(UnsignedEthTx(nonce, withTo), keyByte, from);
}

// The items a record writes with no list of its own (the wrapper, a contract
// transaction), and their reading back from exactly those bytes.
template <class T>
Result<std::vector<uint8_t>> EncodeItems(const T& v) {
  std::vector<uint8_t> out;
  rlp::VectorWriter vw(out);
  if (Error e = v.EncodeRLP(vw)) return e;
  return out;
}

template <class T>
Error DecodeItems(const std::vector<uint8_t>& b, T& v) {
  rlp::BytesReader r(b);
  rlp::Stream s(&r, b.size());
  return v.DecodeRLP(s);
}

}  // namespace qc::vmengine::evmengine::vmtypes::testing
