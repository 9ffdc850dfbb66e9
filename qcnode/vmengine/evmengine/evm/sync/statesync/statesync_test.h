// Test support of the state syncer: a made-up EVM state written into a
// key-value store (storage tries, shared code, the account trie and the flat
// snapshot entries), a loopback transport that serves the sync requests from
// such a store with the real request handlers, and comparisons of two
// stores' flat state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/snapshot/account.h"
#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/sync/client/client.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

namespace qc::vmengine::evmengine::evm::sync::statesync::testing {

// With the defaults, accounts 0 to 99 each own a storage trie, 100 to 119 reuse tries 0 to 19, and
// the rest have no storage.
struct StateSpec {
  int accounts = 1000;
  int storageTries = 100;     // distinct storage roots
  int sharedStorage = 20;     // further accounts that reuse one of them
  int slotsPerTrie = 20;
  int codes = 50;             // distinct codes, each used by several accounts
  uint64_t seed = 1;          // changes every value (another root)
};

struct BuiltState {
  Hash root{};
  // A shared trie adds its slots once for each account that uses it: the defaults give 2099 for
  // the owners plus 419 for the sharers, 2518 in all.
  int slots = 0;  // storage snapshot entries written
  std::vector<Hash> codeHashes;
  std::vector<Hash> storageRoots;
};

// Most significant byte first, filled from the back: 0xACC becomes six zero bytes, then 0A CC.
inline Bytes be64(uint64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}

// Writes the state of spec into db: trie nodes under their hashes, code,
// account and storage snapshot entries.
inline BuiltState BuildState(ethdb::KeyValueStore& db, const StateSpec& spec) {
  BuiltState out;
  auto batch = db.NewBatch();
  // Keeps the batch small; what is left in it after the last loop goes out with the final Write.
  auto flush = [&] {
    if (batch->ValueSize() > ethdb::IdealBatchSize) {
      (void)batch->Write();
      batch->Reset();
    }
  };
  // Stores a node under its hash alone, without owner or path, so equal nodes of different tries
  // share one entry.
  auto writer = [&](const Hash&, ethdb::ByteView, const Hash& hash, ethdb::ByteView blob) {
    (void)batch->Put(ethdb::ByteView(hash.data(), hash.size()), blob);
  };
  // Storage tries.
  std::vector<Hash> storageRoots;
  // Kept after hashing, since the account loop writes a trie's slots to the flat state of each
  // account that uses it.
  std::vector<std::vector<std::pair<Hash, Bytes>>> storageSlots;
  for (int t = 0; t < spec.storageTries; ++t) {
    std::vector<std::pair<Hash, Bytes>> slots;
    // Sizes vary by trie: with 20 slots asked for, trie 0 gets 20, trie 1 gets 21 and trie 2 gets
    // 22.
    for (int j = 0; j < spec.slotsPerTrie + (t % 3); ++j) {
      Hash k = crypto::Keccak256Hash(be64(spec.seed), be64(static_cast<uint64_t>(t)), be64(static_cast<uint64_t>(j)));
      // For seed 1, trie 2 and slot 3 the number is 1000003 + 262 + 3 + 1 = 1000269, stored as an
      // RLP string of eight bytes.
      auto v = rlp::EncodeToBytes(be64(spec.seed * 1000003 + static_cast<uint64_t>(t * 131 + j + 1)));
      slots.emplace_back(k, v.value());
    }
    // A stack trie takes keys in ascending order only, and hashed keys come out unordered.
    std::sort(slots.begin(), slots.end());
    trie::StackTrie st(writer);
    for (auto& [k, v] : slots) (void)st.TryUpdate(ethdb::ByteView(k.data(), k.size()), v);
    storageRoots.push_back(st.Commit().value());
    storageSlots.push_back(std::move(slots));
    flush();
  }
  // Code.
  for (int c = 0; c < spec.codes; ++c) {
    Bytes code(64 + static_cast<size_t>(c % 200), 0);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(spec.seed + static_cast<uint64_t>(c) + i * 7);
    const Hash h = crypto::Keccak256Hash(code);
    (void)rawdb::WriteCode(*batch, h, code);
    out.codeHashes.push_back(h);
  }
  // Accounts.
  std::vector<std::pair<Hash, Bytes>> accounts;
  for (int i = 0; i < spec.accounts; ++i) {
    core::types::StateAccount acc;
    acc.Nonce = static_cast<uint64_t>(i);
    acc.Balance = common::BigInt(static_cast<uint64_t>(i) * 1000 + spec.seed);
    int trieIdx = -1;
    // With the defaults account 7 takes trie 7, while account 105 wraps round to trie 5, so two
    // accounts have one storage root. The check on storageTries keeps the modulo from dividing by
    // zero.
    if (i < spec.storageTries) {
      trieIdx = i;
    } else if (i < spec.storageTries + spec.sharedStorage && spec.storageTries > 0) {
      trieIdx = i % spec.storageTries;
    }
    acc.Root = trieIdx >= 0 ? storageRoots[static_cast<size_t>(trieIdx)] : core::types::EmptyRootHash;
    // Every third account has code and steps through the list: with 50 codes, accounts 0 and 150
    // both use the first.
    const bool hasCode = spec.codes > 0 && i % 3 == 0;
    const Hash codeHash = hasCode ? out.codeHashes[static_cast<size_t>(i / 3) % out.codeHashes.size()]
                                  : core::types::EmptyCodeHash;
    acc.CodeHash = codeHash.Bytes();
    // Slot keys hash a slot number in the last place, so the two kinds of key could only meet at
    // slot 2764.
    const Hash key = crypto::Keccak256Hash(be64(spec.seed), be64(static_cast<uint64_t>(i)), be64(0xACC));
    // The trie leaf is the full account RLP, while the flat entry holds the slim form.
    accounts.emplace_back(key, rlp::EncodeToBytes(acc).value());
    (void)rawdb::WriteAccountSnapshot(
        *batch, key, core::state::snapshot::SlimAccountRLP(acc.Nonce, acc.Balance, acc.Root, acc.CodeHash));
    if (trieIdx >= 0) {
      // Flat slots are keyed by account as well as slot, so accounts that share a trie each need
      // their own copy.
      for (auto& [k, v] : storageSlots[static_cast<size_t>(trieIdx)]) {
        (void)rawdb::WriteStorageSnapshot(*batch, key, k, v);
        ++out.slots;
      }
    }
    flush();
  }
  std::sort(accounts.begin(), accounts.end());
  trie::StackTrie st(writer);
  for (auto& [k, v] : accounts) {
    (void)st.TryUpdate(ethdb::ByteView(k.data(), k.size()), v);
    flush();
  }
  // Commit hands the last open nodes to writer, so it has to come before the final write of the
  // batch.
  out.root = st.Commit().value();
  out.storageRoots = std::move(storageRoots);
  (void)batch->Write();
  return out;
}

// Every (key, value) of exactly keyLen bytes under prefix.
inline std::map<Bytes, Bytes> FlatEntries(ethdb::KeyValueStore& db, std::string_view prefix, int keyLen) {
  // Sorted by key, so the results for two stores can be compared with ==.
  std::map<Bytes, Bytes> out;
  // Trie nodes lie in the same store under bare 32-byte hashes, some of which may start with the
  // prefix byte; the length filter leaves them out.
  auto it = rawdb::NewKeyLengthIterator(db.NewIterator(Bytes(prefix.begin(), prefix.end()), {}), keyLen);
  while (it->Next()) out.emplace(Bytes(it->Key().begin(), it->Key().end()), Bytes(it->Value().begin(), it->Value().end()));
  it->Release();
  return out;
}

inline std::map<Bytes, Bytes> AccountEntries(ethdb::KeyValueStore& db) {
  return FlatEntries(db, rawdb::SnapshotAccountPrefix, 33);
}
// One prefix byte, the account hash and the slot hash: 1 + 32 + 32.
inline std::map<Bytes, Bytes> StorageEntries(ethdb::KeyValueStore& db) {
  return FlatEntries(db, rawdb::SnapshotStoragePrefix, 65);
}

// Serves sync requests from a source store through the real handlers.
// Modes: answer, corrupt the first `corrupt` replies, or answer nothing.
class Loopback final : public client::NetworkSyncClient {
 public:
  // Leaves are read from the source's tries.
  explicit Loopback(std::shared_ptr<ethdb::KeyValueStore> source)
      : source_(std::move(source)),
        trieDB_(trie::NewDatabase(source_)),
        handler_(handlers::NewSyncHandler(nullptr, trieDB_, nullptr, &message::Codec(),
                                          handlers::stats::NewNoopHandlerStats())) {}
  // Leaves are read from the source's flat state of root (checked against its
  // tries), as a node with snapshots serves them.
  Loopback(std::shared_ptr<ethdb::KeyValueStore> source, const Hash& root)
      : source_(std::move(source)), trieDB_(trie::NewDatabase(source_)) {
    snapshots_.tree = std::make_unique<core::state::snapshot::Tree>(core::state::snapshot::Config{}, source_, trieDB_, root);
    // The handler is given a plain pointer to snapshots_. That member is declared before handler_
    // and is therefore destroyed after it.
    handler_ = handlers::NewSyncHandler(&snapshots_, trieDB_, nullptr, &message::Codec(),
                                        handlers::stats::NewNoopHandlerStats());
  }

