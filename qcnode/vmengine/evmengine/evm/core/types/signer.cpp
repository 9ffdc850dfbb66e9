/*
 * Computes the hash that a transaction's signature covers, turns 65-byte signatures into the V, R
 * and S values a transaction stores, and recovers the sender from them. Newer signers handle the
 * transaction types they add and hand older ones down, from London to EIP-2930 and on to the
 * legacy rules. The Sender methods bring the stored V to the 27-or-28 form that recoverPlain
 * expects. The free function Sender puts the transaction's cache in front of that work, and
 * MakeSigner picks the signer for a block.
 */
#include "vmengine/evmengine/evm/core/types/signer.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::types {

namespace {
using common::math::BigFromBytes;

// The message starts with the text of ErrInvalidChainId because IsInvalidChainId recognises the
// error by that prefix.
Error chainIdError(const BigInt& have, const BigInt& want) {
  return Error::Text(
      util::strfmt::Sprintf("%s: have %s want %s", ErrInvalidChainId.text(), have.get_str(10), want.get_str(10)));
}

void writeTo(rlp::EncoderBuffer& b, const std::optional<Address>& to) {
  if (to) {
    b.WriteBytes(*to);
  } else {
    b.Write(rlp::EmptyString());
  }
}

void writeBig(rlp::EncoderBuffer& b, const BigInt& v) { b.WriteBigInt(v); }

// Keccak-256 of an optional type byte and the RLP list written by fill.
template <class Fill>
Hash hashList(int prefix, Fill&& fill) {
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(nullptr);
  size_t l = b.List();
  fill(b);
  b.ListEnd(l);
  Bytes enc;
  // The type byte stands in front of the list, not inside it: an access-list transaction hashes
  // 0x01 followed by the list. Legacy callers pass -1, because a prefix of 0 would still write a
  // byte.
  if (prefix >= 0) enc.push_back(static_cast<uint8_t>(prefix));
  b.AppendToBytes(enc);
  (void)b.Flush();
  return crypto::Keccak256Hash(enc);
}

Hash frontierHash(const Transaction& tx) {
  return hashList(-1, [&](rlp::EncoderBuffer& b) {
    b.WriteUint64(tx.Nonce());
    writeBig(b, tx.GasPrice());
    b.WriteUint64(tx.Gas());
    writeTo(b, tx.To());
    writeBig(b, tx.Value());
    b.WriteBytes(tx.Data());
  });
}

Hash eip155Hash(const Transaction& tx, const BigInt& chainId) {
  return hashList(-1, [&](rlp::EncoderBuffer& b) {
    b.WriteUint64(tx.Nonce());
    writeBig(b, tx.GasPrice());
    b.WriteUint64(tx.Gas());
    writeTo(b, tx.To());
    writeBig(b, tx.Value());
    b.WriteBytes(tx.Data());
    // The chain id and two zeros sit where a signed legacy transaction holds V, R and S. They tie
    // the signature to one chain, which frontierHash does not.
    writeBig(b, chainId);
    b.WriteUint64(0);
    b.WriteUint64(0);
  });
}

Hash accessListHash(const Transaction& tx, const BigInt& chainId) {
  return hashList(AccessListTxType, [&](rlp::EncoderBuffer& b) {
    writeBig(b, chainId);
    b.WriteUint64(tx.Nonce());
    writeBig(b, tx.GasPrice());
    b.WriteUint64(tx.Gas());
    writeTo(b, tx.To());
    writeBig(b, tx.Value());
    b.WriteBytes(tx.Data());
    (void)rlp::Encode(*b.buffer(), tx.GetAccessList());
  });
}

Hash dynamicFeeHash(const Transaction& tx, const BigInt& chainId) {
  return hashList(DynamicFeeTxType, [&](rlp::EncoderBuffer& b) {
    writeBig(b, chainId);
    b.WriteUint64(tx.Nonce());
    writeBig(b, tx.GasTipCap());
    writeBig(b, tx.GasFeeCap());
    b.WriteUint64(tx.Gas());
    writeTo(b, tx.To());
    writeBig(b, tx.Value());
    b.WriteBytes(tx.Data());
    (void)rlp::Encode(*b.buffer(), tx.GetAccessList());
  });
}

struct VRS {
  BigInt V, R, S;
};
VRS rawVRS(const Transaction& tx) {
  OptBig v, r, s;
  tx.RawSignatureValues(v, r, s);
  return {v.value_or(BigInt(0)), r.value_or(BigInt(0)), s.value_or(BigInt(0))};
}

Error checkSigLen(std::span<const uint8_t> sig) {
  if (sig.size() != crypto::SignatureLength)
    return Error::Text(
        util::strfmt::Sprintf("wrong size for signature: got %d, want %d", sig.size(), crypto::SignatureLength));
  return Error();
}
}  // namespace

bool IsInvalidChainId(const Error& e) { return e && e.text().rfind(ErrInvalidChainId.text(), 0) == 0; }

