// Precompiled contracts: accounts at fixed addresses whose code is native.
// A precompile's address is 23 zero bytes followed by its number. The call
// entry points price a call with RequiredGas and run it with Run through
// RunPrecompiledContract.
//
// Numbers 1 to 9 form the per-fork tables (Homestead 1-4, Byzantium 1-8,
// Istanbul 1-9, Berlin 1-9 with the EIP-2565 modexp price); numbers 10 to 18
// (BLS12-381) sit in their own table that no fork selects.
//
// A contract whose work grows with its input (the hashes, modexp, the
// pairing, blake2F) may be run under a time limit (RunTimed): it asks the
// limit between steps of a millisecond or so and, once the limit has passed,
// stops with ErrExecutionTimeout. modexp on a modulus of 32 KiB or more, whose
// GMP divisions would take up to some hundreds of milliseconds each, reduces
// by multiplications instead, and asks before each whether the limit passes
// within the least time it takes (worked out from those measured before it):
// it stops as soon as a multiplication could not end in time. Without a
// limit each runs as Run, in one go.
//
// The contracts are stateless; the tables and address lists are built once at
// start-up and only read afterwards, so everything here may be used from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/params/config.h"

namespace qc::vmengine::evmengine::evm::core::vm {

using ByteSpan = std::span<const uint8_t>;

// A time limit as a contract sees it: Passed says whether it has passed,
// PassesWithin whether it passes before `work` more time has gone by (a step
// that takes at least that long could not end in time: the contract then
// stops as once the limit has passed; by default it asks Passed).
class TimeLimit {
 public:
  virtual bool Passed() = 0;
  virtual bool PassesWithin(std::chrono::nanoseconds work) {
    (void)work;
    return Passed();
  }

 protected:
  ~TimeLimit() = default;
};

class PrecompiledContract {
 public:
  virtual ~PrecompiledContract() = default;
  virtual uint64_t RequiredGas(ByteSpan input) const = 0;
  virtual Result<std::vector<uint8_t>> Run(ByteSpan input) const = 0;
  // As Run, stopping with ErrExecutionTimeout once the limit has passed; a
  // contract of fixed work runs as Run.
  virtual Result<std::vector<uint8_t>> RunTimed(ByteSpan input, TimeLimit&) const { return Run(input); }
};

#define QC_PRECOMPILE(name)                                         \
  class name final : public PrecompiledContract {                   \
   public:                                                          \
    uint64_t RequiredGas(ByteSpan input) const override;            \
    Result<std::vector<uint8_t>> Run(ByteSpan input) const override; \
  }
// A contract whose work grows with its input: RunTimed of its own.
#define QC_PRECOMPILE_TIMED(name)                                                        \
  class name final : public PrecompiledContract {                                        \
   public:                                                                               \
    uint64_t RequiredGas(ByteSpan input) const override;                                 \
    Result<std::vector<uint8_t>> Run(ByteSpan input) const override;                     \
    Result<std::vector<uint8_t>> RunTimed(ByteSpan input, TimeLimit& limit) const override; \
  }

QC_PRECOMPILE(ecrecover);
QC_PRECOMPILE_TIMED(sha256hash);
QC_PRECOMPILE_TIMED(ripemd160hash);
QC_PRECOMPILE(dataCopy);
QC_PRECOMPILE(bn256AddByzantium);
QC_PRECOMPILE(bn256AddIstanbul);
QC_PRECOMPILE(bn256ScalarMulByzantium);
QC_PRECOMPILE(bn256ScalarMulIstanbul);
QC_PRECOMPILE_TIMED(bn256PairingByzantium);
QC_PRECOMPILE_TIMED(bn256PairingIstanbul);
QC_PRECOMPILE_TIMED(blake2F);
QC_PRECOMPILE(bls12381G1Add);
QC_PRECOMPILE(bls12381G1Mul);
QC_PRECOMPILE(bls12381G1MultiExp);
QC_PRECOMPILE(bls12381G2Add);
QC_PRECOMPILE(bls12381G2Mul);
QC_PRECOMPILE(bls12381G2MultiExp);
QC_PRECOMPILE(bls12381Pairing);
QC_PRECOMPILE(bls12381MapG1);
QC_PRECOMPILE(bls12381MapG2);

#undef QC_PRECOMPILE_TIMED
#undef QC_PRECOMPILE

// Modular exponentiation; eip2565 selects the EIP-2565 price over EIP-198's.
class bigModExp final : public PrecompiledContract {
 public:
  explicit bigModExp(bool eip2565) : eip2565(eip2565) {}
  uint64_t RequiredGas(ByteSpan input) const override;
  // Refuses, with errModExpInputTooLarge, an input whose price does not fit
  // 64 bits or whose lengths cannot be given memory.
  Result<std::vector<uint8_t>> Run(ByteSpan input) const override;
  Result<std::vector<uint8_t>> RunTimed(ByteSpan input, TimeLimit& limit) const override;

