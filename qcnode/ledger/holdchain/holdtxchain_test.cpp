#include "ledger/holdchain/holdtxchain.h"

#include <gtest/gtest.h>

#include "ledger/account/account.h"
#include "ledger/account/accountsfixture_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/token/token.h"
#include "types/tx/txfields.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::testing {

using account::AF_on;
using account::VerifyTxJumpLink;
using store::dumpKey;
using store::EnableStorage;
using store::HoldTokenRoundPrefix;
using store::makeAddrKey;
using store::MakeIdAddrKey;
using store::TokenBalances;
using testing::Addr;
using types::Address;
using types::Bytes;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::TxHeight;
using types::TxPtr;

namespace {

namespace htCerr = util::cerrors;

// A held-account chain on a memory space, its tables writable.
struct HoldChainEnv {
  HoldChainEnv() : space(std::make_shared<util::storage::MemStorageSpace>()) { open(); }
  void open() {
    EnableStorage(true);
    chain = std::make_unique<HoldTxChain>();
    chain->Init(nullptr);
    util::storage::StorageFactory f = space->Factory();
    EXPECT_FALSE(chain->SetStorage(
        [f, r = reads]() { return std::make_shared<ReadCountingStorage>(f(), r); }, dir.str() + "/hold", false));
    chain->SetStorageWritable(true);
  }
  // The reads of every table so far.
  int64_t Reads() const { return *reads; }
  util::testsupport::TempFolder dir{"hold-chain-env"};  // the set's folder
  std::shared_ptr<int64_t> reads = std::make_shared<int64_t>(0);
  // Closes the chain and reads it back from the tables.
  void reopen() {
    chain->CloseStorage();
    open();
    EXPECT_FALSE(chain->LoadStorage());
  }
  std::shared_ptr<util::storage::MemStorageSpace> space;
  std::unique_ptr<HoldTxChain> chain;
};

// A chain of n transfers whose transactions are signed with distinct bytes.
std::vector<TxPtr> htSignedChain(int n, int64_t seed = 1) {
  std::vector<TxPtr> out;
  Digest prev{};
  for (int i = 0; i < n; ++i) {
    TxPtr tx = MakeTx(i, prev, seed * 100 + i);
    types::FlexSignature* s = tx->GetSignature();
    s->alg = 1;
    s->v.assign(64, static_cast<uint8_t>(seed * 31 + i));
    tx->ClearHashCache();
    out.push_back(tx);
    prev = LinkHash(*tx);
  }
  return out;
}

TEST(HoldTxChainTest, HeightsGapsAndReads) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(1);
  EXPECT_EQ(c.GetAccountTxChainHeight(a), -1);
  EXPECT_EQ(htCerr::ErrCode(c.GetAccountTx(a, 0).error()), htCerr::E_NoAccount);
  ASSERT_FALSE(c.AddAccount(a, 5));
  EXPECT_EQ(c.AddAccount(a, 5).text(), "already existing account");
  EXPECT_EQ(c.GetAccountTxChainHeight(a), 0);
  EXPECT_EQ(c.DebugGetAccountEmptyKeyBindRound(a), 5u);

  auto txs = htSignedChain(10);
  for (int h : {0, 1, 2, 3, 4}) ASSERT_FALSE(c.InsertAccountTx(a, txs[h])) << h;
  ASSERT_FALSE(c.RestoreAccountTxList(a, {txs[7], txs[8], txs[9]}));
  EXPECT_EQ(c.GetAccountTxChainHeight(a), 10);
  EXPECT_EQ(c.HeldTopHeight(a), 9);
  Result<TxPtr> gap = c.GetAccountTx(a, 5);
  EXPECT_EQ(htCerr::ErrCode(gap.error()), htCerr::E_InvalidHeight);
  EXPECT_EQ(gap.error().text(), "invalid height");
  Result<TxPtr> neg = c.GetAccountTx(a, -1);
  EXPECT_EQ(htCerr::ErrCode(neg.error()), htCerr::E_InvalidHeight);
  EXPECT_EQ(neg.error().text(), "height is under zero");
  EXPECT_EQ((*c.GetAccountBottommostTx(a))->Height, 0);
  EXPECT_EQ((*c.GetAccountTopmostTx(a))->Height, 9);
  EXPECT_EQ((*c.GetAccountLatestChunkBottommostTx(a))->Height, 7);

