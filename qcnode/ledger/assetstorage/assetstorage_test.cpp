/*
 * Checks the asset store first on small worked examples in memory, then on LevelDB with a longer
 * run of mixed operations. A memory space keeps its tables apart from the stores that use them, so
 * opening a second store on the same space and path stands for a restart. The killingStorage
 * wrapper counts batch writes and makes a chosen one fail or end the process. runScenario repeats
 * one fixed sequence of commits, rollbacks and prunes, which lets the last test compare a killed
 * child's table with the roots recorded by an undisturbed run.
 */
#include "ledger/assetstorage/assetstorage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <random>
#include <set>
#include <string>

#include "ledger/assetstorage/testutil_test.h"

namespace qc::ledger::assetstorage {
namespace {

using namespace testutil;

// Each test gets its own space with a store open on "acct". The space is a member so that a test
// can open another store on the same table and see what st has committed.
struct MemStore : ::testing::Test {
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  AssetStorage st;
  void SetUp() override { ASSERT_FALSE(st.Init("acct", space->Factory())); }
  Digest root() { return *st.GetRootHash(); }
  // Returns the ids in the order of the statistics list, not sorted, because the callers assert
  // that order. The lookup must succeed, since its result is read unchecked.
  std::vector<AssetObjectId> idsOf(const AssetId& a) {
    std::vector<AssetObjectId> out;
    auto objs = st.GetAssetObjects(a);
    for (const auto& o : *objs) out.push_back(o->ObjectId);
    return out;
  }
};

TEST_F(MemStore, NewStoreIsEmpty) {
  EXPECT_EQ(root(), Digest{});
  EXPECT_EQ(st.GetCommitHeight(), 0);
  EXPECT_EQ(st.GetStatsMPT()->GetCommitRound(), 0u);
  // With no asset ids the JSON is the word null, not an empty array.
  EXPECT_EQ(*st.GetAssetListToJson(0), "null");
  EXPECT_TRUE(st.GetAssetObjects(testAssetId("gold"))->empty());
}

TEST_F(MemStore, InsertRemoveAndRefusalsChangeNothing) {
  const AssetId gold = testAssetId("gold");
  auto a = makeObject(gold, createdId(1, 0), 5);
  // Same id as a but another amount, so the lookup further down tells which of the two the trie
  // kept.
  auto a2 = makeObject(gold, createdId(1, 0), 6);
  ASSERT_TRUE(st.InsertObject(a).ok());
  const Digest r1 = root();
  EXPECT_EQ(r1, *a->MakeHash());  // one leaf: the root is its hash
  // A second insertion of the id before a commit is refused and the trie
  // keeps the first value.
  EXPECT_EQ(st.InsertObject(a2).error().text(), "already inserted");
  EXPECT_EQ(root(), r1);
  EXPECT_EQ((*st.GetObject(a->ObjectId))->Amount, CurrencyFromI64(5));
  ASSERT_TRUE(st.Commit(1).ok());

  auto b = makeObject(gold, createdId(2, 0), 3), c = makeObject(gold, createdId(2, 1), 7);
  ASSERT_TRUE(st.InsertObject(b).ok());
  ASSERT_TRUE(st.InsertObject(c).ok());
  ASSERT_TRUE(st.Commit(2).ok());
  const Digest r2 = root();
  EXPECT_EQ(st.RemoveObject(createdId(9, 9)).error().text(), "failed to remove object");
  // RemoveObjects stops at the unknown id and removes nothing.
  EXPECT_EQ(st.RemoveObjects({b->ObjectId, createdId(9, 9), c->ObjectId}).error().text(), "failed to remove object");
  EXPECT_EQ(root(), r2);
  // The removal of b came before the unknown id and had succeeded, so an empty list shows that it
  // was undone in the change list as well as in the trie.
  EXPECT_TRUE(st.ChangedList().empty());
  // The second removal of the same id finds nothing, which makes a duplicate fail the whole call
  // and puts b back.
  EXPECT_EQ(st.RemoveObjects({b->ObjectId, b->ObjectId}).error().text(), "failed to remove object");
  EXPECT_EQ(root(), r2);
  ASSERT_TRUE(st.RemoveObjects({b->ObjectId, c->ObjectId}).ok());
  // Nothing is committed yet, but the root already follows the pending removals. With only a left
  // it equals r1 again, as the root depends on the objects held and not on the changes that led
  // there.
  EXPECT_EQ(root(), r1);
  EXPECT_EQ(st.GetObject(b->ObjectId).error().text(), "object not found");
}

// Two object ids equal in their first 24 bytes are two leaves.
TEST_F(MemStore, IdsSharingTwentyFourBytesAreTwoLeaves) {
  const AssetId gold = testAssetId("gold");
  AssetObjectId x = createdId(1, 0), y = x;
  // Changes the lowest bit of the last byte and, below, one bit of byte 24; bytes 0 to 23 stay
  // equal to those of x.
  y[31] ^= 0x01;
  y[24] ^= 0x10;
  auto ox = makeObject(gold, x, 1), oy = makeObject(gold, y, 2);
  ASSERT_TRUE(st.InsertObject(ox).ok());
  ASSERT_TRUE(st.InsertObject(oy).ok());
  ASSERT_TRUE(st.Commit(1).ok());
  EXPECT_EQ(st.GetAssetMPT()->GetCount(), 2u);
  EXPECT_EQ((*st.GetObject(x))->Amount, CurrencyFromI64(1));
  EXPECT_EQ((*st.GetObject(y))->Amount, CurrencyFromI64(2));
  EXPECT_EQ(st.GetAmount(gold).first, CurrencyFromI64(3));
  // Both leaves are proven under the root.
  for (const auto& id : {x, y}) {
    auto p = st.BuildMerkleProof(id);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->VerifyProof((*st.GetObject(id))->Hash, root(), true));
  }
  // Reads the table through a second store, which shows that the two leaves are also kept apart in
  // the stored records and not just in memory.
  AssetStorage re;
  ASSERT_FALSE(re.Init("acct", space->Factory()));
  EXPECT_EQ(*re.GetRootHash(), root());
  EXPECT_EQ((*re.GetObject(y))->Amount, CurrencyFromI64(2));
}

TEST_F(MemStore, StatisticsFoldAndRebuildOrder) {
  const AssetId gold = testAssetId("gold");
  std::vector<ObjectPtr> objs;
  for (uint32_t i = 0; i < 3; ++i) objs.push_back(makeObject(gold, createdId(1, i), 10 + i));
  // Insertion order differs from id order.
  for (int i : {2, 0, 1}) ASSERT_TRUE(st.InsertObject(objs[i]).ok());
  ASSERT_TRUE(st.Commit(1).ok());
  EXPECT_EQ(idsOf(gold), (std::vector<AssetObjectId>{objs[2]->ObjectId, objs[0]->ObjectId, objs[1]->ObjectId}));
  auto nw = makeObject(gold, createdId(2, 0), 1);
  // Removes 12 and adds 1. The survivors 10 and 11 keep their places, the new id goes last, and
  // the total becomes 10 + 11 + 1 = 22.
  ASSERT_TRUE(st.RemoveObject(objs[2]->ObjectId).ok());
  ASSERT_TRUE(st.InsertObject(nw).ok());
  ASSERT_TRUE(st.Commit(2).ok());
  EXPECT_EQ(idsOf(gold), (std::vector<AssetObjectId>{objs[0]->ObjectId, objs[1]->ObjectId, nw->ObjectId}));
  EXPECT_EQ(st.GetAmount(gold).first, CurrencyFromI64(22));
  // A rebuild reads the objects from the object trie, so the insertion order is lost and the ids
  // come out ascending. Code that depends on the list order gets a different one after a reopen.
  ASSERT_TRUE(st.RestoreStatsMPT().ok());
  std::vector<AssetObjectId> sorted{objs[0]->ObjectId, objs[1]->ObjectId, nw->ObjectId};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(idsOf(gold), sorted);

  // A store reopened on the table resumes at its top height with rebuilt,
  // ascending statistics.
  AssetStorage re;
  ASSERT_FALSE(re.Init("acct", space->Factory()));
  EXPECT_EQ(re.GetCommitHeight(), 2);
  EXPECT_EQ(*re.GetRootHash(), root());
  std::vector<AssetObjectId> reIds;
  auto reObjs = re.GetAssetObjects(gold);
  for (const auto& o : *reObjs) reIds.push_back(o->ObjectId);
  EXPECT_EQ(reIds, sorted);

  // Removing the last objects drops the asset id.
  ASSERT_TRUE(st.RemoveObjects(sorted).ok());
  ASSERT_TRUE(st.Commit(3).ok());
  EXPECT_TRUE(st.GetAssetObjects(gold)->empty());
  EXPECT_TRUE(st.GetAssetList(0)->empty());
  EXPECT_EQ(st.GetAmount(gold).first.Sign(), 0);
}

TEST_F(MemStore, CommitRulesRollbackAndListings) {
  std::vector<AssetId> assets;
  for (const char* t : {"a", "b", "c", "d"}) assets.push_back(testAssetId(t));
  for (size_t i = 0; i < assets.size(); ++i) ASSERT_TRUE(st.InsertObject(makeObject(assets[i], createdId(5, i), 1)).ok());
  ASSERT_TRUE(st.Commit(5).ok());
  const Digest r5 = root();
  ASSERT_TRUE(st.InsertObject(makeObject(assets[0], createdId(4, 0), 2)).ok());
  // The top height is 5, so 4 is refused. Unlike a failed batch write, this refusal keeps the
  // pending insertion, and the commit at 6 then takes it: 1 + 2 = 3.
  EXPECT_EQ(st.Commit(4).error().text(), "cannot commit to previous round");
  EXPECT_EQ(st.GetCommitHeight(), 5);
  EXPECT_EQ(st.ChangedList().size(), 1u);
  ASSERT_TRUE(st.Commit(6).ok());
  EXPECT_EQ(st.GetAmount(assets[0]).first, CurrencyFromI64(3));

  std::vector<AssetId> sorted = assets;
  std::sort(sorted.begin(), sorted.end());
  // The limit takes the smallest asset ids, whatever the order of insertion. Zero and negative
  // limits both list everything.
  auto two = st.GetAssetList(2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->begin()->first, sorted[0]);
  EXPECT_EQ(std::next(two->begin())->first, sorted[1]);
  EXPECT_EQ(st.GetAssetList(-1)->size(), 4u);
  auto json = st.GetAssetListToJson(1);
  ASSERT_TRUE(json.ok());
  auto first = st.GetAssetList(1);  // kept: v refers into it
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->empty());
  const auto& v = first->begin()->second;
  // Only assets[0] holds two objects here, and whether it sorts first depends on its id, so the
  // expected text adds a second object only when there is one.
  EXPECT_EQ(*json, "[{\"AssetId\":" + sorted[0].MarshalJSON() + ",\"Amount\":" + v->Amount.MarshalJSON() +
                       ",\"Objects\":[" + v->ObjectList[0].MarshalJSON() + (v->ObjectList.size() > 1 ? "," + v->ObjectList[1].MarshalJSON() : "") + "]}]");

