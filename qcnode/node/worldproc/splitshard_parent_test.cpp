// The parent shard splits its own accounts over a real shard ledger on
// LevelDB: the groups that the split plane puts on the new shard's side are
// marked as leaving and lose their transactions after the split round, the
// directory hands their working shard to the new shard, and once the passing
// states end they are gone from the parent's account trie; a process killed
// at any store write of the split reopens to a ledger on which the split,
// tried again, ends exactly as an uninterrupted one.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/ledger.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/world/splitdata.h"
#include "ledger/world/worldinfo.h"
#include "node/worldproc/splitshard.h"
#include "node/worldproc/worldharness_test.h"
#include "node/worldproc/worldsync_test.h"

namespace qc::node::worldproc {
namespace {

namespace lt = ledger::testing;

constexpr RoundNum kPspSplitRound = 17;
constexpr RoundNum kPspPivotRound = 9;
constexpr RoundNum kPspWorldRound = 23;
constexpr RoundNum kPspPassedRound = 18;  // the round the passing states end
constexpr uint8_t kPspTrial = 1;
constexpr int kPspGroups = 4;
constexpr int64_t kPspTag = 5;

// Groups as few as these split (each side needs one).
struct pspMinNodes : lt::ScopedSetting<int64_t> {
  pspMinNodes() : lt::ScopedSetting<int64_t>(ledger::world::MIN_NODES_PER_SHARD, 1) {}
};

const util::bigmath::Point4& pspPlane() {
  static const util::bigmath::Point4 p{1, 0, 0, 0};
  return p;
}

// A representative (Addr(i + 1)) with one delegator (Addr(i + 101)); its
// side is the split plane's; every second group also sends after the split
// round.
struct pspGroup {
  Address rep{}, del{};
  bool toChild = false;
  bool late = false;
};

std::vector<pspGroup> pspLayout() {
  std::vector<pspGroup> out;
  for (int i = 0; i < kPspGroups; ++i) {
    pspGroup g;
    g.rep = lt::Addr(static_cast<uint8_t>(i + 1));
    g.del = lt::Addr(static_cast<uint8_t>(i + 101));
    g.toChild = ledger::world::IsOnNewHemisphereOfSphere(g.rep, kPspTrial, pspPlane()).first;
    g.late = i % 2 == 0;
    out.push_back(g);
  }
  return out;
}

// The split instructions of the parent's epoch (the shard's incentive
// record of round 9 and the pivot state of round 9 with its branch table).
void pspSplitIncentive(ledger::roundstate::IncentiveInfo& inc) {
  inc.SplitShard = true;
  inc.SplitPlane = std::make_shared<util::bigmath::Point4>(pspPlane());
  inc.SplitTrial = kPspTrial;
}

// The world view as the parent's node holds it when the split reaches its
// ledger: shard 0's round states 1 to 22 and the new shard 1; in memory,
// the same in every process.
struct pspWorld {
  pspWorld() : mem(2, kPspWorldRound) {
    EXPECT_FALSE(mem.world.RestoreShardRS(
        0, testing::WsShardHistory(22, [](RoundNum r) { return testing::WsDig(r); }, pspSplitIncentive), true,
        nullptr));
    mem.world.SetRound(kPspWorldRound);
  }
  wtest::MemWorld mem;
};

// The parent's ledger on its folder, opened as the node opens it, with the
// epoch's split instructions.
struct pspLedger {
  pspLedger(ledger::world::WorldInfo& w, const std::string& folder, const util::storage::StorageFactory& f) {
    l = std::make_shared<ledger::Ledger>();
    l->Tag = std::make_shared<const int64_t>(kPspTag);
    if (l->SetStorage(f, folder, false)) return;
    l->Init(&w, nullptr);
    l->SetShard(0);
    l->SetStorageWritable(true);
    if (l->ReadLedgerData()) return;
    auto pivot = std::make_shared<ledger::account::PivotState>();
    pivot->round = kPspPivotRound;
    pivot->checkRound = kPspPivotRound + 1;
    pivot->branchTable = ledger::account::PivotTable{};
    for (const pspGroup& g : pspLayout()) {
      auto info = std::make_shared<ledger::account::PivotSummaryInfo>();
      info->Round = kPspPivotRound;
      info->VoteRepresentative = g.rep;
      info->VoteCredit = 1;
      pivot->InsertPivotInfo(g.rep, info);
    }
    auto inc = std::make_shared<ledger::roundstate::IncentiveInfo>();
    inc->Round = kPspPivotRound;
    inc->EndRound = kPspPivotRound;
    pspSplitIncentive(*inc);
    l->epochs.epstate.pivotStates = {pivot};
    l->epochs.epstate.incentives = {inc};
    ok = true;
  }
  ~pspLedger() { l->CloseStorage(); }
  pspLedger(const pspLedger&) = delete;
  pspLedger& operator=(const pspLedger&) = delete;
  LedgerPtr l;
  bool ok = false;
};

// The node of the parent shard whose host represents the first group that
// stays.
struct pspNode {
  explicit pspNode(pspLedger& led, ledger::world::WorldInfo& w) {
    node.world = &w;
    node.shard = 0;
    node.local = led.l;
    for (const pspGroup& g : pspLayout())
      if (!g.toChild) {
        node.host = g.rep;
        break;
      }
    ctx.Tag = &tag;
    ctx.Init(&node);
  }
  wtest::FakeNodeW node;
  int64_t tag = kPspTag;
  WorldContext ctx;
};

// The accounts before the split: each opened at round 2 (representatives on
// their own, delegators under theirs), sending at round 12 and, for the late
// groups, at round 19; each with its directory entry in shard 0; the account
// trie committed up to the world round.
void pspPrepare(const std::string& folder) {
  ledger::store::EnableStorage(true);
  pspWorld world;
  pspLedger led(world.mem.world, folder, lt::Ldb());
  ASSERT_TRUE(led.ok);
  ledger::Ledger& l = *led.l;
  int64_t balance = 1000;
  for (const pspGroup& g : pspLayout()) {
    for (const Address& a : {g.rep, g.del}) {
      ledger::account::AccountPtr acc = l.accounts.createAccount(a).first;
      ASSERT_TRUE(acc);
      acc->aliveFlags.SetAtPos(ledger::account::AF_on, 1, false);
      lt::ChainBuilder b{*acc, l.storage.accountsStorage};
      b.Open(2, g.rep, balance);
      b.Transfer(12, balance - 1);
      if (g.late) b.Transfer(19, balance - 2);
      ASSERT_FALSE(l.accounts.updateAccount(acc, 2));
      ledger::directory::AccountDirKeyInfo key;
      key.Round = 2;
      key.Pkey = types::FlexPublicKey{};
      key.Pkey->alg = types::KeyAlgorithm_Ed25519;
      key.Pkey->v = types::Bytes(32, 0x11);
      key.Repr = g.rep;
      auto [keyed, keyErr] = l.GetDirectory().UpdateAccountDirKeyInfo(a, key, true, true);
      ASSERT_TRUE(keyed) << keyErr.text();
      ASSERT_FALSE(
          l.GetDirectory().UpdateAccountShard(a, 2, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION).second);
      balance += 10;
    }
  }
  ASSERT_TRUE(l.GetAccountsSnapshot(kPspWorldRound));
  l.storage.DeleteTxDelayed();
}

// The ledger part of the split at the parent: shard 0 into 0 and 1.
Error pspSplit(pspLedger& led, ledger::world::WorldInfo& w) {
  pspNode n(led, w);
  auto [changed, err] = adjustLedgerBySplitShard(n.ctx, kPspSplitRound, kPspPivotRound, 0, 1);
  if (err) return err;
  if (changed) return Error::Text("the host left the parent");
  (void)led.l->GetAccountsSnapshot(kPspWorldRound);  // the round's trie commit
  led.l->storage.DeleteTxDelayed();
  return {};
}

[[maybe_unused]] const bool regPspSplit = lt::RegisterCrashWriter(
    "parent-split", [](const std::string& folder, const util::storage::StorageFactory& f) {
      pspMinNodes minNodes;
      pspWorld world;
      pspLedger led(world.mem.world, folder, f);
      if (!led.ok) std::_Exit(4);
      if (pspSplit(led, world.mem.world)) std::_Exit(5);
    });

// What the ledger shows of the split.
struct pspSeen {
  int marked = 0;     // accounts whose latest alive flag is their side's split state at the split round
  int unmarked = 0;   // accounts still plainly on
  int trimmed = 0;    // leaving accounts without their transaction after the split round
  int moved = 0;      // directory entries of leaving accounts working in shard 1 from the split round
  int kept = 0;       // staying accounts with every transaction and their entry in shard 0
  bool record = false;  // the split's marks record is still stored
  Digest root{};      // the account trie's root at the world round
  bool operator==(const pspSeen&) const = default;
};

pspSeen pspLook(ledger::Ledger& l) {
  pspSeen s;
  s.record = l.storage.etcStorage.Read(ledger::directory::SplitMarksKey).ok();
  for (const pspGroup& g : pspLayout()) {
    for (const Address& a : {g.rep, g.del}) {
      ledger::account::AccountPtr acc = l.accounts.getRawAccount(a).first;
      if (!acc) continue;
      const auto& ev = acc->aliveFlags.Events();
      const ledger::account::OnOffState want =
          g.toChild ? ledger::account::AF_splitting1 : ledger::account::AF_splitting0;
      if (!ev.empty() && ev.back().Pos == kPspSplitRound && ev.back().On == want) ++s.marked;
      if (!ev.empty() && ev.back().On == ledger::account::AF_on) ++s.unmarked;
      const types::TxHeight height = acc->getTxChainHeight();
      auto [view, err] = l.GetDirectory().GetAccountDirectory(a, kPspSplitRound + 1, true, false);
      const ShardNum working = !err && view.shardInfo ? view.shardInfo->Shard : -1;
      if (g.toChild) {
        if (height == 2) ++s.trimmed;
        if (working == 1) ++s.moved;
      } else if (height == (g.late ? 3 : 2) && working == 0) {
        ++s.kept;
      }
    }
  }
  if (auto snap = l.GetAccountsSnapshot(kPspWorldRound)) s.root = snap->GetRootHash();
  return s;
}

int pspLeaving() {
  int n = 0;
  for (const pspGroup& g : pspLayout()) n += g.toChild ? 2 : 0;
  return n;
}

// An uninterrupted split on a fresh folder: what it leaves.
pspSeen pspCleanRun(const std::string& folder) {
  pspPrepare(folder);
  pspWorld world;
  pspLedger led(world.mem.world, folder, lt::Ldb());
  EXPECT_TRUE(led.ok);
  Error err = pspSplit(led, world.mem.world);
  EXPECT_FALSE(err) << err.text();
  return pspLook(*led.l);
}

TEST(ShardSplitParent, LeavingGroupsLeaveTheParentsLedger) {
  testing::WsStorageOn storage;
  lt::TempDir dir;
  pspMinNodes minNodes;
  const int leaving = pspLeaving();
  ASSERT_GT(leaving, 0) << "the plane sends some groups to the new shard";
  ASSERT_LT(leaving, 2 * kPspGroups) << "and keeps some";

  const pspSeen seen = pspCleanRun(dir.Sub("split"));
  EXPECT_EQ(seen.marked, 2 * kPspGroups);
  EXPECT_EQ(seen.trimmed, leaving);
  EXPECT_EQ(seen.moved, leaving);
  EXPECT_EQ(seen.kept, 2 * kPspGroups - leaving);
  EXPECT_FALSE(seen.record);

  // The passing states end: the leaving accounts are switched off in the
  // parent, the staying ones on.
  pspWorld world;
  pspLedger led(world.mem.world, dir.Sub("split"), lt::Ldb());
  ASSERT_TRUE(led.ok);
  ledger::Ledger& l = *led.l;
  for (const pspGroup& g : pspLayout())
    for (const Address& a : {g.rep, g.del})
      ASSERT_FALSE(
          l.AccountFinishAFPending(a, kPspPassedRound, g.toChild ? ledger::account::AF_off : ledger::account::AF_on));
  std::shared_ptr<ledger::account::AccountMPTSnapshot> after = l.GetAccountsSnapshot(kPspWorldRound);
  ASSERT_TRUE(after);
  for (const pspGroup& g : pspLayout()) {
    for (const Address& a : {g.rep, g.del}) {
      const std::optional<Digest> h = after->GetAccountHash(a);
      EXPECT_EQ(h.has_value() && *h != Digest{}, !g.toChild) << "a leaving account has no leaf left";
    }
  }

  // A fresh ledger with only the staying accounts, built alike, has the
  // same root: nothing of the leaving ones is left in the parent's trie.
  pspWorld world2;
  pspLedger fresh(world2.mem.world, dir.Sub("fresh"), lt::Ldb());
  ASSERT_TRUE(fresh.ok);
  int64_t balance = 1000;
  for (const pspGroup& g : pspLayout()) {
    for (const Address& a : {g.rep, g.del}) {
      const int64_t b0 = balance;
      balance += 10;
      if (g.toChild) continue;
      ledger::account::AccountPtr acc = fresh.l->accounts.createAccount(a).first;
      ASSERT_TRUE(acc);
      acc->aliveFlags.SetAtPos(ledger::account::AF_on, 1, false);
      lt::ChainBuilder b{*acc, fresh.l->storage.accountsStorage};
      b.Open(2, g.rep, b0);
      b.Transfer(12, b0 - 1);
      if (g.late) b.Transfer(19, b0 - 2);
      ASSERT_FALSE(fresh.l->accounts.updateAccount(acc, 2));
      for (auto [state, round] : {std::pair{ledger::account::AF_splitting0, kPspSplitRound},
                                  std::pair{ledger::account::AF_on, kPspPassedRound}}) {
        fresh.l->accounts.setAccountAliveFlagAtRound(acc, state, round);
        ASSERT_FALSE(fresh.l->accounts.updateAccount(acc, round));
      }
    }
  }
  std::shared_ptr<ledger::account::AccountMPTSnapshot> rebuilt = fresh.l->GetAccountsSnapshot(kPspWorldRound);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(after->GetRootHash(), rebuilt->GetRootHash());
  EXPECT_NE(after->GetRootHash(), seen.root) << "the leaving accounts were in the trie until they left";
}

// Killed before any store write of the split, the reopened ledger is as
// before it, or, the split tried again, exactly as after an uninterrupted
// split; killed at none, tried again, it stays so.
TEST(ShardSplitParent, EveryKillPointReopensToASplitThatATryAgainCompletes) {
  testing::WsStorageOn storage;
  lt::TempDir dir;
  pspMinNodes minNodes;
  const pspSeen whole = pspCleanRun(dir.Sub("reference"));
  pspSeen before;
  {
    pspPrepare(dir.Sub("before"));
    pspWorld world;
    pspLedger led(world.mem.world, dir.Sub("before"), lt::Ldb());
    ASSERT_TRUE(led.ok);
    before = pspLook(*led.l);
  }
  ASSERT_EQ(before.unmarked, 2 * kPspGroups);
  ASSERT_NE(before.root, whole.root);

  int retried = 0;
  lt::KillPointReport r = lt::ForEachKillPoint("parent-split", pspPrepare, [&](const std::string& folder) {
    pspWorld world;
    pspLedger led(world.mem.world, folder, lt::Ldb());
    if (!led.ok) return lt::CrashState::Mixed;
    const pspSeen s = pspLook(*led.l);
    if (s == before) return lt::CrashState::Before;
    if (Error err = pspSplit(led, world.mem.world)) {
      ADD_FAILURE() << "the split tried again: " << err.text();
      return lt::CrashState::Mixed;
    }
    ++retried;
    const pspSeen again = pspLook(*led.l);
    if (!(again == whole)) return lt::CrashState::Mixed;
    return lt::CrashState::After;
  });
  EXPECT_GT(r.writes, 4 * kPspGroups) << "the marks, the trimmed chains and the directory moves are written";
  EXPECT_EQ(r.killed, r.writes);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
  EXPECT_GT(retried, 0);
}

}  // namespace
}  // namespace qc::node::worldproc
