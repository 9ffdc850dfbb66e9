// State images: entries of the EVM state held outside the trie, each a
// 32-byte hash mapped to the bytes whose Keccak-256 is that hash (an encoded
// trie node, or a contract's code under its code hash). A sound image has
// every value hashing to its key.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::vmchain {

using evm::common::Hash;
using StateImage = std::map<Hash, std::vector<uint8_t>>;
// Leaf key of an account in the account trie (the hashed address) to the
// account's storage root.
using AccountRootMap = std::map<Hash, Hash>;

Hash GetHash(std::span<const uint8_t> data);
// True when every value hashes to its key (an empty image is sound).
bool CheckImageHash(const StateImage& image);
// Keccak-256 of the image's keys in ascending order, concatenated.
Hash GetImageKeyHash(const StateImage& image);
// Stores every entry under its 32 hash bytes in one batch; nothing is
// written when a put fails.
Error PutDB(evm::ethdb::Database& db, const StateImage& image);
// The account root map of the state at root; with an image, each account's
// storage-root node and code (when stored) are added to it. A walk that
// meets a node the database lacks ends early without an error.
Result<AccountRootMap> GetAccountsTrie(const std::shared_ptr<evm::ethdb::Database>& db, const Hash& root,
                                       StateImage* image);
// Every node of the account trie and of every storage trie of the state at
// root, and each contract code found under its code hash.
Result<StateImage> CollectTrieFull(const std::shared_ptr<evm::ethdb::Database>& db, const Hash& root);

}  // namespace qc::vmengine::evmengine::vmchain