  // Lists skip the gap; walks by round step over it.
  Result<std::vector<TxPtr>> list = c.GetAccountTxList(a, 3, 8);
  ASSERT_TRUE(list.ok());
  std::vector<TxHeight> hs;
  for (const TxPtr& t : *list) hs.push_back(t->Height);
  EXPECT_EQ(hs, (std::vector<TxHeight>{3, 4, 7, 8}));
  HoldAccountPtr ha = c.getHoldAccount(a);
  // Rounds are 7 + height.
  EXPECT_EQ(ha->findTxAtRound(15, c.GetStorage(), false)->Height, 7);
  EXPECT_EQ(ha->findTxAtRound(static_cast<RoundNum>(-1), c.GetStorage(), false)->Height, 9);
  EXPECT_EQ(ha->findTxAtRound(7, c.GetStorage(), false), nullptr);
  auto [h, tx, err] = ha->getRoundTxHeight(12, false, c.GetStorage());
  EXPECT_FALSE(err);
  EXPECT_EQ(h, 7);
  EXPECT_EQ(std::get<2>(ha->getRoundTxHeight(12, true, c.GetStorage())).text(), "not support returnBeforeTx");

  // The tx index of the table: two ranges.
  Result<Bytes> index = dumpKey(c.GetStorage().holdTxStorage, makeAddrKey(a));
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(Hex(*index), "0000000200000000000000040000000700000009");

  // The chain comes back from its tables.
  env.reopen();
  HoldTxChain& r = *env.chain;
  EXPECT_EQ(r.GetAccountTxChainHeight(a), 10);
  EXPECT_EQ(r.DebugGetAccountEmptyKeyBindRound(a), 0u);
  Result<TxPtr> back = r.GetAccountTx(a, 8);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(TxBytes(**back), TxBytes(*txs[8]));
  EXPECT_FALSE(r.GetAccountTx(a, 5).ok());
}

TEST(HoldTxChainTest, InsertChecksIdentityAndLinks) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(2);
  ASSERT_FALSE(c.AddAccount(a, 1));
  auto txs = htSignedChain(10);
  auto other = htSignedChain(10, 2);
  for (int h : {0, 1, 2, 3, 4}) ASSERT_FALSE(c.InsertAccountTx(a, txs[h]));
  // A transaction whose signature matches the held one but whose body does
  // not is another transaction.
  TxPtr forged = MakeTx(3, txs[3]->PrevLink, 777);
  *forged->GetSignature() = *txs[3]->GetSignature();
  forged->Round = txs[3]->Round;
  forged->TimeStamp = txs[3]->TimeStamp;
  forged->ClearHashCache();
  ASSERT_TRUE(types::IsSameTx(forged.get(), txs[3].get()));

  struct Case {
    const char* name;
    TxPtr tx;
    int code;  // 0: accepted
  };
  const Case cases[] = {
      {"same again", txs[2], 0},
      {"another at a held height", other[2], htCerr::E_ConflictingTx},
      {"same signature, other body", forged, htCerr::E_ConflictingTx},
      {"does not link to the held one below", other[5], htCerr::E_PrevLinkMismatched},
      {"apart from the held chain", txs[7], htCerr::E_PrevLinkMismatched},
  };
  for (const Case& k : cases) {
    Error e = c.InsertAccountTx(a, k.tx);
    EXPECT_EQ(e ? htCerr::ErrCode(e) : 0, k.code) << k.name << ": " << e.text();
  }
  // A piece whose links were checked as a whole may stand apart.
  ASSERT_FALSE(c.RestoreAccountTxList(a, {txs[7]}));
  const Case above[] = {
      {"the held one above does not link to it", other[6], htCerr::E_PrevLinkMismatched},
      {"links both ways", txs[6], 0},
  };
  for (const Case& k : above) {
    Error e = c.InsertAccountTx(a, k.tx);
    EXPECT_EQ(e ? htCerr::ErrCode(e) : 0, k.code) << k.name << ": " << e.text();
  }
  EXPECT_EQ(TxBytes(**c.GetAccountTx(a, 3)), TxBytes(*txs[3]));
  EXPECT_FALSE(c.GetAccountTx(a, 5).ok());
  EXPECT_EQ(c.GetAccountTxChainHeight(a), 8);
}

