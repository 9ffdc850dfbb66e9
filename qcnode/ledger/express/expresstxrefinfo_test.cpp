// The express-transfer reference holder: the round chain's hash and proofs,
// pruning and its stored bottom link across a restart, restoring from a peer,
// merging current records, source chains, and kill-and-reopen of a prune.
#include "ledger/express/expresstxrefinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/store/testsupport_test.h"
#include "util/assert/assert.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger {

using recvinfo::TxiState;
using recvinfo::txRecvInfo;
using recvinfo::TxRecvInfoPtr;
using store::EnableStorage;
using store::LedgerStorage;
using types::Bytes;

namespace {

using recvinfo::recvtest::RAddr;
using recvinfo::recvtest::Transfer;
using ::qc::ledger::testing::CrashState;
using ::qc::ledger::testing::ForEachKillPoint;
using ::qc::ledger::testing::KillPointReport;
using ::qc::ledger::testing::RegisterCrashWriter;
using ::qc::ledger::testing::TempDir;

// The expected values in these tests are rebuilt from GetDigest and GetSumDigest, so a change in
// how the holder composes its chain shows up as a mismatch.
Digest XrH(types::ByteView b) { return types::GetDigest(b); }
Digest XrSum(const Digest& a, const Digest& b) {
  return types::GetSumDigest({types::ByteView(a.data(), 32), types::ByteView(b.data(), 32)});
}
Digest XrRoundHash(RoundNum r) {
  // The round is hashed as four bytes, highest first: round 100 becomes 00 00 00 64.
  const uint8_t b[4] = {static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),
                        static_cast<uint8_t>(r)};
  return XrH(types::ByteView(b, 4));
}
// The leaf from the key's 36 bytes spelled out.
Digest XrLeaf(const RefTxInfo& k, bool positive) {
  std::vector<uint8_t> b(k.RefAddr.begin(), k.RefAddr.end());
  // The index is made unsigned before shifting, so each byte pushed below is a plain slice of its
  // 32 bits.
  const uint32_t h = static_cast<uint32_t>(k.RefIndex);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(h >> s));
  b.insert(b.end(), k.RefLink.begin(), k.RefLink.end());
  // The decision is the byte after the key, so the same key gives one leaf when confirmed and
  // another when rejected.
  b.push_back(positive ? 1 : 0);
  return XrH(b);
}

RefTxInfo XrKey(const Address& owner, const TxPtr& tx) {
  Result<RefTxInfo> k = types::MakeRefTxInfo(owner, *tx);
  // EXPECT records the failure but does not leave the function, so the return below must handle a
  // failed result itself and falls back to a blank key.
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : RefTxInfo{};
}

// Builds an express transfer that spends `source`. The height matters beyond the record:
// XrLiveReferrers finds a referrer by its sender and this height.
TxPtr XrExpress(const RefTxInfo& source, const Address& target, TxHeight height, types::TxRoundNum round,
                int64_t amount = 1) {
  auto tx = std::make_shared<types::TxTransferCoinExpress>();
  tx->Type = types::TX_TRANSFER_COIN_EXPRESS;
  tx->Height = height;
  tx->Round = round;
  tx->TimeStamp = 7000 + height;
  tx->Source = source;
  tx->Target = target;
  tx->Amount = types::CurrencyFromI64(amount);
  return tx;
}

// Senders 1..n, each with a plain transfer at height 0.
struct XrSources {
  std::vector<Address> owners;
  std::vector<TxPtr> txs;
  std::vector<RefTxInfo> keys;
  // The three vectors run in parallel: index i gives an owner, its transfer and the reference key
  // made from both. The tests address a source by that index.
  explicit XrSources(int n) {
    for (int i = 0; i < n; ++i) {
      owners.push_back(RAddr(static_cast<uint8_t>(0x10 + i)));
      txs.push_back(Transfer(RAddr(0x70), 0, 50, 1, static_cast<uint8_t>(i)));
      keys.push_back(XrKey(owners.back(), txs.back()));
    }
  }
};

// The state a test compares: the records' written forms and the chain
// hashes at the given rounds.
Bytes XrStateOf(const ExpressTxRefInfoHolder& h, const std::vector<RoundNum>& rounds) {
  // The bytes depend on the order of Records() and of `rounds`, so two states can be compared only
  // when both were taken with the same list of rounds.
  types::Buffer b;
  for (const ExpressTxRefInfoPtr& i : h.Records()) EXPECT_FALSE(i->Write(b));
  for (RoundNum r : rounds) (void)types::BinaryWrites(b, h.GetHash(r));
  return b.Take();
}

