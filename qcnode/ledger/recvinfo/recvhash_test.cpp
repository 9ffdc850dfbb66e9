// The receive hash: tree shape over receivers and entries, the rounds that
// decide what counts, the per-round cache and the snapshot hash.
#include "ledger/recvinfo/recvhash.h"

#include <blake2.h>

#include <cstring>

#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;

namespace {

using namespace ::testing;
using namespace recvtest;

// BLAKE2b-256 of left || right, straight from the library.
Digest hashPair(const Digest& left, const Digest& right) {
  // Pairs are hashed here without the project's own tree code, so a mistake in that code can't
  // hide in the expected values.
  uint8_t in[64];
  std::memcpy(in, left.data(), 32);
  std::memcpy(in + 32, right.data(), 32);
  Digest out{};
  // The three numbers are the output length, the input length and the key length: 32 bytes out, 64
  // bytes in, no key.
  EXPECT_EQ(blake2b(out.data(), in, nullptr, 32, 64, 0), 0);
  return out;
}

// A confirmed round of 0 gives an entry whose lead is not confirmed yet. The salt goes into the
// lead transaction, so that entries alike in other ways can still hash differently.
TxRecvInfoPtr hashEntry(const Address& sender, TxHeight height, RoundNum confirmed, uint8_t salt = 0) {
  auto e = std::make_shared<txRecvInfo>();
  e->Sender = sender;
  e->TxiLead = std::make_shared<TxiState>(Transfer(RAddr(200), height, 3, 1, salt), confirmed);
  return e;
}

// The first proof byte follows the earned round, so incentives earned in different rounds carry
// different proofs.
IncentiveRecvInfoPtr hashIncentive(ShardNum shard, RoundNum earned, RoundNum added) {
  auto e = std::make_shared<incentiveRecvInfo>();
  e->EarnedShard = shard;
  e->EarnedRound = earned;
  e->AddRound = added;
  e->PivotSummary.VoteCastCount = 3;
  Digest d{};
  d[0] = static_cast<uint8_t>(earned);
  e->Proof.AddHash(1, d);
  return e;
}

// The holder runs on a fake ledger with no storage, so table writes return at once and the tests
// see memory only. The validated rounds 10, 14 and 18 matter to the tests that let the ledger pick
// the confirmed round: for R = 20 the one before is 18, and the one before that is 14.
class RecvHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l.current = 30;
    l.validated = {10, 14, 18};
    h.Reset(nullptr, &l);
  }
  // Creates the record on first use and returns the same one later, so a test can fill several
  // lists of one receiver in steps.
  AccountRecvInfoPtr receiver(const Address& a) { return h.prepareAccountInfo(a); }
  // Registers a validated state for the round with the given receive hash, which the cache test
  // uses to decide whether a built tree matches.
  std::shared_ptr<RoundState> validatedWith(RoundNum round, const Digest& recvHash) {
    auto rs = std::make_shared<RoundState>();
    rs->Core.NextRound = round;
    rs->Core.RecvHash = recvHash;
    rs->Proposer = RAddr(77);
    l.roundStates[round] = rs;
    return rs;
  }
  FakeRecvLedger l;
  RecvInfoHolder h;
};

TEST_F(RecvHashTest, NothingCountingGivesTheBlankDigest) {
  EXPECT_EQ(h.CalculateHash(20), types::BlankDigest);
  EXPECT_EQ(h.CalculateHash(20), Digest{});
  receiver(RAddr(1))->txRecvInfos = {hashEntry(RAddr(9), 1, 0)};  // lead not confirmed
  EXPECT_EQ(h.CalculateHash(20), types::BlankDigest);
  // With nothing to count there is no tree at all, rather than a tree with a blank root.
  EXPECT_FALSE(h.GenerateRecvHashMerkleTree(0, 20));
}

TEST_F(RecvHashTest, OneEntryIsItsOwnRoot) {
  TxRecvInfoPtr e = hashEntry(RAddr(9), 1, 10);
  receiver(RAddr(1))->txRecvInfos = {e};
  const Digest want = e->calculateHash(RI_RECEIVE, 14, 20);
  // A blank hash would give no leaf, so this makes sure the entry really counts before its tree is
  // looked at.
  ASSERT_NE(want, types::BlankDigest);
  std::shared_ptr<RecvHashMerkleTree> t = h.GenerateRecvHashMerkleTree(14, 20);
  ASSERT_TRUE(t);
  // A lone leaf is carried up unchanged at both levels, so entry hash, receiver root and overall
  // root are one value.
  EXPECT_EQ(*t->AccountMerkleTreeMap.at(RAddr(1))->GetRootHash(), want);
  EXPECT_EQ(h.CalculateHashWithPolka(14, 20), want);
}

