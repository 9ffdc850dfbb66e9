// Test support of the shard ledger: a world view, a ledger on stores of a
// factory, an in-memory held-account chain and transfers that the ledger's
// application accepts.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/roundstate/roundstatechain_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/token/token.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TokenID;
using types::TxData;
using types::TxHeight;
using types::TxPtr;

// Records every event it is told of.
class LedgerEventLog final : public types::IEventProc {
 public:
  void OnActivateIncentive(const Address&, const TxPtr&) override {}
  void OnActivateTx(const Address&, const TxPtr&, const Address&, const TxPtr&) override {}
  void OnAddTx(const Address&, const TxPtr&) override {}
  void OnCancelTxList(const Address&, const std::vector<TxPtr>&) override {}
  void OnConfirmTx(const Address&, const TxPtr&) override {}
  void OnConfirmWRS(RoundNum) override {}
  void OnCriticalError(std::string_view) override {}
  void OnHolderAccountOpen(const Address&, TxHeight) override {}
  void OnHolderKeyChange(const Address&, const types::FlexPublicKey&, TxHeight) override {}
  void OnHolderValidationKeyChange(const Address&, const types::VPublicKey&) override {}
  void OnNotifySubscriber(const Address& a, const types::SubscribeEvents&) override { notified.push_back(a); }
  void OnPruneTx(const Address&, TxHeight) override {}
  void OnPushRS(ShardNum, RoundNum, bool) override { ++pushRS; }
  void OnReceiveTx(const Address&, const Address&, const TxPtr&) override {}
  void OnReceiveVtx(const Address&, const types::VmTxState&) override {}
  void OnRejectTx(const Address& a, const TxPtr& tx) override { rejects.emplace_back(a, tx); }
  void OnRewindTx(const Address& a, TxHeight h) override { rewinds.emplace_back(a, h); }
  void OnTimeoutTx(const Address&, const TxPtr&) override {}
  void OnUnreceiveTx(const Address&, const Address&, const TxPtr&) override {}

  int pushRS = 0;
  std::vector<Address> notified;  // addresses of the subscription notices
  std::vector<std::pair<Address, TxHeight>> rewinds;
  std::vector<std::pair<Address, TxPtr>> rejects;
};

// The node's held accounts in memory: each held account is its chain of
// transactions from height 0.
class MemHeldChain final : public ILedgerHoldTxChain {
 public:
  Address Host() const override { return host; }
  bool IsLocalShard(ShardNum s) const override { return s == localShard; }
  types::IEventProc* EventProc() override { return &events; }
  bool Holds(const Address& a) const override { return chains.count(a) > 0; }
  TxHeight HeldTopHeight(const Address& a) const override {
    auto it = chains.find(a);
    return it == chains.end() ? -1 : static_cast<TxHeight>(it->second.size()) - 1;
  }
  TxPtr HeldTx(const Address& a, TxHeight h) const override {
    auto it = chains.find(a);
    if (it == chains.end() || h < 0 || static_cast<size_t>(h) >= it->second.size()) return nullptr;
    return it->second[static_cast<size_t>(h)];
  }
  Error AddAccount(const Address& a, RoundNum) override {
    if (chains.count(a)) return Error::Text("already existing account");
    chains[a];
    return {};
  }
  Error RemoveAccount(const Address& a) override {
    if (!chains.erase(a)) return noAccount();
    return {};
  }
  Error RemoveAccountTxFrom(const Address& a, TxHeight h) override {
    auto it = chains.find(a);
    if (it == chains.end()) return noAccount();
    if (h >= 0 && static_cast<size_t>(h) < it->second.size()) it->second.resize(static_cast<size_t>(h));
    return {};
  }
  Error InsertAccountTx(const Address& a, const TxPtr& tx) override {
    auto it = chains.find(a);
    if (it == chains.end()) return noAccount();
    auto& c = it->second;
    const auto h = static_cast<size_t>(tx->Height);
    if (h < c.size()) {
      if (types::IsSameTx(c[h].get(), tx.get())) return {};
      return util::cerrors::New(util::cerrors::E_ConflictingTx);
    }
    if (h != c.size()) return util::cerrors::New(util::cerrors::E_PrevLinkMismatched);
    if (h > 0 && LinkHash(*c[h - 1]) != tx->PrevLink) return util::cerrors::New(util::cerrors::E_PrevLinkMismatched);
    c.push_back(tx);
    return {};
  }
  Error SetAccountAFHash(const Address& a, account::OnOffState state, RoundNum) override {
    if (!Holds(a)) return {};
    if (state == account::AF_off)
      afHashed.erase(a);
    else afHashed.insert(a);
    return {};
  }
  ShardNum LocalShard() const override { return localShard; }
  Result<TxPtr> GetAccountTx(const Address& a, TxHeight h) override {
    if (!Holds(a)) return noAccount();
    TxPtr tx = HeldTx(a, h);
    if (!tx) return util::cerrors::New(util::cerrors::E_InvalidHeight);
    return tx;
  }
  Result<std::optional<types::HSMT::JumpLinkProof>> setupTxJumpLink(const Address& a, TxData&) override {
    if (!Holds(a)) return util::cerrors::New(util::cerrors::E_AddrNotExist);
    return std::optional<types::HSMT::JumpLinkProof>{};
  }