// Two keys are decided in round 100, one confirmed and one rejected, and a third in round 103,
// which gives a chain of two nodes.
TEST(ExpressTxRefChain, HashesAndProofsOfTheExample) {
  XrSources s(3);
  ExpressTxRefInfoHolder h;
  h.Reset(nullptr);
  for (int i = 0; i < 3; ++i) h.AddTx(s.owners[i], s.txs[i], {});
  h.SetConfirmedRound(s.keys[0], 100);
  h.SetRejectedRound(s.keys[1], 100);
  h.SetConfirmedRound(s.keys[2], 103);

  Digest la = XrLeaf(s.keys[0], true), lb = XrLeaf(s.keys[1], false);
  // Leaves within a round stand in key order, not in the order of the decisions, so they are
  // swapped when key 1 sorts below key 0.
  if (types::Compare(s.keys[1], s.keys[0]) < 0) std::swap(la, lb);
  // A node hashes its round together with the root of its leaves, then adds the hash of the next
  // older node. The oldest node has no such node and takes BlankDigest as its link.
  const Digest h100 = XrSum(XrSum(XrRoundHash(100), XrSum(la, lb)), types::BlankDigest);
  const Digest h103 = XrSum(XrSum(XrRoundHash(103), XrLeaf(s.keys[2], true)), h100);
  // GetHash(r) covers decisions made strictly before r: 100 is still blank and 101 gives h100,
  // while 103 is still h100 and 104 gives h103. Later rounds repeat the newest hash.
  struct Case {
    RoundNum round;
    Digest want;
  } cases[] = {{0, types::BlankDigest}, {100, types::BlankDigest}, {101, h100}, {102, h100},
               {103, h100},            {104, h103},              {500, h103}};
  for (const Case& c : cases) EXPECT_EQ(h.GetHash(c.round), c.want) << c.round;

  // Every decided key is proven against every later hash, with its flag.
  struct ProofCase {
    int key;
    RoundNum round;
    bool positive;
    bool exists;
  } proofs[] = {{0, 101, true, true}, {1, 101, false, true}, {2, 101, true, false}, {0, 104, true, true},
                {1, 200, false, true}, {2, 104, true, true},  {2, 103, true, false}, {0, 100, true, false}};
  // A proof exists once the key's decision lies below the asked round. Key 2, decided at 103, has
  // none at 101 or 103 and has one at 104.
  for (const ProofCase& c : proofs) {
    std::optional<types::MerkleProof> p = h.GenerateProof(c.round, s.keys[c.key]);
    ASSERT_EQ(p.has_value(), c.exists) << c.key << " " << c.round;
    if (!p) continue;
    ExpressTxRefProof xp{1, c.round, *p, c.positive};
    EXPECT_TRUE(xp.Verify(s.keys[c.key], h.GetHash(c.round))) << c.key << " " << c.round;
    // The flag is hashed into the leaf, so the same proof with the flag flipped must fail.
    // Otherwise a rejected key could be presented as confirmed.
    xp.Positive = !c.positive;
    EXPECT_FALSE(xp.Verify(s.keys[c.key], h.GetHash(c.round))) << "flipped flag " << c.key;
  }
  // A single key's proof: round hash on the left, link on the right.
  std::optional<types::MerkleProof> one = h.GenerateProof(104, s.keys[2]);
  ASSERT_TRUE(one);
  // A round with one key has its leaf as root, so the proof needs no sibling leaf and holds just
  // the round hash and the link.
  ASSERT_EQ(one->GetCount(), 2);
  // The first member of a sibling pair is its side: 1 puts the sibling on the left of the running
  // hash, 0 on the right.
  EXPECT_EQ(one->GetSiblingAt(0).first, 1);
  EXPECT_EQ(*one->GetSiblingAt(0).second, XrRoundHash(103));
  EXPECT_EQ(one->GetSiblingAt(1).first, 0);
  EXPECT_EQ(*one->GetSiblingAt(1).second, h100);

  // The bottom info is the oldest node's round with that node's link. The link is blank here since
  // nothing was pruned, and an empty chain reports round 0.
  EXPECT_EQ(h.GetHashedBottomInfo(), std::make_pair(RoundNum(100), types::BlankDigest));
  ExpressTxRefInfoHolder empty;
  EXPECT_EQ(empty.GetHash(10), types::BlankDigest);
  EXPECT_FALSE(empty.GenerateProof(10, s.keys[0]));
  EXPECT_EQ(empty.GetHashedBottomInfo(), std::make_pair(RoundNum(0), types::BlankDigest));
}

