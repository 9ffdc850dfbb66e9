// What the engine sees of the round-state consensus of its VM rounds, and
// how long the engine's VM queries wait for an answer.
#pragma once

#include <cstdint>

#include "types/core/round.h"

namespace qc::vmengine::evmengine::consensus {

inline constexpr int64_t VmQueryExpire = 10'000'000'000;

// The round-state consensus of VM rounds.
class IVmRSConsensus {
 public:
  virtual ~IVmRSConsensus() = default;
  virtual void StartVmRSConsensus(types::RoundNum round) = 0;
  // A new VM round: candidate keys may be requested again.
  virtual void ResetPendingVotes() = 0;
};

}  // namespace qc::vmengine::evmengine::consensus
