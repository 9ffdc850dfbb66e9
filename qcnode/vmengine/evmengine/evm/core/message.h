// The transaction as the EVM executes it: sender, callee, value, gas, input
// and the native token it carries (tokenID, tokenAmount). The executor fills
// one per executed transaction and reads it back when it calls the EVM; it
// is never changed afterwards. The referenced values are shared with the
// executor (shared pointers), so a Message may be copied freely.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/types/transaction.h"

namespace qc::vmengine::evmengine::evm::core {

using common::Address;
using common::BigInt;

class Message {
 public:
  Message() = default;
  Message(std::shared_ptr<const Address> to, const Address& from, uint64_t nonce,
          std::shared_ptr<const BigInt> amount, std::shared_ptr<const BigInt> price,
          std::shared_ptr<const BigInt> gasLimit, std::vector<uint8_t> data, bool checkNonce,
          types::AccessList accessList, std::shared_ptr<const Address> tokenID,
          std::shared_ptr<const BigInt> tokenAmount)
      : to_(std::move(to)),
        from_(from),
        nonce_(nonce),
        amount_(std::move(amount)),
        price_(std::move(price)),
        gasLimit_(std::move(gasLimit)),
        data_(std::move(data)),
        checkNonce_(checkNonce),
        accessList_(std::move(accessList)),
        tokenID_(std::move(tokenID)),
        tokenAmount_(std::move(tokenAmount)) {}

  // May be null: no callee.
  const std::shared_ptr<const Address>& To() const { return to_; }
  const Address& From() const { return from_; }
  const std::shared_ptr<const BigInt>& GasPrice() const { return price_; }
  const std::shared_ptr<const BigInt>& Value() const { return amount_; }
  const std::shared_ptr<const BigInt>& Gas() const { return gasLimit_; }
  uint64_t Nonce() const { return nonce_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  bool CheckNonce() const { return checkNonce_; }
  const types::AccessList& AccessList() const { return accessList_; }
  // May be null: no token.
  const std::shared_ptr<const Address>& TokenID() const { return tokenID_; }
  const std::shared_ptr<const BigInt>& TokenValue() const { return tokenAmount_; }

 private:
  std::shared_ptr<const Address> to_;
  Address from_{};
  uint64_t nonce_ = 0;
  std::shared_ptr<const BigInt> amount_;
  std::shared_ptr<const BigInt> price_;
  std::shared_ptr<const BigInt> gasLimit_;
  std::vector<uint8_t> data_;
  bool checkNonce_ = false;
  types::AccessList accessList_;
  std::shared_ptr<const Address> tokenID_;
  std::shared_ptr<const BigInt> tokenAmount_;
};

}  // namespace qc::vmengine::evmengine::evm::core
