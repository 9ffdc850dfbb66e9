/*
 * Makes real changes in in-memory asset stores and hands the resulting roots, transfer entries and
 * proofs to the verifiers, first as they are and then with one thing altered. The fixture prepares
 * a single send, which the tests reuse: one forges its entries, one lets a second store receive
 * its target, one pushes a further object into the sender's store. Refusals are matched on their
 * exact text, so the order of the verifier's checks matters too. An Error that tests false means
 * success.
 */
#include "ledger/assetstorage/assetverify.h"

#include <gtest/gtest.h>

#include "ledger/assetstorage/testutil_test.h"

namespace qc::ledger::assetstorage {
namespace {

using namespace testutil;
using types::AssetObjectInfo;
using types::AssetTransferInfo;
using types::AssetTransferList;

// A held account with objects of amounts 5, 3 and 7 (ids of height 1) that
// sends 6 at height 2: target 6 (index 0) and remainder 2 (index 1) made
// from the 3-object, the 5- and 3-objects consumed.
struct Transfer : ::testing::Test {
  // Declared before st, so it is destroyed after the store that was opened through its factory.
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  AssetStorage st;
  const AssetId gold = testAssetId("gold");
  Digest prevHash{}, assetHash{};
  AssetTransferList list;
  types::MerkleProofMulti proof;