  // Object trie only: listings keep the old statistics, lookups rebuild.
  ASSERT_TRUE(st.InsertObject(makeObject(assets[1], createdId(7, 0), 4)).ok());
  ASSERT_TRUE(st.CommitAssetMPT(7).ok());
  // The order of these three checks matters. The listing still shows 1 from the old statistics,
  // the object lookup then rebuilds them, and the same listing afterwards shows 1 + 4 = 5.
  EXPECT_EQ(st.GetAssetList(0)->at(assets[1])->Amount, CurrencyFromI64(1));
  EXPECT_EQ(st.GetAssetObjects(assets[1])->size(), 2u);
  EXPECT_EQ(st.GetAssetList(0)->at(assets[1])->Amount, CurrencyFromI64(5));

  // Above the top: nothing happens but the change list empties.
  ASSERT_TRUE(st.InsertObject(makeObject(assets[2], createdId(8, 0), 4)).ok());
  // Taken with the insertion still pending, to show that a rollback above the top height 7 leaves
  // even uncommitted objects in the trie.
  const Digest pending = root();
  ASSERT_FALSE(st.RollbackTo(9));
  EXPECT_EQ(root(), pending);
  EXPECT_TRUE(st.ChangedList().empty());
  // The given height is the first one dropped: RollbackTo(6) removes versions 6 and 7 together
  // with the pending insertion and leaves 5 on top. The statistics follow, so assets[0] is back
  // from 3 to 1.
  ASSERT_FALSE(st.RollbackTo(6));
  EXPECT_EQ(st.GetCommitHeight(), 5);
  EXPECT_EQ(root(), r5);
  EXPECT_EQ(st.GetAmount(assets[0]).first, CurrencyFromI64(1));
  // Height 1 lies below the oldest version, 5, so no version is left and the root is that of an
  // empty store.
  auto [h, r] = st.RollbackAssetMPT(1);
  EXPECT_NE(h, -1);
  EXPECT_EQ(*r, Digest{});
}