  bool eip2565;

 private:
  // limit: nullptr for none.
  Result<std::vector<uint8_t>> run(ByteSpan input, TimeLimit* limit) const;
  static Result<std::vector<uint8_t>> modExp(ByteSpan input, TimeLimit* limit);
};

using PrecompiledContracts = std::map<common::Address, std::shared_ptr<const PrecompiledContract>>;

extern const PrecompiledContracts PrecompiledContractsHomestead;
extern const PrecompiledContracts PrecompiledContractsByzantium;
extern const PrecompiledContracts PrecompiledContractsIstanbul;
extern const PrecompiledContracts PrecompiledContractsBerlin;
extern const PrecompiledContracts PrecompiledContractsBLS;

// The addresses of each fork table (there is none for the BLS table).
extern const std::vector<common::Address> PrecompiledAddressesHomestead;
extern const std::vector<common::Address> PrecompiledAddressesByzantium;
extern const std::vector<common::Address> PrecompiledAddressesIstanbul;
extern const std::vector<common::Address> PrecompiledAddressesBerlin;

// The address of precompile number n: 23 zero bytes, then n.
common::Address PrecompileAddress(uint8_t n);

// The table in force: Berlin, else Istanbul, else Byzantium, else Homestead.
const PrecompiledContracts& ActivePrecompiledContracts(const params::Rules& rules);
// The address list of the table in force, for the access-list preparation.
const std::vector<common::Address>& ActivePrecompiles(const params::Rules& rules);

// The errors of the contracts.
extern const Error errBadPairingInput;                      // "bad elliptic curve pairing size"
extern const Error errBlake2FInvalidInputLength;            // "invalid input length"
extern const Error errBlake2FInvalidFinalFlag;              // "invalid final flag"
extern const Error errBLS12381InvalidInputLength;           // "invalid input length"
extern const Error errBLS12381InvalidFieldElementTopBytes;  // "invalid field element top bytes"
extern const Error errBLS12381G1PointSubgroup;              // "g1 point is not on correct subgroup"
extern const Error errBLS12381G2PointSubgroup;              // "g2 point is not on correct subgroup"
extern const Error errModExpInputTooLarge;                  // "modexp input too large"

struct PrecompileResult {
  std::vector<uint8_t> ret;
  uint64_t remainingGas = 0;
  Error err;
};

// Prices the call; below the price: no output, 0 gas left and ErrOutOfGas.
// Otherwise runs the contract and returns its output and error with the
// supplied gas minus the price (taken also when the run fails). Under a
// limit (not nullptr) the contract runs by RunTimed.
PrecompileResult RunPrecompiledContract(const PrecompiledContract& p, ByteSpan input, uint64_t suppliedGas,
                                        TimeLimit* limit = nullptr);

}  // namespace qc::vmengine::evmengine::evm::core::vm
