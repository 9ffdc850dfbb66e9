// Transaction signers: the signing hash of each generation of the signing
// rules (Frontier, Homestead, EIP-155, EIP-2930, London), signature values
// from 65-byte signatures, and sender recovery with the transaction's cache.
// Signers are immutable values and may be shared between threads.
#pragma once

#include <memory>
#include <optional>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/types/transaction.h"
#include "vmengine/evmengine/evm/params/config.h"

namespace qc::vmengine::evmengine::evm::core::types {

inline const Error ErrInvalidChainId = Error::Text("invalid chain id for signer");
// True for ErrInvalidChainId and for errors that wrap it.
bool IsInvalidChainId(const Error& e);

struct SigValues {
  BigInt R, S, V;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // The chain id, or none for the chain-free signers.
  virtual OptBig ChainID() const = 0;
  virtual bool Equal(const Signer& other) const = 0;
  virtual Hash SigHash(const Transaction& tx) const = 0;
  virtual Result<Address> Sender(const Transaction& tx) const = 0;
  virtual Result<SigValues> SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const = 0;
  virtual int kind() const = 0;
};

class FrontierSigner : public Signer {
 public:
  OptBig ChainID() const override { return std::nullopt; }
  bool Equal(const Signer& o) const override { return o.kind() == kind(); }
  Hash SigHash(const Transaction& tx) const override;
  Result<Address> Sender(const Transaction& tx) const override;
  Result<SigValues> SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const override;
  int kind() const override { return 0; }
};

class HomesteadSigner : public FrontierSigner {
 public:
  Result<Address> Sender(const Transaction& tx) const override;
  Result<SigValues> SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const override;
  int kind() const override { return 1; }
};

class EIP155Signer : public Signer {
 public:
  explicit EIP155Signer(const OptBig& chainId);
  OptBig ChainID() const override { return chainId; }
  bool Equal(const Signer& o) const override;
  Hash SigHash(const Transaction& tx) const override;
  Result<Address> Sender(const Transaction& tx) const override;
  Result<SigValues> SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const override;
  int kind() const override { return 2; }

  BigInt chainId, chainIdMul;
};

class eip2930Signer : public EIP155Signer {
 public:
  using EIP155Signer::EIP155Signer;
  Hash SigHash(const Transaction& tx) const override;
  Result<Address> Sender(const Transaction& tx) const override;
  Result<SigValues> SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const override;
  int kind() const override { return 3; }
};

class londonSigner : public eip2930Signer {
 public:
  using eip2930Signer::eip2930Signer;
  Hash SigHash(const Transaction& tx) const override;
  Result<Address> Sender(const Transaction& tx) const override;
  Result<SigValues> SignatureValues(const Transaction& tx, std::span<const uint8_t> sig) const override;
  int kind() const override { return 4; }
};

std::shared_ptr<const Signer> NewEIP155Signer(const OptBig& chainId);
std::shared_ptr<const Signer> NewEIP2930Signer(const OptBig& chainId);
std::shared_ptr<const Signer> NewLondonSigner(const OptBig& chainId);
std::shared_ptr<const Signer> MakeSigner(const params::ChainConfig& config, const OptBig& blockNumber);

// The sender, from the transaction's cache when an equal signer found it.
Result<Address> Sender(std::shared_ptr<const Signer> signer, const Transaction& tx);

SigValues decodeSignature(std::span<const uint8_t> sig);
Result<Address> recoverPlain(const Hash& sighash, const BigInt& R, const BigInt& S, const BigInt& Vb, bool homestead);

}  // namespace qc::vmengine::evmengine::evm::core::types
