// Monitored sent transactions: adding from the ledger's view, removing,
// merging received lists, proofs, enumeration and reloading from "mis".
#include "ledger/montinfo/montinfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger {

using recvinfo::ILedgerForMontInfoHolder;
using store::EnableStorage;
using store::LedgerStorage;
using store::TxListWithShardProof;
using types::Bytes;

namespace {

using recvinfo::recvtest::Activate;
using recvinfo::recvtest::RAddr;
using recvinfo::recvtest::Transfer;
using ::qc::ledger::testing::TempDir;

// Account chains, accounts that cannot be updated and proofs on demand.
class FakeMontLedger final : public ILedgerForMontInfoHolder {
 public:
  // The transactions of each account by height, which GetAccountTx answers from. Tests change it
  // between calls to move the ledger's view under a holder that already monitors entries.
  std::map<Address, std::map<TxHeight, TxPtr>> chains;
  std::set<Address> frozen;
  std::vector<types::AddrTxPair> sources;
  // Counts each request for a proof, failed ones too, so a test can tell an entry that was passed
  // over from one the ledger was asked about.
  int proofCalls = 0;
  bool proofFails = false;

  bool CanUpdateAccount(const Address& a, RoundNum) override { return frozen.count(a) == 0; }
  std::vector<types::AddrTxPair> CollectAllSourceTxs(const Address&, const TxPtr&) override { return sources; }
  // Builds a proof whose hashes depend on the height, so proofs of different heights differ. The
  // check round it reports is one below the round asked for: a request at round 10 gives 9, which
  // is the ProofRound the tests expect.
  Result<TxListWithShardProof> GenerateTxShardProof(const Address& a, TxHeight h, int, RoundNum check) override {
    ++proofCalls;
    if (proofFails) return Error::Text("no proof");
    TxListWithShardProof p;
    p.Addr = a;
    Digest d{};
    d[0] = static_cast<uint8_t>(h);
    p.AddrProof.AddHash(1, d);
    d[1] = 7;
    p.TxsProof.AddHash(0, d);
    p.CheckRound = check - 1;
    return p;
  }
  // The two errors lead to different results in the holder. An unknown account makes an addition
  // fail, while a missing height counts as lying above the chain's top, so the given transaction
  // is monitored as it is.
  Result<TxPtr> GetAccountTx(const Address& a, TxHeight h) override {
    auto it = chains.find(a);
    if (it == chains.end()) return util::cerrors::New(util::cerrors::E_InvalidAccount);
    auto t = it->second.find(h);
    if (t == it->second.end()) return util::cerrors::New(util::cerrors::E_InvalidHeight);
    return t->second;
  }
};

// Builds an entry as a peer would send it. Round 0 means unproven: no TxProof and shard 0. Any
// other round also sets shard 2 and a one-hash TxProof, so HasProof() is true exactly when
// proofRound is not 0.
TxProofInfoPtr MontEntry(const Address& owner, const TxPtr& tx, RoundNum proofRound) {
  auto e = std::make_shared<TxProofInfo>();
  e->Owner = owner;
  e->Tx = tx;
  e->ProofRound = proofRound;
  e->ProofShard = proofRound ? 2 : 0;
  if (proofRound) {
    e->TxProof = std::make_shared<types::MerkleProof>();
    e->TxProof->AddHash(1, Digest{});
  }
  return e;
}

// A holder on a real LevelDB table and a scripted ledger. The storage has to be open and writable
// before Reset hands its table to the holder, since the tests check the stored records as well as
// the lists in memory.
class MontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableStorage(true);
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), true));
    ls.SetStorageWritable(true);
    h.Reset(&ls.montInfoStorage, &l);
  }
  void TearDown() override { ls.CloseStorage(); }
  // The stored record of (owner, height): its proof round, or -1 when absent.
  int64_t storedProofRound(const Address& a, TxHeight height) {
    auto [rec, err] = ls.montInfoStorage.Read(a, height);
    // -1 keeps an absent record apart from a stored but unproven one, whose round is 0.
    return err ? -1 : static_cast<int64_t>(rec.ProofRound);
  }
  // Members are destroyed in reverse order, so the holder goes before the ledger and the table it
  // points to, and the storage goes before its directory.
  TempDir dir;
  LedgerStorage ls;
  FakeMontLedger l;
  MontInfoHolder h;
  const Address sender = RAddr(1);
  const Address other = RAddr(9);
  const Address receiver = RAddr(2);
  const Address other_owner = RAddr(8);
};

