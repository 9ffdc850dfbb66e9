/*
 * Runs pruning and proof generation on a real ledger in a temporary directory and compares what is
 * left in memory and in the record table, and after a reopen. PruneEnv builds the shared starting
 * point: two accounts, then two round states whose hashes come from snapshots of those accounts,
 * so the accounts must be grown and bound first. The pruning tests switch isEnableReducingStorage
 * on for their own scope, while the proof test works on the full chains. Records are fetched
 * through the ledger again after pruning, since pruning changes or removes the accounts.
 */
#include <gtest/gtest.h>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::ScopedSetting;
using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::DefaultVoters;
using testing::GrowChain;
using testing::LedgerOn;

// One record per round without gaps, so the newest record at round r has height r - 1; round 11
// ends at height 10.
RoundNum roundOfHeight(TxHeight h) { return static_cast<RoundNum>(h + 1); }

// Two live accounts with 25 records each (record h in round h + 1) and
// validated round states of rounds 10 and 15 over them.
struct PruneEnv {
  TempDir dir;
  // Held by pointer so that a test can close this ledger and open another on the same directory.
  // After on.reset() the raw pointer l dangles and acc() must not be called.
  std::unique_ptr<LedgerOn> on = std::make_unique<LedgerOn>(dir.path);
  VmLedger* l = on->ledger.get();
  PruneEnv() {
    on->last = 26;
    for (uint8_t n = 1; n <= 2; ++n) {
      auto a = std::make_shared<VmAccount>(ContractAddr(n));
      // Flag positions are rounds minus one: position 1 turns the account on from round 2.
      a->aliveFlags.SetAtPos(1, 1, false);
      GrowChain(*a, l->accountsStorage(), 25, roundOfHeight);
      EXPECT_FALSE(l->bindAccount(a));
      EXPECT_FALSE(l->storeAccount(*a));
    }
    // The round state carries the accounts' root as of its own round; a proof can fold to its hash
    // only if both describe the same accounts.
    VmRoundState r1 = testing::MakeRS(1, 10, nullptr, l->GetAccountsSnapshot(10)->GetRootHash(), &DefaultVoters());
    EXPECT_FALSE(l->PushRoundState(r1, r1.SignInfo.Validators, {}).second);
    VmRoundState r2 = testing::MakeRS(2, 15, &r1, l->GetAccountsSnapshot(15)->GetRootHash(), &DefaultVoters());
    EXPECT_FALSE(l->PushRoundState(r2, r2.SignInfo.Validators, {}).second);
  }
  VmAccountPtr acc(uint8_t n) { return l->getRawAccount(ContractAddr(n)); }
};

TEST(VmPrune, PruneRounds) {
  // Rounds 11 and 15 share prune round 6 and round 16 moves on to 11, so the prune round advances
  // in steps of five. The early rounds stay at 1.
  const std::pair<RoundNum, RoundNum> cases[] = {{1, 1}, {5, 1}, {10, 1}, {11, 6}, {15, 6}, {16, 11}, {21, 16}};
  for (auto [r, p] : cases) EXPECT_EQ(PruneRoundOf(r), p) << r;
}

TEST(VmPrune, SummaryFirstThenRecordsAndReopen) {
  ScopedSetting<bool> storageOn(isEnableReducingStorage, true);
  PruneEnv e;
  std::vector<std::tuple<Address, TxHeight, TxHeight>> pruned;
  auto cb = [&](const Address& a, TxHeight f, TxHeight t, const Digest&, const Digest&) { pruned.emplace_back(a, f, t); };
  std::map<TxHeight, Digest> links;
  // The links are computed before pruning, because records 0 to 9 cannot be read afterwards.
  for (TxHeight h = 0; h < 10; ++h)
    links[h] = vmtypes::CalculateVmTxLinkHash(e.acc(1)->getTx(h, e.l->accountsStorage()).first);
  // Round 16: prune round 11 below the validated round 15.
  ASSERT_FALSE(e.l->PruneLedger(16, cb));
  EXPECT_EQ(e.l->GetPrunedRound(), 11u);
  ASSERT_EQ(pruned.size(), 2u);
  // Both ends of the reported range are inclusive. Prune round 11 belongs to height 10, so 0 to 9
  // go and 10 is the lowest record kept.
  EXPECT_EQ(pruned[0], std::make_tuple(ContractAddr(1), TxHeight(0), TxHeight(9)));
  VmAccountPtr a = e.acc(1);
  ASSERT_TRUE(a->summary);
  EXPECT_EQ(a->summary->Round, 11u);
  EXPECT_EQ(a->summary->Height, 10);
  EXPECT_EQ(a->heightChunks.GetBottomPos(), 10);
  // The second member is the read error: it is set for the deleted record 9 and empty for record
  // 10.
  EXPECT_TRUE(e.l->accountsStorage()->txStorage.Read(a->addr, 9).second);
  EXPECT_FALSE(e.l->accountsStorage()->txStorage.Read(a->addr, 10).second);
  // The links kept for jumps from above are those of the deleted records.
  EXPECT_FALSE(a->jumpLinks.empty());
  for (const auto& [h, d] : a->jumpLinks) EXPECT_EQ(d, links.at(h)) << h;
  // Round states below the one of prune round 11 (height 1, round 10) stay:
  // it is the newest at or below 11.
  std::vector<BlockHeight> keys;
  ASSERT_FALSE(e.l->storage.roundStateStorage.GetKeys(keys));
  EXPECT_EQ(keys.size(), 2u);

  // Within ten rounds of the last pruning nothing more is pruned.
  pruned.clear();
  ASSERT_FALSE(e.l->PruneLedger(20, cb));
  EXPECT_TRUE(pruned.empty());

  // The state proof of a record above the summary still folds to the round
  // state's hash, and the ledger reopens with its summaries.
  auto [proof, perr] = e.l->GenerateVmTxStateProof(a->addr, 12, 15);
  ASSERT_FALSE(perr) << perr.text();
  VmTxPtr t12 = a->getTx(12, e.l->accountsStorage()).first;
  EXPECT_EQ(proof->ComputeProof(t12->GetCore().CalculateHash().value(), false), e.l->GetLatestRoundState()->Core.Hash);
  // The first ledger has to let go of the directory before the second opens it. The records held
  // in a and t12 live on through their shared pointers.
  e.on.reset();
  LedgerOn again(e.dir.path);
  again.last = 26;
  // Starts as an error so that the later check also fails when the callback is never called.
  Error verdict = Error::Text("none");
  ASSERT_FALSE(again.ledger->ReadLedgerData(DefaultVoters().Lookup(), [&](Error err) { verdict = err; }));
  EXPECT_FALSE(verdict) << verdict.text();
  VmAccountPtr back = again.ledger->getRawAccount(ContractAddr(1));
  ASSERT_TRUE(back->summary);
  // The chain height counts from the start of the chain, so it stays 25 although the lowest record
  // held is now 10.
  EXPECT_EQ(back->getTxChainHeight(), 25);
  EXPECT_EQ(back->heightChunks.GetBottomPos(), 10);
}

