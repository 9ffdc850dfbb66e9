// Express transfers in the ledger: derived transfers and spent amounts,
// source chains, and deciding recorded sources from the local chain, from
// ref-list proofs and from shard proofs.
#include "ledger/express/expresstxrefinfo_ledger.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ledger/recvinfo/recvinfo_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger {

using account::AccountPtr;
using recvinfo::RecvInfoHolder;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using roundstate::RoundState;
using store::ShardTxProofWithNegativeInfo;

namespace {

using namespace recvinfo::recvtest;

// Stands in for the shard ledger: chains and validated rounds come from the receive-list fake,
// while accounts, fees, lock and world round are set directly by a test.
class FakeExpressLedger final : public ILedgerForExpressTx {
 public:
  explicit FakeExpressLedger(FakeRecvLedger& l) : l_(l) {}
  std::set<Address> accounts, frozen, held;
  std::map<RoundNum, int64_t> baseFees;  // by round: the fee before it
  RoundNum lock = 0, world = 0;

  ShardNum GetShard() override { return l_.GetShard(); }
  RoundNum GetLatestValidatedRound() override { return l_.GetLatestValidatedRound(); }
  // The account pointer is null even for a listed account, which is enough because the code under
  // test reads only the flag.
  std::pair<AccountPtr, bool> getAccount(const Address& a) override { return {nullptr, accounts.count(a) != 0}; }
  // Updatable unless listed as frozen; the round is ignored.
  bool CanUpdateAccount(const Address& a, RoundNum) override { return frozen.count(a) == 0; }
  Result<TxPtr> GetAccountTx(const Address& a, TxHeight h) override { return l_.GetAccountTx(a, h); }
  std::vector<TxPtr> getExpressTxsDownToRound(const Address& a, RoundNum round) override {
    std::vector<TxPtr> out;
    auto it = l_.chains.find(a);
    if (it == l_.chains.end()) return out;
    // Stops at the first transaction older than the round instead of filtering, as the interface
    // demands, so whatever lies below it is not met.
    for (auto t = it->second.rbegin(); t != it->second.rend() && t->second->Round >= round; ++t)
      if (t->second->Type == types::TX_TRANSFER_COIN_EXPRESS) out.push_back(t->second);
    return out;
  }
  // Rounds without an entry have a fee of 0, so tests list only the rounds they count.
  types::Currency GetPrevBaseFee(RoundNum r) override {
    auto it = baseFees.find(r);
    return types::CurrencyFromI64(it == baseFees.end() ? 0 : it->second);
  }
  RoundNum GetConsensusLockRound() override { return lock; }
  RoundNum GetWorldRound() override { return world; }
  bool IsHeldAccount(const Address& a) override { return held.count(a) != 0; }