  // ---- proofs and pruning ----
  bool ProvesAccountTxs(const Address& a) const override { return Holds(a) && afHashed.count(a) > 0; }
  Result<std::optional<types::MerkleProof>> GenerateTxProof(const Address& a, const types::MerkleProof* proof,
                                                            const std::vector<TxPtr>& savedTxs, TxHeight from,
                                                            TxHeight to) override {
    if (!Holds(a)) return noAccount();
    ++heldProofs;
    return account::generateChainTxProof(proof, savedTxs, from, to, [this, &a](TxHeight h) { return HeldTx(a, h); });
  }
  std::unique_ptr<account::IStoredDataChain> StoredDataChain(const Address& a) override {
    if (!Holds(a)) return nullptr;
    return std::make_unique<storedChain>(*this, a);
  }
  Error SetAccountSummary(const Address& a, const std::shared_ptr<account::SummaryInfo>& s) override {
    if (Holds(a) && s) summaries[a] = s;
    return {};
  }
  Error PruneTokenBalances(const Address& a, RoundNum pruneRound) override {
    if (Holds(a)) tokenPruneRound[a] = pruneRound;
    return {};
  }

  std::shared_ptr<types::KeyBindInfo> GetOpenAccountKeyBind(const Address& a, const Digest& kbh) override {
    auto it = openKeyBinds.find(a);
    if (it == openKeyBinds.end()) return nullptr;
    for (const auto& kb : it->second)
      if (kb && kb->CalculateHash() == kbh) return kb;
    return nullptr;
  }
  Error SetAccountKeyBindInfo(const Address& a, const types::KeyBindInfo& kb, RoundNum) override {
    if (!Holds(a)) return noAccount();
    keyBinds[a] = std::make_shared<types::KeyBindInfo>(kb);
    return {};
  }
  bool RemoveOpenAccountKeyBind(const Address& a) override { return openKeyBinds.erase(a) > 0; }
  std::map<Address, std::vector<std::shared_ptr<types::KeyBindInfo>>> openKeyBinds;
  std::map<Address, std::shared_ptr<types::KeyBindInfo>> keyBinds;

  // A held chain read as a stored-data chain.
  class storedChain final : public account::IStoredDataChain {
   public:
    storedChain(MemHeldChain& c, const Address& a) : c(c), a(a) {}
    const Address& Addr() const override { return a; }
    TxPtr TxBeforeRound(RoundNum round) override {
      for (TxHeight h = c.HeldTopHeight(a); h >= 0; --h)
        if (TxPtr tx = c.HeldTx(a, h); tx && tx->Round < round) return tx;
      return nullptr;
    }
    TxPtr GetPrevTx(const TxPtr& tx) override { return tx ? c.HeldTx(a, tx->Height - 1) : nullptr; }
    TxPtr GetTx(TxHeight h) override { return c.HeldTx(a, h); }

   private:
    MemHeldChain& c;
    Address a;
  };