  void SetUp() override {
    ASSERT_FALSE(st.Init("t", space->Factory()));
    const int64_t amounts[] = {5, 3, 7};
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(st.InsertObject(makeObject(gold, createdId(1, i), amounts[i])).ok());
    ASSERT_TRUE(st.Commit(1).ok());
    // Taken after the commit of height 1 and before the send touches the trie, since this is the
    // root the removed leaves must be present under.
    prevHash = *st.GetRootHash();
    uint32_t index = 0;
    // The callback runs once per created object, target first, so the counter gives the target
    // index 0 and the remainder index 1. The hash is made after the id is set so that it matches
    // the final fields.
    auto made = st.CombineObjectByAmount(gold, CurrencyFromI64(6), [&](AssetObject& o) {
      o.ObjectId = createdId(2, index++);
      o.Hash = *o.MakeHash();
      return Error();
    });
    ASSERT_TRUE(made.ok());
    AssetTransferInfo e;
    e.TargetObject = made->target;
    e.InsertObjects.push_back({made->remain->ObjectId, made->remain->Amount});
    // The entry now balances: removed 5 + 3 equals target 6 plus inserted 2.
    for (const auto& o : made->removeList) e.RemoveObjects.push_back({o->ObjectId, o->Amount});
    list.push_back(e);
    // The proof over the trie holding both the kept and the consumed leaves.
    ASSERT_TRUE(st.InsertObject(made->remain).ok());
    // Leaves join the proof with the inserted one first, then the removed ones in the entry's
    // order. The 7-object is left out because it does not change, and the target because it never
    // enters this trie.
    std::vector<AssetObjectId> ids{made->remain->ObjectId};
    for (const auto& o : made->removeList) ids.push_back(o->ObjectId);
    // multiProofOf reads the current trie, so this has to run after the remainder is inserted and
    // before the consumed objects are removed.
    proof = multiProofOf(st, ids);
    std::vector<AssetObjectId> rm;
    for (const auto& o : made->removeList) rm.push_back(o->ObjectId);
    ASSERT_TRUE(st.RemoveObjects(rm).ok());
    ASSERT_TRUE(st.Commit(2).ok());
    assetHash = *st.GetRootHash();
  }
  Error verify(const AssetTransferList& l) {
    return VerifyAssetObjectTransfer(testAccount(), 2, prevHash, assetHash, &l, &proof, false);
  }
  // Sets the target's fields and recomputes its hash.
  static void retarget(AssetTransferInfo& e, const std::function<void(AssetObject&)>& f) {
    // Copies of the list share the target through its pointer. Changing a fresh copy and swapping
    // the pointer leaves the fixture's own entry intact.
    auto t = std::make_shared<AssetObject>(e.TargetObject->Copy());
    f(*t);
    // Without a new hash a forged target would be refused for its hash and never reach the check
    // the case is about.
    t->Hash = *t->MakeHash();
    e.TargetObject = t;
  }
};

TEST_F(Transfer, SplitSendVerifies) {
  EXPECT_FALSE(verify(list));
  // The roots swapped: the proof shows the opposite change.
  EXPECT_EQ(VerifyAssetObjectTransfer(testAccount(), 2, assetHash, prevHash, &list, &proof, false).text(),
            "invalid proof hash");
  // Another account or height names other created ids.
  EXPECT_EQ(VerifyAssetObjectTransfer(testAccount(), 3, prevHash, assetHash, &list, &proof, false).text(),
            "invalid created objectId");
  EXPECT_EQ(VerifyAssetObjectTransfer(testAccount(), 2, prevHash, assetHash, nullptr, &proof, false).text(),
            "invalid asset transfer list");
}

TEST_F(Transfer, ForgedEntriesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(AssetTransferInfo&)> forge;
    const char* err;
  } cases[] = {
      {"forged target id", [](AssetTransferInfo& e) { retarget(e, [](AssetObject& o) { o.ObjectId[0] ^= 1; }); },
       "invalid created objectId"},
      {"forged remainder id", [](AssetTransferInfo& e) { e.InsertObjects[0].ObjectId[5] ^= 1; },
       "invalid created objectId"},
      // Nothing consumed: the target would be an asset never held.
      {"no removed objects",
       [](AssetTransferInfo& e) {
         // With nothing removed or inserted and a target of 0 the amounts still balance, so the
         // refusal comes from having consumed no held object.
         e.RemoveObjects.clear();
         e.InsertObjects.clear();
         retarget(e, [](AssetObject& o) { o.Amount = CurrencyFromI64(0); o.AssetId[23] = 7; });
       },
       "invalid created objectId"},
      // A negative target would mint a positive remainder.
      {"negative target",
       [](AssetTransferInfo& e) {
         // Target -6 plus inserted 6 equals the 0 removed, so the sum alone would accept this
         // entry; the sign check has to stop it.
         e.RemoveObjects.clear();
         e.InsertObjects[0].Amount = CurrencyFromI64(6);
         retarget(e, [](AssetObject& o) { o.Amount = CurrencyFromI64(-6); });
       },
       "invalid amount"},
      {"negative removed", [](AssetTransferInfo& e) { e.RemoveObjects[0].Amount = CurrencyFromI64(-5); },
       "invalid amount"},
      {"zero inserted", [](AssetTransferInfo& e) { e.InsertObjects[0].Amount = CurrencyFromI64(0); },
       "invalid amount"},
      {"class 7 with amount", [](AssetTransferInfo& e) { retarget(e, [](AssetObject& o) { o.AssetId[23] = 7; }); },
       "invalid amount type"},
      {"stale hash", [](AssetTransferInfo& e) {
         // Leaves the old hash in place on purpose. 7 + 2 against 8 is also unbalanced, so the
         // expected text shows that the hash is checked before the balance.
         auto t = std::make_shared<AssetObject>(e.TargetObject->Copy());
         t->Amount = CurrencyFromI64(7);
         e.TargetObject = t;
       },
       "asset object hash mismatch"},
      {"unbalanced", [](AssetTransferInfo& e) { e.InsertObjects[0].Amount = CurrencyFromI64(3); }, "amount mismatch"},
      {"blank id", [](AssetTransferInfo& e) { retarget(e, [](AssetObject& o) { o.ObjectId = AssetObjectId{}; }); },
       "invalid asset object Id"},
  };
  for (const auto& c : cases) {
    // Each case starts from the valid list, while roots and proof stay those of the real send.
    AssetTransferList l = list;
    c.forge(l[0]);
    EXPECT_EQ(verify(l).text(), c.err) << c.name;
  }
}

// The receiver takes the 6 in unchanged, then a second one merged with it.
TEST_F(Transfer, ActivationTakeOverAndMerge) {
  AssetStorage recv;
  ASSERT_FALSE(recv.Init("r", space->Factory()));
  const Digest empty = *recv.GetRootHash();
  const auto target = list[0].TargetObject;
  AssetTransferList take;
  AssetTransferInfo e;
  e.TargetObject = target;
  // Taken over unchanged, the object keeps the id the sender gave it at height 2, although the
  // receiver activates it at height 1.
  e.InsertObjects.push_back({target->ObjectId, target->Amount});
  take.push_back(e);
  ASSERT_TRUE(recv.InsertObject(std::make_shared<AssetObject>(target->Copy())).ok());
  // Built once the object is in the trie. The same proof must give the empty root when its leaf is
  // blank.
  auto p = multiProofOf(recv, {target->ObjectId});
  ASSERT_TRUE(recv.Commit(1).ok());
  const Digest after1 = *recv.GetRootHash();
  EXPECT_FALSE(VerifyAssetObjectTransfer(testAccount(), 1, empty, after1, &take, &p, true));
  // A claim of more than came in does not balance.
  take[0].InsertObjects[0].Amount = CurrencyFromI64(7);
  EXPECT_EQ(VerifyAssetObjectTransfer(testAccount(), 1, empty, after1, &take, &p, true).text(), "amount mismatch");

  // A second incoming object (4) merges with the held 6 into index 0.
  auto second = makeObject(target->AssetId, createdId(9, 0), 4);
  second->Type = target->Type;
  second->Hash = *second->MakeHash();
  uint32_t idx = 0;
  // The incoming 4 and the held 6 become one object of 10 with the id createdId(5, 0). On
  // activation the balance is target plus removed equals inserted, here 4 + 6 = 10.
  auto m = recv.MergeObjectByAmount(*second, [&](AssetObject& o) {
    o.ObjectId = createdId(5, idx++);
    o.Hash = *o.MakeHash();
    return Error();
  });
  ASSERT_TRUE(m.ok());
  AssetTransferList merge;
  AssetTransferInfo me;
  me.TargetObject = second;
  me.InsertObjects.push_back({m->merged->ObjectId, m->merged->Amount});
  for (const auto& o : m->removeList) me.RemoveObjects.push_back({o->ObjectId, o->Amount});
  merge.push_back(me);
  ASSERT_TRUE(recv.InsertObject(m->merged).ok());
  // As in SetUp, the merged object is already in and the held one not yet removed, so both paths
  // come from one trie.
  auto mp = multiProofOf(recv, {m->merged->ObjectId, target->ObjectId});
  ASSERT_TRUE(recv.RemoveObject(target->ObjectId).ok());
  ASSERT_TRUE(recv.Commit(5).ok());
  EXPECT_FALSE(VerifyAssetObjectTransfer(testAccount(), 5, after1, *recv.GetRootHash(), &merge, &mp, true));
  // The merge creates a single object, so its index must be 0; index 1 skips a number.
  merge[0].InsertObjects[0].ObjectId = createdId(5, 1);
  EXPECT_EQ(VerifyAssetObjectTransfer(testAccount(), 5, after1, *recv.GetRootHash(), &merge, &mp, true).text(),
            "invalid created objectId");
}

TEST_F(Transfer, CreatedObjectAndProofObjects) {
  // A created object: present under the new root, blank under the old.
  const Digest before = *st.GetRootHash();
  auto obj = makeObject(testAssetId("silver"), createdId(3, 0), 9);
  obj->Hash = *obj->MakeHash();
  auto pushed = st.PushObject(*obj);
  ASSERT_TRUE(pushed.ok());
  ASSERT_TRUE(st.Commit(3).ok());
  const Digest after = *st.GetRootHash();
  // One proof serves both roots: the leaf's hash folds to the new root and a blank leaf to the old
  // one.
  EXPECT_FALSE(VerifyAssetObject(*obj, pushed->first, after, before));
  EXPECT_EQ(VerifyAssetObject(*obj, pushed->first, before, after).text(), "active RootHash verify proof failed");
  // The copy keeps the hash made for amount 9, so raising the amount to 10 makes fields and hash
  // disagree.
  auto stale = *obj;
  stale.Amount = CurrencyFromI64(10);
  EXPECT_EQ(VerifyAssetObject(stale, pushed->first, after, before).text(), "asset object hash mismatch");

  // The objects of a store: present under its root; blank under the root
  // before they were added.
  types::AssetProofObjects po;
  po.Objects.push_back(obj);
  po.AssetProof = std::make_shared<types::MerkleProofMulti>(multiProofOf(st, {obj->ObjectId}));
  EXPECT_FALSE(VerifyAssetProofObjects(nullptr, &after, po));
  EXPECT_FALSE(VerifyAssetProofObjects(&before, &after, po));
  // The object is present under this root, so it cannot also be blank there.
  EXPECT_EQ(VerifyAssetProofObjects(&after, &after, po).text(), "asset prev hash mismatch");
  EXPECT_EQ(VerifyAssetProofObjects(nullptr, &before, po).text(), "asset asset hash mismatch");
  // The proof and root still fit the stored hash; the object is refused because its fields no
  // longer produce that hash.
  po.Objects[0] = std::make_shared<AssetObject>(stale);
  EXPECT_EQ(VerifyAssetProofObjects(nullptr, &after, po).text(), "invalid object hash");
}

}  // namespace
}  // namespace qc::ledger::assetstorage