TEST(HoldTxChainTest, RemoveFromHeight) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(3);
  ASSERT_FALSE(c.AddAccount(a, 1));
  auto txs = htSignedChain(10);
  for (int h : {0, 1, 2, 3, 4}) ASSERT_FALSE(c.InsertAccountTx(a, txs[h]));
  ASSERT_FALSE(c.RestoreAccountTxList(a, {txs[7], txs[8], txs[9]}));
  EXPECT_EQ(htCerr::ErrCode(c.RemoveAccountTxFrom(a, 10)), htCerr::E_InvalidHeight);
  ASSERT_FALSE(c.RemoveAccountTxFrom(a, 3));
  EXPECT_EQ(c.GetAccountTxChainHeight(a), 3);
  for (int h : {3, 4, 7, 8, 9})
    EXPECT_EQ(htCerr::ErrCode(c.GetStorage().holdTxStorage.Read(a, h).error()), htCerr::E_DB_NotFound) << h;
  EXPECT_TRUE(c.GetStorage().holdTxStorage.Read(a, 2).ok());
  // The removed heights can be taken again, by another chain too.
  auto other = htSignedChain(5, 3);
  other[3]->PrevLink = LinkHash(*txs[2]);
  other[3]->ClearHashCache();
  EXPECT_FALSE(c.InsertAccountTx(a, other[3]));
  ASSERT_FALSE(c.RemoveAccountTxFrom(a, -1));
  EXPECT_EQ(c.GetAccountTxChainHeight(a), 0);
  env.reopen();
  EXPECT_EQ(env.chain->GetAccountTxChainHeight(a), 0);
}

TEST(HoldTxChainTest, JumpLinkHeights) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(4);
  ASSERT_FALSE(c.AddAccount(a, 1));
  // Transactions at 0..1002, each linked to the one before; the jump links
  // of the held chain are set on each before it is inserted.
  std::vector<TxPtr> txs;
  Digest prev{};
  std::map<TxHeight, std::pair<uint8_t, bool>> seen;
  for (TxHeight h = 0; h <= 1002; ++h) {
    TxPtr tx = MakeTx(h, prev, h);
    Result<std::optional<types::HSMT::JumpLinkProof>> p = c.setupTxJumpLink(a, *tx);
    ASSERT_TRUE(p.ok()) << h << p.error().text();
    seen[h] = {tx->JumpDist, VerifyTxJumpLink(tx, p->has_value() ? &**p : nullptr)};
    ASSERT_FALSE(c.InsertAccountTx(a, tx)) << h;
    prev = LinkHash(*tx);
    txs.push_back(tx);
  }
  const std::pair<TxHeight, uint8_t> want[] = {{10, 1}, {20, 1}, {100, 1}, {101, 2}, {1002, 3}, {11, 0}, {99, 0}, {5, 0}};
  for (auto [h, dist] : want) {
    EXPECT_EQ(seen[h].first, dist) << h;
    EXPECT_TRUE(seen[h].second) << h;
    EXPECT_EQ(txs[static_cast<size_t>(h)]->JumpLink != nullptr, dist != 0) << h;
  }
  // Links to 0, 10, 90, 1 and 2: proofs from the target up to the new one.
  for (auto [from, to] : std::vector<std::pair<TxHeight, TxHeight>>{{0, 10}, {90, 100}, {1, 101}, {2, 1002}}) {
    auto [ok, proof, err] = c.GenerateInstantTxProof(a, from, to);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err) << from << "->" << to << ": " << err.text();
    EXPECT_TRUE(proof.has_value());
  }
  EXPECT_EQ(htCerr::ErrCode(c.setupTxJumpLink(Addr(99), *txs[0]).error()), htCerr::E_AddrNotExist);

  // A target height that is not held: no jump link, no error.
  const Address b = Addr(5);
  ASSERT_FALSE(c.AddAccount(b, 1));
  auto chain = MakeChain(10);
  for (int h = 5; h < 10; ++h) ASSERT_FALSE(c.InsertAccountTx(b, chain[static_cast<size_t>(h)]));
  TxPtr t10 = MakeTx(10, LinkHash(*chain[9]), 1);
  Result<std::optional<types::HSMT::JumpLinkProof>> p = c.setupTxJumpLink(b, *t10);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(t10->JumpDist, 0);
  EXPECT_FALSE(p->has_value());
}