// A commit whose batch cannot be written changes nothing: the store is back
// at its last committed state, in memory as in the table.
TEST(AssetStore, FailedBatchWriteChangesNothing) {
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  auto inner = space->Factory();
  killingStorage::Plan plan;
  // Every storage made here shares the one plan by pointer, so the test can arm a failure after
  // the store is open. The plan must outlive the store.
  auto factory = [&] { return std::make_shared<killingStorage>(inner(), &plan); };
  AssetStorage st;
  ASSERT_FALSE(st.Init("f", factory));
  const AssetId gold = testAssetId("gold");
  ASSERT_TRUE(st.InsertObject(makeObject(gold, createdId(1, 0), 5)).ok());
  ASSERT_TRUE(st.Commit(1).ok());
  const Digest r1 = *st.GetRootHash();
  ASSERT_TRUE(st.InsertObject(makeObject(gold, createdId(2, 0), 3)).ok());
  ASSERT_TRUE(st.RemoveObject(createdId(1, 0)).ok());
  // Makes the very next batch write fail, whatever number of writes the steps before it took.
  plan.failAt = plan.writes + 1;
  EXPECT_EQ(st.Commit(2).error().text(), "disk full");
  // Both pending changes are gone, the insertion of 3 and the removal of 5, because the tries were
  // reloaded from the table. A caller that wants to try again must repeat the changes.
  EXPECT_EQ(*st.GetRootHash(), r1);
  EXPECT_EQ(st.GetCommitHeight(), 1);
  EXPECT_TRUE(st.ChangedList().empty());
  EXPECT_EQ(st.GetAmount(gold).first, CurrencyFromI64(5));
  // Failed rollbacks and prunes likewise.
  ASSERT_TRUE(st.InsertObject(makeObject(gold, createdId(3, 0), 3)).ok());
  ASSERT_TRUE(st.Commit(3).ok());
  const Digest r3 = *st.GetRootHash();
  plan.failAt = plan.writes + 1;
  // The rollback would have dropped version 3; as its batch fails, the total stays 5 + 3 = 8.
  EXPECT_EQ(st.RollbackTo(3).text(), "disk full");
  EXPECT_EQ(*st.GetRootHash(), r3);
  EXPECT_EQ(st.GetAmount(gold).first, CurrencyFromI64(8));
  // The next commit goes through and the table agrees with memory.
  ASSERT_TRUE(st.InsertObject(makeObject(gold, createdId(4, 0), 1)).ok());
  ASSERT_TRUE(st.Commit(4).ok());
  AssetStorage re;
  // Opened with the plain factory, so this store sees just what reached the table: 5 + 3 + 1 = 9.
  ASSERT_FALSE(re.Init("f", inner));
  EXPECT_EQ(*re.GetRootHash(), *st.GetRootHash());
  EXPECT_EQ(re.GetAmount(gold).first, CurrencyFromI64(9));
  EXPECT_TRUE(st.GetAssetMPT()->DebugLeakedKeys()->empty());
}

