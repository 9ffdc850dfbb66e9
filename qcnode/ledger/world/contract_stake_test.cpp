/*
 * Checks the stake-lock records of the world view and the events that carry stake changes between
 * shards, with hand-built chains, proofs and worlds in place of a running ledger. The first tests
 * cover the byte forms, the next ones the proof checks, and the last ones what WorldInfo does with
 * accepted changes. For the proof tests, stakeTestChain links the transactions, stakeTestEvent
 * cuts a stretch out of them, and stakeTestProof supplies the hashes they must match. StakeWorld
 * skips the proofs and feeds events straight to WorldInfo, so its events need no valid links.
 * Rounds matter throughout: the expected numbers follow from the rounds passed in.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include "ledger/roundstate/validatedevents.h"
#include "ledger/world/worldinfo.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/assert/assertspy_test.h"

namespace qc::ledger::world {

using account::AF_emigrating;
using account::AF_immigrating;
using account::AF_splitting1;
using account::AliveFlagEvent;
using account::CalculateAliveFlagHash;
using roundstate::AccountStakeEvents;
using roundstate::ChangeStakeEvent;
using roundstate::ReadStakeEvents;
using roundstate::StakeEvents;
using roundstate::StakeMoveShardEvent;
using roundstate::VerifyStakeEvents;
using roundstate::WriteStakeEvents;
using store::LockStakeInfo;
using types::ByteView;
using types::Currency;
using types::Digest;

namespace {

// Byte 0 tells the addresses apart and sets their sort order, which several expectations rely on;
// the last byte holds the class. The engine addresses in these tests all use class 3.
Address stakeTestAddr(uint8_t b, uint8_t cls = 0) {
  Address a{};
  a[0] = b;
  a[23] = cls;
  return a;
}

Currency stakeTestCoins(int64_t n) { return types::CurrencyFromI64(n); }

// A chain of one account: transfers with a stake lock of vmeId at `lockAt`.
std::vector<types::TxPtr> stakeTestChain(int n, const std::vector<std::pair<int, Address>>& locks) {
  std::vector<types::TxPtr> chain;
  Digest prev{};
  for (int i = 0; i < n; ++i) {
    types::TxPtr t;
    // The first pair naming index i wins, so two locks for one index yield only the first, and an
    // index of n or more yields none.
    auto lock = std::find_if(locks.begin(), locks.end(), [i](const auto& l) { return l.first == i; });
    if (lock != locks.end()) {
      auto l = std::make_shared<types::TxLockStakeForVme>();
      l->Type = types::TX_LOCK_STAKE_FOR_VME;
      l->VmeId = lock->second;
      l->LockAmount = stakeTestCoins(5);
      l->LockBalance = stakeTestCoins(5 + i);
      l->Balance = stakeTestCoins(100);
      t = l;
    } else {
      auto c = std::make_shared<types::TxTransferCoin>();
      c->Type = types::TX_TRANSFER_COIN;
      c->Target = stakeTestAddr(9);
      c->Amount = stakeTestCoins(1);
      c->Balance = stakeTestCoins(100 - i);
      t = c;
    }
    // Height starts at 0 and rounds at 10, so the transaction at index 3 has round 13.
    t->Height = i;
    t->Round = static_cast<types::TxRoundNum>(10 + i);
    t->PrevLink = prev;
    // The link hash is taken after the last field is set. A change made to a transaction later
    // would no longer match the PrevLink of its successor.
    prev = *types::CalculateLinkHash(t.get());
    chain.push_back(t);
  }
  return chain;
}

// Newest first, from the latest transaction down to index `from`.
ChangeStakeEvent stakeTestEvent(const std::vector<types::TxPtr>& chain, size_t from) {
  ChangeStakeEvent ev;
  // Testing before decrementing lets the unsigned index stop properly at 0. A chain of 4 with
  // `from` 1 gives indexes 3, 2, 1; with `from` 0 it also gives 0.
  for (size_t i = chain.size(); i-- > from;) ev.Txs.push_back(chain[i]);
  return ev;
}

// The level order is what the events expect: a stake move is checked against the hash at 0, the
// transaction chain against the hash at 1.
types::MerkleProof stakeTestProof(const Digest& state, const Digest& chainHash) {
  types::MerkleProof p;
  p.AddHash(0, state);
  p.AddHash(1, chainHash);
  return p;
}

// Writes, reads and writes again, then compares the two byte strings, so T needs no equality
// operator. The reader must also end up empty, which catches a Read that leaves trailing bytes
// behind.
template <class T>
T stakeTestRoundTrip(const T& v) {
  types::Buffer b;
  EXPECT_FALSE(v.Write(b));
  T out;
  types::BytesReader r(b.View());
  EXPECT_FALSE(out.Read(r));
  EXPECT_EQ(r.Len(), 0);
  types::Buffer again;
  EXPECT_FALSE(out.Write(again));
  EXPECT_EQ(again.Data(), b.Data());
  return out;
}

TEST(StakeLockRecord, WrittenFormRoundTripsInAddressOrder) {
  LockStakeInfo empty{7, {}, 9};
  LockStakeInfo back = stakeTestRoundTrip(empty);
  EXPECT_EQ(back.Round, 7u);
  EXPECT_EQ(back.Disabled, 9u);
  EXPECT_TRUE(back.Amount.empty());

  LockStakeInfo two{1, {{stakeTestAddr(2, 3), stakeTestCoins(4)}, {stakeTestAddr(1, 3), stakeTestCoins(0)}}, 0};
  types::Buffer b;
  ASSERT_FALSE(two.Write(b));
  // Round, Disabled, count 2, then the lower engine address first.
  ASSERT_GT(b.Len(), 9u + 24);
  // Round and Disabled take four bytes each, so the count sits at offset 8 in a single byte and
  // the first address starts at offset 9. The entries were given as 2, then 1, so a 1 there shows
  // the sorting.
  EXPECT_EQ(b.Data()[8], 2);
  EXPECT_EQ(b.Data()[9], 1);
  back = stakeTestRoundTrip(two);
  EXPECT_EQ(back.Amount.size(), 2u);
  EXPECT_EQ(back.Amount.at(stakeTestAddr(1, 3)).Sign(), 0);

  // A count beyond the bytes left is refused before any allocation.
  types::Buffer bad;
  // The header is written by hand, with Round 1 and Disabled 0, followed by a count of a million
  // and no entries at all.
  ASSERT_FALSE(types::BinaryWrites(bad, uint32_t{1}, uint32_t{0}));
  ASSERT_FALSE(types::WriteCount7(bad, 1000000));
  LockStakeInfo r;
  types::BytesReader br(bad.View());
  EXPECT_NE(r.Read(br).text().find("read overflow"), std::string::npos);
}

TEST(StakeEvents, WrittenFormsRoundTrip) {
  const Address vme = stakeTestAddr(3, 3);
  auto chain = stakeTestChain(3, {{1, vme}});
  AccountStakeEvents ev;
  ev.AddrProof = stakeTestProof(Digest{}, Digest{});
  ev.ChangeStakeEvents[vme] = stakeTestEvent(chain, 1);
  ev.StakeMoveShardEvents = StakeMoveShardEvent{{5, AF_immigrating}, Digest{}, Digest{}};
  // The second account has neither proof nor events, so the absence of the optional parts must
  // survive the trip too.
  StakeEvents all{{stakeTestAddr(1), ev}, {stakeTestAddr(2), AccountStakeEvents{}}};
  types::Buffer b;
  ASSERT_FALSE(WriteStakeEvents(b, all));
  StakeEvents back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(ReadStakeEvents(r, back));
  ASSERT_EQ(back.size(), 2u);
  const AccountStakeEvents& a = back.at(stakeTestAddr(1));
  ASSERT_TRUE(a.AddrProof);
  // The event was cut from index 1 of a chain of 3, so it holds chain[2] and then chain[1]; Txs[0]
  // must be the newest.
  ASSERT_EQ(a.ChangeStakeEvents.at(vme).Txs.size(), 2u);
  EXPECT_EQ(*types::CalculateLinkHash(a.ChangeStakeEvents.at(vme).Txs[0].get()),
            *types::CalculateLinkHash(chain[2].get()));
  ASSERT_TRUE(a.StakeMoveShardEvents);
  EXPECT_EQ(a.StakeMoveShardEvents->AliveFlag.Pos, 5u);
  EXPECT_FALSE(back.at(stakeTestAddr(2)).AddrProof);

  StakeMoveShardEvent mv{{5, AF_splitting1}, Digest{}, Digest{}};
  types::Buffer m;
  ASSERT_FALSE(mv.Write(m));
  // Four bytes of round and one of state make 5, and two digests of 32 bytes bring it to 69.
  EXPECT_EQ(m.Len(), 69u);

  // A change-event list claiming more transactions than bytes can hold.
  types::Buffer bad;
  ASSERT_FALSE(types::WriteCount7(bad, 50));
  ChangeStakeEvent ce;
  types::BytesReader br(bad.View());
  EXPECT_NE(ce.Read(br).text().find("read overflow"), std::string::npos);
}

TEST(StakeEvents, ChangeEventChecks) {
  const Address vme = stakeTestAddr(3, 3), other = stakeTestAddr(4, 3);
  auto chain = stakeTestChain(4, {{1, vme}, {2, other}});
  // The proof commits to the newest transaction, index 3. An event has to start there and link
  // down without a gap.
  const Digest top = *types::CalculateLinkHash(chain[3].get());
  const types::MerkleProof proof = stakeTestProof(Digest{}, top);
  struct Case {
    const char* name;
    ChangeStakeEvent ev;
    Address engine;
    bool ok;
  };
  ChangeStakeEvent broken = stakeTestEvent(chain, 1);
  // Position 1 holds chain[2], so chain[3] is now followed by chain[1], whose hash is not its
  // PrevLink.
  broken.Txs.erase(broken.Txs.begin() + 1);  // a gap in the stretch
  // The chain is transfer, lock of vme, lock of other, transfer. Cutting from 1 ends on vme's
  // lock, as required; cutting from 0 ends on a plain transfer. Asking for `other` fails because
  // the last transaction locks vme, while other's own lock lies inside the stretch.
  Case cases[] = {
      {"from the latest down to the lock", stakeTestEvent(chain, 1), vme, true},
      {"empty", ChangeStakeEvent{}, vme, false},
      {"last does not lock the engine", stakeTestEvent(chain, 0), vme, false},
      {"newer lock of the same engine", stakeTestEvent(chain, 1), other, false},
      {"does not start at the latest", ChangeStakeEvent{{chain[2], chain[1]}}, vme, false},
      {"broken stretch", broken, vme, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ev.Verify(c.engine, proof), c.ok) << c.name;
  // One transaction: only its link against sibling 1 and its engine.
  auto one = stakeTestChain(1, {{0, vme}});
  EXPECT_TRUE(
      ChangeStakeEvent{{one[0]}}.Verify(vme, stakeTestProof(Digest{}, *types::CalculateLinkHash(one[0].get()))));
}

TEST(StakeEvents, MoveEventAndAccountChecks) {
  const Digest summary = types::GetDigest(ByteView(reinterpret_cast<const uint8_t*>("s"), 1));
  const Digest guests = types::GetDigest(ByteView(reinterpret_cast<const uint8_t*>("g"), 1));
  // Rebuilds the state hash from the inside out: the alive flag with the guests hash, then that
  // result with the summary hash. The order of the operands counts, which is why swapping the two
  // hashes below must fail.
  auto stateOf = [&](const AliveFlagEvent& af) {
    const Digest a = CalculateAliveFlagHash(af);
    const Digest h1 = types::GetSumDigest({ByteView(a.data(), a.size()), ByteView(guests.data(), guests.size())});
    return types::GetSumDigest({ByteView(h1.data(), h1.size()), ByteView(summary.data(), summary.size())});
  };
  const AliveFlagEvent arrived{20, AF_immigrating};
  const types::MerkleProof proof = stakeTestProof(stateOf(arrived), Digest{});
  // An arrival at round 20 passes with base round 20 and fails with 21, so the bound is inclusive.
  EXPECT_TRUE((StakeMoveShardEvent{arrived, summary, guests}.Verify(proof, 20)));
  EXPECT_FALSE((StakeMoveShardEvent{arrived, summary, guests}.Verify(proof, 21))) << "before the base round";
  EXPECT_FALSE((StakeMoveShardEvent{{20, AF_emigrating}, summary, guests}.Verify(
      stakeTestProof(stateOf({20, AF_emigrating}), Digest{}), 0)))
      << "state 1 is no arrival";
  EXPECT_FALSE((StakeMoveShardEvent{arrived, guests, summary}.Verify(proof, 0))) << "hashes swapped";

  // The account's proof must reach the goal from address ‖ 8 zero bytes.
  const Address addr = stakeTestAddr(7);
  Digest leaf{};
  std::copy(addr.begin(), addr.end(), leaf.begin());
  AccountStakeEvents ev;
  ev.AddrProof = proof;
  ev.StakeMoveShardEvents = StakeMoveShardEvent{arrived, summary, guests};
  const Digest goal = proof.ComputeProof(leaf, false);
  EXPECT_TRUE(ev.Verify(addr, goal, 0));
  EXPECT_FALSE(ev.Verify(stakeTestAddr(8), goal, 0));
  StakeEvents all{{addr, ev}};
  EXPECT_TRUE(VerifyStakeEvents(all, goal, 0));
  EXPECT_TRUE(VerifyStakeEvents({}, goal, 0));
  // An empty map verifies, but one account without a proof makes the whole set fail, even beside a
  // valid one.
  all[stakeTestAddr(8)] = AccountStakeEvents{};
  EXPECT_FALSE(VerifyStakeEvents(all, goal, 0)) << "an account without a proof";
}

// A world with one shard per given base round. Ids run from 0 and equal the index in w.shards,
// which the shard arguments of the tests rely on.
struct StakeWorld {
  WorldInfo w;
  explicit StakeWorld(std::initializer_list<RoundNum> baseRounds) {
    ShardNum id = 0;
    for (RoundNum r : baseRounds) {
      auto s = std::make_shared<ShardInfo>();
      s->id = id++;
      s->baseInfo.Round = r;
      w.shards.push_back(s);
    }
  }
  // LockBalance is the total locked after the transaction, not a difference, so a balance of 0
  // stands for a full unlock.
  ChangeStakeEvent lockEvent(const Address& vme, int64_t balance) {
    auto l = std::make_shared<types::TxLockStakeForVme>();
    l->Type = types::TX_LOCK_STAKE_FOR_VME;
    l->VmeId = vme;
    l->LockBalance = stakeTestCoins(balance);
    return ChangeStakeEvent{{l}};
  }
  // Indexing creates an empty list for an account the shard does not know. Asking shard 0 about a
  // third account would therefore upset the size check at the end of the first test.
  std::vector<LockStakeInfo>& locks(ShardNum s, const Address& a) { return w.shards[s]->lockStakes[a]; }
};

TEST(StakeLocks, ChangesMovesAndDurations) {
  StakeWorld sw{0, 0};
  const Address acc = stakeTestAddr(1), vme = stakeTestAddr(2, 3), vme2 = stakeTestAddr(3, 3);
  sw.w.StakeChanged(0, 10, acc, {{vme, sw.lockEvent(vme, 5)}});
  sw.w.StakeChanged(0, 10, acc, {{vme2, sw.lockEvent(vme2, 6)}});
  ASSERT_EQ(sw.locks(0, acc).size(), 1u) << "a second report of the same round updates in place";
  EXPECT_EQ(sw.locks(0, acc)[0].Amount.size(), 2u);
  EXPECT_TRUE(sw.w.IsContractRunner(acc, 10));
  EXPECT_FALSE(sw.w.IsContractRunner(acc, 9));
  EXPECT_FALSE(sw.w.IsContractRunner(Address{}, 10));
  EXPECT_EQ(sw.w.GetVmeRunners(vme, 10), std::vector<Address>{acc});
  EXPECT_TRUE(sw.w.GetVmeRunners(vme, 9).empty());
  // The lock began at round 10, so at round 15 it has lasted 5 rounds.
  EXPECT_EQ(sw.w.getStakeLockedDurationForVme(acc, vme, 15), 5u);

  // Moving to shard 1 at round 20 disables shard 0's record and carries the amounts.
  sw.w.StakeEnterShard(1, 20, acc, {20, AF_immigrating});
  EXPECT_EQ(sw.locks(0, acc)[0].Disabled, 20u);
  ASSERT_EQ(sw.locks(1, acc).size(), 1u);
  EXPECT_EQ(sw.locks(1, acc)[0].Amount.size(), 2u);
  // A later change starts from a copy of what the move brought.
  sw.w.StakeChanged(1, 25, acc, {{vme, sw.lockEvent(vme, 0)}});
  // Records are kept newest first: index 0 is the change of round 25, index 1 the arrival of round
  // 20.
  ASSERT_EQ(sw.locks(1, acc).size(), 2u);
  EXPECT_EQ(sw.locks(1, acc)[0].Amount.size(), 2u);
  EXPECT_EQ(sw.locks(1, acc)[0].Amount.at(vme).Sign(), 0);
  // The run of vme is unbroken across the move: 10 .. 30.
  EXPECT_EQ(sw.w.getStakeLockedDurationForVme(acc, vme, 30), 20u);
  // The engine's runners follow the record in force: shard 0's is disabled
  // from the move on, shard 1's holds nothing for vme from round 25 on; a
  // second account locks for vme in shard 0.
  const Address other = stakeTestAddr(5);
  sw.w.StakeChanged(0, 22, other, {{vme, sw.lockEvent(vme, 3)}});
  // The second account locks only at round 22, so round 21 still shows acc alone.
  EXPECT_EQ(sw.w.GetVmeRunners(vme, 21), std::vector<Address>{acc});
  // Runners come back in address order, not in shard or lock order; min and max spell that out.
  EXPECT_EQ(sw.w.GetVmeRunners(vme, 24), (std::vector<Address>{std::min(acc, other), std::max(acc, other)}));
  EXPECT_EQ(sw.w.GetVmeRunners(vme, 25), std::vector<Address>{other});
  EXPECT_EQ(sw.w.GetVmeRunners(vme2, 25), std::vector<Address>{acc});
  // Unlocking everything keeps a zero entry: no runner, but still counted.
  sw.w.StakeChanged(1, 26, acc, {{vme2, sw.lockEvent(vme2, 0)}});
  EXPECT_FALSE(sw.w.IsContractRunner(acc, 27));
  EXPECT_TRUE(sw.w.GetVmeRunners(vme2, 27).empty());
  EXPECT_EQ(sw.w.getStakeLockedDurationForVme(acc, vme, 30), 20u);
  EXPECT_EQ(sw.w.getStakeLockedDurationForVme(acc, stakeTestAddr(9, 3), 30), 0u);
  // Out-of-range shard indexes change nothing.
  sw.w.StakeChanged(5, 30, acc, {{vme, sw.lockEvent(vme, 1)}});
  sw.w.StakeEnterShard(5, 30, stakeTestAddr(4), {30, AF_immigrating});
  EXPECT_EQ(sw.w.shards[0]->lockStakes.size(), 2u) << "acc and the second account only";
}

TEST(StakeLocks, RoundZeroRecordEndsTheSearchAndPruneKeepsOneOlder) {
  StakeWorld sw{0};
  const Address acc = stakeTestAddr(1), vme = stakeTestAddr(2, 3);
  sw.w.StakeChanged(0, 0, acc, {{vme, sw.lockEvent(vme, 5)}});
  // The lock starts at round 0, so the duration at round 40 is the full 40.
  EXPECT_EQ(sw.w.getStakeLockedDurationForVme(acc, vme, 40), 40u);
  sw.w.StakeChanged(0, 10, acc, {{vme, sw.lockEvent(vme, 6)}});
  sw.w.StakeChanged(0, 20, acc, {{vme, sw.lockEvent(vme, 7)}});
  sw.w.StakeChanged(0, 30, acc, {{vme, sw.lockEvent(vme, 8)}});
  ShardPivotState ps;
  // Of the records at 30, 20, 10 and 0, the one from 20 is in force at pivot round 25 and must
  // stay. Those from 10 and 0 can no longer be asked for.
  ps.round = 25;
  sw.w.shards[0]->pivotStates.push_back(ps);
  sw.w.PruneLockStakeInfo();
  ASSERT_EQ(sw.locks(0, acc).size(), 2u);
  EXPECT_EQ(sw.locks(0, acc)[0].Round, 30u);
  EXPECT_EQ(sw.locks(0, acc)[1].Round, 20u);
}

TEST(StakeLocks, MoreThanOneShardInForceIsReportedAndGoesOn) {
  util::assert::testing::AssertSpy spy;
  StakeWorld sw{0, 0, 0};
  const Address acc = stakeTestAddr(1), vme = stakeTestAddr(2, 3);
  sw.w.StakeChanged(0, 10, acc, {{vme, sw.lockEvent(vme, 5)}});
  sw.w.StakeChanged(1, 10, acc, {{vme, sw.lockEvent(vme, 6)}});
  // Shards 0 and 1 both hold a record in force for the account, with 5 and 6 locked. The move
  // reports this once and still creates the record in shard 2.
  sw.w.StakeEnterShard(2, 20, acc, {20, AF_immigrating});
  EXPECT_EQ(spy.messages.size(), 1u);
  ASSERT_EQ(sw.locks(2, acc).size(), 1u);
  EXPECT_EQ(sw.locks(2, acc)[0].Amount.at(vme), stakeTestCoins(6)) << "the later shard's copy replaces";
}

}  // namespace
}  // namespace qc::ledger::world