TEST(HoldTxChainTest, AccountsHostAndState) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address host = Addr(10), guest = Addr(11);
  ASSERT_FALSE(c.AddAccount(host, 1));
  ASSERT_FALSE(c.AddAccount(guest, 1));
  EXPECT_TRUE(c.GetAddrList(true).empty());  // no host yet
  types::VSecretKey sk{};
  sk[31] = 7;
  types::VPublicKey pk{};
  pk[0] = 2;
  ASSERT_FALSE(c.SetHostAccount(host, sk, pk));
  c.SetLocalShard(3);
  EXPECT_EQ(c.GetAddrList(false), std::vector<Address>{guest});
  EXPECT_EQ(c.GetAddrList(true).size(), 2u);
  EXPECT_FALSE(c.HasAliveAccount(guest));
  ASSERT_FALSE(c.SetAccountAFHash(guest, AF_on, 9));
  EXPECT_TRUE(c.HasAliveAccount(guest));
  EXPECT_EQ(htCerr::ErrCode(c.SetAccountAFHash(Addr(12), AF_on, 9)), htCerr::E_NoAccount);
  EXPECT_EQ(htCerr::ErrCode(c.GetAssetStorage(Addr(12)).error()), htCerr::E_InvalidAccount);
  EXPECT_EQ(c.SearchAccountTargetRepresentative(guest).error().text(), "repr not found");
  EXPECT_EQ(*c.GetLatestBecomeGuestTx(guest), nullptr);

  env.reopen();
  HoldTxChain& r = *env.chain;
  EXPECT_EQ(r.Host(), host);
  EXPECT_EQ(r.GetHostValidateKeyPair().sk, sk);
  EXPECT_EQ(r.LocalShard(), 3);
  EXPECT_TRUE(r.HasAliveAccount(guest));
  ASSERT_FALSE(r.RemoveAccount(guest));
  EXPECT_EQ(htCerr::ErrCode(r.RemoveAccount(guest)), htCerr::E_NoAccount);
  r.ClearHostAccount();
  env.reopen();
  EXPECT_FALSE(env.chain->Holds(guest));
  EXPECT_TRUE(env.chain->Holds(host));
  EXPECT_FALSE(env.chain->GetHost().first.has_value());  // a cleared host stays cleared
}

TEST(HoldTxChainTest, RestoreListChecksLinks) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(6);
  ASSERT_FALSE(c.AddAccount(a, 1));
  auto txs = htSignedChain(8);
  auto other = htSignedChain(8, 4);
  ASSERT_FALSE(c.InsertAccountTx(a, txs[0]));
  ASSERT_FALSE(c.RestoreAccountTxList(a, {txs[7]}));
  EXPECT_EQ(c.RestoreAccountTxList(a, {other[1], other[2]}).text(), "invalid prev tx link");
  EXPECT_EQ(c.RestoreAccountTxList(a, {txs[1], other[2]}).text(), "invalid tx link");
  EXPECT_EQ(c.RestoreAccountTxList(a, {other[6]}).text(), "invalid next tx link");
  EXPECT_EQ(c.GetAccountTxChainHeight(a), 8);
  EXPECT_FALSE(c.GetAccountTx(a, 1).ok());
  ASSERT_FALSE(c.RestoreAccountTxList(a, {txs[3], txs[1], txs[2], txs[4], txs[5], txs[6]}));
  Result<std::vector<TxPtr>> all = c.GetAccountTxList(a, 0, 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 8u);
  EXPECT_EQ(htCerr::ErrCode(c.RestoreAccountTxList(Addr(99), {txs[1]})), htCerr::E_AddrNotExist);
}

// A token transfer at the height of `prev`'s successor stating the balances
// after it.
TxPtr htTokenTx(const TxPtr& prev, RoundNum round, const std::vector<std::pair<uint8_t, int64_t>>& balances) {
  auto tx = std::make_shared<types::TxTransferToken>();
  tx->Type = types::TX_TRANSFER_TOKEN;
  tx->Height = prev ? prev->Height + 1 : 0;
  tx->PrevLink = prev ? LinkHash(*prev) : Digest{};
  tx->Round = round;
  types::TokenValues after;
  for (auto [id, v] : balances) {
    types::TokenID t{};
    t[0] = id;
    t[23] = 4;
    tx->Tokens.push_back(types::TokenValueAB{t, types::CurrencyFromI64(1), types::CurrencyFromI64(v)});
    if (v > 0) after.push_back(types::TokenValuePair{t, types::CurrencyFromI64(v)});
  }
  tx->TokenHash = token::CalculateTokenHash(after);
  return tx;
}

