/*
 * Checks the token lists of single accounts and the ledger's account, contract and record queries
 * on small chains written by hand. OneAccount binds one live account and keeps a pointer to it, so
 * a change made through that pointer is seen by the ledger at once. Most records go straight onto
 * the account, past the ledger's own push checks, which lets a test choose rounds, tokens and
 * state hashes freely. A record is therefore filled in completely before it is pushed and before
 * the next one takes its link.
 */
#include <gtest/gtest.h>

#include <map>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::GrowChain;
using testing::LedgerOn;
using types::CurrencyFromI64;

// The number goes into the first byte, so ids sort by n, and the class into byte 23.
types::TokenID tokenOf(uint8_t n, uint8_t cls = 5) {
  types::TokenID t{};
  t[0] = n;
  t[23] = cls;
  return t;
}

// Replaces the record's token lists. A balance names its token by position in the id table, so the
// index is taken before the id is added: tokens 1 and 3 get indexes 0 and 1.
void setTokens(VmTxData& tx, const std::vector<std::pair<types::TokenID, int64_t>>& list) {
  types::VmTxState& c = tx.GetCore();
  c.TokenIdTable.clear();
  c.TokenBalances.clear();
  for (const auto& [id, v] : list) {
    types::IndexValuePair p;
    p.Index = static_cast<uint16_t>(c.TokenIdTable.size());
    p.TokenValue = CurrencyFromI64(v);
    c.TokenIdTable.push_back(id);
    c.TokenBalances.push_back(p);
  }
}

// A ledger holding one live contract account with the given records.
struct OneAccount {
  TempDir dir;
  LedgerOn on{dir.path};
  VmLedger& l = *on.ledger;
  VmAccountPtr a = std::make_shared<VmAccount>(ContractAddr(1));
  OneAccount() {
    // Far above the rounds used for records, so whether the account is alive depends on its flags
    // alone.
    on.last = 50;
    a->aliveFlags.SetAtPos(1, 1, false);
    EXPECT_FALSE(l.bindAccount(a));
    EXPECT_FALSE(l.storeAccount(*a));
  }
  void push(const vmtypes::VmTxMutPtr& tx) {
    // The top is read before the push, because the round-height cache needs the record that was
    // newest until now.
    VmTxPtr top = a->getLatestTx(l.accountsStorage());
    a->updateRoundTxHeight(top, tx->GetBaseInfo().Round, tx->Height());
    ASSERT_FALSE(a->pushTx(tx, l.accountsStorage()));
  }
};

TEST(VmTokens, LatestListOlderTokensAndTokenList) {
  OneAccount e;
  auto t0 = testing::ChainTx(0, {}, 2);
  setTokens(*t0, {{tokenOf(1), 10}, {tokenOf(3), 30}});
  e.push(t0);
  auto t1 = testing::ChainTx(1, vmtypes::CalculateVmTxLinkHash(t0.get()), 4);
  setTokens(*t1, {{tokenOf(1), 11}, {tokenOf(2), 20}});
  // The table has two ids, so index 7 names none; the value 99 must not show up in any list below.
  t1->GetCore().TokenBalances.push_back({7, CurrencyFromI64(99)});  // outside the id table
  e.push(t1);
  VmAccountsStorage* st = e.l.accountsStorage();

  std::map<types::TokenID, Currency> latest;
  e.a->enumLatestTokenBalances(st, [&](const types::TokenID& id, const Currency& v) {
    latest[id] = v;
    return false;
  });
  // This enumeration reads the newest record alone: token 3, listed just in record 0, is missing.
  EXPECT_EQ(latest, (std::map<types::TokenID, Currency>{{tokenOf(1), CurrencyFromI64(11)}, {tokenOf(2), CurrencyFromI64(20)}}));
  // A lookup of a single token goes on to older records when the newest does not list it.
  EXPECT_EQ(e.a->getLatestTokenBalance(tokenOf(3), st), CurrencyFromI64(30));
  EXPECT_EQ(e.a->getLatestTokenBalance(tokenOf(9), st), Currency());
  // The full list merges the records and the newest value wins, so token 1 has 11 and not 10.
  EXPECT_EQ(e.a->getTokenList(10, st),
            (std::map<types::TokenID, Currency>{
                {tokenOf(1), CurrencyFromI64(11)}, {tokenOf(2), CurrencyFromI64(20)}, {tokenOf(3), CurrencyFromI64(30)}}));
  // Before round 4 only the open record counts.
  EXPECT_EQ(e.a->getTokenList(3, st).size(), 2u);
  EXPECT_TRUE(e.a->isCreatedToken(tokenOf(3), st));
  EXPECT_FALSE(e.a->isCreatedToken(tokenOf(9), st));

  // Zero and negative balances are left out of the ordered list.
  auto t2 = testing::ChainTx(2, vmtypes::CalculateVmTxLinkHash(t1.get()), 6);
  setTokens(*t2, {{tokenOf(4), 0}, {tokenOf(2), -5}, {tokenOf(0), 1}});
  e.push(t2);
  const types::TokenValues ordered = e.a->getOrderedTokenList(10, st);
  // Token 2 is now -5 and is dropped, and its older 20 does not come back. Left are 0 with 1, 1
  // with 11 and 3 with 30, in the order of their ids.
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].TokenID, tokenOf(0));
  EXPECT_EQ(ordered[1].TokenID, tokenOf(1));
  EXPECT_EQ(ordered[2].TokenID, tokenOf(3));
  EXPECT_TRUE(e.a->isCreatedToken(tokenOf(4), st)) << "listed with value 0";
}