TEST(ExpressTxRefChain, CachedHashesFollowLaterInsertions) {
  XrSources s(5);
  // Three keys in one round: the first leaf is carried up one level.
  ExpressTxRefInfoHolder h;
  for (int i = 0; i < 5; ++i) h.AddTx(s.owners[i], s.txs[i], {});
  for (int i = 0; i < 3; ++i) h.SetConfirmedRound(s.keys[i], 50);
  std::vector<Digest> leaves;
  // The leaves are taken in index order without sorting, which relies on the keys of sources 0 to
  // 2 comparing in that order.
  for (int i = 0; i < 3; ++i) leaves.push_back(XrLeaf(s.keys[i], true));
  const Digest root = XrSum(leaves[0], XrSum(leaves[1], leaves[2]));
  EXPECT_EQ(h.GetHash(51), XrSum(XrSum(XrRoundHash(50), root), types::BlankDigest));

  // Hashes taken before an older round gains a key or a node must follow it.
  h.SetConfirmedRound(s.keys[3], 60);
  // This hash is asked for before the older node arrives, so a value cached for round 61 would be
  // stale unless the insertion below invalidates it.
  const Digest before = h.GetHash(61);
  h.SetRejectedRound(s.keys[4], 40);  // a new node below every other
  const Digest after = h.GetHash(61);
  EXPECT_NE(before, after);
  ExpressTxRefInfoHolder fresh;  // the same decisions, newest first
  for (int i = 0; i < 5; ++i) fresh.AddTx(s.owners[i], s.txs[i], {});
  fresh.SetConfirmedRound(s.keys[3], 60);
  for (int i = 0; i < 3; ++i) fresh.SetConfirmedRound(s.keys[i], 50);
  fresh.SetRejectedRound(s.keys[4], 40);
  // The two holders took the same decisions in different orders, 50, 60, 40 against 60, 50, 40,
  // and must agree at each height of the chain.
  for (RoundNum r : {41u, 51u, 61u}) EXPECT_EQ(h.GetHash(r), fresh.GetHash(r)) << r;

  // The same key inserted twice into one round keeps its first flag.
  const Digest kept = h.GetHash(61);
  // The insertion is called directly with the opposite flag for a key that round 60 already holds.
  // The hash must not move.
  h.insertToHashed(60, s.keys[3], false);
  EXPECT_EQ(h.GetHash(61), kept);
}

// A ledger table group on a fresh LevelDB folder.
class ExpressStoreTest : public ::testing::Test {
 protected:
  // The last argument of SetStorage is true here to start from an empty store, and false in reopen
  // so that the stored records are kept.
  void SetUp() override {
    EnableStorage(true);
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), true));
    ls.SetStorageWritable(true);
    h.Reset(&ls.expressTxRefStorage);
  }
  void TearDown() override { ls.CloseStorage(); }
  void reopen(ExpressTxRefInfoHolder& into) {
    // The store is closed before the same folder is opened again, because LevelDB lets a database
    // be open just once at a time.
    ls.CloseStorage();
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's checks
    // would still run.
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), false));
    ls.SetStorageWritable(true);
    into.Reset(&ls.expressTxRefStorage);
    auto [read, keys, err] = into.readStorage();
    EXPECT_FALSE(err);
    // The count of records read must equal the count of keys found: a stored key whose record was
    // skipped shows up here.
    EXPECT_EQ(read, keys);
  }
  TempDir dir;
  LedgerStorage ls;
  ExpressTxRefInfoHolder h;
};

// Referrers whose transfer is still waiting in its receiver's list.
struct XrLiveReferrers {
  // A referrer is named by its sender and the height of its transaction, so a test must insert the
  // same height it gave to XrExpress.
  std::set<std::pair<Address, TxHeight>> live;
  ExpressTxRefInfoHolder::RecvInfoLookup lookup() const {
    // The function captures `this`, so the struct must outlive each use of the lookup. A live
    // referrer is answered with an entry whose TxiLead carries the transaction, any other with
    // false and null.
    return [this](const Address& sender, const TxPtr& tx) -> std::pair<bool, TxRecvInfoPtr> {
      if (!live.count({sender, tx->Height})) return {false, nullptr};
      auto e = std::make_shared<txRecvInfo>();
      e->Sender = sender;
      e->TxiLead = std::make_shared<TxiState>(tx, 1);
      return {true, e};
    };
  }
};

