/*
 * Turns events reported while serving sync requests into named metrics in the default registry.
 * Building the live object looks up or registers its metrics and keeps a shared pointer to each,
 * so a later call goes straight to its metric without a lookup by name. Callers hold the object as
 * a HandlerStats and choose between live and silent when they create it, so the reporting code
 * needs no enabled check of its own.
 */
#include "vmengine/evmengine/evm/sync/handlers/stats/stats.h"

namespace qc::vmengine::evmengine::evm::sync::handlers::stats {

namespace {
using metrics::Counter;
using metrics::Histogram;
using metrics::Timer;

// The three helpers serve as default member initializers below, so names are resolved while the
// object is built and not on each event.
std::shared_ptr<Counter> counter(const char* n) { return metrics::DefaultRegistry().GetOrRegisterCounter(n); }
std::shared_ptr<Histogram> histogram(const char* n) { return metrics::DefaultRegistry().GetOrRegisterHistogram(n); }
std::shared_ptr<Timer> timer(const char* n) { return metrics::DefaultRegistry().GetOrRegisterTimer(n); }

// Member initializers run in declaration order, so moving a field also moves its registration. The
// class is local to this source file, and other code reaches it through the HandlerStats
// interface.
class handlerStats final : public HandlerStats {
 public:
  // Registered in this order.
  std::shared_ptr<Counter> blockRequest = counter("block_request_count");
  // Counted apart from blockRequest: raising this one leaves the request total alone, so a caller
  // reports both events.
  std::shared_ptr<Counter> missingBlockHash = counter("block_request_missing_block_hash");
  std::shared_ptr<Histogram> blocksReturned = histogram("block_request_total_blocks");
  std::shared_ptr<Timer> blockRequestProcessingTime = timer("block_request_processing_time");
  std::shared_ptr<Counter> codeRequest = counter("code_request_count");
  std::shared_ptr<Counter> missingCodeHash = counter("code_request_missing_code_hash");
  std::shared_ptr<Counter> tooManyHashesRequested = counter("code_request_too_many_hashes");
  std::shared_ptr<Counter> duplicateHashesRequested = counter("code_request_duplicate_hashes");
  std::shared_ptr<Histogram> codeBytesReturned = histogram("code_request_bytes_returned");
  // Fed by UpdateCodeReadTime; the field, the method and the metric name differ in wording, so
  // check all three when renaming.
  std::shared_ptr<Timer> codeReadDuration = timer("code_request_read_time");
  std::shared_ptr<Counter> leafsRequest = counter("leafs_request_count");
  std::shared_ptr<Counter> invalidLeafsRequest = counter("leafs_request_invalid");
  std::shared_ptr<Histogram> leafsReturned = histogram("leafs_request_total_leafs");
  // This timer and the three after it are updated independently. Nothing here subtracts one from
  // another, so a caller that times nested steps reports overlapping durations.
  std::shared_ptr<Timer> leafsRequestProcessingTime = timer("leafs_request_processing_time");
  std::shared_ptr<Timer> leafsReadTime = timer("leafs_request_read_time");
  std::shared_ptr<Timer> snapshotReadTime = timer("leafs_request_snapshot_read_time");
  std::shared_ptr<Timer> generateRangeProofTime = timer("leafs_request_generate_range_proof_time");
  std::shared_ptr<Histogram> proofValsReturned = histogram("leafs_request_proof_vals_returned");
  std::shared_ptr<Counter> missingRoot = counter("leafs_request_missing_root");
  std::shared_ptr<Counter> trieError = counter("leafs_request_trie_error");
  std::shared_ptr<Counter> proofError = counter("leafs_request_proof_error");
  std::shared_ptr<Counter> snapshotReadError = counter("leafs_request_snapshot_read_error");
  // Attempt, success and error are separate counters. No code here keeps attempts equal to
  // successes plus errors; that balance depends on the calls made.
  std::shared_ptr<Counter> snapshotReadAttempt = counter("leafs_request_snapshot_read_attempt");
  std::shared_ptr<Counter> snapshotReadSuccess = counter("leafs_request_snapshot_read_success");
  std::shared_ptr<Counter> snapshotSegmentValid = counter("leafs_request_snapshot_segment_valid");
  std::shared_ptr<Counter> snapshotSegmentInvalid = counter("leafs_request_snapshot_segment_invalid");

  void IncBlockRequest() override { blockRequest->Inc(1); }
  void IncMissingBlockHash() override { missingBlockHash->Inc(1); }
  // Records one sample per call, not a running sum. The 16-bit parameter limits a sample to 65535;
  // a larger count is reduced before it arrives, so 65536 would be recorded as 0.
  void UpdateBlocksReturned(uint16_t num) override { blocksReturned->Update(num); }
  void UpdateBlockRequestProcessingTime(Duration d) override { blockRequestProcessingTime->Update(d); }
  void IncCodeRequest() override { codeRequest->Inc(1); }
  void IncMissingCodeHash() override { missingCodeHash->Inc(1); }
  void IncTooManyHashesRequested() override { tooManyHashesRequested->Inc(1); }
  void IncDuplicateHashesRequested() override { duplicateHashesRequested->Inc(1); }
  void UpdateCodeReadTime(Duration d) override { codeReadDuration->Update(d); }
  // 32 bits wide, unlike the 16-bit block and leaf counts, because this sample is a size in bytes.
  void UpdateCodeBytesReturned(uint32_t bytes) override { codeBytesReturned->Update(bytes); }
  void IncLeafsRequest() override { leafsRequest->Inc(1); }
  void IncInvalidLeafsRequest() override { invalidLeafsRequest->Inc(1); }
  void UpdateLeafsReturned(uint16_t num) override { leafsReturned->Update(num); }
  void UpdateLeafsRequestProcessingTime(Duration d) override { leafsRequestProcessingTime->Update(d); }
  void UpdateReadLeafsTime(Duration d) override { leafsReadTime->Update(d); }
  void UpdateSnapshotReadTime(Duration d) override { snapshotReadTime->Update(d); }
  void UpdateGenerateRangeProofTime(Duration d) override { generateRangeProofTime->Update(d); }
  void UpdateRangeProofValsReturned(int64_t num) override { proofValsReturned->Update(num); }
  void IncMissingRoot() override { missingRoot->Inc(1); }
  void IncTrieError() override { trieError->Inc(1); }
  void IncProofError() override { proofError->Inc(1); }
  void IncSnapshotReadError() override { snapshotReadError->Inc(1); }
  void IncSnapshotReadAttempt() override { snapshotReadAttempt->Inc(1); }
  void IncSnapshotReadSuccess() override { snapshotReadSuccess->Inc(1); }
  void IncSnapshotSegmentValid() override { snapshotSegmentValid->Inc(1); }
  void IncSnapshotSegmentInvalid() override { snapshotSegmentInvalid->Inc(1); }
};

}  // namespace

// The disabled path returns before a handlerStats is constructed, and it is that construction
// which touches the registry.
std::shared_ptr<HandlerStats> NewHandlerStats(bool enabled) {
  if (!enabled) return NewNoopHandlerStats();
  // Each enabled call builds a new object, but under the same fixed metric names.
  return std::make_shared<handlerStats>();
}

// Never returns null, so callers can report events without testing the pointer.
std::shared_ptr<HandlerStats> NewNoopHandlerStats() { return std::make_shared<NoopHandlerStats>(); }

}  // namespace qc::vmengine::evmengine::evm::sync::handlers::stats