types::TokenID htTok(uint8_t id) {
  types::TokenID t{};
  t[0] = id;
  t[23] = 4;
  return t;
}

TEST(HoldTxChainTest, TokenListsFromBaseAndChain) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(20);
  ASSERT_FALSE(c.AddAccount(a, 1));
  // A transfer at round 10 (no token), then the base at round 20 of {A: 5}
  // (its hash must be the one of the newest token transaction before it:
  // there is none, so only an empty base is taken).
  TxPtr t0 = MakeTx(0, Digest{}, 1);
  t0->Round = 10;
  ASSERT_FALSE(c.InsertAccountTx(a, t0));
  const types::TokenValues baseA{{htTok(1), types::CurrencyFromI64(5)}};
  EXPECT_EQ(c.UpdateTokenBalances(a, 20, baseA).text(), "token hash mismatch");
  ASSERT_FALSE(c.UpdateTokenBalances(a, 20, {}));
  Result<Bytes> r = dumpKey(c.GetStorage().holdAccountStorage, MakeIdAddrKey(HoldTokenRoundPrefix, a));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Hex(*r), "00000014");

  // A token transaction of round 30 states A: 5; the base moves to round 40.
  TxPtr t1 = htTokenTx(t0, 30, {{1, 5}});
  ASSERT_FALSE(c.InsertAccountTx(a, t1));
  ASSERT_FALSE(c.PruneTokenBalances(a, 40));
  // Not above the stored base round: nothing changes.
  ASSERT_FALSE(c.UpdateTokenBalances(a, 40, {{htTok(9), types::CurrencyFromI64(1)}}));
  Result<TokenBalances> base = c.GetStorage().holdAccountStorage.ReadTokenBalances(a);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->Round, 40u);
  ASSERT_EQ(base->Tokens.size(), 1u);
  EXPECT_EQ(base->Tokens[0].TokenID, htTok(1));

  // A later transaction states A: 0 and B: 3.
  TxPtr t2 = htTokenTx(t1, 50, {{1, 0}, {2, 3}});
  ASSERT_FALSE(c.InsertAccountTx(a, t2));
  Result<std::map<types::TokenID, Currency>> all = c.GetTokenList(a);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(htTok(1)).Sign(), 0);
  EXPECT_EQ(all->at(htTok(2)).Cmp(types::CurrencyFromI64(3)), 0);
  Result<types::TokenValues> ordered = c.GetOrderedTokenList(a, static_cast<RoundNum>(-1));
  ASSERT_TRUE(ordered.ok());
  ASSERT_EQ(ordered->size(), 1u);
  EXPECT_EQ((*ordered)[0].TokenID, htTok(2));
  // At round 50 (before t2) the base and t1 give A: 5.
  Result<types::TokenValues> at50 = c.GetOrderedTokenList(a, 50);
  ASSERT_TRUE(at50.ok());
  ASSERT_EQ(at50->size(), 1u);
  EXPECT_EQ((*at50)[0].TokenID, htTok(1));

  EXPECT_EQ(c.GetLatestTokenBalance(a, htTok(2))->Cmp(types::CurrencyFromI64(3)), 0);
  EXPECT_EQ(c.GetLatestTokenBalance(a, htTok(1))->Sign(), 0);
  EXPECT_EQ(c.GetLatestTokenBalance(a, htTok(7))->Sign(), 0);
  EXPECT_TRUE(c.GetLatestOrderedTokenList(a, *types::GetTokenHashFromTx(t2.get())).ok());
  EXPECT_EQ(c.GetLatestOrderedTokenList(a, Dig(1)).error().text(), "old token hash does not match");
  EXPECT_EQ(htCerr::ErrCode(c.GetTokenList(Addr(99)).error()), htCerr::E_NoAccount);
}

