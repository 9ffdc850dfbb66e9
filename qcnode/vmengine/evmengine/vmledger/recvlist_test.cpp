#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/store/testsupport_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "vmengine/evmengine/vmledger/recvlist.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

namespace lt = ledger::testing;
using types::Address;
using types::TxPtr;

Address owner(uint8_t n) { return lt::Addr(n); }
Address contract(uint8_t n) { return lt::Addr(100 + n, types::AccountClass_Contract); }

TxPtr txAt(types::TxHeight h, types::RoundNum round, const Address& target, int64_t amount = 1) {
  TxPtr t = lt::MakeTx(h, lt::Dig(static_cast<uint8_t>(h + amount)), amount, target);
  t->Round = round;
  return t;
}

TxList listOf(const Address& o, std::vector<TxPtr> txs) {
  TxList l;
  l.Map[o] = std::move(txs);
  return l;
}

// (contract, owner, height) of each entry, in order.
std::vector<std::tuple<Address, Address, types::TxHeight>> shape(const ExecuteTxList& l) {
  std::vector<std::tuple<Address, Address, types::TxHeight>> out;
  for (const ExecuteTxRec& r : l)
    for (const types::AddrTxPair& p : r.Txs) out.emplace_back(r.CA, p.Addr, p.Tx->Height);
  return out;
}

TEST(VmReceiveList, MergeKeepsOneCopySortedAndRefusesCollisions) {
  VmReceiveList rl;
  rl.Init();
  TxPtr a2 = txAt(2, 5, contract(1)), a0 = txAt(0, 3, contract(1)), a1 = txAt(1, 4, contract(1));
  ASSERT_FALSE(rl.Merge(listOf(owner(1), {a2, a0}), nullptr));
  ASSERT_FALSE(rl.Merge(listOf(owner(1), {a1, a0}), nullptr));
  ASSERT_EQ(rl.txMap.Map.at(owner(1)).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rl.txMap.Map.at(owner(1))[i]->Height, i);

  // A collision of owner 1 refuses only owner 1's incoming list; owners 0
  // and 2 (before and after it in address order) are merged.
  TxList in;
  in.Map[owner(0)] = {txAt(0, 3, contract(2))};
  in.Map[owner(1)] = {txAt(3, 6, contract(1)), txAt(1, 4, contract(1), 99)};
  in.Map[owner(2)] = {txAt(0, 3, contract(2))};
  EXPECT_EQ(rl.Merge(in, nullptr).text(), ErrTxListMergeCollision.text());
  EXPECT_EQ(rl.txMap.Map.at(owner(1)).size(), 3u);
  EXPECT_EQ(rl.txMap.Map.count(owner(0)), 1u);
  EXPECT_EQ(rl.txMap.Map.count(owner(2)), 1u);

  // A refusing check passes transactions over; an owner left empty has no entry.
  EXPECT_FALSE(rl.Merge(listOf(owner(5), {txAt(0, 3, contract(1))}), [](const Address&, const TxPtr&) { return false; }));
  EXPECT_EQ(rl.txMap.Map.count(owner(5)), 0u);
}