// R is bytes 0 to 31, S is bytes 32 to 63 and the recovery id is byte 64. The size is not checked
// here, so callers run checkSigLen first. V comes out in the 27-or-28 form, and signers that store
// it differently overwrite it.
SigValues decodeSignature(std::span<const uint8_t> sig) {
  SigValues v;
  v.R = BigFromBytes(sig.subspan(0, 32));
  v.S = BigFromBytes(sig.subspan(32, 32));
  v.V = BigInt(static_cast<unsigned long>(static_cast<uint8_t>(sig[64] + 27)));
  return v;
}

// Recovers the address from a V in the 27-or-28 form; callers have already removed any chain id
// part. V = 28, for example, means recovery id 1. The homestead flag only goes on to the signature
// check.
Result<Address> recoverPlain(const Hash& sighash, const BigInt& R, const BigInt& S, const BigInt& Vb, bool homestead) {
  // Must come before the reduction to one byte below, which would turn a large V such as 284 into
  // 1.
  if (common::math::BitLen(Vb) > 8) return ErrInvalidSig;
  BigInt t = Vb - 27;
  // The floor remainder by 256 lies between 0 and 255 even when V is below 27: V = 0 gives -27 and
  // then 229.
  mpz_fdiv_r_2exp(t.get_mpz_t(), t.get_mpz_t(), 8);
  uint8_t v = static_cast<uint8_t>(common::math::BigLow64(t));
  if (!crypto::ValidateSignatureValues(v, R, S, homestead)) return ErrInvalidSig;
  uint8_t sig[65] = {};
  common::math::BigFillBytes(R, std::span<uint8_t>(sig, 32));
  common::math::BigFillBytes(S, std::span<uint8_t>(sig + 32, 32));
  sig[64] = v;
  auto pub = crypto::Ecrecover(sighash, sig);
  if (!pub.ok()) return pub.error();
  // An uncompressed public key starts with the byte 4; the hash below covers just the bytes after
  // it.
  if (pub->empty() || (*pub)[0] != 4) return Error::Text("invalid public key");
  Hash d = crypto::Keccak256Hash(std::span<const uint8_t>(pub->data() + 1, pub->size() - 1));
  // The 20 bytes of the EVM address sit behind four zero bytes, as in every other conversion.
  return common::BytesToAddress(std::span<const uint8_t>(d.data() + 12, 20));
}

// Frontier and Homestead

Hash FrontierSigner::SigHash(const Transaction& tx) const { return frontierHash(tx); }

Result<Address> FrontierSigner::Sender(const Transaction& tx) const {
  if (tx.Type() != LegacyTxType) return ErrTxTypeNotSupported;
  VRS s = rawVRS(tx);
  return recoverPlain(SigHash(tx), s.R, s.S, s.V, false);
}

Result<SigValues> FrontierSigner::SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const {
  if (tx.Type() != LegacyTxType) return ErrTxTypeNotSupported;
  if (Error e = checkSigLen(sig)) return e;
  return decodeSignature(sig);
}

Result<Address> HomesteadSigner::Sender(const Transaction& tx) const {
  if (tx.Type() != LegacyTxType) return ErrTxTypeNotSupported;
  VRS s = rawVRS(tx);
  return recoverPlain(SigHash(tx), s.R, s.S, s.V, true);
}

Result<SigValues> HomesteadSigner::SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const {
  return FrontierSigner::SignatureValues(tx, sig);
}

// EIP-155

EIP155Signer::EIP155Signer(const OptBig& id) : chainId(id.value_or(BigInt(0))), chainIdMul(chainId * 2) {}

bool EIP155Signer::Equal(const Signer& o) const {
  // The kinds must match before the cast, since o may be a signer without a chain id. The test
  // also keeps an EIP-155 and a London signer with the same chain id unequal.
  if (o.kind() != kind()) return false;
  return static_cast<const EIP155Signer&>(o).chainId == chainId;
}

Hash EIP155Signer::SigHash(const Transaction& tx) const { return eip155Hash(tx, chainId); }

Result<Address> EIP155Signer::Sender(const Transaction& tx) const {
  if (tx.Type() != LegacyTxType) return ErrTxTypeNotSupported;
  // A legacy V of 27 or 28 carries no chain id, so such a transaction is judged by the Homestead
  // rules without a chain check.
  if (!tx.Protected()) return HomesteadSigner().Sender(tx);
  if (tx.ChainId() != chainId) return chainIdError(tx.ChainId(), chainId);
  VRS s = rawVRS(tx);
  // Undoes the V that SignatureValues builds: for chain id 1 and recovery id 0, V is 37, and 37 -
  // 2 - 8 gives 27.
  BigInt V = s.V - chainIdMul - 8;
  return recoverPlain(SigHash(tx), s.R, s.S, V, true);
}

Result<SigValues> EIP155Signer::SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const {
  if (tx.Type() != LegacyTxType) return ErrTxTypeNotSupported;
  if (Error e = checkSigLen(sig)) return e;
  SigValues v = decodeSignature(sig);
  // V becomes 35 plus the recovery id plus twice the chain id: recovery id 1 on chain 5 gives 36 +
  // 10 = 46. With chain id 0 the 27-or-28 form stays.
  if (chainId != 0) v.V = BigInt(static_cast<unsigned long>(static_cast<uint8_t>(sig[64] + 35))) + chainIdMul;
  return v;
}