TEST_F(ExpressStoreTest, PruneCutKeepsLaterHashesAcrossARestart) {
  XrSources s(4);
  const Address spender = RAddr(0x70);
  // Height 3 is the one entered as live for this spender further down. If the two differed, key 0
  // would count as having no live referrer.
  const AddrTxPair referrer{spender, XrExpress(s.keys[0], RAddr(0x71), 3, 101)};
  h.AddTx(s.owners[0], s.txs[0], {referrer});  // decided at 100, still referred to
  for (int i = 1; i < 4; ++i) h.AddTx(s.owners[i], s.txs[i], {});
  h.SetConfirmedRound(s.keys[0], 100);
  h.SetRejectedRound(s.keys[1], 100);
  h.SetConfirmedRound(s.keys[2], 103);
  h.SetConfirmedRound(s.keys[3], 106);
  const std::vector<RoundNum> rounds = {105, 106, 107, 108, 109, 120};
  std::map<RoundNum, Digest> before;
  // The hashes are taken before the prune because the cut nodes can no longer produce them
  // afterwards.
  for (RoundNum r : rounds) before[r] = h.GetHash(r);

  XrLiveReferrers refs;
  refs.live.insert({spender, 3});
  // The nodes of rounds 100 and 103 are cut and the one of 106 stays. Key 0 keeps its record
  // because its referrer is live, while keys 1 and 2 have no referrers and go.
  h.prune(108, 104, 2, refs.lookup());
  // The cut part is gone, its hash stays as the oldest node's link.
  EXPECT_EQ(h.GetInfo(s.keys[1]), nullptr);
  EXPECT_EQ(h.GetInfo(s.keys[2]), nullptr);
  ExpressTxRefInfoPtr anchored = h.GetInfo(s.keys[0]);
  ASSERT_NE(anchored, nullptr);
  // The kept record moves from round 100 to 108. Its old node is gone, so it carries a stored
  // proof that its key was part of the chain hash of 108 as it stood before the prune.
  EXPECT_EQ(anchored->Confirmed, 108u);
  ASSERT_NE(anchored->Proofs.RefList, nullptr);
  EXPECT_EQ(anchored->Proofs.RefList->Round, 108u);
  EXPECT_TRUE(anchored->Proofs.RefList->Verify(s.keys[0], before[108]));
  // Rounds above the oldest node kept hash as before; below it nothing is left.
  for (RoundNum r : {107u, 108u}) EXPECT_EQ(h.GetHash(r), before[r]) << r;
  // GetHash(106) covers rounds below 106, and those nodes were cut. Their hash survives as the
  // link of node 106, which is why 107 and 108 are unchanged.
  EXPECT_EQ(h.GetHash(106), types::BlankDigest);
  EXPECT_EQ(h.GetHashedBottomInfo().first, 106u);
  EXPECT_NE(h.GetHashedBottomInfo().second, types::BlankDigest);

  std::map<RoundNum, Digest> afterPrune;
  // The restart is measured against the pruned holder, not against the hashes before the prune,
  // since round 106 has meanwhile become blank.
  for (RoundNum r : rounds) afterPrune[r] = h.GetHash(r);
  ExpressTxRefInfoHolder back;
  reopen(back);
  for (RoundNum r : rounds) EXPECT_EQ(back.GetHash(r), afterPrune[r]) << "after restart, round " << r;
  EXPECT_EQ(back.GetHashedBottomInfo(), h.GetHashedBottomInfo());

  // A prune above every node empties the chain and drops decided records
  // without referrers; the restart then finds no bottom link either.
  refs.live.clear();
  back.prune(130, 125, 2, refs.lookup());
  EXPECT_TRUE(back.Records().empty());
  EXPECT_EQ(back.GetHash(200), types::BlankDigest);
  ExpressTxRefInfoHolder again;
  // The stored link must have been removed along with the nodes. One left behind would give this
  // empty holder a bottom that is not blank.
  reopen(again);
  EXPECT_TRUE(again.Records().empty());
  EXPECT_EQ(again.GetHashedBottomInfo(), std::make_pair(RoundNum(0), types::BlankDigest));
}