  std::atomic<int> corrupt{0};
  std::atomic<bool> silent{false};
  // Keys in leaf replies, counted before a reply is corrupted.
  std::atomic<int64_t> leavesServed{0};
  // Counts each incoming request, also those left unanswered.
  std::atomic<int64_t> requests{0};

  Error Gossip(const Bytes&) override { return {}; }
  // The whole exchange runs in the caller's thread: decode the request, let its own Handle pick
  // the handler, return the encoded reply.
  Result<Bytes> SendAppRequest(const Context& ctx, const ids::NodeID&, const Bytes& request) override {
    requests.fetch_add(1);
    // The short pause keeps a client that retries from spinning.
    if (silent.load()) {
      (void)ctx.Sleep(std::chrono::milliseconds(20));
      return Error::Text("no peer answered");
    }
    auto req = message::BytesToRequest(message::Codec(), request);
    if (!req.ok()) return req.error();
    auto reply = req.value()->Handle(ctx, ids::EmptyNodeID, 0, *handler_);
    if (!reply.ok()) return reply.error();
    // An empty reply means the handler dropped the request. Past this check there is at least one
    // byte, which the corruption below needs for its index.
    if (reply.value().empty()) return Error::Text("request dropped");
    if (auto* lr = dynamic_cast<message::LeafsRequest*>(req.value().get())) {
      message::LeafsResponse resp;
      if (!message::Codec().Unmarshal(reply.value(), &resp)) leavesServed.fetch_add(static_cast<int64_t>(resp.Keys.size()));
      (void)lr;
    }
    // The first test stops the counter from sinking further, and fetch_sub decides between
    // threads. With 1 left and two threads past the first test, one gets 1 and corrupts its reply;
    // the other gets 0 and answers intact.
    if (corrupt.load() > 0 && corrupt.fetch_sub(1) > 0) {
      Bytes bad = reply.value();
      // An xor with a nonzero value changes the byte whatever it held, and the length stays the
      // same.
      bad[bad.size() / 2] ^= 0x5A;
      return bad;
    }
    return reply;
  }
  Result<std::pair<Bytes, ids::NodeID>> SendAppRequestAny(const Context& ctx, uint32_t, const Bytes& request) override {
    auto r = SendAppRequest(ctx, ids::EmptyNodeID, request);
    if (!r.ok()) return r.error();
    return std::pair<Bytes, ids::NodeID>{std::move(r.value()), ids::EmptyNodeID};
  }
  Result<Bytes> SendCrossChainRequest(const Context&, const ids::ID&, const Bytes&) override {
    return Error::Text("no cross-chain requests");
  }
  void TrackBandwidth(const ids::NodeID&, double) override {}