// n transfers on top of `prev`, perRound of them in each round from `from`.
std::vector<TxPtr> htTransfersAfter(const TxPtr& prev, int n, RoundNum from, int perRound) {
  std::vector<TxPtr> out;
  TxPtr last = prev;
  for (int i = 0; i < n; ++i) {
    TxPtr tx = MakeTx(last ? last->Height + 1 : 0, last ? LinkHash(*last) : Digest{}, i + 1);
    tx->Round = from + static_cast<RoundNum>(i / perRound);
    tx->ClearHashCache();
    out.push_back(tx);
    last = tx;
  }
  return out;
}

// A stored base ends the check of new balances: where no transaction since
// states a token hash, the balances must match the base (which matched the
// newest hash before its round), as a walk on to that hash would find.
TEST(HoldTxChainTest, TokenBaseCheckEndsAtTheStoredBase) {
  const types::TokenValues a5{{htTok(1), types::CurrencyFromI64(5)}};
  const types::TokenValues a2{{htTok(1), types::CurrencyFromI64(2)}};
  const types::TokenValues a6{{htTok(1), types::CurrencyFromI64(6)}};
  struct Case {
    const char* name;
    bool tokenAt10;   // a token transaction of round 10 stating A: 5, before the base of round 20
    bool tokenAt30;   // one of round 30 stating A: 2, after it
    types::TokenValues asked;
    bool ok;
  };
  const Case cases[] = {
      {"transfers since the base, its balances", true, false, a5, true},
      {"transfers since the base, other balances", true, false, a6, false},
      {"transfers since the base, none", true, false, {}, false},
      {"a token transaction since, its balances", true, true, a2, true},
      {"a token transaction since, the base's", true, true, a5, false},
      {"no token transaction ever, none", false, false, {}, true},
      {"no token transaction ever, some", false, false, a5, false},
  };
  for (const Case& k : cases) {
    HoldChainEnv env;
    HoldTxChain& c = *env.chain;
    const Address a = Addr(21);
    ASSERT_FALSE(c.AddAccount(a, 1));
    std::vector<TxPtr> chain = htTransfersAfter(nullptr, 5, 5, 1);  // rounds 5..9
    chain.push_back(k.tokenAt10 ? htTokenTx(chain.back(), 10, {{1, 5}}) : htTransfersAfter(chain.back(), 1, 10, 1)[0]);
    for (const TxPtr& t : htTransfersAfter(chain.back(), 20, 11, 2)) chain.push_back(t);  // rounds 11..20
    for (const TxPtr& t : chain) ASSERT_FALSE(c.InsertAccountTx(a, t)) << k.name;
    ASSERT_FALSE(c.PruneTokenBalances(a, 20)) << k.name;
    if (k.tokenAt30) {
      chain.push_back(htTokenTx(chain.back(), 30, {{1, 2}}));
      ASSERT_FALSE(c.InsertAccountTx(a, chain.back())) << k.name;
    }
    for (const TxPtr& t : htTransfersAfter(chain.back(), 10, 31, 1)) ASSERT_FALSE(c.InsertAccountTx(a, t)) << k.name;
    Error e = c.UpdateTokenBalances(a, 40, k.asked);
    EXPECT_EQ(!e, k.ok) << k.name << ": " << e.text();
    if (!e) {
      Result<TokenBalances> base = c.GetStorage().holdAccountStorage.ReadTokenBalances(a);
      ASSERT_TRUE(base.ok()) << k.name;
      EXPECT_EQ(base->Round, 40u) << k.name;
    }
  }
}