 private:
  FakeRecvLedger& l_;
};

// Builds an express transfer by hand. All fields must be final before a reference to it is made,
// because the reference carries its link.
TxPtr LxExpress(const types::RefTxInfo& source, const Address& target, TxHeight height, types::TxRoundNum round,
                int64_t amount) {
  auto tx = std::make_shared<types::TxTransferCoinExpress>();
  tx->Type = types::TX_TRANSFER_COIN_EXPRESS;
  tx->Height = height;
  tx->Round = round;
  tx->TimeStamp = 8000 + height;
  tx->Source = source;
  tx->Target = target;
  tx->Amount = types::CurrencyFromI64(amount);
  return tx;
}

// Dereferences the result unchecked, so it is meant for transactions whose reference can be made.
types::RefTxInfo LxRef(const Address& owner, const TxPtr& tx) { return *types::MakeRefTxInfo(owner, *tx); }

// a sends t0 to b; b spends from it by express x1 to c; c spends from x1 by
// x2 to d; d spends from x2 by x3 to e. Every transfer waits in its
// receiver's receive list, confirmed at 8.
class ExpressLedgerTest : public HolderFixture {
 protected:
  void SetUp() override {
    HolderFixture::SetUp();
    // Makes 12 the latest validated round, with the leads below confirmed earlier, at 8.
    l.validated = {8, 10, 12};
    refs.Reset(nullptr);
    // Built oldest first, since each Source holds the link of the finished transfer before it.
    t0 = Transfer(b, 0, 5, 20);
    x1 = LxExpress(LxRef(a, t0), c, 0, 6, 5);
    x2 = LxExpress(LxRef(b, x1), d, 0, 7, 3);
    x3 = LxExpress(LxRef(c, x2), e, 0, 9, 1);
    lead(t0, a, 8);
    lead(x1, b, 8);
    lead(x2, c, 8);
    lead(x3, d, 8);
  }
  const Address a = RAddr(0x11), b = RAddr(0x12), c = RAddr(0x13), d = RAddr(0x14), e = RAddr(0x15);
  TxPtr t0, x1, x2, x3;
  ExpressTxRefInfoHolder refs;
  FakeShardRSView view;
  FakeExpressLedger xl{l};
  // Borrows the fixture's receive lists in h, so changing those entries changes what lx finds.
  LedgerExpressTxs lx{&xl, &h, &refs, &view};
};

// Walks chains of one, two and three steps. For x3 the lookups go through the receive lists of d,
// c and b in turn, finding x2, x1 and t0.
TEST_F(ExpressLedgerTest, SourceChainsNearestFirst) {
  struct Case {
    const char* name;
    Address owner;
    TxPtr tx;
    std::vector<std::pair<Address, TxPtr>> want;
  } cases[] = {{"over a plain transfer", b, x1, {{a, t0}}},
               {"two express transfers over a plain one", c, x2, {{b, x1}, {a, t0}}},
               {"three deep", d, x3, {{c, x2}, {b, x1}, {a, t0}}}};
  for (const Case& cs : cases) {
    std::vector<AddrTxPair> got = lx.CollectAllSourceTxs(cs.owner, cs.tx);
    ASSERT_EQ(got.size(), cs.want.size()) << cs.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Addr, cs.want[i].first) << cs.name << " " << i;
      EXPECT_EQ(got[i].Tx, cs.want[i].second) << cs.name << " " << i;
    }
  }
  // A source known neither to the holder nor to the receive list ends the
  // chain before it.
  h.accountInfos[c]->txRecvInfos.clear();
  // x2 is still found in d's list, but x1 was looked up in c's list, now empty, so one source
  // remains.
  EXPECT_EQ(lx.CollectAllSourceTxs(d, x3).size(), 1u);
  // The holder's record of a source stands in for the receive list.
  refs.AddTx(b, x1, {{c, x2}});
  // x1 now comes from the holder, and the walk goes on to t0 in b's list, giving three again.
  EXPECT_EQ(lx.CollectAllSourceTxs(d, x3).size(), 3u);
}

// The chain below mixes transfers that count with ones that must be left out, so source, type and
// round are each tested.
TEST_F(ExpressLedgerTest, DerivedTransfersAndSpentAmounts) {
  // b's chain: x1 and another express spending from t0, one from another
  // source, a plain transfer, and one spending from t0 but made before it.
  TxPtr early = LxExpress(LxRef(a, t0), c, 0, 4, 2);
  // Spends from t0 at round 7, later than t0's round 5, so it counts.
  TxPtr y = LxExpress(LxRef(a, t0), d, 1, 7, 7);
  // Names a transfer from the same sender at height 1, so its reference differs from t0's at
  // height 0.
  TxPtr other = LxExpress(LxRef(a, Transfer(b, 1, 5, 9, 9)), d, 2, 8, 4);
  TxPtr plainTx = Transfer(d, 3, 8);
  TxPtr last = LxExpress(LxRef(a, t0), c, 4, 6, 5);
  // The walk starts at height 4 and passes rounds 6, 8, 8 and 7. It stops at round 4, below t0's
  // round 5, so early is left out although its Source is t0. The two matches come back oldest
  // first: y, then last.
  l.chains[b] = {{0, early}, {1, y}, {2, other}, {3, plainTx}, {4, last}};
  std::vector<TxPtr> got = lx.getDerivedExpressTxs(b, a, t0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], y);
  EXPECT_EQ(got[1], last);
  EXPECT_TRUE(lx.getDerivedExpressTxs(RAddr(0x12, 1), a, t0).empty());

  xl.accounts.insert(b);
  // Keyed by the rounds of y and last: ten times 100 plus ten times 1000 is the 11000 expected
  // below.
  xl.baseFees = {{7, 100}, {6, 1000}};
  Result<types::Currency> spent = lx.CalculateSpentByExpress(b, a, 0);
  ASSERT_TRUE(spent.ok());
  // 7 and 5 coins, plus ten times each one's previous base fee.
  EXPECT_EQ(*spent, types::CurrencyFromI64(7).Add(types::CurrencyFromI64(5)).Add(types::CurrencyFromI64(11000)));
  struct Case {
    Address receiver;
    TxHeight height;
    const char* want;
  } cases[] = {{RAddr(0x40), 0, "account does not exist"}, {b, 9, "sentTx does not exist"}};
  // For b the account exists, so the second case gets past the account check and fails on the
  // missing entry at height 9.
  for (const Case& cs : cases) {
    Result<types::Currency> r = lx.CalculateSpentByExpress(cs.receiver, a, cs.height);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), cs.want);
  }
}

