/*
 * Turns account fields into the slim record and back. SlimAccount leaves out the two hashes that
 * stand for emptiness, and FullAccount puts them in again; the RLP variants add the encoding, so
 * FullAccountRLP goes from slim bytes to full bytes.
 */
#include "vmengine/evmengine/evm/core/state/snapshot/account.h"

#include "vmengine/evmengine/evm/core/types/hashing.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

const Hash& emptyRoot() { return types::EmptyRootHash; }
const Hash& emptyCode() { return types::EmptyCodeHash; }

Account SlimAccount(uint64_t nonce, const std::optional<BigInt>& balance, const Hash& root, ByteView codehash) {
  Account a;
  a.Nonce = nonce;
  a.Balance = balance;
  if (root != emptyRoot()) a.Root = root.Bytes();
  // The size test comes first, so a code hash of another length is kept as given and the
  // comparison stays within 32 bytes.
  if (!(codehash.size() == 32 && std::equal(codehash.begin(), codehash.end(), emptyCode().begin()))) {
    a.CodeHash.assign(codehash.begin(), codehash.end());
  }
  return a;
}

Bytes SlimAccountRLP(uint64_t nonce, const std::optional<BigInt>& balance, const Hash& root, ByteView codehash) {
  auto enc = rlp::EncodeToBytes(SlimAccount(nonce, balance, root, codehash));
  // Only a negative balance can fail to encode, and balances never go below zero.
  return enc.ok() ? *enc : Bytes{};
}

Result<Account> FullAccount(ByteView data) {
  Account a;
  if (auto err = rlp::DecodeBytes(data, &a)) return err;
  // Only empty fields are filled, so data already in the full form keeps its hashes.
  if (a.Root.empty()) a.Root = emptyRoot().Bytes();
  if (a.CodeHash.empty()) a.CodeHash = emptyCode().Bytes();
  return a;
}

Result<Bytes> FullAccountRLP(ByteView data) {
  auto a = FullAccount(data);
  if (!a.ok()) return a.error();
  return rlp::EncodeToBytes(*a);
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
