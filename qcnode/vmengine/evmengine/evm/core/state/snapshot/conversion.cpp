/*
 * Folds the ordered leaves of a snapshot iterator into one trie root. generateTrieRoot reads the
 * iterator on the calling thread and passes leaves through a queue to a builder thread, which
 * sends back one root once the queue is closed. With a leaf callback, each account's storage root
 * is worked out on a thread of its own and compared with the one in the record. An optional
 * reporter thread logs the counters that the passes share under a lock.
 */
#include "vmengine/evmengine/evm/core/state/snapshot/conversion.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

using Clock = std::chrono::steady_clock;
using common::PrettyDuration;

namespace {

// Big-endian, so the number grows with the key and serves as a position in the key space: a hash
// starting 0x80 00 gives about 2^63, half way.
uint64_t first8(const Hash& h) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | h[i];
  return v;
}
int64_t millisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
PrettyDuration since(Clock::time_point t) {
  return PrettyDuration{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count()};
}

}  // namespace

// done is the number since the last call, not a running total.
void generateStats::progressAccounts(const Hash& account, uint64_t done) {
  std::unique_lock<std::shared_mutex> g(lock_);
  accounts_ += done;
  head_ = account;
}

void generateStats::finishAccounts(uint64_t done) {
  std::unique_lock<std::shared_mutex> g(lock_);
  accounts_ += done;
}

void generateStats::progressContract(const Hash& account, const Hash& slot, uint64_t done) {
  std::unique_lock<std::shared_mutex> g(lock_);
  slots_ += done;
  slotsHead_[account] = slot;
  // try_emplace keeps the time of the first progress call; later calls move only the head.
  slotsStart_.try_emplace(account, Clock::now());
}

// Dropping the entries takes this contract out of the estimate in report().
void generateStats::finishContract(const Hash& account, uint64_t done) {
  std::unique_lock<std::shared_mutex> g(lock_);
  slots_ += done;
  slotsHead_.erase(account);
  slotsStart_.erase(account);
}

uint64_t generateStats::accounts() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return accounts_;
}

uint64_t generateStats::slots() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return slots_;
}

void generateStats::report() {
  std::shared_lock<std::shared_mutex> g(lock_);
  std::vector<log::Value> ctx{"accounts", accounts_, "slots", slots_, "elapsed", since(start_)};
  if (accounts_ > 0) {
    const uint64_t done = first8(head_) / accounts_;
    if (done > 0) {
      constexpr uint64_t maxU = std::numeric_limits<uint64_t>::max();
      const uint64_t left = (maxU - first8(head_)) / accounts_;
      // Both added ones keep the divisors above zero. With the head a quarter through the key
      // space after 999 ms and 1000000 accounts, done is about 4.6e12, speed 4.6e9 per ms and left
      // 1.38e13, so eta is about 3000 ms.
      const uint64_t speed = done / (static_cast<uint64_t>(millisSince(start_)) + 1) + 1;
      uint64_t eta = left / speed;
      // The longest remaining time counts, be it that of the accounts or of one open contract.
      for (const auto& [account, head] : slotsHead_) {
        const uint64_t s = first8(head);
        if (s == 0) continue;
        auto st = slotsStart_.find(account);
        const uint64_t ms = st == slotsStart_.end() ? 0 : static_cast<uint64_t>(millisSince(st->second));
        eta = std::max(eta, (maxU - s) / (s / (ms + 1) + 1));
      }
      // The cap keeps the product of milliseconds and 1000000 within int64_t.
      ctx.insert(ctx.end(), {"eta", PrettyDuration{static_cast<int64_t>(std::min<uint64_t>(eta, maxU / 1000000 / 2) * 1000000)}});
    }
  }
  log::Root().Info("Iterating state snapshot", std::move(ctx));
}

void generateStats::reportDone() {
  std::shared_lock<std::shared_mutex> g(lock_);
  std::vector<log::Value> ctx{"accounts", accounts_};
  if (slots_ != 0) ctx.insert(ctx.end(), {"slots", slots_});
  ctx.insert(ctx.end(), {"elapsed", since(start_)});
  log::Root().Info("Iterated snapshot", std::move(ctx));
}

// The first wait has no time left to run, so a report comes at once unless a stop is already
// queued, then about every 8 seconds. True on stop logs the closing line; false or a closed queue
// ends silently.
void runReport(generateStats* stats, chan<bool>& stop) {
  auto next = Clock::now();
  for (;;) {
    bool timedOut = false;
    auto v = stop.RecvFor(next - Clock::now(), timedOut);
    if (timedOut) {
      stats->report();
      next = Clock::now() + std::chrono::seconds(8);
      continue;
    }
    if (v && *v) stats->reportDone();
    return;
  }
}

// Any generator function must keep this contract: read in until it is closed, then send one root,
// because generateTrieRoot waits for it. Without db the writer stays empty and the root is only
// computed.
void stackTrieGenerate(ethdb::KeyValueWriter* db, const std::string& scheme, const Hash& owner, chan<trieKV>& in,
                       chan<Hash>& out) {
  trie::NodeWriteFunc writer;
  if (db) {
    writer = [db, scheme](const Hash& o, ByteView path, const Hash& hash, ByteView blob) {
      // A failed store write is a critical log of the accessor.
      (void)rawdb::WriteTrieNode(*db, o, path, hash, blob, scheme);
    };
  }
  trie::StackTrie t(writer, owner);
  while (auto kv = in.Recv()) {
    // Keys come in ascending order from the snapshot iterators.
    (void)t.TryUpdate(ByteView(kv->key.data(), kv->key.size()), std::move(kv->value));
  }
  if (db) {
    auto root = t.Commit();
    out.Send(root.ok() ? *root : t.HashRoot());
    return;
  }
  out.Send(t.HashRoot());
}