// A prune of the token balances reads the token transactions and where its
// walks end, not every transfer of the chain: finding the transaction
// before a round takes a few reads, and the kind index of the heights
// inserted since the account was loaded skips the transfers.
TEST(HoldTxChainTest, TokenBalancePrunesReadWhatCanCarryTokens) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(22);
  ASSERT_FALSE(c.AddAccount(a, 1));
  // A: 5 at round 1, 400 transfers over rounds 2..41, B: 3 beside A at
  // round 42, 400 more over rounds 43..82.
  std::vector<TxPtr> chain{htTokenTx(nullptr, 1, {{1, 5}})};
  for (const TxPtr& t : htTransfersAfter(chain.back(), 400, 2, 10)) chain.push_back(t);
  chain.push_back(htTokenTx(chain.back(), 42, {{1, 5}, {2, 3}}));
  for (const TxPtr& t : htTransfersAfter(chain.back(), 400, 43, 10)) chain.push_back(t);
  for (const TxPtr& t : chain) ASSERT_FALSE(c.InsertAccountTx(a, t));

  struct Prune {
    RoundNum round;
    size_t tokens;  // in the stored base
  };
  auto prune = [&](Prune p) {
    const int64_t before = env.Reads();
    EXPECT_FALSE(env.chain->PruneTokenBalances(a, p.round)) << p.round;
    Result<TokenBalances> base = env.chain->GetStorage().holdAccountStorage.ReadTokenBalances(a);
    EXPECT_TRUE(base.ok() && base->Round == p.round && base->Tokens.size() == p.tokens) << p.round;
    return env.Reads() - before;
  };
  // With the index: the first prune walks to the chain's bottom, the next
  // ones to the base before them; each reads a handful of records.
  for (Prune p : {Prune{30, 1}, Prune{50, 2}, Prune{60, 2}}) EXPECT_LE(prune(p), 12) << p.round;
  EXPECT_EQ(c.GetLatestTokenBalance(a, htTok(2))->Cmp(types::CurrencyFromI64(3)), 0);

  // Loaded again, the account has no index: the walks from round 70 down to
  // the base of round 60 read the 100 transfers between (one walk for the
  // balances, one for the hash), not on to the token transaction of round
  // 42, with the same answer; the transaction before a round is still found
  // in a few reads.
  env.reopen();
  const int64_t unindexed = prune(Prune{70, 2});
  EXPECT_GE(unindexed, 100);
  EXPECT_LE(unindexed, 2 * 101 + 30);
  const int64_t before = env.Reads();
  TxPtr at = env.chain->getHoldAccount(a)->findTxAtRound(25, env.chain->GetStorage(), false);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->Round, 24u);
  EXPECT_EQ(at->Height, 230);  // the last of round 24's ten (221..230)
  EXPECT_LE(env.Reads() - before, 16);
}

// What the index answers follows the chain: heights removed and taken
// again by other transactions, and a gap below, change no walk's answer.
TEST(HoldTxChainTest, TokenWalksFollowRemovalsAndGaps) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  const Address a = Addr(23);
  ASSERT_FALSE(c.AddAccount(a, 1));
  std::vector<TxPtr> chain{htTokenTx(nullptr, 1, {{1, 5}})};
  for (const TxPtr& t : htTransfersAfter(chain.back(), 30, 2, 3)) chain.push_back(t);  // rounds 2..11, heights 1..30
  for (const TxPtr& t : chain) ASSERT_FALSE(c.InsertAccountTx(a, t));
  HoldAccountPtr ha = c.getHoldAccount(a);
  auto at = [&](RoundNum r) {
    TxPtr t = ha->findTxAtRound(r, c.GetStorage(), false);
    return t ? t->Height : -1;
  };
  EXPECT_EQ(at(1), -1);
  EXPECT_EQ(at(2), 0);
  EXPECT_EQ(at(6), 12);
  EXPECT_EQ(at(static_cast<RoundNum>(-1)), 30);

  // Heights 20.. go, and a token transaction of round 8 stating A: 9 takes 20.
  ASSERT_FALSE(c.RemoveAccountTxFrom(a, 20));
  EXPECT_EQ(at(static_cast<RoundNum>(-1)), 19);
  TxPtr t20 = htTokenTx(chain[19], 8, {{1, 9}});
  ASSERT_FALSE(c.InsertAccountTx(a, t20));
  EXPECT_EQ(at(9), 20);
  EXPECT_EQ(c.GetLatestTokenBalance(a, htTok(1))->Cmp(types::CurrencyFromI64(9)), 0);
  Result<types::TokenValues> before8 = c.GetOrderedTokenList(a, 8);
  ASSERT_TRUE(before8.ok());
  ASSERT_EQ(before8->size(), 1u);
  EXPECT_EQ((*before8)[0].TokenValue.Cmp(types::CurrencyFromI64(5)), 0);

  // A second account whose chain has a gap (heights 0..9 and 15..29), the
  // upper piece restored as a list: the transaction before each round.
  const Address b = Addr(24);
  ASSERT_FALSE(c.AddAccount(b, 1));
  std::vector<TxPtr> bc = htTransfersAfter(nullptr, 30, 1, 2);  // round 1 + height / 2
  for (int h = 0; h < 10; ++h) ASSERT_FALSE(c.InsertAccountTx(b, bc[static_cast<size_t>(h)]));
  ASSERT_FALSE(c.RestoreAccountTxList(b, std::vector<TxPtr>(bc.begin() + 15, bc.end())));
  HoldAccountPtr hb = c.getHoldAccount(b);
  const std::pair<RoundNum, TxHeight> want[] = {{1, -1}, {2, 1}, {6, 9}, {8, 9}, {9, 15}, {10, 17}, {16, 29}};
  for (auto [r, h] : want) {
    TxPtr t = hb->findTxAtRound(r, c.GetStorage(), false);
    EXPECT_EQ(t ? t->Height : -1, h) << r;
  }
}