TEST(VmPrune, DeadAccountGoesWithItsRecords) {
  ScopedSetting<bool> storageOn(isEnableReducingStorage, true);
  PruneEnv e;
  VmAccountPtr a = e.acc(2);
  a->aliveFlags.SetAtPos(0, 3, false);  // off from round 4 on
  ASSERT_FALSE(e.l->storeAccount(*a));
  // The account was off long before prune round 11, so it is removed whole instead of getting a
  // summary. Pruning also runs without a callback.
  ASSERT_FALSE(e.l->PruneLedger(16, nullptr));
  EXPECT_FALSE(e.acc(2));
  EXPECT_TRUE(e.l->accountsStorage()->accountStorage.Read(ContractAddr(2)).error());
  EXPECT_TRUE(e.l->accountsStorage()->txStorage.Read(ContractAddr(2), 0).second) << "its records are deleted too";
  HeightChunks chunks;
  // The height index is gone along with the records it named.
  EXPECT_TRUE(e.l->accountsStorage()->txStorage.ReadTxIndex(ContractAddr(2), chunks));
}

TEST(VmPrune, ProofsAndTheirForms) {
  PruneEnv e;
  const Address addr = ContractAddr(1);
  // The top record is at height 24, so 25 is one past the chain. In the next check round 14 has no
  // round state, as they exist for 10 and 15.
  EXPECT_EQ(e.l->GenerateVmTxStateProof(addr, 25, 15).second.text(), "invalid base");
  EXPECT_EQ(e.l->GenerateVmTxStateProof(addr, 3, 14).second.text(), "RS and snapshot does not match");
  EXPECT_EQ(ErrCode(e.l->GenerateVmTxStateProof(ContractAddr(9), 0, 15).second), util::cerrors::E_InvalidAccount);

  auto inst = e.l->GenerateInstantTxProof(addr, 3, 4, -1);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  ASSERT_EQ((*inst)->Txs.size(), 4u);
  EXPECT_EQ((*inst)->Txs[0]->Height(), 3);
  VmAccountPtr a = e.acc(1);
  // Four records from height 3 end at height 6. The proof starts from that last record's link and,
  // with -1 as the end, folds to the link of the newest record.
  const Digest from = vmtypes::CalculateVmTxLinkHash((*inst)->Txs[3]);
  const Digest top = vmtypes::CalculateVmTxLinkHash(a->getLatestTx(e.l->accountsStorage()));
  EXPECT_EQ((*inst)->Proof.ComputeProof(from, false), top);

  types::Buffer w;
  ASSERT_FALSE((*inst)->Write(w));
  TxListWithProof back;
  types::BytesReader r(w.Data());
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.Txs.size(), 4u);
  EXPECT_TRUE(vmtypes::IsSameVmTx(back.Txs[2].get(), (*inst)->Txs[2].get()));
  EXPECT_TRUE(back.Proof.Equal((*inst)->Proof));

  TxListWithProof empty;
  types::Buffer we;
  ASSERT_FALSE(empty.Write(we));
  TxListWithProof emptyBack;
  types::BytesReader re(we.Data());
  ASSERT_FALSE(emptyBack.Read(re));
  EXPECT_TRUE(emptyBack.Txs.empty());

  // A count the bytes cannot hold, and a list the count cannot hold.
  types::Bytes bytes = w.Data();
  bytes[24] = 0x7F;
  TxListWithProof bad;
  types::BytesReader rb(bytes);
  EXPECT_EQ(bad.Read(rb).text(), ErrCountOverflow.text());
  TxListWithProof big;
  // 65536 is one more than 16 bits can hold and would wrap to 0, so Write has to refuse it. The
  // list repeats one shared record, which keeps it cheap.
  big.Txs.assign(65536, (*inst)->Txs[0]);
  types::Buffer wb;
  EXPECT_EQ(big.Write(wb).text(), ErrCountOverflow.text());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