// EIP-2930

Hash eip2930Signer::SigHash(const Transaction& tx) const {
  switch (tx.Type()) {
    case LegacyTxType:
      return eip155Hash(tx, chainId);
    case AccessListTxType:
      return accessListHash(tx, chainId);
    default:
      // There is no way to report an error here, so an unsupported type yields a zero hash. Sender
      // refuses such a type before hashing.
      return Hash{};
  }
}

Result<Address> eip2930Signer::Sender(const Transaction& tx) const {
  VRS s = rawVRS(tx);
  BigInt V;
  switch (tx.Type()) {
    case LegacyTxType:
      if (!tx.Protected()) return HomesteadSigner().Sender(tx);
      V = s.V - chainIdMul - 8;
      break;
    case AccessListTxType:
      // Typed transactions store the bare recovery id, 0 or 1, so 27 is added to suit
      // recoverPlain.
      V = s.V + 27;
      break;
    default:
      return ErrTxTypeNotSupported;
  }
  if (tx.ChainId() != chainId) return chainIdError(tx.ChainId(), chainId);
  return recoverPlain(SigHash(tx), s.R, s.S, V, true);
}

Result<SigValues> eip2930Signer::SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const {
  switch (tx.Type()) {
    case LegacyTxType:
      return EIP155Signer::SignatureValues(tx, sig);
    case AccessListTxType: {
      if (Error e = checkSigLen(sig)) return e;
      BigInt txc = tx.ChainId();
      // A transaction chain id of 0 is taken as not set yet; Transaction::WithSignature then
      // stores the signer's id in the signed copy.
      if (txc != 0 && txc != chainId) return chainIdError(txc, chainId);
      SigValues v = decodeSignature(sig);
      v.V = BigInt(static_cast<unsigned long>(sig[64]));
      return v;
    }
    default:
      return ErrTxTypeNotSupported;
  }
}

// London

Hash londonSigner::SigHash(const Transaction& tx) const {
  if (tx.Type() != DynamicFeeTxType) return eip2930Signer::SigHash(tx);
  return dynamicFeeHash(tx, chainId);
}

Result<Address> londonSigner::Sender(const Transaction& tx) const {
  if (tx.Type() != DynamicFeeTxType) return eip2930Signer::Sender(tx);
  VRS s = rawVRS(tx);
  BigInt V = s.V + 27;
  if (tx.ChainId() != chainId) return chainIdError(tx.ChainId(), chainId);
  return recoverPlain(SigHash(tx), s.R, s.S, V, true);
}

Result<SigValues> londonSigner::SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const {
  if (tx.Type() != DynamicFeeTxType) return eip2930Signer::SignatureValues(tx, sig);
  if (Error e = checkSigLen(sig)) return e;
  BigInt txc = tx.ChainId();
  if (txc != 0 && txc != chainId) return chainIdError(txc, chainId);
  SigValues v = decodeSignature(sig);
  v.V = BigInt(static_cast<unsigned long>(sig[64]));
  return v;
}

std::shared_ptr<const Signer> NewEIP155Signer(const OptBig& chainId) { return std::make_shared<EIP155Signer>(chainId); }
std::shared_ptr<const Signer> NewEIP2930Signer(const OptBig& chainId) { return std::make_shared<eip2930Signer>(chainId); }
std::shared_ptr<const Signer> NewLondonSigner(const OptBig& chainId) { return std::make_shared<londonSigner>(chainId); }

std::shared_ptr<const Signer> MakeSigner(const params::ChainConfig& config, const OptBig& blockNumber) {
  // Forks are tested from newest to oldest and the first active one wins; in reverse order a
  // London block would stop at an older signer.
  if (config.IsLondon(blockNumber)) return NewLondonSigner(config.ChainID);
  if (config.IsBerlin(blockNumber)) return NewEIP2930Signer(config.ChainID);
  if (config.IsEIP155(blockNumber)) return NewEIP155Signer(config.ChainID);
  if (config.IsHomestead(blockNumber)) return std::make_shared<HomesteadSigner>();
  return std::make_shared<FrontierSigner>();
}

Result<Address> Sender(std::shared_ptr<const Signer> signer, const Transaction& tx) {
  if (auto sc = tx.loadFrom()) {
    // A cached sender holds only for an equal signer, since another chain id or rule set can give
    // another result. Otherwise the sender is recovered again and, on success, replaces the entry.
    if (sc->signer->Equal(*signer)) return sc->from;
  }
  auto addr = signer->Sender(tx);
  if (!addr.ok()) return addr.error();
  tx.storeFrom(std::make_shared<const sigCache>(sigCache{std::move(signer), *addr}));
  return *addr;
}

}  // namespace qc::vmengine::evmengine::evm::core::types