TEST(AssetStore, SelectionExamples) {
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  AssetStorage st;
  ASSERT_FALSE(st.Init("sel", space->Factory()));
  const AssetId gold = testAssetId("gold");
  const int64_t amounts[] = {5, 3, 7};
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(st.InsertObject(makeObject(gold, createdId(1, i), amounts[i])).ok());
  ASSERT_TRUE(st.Commit(1).ok());
  // Statistics lists in insertion order (5, 3, 7): ids of index 0, 1, 2.
  std::vector<int64_t> seen;
  // Notes the amount of each made object and gives it an id and a hash. The id is derived from the
  // length of seen, so objects made in one call get different ids as long as seen is cleared
  // between calls.
  auto cb = [&](AssetObject& o) {
    seen.push_back(std::stoll(o.Amount.String()));
    o.ObjectId = createdId(2, static_cast<uint32_t>(seen.size() - 1));
    o.Hash = *o.MakeHash();
    return Error();
  };
  // The list is walked in the order 5, 3, 7. Amount 3 matches a held object, so nothing is made or
  // removed. Amount 6 takes 5 + 3 = 8 and makes 6 and a rest of 2, the target first. Amount 8 uses
  // the same two with no rest. Amount 16 is above the total of 15, and a negative amount is
  // refused.
  struct Case {
    int64_t amount;
    const char* err;
    int64_t target, remain;  // remain -1: none
    std::vector<int64_t> removed, callbacks;
  } cases[] = {
      {3, nullptr, 3, -1, {}, {}},
      {6, nullptr, 6, 2, {5, 3}, {6, 2}},
      {8, nullptr, 8, -1, {5, 3}, {8}},
      {16, "invalid amount", 0, -1, {}, {}},
      {-1, "invalid amount", 0, -1, {}, {}},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto r = st.CombineObjectByAmount(gold, CurrencyFromI64(c.amount), cb);
    EXPECT_EQ(seen, c.callbacks) << c.amount;
    if (c.err) {
      EXPECT_EQ(r.error().text(), c.err) << c.amount;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.amount;
    EXPECT_EQ(r->target->Amount, CurrencyFromI64(c.target));
    EXPECT_EQ(r->remain == nullptr, c.remain < 0);
    if (r->remain) {
      EXPECT_EQ(r->remain->Amount, CurrencyFromI64(c.remain));
    }
    std::vector<int64_t> removed;
    for (const auto& o : r->removeList) removed.push_back(std::stoll(o->Amount.String()));
    EXPECT_EQ(removed, c.removed) << c.amount;
  }
  // The exact match is the held object itself, with its id.
  EXPECT_EQ(st.CombineObjectByAmount(gold, CurrencyFromI64(3), cb)->target->ObjectId, createdId(1, 1));
  // An asset id with no objects is not an error: the call succeeds with a null target, which
  // callers have to test for.
  EXPECT_TRUE(st.CombineObjectByAmount(testAssetId("none"), CurrencyFromI64(3), cb)->target == nullptr);
  // A failing callback ends the call with its error.
  auto failing = st.CombineObjectByAmount(gold, CurrencyFromI64(6), [](AssetObject&) { return Error::Text("stop"); });
  EXPECT_EQ(failing.error().text(), "stop");

  // Merge: the first three held objects (5, 3, 7) join an incoming 4.
  auto incoming = makeObject(gold, createdId(3, 0), 4);
  seen.clear();
  auto m = st.MergeObjectByAmount(*incoming, cb);
  ASSERT_TRUE(m.ok());
  // 4 + 5 + 3 + 7 = 19. The remove list names the three held objects only, as the incoming one is
  // not in the store.
  EXPECT_EQ(m->merged->Amount, CurrencyFromI64(19));
  EXPECT_EQ(m->removeList.size(), 3u);
  // With nothing held to merge with, the call succeeds with a null object instead of a copy of the
  // incoming one.
  EXPECT_TRUE(st.MergeObjectByAmount(*makeObject(testAssetId("none"), createdId(3, 0), 4), cb)->merged == nullptr);

  // Splitting 4 by 1 gives 1 and 3 in that order. The whole amount gives an empty list, meaning
  // that no split is needed, and more than the whole is an error.
  auto split = AssetStorage::SplitObjectByAmount(*incoming, CurrencyFromI64(1));
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[0]->Amount, CurrencyFromI64(1));
  EXPECT_EQ((*split)[1]->Amount, CurrencyFromI64(3));
  EXPECT_TRUE(AssetStorage::SplitObjectByAmount(*incoming, CurrencyFromI64(4))->empty());
  EXPECT_EQ(AssetStorage::SplitObjectByAmount(*incoming, CurrencyFromI64(5)).error().text(), "invalid amount");

  // Zero amounts (objects without amounts): exactly one candidate.
  const AssetId badge = testAssetId("badge", true);
  ASSERT_TRUE(st.InsertObject(makeObject(badge, createdId(4, 0), 0)).ok());
  ASSERT_TRUE(st.Commit(4).ok());
  EXPECT_EQ(st.CombineObjectByAmount(badge, CurrencyFromI64(0), cb)->target->ObjectId, createdId(4, 0));
  // With two zero objects the amount no longer says which one is meant, so the same request that
  // worked with one is now refused.
  ASSERT_TRUE(st.InsertObject(makeObject(badge, createdId(5, 0), 0)).ok());
  ASSERT_TRUE(st.Commit(5).ok());
  EXPECT_EQ(st.CombineObjectByAmount(badge, CurrencyFromI64(0), cb).error().text(), "invalid amount");
  // The store never changed.
  EXPECT_EQ(st.GetAmount(gold).first, CurrencyFromI64(15));
}

