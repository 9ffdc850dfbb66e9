#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ledger/vmpreview/contract_preview.h"
#include "ledger/ledger_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::ledger {

using recvinfo::TxiState;
using recvinfo::txRecvInfo;
using recvinfo::TxRecvInfoPtr;
using store::AccountsStorage;
using store::LockStakeInfo;

namespace {

using testing::LedgerEnv;

Address prvAddr(uint8_t b, uint8_t cls) {
  Address a{};
  a[0] = b;
  a[23] = cls;
  return a;
}

const Address kPrvContract = prvAddr(1, 2);
const Address kPrvCaller = prvAddr(2, 0);

// A preview of the contract's VM transaction at `height` for the call
// (caller, callHeight), leaving the contract `balance`.
std::shared_ptr<types::VmTxState> prvVtx(TxHeight height, TxHeight callHeight, int64_t balance, uint8_t hash,
                                         uint8_t exec = 0, RoundNum callRound = 5) {
  auto v = std::make_shared<types::VmTxState>();
  v->RefLink.RefAddr = kPrvCaller;
  v->RefLink.RefIndex = callHeight;
  v->RefTxRound = callRound;
  v->RefTimeoutLimit = 50;
  v->Height = height;
  v->Balance = types::CurrencyFromI64(balance);
  v->VMStateHash[0] = hash;
  v->ExecIndex = exec;
  return v;
}

// Every call sends one unit to the contract; a step is valid when the
// contract's balance grows by what it received.
TxRecvInfoPtr prvLead(const types::RefTxInfo& ref) {
  auto tx = std::make_shared<types::TxCallContract>();
  tx->Type = types::TX_CALL_CONTRACT;
  tx->Target = kPrvContract;
  tx->Amount = types::CurrencyFromI64(1);
  tx->Height = ref.RefIndex;
  auto ri = std::make_shared<txRecvInfo>();
  ri->Sender = ref.RefAddr;
  ri->TxiLead = std::make_shared<TxiState>(tx, 0);
  return ri;
}

Digest prvHash(VmPreviewResults& r, RoundNum round, AccountsStorage& st) {
  auto [root, err] = r.calculatePreviewHash(round, st, nullptr,
                                            [](const Address&, const types::RefTxInfo& ref) { return prvLead(ref); });
  EXPECT_FALSE(err);
  return root ? *root : types::BlankDigest;
}

TEST(VmPreviewResults, PrecedenceAndConflicts) {
  LedgerEnv env;
  VmPreviewResults& r = env.ledger->vmPreviewResultList;
  const Address acc = prvAddr(7, 0);
  auto get = [&] { return std::get<0>(r.getAccountVmPreviewResult(acc, false)); };
  auto unhashed = prvVtx(0, 3, 1, 0, 2);
  r.receivePreviewVtx(acc, kPrvContract, unhashed);
  ASSERT_TRUE(get()->searchResults(kPrvCaller, 3));
  // An unhashed preview never replaces a hashed one; a hashed one always wins.
  auto hashed = prvVtx(0, 3, 1, 9, 0);
  r.receivePreviewVtx(acc, kPrvContract, hashed);
  EXPECT_TRUE(get()->searchResults(kPrvCaller, 3)->Vtx->Equal(*hashed));
  r.receivePreviewVtx(acc, kPrvContract, prvVtx(0, 3, 1, 0, 7));
  EXPECT_TRUE(get()->searchResults(kPrvCaller, 3)->Vtx->Equal(*hashed));
  // The same preview again changes nothing; an equal-rank other one conflicts.
  r.receivePreviewVtx(acc, kPrvContract, prvVtx(0, 3, 1, 9, 0));
  EXPECT_FALSE(get()->searchConflicting(kPrvCaller, 3));
  auto rival = prvVtx(0, 3, 1, 8, 0);
  r.receivePreviewVtx(acc, kPrvContract, rival);
  EXPECT_FALSE(get()->searchResults(kPrvCaller, 3)) << "the result record is gone";
  std::optional<ConflictingVmPreview> cv = get()->searchConflicting(kPrvCaller, 3);
  ASSERT_TRUE(cv);
  ASSERT_EQ(cv->List.size(), 2u);
  // A higher ExecIndex wins against the whole conflicting result.
  auto winner = prvVtx(0, 3, 1, 8, 4);
  r.receivePreviewVtx(acc, kPrvContract, winner);
  EXPECT_FALSE(get()->searchConflicting(kPrvCaller, 3));
  EXPECT_TRUE(get()->searchResults(kPrvCaller, 3)->Vtx->Equal(*winner));
  // Deleting the call empties the account; for an address not listed the
  // records still go.
  r.deleteVmPreviewResult(acc, kPrvCaller, 3);
  EXPECT_FALSE(get()->searchResults(kPrvCaller, 3));
}

TEST(VmPreviewResults, ConflictingOrderDoesNotDependOnArrival) {
  auto listOf = [](const std::vector<std::shared_ptr<types::VmTxState>>& in) {
    LedgerEnv env;
    VmPreviewResults& r = env.ledger->vmPreviewResultList;
    for (const auto& v : in) r.receivePreviewVtx(prvAddr(7, 0), kPrvContract, v);
    auto cv = std::get<0>(r.getAccountVmPreviewResult(prvAddr(7, 0), false))->searchConflicting(kPrvCaller, 3);
    std::vector<Digest> out;
    if (cv)
      for (const auto& e : cv->List) out.push_back(*e.Vtx->CalculateHash());
    return out;
  };
  std::vector<std::shared_ptr<types::VmTxState>> v{prvVtx(4, 3, 1, 7), prvVtx(4, 3, 2, 7), prvVtx(4, 3, 3, 7)};
  const auto a = listOf(v);
  std::reverse(v.begin(), v.end());
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(listOf(v), a);
}

TEST(VmPreviewPool, HeightRulesAreOrderIndependent) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> previews;  // (hash byte, exec)
    size_t kept;
  };
  const Case cases[] = {
      {"hashed removes unhashed", {{0, 1}, {5, 0}}, 1},
      {"unhashed refused beside hashed", {{5, 0}, {0, 9}}, 1},
      {"unhashed of the highest exec only", {{0, 1}, {0, 3}, {0, 2}}, 1},
      {"equal exec kept side by side", {{0, 2}, {0, 2}, {0, 1}}, 1},
      {"two hashed", {{5, 0}, {6, 0}, {0, 3}}, 2},
  };
  for (const Case& c : cases) {
    for (bool reversed : {false, true}) {
      LedgerEnv env;
      auto entry = std::get<0>(env.ledger->vmPreviewResultList.getAccountVmPreviewResult(kPrvContract, true));
      auto order = c.previews;
      if (reversed) std::reverse(order.begin(), order.end());
      for (auto [h, e] : order) entry->insertIntoVtxPool({kPrvContract, prvVtx(4, 3, 1, h, e), 0});
      entry->ReadFromStorage();
      EXPECT_EQ(entry->VtxPool.size(), c.kept) << c.name << (reversed ? " (reversed)" : "");
    }
  }
}