// A zero account selects the account pass; any other value means the storage of that account. Once
// the threads run, each return must go through stop, since destroying a joinable std::thread ends
// the program.
Result<Hash> generateTrieRoot(ethdb::KeyValueWriter* db, const std::string& scheme, Iterator& it, const Hash& account,
                              const trieGeneratorFn& generatorFn, const leafCallbackFn& leafCallback,
                              generateStats* stats, bool report) {
  chan<trieKV> in(1);
  chan<Hash> out(1);
  // Room for one value lets stop send even when no reporter was started.
  chan<bool> stoplog(1);

  std::thread builder([&] { generatorFn(db, scheme, account, in, out); });
  std::thread reporter;
  if (report && stats) reporter = std::thread([&] { runReport(stats, stoplog); });

  // hardware_concurrency may return 0. The queue starts full of empty errors, one per allowed
  // task: a task takes one before it starts and gives back its outcome. It is shared because
  // detached threads may still be inside Send when this function returns.
  const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // Tokens of the leaf tasks and their results at once.
  auto results = std::make_shared<chan<Error>>(static_cast<size_t>(threads));
  for (int i = 0; i < threads; i++) results->Send(Error{});

  // Closing in comes first, or the builder would not send its root. Taking back all tokens then
  // waits for the running leaf tasks, which use the borrowed db and stats. The first error wins.
  // Call it once only, as it uses up the root and the tokens.
  auto stop = [&](Error fail) -> Result<Hash> {
    in.Close();
    Hash root = *out.Recv();
    for (int i = 0; i < threads; i++) {
      Error e = *results->Recv();
      if (!fail && e) fail = e;
    }
    stoplog.Send(!fail);
    builder.join();
    if (reporter.joinable()) reporter.join();
    if (fail) return fail;
    return root;
  };

  const bool accountPass = account == Hash{};
  auto* accIt = accountPass ? dynamic_cast<AccountIterator*>(&it) : nullptr;
  auto* stIt = accountPass ? nullptr : dynamic_cast<StorageIterator*>(&it);
  if (!accIt && !stIt) return stop(Error::Text("iterator of the wrong kind"));

  auto logged = Clock::now();
  uint64_t processed = 0;
  while (it.Next()) {
    trieKV leaf;
    leaf.key = it.Hash();
    if (accountPass && !leafCallback) {
      auto full = FullAccountRLP(accIt->Account().value_or(Bytes{}));
      if (!full.ok()) return stop(full.error());
      leaf.value = std::move(*full);
    } else if (accountPass) {
      Error token = *results->Recv();
      // The token taken may carry the error of an earlier task. An empty one goes back in its
      // place, because stop waits for the full number: with 4 threads and one token kept, it would
      // wait for the fourth forever.
      if (token) {
        results->Send(Error{});
        return stop(token);
      }
      auto acc = FullAccount(accIt->Account().value_or(Bytes{}));
      if (!acc.ok()) {
        results->Send(Error{});
        return stop(acc.error());
      }
      const Hash hash = leaf.key;
      const Hash codeHash = common::BytesToHash(acc->CodeHash);
      const Hash want = common::BytesToHash(acc->Root);
      std::thread([results, leafCallback, db, hash, codeHash, want, stats] {
        auto got = leafCallback(db, hash, codeHash, stats);
        if (!got.ok()) {
          results->Send(got.error());
        } else if (*got != want) {
          results->Send(Error::Text(util::strfmt::Sprintf("invalid subroot(path %x), want %x, have %x", hash.Bytes(),
                                                          want.Bytes(), got->Bytes())));
        } else {
          results->Send(Error{});
        }
      }).detach();
      // The leaf uses the recorded root before its check is done; a mismatch surfaces at a later
      // token or in stop, which then returns the error instead of the root.
      auto enc = rlp::EncodeToBytes(*acc);
      if (!enc.ok()) return stop(enc.error());
      leaf.value = std::move(*enc);
    } else {
      leaf.value = stIt->Slot().value_or(Bytes{});
    }
    // Waits while the builder is behind, so leaves do not pile up in memory.
    in.Send(std::move(leaf));
    processed++;
    if (Clock::now() - logged > std::chrono::seconds(3) && stats) {
      if (accountPass) {
        stats->progressAccounts(it.Hash(), processed);
      } else {
        stats->progressContract(account, it.Hash(), processed);
      }
      logged = Clock::now();
      // Reset so that the finish call adds only the rest: of 2500 leaves with 1000 already
      // reported, it adds 1500.
      processed = 0;
    }
  }
  // An iterator that failed is no end of the data: its root would be partial.
  if (Error err = it.Error()) return stop(err);
  if (processed > 0 && stats) {
    if (accountPass) {
      stats->finishAccounts(processed);
    } else {
      stats->finishContract(account, processed);
    }
  }
  return stop(Error{});
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