// The cases share one holder and run in order: the second and third need the entry the first one
// added.
TEST_F(MontTest, AddsTheLedgersViewOfBranchingTransactions) {
  TxPtr inChain = Transfer(receiver, 1, 5, 1, 1);
  // Same height as inChain but different signed hashes, so the two compete for the one entry a
  // height may have.
  TxPtr twin = Transfer(receiver, 1, 5, 2, 2);
  // The chain ends at height 1, so the case at height 5 lies above its top.
  l.chains[sender] = {{0, Transfer(receiver, 0, 4)}, {1, inChain}};
  struct Case {
    const char* name;
    Address addr;
    TxPtr tx;
    bool added;
    TxPtr monitored;  // the entry's transaction at that height afterwards
  } cases[] = {
      {"the chain's transaction", sender, inChain, true, inChain},
      {"the same again", sender, inChain, false, inChain},
      {"another at a held height monitors the chain's", sender, twin, false, inChain},
      {"above the chain's top", sender, Transfer(receiver, 5, 6), true, nullptr},
      {"an account the ledger does not have", other, Transfer(receiver, 0, 6), false, nullptr},
      {"not branching", sender, Activate(6, 6, receiver, 0), false, nullptr},
  };
  // A refused addition can still leave an entry at that height, as the twin's case does, so those
  // rows name the transaction expected there. In the rows with nullptr, an entry must exist
  // exactly when the addition succeeded.
  for (const Case& c : cases) {
    EXPECT_EQ(h.InsertTx(c.addr, c.tx), c.added) << c.name;
    TxProofInfoPtr e = h.GetMontInfo(c.addr, c.tx->Height);
    if (c.monitored) {
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Tx, c.monitored) << c.name;
    } else {
      EXPECT_EQ(e != nullptr, c.added) << c.name;
    }
  }
  // The refused account must not be left behind with an empty list.
  EXPECT_EQ(h.montInfoMap.count(other), 0u);
  // Removing: not branching is refused at once; the last entry takes the account.
  EXPECT_FALSE(h.RemoveTx(sender, Activate(6, 6, receiver, 0)));
  EXPECT_FALSE(h.RemoveTx(sender, twin));  // not the monitored transaction
  EXPECT_TRUE(h.RemoveTx(sender, inChain));
  // A removal takes the record out of the table as well; otherwise a reload would bring the entry
  // back.
  EXPECT_EQ(storedProofRound(sender, 1), -1);
  // The transaction at height 5 was built inside the case table, so it is fetched from the entry
  // that holds it.
  EXPECT_TRUE(h.RemoveTx(sender, h.GetMontInfo(sender, 5)->Tx));
  EXPECT_EQ(h.montInfoMap.count(sender), 0u);
  EXPECT_EQ(h.GetMontInfo(sender, 5), nullptr);
  EXPECT_TRUE(h.GetMontListChangingShard(sender).empty());
}

// Starts from three unproven entries and merges received ones over them, then checks that the list
// and the table took the same decision at each height.
TEST_F(MontTest, ReceivedListsMergeByProofRound) {
  TxPtr a = Transfer(receiver, 0, 4, 1, 1), b = Transfer(receiver, 1, 4, 1, 2), c = Transfer(receiver, 2, 4, 1, 3);
  TxPtr cOther = Transfer(receiver, 2, 4, 9, 9);
  l.chains[sender] = {{0, a}, {1, b}, {2, c}};
  for (const TxPtr& t : {a, b, c}) ASSERT_TRUE(h.InsertTx(sender, t));
  h.AppendMontList(sender, nullptr);  // nothing
  EXPECT_EQ(h.GetMontInfoList(sender).size(), 3u);

  // Covers each outcome of a merge once. Of the five entries, two replace a held one, one changes
  // nothing and two are left out, so the list still has three entries afterwards.
  TxProofInfos received = {
      MontEntry(sender, a, 0),       // same transaction, no proof: stays as it is
      MontEntry(sender, b, 30),      // same transaction, proven: replaces
      MontEntry(sender, cOther, 0),  // another transaction at a stored height: replaces
      MontEntry(other, Transfer(receiver, 7, 4), 30),       // another owner: left out
      MontEntry(sender, Activate(8, 4, receiver, 0), 30),  // not branching: left out
  };
  h.AppendMontList(sender, &received);
  struct Want {
    TxHeight height;
    TxPtr tx;
    RoundNum proofRound;
  } wants[] = {{0, a, 0}, {1, b, 30}, {2, cOther, 0}};
  TxProofInfos list = h.GetMontInfoList(sender);
  ASSERT_EQ(list.size(), 3u);
  for (const Want& w : wants) {
    TxProofInfoPtr e = h.GetMontInfo(sender, w.height);
    ASSERT_NE(e, nullptr) << w.height;
    EXPECT_TRUE(isSameMontTx(e->Tx.get(), w.tx.get())) << w.height;
    EXPECT_EQ(e->ProofRound, w.proofRound) << w.height;
    EXPECT_EQ(e->Owner, sender);
    // The table must follow the merge: height 1 now reads round 30, while heights 0 and 2 read
    // round 0.
    EXPECT_EQ(storedProofRound(sender, w.height), static_cast<int64_t>(w.proofRound)) << w.height;
    auto [rec, err] = ls.montInfoStorage.Read(sender, w.height);
    ASSERT_FALSE(err);
    EXPECT_TRUE(isSameMontTx(rec.Tx.get(), w.tx.get())) << "stored transaction at " << w.height;
  }
  EXPECT_EQ(storedProofRound(sender, 7), -1);
  EXPECT_EQ(h.GetMontInfo(sender, 8), nullptr);

  // A received entry without a proof round never replaces a proven one.
  TxProofInfos unproven = {MontEntry(sender, b, 0)};
  // Round 0 meets the held round 30 for the same transaction, so the proof gained above must
  // survive.
  h.AppendMontList(sender, &unproven);
  EXPECT_EQ(h.GetMontInfo(sender, 1)->ProofRound, 30u);
}