// Roots a, b, c of three receivers in address order: H(a || H(b || c)).
TEST_F(RecvHashTest, ThreeReceiversHashAsTheFirstThenThePairOfTheOthers) {
  const Address ra = RAddr(1), rb = RAddr(2), rc = RAddr(3);
  TxRecvInfoPtr ea = hashEntry(RAddr(9), 1, 10, 1), eb = hashEntry(RAddr(9), 2, 10, 2),
                ec = hashEntry(RAddr(9), 3, 10, 3);
  // Inserted out of order; the hash follows the addresses.
  receiver(rc)->txRecvInfos = {ec};
  receiver(ra)->txRecvInfos = {ea};
  receiver(rb)->txRecvInfos = {eb};
  const Digest a = ea->calculateHash(RI_RECEIVE, 14, 20), b = eb->calculateHash(RI_RECEIVE, 14, 20),
               c = ec->calculateHash(RI_RECEIVE, 14, 20);
  // Taken while only three receivers exist. The fourth one added below changes the shape of the
  // root tree.
  const Digest got = h.CalculateHashWithPolka(14, 20);
  EXPECT_EQ(got, hashPair(a, hashPair(b, c)));
  // Pairing from the left and carrying the last node would give this value, so the check tells the
  // two tree shapes apart.
  EXPECT_NE(got, hashPair(hashPair(a, b), c));

  // Within one receiver: receive list, timeout list, incentive list.
  AccountRecvInfoPtr one = receiver(RAddr(4));
  TxRecvInfoPtr timeout = hashEntry(RAddr(8), 5, 10, 4);
  IncentiveRecvInfoPtr inc = hashIncentive(0, 7, 8);
  one->txRecvInfos = {hashEntry(RAddr(8), 4, 10, 5)};
  one->timeoutRecvInfos = {timeout};
  one->incentiveRecvInfos = {inc};
  std::shared_ptr<types::MerkleTree> t = generateAccountRecvHashMerkleTree(*one, 14, 20);
  ASSERT_TRUE(t);
  // Three leaves x, y, z give H(x || H(y || z)), so this fixes the list order as well as the
  // shape: receive entry alone, then timeout paired with incentive.
  EXPECT_EQ(*t->GetRootHash(),
            hashPair(one->txRecvInfos[0]->calculateHash(RI_RECEIVE, 14, 20),
                     hashPair(timeout->calculateHash(RI_TIMEOUT, 14, 20), inc->calculateHash(14, 20))));
  // Four roots: pairs (a, b) and (c, d), then their pair.
  const Digest d = *t->GetRootHash();
  EXPECT_EQ(h.CalculateHashWithPolka(14, 20), hashPair(hashPair(a, b), hashPair(c, d)));
}

TEST_F(RecvHashTest, ReceiverRoundsDecideWhatCounts) {
  const Address off = RAddr(1), emigrating = RAddr(2), plain = RAddr(3);
  for (const Address& a : {off, emigrating, plain}) {
    // Each receiver gets one lead confirmed at 10 and one at 16. For the plain receiver, cut at
    // 20, both count although 16 is past the confirmed round 14: a lead is measured against the
    // confirming round.
    receiver(a)->txRecvInfos = {hashEntry(RAddr(9), 1, 10, a[0]), hashEntry(RAddr(9), 2, 16, a[0])};
  }
  l.invalidReceivers.insert(off);
  // With the cut at 13 the lead confirmed at 10 still counts and the one confirmed at 16 drops
  // out.
  l.confirmingHashRounds[emigrating] = 13;  // cut where it started to emigrate
  std::shared_ptr<RecvHashMerkleTree> t = h.GenerateRecvHashMerkleTree(14, 20);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AccountMerkleTreeMap.count(off), 0u);
  ASSERT_EQ(t->AccountMerkleTreeMap.count(emigrating), 1u);
  EXPECT_EQ(t->AccountMerkleTreeMap.at(emigrating)->Leaves().size(), 1u);  // only the lead confirmed at 10
  EXPECT_EQ(t->AccountMerkleTreeMap.at(plain)->Leaves().size(), 2u);
  // The receiver marked invalid gives no leaf, so three records leave two leaves in the root tree.
  EXPECT_EQ(t->RootMerkleTree->Leaves().size(), 2u);

  // Passing 0 (or a round not below R) takes the ledger's confirmed round
  // for R: the validated round before the validated round before R.
  h.ClearAllRecvHashMerkleTree();
  EXPECT_EQ(l.GetRecvHashConfirmedRound(20), 14u);
  EXPECT_EQ(h.CalculateHashWithPolka(0, 20), h.CalculateHashWithPolka(14, 20));
  // Asking for 20 or 25 with R = 20 is not below R, so both fall back to 14 just as 0 does.
  EXPECT_EQ(h.CalculateHashWithPolka(20, 20), h.CalculateHashWithPolka(0, 20));
  EXPECT_EQ(h.CalculateHashWithPolka(25, 20), h.CalculateHash(20));
}