// A token whose records were pruned lives on in the summary: a later summary
// keeps it until a newer record lists it again.
TEST(VmTokens, NewSummaryKeepsTokensOnlyTheOldOneHolds) {
  OneAccount e;
  VmAccountsStorage* st = e.l.accountsStorage();
  auto t0 = testing::ChainTx(0, {}, 2);
  setTokens(*t0, {{tokenOf(1), 10}, {tokenOf(3), 30}});
  e.push(t0);
  auto t1 = testing::ChainTx(1, vmtypes::CalculateVmTxLinkHash(t0.get()), 4);
  setTokens(*t1, {{tokenOf(1), 11}});
  e.push(t1);
  // Sets the account's summary as a side effect, which the next line reads. It holds token 1 at 11
  // and token 3 at 30.
  ASSERT_TRUE(prepareSummaryInfo(*e.a, 5, 5, st).ok());
  ASSERT_EQ(e.a->summary->TokenBalances.size(), 2u);
  // Record 0, the only one listing token 3, is pruned below the summary.
  ASSERT_FALSE(e.a->cutBottomHeightChunk(1, st, true));
  // Without this, record 0 would still be served from the cache although it is cut from the
  // storage.
  e.a->txCache.Clear();
  ASSERT_FALSE(e.a->getTx(0, st).first);

  // Each call makes a new summary from the one the account holds plus newer records. The calls
  // below therefore build on each other and have to run in rising rounds.
  auto balances = [&](RoundNum r) {
    Result<VmSummaryPtr> s = prepareSummaryInfo(*e.a, r, r, st);
    std::map<types::TokenID, Currency> out;
    if (s.ok() && *s)
      for (const types::TokenValuePair& p : (*s)->TokenBalances) out.emplace(p.TokenID, p.TokenValue);
    return out;
  };
  auto t2 = testing::ChainTx(2, vmtypes::CalculateVmTxLinkHash(t1.get()), 6);
  setTokens(*t2, {{tokenOf(1), 12}});
  e.push(t2);
  // Token 1 comes from the new record, token 3 from the earlier summary, as no remaining record
  // lists it.
  EXPECT_EQ(balances(7), (std::map<types::TokenID, Currency>{{tokenOf(1), CurrencyFromI64(12)}, {tokenOf(3), CurrencyFromI64(30)}}));
  // A newer record listing it at 0 ends it.
  auto t3 = testing::ChainTx(3, vmtypes::CalculateVmTxLinkHash(t2.get()), 8);
  setTokens(*t3, {{tokenOf(3), 0}});
  e.push(t3);
  // Token 1 keeps its 12 because the newest record does not mention it.
  EXPECT_EQ(balances(9), (std::map<types::TokenID, Currency>{{tokenOf(1), CurrencyFromI64(12)}}));
}

