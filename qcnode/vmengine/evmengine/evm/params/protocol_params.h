// Code limits, gas prices of the EVM's precompiled contracts and the discount table of the
// BLS12-381 multi-exponentiations. Compile-time constants; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qc::vmengine::evmengine::evm::params {

inline constexpr size_t MaxCodeSize = 24576;              // largest deployed code (EIP-170), bytes
inline constexpr size_t MaxCodeHashesPerRequest = 5;      // code hashes in one state-sync code request

inline constexpr uint64_t EcrecoverGas = 3000;         // elliptic-curve sender recovery
inline constexpr uint64_t Sha256BaseGas = 60;          // SHA-256, base
inline constexpr uint64_t Sha256PerWordGas = 12;       // SHA-256, per 32-byte word
inline constexpr uint64_t Ripemd160BaseGas = 600;      // RIPEMD-160, base
inline constexpr uint64_t Ripemd160PerWordGas = 120;   // RIPEMD-160, per word
inline constexpr uint64_t IdentityBaseGas = 15;        // data copy, base
inline constexpr uint64_t IdentityPerWordGas = 3;      // data copy, per word

inline constexpr uint64_t Bn256AddGasByzantium = 500;
inline constexpr uint64_t Bn256AddGasIstanbul = 150;
inline constexpr uint64_t Bn256ScalarMulGasByzantium = 40000;
inline constexpr uint64_t Bn256ScalarMulGasIstanbul = 6000;
inline constexpr uint64_t Bn256PairingBaseGasByzantium = 100000;
inline constexpr uint64_t Bn256PairingBaseGasIstanbul = 45000;
inline constexpr uint64_t Bn256PairingPerPointGasByzantium = 80000;
inline constexpr uint64_t Bn256PairingPerPointGasIstanbul = 34000;

inline constexpr uint64_t Bls12381G1AddGas = 600;
inline constexpr uint64_t Bls12381G1MulGas = 12000;
inline constexpr uint64_t Bls12381G2AddGas = 4500;
inline constexpr uint64_t Bls12381G2MulGas = 55000;
inline constexpr uint64_t Bls12381PairingBaseGas = 115000;
inline constexpr uint64_t Bls12381PairingPerPairGas = 23000;
inline constexpr uint64_t Bls12381MapG1Gas = 5500;
inline constexpr uint64_t Bls12381MapG2Gas = 110000;

// Multi-exponentiation discounts in thousandths: entry k - 1 for k pairs
// (the table of EIP-2537); 128 pairs and more take the last entry.
inline constexpr std::array<uint64_t, 128> Bls12381MultiExpDiscountTable = {
    1200, 888, 764, 641, 594, 547, 500, 453, 438, 423, 408, 394, 379, 364, 349, 334, 330, 326, 322,
    318, 314, 310, 306, 302, 298, 294, 289, 285, 281, 277, 273, 269, 268, 266, 265, 263, 262, 260, 259,
    257, 256, 254, 253, 251, 250, 248, 247, 245, 244, 242, 241, 239, 238, 236, 235, 233, 232, 231, 229,
    228, 226, 225, 223, 222, 221, 220, 219, 219, 218, 217, 216, 216, 215, 214, 213, 213, 212, 211, 211,
    210, 209, 208, 208, 207, 206, 205, 205, 204, 203, 202, 202, 201, 200, 199, 199, 198, 197, 196, 196,
    195, 194, 193, 193, 192, 191, 191, 190, 189, 188, 188, 187, 186, 185, 185, 184, 183, 182, 182, 181,
    180, 179, 179, 178, 177, 176, 176, 175, 174
};

}  // namespace qc::vmengine::evmengine::evm::params
