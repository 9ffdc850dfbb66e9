// Test support of account sync: stand-ins for the ledger core, the receive
// lists and the held-account chain, a node (accounts on memory stores with
// its sync operations) and signed transaction chains.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/sync/syncdata.h"
#include "types/core/flexkey.h"
#include "types/tx/tx.h"
#include "types/tx/txfields.h"
#include "types/tx/txopening.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::Bytes;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;
using types::TxData;
using types::TxHeight;
using types::TxPtr;

// Deterministic bytes for key generation (a counter pattern).
class SyncSeedReader final : public crypto::rand::IReader {
 public:
  explicit SyncSeedReader(uint8_t seed) : next_(seed) {}
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    err = Error();
    for (auto& b : buf) b = static_cast<uint8_t>(next_++ * 31 + 7);
    return buf.size();
  }

 private:
  uint8_t next_;
};

inline types::FlexKeyPair SyncKey(uint8_t seed) {
  SyncSeedReader r(seed);
  return *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &r);
}

// The ledger core: round-state hashes from a table, signatures checked for
// real with the key the transaction carries (opening kinds) or the
// account's key at the round; an account of a keyless class takes a
// transaction without a signature, as the ledger's check does.
class SyncFakeCore : public sync::ISyncLedger {
 public:
  explicit SyncFakeCore(store::AccountsStorage& st) : st(st) {}
  RoundNum SetRound() const override { return setRound; }
  std::pair<RoundNum, RoundNum> RoundStateSpan() const override { return span; }
  std::optional<Digest> GetRSAccountHash(RoundNum r) const override {
    auto it = rsHash.find(r);
    if (it == rsHash.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::pair<RoundNum, Digest>> ValidatedRoundStateAt(RoundNum r) const override {
    auto it = validated.find(r);
    if (it == validated.end()) return std::nullopt;
    return it->second;
  }
  Error verifyTxSign(const account::AccountPtr& account, const TxData& tx, RoundNum round) override {
    ++signChecks;
    const types::FlexSignature* sig = tx.GetSignature();
    if (!sig || sig->alg == 0) {
      if (account && types::IsKeylessAccountClass(account->Class())) return {};
      return Error::Text("invalid tx sign");
    }
    std::optional<types::FlexPublicKey> key;
    if (tx.Type == types::TX_OPEN_ACCOUNT || tx.Type == types::TX_GENESIS_ACCOUNT) {
      auto [k, b] = types::GetKeyFromTx(&tx);
      (void)b;
      if (k) key = *k;
    } else if (account) {
      key = std::get<0>(account->getPublicKeyInfo(round, st));
    }
    if (!key || key->alg == 0) return util::cerrors::Newf(util::cerrors::E_InvalidAccount, "invalid account");
    Result<Digest> h = types::calculateTxHash(tx, false);
    if (!h.ok()) return h.error();
    if (!key->Verify(types::ByteView(h->data(), h->size()), *sig)) return Error::Text("invalid tx sign");
    return {};
  }
  std::map<Address, RoundNum>& BecomeHostRecord() override { return bhr; }
  Error storeBecomeHostRecord() override {
    ++bhrStores;
    return {};
  }
  TxPtr isAccountEmigrating(const account::AccountPtr& a, RoundNum) override {
    auto it = emigrating.find(a->addr);
    return it == emigrating.end() ? nullptr : it->second;
  }
  Error AddAFPendingAddr(const Address& a) override {
    afPending.push_back(a);
    return {};
  }
  void RecordContractAddress(const account::AccountPtr& a) override { contracts.push_back(a->addr); }

  store::AccountsStorage& st;
  RoundNum setRound = 0;
  std::pair<RoundNum, RoundNum> span{0, 0};
  std::map<RoundNum, Digest> rsHash;
  std::map<RoundNum, std::pair<RoundNum, Digest>> validated;
  std::map<Address, RoundNum> bhr;
  int bhrStores = 0;
  int signChecks = 0;
  std::map<Address, TxPtr> emigrating;
  std::vector<Address> afPending, contracts;
};

class SyncFakeRecv : public sync::ISyncRecvInfo {
 public:
  bool RemoveTx(const Address& a, const TxPtr& tx, RoundNum) override {
    removed.emplace_back(a, tx);
    return true;
  }
  bool MontRemoveTx(const Address& a, const TxPtr& tx) override {
    montRemoved.emplace_back(a, tx);
    return true;
  }
  std::tuple<Address, TxPtr, Error> GetSourceTxLead(const Address&, const TxPtr&) override {
    return {Address{}, nullptr, Error::Text("txOwner is nil")};
  }
  std::vector<std::pair<Address, TxPtr>> removed, montRemoved;
};

// The held-account chain: held transactions by address and height.
class SyncFakeHold : public sync::IHoldTxChain {
 public:
  Address Host() const override { return host; }
  bool IsLocalShard(ShardNum s) const override { return s == 0; }
  types::IEventProc* EventProc() override { return nullptr; }
  bool Holds(const Address& a) const override { return held.count(a) > 0; }
  TxHeight HeldTopHeight(const Address& a) const override {
    auto it = held.find(a);
    if (it == held.end() || it->second.empty()) return -1;
    return it->second.rbegin()->first;
  }
  TxPtr HeldTx(const Address& a, TxHeight h) const override {
    auto it = held.find(a);
    if (it == held.end()) return nullptr;
    auto t = it->second.find(h);
    return t == it->second.end() ? nullptr : t->second;
  }
  Error AddAccount(const Address& a, RoundNum) override {
    if (held.count(a)) return Error::Text("already existing account");
    held[a];
    return {};
  }
  Error RemoveAccount(const Address& a) override {
    held.erase(a);
    return {};
  }
  Error RemoveAccountTxFrom(const Address& a, TxHeight h) override {
    auto it = held.find(a);
    if (it == held.end()) return util::cerrors::New(util::cerrors::E_NoAccount);
    it->second.erase(it->second.lower_bound(h), it->second.end());
    return {};
  }
  Error InsertAccountTx(const Address& a, const TxPtr& tx) override {
    auto it = held.find(a);
    if (it == held.end()) return util::cerrors::New(util::cerrors::E_NoAccount);
    it->second[tx->Height] = tx;
    return {};
  }
  Address host{};
  std::map<Address, std::map<TxHeight, TxPtr>> held;
};

// One node: accounts on memory stores and its sync operations.
struct SyncNode {
  SyncNode() : core(env.st), sync(*env.accounts, core, recv, hold) {}
  account::Accounts& acc() { return *env.accounts; }
  Digest RootAt(RoundNum r) {
    auto s = acc().GetAccountsSnapshot(r);
    EXPECT_TRUE(s);
    return s ? s->GetRootHash() : Digest{};
  }
  AccountsEnv env;
  SyncFakeCore core;
  SyncFakeRecv recv;
  SyncFakeHold hold;
  sync::AccountSync sync;
};

// Signs with the key pair over the unsigned hash.
inline void SyncSign(types::TxData& tx, const types::FlexKeyPair& k) {
  tx.ClearHashCache();
  Result<Digest> h = types::calculateTxHash(tx, false);
  ASSERT_TRUE(h.ok());
  Result<types::FlexSignature> s = k.sk.Sign(types::ByteView(h->data(), h->size()));
  ASSERT_TRUE(s.ok());
  *tx.GetSignature() = *s;
  tx.ClearHashCache();
}

// Signed transactions of one account, built in chain order; the same
// records can be pushed onto the account of several nodes.
struct SignedChain {
  Address addr{};
  types::FlexKeyPair key = SyncKey(1);
  Digest prev{};
  TxHeight height = 0;
  std::vector<TxPtr> txs;

  TxPtr Link(const TxPtr& t, RoundNum round, bool sign = true) {
    t->Round = round;
    t->Height = height++;
    t->PrevLink = prev;
    if (sign) SyncSign(*t, key);
    t->ClearHashCache();
    prev = LinkHash(*t);
    txs.push_back(t);
    return t;
  }
  TxPtr Open(RoundNum round) {
    auto t = std::make_shared<types::TxOpenAccount>();
    t->Type = types::TX_OPEN_ACCOUNT;
    t->Addr = addr;
    t->Host = addr;
    t->Balance = types::CurrencyFromI64(100);
    t->Key = key.pk;
    t->ValidateKey[0] = 2;
    return Link(t, round);
  }
  TxPtr Transfer(RoundNum round, int64_t balance, bool sign = true) {
    auto t = std::make_shared<types::TxTransferCoin>();
    t->Type = types::TX_TRANSFER_COIN;
    t->Target = Addr(200);
    t->Amount = types::CurrencyFromI64(1);
    t->Balance = types::CurrencyFromI64(balance);
    return Link(t, round, sign);
  }
  // The first transaction of the chain, of a kind that opens one: a
  // genesis transaction or an opening carrying the chain's key (signed
  // with it), or an opening by activation (unsigned) naming the account.
  TxPtr Opening(types::TxType kind, RoundNum round) {
    switch (kind) {
      case types::TX_GENESIS_ACCOUNT: {
        auto t = std::make_shared<types::TxGenesisAccount>();
        t->Type = kind;
        t->Addr = addr;
        t->Balance = types::CurrencyFromI64(100);
        t->Key = key.pk;
        return Link(t, round);
      }
      case types::TX_OPEN_ACCOUNT:
        return Open(round);
      case types::TX_ACTIVATE_OPEN_SA: {
        auto t = std::make_shared<types::TxActivateOpenSynthAccount>();
        t->Type = kind;
        t->Addr = addr;
        return Link(t, round, false);
      }
      case types::TX_ACTIVATE_OPEN_VME: {
        auto t = std::make_shared<types::TxActivateOpenVmEngine>();
        t->Type = kind;
        t->SysId = addr;
        t->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
        return Link(t, round, false);
      }
      case types::TX_ACTIVATE_OPEN_CONTRACT: {
        auto t = std::make_shared<types::TxActivateOpenContract>();
        t->Type = kind;
        t->Addr = addr;
        return Link(t, round, false);
      }
      default:
        ADD_FAILURE() << "kind " << int(kind) << " opens no chain";
        return nullptr;
    }
  }
  // A block of the engine whose chain this is (unsigned).
  TxPtr EngineBlock(RoundNum round, int64_t blockHeight) {
    auto t = std::make_shared<types::TxVmEngineBlock>();
    t->Type = types::TX_VME_BLOCK;
    t->Block.Height = blockHeight;
    return Link(t, round, false);
  }
  TxPtr BecomeHost(RoundNum round) {
    auto t = std::make_shared<types::TxBecomeHost>();
    t->Type = types::TX_BECOME_HOST;
    t->Balance = types::CurrencyFromI64(7);
    t->ValidateKey[0] = 3;
    return Link(t, round);
  }
};

// A copy of the chain positioned at height h (the transactions below kept).
inline SignedChain SyncFork(const SignedChain& c, TxHeight h) {
  SignedChain f = c;
  f.txs.resize(static_cast<size_t>(h));
  f.height = h;
  f.prev = h > 0 ? LinkHash(*c.txs[static_cast<size_t>(h - 1)]) : Digest{};
  return f;
}

// Stores the account (on at onAt) with the first n transactions of the
// chain on a node, each recorded in the round index and marked for the
// trie at its round (as the ledger's push does).
inline account::AccountPtr SyncPutOn(account::Accounts& acc, store::AccountsStorage& st, const SignedChain& c,
                                     RoundNum onAt, size_t count) {
  auto [a, existed] = acc.createAccount(c.addr);
  if (!existed) a->aliveFlags.SetAtPos(account::AF_on, onAt, false);
  for (size_t i = 0; i < count && i < c.txs.size(); ++i) {
    const TxPtr& t = c.txs[i];
    a->updateRoundTxHeight(t->Round, t->Height);
    EXPECT_FALSE(a->pushTx(t, st));
    if (t->Type == types::TX_OPEN_ACCOUNT) {
      a->updateCachedKey(c.key.pk, ShortDigest{}, t->Round + 1, t->Height);
    }
  }
  EXPECT_FALSE(acc.updateAccount(a, onAt));
  for (size_t i = 0; i < count && i < c.txs.size(); ++i)
    EXPECT_FALSE(acc.reconcileMPT(c.txs[i]->Round, 0, {c.addr}, nullptr));
  return a;
}
inline account::AccountPtr SyncPut(SyncNode& n, const SignedChain& c, RoundNum onAt, size_t count) {
  return SyncPutOn(n.acc(), n.env.st, c, onAt, count);
}

// ---------------------------------------------------------------------------
// A pair of nodes for sync end to end.

inline constexpr RoundNum kSyncGoal = 20;
inline constexpr RoundNum kSyncWorld = 30;

template <class T>
T SyncWire(const T& v) {
  types::Buffer w;
  EXPECT_FALSE(v.Write(w));
  Bytes b = w.Take();
  types::BytesReader r(b);
  T back;
  EXPECT_FALSE(back.Read(r));
  EXPECT_EQ(r.Len(), 0);
  return back;
}

// A responder and a requester that agree up to round 5:
//   A: both open at 3 and transfer at 5; the responder goes on at 8 and 12,
//      the requester has its own transfer at 9;
//   B: the same on both; C: only the responder; D: only the requester.
struct SyncPair {
  SyncPair() {
    for (SyncNode* n : {&resp, &req}) {
      n->env.ledger.worldRound = kSyncWorld;
      n->env.ledger.validatedRound = kSyncGoal;
    }
    A.addr = Addr(10);
    A.key = SyncKey(10);
    A.Open(3);
    A.Transfer(5, 90);
    Amine = A;
    A.Transfer(8, 80);
    A.Transfer(12, 70);
    Amine.Transfer(9, 1);
    B.addr = Addr(11);
    B.key = SyncKey(11);
    B.Open(4);
    B.Transfer(10, 60);
    C.addr = Addr(12);
    C.key = SyncKey(12);
    C.Open(6);
    D.addr = Addr(13);
    D.key = SyncKey(13);
    D.Open(7);
    SyncPut(resp, A, 2, A.txs.size());
    SyncPut(resp, B, 3, B.txs.size());
    SyncPut(resp, C, 5, C.txs.size());
    SyncPut(req, Amine, 2, Amine.txs.size());
    SyncPut(req, B, 3, B.txs.size());
    SyncPut(req, D, 6, D.txs.size());
    PublishGoal();
  }
  // The requester's round states are the responder's.
  void PublishGoal() {
    req.core.span = {1, kSyncGoal};
    req.core.rsHash.clear();
    for (RoundNum r = 1; r <= kSyncGoal; ++r) req.core.rsHash[r] = resp.RootAt(r);
    req.core.validated[kSyncGoal] = {kSyncGoal, resp.RootAt(kSyncGoal)};
  }
  RoundNum ConsistentRound() {
    auto [from, found, allEqual] = req.sync.FindConsistentRound(
        kSyncGoal, 0, req.acc().GetAliveAccountCount(), [&](RoundNum r) { return req.core.GetRSAccountHash(r); },
        [&](RoundNum r) -> std::optional<Digest> { return req.RootAt(r); });
    EXPECT_TRUE(found);
    EXPECT_FALSE(allEqual);
    return from;
  }
  std::vector<Digest> Tops(SyncNode& n) {
    std::vector<Digest> out;
    for (const Address& a : {A.addr, B.addr, C.addr, D.addr}) {
      auto [acc, ok] = n.acc().getRawAccount(a);
      TxPtr t = ok ? acc->getLatestTx(n.env.st) : nullptr;
      out.push_back(t ? LinkHash(*t) : Digest{});
    }
    return out;
  }
  // The requester's histogram of the long sync (IBLT sets given) and the
  // responder's diff, both through their written forms.
  struct LongSyncExchange {
    RoundNum from = 0;
    sync::AccountsHistogram histo;
    sync::AccountsHistogramDiff diff;
  };
  LongSyncExchange LongSyncAnswer(SyncNode& responder) {
    LongSyncExchange x;
    x.from = ConsistentRound();
    EXPECT_EQ(x.from, 5u) << "C is on from round 5";
    auto [histo, herr] = req.sync.GenerateCurrentAccountHistogram(true, false, x.from, kSyncGoal,
                                                                   {A.addr, B.addr, D.addr}, {C.addr}, {});
    EXPECT_FALSE(herr);
    x.histo = histo;
    sync::AccountsHistogram sent = SyncWire(histo);
    auto [diff, derr] = responder.sync.GenerateAccountsHistogramDiff(false, false, false, &sent, kSyncGoal);
    EXPECT_FALSE(derr);
    if (diff) x.diff = SyncWire(*diff);
    return x;
  }
  sync::ApplyDiffResult LongSync(const std::function<void(sync::AccountsHistogramDiff&)>& tamper = nullptr) {
    LongSyncExchange x = LongSyncAnswer(resp);
    if (tamper) tamper(x.diff);
    return req.sync.AdjustLedger_ApplyAccountsHistogramDiff(
        false, kSyncGoal, x.from, true, false, x.histo, x.diff,
        [&](const Address& a, const TxPtr& t) { cancelled.emplace_back(a, t); }, nullptr);
  }
  SyncNode resp, req;
  SignedChain A, Amine, B, C, D;
  std::vector<std::pair<Address, TxPtr>> cancelled;
};

}  // namespace qc::ledger::testing
