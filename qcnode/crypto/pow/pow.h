// Memory-hard proof of work: a nonce whose walk through a large table of
// MT19937-64 outputs ends in a value passing an 8-byte BLAKE2b test against
// a threshold (a higher threshold is harder).
//
// MemPow owns one table, built at most once (at Init with the build flag, or
// lazily and guarded on the first search or check, on the calling thread) and
// read-only afterwards; searches and checks may then run on any threads. Init
// must not race with searches. A search runs on a task of its own beside a
// timer task and answers through exactly one of its two callbacks, called on
// the search task; the tasks keep the table alive, not the MemPow object.
// Inputs shorter than 32 bytes are taken as padded with zero bytes to 32.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::crypto::pow {

// The generator seed that every node uses alike.
inline constexpr uint64_t TABLE_SEED = 0x5155524E504F5731ULL;

class MemPow {
 public:
  using ResultFn = std::function<void(uint64_t nonce, Error err)>;
  using ExpiryFn = std::function<void()>;

  // tableSize must be a power of two.
  void Init(uint64_t tableSize, bool buildNow);
  void FindProofOfWorkWithinTime(std::span<const uint8_t> input, uint64_t threshold, int accessCount,
                                 std::chrono::nanoseconds timeLimit, ResultFn onResult, ExpiryFn onExpiry);
  bool VerifyProofOfWork(std::span<const uint8_t> input, uint64_t threshold, int accessCount, uint64_t nonce);

 private:
  using Table = std::vector<uint64_t>;
  std::shared_ptr<const Table> table();
  static std::shared_ptr<const Table> makeTable(uint64_t size);
  static uint64_t findRealNonce(const Table& t, uint64_t start, int accessCount, const uint8_t* d);

  std::mutex mtx_;
  std::shared_ptr<const Table> table_;
  uint64_t tableSize_ = 0;
};

// 1 when the 8-byte BLAKE2b of LE(value) ‖ data, read little-endian, exceeds threshold.
int validateProofOfWork(const uint8_t* data, size_t length, uint64_t threshold, uint64_t value);

}  // namespace qc::crypto::pow
