/*
 * Checks the asset processor against one held account, comparing the root of the account's asset
 * store with the asset hash its chain carries. Building a transaction through the processor
 * already commits the change to the store, while AssetEnv::append puts the transaction on the
 * ledger chain and on the held chain. Between the two steps the store is ahead of the chain, and
 * several tests work in that gap. Others push the store behind the chain, or give it content the
 * chain does not know, and look at how it is restored.
 */
#include <gtest/gtest.h>

#include "ledger/assetstorage/assetstorage.h"
#include "ledger/assetstorage/assetverify.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger_test.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using testing::Addr;

namespace {

namespace apTestErr = util::cerrors;

// Ids made with different n differ in the first byte, so each n names an asset of its own.
types::AssetId apAsset(uint8_t n) {
  types::AssetId id{};
  id[0] = n;
  id[23] = 8;
  return id;
}

// The object id is derived from the owner and the height 1000 + n, far above the heights these
// short chains reach, so it does not meet an id the processor derives from the account's next
// height. The same owner and n give the same id again, which lets a test name an object without
// keeping it.
std::shared_ptr<types::AssetObject> apObject(const Address& owner, const types::AssetId& asset, uint8_t n,
                                             int64_t amount) {
  auto o = std::make_shared<types::AssetObject>();
  o->Type = "coupon";
  o->AssetId = asset;
  o->ObjectId = types::getAssetObjectId(owner, 1000 + n, 0);
  o->Amount = types::CurrencyFromI64(amount);
  o->Operator = owner;
  Result<Digest> h = o->MakeHash();
  EXPECT_TRUE(h.ok());
  o->Hash = *h;
  return o;
}

// A held account alive in the ledger; the asset transactions built for it
// are appended to its ledger chain and mirrored into the held chain, as
// their application does.
struct AssetEnv {
  // The account goes into the ledger and into the held chain, because append writes to both and
  // the store is reached through the held chain.
  explicit AssetEnv(const Address& addr = Addr(41)) : A(addr) {
    OpenTestAccount(*env.ledger, A, 1);
    EXPECT_FALSE(env.hold.AddAccount(A, 1));
  }
  // Looked up at each call instead of being kept, so a test reads the height and hash left by the
  // latest append.
  AccountPtr account() { return env.ledger->accounts.getRawAccount(A).first; }
  // Height, link and round are filled in here from the ledger's present state, so callers leave
  // them unset. The round is 10 + height: a transaction at height 3 gets round 13, and rounds rise
  // with heights.
  void append(const TxPtr& tx) {
    auto [link, err] = env.ledger->GetAccountLatestTxLink(A);
    EXPECT_FALSE(err);
    tx->Height = account()->getTxChainHeight();
    tx->PrevLink = link;
    tx->Round = 10 + static_cast<RoundNum>(tx->Height);
    // The fields set above would not be reflected in a hash cached earlier.
    tx->ClearHashCache();
    AppendTestTx(*env.ledger, A, tx);
    // ASSERT needs a function returning void and leaves only append, so the calling test goes on
    // after a failure here.
    ASSERT_FALSE(env.hold.InsertAccountTx(A, tx));
  }
  // Builds and applies the creation of an object.
  Digest create(const std::shared_ptr<types::AssetObject>& o) {
    // This call has already put the object into the store under the next height. The append below
    // brings the chains level, and without it root() and accountHash() would differ. After a
    // failed build nothing is appended and a default digest comes back.
    Result<assets::AssetProcessor::processedAssetObject> p = env.ledger->assetProcessor.processTxAssetObject(account(), *o);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return {};
    auto tx = std::make_shared<types::TxCreateAssetObject>();
    tx->Type = types::TX_CREATE_ASSETOBJECT;
    tx->Object = *p->object;
    tx->AssetHash = p->newRoot;
    tx->AssetProof = p->proof;
    append(tx);
    return p->newRoot;
  }
  // Wraps a built transfer without applying it; a test passes the result to append when the chain
  // is to catch up.
  TxPtr transferTx(const assets::AssetProcessor::processedAssetTransfer& p) {
    auto tx = std::make_shared<types::TxTransferAssetObject>();
    tx->Type = types::TX_TRANSFER_ASSETOBJECT;
    tx->Target = Addr(77);
    tx->AssetHash = p.newRoot;
    tx->AssetObjects = p.assetTransferList;
    tx->AssetProof = std::make_shared<types::MerkleProofMulti>(p.proof);
    return tx;
  }
  // The account must be in the held chain, which the constructor sees to, as the result is
  // dereferenced directly.
  assetstorage::AssetStorage* store() { return *env.hold.GetAssetStorage(A); }
  // Read straight from the store, without the processor's step that brings it in line with the
  // chain, so a change built but not appended shows up here.
  Digest root() { return *store()->GetRootHash(); }
  Digest accountHash() { return account()->getLatestAssetHash(env.ledger->getAccountsStorage()).second; }

