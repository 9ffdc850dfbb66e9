/*
 * Builds a hook that copies block number, time and coinbase up front and hashes them with each
 * call's address and seed, so it does not need the context afterwards.
 */
#include "vmengine/evmengine/evm/core/vm/interface.h"

#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::vm {

TokenPVSSFunc DeterministicTokenPVSS(const BlockContext& ctx) {
  // Only block data that every runner of the block holds alike.
  std::array<uint8_t, 32> number{};
  // U256 reduces its argument in place to 256 bits, so it works on a copy that then fits the 32
  // bytes.
  BigInt n = ctx.BlockNumber;
  common::math::U256(n);
  common::math::BigFillBytes(n, number);
  std::array<uint8_t, 8> time{};
  // Big-endian: the highest byte comes first.
  for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(ctx.Time >> (56 - 8 * i));
  Address coinbase = ctx.Coinbase;
  return [number, time, coinbase](StateDB&, const Address& addr, const BigInt& seed) -> Result<BigInt> {
    std::array<uint8_t, 32> s{};
    BigInt v = seed;
    common::math::U256(v);
    common::math::BigFillBytes(v, s);
    Hash h = crypto::Keccak256Hash(std::span<const uint8_t>(number), std::span<const uint8_t>(time),
                                   std::span<const uint8_t>(coinbase), std::span<const uint8_t>(addr),
                                   std::span<const uint8_t>(s));
    return common::math::BigFromBytes(h);
  };
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