// Merge of 4 with held 1, 2, 3, 4: three are taken.
TEST(AssetStore, MergeTakesAtMostThree) {
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  AssetStorage st;
  ASSERT_FALSE(st.Init("m", space->Factory()));
  const AssetId gold = testAssetId("gold");
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(st.InsertObject(makeObject(gold, createdId(1, i), i + 1)).ok());
  ASSERT_TRUE(st.Commit(1).ok());
  // A null callback is accepted here. The incoming 4 joins 1, 2 and 3 to make 10, and the fourth
  // held object stays out because assetMergeLimit is an index: 0 to 2 is three objects.
  auto m = st.MergeObjectByAmount(*makeObject(gold, createdId(2, 0), 4), nullptr);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->merged->Amount, CurrencyFromI64(10));
  EXPECT_EQ(m->removeList.size(), 3u);
}

// ---------------------------------------------------------------------------
// On LevelDB: reopening, pruning and removal leave no record behind.

// A fixed run of commits, rollbacks and prunes; calls step(i) before step i.
void runScenario(AssetStorage& st, int steps, const std::function<void(int)>& step, std::vector<Digest>* roots) {
  // The fixed seed and plain remainders make the run repeat exactly; library distributions may
  // differ between implementations. The kill test needs this, since it compares roots from two
  // separate runs.
  std::mt19937 rng(3131);
  const AssetId assets[] = {testAssetId("a"), testAssetId("b")};
  std::vector<AssetObjectId> held;
  std::vector<TxHeight> heights;
  TxHeight next = 1;
  auto rebuildHeld = [&] {
    held.clear();
    auto all = st.GetAllObjects();
    for (const auto& o : *all) held.push_back(o->ObjectId);
  };
  for (int i = 0; i < steps; ++i) {
    if (step) step(i);
    const unsigned pick = rng() % 10;
    // Six picks in ten commit, two roll back and two prune. Rollback and prune need two known
    // heights, so with fewer the step commits whatever was picked.
    if (pick < 6 || heights.size() < 2) {
      const int ins = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < ins; ++k) {
        auto o = makeObject(assets[rng() % 2], createdId(next, static_cast<uint32_t>(k)), 1 + rng() % 9);
        (void)st.InsertObject(o);
      }
      std::vector<AssetObjectId> rm;
      // Draws one number for each held object, so the later picks depend on what the store holds.
      // The list dates from the end of the last step, which keeps objects inserted in this step
      // out of the removals.
      for (const auto& id : held)
        if (rng() % 4 == 0) rm.push_back(id);
      (void)st.RemoveObjects(rm);
      if (getenv("TRACE")) fprintf(stderr, "step %d commit %d ins %d rm %zu\n", i, next, ins, rm.size());
      (void)st.Commit(next);
      heights.push_back(next++);
    } else if (pick < 8) {
      // Back to the state after the second to last commit.
      const TxHeight h = heights.back();
      if (getenv("TRACE")) fprintf(stderr, "step %d rollback %d\n", i, h);
      (void)st.RollbackTo(h);
      // With heights 3, 4, 5 the rollback to 5 leaves 4 on top, and 5 is used again by the next
      // commit. Its object ids may then repeat, which works because the version that held them is
      // gone.
      heights.pop_back();
      next = h;
    } else {
      if (getenv("TRACE")) fprintf(stderr, "step %d prune %d\n", i, heights[heights.size() - 2]);
      (void)st.PruneMPT(heights[heights.size() - 2]);
      // Matches the prune: with heights 1 to 5 it was called with 4, which leaves 4 and 5.
      heights.erase(heights.begin(), heights.end() - 2);
    }
    // Read back from the store rather than tracked here, because a rollback can bring removed
    // objects back.
    rebuildHeld();
    auto rh = st.GetRootHash();
    if (!rh.ok()) {
      ADD_FAILURE() << "step " << i << " pick " << pick << ": " << rh.error().text();
      return;
    }
    if (roots) roots->push_back(*rh);
  }
}