TEST_F(RecvHashTest, IncentivesStampedOnArrivalCountFromTheNextRound) {
  AccountRecvList incoming;
  incoming.accountInfo = std::make_shared<accountRecvInfo>();
  incoming.accountInfo->addr = RAddr(5);
  incoming.accountInfo->incentiveRecvInfos = {hashIncentive(0, 7, 8), hashIncentive(1, 7, 8)};
  RecvInfoHolder::UpdateAddShardRound(incoming, 22);
  for (const IncentiveRecvInfoPtr& e : incoming.accountInfo->incentiveRecvInfos) EXPECT_EQ(e->AddShardRound, 22u);
  // The entries are shared pointers, so the stamps set above come along with them.
  receiver(RAddr(5))->incentiveRecvInfos = incoming.accountInfo->incentiveRecvInfos;
  // Stamped with 22, the incentives are left out of the state for round 22 itself and enter at 23.
  EXPECT_EQ(h.CalculateHashWithPolka(14, 22), types::BlankDigest);
  EXPECT_NE(h.CalculateHashWithPolka(14, 23), types::BlankDigest);
  AccountRecvList none;
  // A receive list without a record must be accepted and left alone.
  RecvInfoHolder::UpdateAddShardRound(none, 22);
}

TEST_F(RecvHashTest, CacheKeepsOnlyTreesMatchingTheirValidatedState) {
  // Confirmed at round 3, this lead lies before every round used below, the low rounds 4 and 5
  // included, so each of them yields a tree.
  receiver(RAddr(1))->txRecvInfos = {hashEntry(RAddr(9), 1, 3)};
  // No validated state yet, then one with another hash: returned, not cached.
  ASSERT_TRUE(h.GenerateRecvHashMerkleTree(0, 12));
  EXPECT_TRUE(h.cachedRecvHashMerkleTree.empty());
  Digest other{};
  other[0] = 1;
  validatedWith(12, other);
  ASSERT_TRUE(h.GenerateRecvHashMerkleTree(0, 12));
  EXPECT_TRUE(h.cachedRecvHashMerkleTree.empty());

  // Registering the hash computed from the present lists makes the state agree with the tree built
  // next, which is the condition for caching it.
  for (RoundNum r : {12u, 14u}) validatedWith(r, h.CalculateHash(r));
  std::shared_ptr<RecvHashMerkleTree> t12 = h.GenerateRecvHashMerkleTree(0, 12);
  std::shared_ptr<RecvHashMerkleTree> t14 = h.GenerateRecvHashMerkleTree(0, 14);
  EXPECT_EQ(h.cachedRecvHashMerkleTree.size(), 2u);
  // A hit is returned whatever confirmed round is asked.
  EXPECT_EQ(h.GenerateRecvHashMerkleTree(13, 14), t14);
  // A later change is not seen through the cache.
  receiver(RAddr(2))->txRecvInfos = {hashEntry(RAddr(9), 2, 3)};
  // The comparison is between pointers: the tree from before the second receiver is handed back,
  // not an equal one built again. Code that changes the lists must clear the cache if it needs a
  // fresh tree.
  EXPECT_EQ(h.GenerateRecvHashMerkleTree(0, 12), t12);

  // Round 18 is not cached yet, so its hash is computed from the lists as they are now, second
  // receiver included.
  validatedWith(18, h.CalculateHash(18));
  ASSERT_TRUE(h.GenerateRecvHashMerkleTree(0, 18));
  // Adding the tree for 18 pushes out the one for 12, while 14 and 18 stay.
  EXPECT_EQ(h.cachedRecvHashMerkleTree.count(12), 0u);
  EXPECT_EQ(h.cachedRecvHashMerkleTree.count(14), 1u);
  EXPECT_EQ(h.cachedRecvHashMerkleTree.count(18), 1u);

  h.ClearAllRecvHashMerkleTree();
  validatedWith(4, h.CalculateHash(4));
  validatedWith(5, h.CalculateHash(5));
  ASSERT_TRUE(h.GenerateRecvHashMerkleTree(0, 4));
  ASSERT_TRUE(h.GenerateRecvHashMerkleTree(0, 5));
  // At these low rounds the earlier tree stays when the next one is added.
  EXPECT_EQ(h.cachedRecvHashMerkleTree.size(), 2u);
}