  LedgerEnv env;
  const Address A;
};

TEST(AssetProcessTest, TransferSelectsSplitsAndNamesObjects) {
  AssetEnv e;
  const types::AssetId X = apAsset(1), Y = apAsset(2);
  e.create(apObject(e.A, X, 1, 3));
  e.create(apObject(e.A, X, 2, 4));
  e.create(apObject(e.A, Y, 3, 6));
  ASSERT_EQ(e.root(), e.accountHash());
  // The height the transfer would take; the ids of the objects it makes are derived from it.
  const TxHeight next = e.account()->getTxChainHeight();

  // 5 of X from objects of 3 and 4, then 6 of Y: ids continue across pairs.
  Result<assets::AssetProcessor::processedAssetTransfer> p =
      e.env.ledger->assetProcessor.processTxTransferAssetObjects(e.account(), {{X, types::CurrencyFromI64(5)}, {Y, types::CurrencyFromI64(6)}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->prevRoot, e.accountHash());
  ASSERT_EQ(p->assetTransferList.size(), 2u);
  const types::AssetTransferInfo& x = p->assetTransferList[0];
  // Objects of 3 and 4 are both needed for 5. Index 0 goes to the target of 5 and index 1 to the
  // remainder, 3 + 4 - 5 = 2.
  EXPECT_EQ(x.TargetObject->ObjectId, types::getAssetObjectId(e.A, next, 0));
  EXPECT_EQ(x.TargetObject->Amount.Cmp(types::CurrencyFromI64(5)), 0);
  ASSERT_EQ(x.RemoveObjects.size(), 2u);
  ASSERT_EQ(x.InsertObjects.size(), 1u);
  EXPECT_EQ(x.InsertObjects[0].ObjectId, types::getAssetObjectId(e.A, next, 1));
  EXPECT_EQ(x.InsertObjects[0].Amount.Cmp(types::CurrencyFromI64(2)), 0);
  // Exactly one held object: sent whole, no id made.
  const types::AssetTransferInfo& y = p->assetTransferList[1];
  EXPECT_EQ(y.TargetObject->ObjectId, apObject(e.A, Y, 3, 6)->ObjectId);
  ASSERT_EQ(y.RemoveObjects.size(), 1u);
  EXPECT_TRUE(y.InsertObjects.empty());
  // Any node can check the change against the two hashes.
  EXPECT_FALSE(assetstorage::VerifyAssetObjectTransfer(e.A, next, p->prevRoot, p->newRoot, &p->assetTransferList,
                                                       &p->proof, false));

  // Built but not applied: the next use rolls the store back to the chain.
  EXPECT_EQ(e.root(), p->newRoot);
  // Called for its effect on the store; the pointer it returns is not used.
  Result<assetstorage::AssetStorage*> again = e.env.ledger->assetProcessor.getAssetStorage(e.account());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(e.root(), e.accountHash());

  // Applied this time; then the errors of the selection.
  Result<assets::AssetProcessor::processedAssetTransfer> q =
      e.env.ledger->assetProcessor.processTxTransferAssetObjects(e.account(), {{X, types::CurrencyFromI64(5)}});
  ASSERT_TRUE(q.ok());
  e.append(e.transferTx(*q));
  EXPECT_EQ(e.root(), e.accountHash());
  // An empty request and an asset the account does not hold are both refused, and the store must
  // still match the chain afterwards.
  EXPECT_EQ(e.env.ledger->assetProcessor.processTxTransferAssetObjects(e.account(), {}).error().text(), "no asset amount");
  EXPECT_EQ(e.env.ledger->assetProcessor.processTxTransferAssetObjects(e.account(), {{apAsset(9), types::CurrencyFromI64(1)}})
                .error()
                .text(),
            "no active assets");
  EXPECT_EQ(e.root(), e.accountHash());
}

TEST(AssetProcessTest, ActivationTakesIncomingObjects) {
  AssetEnv e;
  const types::AssetId X = apAsset(1);
  // An object of another asset gives the store some content while X stays unheld.
  e.create(apObject(e.A, apAsset(5), 1, 1));
  // No held object of the incoming asset: the object keeps its id.
  types::AssetTransferList incoming;
  incoming.emplace_back();
  incoming[0].TargetObject = apObject(Addr(9), X, 7, 8);
  Result<assets::AssetProcessor::processedAssetTransfer> p = e.env.ledger->assetProcessor.processTxActivateAssetObjects(e.account(), incoming);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_EQ(p->assetTransferList[0].InsertObjects.size(), 1u);
  EXPECT_EQ(p->assetTransferList[0].InsertObjects[0].ObjectId, incoming[0].TargetObject->ObjectId);
  EXPECT_TRUE(p->assetTransferList[0].RemoveObjects.empty());
  EXPECT_EQ(e.env.ledger->assetProcessor.processTxActivateAssetObjects(e.account(), {}).error().text(), "no asset objects");
}

TEST(AssetProcessTest, StoreRebuiltFromHeldChain) {
  AssetEnv e;
  const types::AssetId X = apAsset(1);
  // Two creations and one transfer go on the chain, and the counts further down rest on these
  // three.
  e.create(apObject(e.A, X, 1, 3));
  const Digest h2 = e.create(apObject(e.A, X, 2, 4));
  Result<assets::AssetProcessor::processedAssetTransfer> q =
      e.env.ledger->assetProcessor.processTxTransferAssetObjects(e.account(), {{X, types::CurrencyFromI64(5)}});
  ASSERT_TRUE(q.ok());
  e.append(e.transferTx(*q));
  auto close = std::make_shared<types::TxCloseAccount>();
  close->Type = types::TX_CLOSE_ACCOUNT;
  (void)h2;

  // The store lost every version (a store that lags the chain): the next
  // use replays the held asset transactions.
  ASSERT_FALSE(e.store()->RollbackTo(0));
  // Confirms that the store really lags; otherwise the comparison after the next use would prove
  // nothing.
  ASSERT_NE(e.root(), e.accountHash());
  ASSERT_TRUE(e.env.ledger->assetProcessor.getAssetStorage(e.account()).ok());
  EXPECT_EQ(e.root(), e.accountHash());
  // Only the newest versions are replayed when older ones still match.
  ASSERT_FALSE(e.store()->RollbackTo(2));
  // Going back to 2 drops the transfer alone, so a single transaction is replayed.
  auto [hash, replayed, err] = e.env.hold.RestoreAssetStorage(e.A, 0);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(hash, e.accountHash());
  EXPECT_EQ(replayed.size(), 1u);

  // Replay of the held chain from a height.
  HoldAccountPtr ha = e.env.hold.getHoldAccount(e.A);
  EXPECT_EQ(e.env.hold.getAssetTxList(*ha, -1).error().text(), "asset height not found");
  Result<std::vector<TxPtr>> list = e.env.hold.getAssetTxList(*ha, 0);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 3u);
  Result<Digest> fromHeight = e.env.hold.RestoreAssetStorageFromHeight(*ha, 0);
  ASSERT_TRUE(fromHeight.ok()) << fromHeight.error().text();
  EXPECT_EQ(*fromHeight, e.accountHash());

  // A replayed transaction that does not reach its carried hash.
  auto bad = std::make_shared<types::TxCreateAssetObject>();
  bad->Type = types::TX_CREATE_ASSETOBJECT;
  bad->Height = 9;
  bad->Object = *apObject(e.A, X, 9, 1);
  bad->AssetHash = Dig(4);
  // The object itself is well formed. The hash carried by the transaction is arbitrary, so the
  // root reached by inserting the object cannot match it.
  EXPECT_EQ(executeAssetStorageByTxList(*e.store(), {bad}).error().text(), "asset hash mismatch");
  EXPECT_EQ(executeAssetObjectTx(*e.store(), *MakeTx(0, Digest{}, 1), nullptr).second.text(),
            "invalid transaction type");
}

TEST(AssetProcessTest, RestoreFailsWithoutAssetTransactions) {
  AssetEnv e;
  // Gives the chain a transaction that carries no asset change, so a replay has nothing to work
  // from.
  e.append(MakeTx(0, Digest{}, 1));
  // The store holds an object the chain never carried.
  ASSERT_TRUE(e.store()->PushObject(*apObject(e.A, apAsset(1), 1, 1)).ok());
  // Committed by hand, which leaves the store at a root that no transaction on the chain explains.
  ASSERT_TRUE(e.store()->Commit(5).ok());
  auto [hash, replayed, err] = e.env.hold.RestoreAssetStorage(e.A, 0);
  (void)hash;
  (void)replayed;
  EXPECT_EQ(err.text(), "restore asset storage failed");
}

TEST(AssetProcessTest, CloseAndActivateAllProofs) {
  AssetEnv e;
  const types::AssetId X = apAsset(1);
  e.create(apObject(e.A, X, 1, 3));
  e.create(apObject(e.A, X, 2, 4));
  Result<types::AssetProofObjects> all = e.env.ledger->assetProcessor.getOrderedAssetObjectList(e.account());
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->Objects.size(), 2u);
  EXPECT_LT(all->Objects[0]->ObjectId, all->Objects[1]->ObjectId);
  EXPECT_FALSE(e.env.ledger->assetProcessor.verifyCloseAccountAssetObjects(e.account(), *all));
  // An object the account does not own is not proven.
  types::AssetProofObjects forged = *all;
  // The new entry has the right owner and asset but an id that was never inserted. Only the copied
  // list changes, so the genuine one stays usable below.
  forged.Objects[0] = apObject(e.A, X, 3, 3);
  EXPECT_TRUE(e.env.ledger->assetProcessor.verifyCloseAccountAssetObjects(e.account(), forged));

  // A receiver takes the closed account's objects in.
  AssetEnv r(Addr(42));
  r.create(apObject(r.A, apAsset(7), 1, 1));
  ASSERT_EQ(r.root(), r.accountHash());
  types::AssetProofObjects received = *all;
  // Processing sets hashes on the objects it is given, so each is copied first to keep the closed
  // account's list untouched.
  for (auto& o : received.Objects) o = std::make_shared<types::AssetObject>(*o);
  Result<std::pair<Digest, types::AssetProofObjects>> in =
      r.env.ledger->assetProcessor.processActivateAssetObjects(r.account(), received);
  ASSERT_TRUE(in.ok()) << in.error().text();
  Error ok = r.env.ledger->assetProcessor.verifyActivateAllAssetObjects(r.account(), in->first, in->second);
  EXPECT_FALSE(ok) << ok.text();
  // Nothing was appended for the receiver, so its account hash is still the one before the objects
  // came in, and the same proofs must fail against it.
  EXPECT_TRUE(r.env.ledger->assetProcessor.verifyActivateAllAssetObjects(r.account(), r.accountHash(), in->second));
}

}  // namespace
}  // namespace qc::ledger::testing