TEST(AssetStoreLevelDB, ReopenPruneAndRemoveLeaveNoStrayRecords) {
  TempDir dir("leak");
  const std::string path = dir.path.string();
  std::vector<Digest> roots;
  {
    AssetStorage st;
    ASSERT_FALSE(st.Init(path, levelDBFactory()));
    runScenario(st, 40, nullptr, &roots);
    auto leaked = st.GetAssetMPT()->DebugLeakedKeys();
    ASSERT_TRUE(leaked.ok());
    EXPECT_TRUE(leaked->empty()) << leaked->size() << " stray records";
    // LevelDB lets a database be open only once at a time, so the store must close before the path
    // is opened again.
    st.Close();
  }
  AssetStorage re;
  ASSERT_FALSE(re.Init(path, levelDBFactory()));
  EXPECT_EQ(*re.GetRootHash(), roots.back());
  // Prune the versions below the last two: the table shrinks, and every
  // record left is reached by a kept version.
  std::vector<R> rounds;
  for (const auto& c : re.GetAssetMPT()->GetRoundIndex().Chunks())
    for (uint64_t r = c.Bottom; r <= c.Top; ++r) rounds.push_back(static_cast<R>(r));
  // With three rounds, pruning at the second to last has at least one older version to drop; with
  // two, the key count could not shrink.
  ASSERT_GE(rounds.size(), 3u);
  auto* table = re.GetAssetMPT()->GetArg()->Storage();
  const int64_t keysBefore = table->GetKeyCount();
  const uint64_t leaves = re.GetAssetMPT()->GetCount();
  ASSERT_FALSE(re.PruneMPT(static_cast<TxHeight>(rounds[rounds.size() - 2])));
  EXPECT_LT(table->GetKeyCount(), keysBefore);
  EXPECT_TRUE(re.GetAssetMPT()->DebugLeakedKeys()->empty());
  // Pruning takes away old versions only, so the leaf count and the root of the top version must
  // stay as they were.
  EXPECT_EQ(re.GetAssetMPT()->GetCount(), leaves);
  EXPECT_EQ(*re.GetRootHash(), roots.back());
  // Rolling back the top version deletes what only it reached.
  const Digest below = *re.GetAssetMPT()->GetSnapshot(rounds[rounds.size() - 2])->GetRootHash();
  ASSERT_FALSE(re.RollbackTo(static_cast<TxHeight>(rounds.back())));
  EXPECT_LT(table->GetKeyCount(), keysBefore);
  EXPECT_TRUE(re.GetAssetMPT()->DebugLeakedKeys()->empty());
  EXPECT_EQ(*re.GetRootHash(), below);
  // A removed account leaves no folder.
  ASSERT_FALSE(re.RemoveAll());
  EXPECT_FALSE(std::filesystem::exists(dir.path));
}

