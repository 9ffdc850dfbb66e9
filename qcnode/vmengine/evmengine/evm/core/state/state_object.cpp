/*
 * Holds one account in memory for a StateDB: its record, code and storage slots. A slot write
 * moves through three maps: SetState puts it in dirtyStorage, finalise moves it to pendingStorage,
 * and updateTrie writes it to the trie and notes it in originStorage. Reads search the maps in
 * that order, then the snapshot, then the trie. SetState, SetBalance, SetNonce and SetCode journal
 * the old value before changing anything. The first error stays in dbErr and blocks a commit. The
 * Proofor functions are a separate write path that prefixes each value with a digest.
 */
#include <openssl/evp.h>

#include "util/assert/assert.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/state/trie_prefetcher.h"

namespace qc::vmengine::evmengine::evm::core::state {

using util::strfmt::Sprintf;

const Hash& emptyRoot() { return types::EmptyRootHash; }
const Bytes& emptyCodeHash() {
  static const Bytes h = types::EmptyCodeHash.Bytes();
  return h;
}
const Address& ripemd() {
  static const Address a = [] {
    Address r{};
    r[23] = 3;
    return r;
  }();
  return a;
}

namespace {
bool isZero(const BigInt& b) { return common::math::Sign(b) == 0; }

// A missing key reads as zero, so a slot never loaded and a slot known to be empty compare equal.
Hash lookup(const Storage& s, const Hash& key) {
  auto it = s.find(key);
  return it == s.end() ? Hash{} : it->second;
}

// The RLP byte string of a slot value without its leading zero bytes.
Bytes encodeSlot(const Hash& value) {
  // For example, a value of 5 becomes the single byte 0x05 and 0x80 becomes 0x81 0x80. Zero does
  // not get here: both callers delete the slot instead.
  auto trimmed = common::TrimLeftZeroes(std::span<const uint8_t>(value.data(), value.size()));
  Bytes v(trimmed.begin(), trimmed.end());
  auto enc = rlp::EncodeToBytes(v);
  return enc.ok() ? *enc : Bytes{};
}
}  // namespace

stateObject::stateObject(StateDB* owner, const common::Address& address, StateAccount d)
    : address_(address), data(std::move(d)), db(owner) {
  // Later code dereferences Balance unchecked and compares Root with emptyRoot(), so a missing
  // balance and a zero root are normalised here. CodeHash stays as given, even when it has no
  // bytes.
  if (!data.Balance) data.Balance = BigInt(0);
  if (data.Root == Hash{}) data.Root = emptyRoot();
  addrHash = crypto::Keccak256Hash(std::span<const uint8_t>(address.data(), address.size()));
}

ObjectPtr newObject(StateDB* db, const Address& address, StateAccount data) {
  return std::make_shared<stateObject>(db, address, std::move(data));
}

// Keeps only the first error, and passes each one on to the StateDB. An unset error is ignored, so
// callers may hand over any result without testing it.
void stateObject::setError(const Error& err) {
  if (!err) return;
  if (!dbErr) dbErr = err;
  if (db != nullptr) db->setError(err);
}

Error stateObject::EncodeRLP(rlp::Writer& w) const { return rlp::Encode(w, data); }

// Storage does not count: an account with slots but no nonce, balance or code is still empty.
bool stateObject::empty() const {
  return data.Nonce == 0 && isZero(*data.Balance) && data.CodeHash == emptyCodeHash();
}

Result<Trie*> stateObject::getTrie(Database& dbase) {
  if (trie) return trie.get();
  // The prefetcher may already have this trie loaded. It can also return null, in which case the
  // trie is opened from the database below. The object owns the trie, so callers get a pointer
  // that lives no longer than the object.
  if (data.Root != emptyRoot() && db->prefetcher) {
    trie = db->prefetcher->trie(addrHash, data.Root);
  }
  if (!trie) {
    auto t = dbase.OpenStorageTrie(db->originalRoot, addrHash, data.Root);
    if (!t.ok()) return t.error();
    trie = std::move(*t);
  }
  return trie.get();
}

Hash stateObject::GetState(Database& dbase, const Hash& key) {
  auto it = dirtyStorage.find(key);
  if (it != dirtyStorage.end()) return it->second;
  return GetCommittedState(dbase, key);
}

Hash stateObject::GetCommittedState(Database& dbase, const Hash& key) {
  // Pending values come from earlier finalise calls and are newer than originStorage, so they are
  // searched first.
  if (auto it = pendingStorage.find(key); it != pendingStorage.end()) return it->second;
  if (auto it = originStorage.find(key); it != originStorage.end()) return it->second;
  // This check sits between the maps and the stored data. Slots written since the destruct are
  // found above, while slots of the destroyed account must not show through from the snapshot or
  // trie. The zero is not cached.
  if (db->stateObjectsDestruct.count(address_)) return Hash{};

  Bytes enc;
  bool haveEnc = false;
  if (db->snap) {
    Hash slotHash = crypto::HashData(db->hasher, std::span<const uint8_t>(key.data(), key.size()));
    auto r = db->snap->Storage(addrHash, slotHash);
    // A snapshot error is not recorded; the read falls back to the trie. A successful but empty
    // answer is final and means the slot is zero.
    if (r.ok()) {
      enc = std::move(*r);
      haveEnc = true;
    }
  }
  if (!haveEnc) {
    auto tr = getTrie(dbase);
    if (!tr.ok()) {
      setError(tr.error());
      // Returns before the caching step, so a failed read is not remembered as a real zero.
      return Hash{};
    }
    auto v = (*tr)->TryGet(std::span<const uint8_t>(key.data(), key.size()));
    if (!v.ok()) {
      setError(v.error());
      return Hash{};
    }
    enc = std::move(*v);
  }
  Hash value{};
  if (!enc.empty()) {
    auto sp = rlp::Split(enc);
    if (sp.err) {
      setError(sp.err);
    } else {
      // The content lost its leading zeros when stored, and BytesToHash aligns it to the right:
      // 0x05 becomes a hash ending in 05.
      value = common::BytesToHash(sp.content);
    }
  }
  originStorage[key] = value;
  return value;
}

void stateObject::SetState(Database& dbase, const Hash& key, const Hash& value) {
  Hash prev = GetState(dbase, key);
  // Writing the current value leaves no journal entry and no dirty slot.
  if (prev == value) return;
  auto e = std::make_unique<storageChange>();
  e->account = address_;
  e->key = key;
  e->prevalue = prev;
  db->journal->append(std::move(e));
  setState(key, value);
}

stateObject::TraceResult stateObject::TraceState(Database& dbase, const Hash& key, std::vector<Bytes> tracer) {
  TraceResult out;
  // Reads the trie directly, past the slot maps and the snapshot, so unwritten changes are not
  // seen. The value returned is the stored encoding, not a decoded slot.
  auto tr = getTrie(dbase);
  if (!tr.ok()) {
    out.err = tr.error();
    return out;
  }
  // The trie outlives this call but records into the local result, so the tracer has to be
  // detached before returning, or the trie would keep a dangling pointer.
  out.trace = std::move(tracer);
  (*tr)->SetNodeTracer(&out.trace);
  auto v = (*tr)->TryGet(std::span<const uint8_t>(key.data(), key.size()));
  (*tr)->SetNodeTracer(nullptr);
  if (v.ok()) {
    out.value = std::move(*v);
  } else {
    out.err = v.error();
  }
  return out;
}

void stateObject::AddBalance(const BigInt& amount) {
  if (isZero(amount)) {
    // Adding zero to an empty account still counts as touching it, which the journal must know
    // about. Other accounts are left alone.
    if (empty()) touch();
    return;
  }
  SetBalance(*data.Balance + amount);
}

void stateObject::SubBalance(const BigInt& amount) {
  if (isZero(amount)) return;
  SetBalance(*data.Balance - amount);
}

void stateObject::SetBalance(const BigInt& amount) {
  auto e = std::make_unique<balanceChange>();
  e->account = address_;
  e->prev = *data.Balance;
  db->journal->append(std::move(e));
  setBalance(amount);
}

void stateObject::SetNonce(uint64_t nonce) {
  auto e = std::make_unique<nonceChange>();
  e->account = address_;
  e->prev = data.Nonce;
  db->journal->append(std::move(e));
  setNonce(nonce);
}

void stateObject::SetCode(const Hash& codeHash, Bytes c) {
  auto e = std::make_unique<codeChange>();
  e->account = address_;
  // Must run before setCode: Code looks up the old code by the current hash, loading it if needed,
  // so that the entry can restore both.
  e->prevcode = Code(*db->db_);
  e->prevhash = data.CodeHash;
  db->journal->append(std::move(e));
  setCode(codeHash, std::move(c));
}

// An absent c is accepted, so the result Code gives for an account without code can be put back as
// it was.
void stateObject::setCode(const Hash& codeHash, std::optional<Bytes> c) {
  code = std::move(c);
  data.CodeHash = codeHash.Bytes();
  dirtyCode = true;
}

const std::optional<Bytes>& stateObject::Code(Database& dbase) {
  if (code) return code;
  if (data.CodeHash == emptyCodeHash()) return code;
  auto c = dbase.ContractCode(addrHash, common::BytesToHash(data.CodeHash));
  // After a failure code stays unset, so the caller sees no code, the error is recorded and the
  // next call tries again.
  if (!c.ok()) {
    setError(Error::Text(Sprintf("can't load code hash %x: %v", data.CodeHash, c.error().text())));
    code.reset();
    return code;
  }
  code = std::move(*c);
  return code;
}

int stateObject::CodeSize(Database& dbase) {
  if (code) return static_cast<int>(code->size());
  if (data.CodeHash == emptyCodeHash()) return 0;
  // Asks only for the size and does not load or cache the code itself.
  auto n = dbase.ContractCodeSize(addrHash, common::BytesToHash(data.CodeHash));
  if (!n.ok()) {
    setError(Error::Text(Sprintf("can't load code size %x: %v", data.CodeHash, n.error().text())));
    return 0;
  }
  return *n;
}

void stateObject::touch() {
  auto e = std::make_unique<touchChange>();
  e->account = address_;
  db->journal->append(std::move(e));
  // For this one address the journal is also marked directly, in addition to the entry just
  // appended.
  if (address_ == ripemd()) db->journal->dirty(address_);
}

ObjectPtr stateObject::deepCopy(StateDB* owner) const {
  auto o = newObject(owner, address_, data);
  // The trie is changed in place by writes, so the copy needs its own. The slot maps below are
  // copied by value.
  if (trie) o->trie = owner->db_->CopyTrie(*trie);
  o->code = code;
  o->dirtyStorage = dirtyStorage;
  o->originStorage = originStorage;
  o->pendingStorage = pendingStorage;
  o->suicided = suicided;
  o->dirtyCode = dirtyCode;
  o->deleted = deleted;
  // A failed read stays with every copy, so a state built on it never commits.
  o->dbErr = dbErr;
  return o;
}

// ---------------------------------------------------------------- finalisation

void stateObject::finalise(bool prefetch) {
  std::vector<Bytes> slotsToPrefetch;
  slotsToPrefetch.reserve(dirtyStorage.size());
  for (const auto& [key, value] : dirtyStorage) {
    pendingStorage[key] = value;
    // Only slots that differ from the stored value will reach the trie. A slot that went from 5 to
    // 7 and back to 5 is not prefetched.
    if (value != lookup(originStorage, key)) slotsToPrefetch.push_back(key.Bytes());
  }
  if (db->prefetcher && prefetch && !slotsToPrefetch.empty() && data.Root != emptyRoot()) {
    db->prefetcher->prefetch(addrHash, data.Root, slotsToPrefetch);
  }
  if (!dirtyStorage.empty()) dirtyStorage = Storage{};
}

Result<Trie*> stateObject::updateTrie(Database& dbase) {
  finalise(false);
  // With nothing pending this returns the trie as it is, possibly null. updateRoot and commitTrie
  // take null to mean that the storage root is unchanged.
  if (pendingStorage.empty()) return trie.get();
  auto tr = getTrie(dbase);
  if (!tr.ok()) {
    setError(tr.error());
    return tr.error();
  }
  Trie* t = *tr;
  snapshot::StorageMap* storage = nullptr;
  std::vector<Bytes> usedStorage;
  usedStorage.reserve(pendingStorage.size());
  for (const auto& [key, value] : pendingStorage) {
    if (value == lookup(originStorage, key)) continue;
    originStorage[key] = value;
    std::span<const uint8_t> kb(key.data(), key.size());
    Bytes v;
    if (value == Hash{}) {
      if (auto err = t->TryDelete(kb)) {
        setError(err);
        return err;
      }
      db->StorageDeleted++;
    } else {
      v = encodeSlot(value);
      if (auto err = t->TryUpdate(kb, v)) {
        setError(err);
        return err;
      }
      db->StorageUpdated++;
    }
    // For a deleted slot v is still empty, which is how the snapshot records a cleared slot. The
    // account's map is created only once a slot has really changed.
    if (db->snap) {
      if (storage == nullptr) storage = &db->snapStorage[addrHash];
      (*storage)[crypto::HashData(db->hasher, kb)] = v;
    }
    usedStorage.push_back(key.Bytes());
  }
  // data.Root is still the root from before these writes, the one the prefetcher was given in
  // finalise.
  if (db->prefetcher) db->prefetcher->used(addrHash, data.Root, usedStorage);
  if (!pendingStorage.empty()) pendingStorage = Storage{};
  return t;
}

void stateObject::updateRoot(Database& dbase) {
  auto tr = updateTrie(dbase);
  if (!tr.ok()) {
    setError(Error::Text(Sprintf("updateRoot (%x) error: %v", address_.Bytes(), tr.error().text())));
    return;
  }
  if (*tr == nullptr) return;
  data.Root = (*tr)->Hash();
}

Result<std::shared_ptr<trie::NodeSet>> stateObject::commitTrie(Database& dbase) {
  auto tr = updateTrie(dbase);
  if (!tr.ok()) return tr.error();
  // An earlier failed read returned zero to its caller, so values computed from it may be wrong
  // even though the trie update went through. Nothing is committed then.
  if (dbErr) return dbErr;
  if (*tr == nullptr) return std::shared_ptr<trie::NodeSet>();
  auto res = (*tr)->Commit(false);
  if (!res.ok()) return res.error();
  data.Root = res->root;
  return res->nodes;
}

Bytes ProoforValue(ByteView stateHash, ByteView key, ByteView value) {
  // The layout is SHA-256(stateHash, key) followed by the value, so a 2-byte value gives 34 bytes.
  // The value is not part of the digest.
  Bytes out(32 + value.size());
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(c, stateHash.data(), stateHash.size()) == 1 &&
                  EVP_DigestUpdate(c, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(c, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(c);
  util::assert::Should(ok, "SHA-256 of a proof prefix failed");
  std::copy(value.begin(), value.end(), out.begin() + 32);
  return out;
}

Bytes GetProoforValue(ByteView value) {
  if (value.size() < 32) {
    util::assert::Should(false, "proof-prefixed value shorter than 32 bytes");
    return {};
  }
  return Bytes(value.begin() + 32, value.end());
}

Trie* stateObject::updateTrieProofor(Database& dbase, ByteView stateHash, std::vector<Bytes>* replacedNodes) {
  auto tr = getTrie(dbase);
  if (!tr.ok()) {
    setError(tr.error());
    return nullptr;
  }
  Trie* t = *tr;
  t->SetReplacedNodes(replacedNodes);
  Storage dirty;
  // Takes the dirty slots directly, without finalise: pendingStorage, originStorage, the snapshot
  // and the counters are not updated. The swap also leaves dirtyStorage empty.
  dirty.swap(dirtyStorage);
  for (const auto& [key, value] : dirty) {
    std::span<const uint8_t> kb(key.data(), key.size());
    Error err;
    if (value == Hash{}) {
      err = t->TryDelete(kb);
    } else {
      err = t->TryUpdate(kb, ProoforValue(stateHash, kb, encodeSlot(value)));
    }
    // The loop goes on after a failure; dbErr keeps the first one, and CommitTrieProofor checks
    // it.
    setError(err);
  }
  t->SetReplacedNodes(nullptr);
  return t;
}

Result<std::shared_ptr<trie::NodeSet>> stateObject::CommitTrieProofor(Database& dbase, ByteView stateHash,
                                                                      std::vector<Bytes>* replacedNodes) {
  Trie* t = updateTrieProofor(dbase, stateHash, replacedNodes);
  // This has to come before t is used: t is null when the trie could not be opened, and dbErr is
  // set in that case.
  if (dbErr) return dbErr;
  auto res = t->Commit(false);
  if (!res.ok()) return res.error();
  data.Root = res->root;
  return res->nodes;
}

// Keeps just the node values in the order they arrive; the key is dropped.
Error proofList::Put(ByteView, ByteView value) {
  list.emplace_back(value.begin(), value.end());
  return {};
}

Error proofList::Delete(ByteView) {
  util::assert::Should(false, "not supported");
  return Error::Text("not supported");
}

}  // namespace qc::vmengine::evmengine::evm::core::state