// The sender's account is present, so the record is settled by what stands at height 0 of its
// chain, without a proof.
TEST_F(ExpressLedgerTest, LocalSourcesAreDecidedByTheSendersChain) {
  xl.accounts.insert(a);
  const types::RefTxInfo key = LxRef(a, t0);
  struct Case {
    const char* name;
    TxPtr inChain;  // none: the height is empty
    RoundNum lock;
    RoundNum confirmed, rejected;
    bool finalized;  // the referrer's transfer was forced to finalise
  } cases[] = {{"the same transaction", t0, 0, 10, 0, false},
               {"the same, under a consensus lock", t0, 11, 30, 0, false},
               {"another transaction at that height", Transfer(b, 0, 5, 99, 9), 0, 0, 10, false},
               {"no transaction at that height", nullptr, 0, 0, 10, true}};
  // Every case gets its own holders and ledger, because a decided record returns early and a
  // forced finalisation changes the receive list.
  for (const Case& cs : cases) {
    ExpressTxRefInfoHolder hh;
    RecvInfoHolder rh;
    RecordingEvents evs;
    FakeRecvLedger rl;
    rl.events = &evs;
    rl.current = 20;
    // R becomes 10, which is past t0's round 5, so none of the cases has to wait. Only a lock
    // above 10 moves the decision to the world round 30.
    rl.validated = {8, 10};
    rh.Reset(nullptr, &rl);
    rl.Push(b, x1);
    // Without this entry the referrer would be dropped as finished, and the call would return
    // before deciding anything.
    rh.addTxLead(RI_RECEIVE, b, x1);
    if (cs.inChain) rl.chains[a][0] = cs.inChain;
    FakeExpressLedger fl(rl);
    fl.accounts = xl.accounts;
    fl.lock = cs.lock;
    fl.world = 30;
    LedgerExpressTxs lxx(&fl, &rh, &hh, &view);
    hh.AddTx(a, t0, {{b, x1}});
    // No activate function is needed, because the local path does not activate referrers.
    EXPECT_FALSE(lxx.ProcessOnGoingLocalExpressTxRefInfo(hh.GetInfo(key), false, nullptr)) << cs.name;
    EXPECT_EQ(hh.GetInfo(key)->Confirmed, cs.confirmed) << cs.name;
    EXPECT_EQ(hh.GetInfo(key)->Rejected, cs.rejected) << cs.name;
    TxRecvInfoPtr en = rh.getTxRecvInfo(RI_RECEIVE, c, b, 0);
    ASSERT_NE(en, nullptr);
    // Only the empty height forces the referrer's entry to finalise, which shows as a follow part
    // on it.
    EXPECT_EQ(en->TxiFollow != nullptr, cs.finalized) << cs.name;
  }
}

