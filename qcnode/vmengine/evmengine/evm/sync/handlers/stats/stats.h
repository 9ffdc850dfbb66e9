// The metrics of the serving side of the state sync: one counter, histogram
// or timer per event, registered by name in the EVM metrics registry. The
// disabled variant registers nothing and records nothing. Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "vmengine/evmengine/evm/metrics/metrics.h"

namespace qc::vmengine::evmengine::evm::sync::handlers::stats {

using Duration = std::chrono::nanoseconds;

class BlockRequestHandlerStats {
 public:
  virtual ~BlockRequestHandlerStats() = default;
  virtual void IncBlockRequest() = 0;
  virtual void IncMissingBlockHash() = 0;
  virtual void UpdateBlocksReturned(uint16_t num) = 0;
  virtual void UpdateBlockRequestProcessingTime(Duration d) = 0;
};

class CodeRequestHandlerStats {
 public:
  virtual ~CodeRequestHandlerStats() = default;
  virtual void IncCodeRequest() = 0;
  virtual void IncMissingCodeHash() = 0;
  virtual void IncTooManyHashesRequested() = 0;
  virtual void IncDuplicateHashesRequested() = 0;
  virtual void UpdateCodeReadTime(Duration d) = 0;
  virtual void UpdateCodeBytesReturned(uint32_t bytes) = 0;
};

class LeafsRequestHandlerStats {
 public:
  virtual ~LeafsRequestHandlerStats() = default;
  virtual void IncLeafsRequest() = 0;
  virtual void IncInvalidLeafsRequest() = 0;
  virtual void UpdateLeafsReturned(uint16_t num) = 0;
  virtual void UpdateLeafsRequestProcessingTime(Duration d) = 0;
  virtual void UpdateReadLeafsTime(Duration d) = 0;
  virtual void UpdateSnapshotReadTime(Duration d) = 0;
  virtual void UpdateGenerateRangeProofTime(Duration d) = 0;
  virtual void UpdateRangeProofValsReturned(int64_t num) = 0;
  virtual void IncMissingRoot() = 0;
  virtual void IncTrieError() = 0;
  virtual void IncProofError() = 0;
  virtual void IncSnapshotReadError() = 0;
  virtual void IncSnapshotReadAttempt() = 0;
  virtual void IncSnapshotReadSuccess() = 0;
  virtual void IncSnapshotSegmentValid() = 0;
  virtual void IncSnapshotSegmentInvalid() = 0;
};

class HandlerStats : public BlockRequestHandlerStats, public CodeRequestHandlerStats, public LeafsRequestHandlerStats {};

// enabled false: the variant that records nothing (and registers nothing).
std::shared_ptr<HandlerStats> NewHandlerStats(bool enabled);
std::shared_ptr<HandlerStats> NewNoopHandlerStats();

}  // namespace qc::vmengine::evmengine::evm::sync::handlers::stats
