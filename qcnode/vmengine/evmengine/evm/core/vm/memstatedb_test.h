// An in-memory StateDB for the EVM's tests and benchmarks: accounts, code,
// storage with committed values, transient storage, refunds, logs,
// preimages, access list and self-destruct marks, undone through a journal
// of inverse steps; plus a native coin store with the hooks that move it.
// The journal's steps are records (no closures), its first kInlineUndo in
// place, so a fresh state's first steps allocate nothing; a step that adds
// nothing (a zero amount added or taken) is not recorded.
#pragma once

#include <array>

#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::vm::testutil {

struct AddrHash {
  size_t operator()(const Address& a) const noexcept {
    size_t v;
    std::memcpy(&v, a.data() + 16, sizeof(v));
    return v;
  }
};
// Address equality word by word (std::array's operator== calls memcmp).
struct AddrEq {
  bool operator()(const Address& a, const Address& b) const noexcept {
    uint64_t x[3], y[3];
    static_assert(sizeof(x) == sizeof(Address));
    std::memcpy(x, a.data(), sizeof(x));
    std::memcpy(y, b.data(), sizeof(y));
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2])) == 0;
  }
};

class MemStateDB;

// One inverse step of the journal: what to put back, by kind.
struct MemUndo {
  enum Kind : uint8_t {
    kEraseAccount,     // addr was created
    kEraseAccessAddr,  // addr was added to the access list
    kBalance,          // addr's balance was big
    kPopLog,
    kErasePreimage,    // hash was added
    kRefund,           // the refund was u
    kEraseAccessSlot,  // (addr, hash) was added to the access list
    kNonce,            // addr's nonce was u
    kStorage,          // addr's slot hash held key (flag), or was absent
    kTransient,        // addr's transient slot hash held key
    kSuicide,          // addr's mark was flag and balance big
    kOther,            // other(state) puts it back
  };
  Kind kind = kOther;
  bool flag = false;
  Address addr{};
  Hash hash{};
  Hash key{};
  uint64_t u = 0;
  BigInt big;
  std::function<void(MemStateDB&)> other;
};

// The journal's steps: the first kInlineUndo in place, the rest on the heap.
class MemUndoLog {
 public:
  static constexpr size_t kInlineUndo = 8;
  MemUndoLog() = default;
  MemUndoLog(const MemUndoLog& o) { *this = o; }
  MemUndoLog& operator=(const MemUndoLog& o) {
    if (this == &o) return *this;
    clear();
    for (size_t i = 0; i < o.size(); ++i) push() = o[i];
    return *this;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  MemUndo& operator[](size_t i) { return i < kInlineUndo ? first_[i] : rest_[i - kInlineUndo]; }
  const MemUndo& operator[](size_t i) const { return i < kInlineUndo ? first_[i] : rest_[i - kInlineUndo]; }
  // A new last step, its fields as the step before in that place left them
  // (the caller sets those its kind reads).
  MemUndo& push() {
    if (n_ < kInlineUndo) return first_[n_++];
    ++n_;
    return rest_.emplace_back();
  }
  MemUndo& back() { return (*this)[n_ - 1]; }
  void pop_back() {
    if (n_ > kInlineUndo) {
      rest_.pop_back();
    } else {
      first_[n_ - 1].other = nullptr;
    }
    --n_;
  }
  void clear() {
    while (n_ > 0) pop_back();
  }

 private:
  std::array<MemUndo, kInlineUndo> first_;
  std::vector<MemUndo> rest_;
  size_t n_ = 0;
};

class MemStateDB : public StateDB {
 public:
  struct Account {
    BigInt balance;  // zero, with no limb allocated
    uint64_t nonce = 0;
    Bytes code;
    Hash codeHash{};
    std::map<Hash, Hash> storage;
    bool suicided = false;
  };

  std::unordered_map<Address, Account, AddrHash, AddrEq> accounts;
  std::map<std::pair<Address, Hash>, Hash> committed;  // values at the start of the transaction
  std::map<std::pair<Address, Hash>, Hash> transient;
  std::vector<types::Log> logs;
  std::map<Hash, Bytes> preimages;
  std::set<Address> accessAddrs;
  std::set<std::pair<Address, Hash>> accessSlots;
  uint64_t refund = 0;
  int64_t AccessReadCount = 0;
  int64_t AccessWriteCount = 0;
  MemUndoLog journal;