TEST(HoldTxChainTest, KeyBinds) {
  HoldChainEnv env;
  HoldTxChain& c = *env.chain;
  Result<types::FlexKeyPair> master = types::GenerateMasterKey(nullptr);
  Result<types::FlexKeyPair> node = types::GenerateKey(nullptr);
  ASSERT_TRUE(master.ok() && node.ok());
  const Address a = types::NewAddress(&master->pk);
  auto sig = master->sk.Sign(node->pk.ToBytes());
  ASSERT_TRUE(sig.ok());
  Result<types::KeyBindInfo> bind = types::MakeKeyBindInfo(a, &node->pk, master->pk, *sig);
  ASSERT_TRUE(bind.ok());

  EXPECT_EQ(htCerr::ErrCode(c.VerifyAccountKeyBindInfo(a, 10, &*bind).second), htCerr::E_InvalidAccount);
  ASSERT_FALSE(c.AddAccount(a, 3));
  // No key-bearing transaction yet; no key bind given.
  EXPECT_EQ(c.VerifyAccountKeyBindInfo(a, 10, &*bind).second.text(), "key bind info does not match to KeyBindHash");
  EXPECT_EQ(c.VerifyAccountKeyBindInfo(a, 10, nullptr).second.text(), "key bind info does not match to KeyBindHash");

  auto open = std::make_shared<types::TxOpenAccount>();
  open->Type = types::TX_OPEN_ACCOUNT;
  open->Round = 5;
  open->Addr = a;
  open->Key = node->pk;
  open->KeyBindHash = bind->CalculateHash();
  ASSERT_FALSE(c.InsertAccountTx(a, open));
  auto [valid, err] = c.VerifyAccountKeyBindInfo(a, 10, &*bind);
  EXPECT_FALSE(err);
  EXPECT_TRUE(valid);
  // At round 5 the opening is not yet in effect.
  EXPECT_TRUE(c.VerifyAccountKeyBindInfo(a, 5, &*bind).second);

  EXPECT_FALSE(c.HasAccount(a).second);
  ASSERT_FALSE(c.SetAccountKeyBindInfo(a, std::make_shared<types::KeyBindInfo>(*bind), 6));
  EXPECT_TRUE(c.HasAccount(a).second);
  EXPECT_EQ(c.DebugGetAccountEmptyKeyBindRound(a), 0u);

  // Open-account key binds: the same one twice is kept once.
  const Address opened = Addr(30);
  EXPECT_TRUE(c.RegisterOpenAccountKeyBind(opened, *bind));
  EXPECT_FALSE(c.RegisterOpenAccountKeyBind(opened, *bind));
  EXPECT_TRUE(c.GetOpenAccountKeyBind(opened, bind->CalculateHash()) != nullptr);
  EXPECT_FALSE(c.GetOpenAccountKeyBind(opened, Dig(3)) != nullptr);

  env.reopen();
  HoldTxChain& r = *env.chain;
  EXPECT_TRUE(r.HasAccount(a).second);
  Result<std::shared_ptr<types::KeyBindInfo>> kb = r.GetAccountKeyBindInfo(a);
  ASSERT_TRUE(kb.ok() && *kb);
  EXPECT_EQ((*kb)->CalculateHash(), bind->CalculateHash());
  auto [list, lerr] = r.GetStorage().keyBindInfoStorage.Read(opened);
  EXPECT_FALSE(lerr);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(r.GetOpenAccountKeyBind(opened, bind->CalculateHash()) != nullptr);
  EXPECT_TRUE(r.RemoveOpenAccountKeyBind(opened));
  EXPECT_FALSE(r.RemoveOpenAccountKeyBind(opened));
}

}  // namespace
}  // namespace qc::ledger::testing