// A child runs the scenario on LevelDB and is killed with SIGKILL just
// before or just after one batch write; the reopened store has the root of
// before or after the step it was in, and no stray record.
TEST(AssetStoreLevelDB, KillAtEachBatchWriteAndReopen) {
  const int steps = 24;
  // The roots after each step, and the number of batch writes, from a run
  // in memory.
  std::vector<Digest> roots;
  // This plan is left at its defaults and serves to count the batch writes; the count then sets
  // the range of kill points.
  killingStorage::Plan counting;
  {
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    auto inner = space->Factory();
    AssetStorage st;
    ASSERT_FALSE(st.Init("k", [&] { return std::make_shared<killingStorage>(inner(), &counting); }));
    runScenario(st, steps, nullptr, &roots);
  }
  // Guards against a run that hardly writes, in which the loop below would pass with little or
  // nothing checked.
  ASSERT_GT(counting.writes, steps / 2);
  int checked = 0;
  for (int killAt = 1; killAt <= counting.writes; ++killAt) {
    for (bool after : {false, true}) {
      TempDir dir("kill");
      int fds[2];
      // The pipe tells the parent which step the child had reached. Bytes already written to it
      // stay readable after the child is killed.
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        // Kills at write number killAt, after it when the flag is set and before it otherwise,
        // with the write count starting at 0.
        killingStorage::Plan plan{killAt, after, 0};
        AssetStorage st;
        auto inner = levelDBFactory();
        // The child leaves through _exit, so no destructors of the copied parent state run, such
        // as that of the TempDir both processes share. Code 3 is a normal exit, which the parent's
        // signal check reports.
        if (st.Init(dir.path.string(), [&] { return std::make_shared<killingStorage>(inner(), &plan); })) ::_exit(3);
        runScenario(st, steps, [&](int i) { (void)!::write(fds[1], &i, sizeof i); }, nullptr);
        ::_exit(0);
      }
      ::close(fds[1]);
      // Keeps the last index received, the step in progress at the kill. The parent closed its own
      // write end just above; otherwise the read would wait for ever instead of ending with the
      // child.
      int step = -1, got = 0;
      while (::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) step = got;
      ::close(fds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that finished the whole scenario also fails here, as it means that the kill point
      // was never reached.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill point " << killAt;
      // Step -1 would mean that the child died before its first step, while the store was being
      // opened.
      ASSERT_GE(step, 0);
      AssetStorage re;
      ASSERT_FALSE(re.Init(dir.path.string(), levelDBFactory()));
      const Digest got_root = *re.GetRootHash();
      // Killed in step 5, the table must hold roots[4] or roots[5]. Step 0 has no earlier entry,
      // so the root of an empty store stands in.
      const Digest beforeStep = step == 0 ? Digest{} : roots[static_cast<size_t>(step - 1)];
      const Digest afterStep = roots[static_cast<size_t>(step)];
      EXPECT_TRUE(got_root == beforeStep || got_root == afterStep) << "kill point " << killAt << " step " << step;
      // If the kill came before the write, nothing of that batch may be in the table, so only the
      // earlier root is right.
      if (!after) {
        EXPECT_EQ(got_root, beforeStep) << "kill point " << killAt;
      }
      EXPECT_TRUE(re.GetAssetMPT()->DebugLeakedKeys()->empty()) << "kill point " << killAt;
      re.Close();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2 * counting.writes);
}

}  // namespace
}  // namespace qc::ledger::assetstorage