  std::set<Address> afHashed;  // accounts whose latest alive-flag hash is set
  int heldProofs = 0;
  std::map<Address, std::shared_ptr<account::SummaryInfo>> summaries;
  std::map<Address, RoundNum> tokenPruneRound;
  Result<types::TokenValues> GetLatestOrderedTokenList(const Address& a, const Digest& tokenHash) override {
    auto list = GetOrderedTokenList(a, account::LatestRound);
    if (!list.ok()) return list;
    if (token::CalculateTokenHash(*list) != tokenHash) return Error::Text("old token hash does not match");
    return list;
  }
  Result<types::TokenValues> GetOrderedTokenList(const Address& a, RoundNum round) override {
    auto it = chains.find(a);
    if (it == chains.end()) return noAccount();
    // The newest transaction (of a round before `round`) that states a
    // token's balance decides it.
    std::map<TokenID, Currency> seen;
    for (auto t = it->second.rbegin(); t != it->second.rend(); ++t) {
      if (round != account::LatestRound && (*t)->Round >= round) continue;
      types::EnumTokenBalancesFromTx(t->get(), [&](const TokenID& id, const Currency& v) {
        seen.emplace(id, v);
        return false;
      });
    }
    types::TokenValues out;
    for (const auto& [id, v] : seen)
      if (v.Sign() > 0) out.push_back(types::TokenValuePair{id, v});
    return out;
  }
  Result<Currency> GetLatestTokenBalance(const Address& a, const TokenID& id) override {
    auto list = GetOrderedTokenList(a, account::LatestRound);
    if (!list.ok()) return list.error();
    for (const auto& p : *list)
      if (p.TokenID == id) return p.TokenValue;
    return Currency();
  }

  // No asset stores in memory.
  Result<assetstorage::AssetStorage*> GetAssetStorage(const Address&) override {
    return util::cerrors::New(util::cerrors::E_InvalidAccount);
  }
  std::tuple<Digest, std::vector<TxPtr>, Error> RestoreAssetStorage(const Address&, int) override {
    return {Digest{}, {}, Error::Text("restore asset storage failed")};
  }

  static Error noAccount() { return util::cerrors::New(util::cerrors::E_NoAccount); }

  Address host{};
  ShardNum localShard = 0;
  LedgerEventLog events;
  std::map<Address, std::vector<TxPtr>> chains;
};

// A world of `shards` shards, the held-account chain and a ledger of shard 0
// on a memory space (or on the stores `factory` makes), loaded empty and
// writable, in folders below `root` ("/w", "/hold", "/l"): the given one, or
// without one a temporary folder of the environment's own (the sets make
// their folders also for stores in memory).
struct LedgerEnv {
  explicit LedgerEnv(int shards = 1) : LedgerEnv(nullptr, "", shards) {}
  LedgerEnv(util::storage::StorageFactory f, std::string folderRoot, int shards = 1)
      : dir(folderRoot.empty() ? std::make_unique<util::testsupport::TempFolder>("ledger-env") : nullptr),
        space(std::make_shared<util::storage::MemStorageSpace>()),
        factory(f ? std::move(f) : space->Factory()),
        root(dir ? dir->str() : std::move(folderRoot)) {
    store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(7);
    world.Init();
    EXPECT_FALSE(world.SetStorage(factory, root + "/w", false));
    world.SetStorageWritable(true);
    std::vector<store::ShardBaseInfo> base(static_cast<size_t>(shards > 1 ? shards - 1 : 0));
    EXPECT_FALSE(world.InitShards(shards, shards, shards > 1 ? &base : nullptr));
    world.SetRound(100);
    hold.Tag = world.Tag;
    hold.Init(&events);
    EXPECT_FALSE(hold.SetStorage(factory, root + "/hold", false));
    hold.SetStorageWritable(true);
    hold.SetLocalShard(0);
    ledger = NewLedger(0, "/l");
  }
  std::unique_ptr<Ledger> NewLedger(ShardNum s, const std::string& folder) {
    auto l = std::make_unique<Ledger>();
    l->Tag = std::make_shared<const int64_t>(7);
    EXPECT_FALSE(l->SetStorage(factory, root + folder, false));
    l->Init(&world, &hold);
    l->SetShard(s);
    l->SetStorageWritable(true);
    return l;
  }

