// An in-memory StateDB for the EVM's tests and benchmarks: accounts, code,
// storage with committed values, transient storage, refunds, logs,
// preimages, access list and self-destruct marks, undone through a journal
// of inverse steps; plus a native coin store with the hooks that move it.
#pragma once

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

class MemStateDB : public StateDB {
 public:
  struct Account {
    BigInt balance{0};
    uint64_t nonce = 0;
    Bytes code;
    Hash codeHash{};
    std::map<Hash, Hash> storage;
    bool suicided = false;
  };

  std::unordered_map<Address, Account, AddrHash> accounts;
  std::map<std::pair<Address, Hash>, Hash> committed;  // values at the start of the transaction
  std::map<std::pair<Address, Hash>, Hash> transient;
  std::vector<types::Log> logs;
  std::map<Hash, Bytes> preimages;
  std::set<Address> accessAddrs;
  std::set<std::pair<Address, Hash>> accessSlots;
  uint64_t refund = 0;
  int64_t AccessReadCount = 0;
  int64_t AccessWriteCount = 0;
  std::vector<std::function<void()>> journal;

  Account* get(const Address& a) {
    auto it = accounts.find(a);
    return it == accounts.end() ? nullptr : &it->second;
  }
  Account& getOrNew(const Address& a) {
    auto it = accounts.find(a);
    if (it != accounts.end()) return it->second;
    journal.push_back([this, a] { accounts.erase(a); });
    auto& acc = accounts[a];
    acc.codeHash = emptyCodeHash();
    return acc;
  }
  // Sets code directly (test set-up, not journalled).
  void Deploy(const Address& a, Bytes code) {
    auto& acc = accounts[a];
    acc.codeHash = crypto::Keccak256Hash(std::span<const uint8_t>(code));
    acc.code = std::move(code);
  }

  void AddAddressToAccessList(const Address& addr) override {
    if (accessAddrs.insert(addr).second) journal.push_back([this, addr] { accessAddrs.erase(addr); });
  }
  void AddBalance(const Address& addr, const BigInt& amount) override {
    auto& acc = getOrNew(addr);
    BigInt prev = acc.balance;
    acc.balance += amount;
    journal.push_back([this, addr, prev] {
      if (auto* a = get(addr)) a->balance = prev;
    });
  }
  void AddLog(std::shared_ptr<types::Log> log) override {
    logs.push_back(*log);
    journal.push_back([this] { logs.pop_back(); });
  }
  void AddPreimage(const Hash& hash, std::span<const uint8_t> preimage) override {
    if (preimages.count(hash)) return;
    preimages[hash] = Bytes(preimage.begin(), preimage.end());
    journal.push_back([this, hash] { preimages.erase(hash); });
  }
  void AddRefund(uint64_t gas) override {
    uint64_t prev = refund;
    refund += gas;
    journal.push_back([this, prev] { refund = prev; });
  }
  void AddSlotToAccessList(const Address& addr, const Hash& slot) override {
    AddAddressToAccessList(addr);
    auto k = std::make_pair(addr, slot);
    if (accessSlots.insert(k).second) journal.push_back([this, k] { accessSlots.erase(k); });
  }
  bool AddressInAccessList(const Address& addr) const override { return accessAddrs.count(addr) != 0; }
  void CreateAccount(const Address& addr) override {
    std::optional<Account> prev;
    if (auto* a = get(addr)) prev = *a;
    Account fresh;
    fresh.codeHash = emptyCodeHash();
    if (prev) fresh.balance = prev->balance;
    accounts[addr] = fresh;
    journal.push_back([this, addr, prev] {
      if (prev) {
        accounts[addr] = *prev;
      } else {
        accounts.erase(addr);
      }
    });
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
      auto f = std::move(journal.back());
      journal.pop_back();
      f();
    }
  }
  void SetCode(const Address& addr, Bytes code) override {
    auto& acc = getOrNew(addr);
    Bytes prev = acc.code;
    Hash prevHash = acc.codeHash;
    acc.codeHash = crypto::Keccak256Hash(std::span<const uint8_t>(code));
    acc.code = std::move(code);
    journal.push_back([this, addr, prev, prevHash] {
      if (auto* a = get(addr)) {
        a->code = prev;
        a->codeHash = prevHash;
      }
    });
  }
  void SetNonce(const Address& addr, uint64_t nonce) override {
    auto& acc = getOrNew(addr);
    uint64_t prev = acc.nonce;
    acc.nonce = nonce;
    journal.push_back([this, addr, prev] {
      if (auto* a = get(addr)) a->nonce = prev;
    });
  }
  void SetState(const Address& addr, const Hash& key, const Hash& value) override {
    auto& acc = getOrNew(addr);
    auto it = acc.storage.find(key);
    std::optional<Hash> prev;
    if (it != acc.storage.end()) prev = it->second;
    acc.storage[key] = value;
    journal.push_back([this, addr, key, prev] {
      if (auto* a = get(addr)) {
        if (prev) {
          a->storage[key] = *prev;
        } else {
          a->storage.erase(key);
        }
      }
    });
  }
  void SetTransientState(const Address& addr, const Hash& key, const Hash& value) override {
    auto k = std::make_pair(addr, key);
    Hash prev = GetTransientState(addr, key);
    transient[k] = value;
    journal.push_back([this, k, prev] { transient[k] = prev; });
  }
  std::pair<bool, bool> SlotInAccessList(const Address& addr, const Hash& slot) const override {
    return {accessAddrs.count(addr) != 0, accessSlots.count({addr, slot}) != 0};
  }
  int Snapshot() override { return static_cast<int>(journal.size()); }
  void SubBalance(const Address& addr, const BigInt& amount) override {
    auto& acc = getOrNew(addr);
    BigInt prev = acc.balance;
    acc.balance -= amount;
    journal.push_back([this, addr, prev] {
      if (auto* a = get(addr)) a->balance = prev;
    });
  }
  void SubRefund(uint64_t gas) override {
    uint64_t prev = refund;
    refund -= gas;
    journal.push_back([this, prev] { refund = prev; });
  }
  bool Suicide(const Address& addr) override {
    auto* a = get(addr);
    if (!a) return false;
    bool prevMark = a->suicided;
    BigInt prevBal = a->balance;
    a->suicided = true;
    a->balance = 0;
    journal.push_back([this, addr, prevMark, prevBal] {
      if (auto* x = get(addr)) {
        x->suicided = prevMark;
        x->balance = prevBal;
      }
    });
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