TEST(VmTokens, SummaryOnlyAndExistingTokenClasses) {
  OneAccount e;
  VmAccountsStorage* st = e.l.accountsStorage();
  auto s = std::make_shared<VmSummaryInfo>();
  s->Round = 30;
  s->Height = 3;
  s->TokenBalances = {{tokenOf(1), CurrencyFromI64(0)}, {tokenOf(2), CurrencyFromI64(7)}};
  e.a->summary = s;
  int seen = 0;
  // Counts the call and returns false, which lets the enumeration go on. The token with value 0 is
  // passed to the callback as well.
  e.a->enumLatestTokenBalances(st, [&](const types::TokenID&, const Currency&) { return ++seen, false; });
  EXPECT_EQ(seen, 2) << "the summary whatever its round";
  // In a summary a value of 0 does not count as created, unlike a record that lists the token at
  // 0.
  EXPECT_FALSE(e.a->isCreatedToken(tokenOf(1), st));
  EXPECT_TRUE(e.a->isCreatedToken(tokenOf(2), st));

  // A class 5 id names the contract with byte 19 cleared and class 2.
  types::TokenID id{};
  std::copy(e.a->addr.begin(), e.a->addr.end(), id.begin());
  id[19] = 1;
  id[23] = 5;
  // The summary is shared with the account, so the account sees the new list right away.
  s->TokenBalances = {{id, CurrencyFromI64(3)}};
  const Address saved = e.a->addr;
  EXPECT_EQ(saved[19], ContractAddr(1)[19]);
  // ContractAddr's byte 19 is not 0, so no account answers for this id...
  EXPECT_FALSE(e.l.IsExistingToken(id));
  // ...until the creator is the account with byte 19 cleared.
  Address creator = saved;
  // With byte 19 cleared this is the address the id leads back to. The account gets the same
  // summary and no records, so the summary alone proves the token.
  creator[19] = 0;
  auto c = std::make_shared<VmAccount>(creator);
  c->aliveFlags.SetAtPos(1, 1, false);
  c->summary = s;
  ASSERT_FALSE(e.l.bindAccount(c));
  std::copy(creator.begin(), creator.end(), id.begin());
  id[19] = 1;
  id[23] = 5;
  s->TokenBalances = {{id, CurrencyFromI64(3)}};
  EXPECT_TRUE(e.l.IsExistingToken(id));
  types::TokenID other = id;
  // The same bytes under class 3 do not lead to this account's token.
  other[23] = 3;
  EXPECT_FALSE(e.l.IsExistingToken(other));
}

TEST(VmQueries, AliveAndMapLookups) {
  OneAccount e;
  // Heights 0 to 2 are of rounds 2 to 4.
  GrowChain(*e.a, e.l.accountsStorage(), 3, [](TxHeight h) { return RoundNum(h + 2); });
  // The last round is 50, so the account is now off. Queries that need a live account fail, while
  // those that just look it up still answer.
  e.a->aliveFlags.SetAtPos(0, 20, false);  // off from round 21
  EXPECT_FALSE(e.l.HasAccount(e.a->addr));
  EXPECT_EQ(ErrCode(e.l.GetAccountTokenBalance(e.a->addr, tokenOf(1)).second), util::cerrors::E_NoAccount);
  EXPECT_EQ(ErrCode(e.l.RewindAccountChain(e.a->addr, 1)), util::cerrors::E_InvalidAccount);
  EXPECT_TRUE(e.l.GetAccountTx(e.a->addr, 2).first);
  EXPECT_EQ(e.l.GetAccountTxBlockEndPosition(e.a->addr).first, 3);
  EXPECT_TRUE(e.l.GetContractCode(e.a->addr).ok());
  EXPECT_EQ(ErrCode(e.l.GetAccountTx(ContractAddr(8), 0).second), util::cerrors::E_InvalidAccount);

  // On again from round 31, which makes the account alive at round 50.
  e.a->aliveFlags.SetAtPos(1, 30, false);
  EXPECT_TRUE(e.l.HasAccount(e.a->addr));
  EXPECT_EQ(e.l.GetAccountTxBlockStoreStartPosition(e.a->addr).first, 0);
  auto fresh = std::make_shared<VmAccount>(ContractAddr(2));
  fresh->aliveFlags.SetAtPos(1, 1, false);
  ASSERT_FALSE(e.l.bindAccount(fresh));
  auto [pos, err] = e.l.GetAccountTxBlockStoreStartPosition(fresh->addr);
  // A live account without records gives -1 and no error, so callers can tell it from an unknown
  // one.
  EXPECT_EQ(pos, -1);
  EXPECT_FALSE(err);

  int calls = 0;
  // The upper round is exclusive, so equal limits give an empty range. With 3 and 4 the one record
  // of round 3, at height 1, is seen.
  e.l.EnumNewTxsBetweenRounds(3, 3, [&](const Address&, const VmTxPtr&) { ++calls; });
  EXPECT_EQ(calls, 0);
  std::vector<TxHeight> seen;
  e.l.EnumNewTxsBetweenRounds(3, 4, [&](const Address&, const VmTxPtr& t) { seen.push_back(t->Height()); });
  EXPECT_EQ(seen, std::vector<TxHeight>{1});
}