TEST(VmPreviewChains, OneChainThroughFollowingBalances) {
  LedgerEnv env;
  AccountVmPreviewResult e;
  e.Addr = kPrvContract;
  for (TxHeight h : {5, 6, 7}) e.VtxPool.push_back({kPrvContract, prvVtx(h, h, 10 + h, 1), 0});
  e.sortVtxPool();
  e.rebuildChainsFromPool(nullptr, env.ledger->getAccountsStorage(), prvLead, vmPreviewActivationBalanceCheck);
  ASSERT_EQ(e.VtxChains.size(), 1u);
  EXPECT_EQ(e.VtxChains[0].size(), 3u) << "the shorter runs are redundant";
  e.cached = true;
  EXPECT_TRUE(e.SearchFromVtxChain(kPrvCaller, 6));
  EXPECT_FALSE(e.SearchFromVtxChain(kPrvCaller, 9));
}

// Two ledgers given the same previews in different orders commit to the
// same preview hash, also when the candidate chains rank equal.
TEST(VmPreviewHash, SameWhateverTheArrivalOrder) {
  std::vector<std::shared_ptr<types::VmTxState>> previews;
  // Heights 0..3, two rival previews per height that each continue either
  // rival below (equal hash counts, exec indexes and lengths), and unhashed
  // previews of different exec indexes at height 4.
  for (TxHeight h = 0; h < 4; ++h)
    for (uint8_t k = 1; k <= 2; ++k) {
      previews.push_back(prvVtx(h, h, h + 1, static_cast<uint8_t>(16 * h + k)));
      previews.back()->RetFuel = types::CurrencyFromI64(k);  // rivals differ in their preview digests
    }
  previews.push_back(prvVtx(4, 4, 5, 0, 1));
  previews.push_back(prvVtx(4, 4, 5, 0, 3));
  std::vector<Digest> roots;
  std::mt19937 rng(7);
  for (int run = 0; run < 4; ++run) {
    LedgerEnv env;
    VmPreviewResults& r = env.ledger->vmPreviewResultList;
    auto order = previews;
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& v : order) {
      auto entry = std::get<0>(r.getAccountVmPreviewResult(kPrvContract, true));
      entry->insertIntoVtxPool({kPrvContract, v, 0});
    }
    roots.push_back(prvHash(r, 10, env.ledger->getAccountsStorage()));
    EXPECT_NE(roots.back(), types::BlankDigest);
  }
  for (const Digest& d : roots) EXPECT_EQ(d, roots[0]);
}