// A proof that tx is (or, with negative, that another transaction is) at
// its height in owner's chain, and the account hash it leads to.
std::pair<ShardTxProofWithNegativeInfo, Digest> LxShardProof(const Address& owner, const TxPtr& tx, ShardNum shard,
                                                            RoundNum round, bool negative) {
  ShardTxProofWithNegativeInfo p;
  p.Proof.Shard = shard;
  p.Proof.Round = round;
  // The leaf of a positive proof is the link of tx itself.
  Digest leaf = *types::CalculateLinkHash(tx.get());
  if (negative) {
    p.NegativeInfo = std::make_shared<types::TxHashElements>();
    // The negative leaf keeps the height of tx but has another signed hash, so it shows that a
    // different transaction occupies that place.
    p.NegativeInfo->Height = tx->Height;
    p.NegativeInfo->SignedTxHash[0] = 0x77;
    leaf = types::CombineTxHashElements(*p.NegativeInfo);
  }
  Digest s{};
  s[0] = 0x31;
  p.Proof.Tx.AddHash(0, s);
  // The result of the transaction path becomes an element of the account path, so the returned
  // account hash depends on both the owner and the leaf.
  const Digest chain = p.Proof.Tx.ComputeProof(leaf, false);
  Digest o{};
  o[0] = 0x32;
  p.Proof.Addr.AddHash(0, o);
  p.Proof.Addr.AddHash(0, chain);
  return {p, p.Proof.Addr.ComputeProof(owner.GetDigest(), false)};
}

// No accounts are listed in xl, so the local chain is passed over and only the proofs on the
// record can decide.
TEST_F(ExpressLedgerTest, ForeignSourcesAreDecidedByTheirProofs) {
  const types::RefTxInfo key = LxRef(a, t0);
  // The source shard 2 decided the key at round 40; its round state 45
  // carries the hash.
  ExpressTxRefInfoHolder src;
  src.AddTx(a, t0, {});
  src.SetConfirmedRound(key, 40);
  auto rs45 = std::make_shared<RoundState>();
  rs45->Core.NextRound = 45;
  // The hash and the proof made below must be for the same round, 45, or the proof would not lead
  // to this hash.
  rs45->Core.ExpressTxRefHash = src.GetHash(45);
  auto [posProof, acct] = LxShardProof(a, t0, 2, 45, false);
  auto [negProof, negAcct] = LxShardProof(a, t0, 2, 45, true);
  auto refProof = std::make_shared<ExpressTxRefProof>();
  refProof->Shard = 2;
  refProof->Round = 45;
  refProof->Positive = true;
  refProof->Proof = *src.GenerateProof(45, key);

  // c receives x1; activation skips receivers that are not held.
  xl.held.insert(c);
  // Decisions fall at the latest validated round, 12.
  struct Case {
    const char* name;
    std::shared_ptr<ExpressTxRefProof> ref;
    std::shared_ptr<ShardTxProofWithNegativeInfo> shard;
    RoundNum validatedAt;  // the NextRound of shard 2's round state here; 0: none
    Digest acctHash;
    std::string want;
    RoundNum confirmed, rejected;
    bool refKept, shardKept;
    int activations;
  } cases[] = {
      {"ref list, round not validated here", refProof, nullptr, 44, {}, "outdated rs", 0, 0, true, false, 0},
      {"ref list, round state of another round", refProof, nullptr, 46, {}, "invalid proof", 0, 0, false, false, 0},
      {"ref list", refProof, nullptr, 45, {}, "", 12, 0, true, false, 0},
      {"negative shard proof", nullptr, std::make_shared<ShardTxProofWithNegativeInfo>(negProof), 45, negAcct, "", 0,
       12, false, true, 0},
      {"positive shard proof", nullptr, std::make_shared<ShardTxProofWithNegativeInfo>(posProof), 45, acct, "", 12, 0,
       false, true, 1},
      {"positive shard proof of another account hash", nullptr,
       std::make_shared<ShardTxProofWithNegativeInfo>(posProof), 45, negAcct, "proof verification failed", 0, 0,
       false, false, 0},
      {"no proof", nullptr, nullptr, 45, {}, "not processed", 0, 0, false, false, 0},
  };
  // Each case starts from a new undecided record with the single referrer x1. The receive lists
  // are shared and keep x1 as a confirmed lead that nothing follows yet.
  for (const Case& cs : cases) {
    ExpressTxRefInfoHolder hh;
    hh.AddTx(a, t0, {{b, x1}});
    ExpressTxRefInfoPtr rec = hh.GetInfo(key);
    rec->Proofs.RefList = cs.ref;
    rec->Proofs.ShardTx = cs.shard;
    view.shards.clear();
    // A copy, so the ref-list hash of round 45 stays in place whatever round number the case gives
    // the state.
    auto rs = std::make_shared<RoundState>(*rs45);
    rs->Core.NextRound = cs.validatedAt;
    rs->Core.AcctHash = cs.acctHash;
    // This is the only round state in the view, so it is also shard 2's latest. At 44 the proof's
    // round is not reached; at 46 it is passed, but no state of 45 exists.
    view.shards[2][cs.validatedAt] = rs;
    LedgerExpressTxs lxx(&xl, &h, &hh, &view);
    int activations = 0;
    Error err = lxx.ProcessOnGoingLocalExpressTxRefInfo(
        rec, false, [&](const Address& r, const Address& s, const TxPtr& t, const TxProofInfo*) {
          // The receiver is the target of x1 and the sender is the referrer's address, not the
          // sender of the source t0.
          EXPECT_EQ(r, c);
          EXPECT_EQ(s, b);
          EXPECT_EQ(t, x1);
          ++activations;
          return Error();
        });
    EXPECT_EQ(err ? err.text() : std::string(), cs.want) << cs.name;
    EXPECT_EQ(rec->Confirmed, cs.confirmed) << cs.name;
    EXPECT_EQ(rec->Rejected, cs.rejected) << cs.name;
    // A proof that decided the record stays for now: the decision falls at 12, which is not before
    // R = 12, so only a later call with a higher R drops it. A failed proof goes at once, and an
    // outdated one is kept.
    EXPECT_EQ(rec->Proofs.RefList != nullptr, cs.refKept) << cs.name;
    EXPECT_EQ(rec->Proofs.ShardTx != nullptr, cs.shardKept) << cs.name;
    // Only a confirming shard proof activates x1. Confirmation by the ref list records the
    // decision alone.
    EXPECT_EQ(activations, cs.activations) << cs.name;
  }
}