TEST(VmQueries, TxBlockCheckChangesNothingWhenItFails) {
  OneAccount e;
  VmAccountsStorage* st = e.l.accountsStorage();
  // Heights 0 to 3 are of rounds 2 to 5.
  GrowChain(*e.a, st, 4, [](TxHeight h) { return RoundNum(h + 2); });
  VmTxPtr at1 = e.a->getTx(1, st).first;
  VmTxPtr at2 = e.a->getTx(2, st).first;

  EXPECT_FALSE(e.l.verifyTxBlock(e.a->addr, *at2).err) << "the held record itself";
  // The next free height is 4, so 5 would leave a gap.
  EXPECT_EQ(ErrCode(e.l.verifyTxBlock(e.a->addr, *testing::ChainTx(5, {}, 9)).err), util::cerrors::E_WrongPosition);

  // A different record at height 2 whose link to height 1 is wrong: refused,
  // and the records at 2 and 3 stay.
  auto bad = testing::ChainTx(2, testing::D(40), 9);
  EXPECT_EQ(ErrCode(e.l.verifyTxBlock(e.a->addr, *bad).err), util::cerrors::E_PrevLinkMismatched);
  EXPECT_EQ(e.a->getTxChainHeight(), 4);
  // The link to record 1 is right, but round 2 is before that record's round 3, so the round check
  // alone refuses it.
  auto early = testing::ChainTx(2, vmtypes::CalculateVmTxLinkHash(at1), 2);
  EXPECT_EQ(ErrCode(e.l.verifyTxBlock(e.a->addr, *early).err), util::cerrors::E_InvalidRound);
  EXPECT_EQ(e.a->getTxChainHeight(), 4);
  {
    // Reopened: the stored chain is whole too.
    HeightChunks chunks;
    // Read from the storage and not from the account in memory, to show that a refused record did
    // not shorten the stored index either.
    ASSERT_FALSE(st->txStorage.ReadTxIndex(e.a->addr, chunks));
    EXPECT_EQ(chunks.GetTopPos(), 3);
  }

  // Locked: the held record is given back, nothing changes.
  e.l.ProceedConsensusLock(10);
  auto good = testing::ChainTx(2, vmtypes::CalculateVmTxLinkHash(at1), 9);
  VmLedger::TxBlockCheck locked = e.l.verifyTxBlock(e.a->addr, *good);
  EXPECT_EQ(ErrCode(locked.err), util::cerrors::E_LockedBlockExists);
  EXPECT_TRUE(vmtypes::IsSameVmTx(locked.oldTx.get(), at2.get()));
  // No round is below 0, so nothing is locked and the same record passes. The check rewinds but
  // does not push: records 0 and 1 remain.
  e.l.consensusLock = 0;
  VmLedger::TxBlockCheck ok = e.l.verifyTxBlock(e.a->addr, *good);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(e.a->getTxChainHeight(), 2) << "rewound to the new record's height";
}

