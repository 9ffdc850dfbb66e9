/*
 * Finds and checks nonces by walking through a table of pseudo-random 64-bit numbers. A digest of
 * the whole input steers the walk, and its last value is hashed with the input's first 32 bytes
 * and compared with the threshold. Search and check use the same two helpers, so a nonce found by
 * one passes the other for equal arguments and table size. A search hands its work to two detached
 * threads, a timer and a searcher, joined by a small shared state.
 */
#include "crypto/pow/pow.h"

#include <blake2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

namespace qc::crypto::pow {
namespace {

std::array<uint8_t, 32> digest256(std::span<const uint8_t> in) {
  std::array<uint8_t, 32> d{};
  blake2b(d.data(), in.data(), nullptr, d.size(), in.size(), 0);
  return d;
}

// The first 32 bytes of the input, zero-padded when it is shorter.
std::array<uint8_t, 32> head32(std::span<const uint8_t> in) {
  std::array<uint8_t, 32> h{};
  std::copy_n(in.begin(), std::min<size_t>(in.size(), 32), h.begin());
  return h;
}

}  // namespace

int validateProofOfWork(const uint8_t* data, size_t length, uint64_t threshold, uint64_t value) {
  blake2b_state st;
  // The digest length of 8 is part of BLAKE2b's parameters, so this is not the start of a longer
  // digest.
  blake2b_init(&st, 8);
  uint8_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(value >> (8 * i));
  blake2b_update(&st, v, 8);
  if (length > 0) blake2b_update(&st, data, length);
  uint8_t out[8];
  blake2b_final(&st, out, 8);
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r |= uint64_t(out[i]) << (8 * i);
  // The comparison is strict: a threshold of UINT64_MAX lets nothing pass, and a threshold of 0
  // lets everything pass but a digest of 0.
  return r > threshold ? 1 : 0;
}

void MemPow::Init(uint64_t tableSize, bool buildNow) {
  std::lock_guard<std::mutex> lock(mtx_);
  tableSize_ = tableSize;
  // Searches already running hold their own pointer and go on with the old table.
  table_.reset();
  if (buildNow) table_ = makeTable(tableSize_);
}

std::shared_ptr<const MemPow::Table> MemPow::makeTable(uint64_t size) {
  auto t = std::make_shared<Table>(size);
  // The C++ standard fixes the output of mt19937_64 for a given seed, so equal sizes give equal
  // tables on every platform.
  std::mt19937_64 gen(TABLE_SEED);
  for (auto& v : *t) v = gen();
  return t;
}

std::shared_ptr<const MemPow::Table> MemPow::table() {
  std::lock_guard<std::mutex> lock(mtx_);
  // Built under the lock, so a second caller waits and then gets the same table.
  if (!table_) table_ = makeTable(tableSize_);
  return table_;
}

uint64_t MemPow::findRealNonce(const Table& t, uint64_t start, int accessCount, const uint8_t* d) {
  uint64_t a = start;
  // Replaces a modulo and works only for powers of two. With 4096 entries, a = 4095 and a digest
  // byte of 3 give index 4098 & 4095 = 2. Once a step is taken, starts that differ by a multiple
  // of the size walk alike. With an access count of 0 the start is returned unchanged.
  const uint64_t mask = t.size() - 1;
  for (int j = 0; j < accessCount; ++j) a = t[(a + d[j % 32]) & mask];
  return a;
}

bool MemPow::VerifyProofOfWork(std::span<const uint8_t> input, uint64_t threshold, int accessCount, uint64_t nonce) {
  auto t = table();
  // With no entries the mask would wrap to all ones and the walk would index an empty vector.
  if (t->empty()) return false;
  auto d = digest256(input);
  uint64_t v = findRealNonce(*t, nonce, accessCount, d.data());
  auto head = head32(input);
  return validateProofOfWork(head.data(), head.size(), threshold, v) == 1;
}

void MemPow::FindProofOfWorkWithinTime(std::span<const uint8_t> input, uint64_t threshold, int accessCount,
                                       std::chrono::nanoseconds timeLimit, ResultFn onResult, ExpiryFn onExpiry) {
  auto t = table();
  // Digest and head are computed before the threads start, because the bytes behind input need not
  // outlive this call.
  auto d = digest256(input);
  auto head = head32(input);

  struct Shared {
    std::atomic<bool> timedOut{false};
    std::mutex mtx;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();

  std::thread([shared, timeLimit] {
    std::unique_lock<std::mutex> lock(shared->mtx);
    // The predicate covers a search that ends before the wait begins. The flag is then set as
    // well, but the searcher no longer reads it.
    shared->cv.wait_for(lock, timeLimit, [&] { return shared->done; });
    shared->timedOut.store(true);
  }).detach();

  std::thread([t, d, head, threshold, accessCount, shared, onResult = std::move(onResult),
               onExpiry = std::move(onExpiry)] {
    // Called before the callback, so the timer thread can end without waiting for the caller's
    // code.
    auto finish = [&] {
      std::lock_guard<std::mutex> lock(shared->mtx);
      shared->done = true;
      shared->cv.notify_all();
    };
    const uint64_t size = t->size();
    for (uint64_t nonce = 0; nonce < size; ++nonce) {
      uint64_t v = findRealNonce(*t, nonce, accessCount, d.data());
      // The nonce is tested before the flag, so even a zero time limit tries nonce 0, and a hit
      // wins over an expiry.
      if (validateProofOfWork(head.data(), head.size(), threshold, v) == 1) {
        finish();
        onResult(nonce, Error());
        return;
      }
      if (shared->timedOut.load()) {
        finish();
        onExpiry();
        return;
      }
    }
    finish();
    onResult(0, Error::Text("Nonce not found"));
  }).detach();
}

}  // namespace qc::crypto::pow