// The arriving record claims a confirmation at 30, which must not be carried over, while its
// ref-list proof and referrer must.
TEST_F(ExpressLedgerTest, ImmigratingRecordsStartUndecided) {
  const types::RefTxInfo key = LxRef(a, t0);
  auto rec = std::make_shared<ExpressTxRefInfo>();
  rec->Key = key;
  rec->Tx = t0;
  rec->Confirmed = 30;
  rec->Referrers = {{b, x1}};
  rec->Proofs.RefList = std::make_shared<ExpressTxRefProof>();
  auto fake = std::make_shared<ExpressTxRefInfo>(*rec);
  // Its transaction is still t0, so the key does not match and the record has to be skipped.
  fake->Key = LxRef(c, x2);  // a key that is not its transaction's
  lx.immigrateShardRefTxList({rec, fake});
  ExpressTxRefInfoPtr got = refs.GetInfo(key);
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->IsDecided());
  EXPECT_NE(got->Proofs.RefList, nullptr);
  EXPECT_EQ(got->Referrers.size(), 1u);
  EXPECT_EQ(refs.GetInfo(fake->Key), nullptr);
  // A second arrival adds its referrers to the record.
  auto more = std::make_shared<ExpressTxRefInfo>(*rec);
  more->Referrers = {{c, x2}};
  lx.immigrateShardRefTxList({more});
  // One referrer from the first arrival plus the new one from c.
  EXPECT_EQ(refs.GetInfo(key)->Referrers.size(), 2u);
}

}  // namespace
}  // namespace qc::ledger