  MemUndo& record(MemUndo::Kind kind, const Address& addr) {
    MemUndo& u = journal.push();
    u.kind = kind;
    u.addr = addr;
    return u;
  }
  void undo(MemUndo& u) {
    switch (u.kind) {
      case MemUndo::kEraseAccount:
        accounts.erase(u.addr);
        break;
      case MemUndo::kEraseAccessAddr:
        accessAddrs.erase(u.addr);
        break;
      case MemUndo::kBalance:
        if (auto* a = get(u.addr)) a->balance = u.big;
        break;
      case MemUndo::kPopLog:
        logs.pop_back();
        break;
      case MemUndo::kErasePreimage:
        preimages.erase(u.hash);
        break;
      case MemUndo::kRefund:
        refund = u.u;
        break;
      case MemUndo::kEraseAccessSlot:
        accessSlots.erase({u.addr, u.hash});
        break;
      case MemUndo::kNonce:
        if (auto* a = get(u.addr)) a->nonce = u.u;
        break;
      case MemUndo::kStorage:
        if (auto* a = get(u.addr)) {
          if (u.flag) {
            a->storage[u.hash] = u.key;
          } else {
            a->storage.erase(u.hash);
          }
        }
        break;
      case MemUndo::kTransient:
        transient[{u.addr, u.hash}] = u.key;
        break;
      case MemUndo::kSuicide:
        if (auto* x = get(u.addr)) {
          x->suicided = u.flag;
          x->balance = u.big;
        }
        break;
      case MemUndo::kOther:
        u.other(*this);
        break;
    }
  }

  Account* get(const Address& a) {
    auto it = accounts.find(a);
    return it == accounts.end() ? nullptr : &it->second;
  }
  Account& getOrNew(const Address& a) {
    auto [it, made] = accounts.try_emplace(a);
    if (made) {
      record(MemUndo::kEraseAccount, a);
      it->second.codeHash = emptyCodeHash();
    }
    return it->second;
  }
  // Sets code directly (test set-up, not journalled).
  void Deploy(const Address& a, Bytes code) {
    auto& acc = accounts[a];
    acc.codeHash = crypto::Keccak256Hash(std::span<const uint8_t>(code));
    acc.code = std::move(code);
  }