TEST_F(ExpressStoreTest, RestoreTakesOnlyRecordsThatMeetTheGoal) {
  XrSources s(3);
  // The peer: a pruned chain, so its bottom link is not zero.
  ExpressTxRefInfoHolder peer;
  XrLiveReferrers refs;
  const AddrTxPair referrer{RAddr(0x70), XrExpress(s.keys[1], RAddr(0x71), 2, 99)};
  refs.live.insert({RAddr(0x70), 2});
  // Source 1 alone gets a referrer, so its record can outlive the prune of the round that decided
  // it.
  for (int i = 0; i < 3; ++i) peer.AddTx(s.owners[i], s.txs[i], i == 1 ? std::vector<AddrTxPair>{referrer} : std::vector<AddrTxPair>{});
  peer.SetConfirmedRound(s.keys[0], 90);
  peer.SetRejectedRound(s.keys[1], 95);
  peer.SetConfirmedRound(s.keys[2], 97);
  peer.prune(100, 96, 4, refs.lookup());
  const RoundNum goal = 101;
  const Digest goalHash = peer.GetHash(goal);
  auto [bottomRound, bottomLink] = peer.GetHashedBottomInfo();
  // With a blank link the test would also pass if the restore ignored the link, so this
  // precondition is asserted.
  ASSERT_NE(bottomLink, types::BlankDigest);

  // What this node held before: one undecided record of its own.
  h.AddTx(RAddr(0x40), Transfer(RAddr(0x41), 5, 80, 1, 9), {});
  const size_t held = h.Records().size();

  // The records are copied because a case below replaces a transaction, and shared pointers would
  // carry that change into the peer. The copies still share their Tx, so a case must replace the
  // pointer and not edit the transaction.
  auto copyOf = [](const std::vector<ExpressTxRefInfoPtr>& in) {
    std::vector<ExpressTxRefInfoPtr> out;
    for (const ExpressTxRefInfoPtr& i : in) out.push_back(std::make_shared<ExpressTxRefInfo>(*i));
    return out;
  };
  struct Case {
    const char* name;
    bool fakeTx;
    bool wrongHash;
    bool ok;
  } cases[] = {{"foreign transaction under a genuine key", true, false, false},
               {"wrong goal hash", false, true, false},
               {"genuine", false, false, true}};
  // The genuine case has to come last: the two refused ones expect the holder to be exactly as it
  // was before the loop.
  for (const Case& c : cases) {
    std::vector<ExpressTxRefInfoPtr> records = copyOf(peer.GetConfirmedDataBefore(goal));
    ASSERT_FALSE(records.empty());
    if (c.fakeTx) records[0]->Tx = Transfer(RAddr(0x66), 0, 50, 99, 77);
    Digest want = goalHash;
    // One flipped bit in the first byte is enough to make the goal hash differ.
    if (c.wrongHash) want[0] ^= 1;
    EXPECT_EQ(h.RestoreConfirmedDataBefore(goal, want, records, bottomRound, bottomLink), c.ok) << c.name;
    if (!c.ok) {
      // A refused restore must leave no trace: the node's own record is still there and no chain
      // has been built.
      EXPECT_EQ(h.Records().size(), held) << c.name;
      EXPECT_EQ(h.GetHash(goal), types::BlankDigest) << c.name;
    }
  }
  EXPECT_EQ(h.GetHash(goal), goalHash);
  // The restored chain, bottom link included, survives a restart.
  ExpressTxRefInfoHolder back;
  reopen(back);
  EXPECT_EQ(back.GetHash(goal), goalHash);
  EXPECT_EQ(back.Records().size(), h.Records().size());
}