TEST(VmPreviewHash, FixedOnceAndOnlyEarlierCalls) {
  LedgerEnv env;
  VmPreviewResults& r = env.ledger->vmPreviewResultList;
  AccountsStorage& st = env.ledger->getAccountsStorage();
  auto entry = [&] { return std::get<0>(r.getAccountVmPreviewResult(kPrvContract, true)); };
  // A call of round 9 is not in round 9's table.
  entry()->insertIntoVtxPool({kPrvContract, prvVtx(0, 0, 1, 1, 0, 9), 0});
  EXPECT_EQ(prvHash(r, 9, st), types::BlankDigest);
  const Digest at10 = prvHash(r, 10, st);
  EXPECT_NE(at10, types::BlankDigest);
  // Later previews do not change a computed round.
  entry()->insertIntoVtxPool({kPrvContract, prvVtx(1, 1, 2, 2, 0, 9), 0});
  EXPECT_EQ(prvHash(r, 9, st), types::BlankDigest);
  EXPECT_EQ(prvHash(r, 10, st), at10);
  const Digest at11 = prvHash(r, 11, st);
  EXPECT_NE(at11, at10);

  // A proof of a main-chain preview against the round's hash.
  auto proof = r.generatePreviewProof(types::MerkleProof{}, 11, *prvVtx(1, 1, 2, 2, 0, 9));
  ASSERT_TRUE(proof);
  EXPECT_TRUE(VerifyVmPreviewProof(*prvVtx(1, 1, 2, 2, 0, 9), *proof, at11));
  EXPECT_FALSE(VerifyVmPreviewProof(*prvVtx(1, 7, 2, 2, 0, 9), *proof, at11));
  EXPECT_FALSE(r.generatePreviewProof(types::MerkleProof{}, 11, *prvVtx(1, 7, 2, 2, 0, 9)));

  // Tables travel: a fresh ledger takes them and answers the same roots.
  std::vector<VmPreviewHashTable> tables = r.getHashTable();
  ASSERT_EQ(tables.size(), 3u);
  LedgerEnv other;
  ASSERT_FALSE(other.ledger->ApplyVmPreviewHashTable(tables, 9));
  EXPECT_EQ(other.ledger->CalculateVmPreviewHash(11).first, at11);
  // An empty list deletes the tables of the hash round and later.
  ASSERT_FALSE(other.ledger->ApplyVmPreviewHashTable({}, 10));
  EXPECT_EQ(other.ledger->GetVmPreviewHashTable().size(), 1u);
  r.pruneHmt(11);
  EXPECT_EQ(r.getHashTable().size(), 1u);
}

// A pool crafted so that every preview continues every preview below it:
// without a bound the candidate chains grow as 3^heights.
TEST(VmPreviewChains, SearchStaysWithinItsBound) {
  LedgerEnv env;
  AccountVmPreviewResult e;
  e.Addr = kPrvContract;
  for (TxHeight h = 0; h < 14; ++h)
    for (uint8_t k = 0; k < 3; ++k) e.VtxPool.push_back({kPrvContract, prvVtx(h, h, 1, static_cast<uint8_t>(k + 1)), 0});
  e.sortVtxPool();
  size_t calls = 0;
  VtxBalanceCheckFn always = [&](const Currency&, const Currency&, const types::TokenValues&,
                                 const types::TokenValues&, const types::VmTxState&) -> Error {
    ++calls;
    return {};
  };
  VmPreviewChainSearchLimits limits;
  limits.maxBalanceChecks = 500;
  e.rebuildChainsFromPool(nullptr, env.ledger->getAccountsStorage(), prvLead, always, limits);
  EXPECT_LE(calls, limits.maxBalanceChecks);
  ASSERT_FALSE(e.VtxChains.empty());
  const vmPreviewChain main = e.VtxChains[0];
  EXPECT_EQ(main.size(), 14u);
  // The cut is the same on every run.
  calls = 0;
  e.rebuildChainsFromPool(nullptr, env.ledger->getAccountsStorage(), prvLead, always, limits);
  EXPECT_TRUE(isSameChain(e.VtxChains[0], main));
}

