// Kill-and-reopen of a ledger's prune and of a confirmed immigration on
// LevelDB folders: a forked child loads the ledger as the node does, runs
// the step and is killed before each of its store writes; the reopened
// ledger loads and holds the step wholly or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledgerload_test.h"
#include "types/core/flexkey.h"
#include "types/tx/txsamples_test.h"
#include "types/keys/validationkey.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::AF_immigrating;
using account::AF_off;
using account::AF_on;
using account::AliveFlagEvent;
using account::OnOffState;
using recvinfo::AccountRecvList;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using store::EnableStorage;
using testing::Addr;
using world::WorldInfo;

namespace {

// A world in memory and the shard ledger of the folder, loaded as the node
// loads it and then made writable.
struct MdCrashLedger {
  MdCrashLedger(const std::string& folder, const util::storage::StorageFactory& f) {
    EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(5);
    world.Init();
    if (world.SetStorage(space->Factory(), memFolder.str() + "/w", false)) return;
    world.SetStorageWritable(true);
    if (world.InitShards(1, 1, nullptr)) return;
    world.SetRound(17);
    l.Tag = std::make_shared<const int64_t>(5);
    if (l.SetStorage(f, folder, false)) return;
    l.Init(&world, &hold);
    // Shard 0 is the ledger's own until the load reads "ShardNum"; no
    // SetShard before the load, whose write the read-only set would drop.
    loadErr = l.ReadLedgerData();
    if (loadErr) l.ClearLoadedData();
    l.SetStorageWritable(true);
    ok = true;
  }
  ~MdCrashLedger() { l.CloseStorage(); }
  // The folders of the stores in memory (their sets make them).
  util::testsupport::TempFolder memFolder{"md-crash-mem"};
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  WorldInfo world;
  MemHeldChain hold;
  Ledger l;
  Error loadErr;
  bool ok = false;
};

// Addr(1): one transfer per round 1..14; Addr(2): rounds 2..4; round states
// of rounds 1..16 that carry the prune round 11.
void mdPreparePrune(const std::string& folder) {
  MdCrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  ASSERT_FALSE(c.loadErr) << c.loadErr.text();
  Ledger& l = c.l;
  const LoadVoter voter = AddLoadVoter(l);
  AccountPtr a1 = l.accounts.createAccount(Addr(1)).first;
  AccountPtr a2 = l.accounts.createAccount(Addr(2)).first;
  a1->aliveFlags.SetAtPos(AF_on, 1, false);
  a2->aliveFlags.SetAtPos(AF_on, 2, false);
  ChainBuilder b1{*a1, l.storage.accountsStorage}, b2{*a2, l.storage.accountsStorage};
  for (RoundNum r = 1; r <= 16; ++r) {
    if (r <= 14) {
      b1.Transfer(r, 1000 - r);
      ASSERT_FALSE(l.accounts.updateAccount(a1, r));
    }
    if (r >= 2 && r <= 4) {
      b2.Transfer(r, 500 - r);
      ASSERT_FALSE(l.accounts.updateAccount(a2, r));
    }
    (void)l.accounts.GetAccountsSnapshot(r);
  }
  std::vector<RoundNum> rounds;
  for (RoundNum r = 1; r <= 16; ++r) rounds.push_back(r);
  (void)WriteLinkedRoundStates(l, voter, rounds, 11);
  l.storage.DeleteTxDelayed();
}

const bool regMdPrune =
    RegisterCrashWriter("ledger-prune", [](const std::string& folder, const util::storage::StorageFactory& f) {
      Ledger::EnableReducingMem(true);
      Ledger::EnableReducingStorage(true);
      MdCrashLedger c(folder, f);
      if (!c.ok || c.loadErr) std::_Exit(4);
      if (c.l.PruneLedger(16, nullptr)) std::_Exit(5);
      c.l.storage.DeleteTxDelayed();
      Ledger::EnableReducingMem(false);
      Ledger::EnableReducingStorage(false);
    });

// Before: nothing pruned; after: Addr(1) folded below height 10, Addr(2)
// below 3, the pruned round recorded; any other mixture, or a load that
// fails, is neither.
CrashState mdPruneState(const std::string& folder) {
  MdCrashLedger c(folder, Ldb());
  if (!c.ok || c.loadErr) return CrashState::Mixed;
  Ledger& l = c.l;
  auto [a1, ok1] = l.accounts.getRawAccount(Addr(1));
  auto [a2, ok2] = l.accounts.getRawAccount(Addr(2));
  if (!ok1 || !ok2 || a1->getTxChainHeight() != 14 || a2->getTxChainHeight() != 3) return CrashState::Mixed;
  // Every kept transaction reads back, linked to the one below or to the
  // summary.
  for (const AccountPtr& a : {a1, a2}) {
    const TxHeight from = a->summary ? a->summary->Height : 0;
    Digest prev = a->summary ? a->summary->TxLink : Digest{};
    for (TxHeight h = from; h < a->getTxChainHeight(); ++h) {
      Result<TxPtr> tx = a->getTx(h, l.getAccountsStorage());
      if (!tx.ok() || (h > 0 && (*tx)->PrevLink != prev)) return CrashState::Mixed;
      prev = LinkHash(**tx);
    }
  }
  auto snap = l.accounts.GetAccountsSnapshot(16);
  if (!snap || !snap->extmpt || !snap->GetAccountHash(Addr(1))) return CrashState::Mixed;
  const bool before = l.GetPrunedRound() == 0 && !a1->summary && !a2->summary && l.GetAccountTx(Addr(1), 0).ok();
  const bool after = l.GetPrunedRound() == 11 && l.GetSetRound() == 16 && a1->summary &&
                     a1->summary->Height == 10 && a2->summary && a2->summary->Height == 3 &&
                     !l.GetAccountTx(Addr(1), 9).ok() && l.GetAccountTx(Addr(1), 10).ok();
  if (before) return CrashState::Before;
  if (after) return CrashState::After;
  return CrashState::Mixed;
}

// A prune followed at once by a stop: the reopened ledger holds the whole
// prune, its trie included.
TEST(LedgerCrash, APruneThatStopsRightAfterItReopensWhole) {
  TempDir dir;
  const std::string folder = dir.Sub("l");
  mdPreparePrune(folder);
  ASSERT_EQ(mdPruneState(folder), CrashState::Before);
  auto writer = [&] {
    Ledger::EnableReducingMem(true);
    Ledger::EnableReducingStorage(true);
    MdCrashLedger c(folder, Ldb());
    ASSERT_TRUE(c.ok && !c.loadErr);
    ASSERT_FALSE(c.l.PruneLedger(16, nullptr));
    c.l.storage.DeleteTxDelayed();
    Ledger::EnableReducingMem(false);
    Ledger::EnableReducingStorage(false);
  };
  writer();
  EXPECT_EQ(mdPruneState(folder), CrashState::After);
}

// A prune killed before any of its store writes reopens wholly before or
// wholly after it.
TEST(LedgerCrash, PruneIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint("ledger-prune", mdPreparePrune, mdPruneState);
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

// ---------------------------------------------------------------------------
// Immigration. The moving account's data comes from a source ledger in
// memory, built the same way in every process: three transfers of rounds
// 1..3 proven at round 5 (neighbours in the trie give the proof levels
// above the leaf), then two more of rounds 6 and 7 that an unconfirmed
// immigration carries on top.

const Address kImcAccount = Addr(5, types::AccountClass_Synthetic);

// The source ledger in memory of a moving account: a world view at round
// 6 with one shard, the account alive from aliveRound and three neighbours
// in the trie (alive from round 1). takeProof gives the account's proof,
// root and alive flags at round 5.
struct MovingAccountSource {
  MovingAccountSource(const Address& account, RoundNum aliveRound) : addr(account) {
    // Made writable before its shard is set: the source writes nothing
    // that a writer's count of dropped writes would see.
    EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(9);
    world.Init();
    EXPECT_FALSE(world.SetStorage(space->Factory(), memFolder.str() + "/w", false));
    world.SetStorageWritable(true);
    EXPECT_FALSE(world.InitShards(1, 1, nullptr));
    world.SetRound(6);
    src.Tag = std::make_shared<const int64_t>(9);
    EXPECT_FALSE(src.SetStorage(space->Factory(), memFolder.str() + "/src", false));
    src.Init(&world, nullptr);
    src.SetStorageWritable(true);
    src.SetShard(0);
    acc = src.accounts.createAccount(addr).first;
    acc->aliveFlags.SetAtPos(AF_on, aliveRound, false);
    for (uint8_t n : {6, 7, 8}) {
      AccountPtr o = src.accounts.createAccount(Addr(n)).first;
      o->aliveFlags.SetAtPos(AF_on, 1, false);
      EXPECT_FALSE(src.accounts.updateAccount(o, 1));
    }
  }
  void takeProof() {
    auto snap = src.accounts.GetAccountsSnapshot(5);
    AccountPtr at = snap->GetAccountAtRound(addr, 5);
    auto [p, err] = at->generateProofFromAddress(types::MerkleProof{}, 5, src.storage.accountsStorage);
    EXPECT_FALSE(err);
    EXPECT_FALSE(snap->GenerateProof(p, addr));
    proof = p;
    root = snap->GetRootHash();
    af = *acc->aliveFlags.GetLatestEvent(true).second;
  }
  Address addr;
  // The folders of the stores in memory (their sets make them).
  util::testsupport::TempFolder memFolder{"md-crash-mem"};
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  WorldInfo world;
  Ledger src;
  AccountPtr acc;
  types::MerkleProof proof;
  Digest root{};
  AliveFlagEvent af;
};

struct ImcSource : MovingAccountSource {
  ImcSource() : MovingAccountSource(kImcAccount, 1) {
    Ledger& l = src;
    AccountPtr a = acc;
    ChainBuilder b{*a, l.storage.accountsStorage};
    for (RoundNum r = 1; r <= 5; ++r) {
      if (r <= 3) {
        txs.push_back(b.Transfer(r, 100 - r));
        EXPECT_FALSE(l.accounts.updateAccount(a, r));
      }
      (void)l.accounts.GetAccountsSnapshot(r);
    }
    takeProof();
    for (RoundNum r = 6; r <= 7; ++r) later.push_back(b.Transfer(r, 100 - r));
  }
  std::vector<TxPtr> txs;    // heights 0..2
  std::vector<TxPtr> later;  // heights 3..4
};

// Signed round states of rounds 1..5, the one of round 5 carrying the
// source's account root.
void writeSourceRoundStates(Ledger& l, const LoadVoter& voter, const Digest& root) {
  std::vector<RoundState> rss;
  for (RoundNum r = 1; r <= 5; ++r) {
    RoundState rs = MakeSignedRoundState(voter, r, rss.empty() ? nullptr : &rss.back());
    if (r == 5) {
      rs.Core.AcctHash = root;
      rs = MakeSignedRoundStateLike(voter, rs);
    }
    ASSERT_FALSE(l.storage.roundStateStorage.Write(r, rs));
    rss.push_back(rs);
  }
}

// The confirmed immigration of the source's account into the ledger of the
// folder (round 6, against its round state of round 5).
template <class Source>
Error confirmedImmigrationFrom(Ledger& l) {
  Source s;
  RoundStatePtr checkRS = l.GetRoundState(5);
  if (!checkRS) return Error::Text("no round state 5");
  return l.ConfirmedAccountImmigrate(s.addr, 6, s.txs, &s.proof, nullptr, nullptr, AccountRecvList{}, s.af,
                                     checkRS.get(), false);
}

Error imcConfirmed(Ledger& l) { return confirmedImmigrationFrom<ImcSource>(l); }

Error imcUnconfirmed(Ledger& l) {
  ImcSource s;
  return l.UnconfirmedAccountImmigrate(kImcAccount, 8, s.later, AccountRecvList{}, nullptr, false, {});
}

// The source's round states written into the ledger of the folder; with
// `immigrated` (in imcPrepare), the confirmed immigration run cleanly on top.
void imcPrepareRoundStates(const std::string& folder) {
  MdCrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  ASSERT_FALSE(c.loadErr) << c.loadErr.text();
  Ledger& l = c.l;
  const LoadVoter voter = AddLoadVoter(l);
  (void)l.GetAccountsSnapshot(1);
  ImcSource s;
  ASSERT_NO_FATAL_FAILURE(writeSourceRoundStates(l, voter, s.root));
  l.storage.DeleteTxDelayed();
}

void imcPrepare(const std::string& folder, bool immigrated) {
  imcPrepareRoundStates(folder);
  if (!immigrated) return;
  MdCrashLedger again(folder, Ldb());
  ASSERT_TRUE(again.ok && !again.loadErr) << again.loadErr.text();
  Error e = imcConfirmed(again.l);
  ASSERT_FALSE(e) << e.text();
  (void)again.l.GetAccountsSnapshot(again.world.GetRound());
  again.l.storage.DeleteTxDelayed();
}

const bool regImcConfirmed =
    RegisterCrashWriter("ledger-immigrate", [](const std::string& folder, const util::storage::StorageFactory& f) {
      MdCrashLedger c(folder, f);
      if (!c.ok || c.loadErr) std::_Exit(4);
      if (imcConfirmed(c.l)) std::_Exit(5);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());  // the round's trie commit
      c.l.storage.DeleteTxDelayed();
    });

const bool regImcUnconfirmed =
    RegisterCrashWriter("ledger-immigrate-more", [](const std::string& folder, const util::storage::StorageFactory& f) {
      MdCrashLedger c(folder, f);
      if (!c.ok || c.loadErr) std::_Exit(4);
      if (imcUnconfirmed(c.l)) std::_Exit(5);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

// What the reopened ledger holds of the account: -2 when it does not load
// or holds a chain that does not read back linked; -1 when the account is
// not there; else its chain height, with its latest alive-flag state and
// whether it is pending.
struct ImcFound {
  TxHeight height = -2;
  OnOffState latest = AF_off;
  bool pending = false;
};

ImcFound imcRead(const std::string& folder) {
  ImcFound out;
  MdCrashLedger c(folder, Ldb());
  if (!c.ok || c.loadErr) return out;
  Ledger& l = c.l;
  std::vector<Address> pending;
  if (l.storage.afPendingAddrStorage.GetKeys(pending)) return out;
  out.pending = std::find(pending.begin(), pending.end(), kImcAccount) != pending.end();
  auto [a, found] = l.accounts.getRawAccount(kImcAccount);
  if (!found || !a) {
    out.height = -1;
    return out;
  }
  Digest prev{};
  for (TxHeight h = 0; h < a->getTxChainHeight(); ++h) {
    Result<TxPtr> tx = a->getTx(h, l.getAccountsStorage());
    if (!tx.ok() || !*tx || (*tx)->PrevLink != prev) return out;
    prev = LinkHash(**tx);
  }
  auto [i, ev] = a->aliveFlags.GetLatestEvent(true);
  (void)i;
  if (ev) out.latest = ev->On;
  out.height = a->getTxChainHeight();
  return out;
}

// Before: no account (a pending mark without its account is no
// immigration: finishing it answers "no account"); after: the three
// transactions, immigrating and pending.
CrashState imcConfirmedState(const std::string& folder) {
  const ImcFound f = imcRead(folder);
  if (f.height == -1) return CrashState::Before;
  if (f.height == 3 && f.latest == AF_immigrating && f.pending) return CrashState::After;
  return CrashState::Mixed;
}

// Before: the three transactions of the confirmed move; after: all five.
CrashState imcUnconfirmedState(const std::string& folder) {
  const ImcFound f = imcRead(folder);
  if (f.latest != AF_immigrating || !f.pending) return CrashState::Mixed;
  if (f.height == 3) return CrashState::Before;
  if (f.height == 5) return CrashState::After;
  return CrashState::Mixed;
}

TEST(LedgerCrash, ConfirmedImmigrationIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint(
      "ledger-immigrate", [](const std::string& folder) { imcPrepare(folder, false); }, imcConfirmedState);
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
  EXPECT_GT(r.after, 0);
}

TEST(LedgerCrash, UnconfirmedImmigrationIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint(
      "ledger-immigrate-more", [](const std::string& folder) { imcPrepare(folder, true); }, imcUnconfirmedState);
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
  EXPECT_GT(r.after, 0);
}

// ---------------------------------------------------------------------------
// Immigration of an account opened for this node's host: the account joins
// the node's held chain, which lives in a set of its own ("hold" beside the
// ledger's tables), with the key bind registered for its opening. Account N
// opens at round 3 with host H (alive here); its opening is proven at round
// 5 like the moves above.

const Address kImhHost = Addr(11);
const Address kImhAccount = Addr(12);

struct ImhKeys {
  types::FlexKeyPair owner, master;
  types::VKeyPair hostKey;
  types::KeyBindInfo keyBind;
};

const ImhKeys& imhKeys() {
  static const ImhKeys keys = [] {
    ImhKeys k;
    types::testutil::SeededReader r1(41), r2(42), r3(43);
    k.owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &r1);
    k.master = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &r2);
    k.hostKey = *types::GenerateValidationKey(&r3);
    k.keyBind.Mpkey = k.master.pk;
    k.keyBind.Sign = *k.master.sk.Sign(k.owner.pk.ToBytes());
    return k;
  }();
  return keys;
}

struct ImhSource : MovingAccountSource {
  ImhSource() : MovingAccountSource(kImhAccount, 3) {
    Ledger& l = src;
    AccountPtr a = acc;
    const ImhKeys& k = imhKeys();
    auto open = std::make_shared<types::TxOpenAccount>();
    open->Type = types::TX_OPEN_ACCOUNT;
    open->Round = 3;
    open->Addr = kImhAccount;
    open->Host = kImhHost;
    open->Key = k.owner.pk;
    open->KeyBindHash = k.keyBind.CalculateHash();
    open->Balance = types::CurrencyFromI64(50);
    const Digest h = *types::calculateTxHash(*open, false);
    *open->GetSignature() = *k.owner.sk.Sign(h);
    open->ClearHashCache();
    ChainBuilder b{*a, l.storage.accountsStorage};
    EXPECT_FALSE(b.Push(open));
    txs.push_back(open);
    for (RoundNum r = 1; r <= 5; ++r) {
      if (r == 3) {
        EXPECT_FALSE(l.accounts.updateAccount(a, r));
      }
      (void)l.accounts.GetAccountsSnapshot(r);
    }
    takeProof();
  }
  std::vector<TxPtr> txs;
};

// The held chain of the folder, loaded as at a start, then the ledger,
// loaded and made writable as MdCrashLedger does.
struct ImhCrashLedger {
  ImhCrashLedger(const std::string& folder, const util::storage::StorageFactory& f) {
    EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(5);
    world.Init();
    if (world.SetStorage(space->Factory(), memFolder.str() + "/w", false)) return;
    world.SetStorageWritable(true);
    if (world.InitShards(1, 1, nullptr)) return;
    world.SetRound(17);
    hold.Tag = world.Tag;
    hold.Init(&events);
    if (hold.SetStorage(f, folder + "/hold", false)) return;
    hold.SetStorageWritable(true);
    if (hold.LoadStorage()) return;
    hold.SetLocalShard(0);
    l.Tag = std::make_shared<const int64_t>(5);
    if (l.SetStorage(f, folder, false)) return;
    l.Init(&world, &hold);
    loadErr = l.ReadLedgerData();
    if (loadErr) l.ClearLoadedData();
    l.SetStorageWritable(true);
    ok = true;
  }
  ~ImhCrashLedger() {
    l.CloseStorage();
    hold.CloseStorage();
  }
  ImhCrashLedger(const ImhCrashLedger&) = delete;
  ImhCrashLedger& operator=(const ImhCrashLedger&) = delete;
  // The folders of the stores in memory (their sets make them).
  util::testsupport::TempFolder memFolder{"md-crash-mem"};
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  WorldInfo world;
  LedgerEventLog events;
  HoldTxChain hold;
  Ledger l;
  Error loadErr;
  bool ok = false;
};

// The round states of imcPrepareRoundStates against N's source, the host
// alive in the ledger, and in the held chain the host with the key bind
// registered for N's opening.
void imhPrepare(const std::string& folder) {
  ImhCrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  ASSERT_FALSE(c.loadErr) << c.loadErr.text();
  Ledger& l = c.l;
  const ImhKeys& k = imhKeys();
  ASSERT_FALSE(c.hold.SetHostAccount(kImhHost, k.hostKey.sk, k.hostKey.pk));
  ASSERT_TRUE(c.hold.RegisterOpenAccountKeyBind(kImhAccount, k.keyBind));
  OpenTestAccount(l, kImhHost, 1);
  const LoadVoter voter = AddLoadVoter(l);
  (void)l.GetAccountsSnapshot(1);
  ImhSource s;
  ASSERT_NO_FATAL_FAILURE(writeSourceRoundStates(l, voter, s.root));
  l.storage.DeleteTxDelayed();
}

Error imhConfirmed(Ledger& l) { return confirmedImmigrationFrom<ImhSource>(l); }

const bool regImhConfirmed =
    RegisterCrashWriter("ledger-immigrate-held", [](const std::string& folder, const util::storage::StorageFactory& f) {
      ImhCrashLedger c(folder, f);
      if (!c.ok || c.loadErr) std::_Exit(4);
      if (Error e = imhConfirmed(c.l)) {
        std::fprintf(stderr, "immigration failed: %s\n", e.text().c_str());
        std::_Exit(5);
      }
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

// Before: neither the ledger nor the held chain has N, and its opening's
// key bind is still registered. After: the ledger holds N's opening,
// immigrating and pending, and the held chain holds N with that key bind,
// no longer registered for an opening.
CrashState imhState(const std::string& folder) {
  ImhCrashLedger c(folder, Ldb());
  if (!c.ok || c.loadErr) return CrashState::Mixed;
  Ledger& l = c.l;
  const Digest kbHash = imhKeys().keyBind.CalculateHash();
  auto [held, hasKeyBind] = c.hold.HasAccount(kImhAccount);
  const bool registered = c.hold.GetOpenAccountKeyBind(kImhAccount, kbHash) != nullptr;
  std::vector<Address> pending;
  if (l.storage.afPendingAddrStorage.GetKeys(pending)) return CrashState::Mixed;
  const bool isPending = std::find(pending.begin(), pending.end(), kImhAccount) != pending.end();
  auto [a, found] = l.accounts.getRawAccount(kImhAccount);
  if (!found || !a) return !held && registered ? CrashState::Before : CrashState::Mixed;
  const AliveFlagEvent* ev = a->aliveFlags.GetLatestEvent(true).second;
  if (a->getTxChainHeight() != 1 || !ev || ev->On != AF_immigrating || !isPending) return CrashState::Mixed;
  if (!held || !hasKeyBind || registered) return CrashState::Mixed;
  Result<std::shared_ptr<types::KeyBindInfo>> kb = c.hold.GetAccountKeyBindInfo(kImhAccount);
  if (!kb.ok() || !*kb || (*kb)->CalculateHash() != kbHash) return CrashState::Mixed;
  return CrashState::After;
}

TEST(LedgerCrash, ConfirmedImmigrationIntoTheHeldChainIsWhollyThereOrAbsentInBoth) {
  KillPointReport r = ForEachKillPoint("ledger-immigrate-held", imhPrepare, imhState);
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
  EXPECT_GT(r.after, 0);
}

}  // namespace
}  // namespace qc::ledger::testing