TEST_F(MontTest, ProofsAreAttachedOnceAndSurviveReloads) {
  // The third argument is the transaction's round: 10, 3 and 8. With confirmed round 10 and pruned
  // round 5 below, only round 8 can be proven.
  TxPtr a = Transfer(receiver, 0, 10), b = Transfer(receiver, 1, 3), c = Transfer(receiver, 2, 8);
  l.chains[sender] = {{0, a}, {1, b}, {2, c}};
  for (const TxPtr& t : {a, b, c}) ASSERT_TRUE(h.InsertTx(sender, t));
  struct Case {
    TxHeight height;
    bool proven;
  } cases[] = {{0, false},   // its round equals the confirmed round
               {1, false},   // below the pruned round
               {2, true}};
  for (const Case& c0 : cases) {
    h.GenerateSendTxProofInMontInfo(3, 10, 5, sender, h.GetMontInfo(sender, c0.height));
    EXPECT_EQ(h.GetMontInfo(sender, c0.height)->HasProof(), c0.proven) << c0.height;
  }
  // One call for three entries: the holder rejects rounds 10 and 3 by itself, before it asks the
  // ledger.
  EXPECT_EQ(l.proofCalls, 1);
  h.GenerateSendTxProofInMontInfo(3, 12, 5, sender, h.GetMontInfo(sender, 2));  // already proven
  EXPECT_EQ(l.proofCalls, 1);
  // 9 is the confirmed round 10 less one, as the fake ledger reports it. Had the later call at
  // round 12 made a new proof, this would read 11.
  EXPECT_EQ(h.GetMontInfo(sender, 2)->ProofRound, 9u);
  EXPECT_EQ(h.GetMontInfo(sender, 2)->ProofShard, 3);

  // The second pass shows that loading leaves the records as they were: a new holder reading the
  // same table again finds the same proof.
  for (int pass = 0; pass < 2; ++pass) {
    MontInfoHolder back;
    back.Reset(&ls.montInfoStorage, &l);
    EXPECT_FALSE(back.readMontListInStorage());
    ASSERT_EQ(back.GetMontInfoList(sender).size(), 3u) << pass;
    TxProofInfoPtr e = back.GetMontInfo(sender, 2);
    ASSERT_TRUE(e->HasProof()) << pass;
    EXPECT_EQ(e->ProofRound, 9u);
    EXPECT_TRUE(e->TxProof->Equal(*h.GetMontInfo(sender, 2)->TxProof));
    EXPECT_FALSE(back.GetMontInfo(sender, 0)->HasProof());
  }
  // A record whose transaction the chain no longer holds at that height
  // comes back unproven, with the chain's transaction.
  TxPtr replaced = Transfer(receiver, 2, 8, 4, 4);
  // Only the chain changes here; the table still holds the old transaction with its proof. The
  // reload has to notice the difference, because that proof belongs to a transaction the chain no
  // longer has.
  l.chains[sender][2] = replaced;
  MontInfoHolder back;
  back.Reset(&ls.montInfoStorage, &l);
  EXPECT_FALSE(back.readMontListInStorage());
  // Compares pointers, so the entry must hold the very transaction the ledger returned, not the
  // one read from the record.
  EXPECT_EQ(back.GetMontInfo(sender, 2)->Tx, replaced);
  EXPECT_FALSE(back.GetMontInfo(sender, 2)->HasProof());
}

