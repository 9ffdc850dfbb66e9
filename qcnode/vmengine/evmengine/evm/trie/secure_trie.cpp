/*
 * Turns each plain key into its Keccak-256 hash before it reaches the inner trie, and keeps a side
 * map from hash back to key. Writes go to the trie first and enter the map only once they succeed,
 * while deletes drop the entry. Commit passes the map to the preimage store, if there is one, and
 * starts a new map, so GetKey looks in the map first and then in that store. Account calls add RLP
 * coding around the same path.
 */
#include "vmengine/evmengine/evm/trie/secure_trie.h"

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::trie {

namespace {
std::string keyOf(const Hash& h) { return std::string(h.begin(), h.end()); }
}  // namespace

Result<std::unique_ptr<StateTrie>> StateTrie::NewStateTrie(const ID& id, Database* db) {
  if (!db) return Error::Text("trie.NewStateTrie called without a database");
  auto t = Trie::New(id, db);
  if (!t.ok()) return t.error();
  auto st = std::make_unique<StateTrie>();
  st->trie_ = std::move(**t);
  st->preimages_ = db->preimages();
  return st;
}

// The result refers to hashKeyBuf_, which the next call on this trie overwrites. A caller that
// needs the hash beyond that must copy it.
const Hash& StateTrie::hashKey(ByteView key) const {
  hashKeyBuf_ = crypto::Keccak256Hash(key);
  return hashKeyBuf_;
}

// The map belongs to this trie only while secKeyCacheOwner_ equals this. A new trie and a fresh
// copy both start with a null owner, so their first call here installs an empty map instead of
// using the one they hold.
StateTrie::keyCache& StateTrie::getSecKeyCache() {
  if (secKeyCacheOwner_ != this) {
    secKeyCacheOwner_ = this;
    secKeyCache_ = std::make_shared<keyCache>();
  }
  return *secKeyCache_;
}

Bytes StateTrie::Get(ByteView key) {
  auto r = TryGet(key);
  if (!r.ok()) {
    log::Root().Error("Unhandled trie error in StateTrie.Get", {"err", r.error()});
    return {};
  }
  return std::move(*r);
}

Result<Bytes> StateTrie::TryGet(ByteView key) { return trie_.TryGet(hashKey(key)); }

// An empty value means that the account is absent and gives an empty optional without an error.
// Bytes that do not decode give an error, so callers can tell the two apart.
Result<std::optional<StateAccount>> StateTrie::decodeAccount(Result<Bytes> res) {
  if (!res.ok()) return res.error();
  if (res->empty()) return std::optional<StateAccount>();
  StateAccount acc;
  if (Error err = rlp::DecodeBytes(*res, &acc)) return err;
  return std::optional<StateAccount>(std::move(acc));
}

Result<std::optional<StateAccount>> StateTrie::TryGetAccount(const Address& address) {
  return decodeAccount(trie_.TryGet(hashKey(address)));
}

Result<std::optional<StateAccount>> StateTrie::TryGetAccountByHash(const Hash& addrHash) {
  return decodeAccount(trie_.TryGet(addrHash));
}

Error StateTrie::Update(ByteView key, Bytes value) {
  Error err = TryUpdate(key, std::move(value));
  if (err) log::Root().Error("Unhandled trie error in StateTrie.Update", {"err", err});
  return err;
}

Error StateTrie::TryUpdate(ByteView key, Bytes value) {
  const Hash& hk = hashKey(key);
  if (Error err = trie_.TryUpdate(hk, std::move(value))) return err;
  // Reached only after the trie took the change, so a failed update leaves no key behind.
  getSecKeyCache()[keyOf(hk)] = Bytes(key.begin(), key.end());
  return Error();
}

Error StateTrie::TryUpdateAccount(const Address& address, const StateAccount& acc) {
  const Hash hk = hashKey(address);
  auto data = rlp::EncodeToBytes(acc);
  if (!data.ok()) return data.error();
  if (Error err = trie_.TryUpdate(hk, std::move(*data))) return err;
  getSecKeyCache()[keyOf(hk)] = address.Bytes();
  return Error();
}

Error StateTrie::Delete(ByteView key) {
  Error err = TryDelete(key);
  if (err) log::Root().Error("Unhandled trie error in StateTrie.Delete", {"err", err});
  return err;
}

Error StateTrie::TryDelete(ByteView key) {
  const Hash& hk = hashKey(key);
  getSecKeyCache().erase(keyOf(hk));
  return trie_.TryDelete(hk);
}

Error StateTrie::TryDeleteAccount(const Address& address) { return TryDelete(address); }

Bytes StateTrie::GetKey(ByteView shaKey) {
  auto& cache = getSecKeyCache();
  auto it = cache.find(std::string(shaKey.begin(), shaKey.end()));
  if (it != cache.end()) return it->second;
  if (!preimages_) return {};
  return preimages_->preimage(common::BytesToHash(shaKey));
}

Result<Trie::CommitResult> StateTrie::Commit(bool collectLeaf) {
  auto& cache = getSecKeyCache();
  if (!cache.empty()) {
    if (preimages_) {
      std::map<Hash, Bytes> pre;
      for (const auto& [hk, key] : cache) pre.emplace(common::BytesToHash(ByteView(
                                                           reinterpret_cast<const uint8_t*>(hk.data()), hk.size())),
                                                       key);
      preimages_->insertPreimage(pre);
    }
    // Runs with or without a preimage store. Without one, GetKey returns empty for these keys from
    // here on.
    secKeyCache_ = std::make_shared<keyCache>();
  }
  return trie_.Commit(collectLeaf);
}

std::unique_ptr<StateTrie> StateTrie::Copy() const {
  auto c = std::make_unique<StateTrie>();
  c->trie_ = std::move(*trie_.Copy());
  c->preimages_ = preimages_;
  c->secKeyCache_ = secKeyCache_;
  // The null owner makes the copy drop the shared map pointer on its first key access, so neither
  // trie sees keys the other writes later.
  c->secKeyCacheOwner_ = nullptr;
  return c;
}

}  // namespace qc::vmengine::evmengine::evm::trie