  void AddAddressToAccessList(const Address& addr) override {
    if (accessAddrs.insert(addr).second) record(MemUndo::kEraseAccessAddr, addr);
  }
  void AddBalance(const Address& addr, const BigInt& amount) override {
    auto& acc = getOrNew(addr);
    if (common::math::Sign(amount) == 0) return;
    record(MemUndo::kBalance, addr).big = acc.balance;
    acc.balance += amount;
  }
  void AddLog(std::shared_ptr<types::Log> log) override {
    logs.push_back(*log);
    record(MemUndo::kPopLog, Address{});
  }
  void AddPreimage(const Hash& hash, std::span<const uint8_t> preimage) override {
    if (preimages.count(hash)) return;
    preimages[hash] = Bytes(preimage.begin(), preimage.end());
    record(MemUndo::kErasePreimage, Address{}).hash = hash;
  }
  void AddRefund(uint64_t gas) override {
    record(MemUndo::kRefund, Address{}).u = refund;
    refund += gas;
  }
  void AddSlotToAccessList(const Address& addr, const Hash& slot) override {
    AddAddressToAccessList(addr);
    auto k = std::make_pair(addr, slot);
    if (accessSlots.insert(k).second) record(MemUndo::kEraseAccessSlot, addr).hash = slot;
  }
  bool AddressInAccessList(const Address& addr) const override { return accessAddrs.count(addr) != 0; }
  void CreateAccount(const Address& addr) override {
    std::optional<Account> prev;
    if (auto* a = get(addr)) prev = *a;
    Account fresh;
    fresh.codeHash = emptyCodeHash();
    if (prev) fresh.balance = prev->balance;
    accounts[addr] = fresh;
    record(MemUndo::kOther, addr).other = [addr, prev](MemStateDB& s) {
      if (prev) {
        s.accounts[addr] = *prev;
      } else {
        s.accounts.erase(addr);
      }
    };
  }
  bool Empty(const Address& addr) override {
    auto* a = get(addr);
    return !a || (a->nonce == 0 && common::math::Sign(a->balance) == 0 && a->code.empty());
  }
  bool Exist(const Address& addr) override { return get(addr) != nullptr; }
  Error ForEachStorage(const Address& addr, const std::function<bool(const Hash&, const Hash&)>& cb) override {
    if (auto* a = get(addr)) {
      for (const auto& [k, v] : a->storage) {
        if (!cb(k, v)) break;
      }
    }
    return {};
  }
  BigInt GetBalance(const Address& addr) override {
    auto* a = get(addr);
    return a ? a->balance : BigInt(0);
  }
  Bytes GetCode(const Address& addr) override {
    auto* a = get(addr);
    return a ? a->code : Bytes{};
  }
  Hash GetCodeHash(const Address& addr) override {
    auto* a = get(addr);
    return a ? a->codeHash : Hash{};
  }
  int GetCodeSize(const Address& addr) override {
    auto* a = get(addr);
    return a ? static_cast<int>(a->code.size()) : 0;
  }
  Hash GetCommittedState(const Address& addr, const Hash& key) override {
    auto it = committed.find({addr, key});
    return it == committed.end() ? Hash{} : it->second;
  }
  uint64_t GetNonce(const Address& addr) override {
    auto* a = get(addr);
    return a ? a->nonce : 0;
  }
  uint64_t GetRefund() const override { return refund; }
  Hash GetState(const Address& addr, const Hash& key) override {
    auto* a = get(addr);
    if (!a) return Hash{};
    auto it = a->storage.find(key);
    return it == a->storage.end() ? Hash{} : it->second;
  }
  Hash GetTransientState(const Address& addr, const Hash& key) const override {
    auto it = transient.find({addr, key});
    return it == transient.end() ? Hash{} : it->second;
  }
  bool HasSuicided(const Address& addr) override {
    auto* a = get(addr);
    return a && a->suicided;
  }
  void IncAccessReadCount() override { ++AccessReadCount; }
  void IncAccessWriteCount() override { ++AccessWriteCount; }
  void Prepare(const params::Rules& rules, const Address& sender, const Address& coinbase,
               const std::optional<Address>& dest, const std::vector<Address>& precompiles,
               const types::AccessList& txAccesses) override {
    if (rules.IsBerlin) {
      accessAddrs.clear();
      accessSlots.clear();
      accessAddrs.insert(sender);
      if (dest) accessAddrs.insert(*dest);
      for (const auto& p : precompiles) accessAddrs.insert(p);
      for (const auto& t : txAccesses) {
        accessAddrs.insert(t.Address_);
        for (const auto& k : t.StorageKeys) accessSlots.insert({t.Address_, k});
      }
      if (rules.IsShanghai) accessAddrs.insert(coinbase);
    }
    transient.clear();
  }
  void RevertToSnapshot(int revid) override {
    while (static_cast<int>(journal.size()) > revid) {
      undo(journal.back());
      journal.pop_back();
    }
  }
  void SetCode(const Address& addr, Bytes code) override {
    auto& acc = getOrNew(addr);
    Bytes prev = acc.code;
    Hash prevHash = acc.codeHash;
    acc.codeHash = crypto::Keccak256Hash(std::span<const uint8_t>(code));
    acc.code = std::move(code);
    record(MemUndo::kOther, addr).other = [addr, prev, prevHash](MemStateDB& s) {
      if (auto* a = s.get(addr)) {
        a->code = prev;
        a->codeHash = prevHash;
      }
    };
  }
  void SetNonce(const Address& addr, uint64_t nonce) override {
    auto& acc = getOrNew(addr);
    record(MemUndo::kNonce, addr).u = acc.nonce;
    acc.nonce = nonce;
  }
  void SetState(const Address& addr, const Hash& key, const Hash& value) override {
    auto& acc = getOrNew(addr);
    auto it = acc.storage.find(key);
    MemUndo& u = record(MemUndo::kStorage, addr);
    u.hash = key;
    u.flag = it != acc.storage.end();
    if (u.flag) u.key = it->second;
    acc.storage[key] = value;
  }
  void SetTransientState(const Address& addr, const Hash& key, const Hash& value) override {
    MemUndo& u = record(MemUndo::kTransient, addr);
    u.hash = key;
    u.key = GetTransientState(addr, key);
    transient[{addr, key}] = value;
  }
  std::pair<bool, bool> SlotInAccessList(const Address& addr, const Hash& slot) const override {
    return {accessAddrs.count(addr) != 0, accessSlots.count({addr, slot}) != 0};
  }
  int Snapshot() override { return static_cast<int>(journal.size()); }
  void SubBalance(const Address& addr, const BigInt& amount) override {
    auto& acc = getOrNew(addr);
    if (common::math::Sign(amount) == 0) return;
    record(MemUndo::kBalance, addr).big = acc.balance;
    acc.balance -= amount;
  }
  void SubRefund(uint64_t gas) override {
    record(MemUndo::kRefund, Address{}).u = refund;
    refund -= gas;
  }
  bool Suicide(const Address& addr) override {
    auto* a = get(addr);
    if (!a) return false;
    MemUndo& u = record(MemUndo::kSuicide, addr);
    u.flag = a->suicided;
    u.big = a->balance;
    a->suicided = true;
    a->balance = 0;
    return true;
  }
};

// The native coin store of the hooks: balances outside the EVM state.
struct CoinStore {
  std::map<Address, BigInt> coins;
  BigInt of(const Address& a) const {
    auto it = coins.find(a);
    return it == coins.end() ? BigInt(0) : it->second;
  }
};

// A block context whose coin hooks move coins in `store` (the EVM state's
// balances stay as they are), as the VM engine's hooks do.
inline BlockContext NativeBlockContext(CoinStore& store) {
  BlockContext ctx;
  ctx.CanTransfer = [&store](StateDB&, const Address& a, const BigInt& v) {
    return common::math::Sign(v) == 0 || store.of(a) >= v;
  };
  ctx.Transfer = [&store](StateDB&, const Address& from, const Address& to, const BigInt& v) {
    if (common::math::Sign(v) == 0) return;
    store.coins[from] = store.of(from) - v;
    store.coins[to] = store.of(to) + v;
  };
  ctx.GetHash = [](uint64_t) { return Hash{}; };
  ctx.GetBalance = [&store](StateDB&, const Address& a) -> Result<BigInt> { return store.of(a); };
  ctx.BlockNumber = 1;
  ctx.Difficulty = 1;
  ctx.GasLimit = 1000000;
  return ctx;
}

// A block context whose coin hooks move the EVM state's balances.
inline BlockContext StateBlockContext() {
  BlockContext ctx;
  ctx.CanTransfer = [](StateDB& st, const Address& a, const BigInt& v) { return st.GetBalance(a) >= v; };
  ctx.Transfer = [](StateDB& st, const Address& from, const Address& to, const BigInt& v) {
    st.SubBalance(from, v);
    st.AddBalance(to, v);
  };
  ctx.GetHash = [](uint64_t n) {
    Hash h{};
    h[31] = static_cast<uint8_t>(n);
    h[0] = 0xbb;
    return h;
  };
  ctx.BlockNumber = 1;
  ctx.Difficulty = 1;
  ctx.GasLimit = 1000000000;
  return ctx;
}

// The rules the VM engine runs with: Istanbul, chain id 1.
inline params::Rules IstanbulRules() {
  params::Rules r;
  r.ChainID = 1;
  r.IsHomestead = r.IsEIP150 = r.IsEIP155 = r.IsEIP158 = true;
  r.IsByzantium = r.IsConstantinople = r.IsIstanbul = true;
  return r;
}

inline params::ChainConfig ChainID1Config() {
  params::ChainConfig c;
  c.ChainID = BigInt(1);
  return c;
}

inline Address Addr(uint8_t last, uint8_t first = 0) {
  Address a{};
  a[23] = last;
  a[0] = first;
  return a;
}

inline Bytes Hex(std::string_view s) { return common::FromHex(s); }

}  // namespace qc::vmengine::evmengine::evm::core::vm::testutil