  std::unique_ptr<util::testsupport::TempFolder> dir;  // without a given root
  std::shared_ptr<util::storage::MemStorageSpace> space;
  util::storage::StorageFactory factory;
  std::string root;
  world::WorldInfo world;
  LedgerEventLog events;
  HoldTxChain hold;  // the node's held-account chain on the same space
  std::unique_ptr<Ledger> ledger;
};

// A new account switched on at onAt, written and marked in the trie.
inline account::AccountPtr OpenTestAccount(Ledger& l, const Address& addr, RoundNum onAt) {
  auto [a, existed] = l.accounts.createAccount(addr);
  EXPECT_FALSE(existed);
  a->aliveFlags.SetAtPos(account::AF_on, onAt, false);
  EXPECT_FALSE(l.accounts.updateAccount(a, onAt));
  return a;
}

// What a test account holds before its first transaction (in base units).
inline types::Currency TestFunding() { return types::MakeCurrency(1000, types::CuUnit); }

// A fee-paying transfer (kind 5) at the account's chain height, linked to
// its latest transaction (or its summary), of the given round, stating the
// balance after it: the latest balance (TestFunding() for an account without
// one: its first transaction stands in for its opening) less the amount and
// the round's base fee.
inline TxPtr NextTransfer(Ledger& l, const Address& addr, RoundNum round, int64_t amount) {
  account::AccountPtr a = l.accounts.getRawAccount(addr).first;
  auto [link, err] = l.GetAccountLatestTxLink(addr);
  EXPECT_FALSE(err);
  TxPtr tx = MakeTx(a ? a->getTxChainHeight() : 0, link, amount);
  tx->Type = types::TX_TRANSFER_COIN_FEE;
  tx->Round = round;
  types::Currency balance = a ? a->getLatestBalance(l.getAccountsStorage()) : types::Currency();
  if (balance.Sign() == 0) balance = TestFunding();
  auto* t = static_cast<types::TxTransferCoin*>(tx.get());
  t->Balance = balance.Sub(t->Amount).Sub(l.GetPrevBaseFee(round));
  tx->ClearHashCache();
  return tx;
}

// Appends tx to the account's chain as the application of a transfer does
// (no checks).
inline void AppendTestTx(Ledger& l, const Address& addr, const TxPtr& tx) {
  account::AccountPtr a = l.accounts.getRawAccount(addr).first;
  ASSERT_TRUE(a);
  a->updateRoundTxHeight(tx->Round, tx->Height);
  ASSERT_FALSE(a->pushTx(tx, l.getAccountsStorage()));
  ASSERT_FALSE(l.accounts.updateAccount(a, tx->Round));
}

// A validated round state of round `round` (after prev) pushed into the
// ledger's chain.
inline void AddValidatedRS(Ledger& l, RoundNum round, RoundNum prev) {
  roundstate::RoundState rs;
  rs.Core.NextRound = round;
  rs.Core.PrevNextRound = prev;
  rs.Core.AcctHash = Dig(static_cast<uint8_t>(round));
  rs.Proposer = Addr(90);
  l.roundStates.rsChain.pushRoundState(&rs);
}

// Six user accounts opened at round 2 (5 and 6 delegate to 1) and the
// proposals and votes of rounds 3..7 that give the nodes their vote credit:
// the ledger then makes pivot states of round 8 over a snapshot of them.
inline void AddVotingAccounts(Ledger& l) {
  for (uint8_t i = 1; i <= 6; ++i) {
    account::AccountPtr a = l.accounts.createAccount(Addr(i)).first;
    a->aliveFlags.SetAtPos(account::AF_on, 1, false);
    ChainBuilder b{*a, l.storage.accountsStorage};
    b.Open(2, i <= 4 ? a->addr : Addr(1), 1000 * i);  // 5 and 6 delegate to 1
    ASSERT_FALSE(l.accounts.updateAccount(a, 2));
  }
  PushVotedRounds(l.roundStates.rsChain, 3, 7);
  ASSERT_TRUE(l.GetAccountsSnapshot(8));
}

}  // namespace qc::ledger::testing