// Accounts are added in the order 5, 3, 4 to show that the enumeration follows the map's address
// order and not the order of insertion.
TEST_F(MontTest, EnumerationSkipsFrozenAccountsInAddressOrder) {
  const Address s1 = RAddr(5), s2 = RAddr(3), s3 = RAddr(4);
  for (const Address& s : {s1, s2, s3}) {
    l.chains[s] = {{0, Transfer(receiver, 0, 4)}, {1, Transfer(receiver, 1, 4)}};
    for (auto& [ht, t] : l.chains[s]) ASSERT_TRUE(h.InsertTx(s, t));
  }
  // Frozen only after its entries were added, so the account has a list with two entries that the
  // enumeration must pass over.
  l.frozen.insert(s3);
  std::vector<std::pair<uint8_t, TxHeight>> seen;
  h.EnumMontList(10, [&](const Address& a, const TxProofInfoPtr& e) { seen.emplace_back(a[0], e->Tx->Height); });
  const std::vector<std::pair<uint8_t, TxHeight>> want = {{3, 0}, {3, 1}, {5, 0}, {5, 1}};
  EXPECT_EQ(seen, want);
}

// The second holder has no table, so this covers the merge in memory alone. Within this test its
// name hides the fixture's address `other`.
TEST_F(MontTest, SnapshotsMergeIntoAnotherHolder) {
  TxPtr a = Transfer(receiver, 0, 4), b = Transfer(receiver, 1, 4);
  l.chains[sender] = {{0, a}, {1, b}};
  ASSERT_TRUE(h.InsertTx(sender, a));
  ASSERT_TRUE(h.InsertTx(sender, b));
  MontInfoHolder other;
  other.Reset(nullptr, &l);
  // The account must be in the ledger before the insertion, since a transaction of an unknown
  // account is refused.
  l.chains[other_owner] = {{0, Transfer(receiver, 0, 3)}};
  ASSERT_TRUE(other.InsertTx(other_owner, l.chains[other_owner][0]));
  other.ApplySnapshot(h.GetSnapshot());
  EXPECT_EQ(other.GetMontInfoList(sender).size(), 2u);
  EXPECT_EQ(other.GetMontInfoList(other_owner).size(), 1u);  // not in the snapshot: kept
  // Applying a holder's own live map changes nothing.
  MontInfoMap& live = h.GetSnapshot();
  // `live` refers to the holder's own map, so the holder is given the map it is about to change.
  // The empty list must be gone afterwards, while the sender's two entries stay.
  live[RAddr(0x30)];  // an address left with an empty list
  h.ApplySnapshot(live);
  EXPECT_EQ(h.GetMontInfoList(sender).size(), 2u);
  EXPECT_EQ(h.montInfoMap.count(RAddr(0x30)), 0u);
}

TEST(MontLists, AnInsertPlacesTheEntryAsAppendingAndSortingWould) {
  const Address owner = RAddr(1);
  // Makes a list in exactly the order given, without sorting, so a case can start from equal
  // heights or a wrong order. The salt makes each transaction distinct even at the same height.
  auto entries = [&](std::initializer_list<TxHeight> heights) {
    TxProofInfos list;
    int64_t salt = 1;
    for (TxHeight h : heights) list.push_back(MontEntry(owner, Transfer(RAddr(2), h, 4, salt++), 0));
    return list;
  };
  struct Case {
    const char* name;
    TxProofInfos list;
    TxHeight height;
  } cases[] = {
      {"into an empty list", {}, 3},
      {"between two heights", entries({1, 2, 5, 8}), 4},
      {"before every entry", entries({1, 2, 5}), 0},
      {"after every entry", entries({1, 2, 5}), 9},
      {"after the entries of its own height", entries({1, 4, 4, 6}), 4},
      {"into a list out of order", entries({5, 1, 3}), 2},
  };
  for (const Case& c : cases) {
    const TxProofInfoPtr e = MontEntry(owner, Transfer(RAddr(2), c.height, 4, 99), 0);
    TxProofInfos want = c.list;
    want.push_back(e);
    sortMontInfos(want);
    TxProofInfos got = c.list;
    insertMontInfo(got, e);
    // The lists hold pointers, so equality also fixes the order among equal heights. For heights
    // 1, 4, 4, 6 and a new 4, the new entry must come third after the 1, behind both older ones.
    // For 5, 1, 3 and a new 2, the result is 1, 2, 3, 5.
    EXPECT_EQ(got, want) << c.name;
  }
}