 private:
  // Offers no blocks, and its tree stays null unless the constructor that takes a root sets it.
  struct snapshotProvider final : handlers::SyncDataProvider {
    std::unique_ptr<core::state::snapshot::Tree> tree;
    std::shared_ptr<core::types::Block> GetBlock(const Hash&, uint64_t) override { return nullptr; }
    core::state::snapshot::Tree* Snapshots() override { return tree.get(); }
  };
  std::shared_ptr<ethdb::KeyValueStore> source_;
  std::shared_ptr<trie::Database> trieDB_;
  snapshotProvider snapshots_;
  std::shared_ptr<message::RequestHandler> handler_;
};

inline std::shared_ptr<client::client> LoopbackClient(std::shared_ptr<Loopback> net) {
  client::ClientConfig cfg;
  cfg.NetworkClient = std::move(net);
  cfg.Codec = &message::Codec();
  cfg.Stats = client::stats::NewClientSyncerStats();
  // Loopback ignores node ids, so the empty one will do.
  cfg.StateSyncNodeIDs = {ids::EmptyNodeID};
  return client::NewClient(cfg);
}

// Runs one sync to its single outcome.
inline Error RunSync(std::shared_ptr<ethdb::KeyValueStore> db, const Hash& root, std::shared_ptr<client::Client> c,
                     const Context& ctx) {
  StateSyncerConfig cfg;
  cfg.Root = root;
  cfg.Client = std::move(c);
  cfg.DB = std::move(db);
  cfg.BatchSize = 102400;
  auto s = NewStateSyncer(cfg);
  if (!s.ok()) return s.error();
  if (Error e = s.value()->Start(ctx)) return e;
  Error result;
  // Blocks until the syncer posts its outcome; an empty Error means success.
  s.value()->Done()->Recv(result);
  return result;
}

}  // namespace qc::vmengine::evmengine::evm::sync::statesync::testing