TEST_F(RecvHashTest, SnapshotHashEqualsTheHoldersHash) {
  // Each of the three lists is used by one receiver, so losing any list in the snapshot or in its
  // written form would change the hash.
  receiver(RAddr(1))->txRecvInfos = {hashEntry(RAddr(9), 1, 10)};
  receiver(RAddr(2))->timeoutRecvInfos = {hashEntry(RAddr(9), 2, 10)};
  receiver(RAddr(3))->incentiveRecvInfos = {hashIncentive(0, 7, 8)};
  RecvInfoListSnapshotPtr deep = CreateRecvInfoListSnapshot(h.accountInfos, true);
  types::Buffer b;
  // An Error converts to true on failure, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(deep->Write(b));
  RecvInfoListSnapshot back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  const Digest want = h.CalculateHashWithPolka(14, 20);
  ASSERT_NE(want, types::BlankDigest);
  EXPECT_EQ(CalculateRecvListHash(&l, deep.get(), 14, 20, 0), want);
  EXPECT_EQ(CalculateRecvListHash(&l, &back, 14, 20, 0), want);
  EXPECT_EQ(CalculateRecvListHash(&l, nullptr, 14, 20, 0), types::BlankDigest);
  // A confirmed round of 0 is resolved through the checker here too, giving 14 and therefore the
  // same hash.
  EXPECT_EQ(CalculateRecvListHash(&l, &back, 0, 20, 0), want);
}

// With the detail switch on: the round line, each leaf, then the receiver's root.
TEST_F(RecvHashTest, DetailLogLines) {
  Address r{};
  r[0] = 0x12;
  r[1] = 0x34;
  IncentiveRecvInfoPtr inc = hashIncentive(2, 7, 8);
  receiver(r)->incentiveRecvInfos = {inc};
  auto rec = std::make_shared<LogLines>();
  util::clog::SetLoggerRuntime(rec);
  // The switch and the logger are global. Both are put back right after the call so that later
  // tests neither log details nor write into this recorder.
  types::TF_TEST_RECV_HASH_DETAIL_LOG = true;
  const Digest root = h.CalculateHashWithPolka(14, 20);
  types::TF_TEST_RECV_HASH_DETAIL_LOG = false;
  util::clog::SetLoggerRuntime(nullptr);
  const Digest leaf = inc->calculateHash(14, 20);
  EXPECT_EQ(root, leaf);
  ASSERT_EQ(rec->lines.size(), 3u);
  EXPECT_EQ(rec->lines[0], "N1#00 : recv hash detail > round:20\n");
  EXPECT_EQ(rec->lines[1],
            util::strfmt::Sprintf("    incentive recv info hash > shard : 2, get round : 7, add round : 8, "
                                  "hash : %.2x\n",
                                  leaf));
  EXPECT_EQ(rec->lines[2], util::strfmt::Sprintf("  account recv hash > addr : %.2x, hash : %.2x\n", r, root));
  // The format prints two hex digits per byte and stops after the first two bytes, so an address
  // starting 0x12 0x34 shows as 1234. The 34 characters compared end with the comma, which proves
  // nothing more is printed.
  EXPECT_EQ(rec->lines[2].substr(0, 34), "  account recv hash > addr : 1234,");
}

}  // namespace
}  // namespace qc::ledger::recvinfo