// The holder's lists against lists kept plainly (a walk for each look-up,
// appending and a stable sort for each addition, a walk from the back for
// each removal) over scripts of operations: every answer, every list's
// order and every stored record agree after each step.
class plainMontLists {
 public:
  // The model keeps a reference to the same ledger as the holder under test, so both see a
  // replaced chain transaction at the same step.
  explicit plainMontLists(FakeMontLedger& l) : l_(l) {}
  // Resolves the transaction through the same function as the holder does, so what the model
  // checks independently is the list keeping, not the look-up in the ledger.
  bool Insert(const Address& a, const TxPtr& tx0) {
    TxPtr tx = getMatchingTxFromLedger(&l_, a, tx0);
    if (!tx || !types::IsBranchingTx(*tx)) return false;
    TxProofInfoPtr found;
    if (auto it = lists.find(a); it != lists.end()) {
      for (const TxProofInfoPtr& e : it->second)
        if (e->Tx && e->Tx->Height == tx->Height) {
          found = e;
          break;
        }
    }
    // The same transaction again is no change and returns false. A different one at a held height
    // is written into the existing entry, which keeps its place in the list, and returns true.
    if (found && isSameMontTx(found->Tx.get(), tx.get())) return false;
    TxProofInfoPtr e = found ? found : std::make_shared<TxProofInfo>();
    e->Owner = a;
    e->Tx = tx;
    e->ProofRound = 0;
    if (!found) {
      lists[a].push_back(e);
      sortMontInfos(lists[a]);
    }
    return true;
  }
  bool Remove(const Address& a, const TxPtr& tx) {
    if (!tx || !types::IsBranchingTx(*tx)) return false;
    auto it = lists.find(a);
    if (it == lists.end()) return false;
    bool removed = false;
    // Walks from the back so that an erase shifts only positions already visited. The index is
    // tested before it is lowered: for three entries it takes 2, 1, 0 and then stops without
    // wrapping.
    for (size_t i = it->second.size(); i-- > 0;) {
      const TxProofInfoPtr& e = it->second[i];
      if (!e->Tx || e->Tx->Height != tx->Height || !isSameMontTx(e->Tx.get(), tx.get())) continue;
      it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
    // An account without entries leaves the map, a rule the script test checks on the holder too.
    if (it->second.empty()) lists.erase(it);
    return removed;
  }
  TxPtr At(const Address& a, TxHeight height) const {
    auto it = lists.find(a);
    if (it == lists.end()) return nullptr;
    for (const TxProofInfoPtr& e : it->second)
      if (e->Tx && e->Tx->Height == height) return e->Tx;
    return nullptr;
  }
  std::map<Address, TxProofInfos> lists;

 private:
  FakeMontLedger& l_;
};

TEST_F(MontTest, ListsAnswerAsPlainlyKeptListsOverScriptsOfOperations) {
  // The drawn script casts a number from 0 to 4 to this type, so a new kind also needs a larger
  // modulus there.
  enum Kind { ADD, ADD_TWIN, REMOVE, REMOVE_TWIN, REPLACE_IN_CHAIN };
  struct Op {
    Kind kind;
    uint8_t account;  // RAddr(account)
    TxHeight height;
  };
  // Heights up to 2 are in each sender's chain; the others lie above its
  // top, where the holder monitors the transaction as given.
  std::vector<std::pair<const char*, std::vector<Op>>> scripts = {
      {"in order, then removed from the bottom",
       {{ADD, 1, 0}, {ADD, 1, 1}, {ADD, 1, 2}, {ADD, 1, 3}, {REMOVE, 1, 0}, {REMOVE, 1, 1}, {REMOVE, 1, 2},
        {REMOVE, 1, 3}}},
      {"out of order, removed from the middle and the top",
       {{ADD, 1, 9}, {ADD, 1, 4}, {ADD, 1, 7}, {ADD, 1, 0}, {ADD, 1, 12}, {REMOVE, 1, 7}, {REMOVE, 1, 12},
        {ADD, 1, 8}, {REMOVE, 1, 0}}},
      {"the same again, twins and absent heights",
       {{ADD, 1, 5}, {ADD, 1, 5}, {ADD_TWIN, 1, 5}, {REMOVE_TWIN, 1, 5}, {REMOVE, 1, 6}, {REMOVE, 1, 5},
        {REMOVE, 1, 5}, {REMOVE, 2, 5}}},
      {"a chain transaction replaced under a monitored one",
       {{ADD, 1, 1}, {ADD, 1, 2}, {REPLACE_IN_CHAIN, 1, 1}, {ADD, 1, 1}, {REMOVE_TWIN, 1, 1}, {REMOVE, 1, 1},
        {ADD_TWIN, 1, 2}, {REMOVE, 1, 2}}},
      {"two senders interleaved",
       {{ADD, 1, 3}, {ADD, 2, 3}, {ADD, 2, 1}, {ADD, 1, 1}, {REMOVE, 2, 3}, {ADD, 1, 6}, {REMOVE, 1, 1},
        {REMOVE, 2, 1}, {ADD, 2, 0}}},
  };
  // The fixed seed gives the same 600 operations on every run, so a failing step number can be
  // found again.
  std::mt19937 rng(7);
  std::vector<Op> drawn;
  for (int i = 0; i < 600; ++i) {
    const Kind k = static_cast<Kind>(rng() % 5);
    // Accounts 1 to 3 and heights 0 to 39. Few values make repeats and removals of held entries
    // likely. A drawn replacement can also put a twin into the chain above height 2; a later ADD
    // at that height then monitors the twin.
    drawn.push_back({k, static_cast<uint8_t>(1 + rng() % 3), static_cast<TxHeight>(rng() % 40)});
  }
  scripts.emplace_back("600 drawn operations", drawn);

  for (const auto& [name, ops] : scripts) {
    // A fresh holder, ledger and plain lists for each script.
    std::vector<types::TxKey> keys;
    // The scripts share the fixture's table, so its records are deleted first; leftovers would
    // fail the comparison of stored records with the lists.
    ASSERT_FALSE(ls.montInfoStorage.GetKeys(keys));
    for (const types::TxKey& k : keys) (void)ls.montInfoStorage.Del(k.Owner, k.Height);
    l.chains.clear();
    h.Reset(&ls.montInfoStorage, &l);
    plainMontLists plain(l);
    std::map<std::pair<uint8_t, TxHeight>, TxPtr> given, twins;  // what ADD and ADD_TWIN send
    // Three accounts with 40 heights in each of the two maps need at most 240 salts, so the
    // counter stays within a byte and no two transactions get the same one.
    uint8_t salt = 1;
    // Creates a transaction on first use and returns the same one afterwards, so a REMOVE sends
    // exactly what an earlier ADD at that account and height sent.
    auto txAt = [&](std::map<std::pair<uint8_t, TxHeight>, TxPtr>& m, uint8_t acct, TxHeight ht) {
      TxPtr& t = m[{acct, ht}];
      if (!t) t = Transfer(receiver, ht, 4, 1, salt++);
      return t;
    };
    for (uint8_t acct = 1; acct <= 3; ++acct)
      for (TxHeight ht = 0; ht <= 2; ++ht) l.chains[RAddr(acct)][ht] = txAt(given, acct, ht);
    int step = 0;
    for (const Op& op : ops) {
      const Address a = RAddr(op.account);
      const std::string at = std::string(name) + ", step " + std::to_string(step++);
      switch (op.kind) {
        case ADD:
        case ADD_TWIN: {
          const TxPtr t = op.kind == ADD ? txAt(given, op.account, op.height) : txAt(twins, op.account, op.height);
          EXPECT_EQ(h.InsertTx(a, t), plain.Insert(a, t)) << at;
          break;
        }
        case REMOVE:
        case REMOVE_TWIN: {
          const TxPtr t = op.kind == REMOVE ? txAt(given, op.account, op.height) : txAt(twins, op.account, op.height);
          // A removal succeeds only for the transaction actually monitored. If the chain held the
          // twin when ADD ran, REMOVE is refused and REMOVE_TWIN succeeds; both sides must agree
          // on that.
          EXPECT_EQ(h.RemoveTx(a, t), plain.Remove(a, t)) << at;
          break;
        }
        case REPLACE_IN_CHAIN:
          // Changes the ledger only; an entry already monitored keeps the old transaction until
          // the next ADD at this height, which finds the twin in the chain and replaces it.
          l.chains[a][op.height] = txAt(twins, op.account, op.height);
          break;
      }
      for (uint8_t acct = 1; acct <= 3; ++acct) {
        const Address s = RAddr(acct);
        // Operations use heights up to 39, so the last two heights must stay empty throughout.
        for (TxHeight ht = 0; ht < 42; ++ht) {
          const TxProofInfoPtr e = h.GetMontInfo(s, ht);
          EXPECT_EQ(e ? e->Tx : nullptr, plain.At(s, ht)) << at << ", account " << int(acct) << " height " << ht;
          // No proofs are attached in the scripts, so a held entry is stored with round 0 and an
          // absent one reads as -1.
          EXPECT_EQ(storedProofRound(s, ht) == 0, e != nullptr) << at << ", stored " << int(acct) << "/" << ht;
        }
        std::vector<TxPtr> got, want;
        // The look-ups by height would miss a wrong order or a second entry at one height;
        // comparing the whole lists shows both.
        for (const TxProofInfoPtr& e : h.GetMontInfoList(s)) got.push_back(e->Tx);
        if (auto it = plain.lists.find(s); it != plain.lists.end())
          for (const TxProofInfoPtr& e : it->second) want.push_back(e->Tx);
        EXPECT_EQ(got, want) << at << ", account " << int(acct);
        EXPECT_EQ(h.montInfoMap.count(s), plain.lists.count(s)) << at;
      }
      // Stops at the first step that differs, since every later step would probably report the
      // same difference again.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(MontRecords, WrittenFormReadsBackAndRefusesLongCounts) {
  TxProofInfo e;
  e.Owner = RAddr(1);
  e.Tx = Transfer(RAddr(2), 3, 4);
  e.ProofShard = 2;
  e.ProofRound = 9;
  // One optional proof is present and the other absent, so a single record covers both written
  // forms.
  e.AddrProof = std::make_shared<types::MerkleProof>();
  e.AddrProof->AddHash(1, Digest{});
  e.Sources = {{RAddr(3), Transfer(RAddr(1), 0, 2)}};
  types::Buffer b;
  ASSERT_FALSE(e.Write(b));
  TxProofInfo back;
  types::BytesReader r(b.Data());
  ASSERT_FALSE(back.Read(r));
  types::Buffer b2;
  ASSERT_FALSE(back.Write(b2));
  // Comparing the bytes of a second writing covers every written field, including those not
  // checked by name here.
  EXPECT_EQ(b.Data(), b2.Data());
  EXPECT_EQ(back.TxProof, nullptr);
  ASSERT_NE(back.AddrProof, nullptr);

  // Owner, rounds, no address proof, the transaction, then a huge count.
  TxProofInfo plain;
  plain.Owner = RAddr(1);
  plain.Tx = e.Tx;
  types::Buffer p;
  ASSERT_FALSE(plain.Write(p));
  // An entry without sources or transaction proof ends in exactly these two bytes, so the cut
  // leaves the reader right where it expects the count.
  Bytes bad(p.Data().begin(), p.Data().end() - 2);  // drop the empty count and the absent proof
  for (uint8_t v : {0xFF, 0xFF, 0x7F}) bad.push_back(v);
  TxProofInfo out;
  types::BytesReader br(bad);
  Error err = out.Read(br);
  ASSERT_TRUE(err);
  // The text is checked so that a failure in an earlier field does not pass for the refusal of the
  // count.
  EXPECT_NE(err.text().find("read overflow"), std::string::npos) << err.text();
}

// A full disk: an entry whose write the disk refuses stays in the lists held
// and is stored once space is back (at the holder's next write, or at the
// round's upkeep), so that a reload and a restart give the lists held.
TEST(MontListsOnAFullDisk, AnEntryTheDiskRefusedIsStoredOnceSpaceIsBackAndAfterARestart) {
  const Address sender = RAddr(21), receiver = RAddr(22), late = RAddr(23);
  struct Case {
    const char* name;
    std::function<void(MontInfoHolder&, FakeMontLedger&)> change;  // while every write is refused
    bool atUpkeep;  // stored at the round's upkeep, else at the next write
    // First written again in a step of the set's journal (a push, a move of
    // accounts) that is dropped, as one the disk refuses is: still kept.
    bool droppedStepFirst = false;
    // Stored in a step that is stored (a push once space is back): no
    // longer kept after it (before, kept until a write outside a step).
    bool storedStep = false;
  };
  // Also placed in each case's chain at height 1, so the holder finds this same transaction in the
  // ledger.
  const TxPtr added = Transfer(receiver, 1, 6);
  const std::vector<Case> cases = {
      {"a new entry", [&](MontInfoHolder& h, FakeMontLedger&) { EXPECT_TRUE(h.InsertTx(sender, added)); }, false},
      {"a new entry, stored at the upkeep",
       [&](MontInfoHolder& h, FakeMontLedger&) { EXPECT_TRUE(h.InsertTx(sender, added)); }, true},
      {"a proof", [&](MontInfoHolder& h, FakeMontLedger&) {
         // The entry's round 4 lies between the pruned round 2 and the confirmed round 10, so it
         // gets a proof with round 9.
         h.GenerateSendTxProofInMontInfo(3, 10, 2, sender, h.GetMontInfo(sender, 0));
         EXPECT_TRUE(h.GetMontInfo(sender, 0)->HasProof());
       }, true},
      {"a proof, written again first in a dropped step", [&](MontInfoHolder& h, FakeMontLedger&) {
         h.GenerateSendTxProofInMontInfo(3, 10, 2, sender, h.GetMontInfo(sender, 0));
       }, true, true},
      {"a proof, stored by a push after a dropped step", [&](MontInfoHolder& h, FakeMontLedger&) {
         h.GenerateSendTxProofInMontInfo(3, 10, 2, sender, h.GetMontInfo(sender, 0));
       }, false, true, true},
      {"a new entry, stored by a push", [&](MontInfoHolder& h, FakeMontLedger&) {
         EXPECT_TRUE(h.InsertTx(sender, added));
       }, false, false, true},
      {"a received list", [&](MontInfoHolder& h, FakeMontLedger& l) {
         // The chain's own transaction, now with proof round 7, replaces the unproven entry, so
         // the list changes from "0 " to "0p7 ".
         TxPtr t = l.chains[sender][0];
         const TxProofInfos received = {MontEntry(sender, t, 7)};
         h.AppendMontList(sender, &received);
         EXPECT_TRUE(h.GetMontInfo(sender, 0)->HasProof());
       }, false},
  };
  EnableStorage(true);
  // The lists as a holder reading the table finds them.
  auto stored = [](LedgerStorage& ls, FakeMontLedger& l, const Address& a) {
    MontInfoHolder back;
    back.Reset(&ls.montInfoStorage, &l);
    EXPECT_FALSE(back.readMontListInStorage());
    std::string s;
    for (const TxProofInfoPtr& e : back.GetMontInfoList(a))
      s += std::to_string(e->Tx->Height) + (e->HasProof() ? "p" + std::to_string(e->ProofRound) : "") + " ";
    return s;
  };
  // Uses the same text form as `stored`, such as "0p9 1 " for a proven entry at height 0 and an
  // unproven one at 1, so memory and table can be compared directly.
  auto held = [](MontInfoHolder& h, const Address& a) {
    std::string s;
    for (const TxProofInfoPtr& e : h.GetMontInfoList(a))
      s += std::to_string(e->Tx->Height) + (e->HasProof() ? "p" + std::to_string(e->ProofRound) : "") + " ";
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeMontLedger l;
    l.chains[sender] = {{0, Transfer(receiver, 0, 4)}, {1, added}};
    l.chains[late] = {{0, Transfer(receiver, 0, 8)}};
    // Kept outside the block, since the lists expected after the restart are those held before it.
    std::string want;
    {
      // The block ends the first holder and storage before the directory is opened again; LevelDB
      // lets only one opener have a database at a time.
      LedgerStorage ls;
      ASSERT_FALSE(ls.SetStorage(testing::CountingFactory(util::storage::leveldbstorage::Factory()), dir.Sub("db"),
                                 true));
      ls.SetStorageWritable(true);
      MontInfoHolder h;
      h.Reset(&ls.montInfoStorage, &l);
      // Stored before writes start to fail, so the table has a known earlier state to fall back
      // to.
      ASSERT_TRUE(h.InsertTx(sender, l.chains[sender][0]));
      const std::string before = held(h, sender);
      testing::ResetStoreWrites();
      testing::ArmWriteFailure(1, -1);
      c.change(h, l);
      testing::DisarmWriteFailure();
      want = held(h, sender);
      // Without a change in memory the comparisons with the table below would prove nothing.
      ASSERT_NE(want, before);
      EXPECT_EQ(stored(ls, l, sender), before) << "the refused entry is stored";
      EXPECT_GT(h.UnstoredEntryCount(), 0u);
      if (c.droppedStepFirst) {
        const size_t kept = h.UnstoredEntryCount();
        ls.journal.Begin();
        // False although the disk takes writes again: inside a step the entries stay kept, and the
        // call returns true only when none is left.
        EXPECT_FALSE(h.storeUnstoredEntries());
        ls.journal.Drop();
        // Dropping the step discards what was written in it, so forgetting the keys here would
        // lose the entries for good.
        EXPECT_EQ(h.UnstoredEntryCount(), kept) << "entries written again only into a dropped step";
        EXPECT_EQ(stored(ls, l, sender), before);
      }
      if (c.storedStep) ls.journal.Begin();
      if (c.atUpkeep) {
        EXPECT_TRUE(h.storeUnstoredEntries());
      } else {
        // Adds to another account, so the sender's list stays equal to `want`, while the write
        // makes the holder store its kept entries first.
        EXPECT_TRUE(h.InsertTx(late, l.chains[late][0]));
      }
      if (c.storedStep) {
        // The count falls to zero only when the commit below has succeeded.
        EXPECT_GT(h.UnstoredEntryCount(), 0u) << "entries written again into a step that may still be dropped";
        ASSERT_FALSE(ls.journal.Commit());
      }
      EXPECT_EQ(h.UnstoredEntryCount(), 0u);
      EXPECT_EQ(stored(ls, l, sender), want) << "once space is back";
      ls.CloseStorage();
    }
    // Opened with the plain factory and without the first holder's memory, so only what reached
    // the disk can give the expected lists.
    LedgerStorage again;
    ASSERT_FALSE(again.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), false));
    EXPECT_EQ(stored(again, l, sender), want) << "after a restart";
    again.CloseStorage();
  }
}

}  // namespace
}  // namespace qc::ledger
