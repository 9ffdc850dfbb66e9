// Rebuilding trie roots from flat snapshot data: the entries an iterator
// yields (in hash order) are fed to a trie builder on a task of its own; for
// the account trie each account's storage trie can be rebuilt too, on up to
// one task per processor core, and checked against the account's storage
// root. Used by the tree's verification; with no key-value writer nothing is
// written and only hashes are computed.
//
// generateStats is shared by every task of one run and guarded by its lock.
// An iterator that fails ends the run with its error, never with a root over
// the entries read before the failure.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "vmengine/evmengine/evm/core/state/snapshot/chan.h"
#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

struct trieKV {
  Hash key{};
  Bytes value;
};

class generateStats {
 public:
  generateStats() : start_(std::chrono::steady_clock::now()) {}
  void progressAccounts(const Hash& account, uint64_t done);
  void finishAccounts(uint64_t done);
  void progressContract(const Hash& account, const Hash& slot, uint64_t done);
  void finishContract(const Hash& account, uint64_t done);
  void report();
  void reportDone();

  uint64_t accounts();
  uint64_t slots();

 private:
  Hash head_{};
  std::chrono::steady_clock::time_point start_;
  uint64_t accounts_ = 0, slots_ = 0;
  std::map<Hash, std::chrono::steady_clock::time_point> slotsStart_;
  std::map<Hash, Hash> slotsHead_;
  std::shared_mutex lock_;
};

inline std::shared_ptr<generateStats> newGenerateStats() { return std::make_shared<generateStats>(); }

// Reads leaves from in until it is closed, then sends exactly one root on out.
using trieGeneratorFn = std::function<void(ethdb::KeyValueWriter* db, const std::string& scheme, const Hash& owner,
                                           chan<trieKV>& in, chan<Hash>& out)>;
// The storage root of one account rebuilt, or an error.
using leafCallbackFn =
    std::function<Result<Hash>(ethdb::KeyValueWriter* db, const Hash& accountHash, const Hash& codeHash, generateStats* stats)>;

// The stack-trie builder; with a writer every finished node is stored
// under the given scheme.
void stackTrieGenerate(ethdb::KeyValueWriter* db, const std::string& scheme, const Hash& owner, chan<trieKV>& in,
                       chan<Hash>& out);

// A zero account selects the account pass (it must be an AccountIterator),
// any other the storage pass of that account (a StorageIterator).
Result<Hash> generateTrieRoot(ethdb::KeyValueWriter* db, const std::string& scheme, Iterator& it, const Hash& account,
                              const trieGeneratorFn& generatorFn, const leafCallbackFn& leafCallback,
                              generateStats* stats, bool report);

// Logs progress at once and every 8 seconds until a value arrives on stop
// (true: the run succeeded, log the summary).
void runReport(generateStats* stats, chan<bool>& stop);

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
