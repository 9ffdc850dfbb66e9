// Fuzzes the state trie's account reader: outside bytes stored as the value
// under an address, read back as an account before and after a commit to a
// memory database and a reopening from it. No crash; an accepted account
// writes and reads back to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/trie/secure_trie.h"

using namespace qc::vmengine::evmengine::evm;
using namespace qc::vmengine::evmengine::evm::trie;

namespace {

std::optional<Bytes> encoding(const qc::Result<std::optional<StateAccount>>& acc) {
  if (!acc.ok() || !acc->has_value()) return std::nullopt;
  auto enc = rlp::EncodeToBytes(**acc);
  if (!enc.ok()) return std::nullopt;
  return *enc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes value(data, data + size);
  common::Address addr{};
  for (size_t i = 0; i < addr.size(); ++i) addr[i] = static_cast<uint8_t>(i + 1);

  auto disk = ethdb::memorydb::New();
  auto db = NewDatabase(disk);
  auto st = StateTrie::NewStateTrie(ID{}, db.get());
  if (!st.ok()) std::abort();
  if ((*st)->TryUpdate(ByteView(addr.data(), addr.size()), value)) std::abort();
  auto acc = (*st)->TryGetAccount(addr);
  if (value.empty() != (acc.ok() && !acc->has_value())) std::abort();
  const auto enc = encoding(acc);
  if (enc) {
    StateAccount back;
    if (rlp::DecodeBytes(*enc, &back)) std::abort();
    auto again = rlp::EncodeToBytes(back);
    if (!again.ok() || *again != *enc) std::abort();
  }

  auto c = (*st)->Commit(false);
  if (!c.ok()) std::abort();
  if (c->nodes) {
    if (db->Update(*NewWithNodeSet(c->nodes)) || db->Commit(c->root, false)) std::abort();
  }
  auto db2 = NewDatabase(disk);
  auto reopened = StateTrie::NewStateTrie(TrieID(c->root), db2.get());
  if (!reopened.ok()) std::abort();
  auto acc2 = (*reopened)->TryGetAccount(addr);
  if (acc.ok() != acc2.ok() || encoding(acc2) != enc) std::abort();
  return 0;
}
