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

// One interface per kind of request, so a handler can depend on just the events it reports. An
// implementation must override every method before it can be instantiated.
class BlockRequestHandlerStats {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface alone.
  virtual ~BlockRequestHandlerStats() = default;
  virtual void IncBlockRequest() = 0;
  virtual void IncMissingBlockHash() = 0;
  virtual void UpdateBlocksReturned(uint16_t num) = 0;
  virtual void UpdateBlockRequestProcessingTime(Duration d) = 0;
};

// Code request events. The interface shares no base and no method name with the block and leaf
// ones, which lets one class implement all of them without ambiguity.
class CodeRequestHandlerStats {
 public:
  virtual ~CodeRequestHandlerStats() = default;
  virtual void IncCodeRequest() = 0;
  virtual void IncMissingCodeHash() = 0;
  virtual void IncTooManyHashesRequested() = 0;
  virtual void IncDuplicateHashesRequested() = 0;
  virtual void UpdateCodeReadTime(Duration d) = 0;
  // A byte count for one report, at most 4294967295.
  virtual void UpdateCodeBytesReturned(uint32_t bytes) = 0;
};

// Leaf request events, covering the request as a whole as well as its snapshot, trie and proof
// steps. The methods are independent; the interface sets no order between them.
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
  // Signed 64-bit, so it takes a wider range than the 16-bit leaf count above.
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

// Joins the three interfaces and adds nothing. A shared pointer to it converts implicitly to a
// pointer to any one of them, so a single object can serve all handlers.
class HandlerStats : public BlockRequestHandlerStats, public CodeRequestHandlerStats, public LeafsRequestHandlerStats {};

// Records nothing; a base for stats that look at a few calls only.
class NoopHandlerStats : public HandlerStats {
 public:
  // Empty bodies cover every pure virtual method, which keeps the class concrete. A method added
  // to an interface needs an empty body here too, or NewNoopHandlerStats no longer compiles.
  void IncBlockRequest() override {}
  void IncMissingBlockHash() override {}
  void UpdateBlocksReturned(uint16_t) override {}
  void UpdateBlockRequestProcessingTime(Duration) override {}
  void IncCodeRequest() override {}
  void IncMissingCodeHash() override {}
  void IncTooManyHashesRequested() override {}
  void IncDuplicateHashesRequested() override {}
  void UpdateCodeReadTime(Duration) override {}
  void UpdateCodeBytesReturned(uint32_t) override {}
  void IncLeafsRequest() override {}
  void IncInvalidLeafsRequest() override {}
  void UpdateLeafsReturned(uint16_t) override {}
  void UpdateLeafsRequestProcessingTime(Duration) override {}
  void UpdateReadLeafsTime(Duration) override {}
  void UpdateSnapshotReadTime(Duration) override {}
  void UpdateGenerateRangeProofTime(Duration) override {}
  void UpdateRangeProofValsReturned(int64_t) override {}
  void IncMissingRoot() override {}
  void IncTrieError() override {}
  void IncProofError() override {}
  void IncSnapshotReadError() override {}
  void IncSnapshotReadAttempt() override {}
  void IncSnapshotReadSuccess() override {}
  void IncSnapshotSegmentValid() override {}
  void IncSnapshotSegmentInvalid() override {}
};

// enabled false: the variant that records nothing (and registers nothing).
std::shared_ptr<HandlerStats> NewHandlerStats(bool enabled);
// Gives the silent variant directly, for callers with no flag to pass.
std::shared_ptr<HandlerStats> NewNoopHandlerStats();

}  // namespace qc::vmengine::evmengine::evm::sync::handlers::stats