TEST_F(ExpressStoreTest, SyncChecksThePeersAnswerInAScratchHolderFirst) {
  XrSources s(3);
  ExpressTxRefInfoHolder peer;
  XrLiveReferrers refs;
  const AddrTxPair referrer{RAddr(0x70), XrExpress(s.keys[2], RAddr(0x71), 2, 99)};
  refs.live.insert({RAddr(0x70), 2});
  for (int i = 0; i < 3; ++i) peer.AddTx(s.owners[i], s.txs[i], i == 2 ? std::vector<AddrTxPair>{referrer} : std::vector<AddrTxPair>{});
  peer.SetConfirmedRound(s.keys[0], 90);
  peer.SetRejectedRound(s.keys[1], 97);
  peer.SetConfirmedRound(s.keys[2], 98);
  peer.prune(100, 96, 4, refs.lookup());
  const RoundNum goal = 101;
  auto [bottomRound, bottomLink] = peer.GetHashedBottomInfo();
  // Each call makes new copies, so forging one answer changes neither the peer nor the later
  // answers.
  auto answer = [&] {
    std::vector<ExpressTxRefInfoPtr> out;
    for (const ExpressTxRefInfoPtr& i : peer.GetConfirmedDataBefore(goal)) out.push_back(std::make_shared<ExpressTxRefInfo>(*i));
    return out;
  };
  std::vector<ExpressTxRefInfoPtr> forged = answer();
  // The forged transaction keeps the height of the real one, so a check of the height alone would
  // not notice it.
  forged[0]->Tx = Transfer(RAddr(0x66), forged[0]->Tx->Height, 50, 99, 77);
  Error bad = RestoreConfirmedDataFromPeer(h, goal, peer.GetHash(goal), forged, bottomRound, bottomLink);
  ASSERT_TRUE(bad);
  // Searching backwards from position 0 can match just at the start, which makes this a test for
  // the prefix. The hashes that follow in the text are left open.
  EXPECT_EQ(bad.text().rfind("received incorrect data, receivedHash:", 0), 0u) << bad.text();
  EXPECT_TRUE(h.Records().empty());
  // The records are genuine here and the goal hash is wrong, so the refusal comes from comparing
  // the hash and not from a bad record.
  Error wrongGoal = RestoreConfirmedDataFromPeer(h, goal, types::BlankDigest, answer(), bottomRound, bottomLink);
  EXPECT_TRUE(wrongGoal);
  // The same holder accepts the true answer after two refusals, so neither left anything behind
  // that blocks it.
  EXPECT_FALSE(RestoreConfirmedDataFromPeer(h, goal, peer.GetHash(goal), answer(), bottomRound, bottomLink));
  EXPECT_EQ(h.GetHash(goal), peer.GetHash(goal));
}

TEST(ExpressTxRefRecords, CurrentRecordsFromAPeerAreFiltered) {
  XrSources s(3);
  ExpressTxRefInfoHolder h;
  h.AddTx(s.owners[0], s.txs[0], {});
  h.SetConfirmedRound(s.keys[0], 30);

  auto rec = [&](int i, RoundNum confirmed, RoundNum rejected) {
    auto r = std::make_shared<ExpressTxRefInfo>();
    r->Key = s.keys[i];
    r->Tx = s.txs[i];
    r->Confirmed = confirmed;
    r->Rejected = rejected;
    // Each record brings a referrer of its own, so a merge can be seen in the count even where the
    // decision is not taken over.
    r->Referrers = {AddrTxPair{RAddr(static_cast<uint8_t>(0x50 + i)), XrExpress(s.keys[i], RAddr(1), 1, 40)}};
    return r;
  };
  auto foreign = rec(1, 0, 0);
  foreign->Tx = Transfer(RAddr(0x70), 0, 50, 5, 42);  // does not match its key
  auto oldDecided = rec(2, 10, 0);                    // decided before the round
  auto otherWay = rec(0, 0, 35);                      // the holder has it confirmed
  // Of the three, the first fails its key check and the second was decided at 10, before round 20.
  // The third meets a record confirmed at 30: its rejection is ignored, but its referrer is
  // merged.
  h.AddCurrentDataAfter(20, {foreign, oldDecided, otherWay});
  EXPECT_EQ(h.GetInfo(s.keys[1]), nullptr);
  EXPECT_EQ(h.GetInfo(s.keys[2]), nullptr);
  ExpressTxRefInfoPtr mine = h.GetInfo(s.keys[0]);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->Confirmed, 30u);
  EXPECT_EQ(mine->Rejected, 0u);
  EXPECT_EQ(mine->Referrers.size(), 1u);  // the referrers are merged

  auto fresh = rec(1, 25, 0);
  h.AddCurrentDataAfter(20, {fresh});
  ASSERT_NE(h.GetInfo(s.keys[1]), nullptr);
  EXPECT_EQ(h.GetInfo(s.keys[1])->Confirmed, 25u);
  // An accepted decision also enters the hash chain: confirmed at 25, the key can be proven from
  // round 26 on.
  EXPECT_TRUE(h.GenerateProof(26, s.keys[1]).has_value());
}