class PrvRunners final : public IVmRunnerCheck {
 public:
  bool IsVmRunner(const Address& sender, const Address&, RoundNum) override { return sender == runner; }
  Address runner = prvAddr(30, 0);
};

TEST(VmPreviewLedger, EntryPointsFileAndRemovePreviews) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  PrvRunners runners;
  l.SetVmRunnerCheck(&runners);
  const Address target = prvAddr(3, 0);
  testing::OpenTestAccount(l, kPrvCaller, 1);
  testing::OpenTestAccount(l, target, 1);
  testing::OpenTestAccount(l, kPrvContract, 1);
  auto v = prvVtx(0, 4, 1, 1);
  v->RetAmount = types::CurrencyFromI64(3);
  v->Transfers.push_back(types::TransferInfo{target, types::CurrencyFromI64(2), {}});
  v->Transfers.push_back(types::TransferInfo{prvAddr(40, 0), types::CurrencyFromI64(9), {}});  // not local

  // A sender that does not run the engines is refused; nothing is filed.
  EXPECT_EQ(l.OnReceivePreviewVtx(prvAddr(31, 0), kPrvContract, v).text(), "preview sender is not a runner");
  EXPECT_TRUE(l.GetAccountVmPreviewResult(kPrvContract)->VtxPool.empty());
  EXPECT_EQ(l.GetAccountVmPreviewAmountsNotInRecvList(target).first.Sign(), 0);
  // Without an installed check the world's stake locks decide.
  l.SetVmRunnerCheck(nullptr);
  EXPECT_EQ(l.OnReceivePreviewVtx(runners.runner, kPrvContract, v).text(), "preview sender is not a runner");
  env.world.shards[0]->lockStakes[runners.runner].push_back(
      LockStakeInfo{1, {{prvAddr(9, 3), types::CurrencyFromI64(5)}}, 0});
  ASSERT_FALSE(l.OnReceivePreviewVtx(runners.runner, kPrvContract, v));

  EXPECT_EQ(l.GetAccountVmPreviewAmountsNotInRecvList(kPrvCaller).first, types::CurrencyFromI64(3));
  EXPECT_EQ(l.GetAccountVmPreviewAmountsNotInRecvList(target).first, types::CurrencyFromI64(2));
  EXPECT_EQ(l.GetAccountVmPreviewResult(kPrvContract)->VtxPool.size(), 1u);

  // The final VM transaction ends the call's previews everywhere.
  l.OnReceiveVtx(kPrvContract, *v);
  EXPECT_EQ(l.GetAccountVmPreviewAmountsNotInRecvList(kPrvCaller).first.Sign(), 0);
  EXPECT_EQ(l.GetAccountVmPreviewAmountsNotInRecvList(target).first.Sign(), 0);
  VmPreviewResultSnapshot snap = l.GetVmPreviewResultSnapshot();
  EXPECT_TRUE(snap.list.empty());
}

