// Background generation of the flat snapshot entries from the state trie of
// a disk layer's root: the account hash space is walked in ranges, each
// checked with a Merkle range proof against the trie and rewritten from the
// trie only when the flat entries are not exactly right. Progress is kept as
// the disk layer's marker and, in the same batch as the data it covers, as
// the "SnapshotGenerator" record, so generation resumes from any flush.
//
// One task per disk layer under generation. It is stopped through its
// generatorHandle: Stop waits until the task reaches its next flush check
// and returns the statistics of an unfinished run (none for a finished
// one); a handle whose task has already answered returns at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

struct generatorStats {
  uint64_t origin = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint64_t accounts = 0, slots = 0, dangling = 0;
  double storage = 0;
  // Logs a progress line at info level.
  void Log(const std::string& msg, const Hash& root, const std::optional<Bytes>& marker) const;
};

struct generatorHandle {
  // Asks the task to stop and waits for its answer; returns at once when the
  // task answered an earlier request already.
  std::shared_ptr<generatorStats> Stop();
  // Whether a task still waits for its stop request.
  bool live();
  // Blocks until the task has completed generation or stopped on a failure.
  void Wait();

  // Task side: a request waiting, without blocking.
  bool takeAbort();
  // Task side: blocks until a request comes.
  void waitAbort();
  // Task side: the one answer.
  void answer(std::shared_ptr<generatorStats> stats);
  // Task side: generation completed or failed; no more work is done.
  void settle();

  std::mutex mu;
  std::condition_variable cv;
  bool requested = false, answered = false, settled = false;
  std::shared_ptr<generatorStats> reply;
  std::thread task;
  ~generatorHandle();
};

// Writes "SnapshotRoot" and an empty progress record and starts generating
// root's flat state into a new disk layer, which it returns at once.
Result<std::shared_ptr<diskLayer>> generateSnapshot(std::shared_ptr<ethdb::KeyValueStore> diskdb,
                                            std::shared_ptr<trie::Database> triedb, int cacheMiB, const Hash& root);

// Starts (or resumes from the layer's marker) the generation task of dl.
void startGeneration(const std::shared_ptr<diskLayer>& dl, std::shared_ptr<generatorStats> stats);

// Adds one to key read big-endian, in place; false when it overflows.
bool increaseKey(Bytes& key);

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