TEST(ExpressTxRefRecords, SourceChainsAndReferrers) {
  XrSources s(1);
  const Address a = s.owners[0], b = RAddr(0x21), c = RAddr(0x22);
  TxPtr x1 = XrExpress(s.keys[0], c, 0, 60);  // b spends from a's transfer
  const RefTxInfo k1 = XrKey(b, x1);
  TxPtr x2 = XrExpress(k1, RAddr(0x23), 0, 61);  // c spends from b's express transfer
  ExpressTxRefInfoHolder h;
  // The first transfer lists both express transfers that descend from it, while x1 lists the one
  // that spends it directly.
  h.AddTx(a, s.txs[0], {{b, x1}, {c, x2}});
  h.AddTx(b, x1, {{c, x2}});
  h.AddTx(b, x1, {{c, x2}});  // the same referrer again: no duplicate
  EXPECT_EQ(h.GetInfo(k1)->Referrers.size(), 1u);
  // The transaction is the listed one and just the sender differs, so both parts of the pair must
  // match for a removal.
  h.RemoveReferrer(k1, {RAddr(0x99), x2});  // not a referrer: nothing
  EXPECT_EQ(h.GetInfo(k1)->Referrers.size(), 1u);

  struct Case {
    const char* name;
    RoundNum aConfirmed, aRejected, bConfirmed;
    const char* want;  // "" for success
  } cases[] = {{"all confirmed", 10, 0, 11, ""},
               {"source rejected", 0, 10, 11, "rejected refTx"},
               {"source undecided", 0, 0, 11, "ref tx not confirmed"},
               {"nearest undecided", 10, 0, 0, "ref tx not confirmed"}};
  // The check starts at k1 and follows its source to a's transfer, so an undecided or rejected
  // transaction at either step fails it. A zero in the table leaves that decision unset.
  for (const Case& cs : cases) {
    ExpressTxRefInfoHolder hh;
    hh.AddTx(a, s.txs[0], {{b, x1}});
    hh.AddTx(b, x1, {{c, x2}});
    if (cs.aConfirmed) hh.SetConfirmedRound(s.keys[0], cs.aConfirmed);
    if (cs.aRejected) hh.SetRejectedRound(s.keys[0], cs.aRejected);
    if (cs.bConfirmed) hh.SetConfirmedRound(k1, cs.bConfirmed);
    Error e = hh.AreAllRefTxsConfirmed(k1);
    EXPECT_EQ(e ? e.text() : std::string(), cs.want) << cs.name;
  }
  // Here k1 is confirmed but a's transfer is not held at all, which is reported apart from a
  // source that is held and undecided.
  ExpressTxRefInfoHolder lone;
  lone.AddTx(b, x1, {});
  lone.SetConfirmedRound(k1, 5);
  Error missing = lone.AreAllRefTxsConfirmed(k1);
  EXPECT_EQ(missing ? missing.text() : std::string(), "ref tx not found");
}

TEST(ExpressTxRefRecords, WrittenFormsReadBackAndRefuseShortInput) {
  XrSources s(1);
  ExpressTxRefInfo r;
  r.Key = s.keys[0];
  r.Tx = s.txs[0];
  r.Confirmed = 7;
  r.Referrers = {{RAddr(3), XrExpress(s.keys[0], RAddr(4), 1, 8)}};
  r.Proofs.RefList = std::make_shared<ExpressTxRefProof>();
  r.Proofs.RefList->Shard = 3;
  r.Proofs.RefList->Round = 9;
  r.Proofs.RefList->Positive = true;
  r.Proofs.RefList->Proof.AddHash(1, XrRoundHash(4));
  types::Buffer b;
  ASSERT_FALSE(r.Write(b));
  ExpressTxRefInfo back;
  types::BytesReader br(b.Data());
  ASSERT_FALSE(back.Read(br));
  types::Buffer b2;
  ASSERT_FALSE(back.Write(b2));
  // Writing the record that was read and comparing the bytes covers the fields not compared one by
  // one below.
  EXPECT_EQ(b.Data(), b2.Data());
  EXPECT_EQ(back.Key, r.Key);
  ASSERT_NE(back.Proofs.RefList, nullptr);
  EXPECT_TRUE(back.Proofs.RefList->Positive);

  // A referrer count beyond what the bytes can hold fails before allocating.
  Bytes head(b.Data().begin(), b.Data().begin() + 44);
  // The input is rebuilt up to the referrer count: the first 44 written bytes, then the
  // transaction. The false count comes next and nothing follows it.
  types::Buffer tx;
  ASSERT_FALSE(types::WriteTx(r.Tx, tx));
  head.insert(head.end(), tx.Data().begin(), tx.Data().end());
  for (uint8_t v : {0xFF, 0xFF, 0xFF, 0x0F}) head.push_back(v);
  ExpressTxRefInfo bad;
  types::BytesReader hr(head);
  Error e = bad.Read(hr);
  ASSERT_TRUE(e);
  // The text is checked too, since a reading error elsewhere in the record would also make the
  // read fail.
  EXPECT_NE(e.text().find("read overflow"), std::string::npos) << e.text();
}