// The state a record names, its executed reference, and whether the caller
// holds that state; nothing for a height or an account the ledger lacks.
TEST(VmQueries, SearchContractStateNamesTheRecordsStateAndWhetherItIsHeld) {
  OneAccount e;
  auto t0 = testing::ChainTx(0, {}, 2);
  e.push(t0);
  auto t1 = testing::ChainTx(1, vmtypes::CalculateVmTxLinkHash(t0.get()), 4);
  // Set before the push, with values found nowhere else in the chain, so a hash or reference taken
  // from the other record would show.
  t1->GetCore().VMStateHash = testing::D(0x51);
  t1->GetBaseInfo().PrevExecutedTxLink.RefIndex = 17;
  t1->GetBaseInfo().PrevExecutedTxLink.RefLink[0] = 0xAB;
  e.push(t1);
  std::vector<std::pair<Address, Digest>> asked;
  auto holds = [&](bool answer) {
    // The answer is captured by value, because the parameter of the outer lambda is gone by the
    // time the returned one is called. The list of questions outlives both and is captured by
    // reference.
    return [&, answer](const Address& a, const Digest& d) {
      asked.emplace_back(a, d);
      return answer;
    };
  };
  VmLedger::ContractStateSearch held = e.l.SearchContractState(e.a->addr, 1, holds(true));
  EXPECT_TRUE(held.found);
  ASSERT_TRUE(held.hash);
  EXPECT_EQ(*held.hash, testing::D(0x51));
  ASSERT_TRUE(held.ref);
  EXPECT_EQ(held.ref->RefIndex, 17);
  EXPECT_EQ(held.ref->RefLink[0], 0xAB);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<Address, Digest>{e.a->addr, testing::D(0x51)}));

  VmLedger::ContractStateSearch missing = e.l.SearchContractState(e.a->addr, 0, holds(false));
  EXPECT_FALSE(missing.found);
  ASSERT_TRUE(missing.hash);
  // The hash is reported even when the caller does not hold the state, so it can be fetched.
  EXPECT_EQ(*missing.hash, t0->GetCore().VMStateHash);
  EXPECT_FALSE(e.l.SearchContractState(e.a->addr, 1, nullptr).found) << "no check: not held";

  asked.clear();
  // Height 2 is one past the top record, and the second address was never bound.
  for (const auto& [addr, h] : {std::pair<Address, TxHeight>{e.a->addr, 2}, {ContractAddr(9), 0}}) {
    VmLedger::ContractStateSearch none = e.l.SearchContractState(addr, h, holds(true));
    EXPECT_FALSE(none.found);
    EXPECT_FALSE(none.hash);
    EXPECT_FALSE(none.ref);
  }
  EXPECT_TRUE(asked.empty()) << "nothing to check without a record";
}

// Every live contract account once, with its latest state and balance;
// accounts of other classes are left out; an error of the callback ends the
// walk and is returned.
TEST(VmQueries, EnumContractInfosListsLiveContractsWithTheirLatestState) {
  OneAccount e;
  auto t0 = testing::ChainTx(0, {}, 2);
  e.push(t0);
  auto t1 = testing::ChainTx(1, vmtypes::CalculateVmTxLinkHash(t0.get()), 4);
  t1->GetCore().VMStateHash = testing::D(0x61);
  t1->GetCore().Balance = CurrencyFromI64(700);
  e.push(t1);
  VmAccountPtr second = std::make_shared<VmAccount>(ContractAddr(2));
  second->aliveFlags.SetAtPos(1, 1, false);
  auto s0 = testing::ChainTx(0, {}, 3);
  s0->GetCore().VMStateHash = testing::D(0x62);
  s0->GetCore().Balance = CurrencyFromI64(5);
  // The second account is bound in memory without being written to the account table, and the walk
  // finds it all the same.
  ASSERT_FALSE(second->pushTx(s0, e.l.accountsStorage()));
  ASSERT_FALSE(e.l.bindAccount(second));
  Address user = ContractAddr(3);
  // This account is alive and has a record like the others; its address class is the one reason to
  // leave it out.
  user[23] = 0;
  VmAccountPtr other = std::make_shared<VmAccount>(user);
  other->aliveFlags.SetAtPos(1, 1, false);
  ASSERT_FALSE(other->pushTx(testing::ChainTx(0, {}, 3), e.l.accountsStorage()));
  ASSERT_FALSE(e.l.bindAccount(other));

  std::map<Address, std::pair<Digest, Currency>> seen;
  ASSERT_FALSE(e.l.EnumContractInfos([&](const Address& a, const Digest& d, const Currency& b) -> Error {
    // emplace reports false when the address is already there, which catches an account visited
    // twice.
    EXPECT_TRUE(seen.emplace(a, std::make_pair(d, b)).second) << "listed twice";
    return {};
  }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.at(e.a->addr).first, testing::D(0x61));
  EXPECT_EQ(seen.at(e.a->addr).second, CurrencyFromI64(700));
  EXPECT_EQ(seen.at(ContractAddr(2)).first, testing::D(0x62));
  EXPECT_EQ(seen.at(ContractAddr(2)).second, CurrencyFromI64(5));
  EXPECT_FALSE(seen.count(user));

  int calls = 0;
  Error stop = e.l.EnumContractInfos([&](const Address&, const Digest&, const Currency&) -> Error {
    ++calls;
    return Error::Text("enough");
  });
  EXPECT_EQ(stop.text(), "enough");
  // Two contracts could be listed, so a count of 1 shows that the first error ended the walk.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