TEST(VmPreviewSync, SnapshotRoundTripAndApply) {
  LedgerEnv env;
  VmPreviewResults& r = env.ledger->vmPreviewResultList;
  r.receivePreviewVtx(prvAddr(7, 0), kPrvContract, prvVtx(0, 3, 1, 5, 0, 20));
  r.receivePreviewVtx(prvAddr(7, 0), kPrvContract, prvVtx(0, 3, 2, 6, 0, 20));  // conflicting
  r.receivePreviewVtx(prvAddr(8, 0), kPrvContract, prvVtx(0, 4, 1, 5, 0, 2));
  std::get<0>(r.getAccountVmPreviewResult(kPrvContract, true))->insertIntoVtxPool({kPrvContract, prvVtx(0, 3, 1, 5, 0, 20), 0});
  VmPreviewResultSnapshot snap = r.getSnapshot();
  ASSERT_EQ(snap.list.size(), 3u);
  types::Buffer b;
  ASSERT_FALSE(snap.Write(b));
  VmPreviewResultSnapshot back;
  types::BytesReader rd(b.View());
  ASSERT_FALSE(back.Read(rd));
  ASSERT_EQ(back.list.size(), 3u);

  // Applying at round 10 drops what the receiver held of calls before round
  // 10 and takes the rest.
  LedgerEnv other;
  VmPreviewResults& o = other.ledger->vmPreviewResultList;
  o.receivePreviewVtx(prvAddr(9, 0), kPrvContract, prvVtx(0, 6, 1, 5, 0, 3));
  ASSERT_FALSE(o.applySnapshot(back, 10));
  VmPreviewResultSnapshot got = o.getSnapshot();
  std::vector<Address> addrs;
  for (const auto& e : got.list) addrs.push_back(e->Addr);
  EXPECT_EQ(addrs, (std::vector<Address>{kPrvContract, prvAddr(7, 0), prvAddr(8, 0)}));
  EXPECT_EQ(got.list[1]->Conflicting.size(), 1u);

  // A count of results beyond the bytes left is refused.
  types::Buffer bad;
  ASSERT_FALSE(types::BinaryWrites(bad, prvAddr(1, 0)));
  ASSERT_FALSE(types::WriteCount7(bad, 1000));
  AccountVmPreviewResult a;
  types::BytesReader br(bad.View());
  EXPECT_NE(a.Read(br).text().find("read overflow"), std::string::npos);
}

// Reads a snapshot, writes it, reads the written form (wholly) and writes
// again: both written forms must be the same bytes.
void prvSnapshotRewrite(types::ByteView in, types::Buffer& first) {
  VmPreviewResultSnapshot a;
  types::BytesReader r(in);
  ASSERT_FALSE(a.Read(r));
  ASSERT_FALSE(a.Write(first));
  VmPreviewResultSnapshot b;
  types::BytesReader r2(first.View());
  ASSERT_FALSE(b.Read(r2));
  EXPECT_EQ(r2.Len(), 0);
  types::Buffer second;
  ASSERT_FALSE(b.Write(second));
  EXPECT_EQ(second.Data(), first.Data());
}

TEST(VmPreviewSync, SnapshotEntryWithoutPreviewsReadsBack) {
  // One entry with three empty lists, then bytes beyond it: the entry is
  // its address and three zero counts (27 bytes), and so is its written
  // form, which must read back on its own.
  const uint8_t kEmptyEntry[] = {0x01, 0x01, 0x02, 0x03, 0xdd, 0xdd, 0xdd, 0xdd, 0x04, 0x05, 0x06,
                                 0x07, 0x08, 0x09, 0x0b, 0x40, 0x0c, 0x0c, 0x0e, 0x0f, 0x10, 0x11,
                                 0x12, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  {
    SCOPED_TRACE("stored seed");
    types::Buffer first;
    prvSnapshotRewrite(types::ByteView(kEmptyEntry, sizeof kEmptyEntry), first);
    EXPECT_EQ(first.Data(), types::Bytes(kEmptyEntry, kEmptyEntry + 28));
  }

  // How such an entry comes about: a snapshot shares its entries with the
  // ledger's list, and the final VM transaction of a call empties the
  // caller's entry after the snapshot was taken.
  LedgerEnv env;
  Ledger& l = *env.ledger;
  l.vmPreviewResultList.receivePreviewVtx(kPrvCaller, kPrvContract, prvVtx(0, 3, 1, 5));
  VmPreviewResultSnapshot snap = l.GetVmPreviewResultSnapshot();
  ASSERT_EQ(snap.list.size(), 1u);
  l.vmPreviewResultList.deleteVmPreviewResult(kPrvCaller, kPrvCaller, 3);
  ASSERT_TRUE(snap.list[0]->Results.empty());
  types::Buffer b;
  ASSERT_FALSE(snap.Write(b));
  EXPECT_EQ(b.Data().size(), 28u);
  {
    SCOPED_TRACE("emptied entry");
    types::Buffer first;
    prvSnapshotRewrite(b.View(), first);
  }
}

}  // namespace
}  // namespace qc::ledger