// ---- kill-and-reopen of a prune ----

struct XrPruneScenario {
  XrSources s{4};
  Address spender = RAddr(0x70);
  // Members are initialized in the order they are declared, so `s` and `spender` must stay above
  // this line, which reads both.
  AddrTxPair referrer{spender, XrExpress(s.keys[0], RAddr(0x71), 3, 101)};
  std::vector<RoundNum> rounds{101, 104, 107, 109, 120};
  // The stored folder, the crash writer and the expected states all use this scenario, so they
  // hold the same keys and rounds.
  void prepare(ExpressTxRefInfoHolder& h) {
    h.AddTx(s.owners[0], s.txs[0], {referrer});
    for (int i = 1; i < 4; ++i) h.AddTx(s.owners[i], s.txs[i], {});
    h.SetConfirmedRound(s.keys[0], 100);
    h.SetRejectedRound(s.keys[1], 100);
    h.SetConfirmedRound(s.keys[2], 103);
    h.SetConfirmedRound(s.keys[3], 106);
  }
  void prune(ExpressTxRefInfoHolder& h) {
    XrLiveReferrers refs;
    refs.live.insert({spender, 3});
    h.prune(108, 104, 2, refs.lookup());
  }
};

const bool regExpressPrune =
    RegisterCrashWriter("expressprune", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorage ls;
      // The folder is opened without a reset, because the writer works on what the test stored
      // there. _Exit ends the process at once with status 4 if it cannot be opened.
      if (ls.SetStorage(f, folder, false)) std::_Exit(4);
      ls.SetStorageWritable(true);
      ExpressTxRefInfoHolder h;
      h.Reset(&ls.expressTxRefStorage);
      (void)h.readStorage();
      // The scenario supplies the arguments of the prune and the live referrer. Its prepare is not
      // called, as the records come from readStorage.
      XrPruneScenario sc;
      sc.prune(h);
      ls.CloseStorage();
    });

TEST(ExpressTxRefKill, KilledPruneReopensBeforeOrAfter) {
  EnableStorage(true);
  XrPruneScenario sc;
  Bytes before, after;
  {
    // This holder is given no store. Its states before and after the prune are the two results a
    // reopened folder may show.
    ExpressTxRefInfoHolder h;
    sc.prepare(h);
    before = XrStateOf(h, sc.rounds);
    sc.prune(h);
    after = XrStateOf(h, sc.rounds);
  }
  // If the prune changed nothing that XrStateOf records, the check below could not tell the two
  // outcomes apart.
  ASSERT_NE(before, after);
  auto prepare = [&](const std::string& folder) {
    LedgerStorage ls;
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), folder, true));
    ls.SetStorageWritable(true);
    ExpressTxRefInfoHolder h;
    h.Reset(&ls.expressTxRefStorage);
    sc.prepare(h);
    ls.CloseStorage();
  };
  auto check = [&](const std::string& folder) {
    LedgerStorage ls;
    // EXPECT is needed here: ASSERT expands to a return without a value, which a lambda returning
    // CrashState cannot contain.
    EXPECT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), folder, false));
    ExpressTxRefInfoHolder h;
    h.Reset(&ls.expressTxRefStorage);
    (void)h.readStorage();
    const Bytes got = XrStateOf(h, sc.rounds);
    ls.CloseStorage();
    // The whole state must match one side. Records from one side with hashes from the other come
    // out as Mixed.
    if (got == before) return CrashState::Before;
    if (got == after) return CrashState::After;
    return CrashState::Mixed;
  };
  KillPointReport r = ForEachKillPoint("expressprune", prepare, check);
  // Each counted write must have had its kill, and at least one run must end in the pruned state,
  // or the test would have seen just one side.
  EXPECT_EQ(r.killed, r.writes);
  EXPECT_GE(r.after, 1);
}

}  // namespace
}  // namespace qc::ledger
