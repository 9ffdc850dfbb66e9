/*
 * Gathers the state under one root into a map from hash to bytes, checks and fingerprints such
 * maps, and stores them in a database. CollectTrieFull first has GetAccountsTrie read the account
 * leaves for storage roots and code, then walks the account trie and each storage trie with
 * collecting tries that add their nodes to the same image. PutDB stores entries without hashing
 * them, so CheckImageHash has to come first where the source of an image is in doubt.
 */
#include "vmengine/evmengine/vmchain/image.h"

#include <algorithm>
#include <cstdio>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/iterator.h"
#include "vmengine/evmengine/evm/trie/trie.h"
#include "vmengine/evmengine/vmchain/chain.h"

namespace qc::vmengine::evmengine::vmchain {

namespace {

namespace trie = evm::trie;

// Walks every node of the trie through its own reader, so that a
// collecting trie records each node it loads; the walk's error, if any.
Error walkTrie(trie::Trie& t) { return t.TryFull(nullptr); }

// Aligns the key to the right: a 20-byte key fills bytes 12 to 31 behind zeros, and a longer key
// keeps its last 32 bytes.
Hash leafKeyHash(std::span<const uint8_t> key) {
  Hash h{};
  if (key.size() > h.size()) key = key.last(h.size());
  std::copy(key.begin(), key.end(), h.end() - static_cast<ptrdiff_t>(key.size()));
  return h;
}

}  // namespace

Hash GetHash(std::span<const uint8_t> data) { return evm::crypto::Keccak256Hash(data); }

bool CheckImageHash(const StateImage& image) {
  for (const auto& [key, value] : image) {
    if (GetHash(value) != key) return false;
  }
  return true;
}

// Values play no part, so an equal result says two images hold the same entries only if both also
// pass CheckImageHash.
Hash GetImageKeyHash(const StateImage& image) {
  std::vector<uint8_t> keys;
  keys.reserve(image.size() * 32);
  for (const auto& [key, value] : image) keys.insert(keys.end(), key.begin(), key.end());  // map order: ascending
  return GetHash(keys);
}

Error PutDB(evm::ethdb::Database& db, const StateImage& image) {
  auto batch = db.NewBatch();
  for (const auto& [key, value] : image) {
    // Leaving here drops the batch before Write, so the earlier puts do not reach the database.
    if (Error err = batch->Put(key, value)) return err;
  }
  return batch->Write();
}

Result<AccountRootMap> GetAccountsTrie(const std::shared_ptr<evm::ethdb::Database>& db, const Hash& root,
                                       StateImage* image) {
  if (!db) return Error::Text("DB is Nil");
  auto triedb = newNodeDatabase(db);
  auto t = trie::Trie::New(trie::StateTrieID(root), triedb.get());
  if (!t.ok()) return t.error();
  AccountRootMap roots;
  auto it = (*t)->NodeIterator({});
  while (it->Next(true)) {
    if (!it->Leaf()) continue;
    evm::core::types::StateAccount acc;
    // A leaf that does not decode as an account fails the whole call, but entries already added to
    // the caller's image stay there.
    if (Error err = evm::rlp::DecodeBytes(it->LeafBlob(), &acc)) return err;
    const auto key = it->LeafKey();
    roots[leafKeyHash(key)] = acc.Root;
    if (image) {
      // A failed read is skipped, not returned: the root of an empty storage trie has no node
      // stored under it.
      if (auto v = db->Get(acc.Root); v.ok()) (*image)[acc.Root] = std::move(*v);
      if (!acc.CodeHash.empty()) {
        // Code is looked up under its bare hash; code kept only under another key is left out
        // without an error.
        if (auto code = db->Get(acc.CodeHash); code.ok()) (*image)[evm::common::BytesToHash(acc.CodeHash)] = *code;
      }
    }
  }
  // Prints the map to standard output and leaves the result unchanged. The keys are already
  // hashed, as the plain trie expects.
  for (const auto& [key, storageRoot] : roots) {
    if (!(*t)->Get(key).empty()) {
      std::printf("%s", util::strfmt::Sprintf("Get accountRootMap [%.4X]: [%.4X]\n", hashBytes(key),
                                              hashBytes(storageRoot))
                            .c_str());
    }
  }
  return roots;
}

Result<StateImage> CollectTrieFull(const std::shared_ptr<evm::ethdb::Database>& db, const Hash& root) {
  StateImage image;
  // Runs before the walks because it supplies the storage roots, and the code, which is not part
  // of any trie node.
  auto roots = GetAccountsTrie(db, root, &image);
  if (!roots.ok()) return roots.error();
  auto triedb = newNodeDatabase(db);
  auto accounts = trie::Trie::NewCollect(trie::StateTrieID(root), triedb.get(), &image);
  if (!accounts.ok()) return accounts.error();
  // This walk hands back its error, which the leaf walk in GetAccountsTrie does not, so its result
  // must be checked here.
  if (Error err = walkTrie(**accounts)) return err;
  for (const auto& [key, storageRoot] : *roots) {
    // Accounts that share a storage root are walked again, which adds the same keys with the same
    // bytes.
    auto storage = trie::Trie::NewCollect(trie::StateTrieID(storageRoot), triedb.get(), &image);
    if (!storage.ok()) return storage.error();
    if (Error err = walkTrie(**storage)) return err;
  }
  return image;
}

}  // namespace qc::vmengine::evmengine::vmchain