// The check runs on what the merge would add or refuse, never on a
// transaction already held: a held one is passed over unchecked, a
// different one at a held height is refused only when the check takes it.
TEST(VmReceiveList, MergeChecksOnlyTransactionsNotHeld) {
  const TxPtr held = txAt(0, 3, contract(1));
  struct Case {
    const char* name;
    TxPtr incoming;
    bool pass;
    bool collision;
    int checks;
    size_t after;
  } cases[] = {
      {"held, check refuses", txAt(0, 3, contract(1)), false, false, 0, 1},
      {"held, check passes", held, true, false, 0, 1},
      {"other at held height, check refuses", txAt(0, 3, contract(1), 99), false, false, 1, 1},
      {"other at held height, check passes", txAt(0, 3, contract(1), 99), true, true, 1, 1},
      {"new height, check passes", txAt(1, 4, contract(1)), true, false, 1, 2},
      {"new height, check refuses", txAt(1, 4, contract(1)), false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VmReceiveList rl;
    rl.Init();
    ASSERT_FALSE(rl.Merge(listOf(owner(1), {held}), nullptr));
    int checks = 0;
    Error err = rl.Merge(listOf(owner(1), {c.incoming}), [&](const Address& o, const TxPtr&) {
      EXPECT_EQ(o, owner(1));
      ++checks;
      return c.pass;
    });
    EXPECT_EQ(static_cast<bool>(err), c.collision) << err.text();
    EXPECT_EQ(checks, c.checks);
    ASSERT_EQ(rl.txMap.Map.at(owner(1)).size(), c.after);
    EXPECT_EQ(rl.txMap.Map.at(owner(1))[0], held);
  }
}

TEST(VmReceiveList, FetchByRoundAndExecutionOrder) {
  VmReceiveList rl;
  rl.Init();
  // Owners 1 and 2 send to contract 1; owner 3 to contract 0 (sorted first).
  ASSERT_FALSE(rl.Merge(listOf(owner(2), {txAt(0, 4, contract(1)), txAt(1, 4, contract(1)), txAt(2, 9, contract(1))}), nullptr));
  ASSERT_FALSE(rl.Merge(listOf(owner(1), {txAt(0, 3, contract(1)), txAt(1, 5, contract(1))}), nullptr));
  ASSERT_FALSE(rl.Merge(listOf(owner(3), {txAt(0, 4, contract(0))}), nullptr));

  ExecuteTxList l = rl.FetchExecuteTxList(6);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].CA, contract(0));
  EXPECT_EQ(l[1].CA, contract(1));
  // Round order across owners, each owner's records in height order.
  auto s = shape(l);
  std::vector<std::pair<Address, types::TxHeight>> c1;
  for (auto& [ca, o, h] : s)
    if (ca == contract(1)) c1.emplace_back(o, h);
  ASSERT_EQ(c1.size(), 4u);
  EXPECT_EQ(c1[0], std::make_pair(owner(1), types::TxHeight(0)));
  EXPECT_EQ(c1[3], std::make_pair(owner(1), types::TxHeight(1)));
  EXPECT_EQ(c1[1].first, owner(2));
  EXPECT_EQ(c1[1].second, 0);
  EXPECT_EQ(c1[2].second, 1);
  // The record of round 9 waits for a later round.
  ASSERT_EQ(rl.txMap.Map.size(), 1u);
  EXPECT_EQ(rl.txMap.Map.at(owner(2)).size(), 1u);
  EXPECT_TRUE(rl.FetchExecuteTxList(6).empty());
  EXPECT_EQ(rl.PopExecuteTxList().size(), 1u);
  EXPECT_TRUE(rl.txMap.Empty());
  EXPECT_TRUE(rl.PopExecuteTxList().empty());
}

TEST(VmReceiveList, RevocationDeadline) {
  auto creation = [](types::TxHeight h, types::RoundNum until) {
    auto t = std::make_shared<types::TxCreateContract>();
    t->Type = types::TX_CREATE_CONTRACT;
    t->Height = h;
    t->Round = 3;
    t->Until = until;
    t->Target = contract(1);
    return TxPtr(t);
  };
  VmReceiveList rl;
  rl.Init();
  // Revocable from round 6: past its deadline at confirmed round 6; from
  // round 7: still executed.
  ASSERT_FALSE(rl.Merge(listOf(owner(1), {creation(0, 6)}), nullptr));
  ASSERT_FALSE(rl.Merge(listOf(owner(2), {creation(0, 7)}), nullptr));
  ExecuteTxList l = rl.FetchExecuteTxList(6);
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(l[0].Txs.size(), 1u);
  EXPECT_EQ(l[0].Txs[0].Addr, owner(2));
  EXPECT_TRUE(rl.txMap.Empty()) << "a dropped transaction leaves the list for good";
}

// The owners of one incoming list may come in any order (the map has none):
// every order, with one owner colliding, gives the same execution list.
TEST(VmReceiveList, MergeOrderDoesNotMatter) {
  std::vector<std::pair<Address, std::vector<TxPtr>>> owners;
  owners.push_back({owner(1), {txAt(0, 3, contract(1)), txAt(1, 4, contract(2))}});
  owners.push_back({owner(2), {txAt(0, 3, contract(1)), txAt(1, 3, contract(2), 77)}});  // collides
  owners.push_back({owner(3), {txAt(0, 4, contract(1))}});
  owners.push_back({owner(4), {txAt(0, 5, contract(2)), txAt(1, 5, contract(1))}});
  owners.push_back({owner(5), {txAt(0, 3, contract(2))}});
  const TxPtr held = txAt(1, 3, contract(2));

  std::vector<size_t> order(owners.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::optional<std::vector<std::pair<Address, TxPtr>>> first;
  int runs = 0;
  do {
    VmReceiveList rl;
    rl.Init();
    ASSERT_FALSE(rl.Merge(listOf(owner(2), {held}), nullptr));
    TxList in;
    in.Map.reserve(static_cast<size_t>(runs % 7) + 1);
    for (size_t i : order) in.Map[owners[i].first] = owners[i].second;
    EXPECT_EQ(rl.Merge(in, nullptr).text(), ErrTxListMergeCollision.text());
    std::vector<std::pair<Address, TxPtr>> got;
    for (const ExecuteTxRec& r : rl.PopExecuteTxList())
      for (const types::AddrTxPair& p : r.Txs) got.emplace_back(p.Addr, p.Tx);
    if (!first) first = got;
    EXPECT_EQ(got, *first);
    ++runs;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(runs, 120);
  // Owner 2 kept only what it held; every other owner was merged.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 7u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
