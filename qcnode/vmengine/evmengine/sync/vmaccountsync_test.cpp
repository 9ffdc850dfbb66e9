/*
 * Drives the accounts sync between two engines on an in-memory bus, one of which holds the goal's
 * round states but not its accounts. The fixture first runs the same activity on both ledgers,
 * then hands the lagging one the missing round states; each test starts the accounts element there
 * and pumps packets until the exchange has ended. The tests compare accounts root, latest executed
 * link, waiting transactions and the element's scheduling with what they were before, for true,
 * forged and absent answers. A last part stores a reply in a folder, lets a separate writer
 * process apply it, and checks that a reopened ledger shows the old state or the new one, never a
 * mix.
 */
#include "vmengine/evmengine/sync/vmaccountsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/sync/vmaccountsync_test.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;
namespace vt = vmledger::testing;
namespace vp = vmprotocol;
using network::kSec;

// A waiting transaction of the answering engine's receive list.
types::TxPtr asWaitingTx() {
  types::TxPtr t = lt::MakeTx(1, lt::Dig(0x33), 5, vt::ContractAddr(2));
  // Round 15, the value SetUp leaves in both last-round variables, thus one past the goal.
  t->Round = AsGoalRound + 1;
  return t;
}

// Two engines whose packets reach each other through their nodes' carriers:
// A has run rounds 1..13 of contract activity, B the same rounds up to 4 and
// then took A's round states, so that B's goal (round 14) is validated but
// its accounts are those of round 5.
struct AccountsSyncPeers : ::testing::Test {
  engine::TestFtBus net;
  network::BusCluster& c = net.c;
  engine::EngineUnderTest a, b;
  // The ledgers keep pointers to these two. They are declared after the engines and so are
  // destroyed before them, which is why TearDown has to take the pointers back.
  types::RoundNum lastA = 0, lastB = 0;
  // Each packet with the engine that is to receive it. Queuing instead of delivering in the
  // carrier keeps a receiver from running inside the sender's call.
  std::deque<std::pair<engine::Context*, Bytes>> carried;
  std::shared_ptr<VmAccountsSync> syncA, syncB;
  types::TxPtr waiting = asWaitingTx();

  void SetUp() override {
    ::qc::ledger::store::EnableStorage(true);  // the ledgers keep their tables (in memory)
    a.realSync = b.realSync = true;
    a.dbFolder = a.Folder("a");
    b.dbFolder = b.Folder("b");
    b.tag = 2;
    a.Make(&net.Add(), 10, nullptr, lt::Addr(1));
    b.Make(&net.Add(), 10, nullptr, lt::Addr(2));
    // A fatal assertion inside Make leaves only Make, so without this check the lines below would
    // dereference an engine that was not made.
    if (HasFatalFailure()) return;
    a.node.carry = [this](const types::Address&, const Bytes& d) { carried.emplace_back(b.ct.get(), d); };
    b.node.carry = [this](const types::Address&, const Bytes& d) { carried.emplace_back(a.ct.get(), d); };
    for (engine::EngineUnderTest* e : {&a, &b}) {
      vt::DefaultVoters().Bind(e->ct->Ledger());
      // Drops whatever elements are pending after creation, so that the exchange a test sees is
      // the one it asked for.
      sync(*e).ClearPendingSyncElements();
    }
    A().SetLastRoundPtr(&lastA);
    B().SetLastRoundPtr(&lastB);
    // Keyed by the round of the state, which is one past the activity it closes: rounds 1 to 13
    // give states for rounds 2 to 14, with heights 1 to 13.
    std::map<types::RoundNum, vmledger::VmRoundState> agreed;
    AsRunActivity(A(), lastA, 1, AsGoalRound, nullptr, &agreed);
    // B closes its rounds with A's states, which fit because its activity is the same so far. In
    // the rounds 5 to 13 that it skips, each of the contracts 1 to 3 is called three times
    // (contract 3 in rounds 5, 8 and 11), and contract 4 is opened in round 7.
    AsRunActivity(B(), lastB, 1, AsBehindRound, &agreed);
    // The states B has not pushed: it ends at height 4, so heights 5 to 13 are collected, in
    // ascending order because the map is sorted by round.
    std::vector<vmledger::VmRoundState> above;
    for (const auto& [r, rs] : agreed)
      if (rs.Core.Height > B().GetLatestBlockHeight()) above.push_back(rs);
    ASSERT_GT(B().RestoreRoundStateChain(above, nullptr), 0u);
    lastA = lastB = AsGoalRound + 1;
    // Done on A alone, so that the link of the latest executed transaction differs between the
    // engines until a reply brings it over.
    AsMarkLatestExecuted(A(), vt::ContractAddr(4));
    TxList l;
    l.Map[lt::Addr(7)] = {waiting};
    ASSERT_FALSE(a.ct->RecvTxList().Merge(l, nullptr));
    syncA = bindAccountsSync(*a.ct, sync(a));
    syncB = bindAccountsSync(*b.ct, sync(b));
  }
  // Runs even when SetUp stopped early, hence the check for an engine that was never made.
  void TearDown() override {
    for (engine::EngineUnderTest* e : {&a, &b})
      if (e->ct) e->ct->Ledger().SetLastRoundPtr(nullptr);
  }
  vmledger::VmLedger& A() { return a.ct->Ledger(); }
  vmledger::VmLedger& B() { return b.ct->Ledger(); }
  // Needs an engine that was made and whose sync context is a VmEngineSyncContext; the cast's
  // result is not checked.
  static VmEngineSyncContext& sync(engine::EngineUnderTest& e) { return *dynamic_cast<VmEngineSyncContext*>(e.ct->SyncContext()); }
  // Delivers the carried packets and what the bus holds, for more steps than
  // an exchange takes.
  void pump() {
    for (int i = 0; i < 12; ++i) {
      while (!carried.empty()) {
        // Copied out, because the element is popped before delivery, and delivery may queue
        // further packets. Those are taken by the same loop before the bus gets its next step.
        auto [to, data] = carried.front();
        carried.pop_front();
        to->OnReceiveVmBroadcast(data);
      }
      c.Settle(1);
    }
    // A packet still queued here would mean that the step limit cut the exchange short.
    EXPECT_TRUE(carried.empty());
  }
  // Runs B's element 4 and the exchange it starts.
  void runAccountsElement() {
    sync(b).SetSyncElements(vp::vseAccounts);
    sync(b).ProcessPendingSyncElements();
    pump();
  }
  // B's waiting transactions, by (owner, height).
  std::set<std::pair<types::Address, types::TxHeight>> waitingAtB() {
    std::set<std::pair<types::Address, types::TxHeight>> out;
    for (const auto& [o, txs] : b.ct->RecvTxList().GetSnapshot().Map)
      for (const auto& t : txs) out.emplace(o, t->Height);
    return out;
  }
};

TEST_F(AccountsSyncPeers, GoodDiffBringsTheAccountsToTheGoal) {
  // Both differences must exist beforehand, or the equalities after the exchange would hold
  // without any sync.
  ASSERT_NE(AsRootAt(B(), AsGoalRound), AsRootAt(A(), AsGoalRound));
  ASSERT_NE(B().GetLatestExecutedTxLink(), A().GetLatestExecutedTxLink());
  runAccountsElement();
  EXPECT_EQ(AsRootAt(B(), AsGoalRound), AsRootAt(A(), AsGoalRound));
  // The result is an error, so false means that the accounts were found to match the goal.
  EXPECT_FALSE(B().InspectSyncedAccounts(AsGoalRound));
  EXPECT_EQ(B().GetLatestExecutedTxLink(), A().GetLatestExecutedTxLink());
  EXPECT_EQ(waitingAtB(), (std::set<std::pair<types::Address, types::TxHeight>>{{lt::Addr(7), 1}}));
  // the records B received count as executed until their timeouts
  EXPECT_FALSE(b.ct->ExecutedTxList().empty());
  // Neither running nor scheduled again: the element finished rather than being put off for
  // another try.
  EXPECT_NE(sync(b).GetRunningSyncElement(), vp::vseAccounts);
  EXPECT_FALSE(sync(b).IsSyncScheduled(vp::vseAccounts));
  EXPECT_EQ(syncB->ledgerSyncExpireCount(), 0);

  // Once the accounts match, the element finishes without asking.
  runAccountsElement();
  EXPECT_TRUE(carried.empty());
  EXPECT_FALSE(sync(b).IsSyncScheduled(vp::vseAccounts));
}

// A peer that answers with its true difference damaged by `forge`.
struct ForgingPeer {
  // The installed handler captures this object, so it must live for as long as a request can reach
  // the handler. In the forging test every pass installs its own before B asks.
  AccountsSyncPeers& t;
  std::function<void(msgReplyAccountsSync&)> forge;
  void install() {
    engine::Context* ct = t.a.ct.get();
    ct->Net().SetQueryHandler(
        VMSG_REQUEST_ACCOUNTS_SYNC, types::TimeDuration(VmAccountsSyncExpire), 0, false,
        [this, ct](const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) -> Error {
          msgRequestAccountsSync req;
          types::BytesReader r(m);
          auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, req);
          if (err) return err;
          // The answer takes two steps. The request brings the goal's hash and the asker's key,
          // and the histogram arrives only in the detail handed to this continuation. The request
          // is captured by value because it is a local of the outer handler.
          return ct->Net().ReplyFasttrack(
              peer, reqData, t.a.node.keys.pk, req.senderVKey, key,
              [this, ct, req](ByteView detail, network::WaitEvent, const vp::ResponsePtr& resp) -> Error {
                msgRequestAccountsSyncDetail d;
                types::BytesReader dr(detail);
                if (Error e = d.Unmarshal(dr)) return e;
                auto diff = ct->Ledger().GenerateAccountsHistogramDiff(d.info, req.hashRound);
                if (!diff.ok()) return diff.error();
                msgReplyAccountsSync rep;
                rep.info = std::move(*diff);
                rep.recvTx = ct->RecvTxList().GetSnapshot();
                rep.latestExecutedTxLink = ct->Ledger().GetLatestExecutedTxLink();
                // Called last, on an otherwise true reply, so that a refusal can only be due to
                // the damage done here.
                forge(rep);
                return resp->SendResponse(Error{}, &rep, nullptr, nullptr);
              });
        });
  }
};

TEST_F(AccountsSyncPeers, ForgedDiffChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(msgReplyAccountsSync&)> forge;
    bool askAgain;  // the element is scheduled again (the diff did not apply)
  };
  const Case cases[] = {
      {"records of one account under another",
       [](msgReplyAccountsSync& r) {
         // The swap needs two entries. Both stay intact in themselves and are merely attributed to
         // each other's account.
         ASSERT_GE(r.info.moreTxInfo.size(), 2u);
         std::swap(r.info.moreTxInfo[0].addrIndex, r.info.moreTxInfo[1].addrIndex);
       },
       true},
      {"an account index outside both tables",
       [](msgReplyAccountsSync& r) {
         ASSERT_FALSE(r.info.moreTxInfo.empty());
         r.info.moreTxInfo[0].addrIndex = 30000;
       },
       true},
      {"the newest records left out",
       [](msgReplyAccountsSync& r) {
         // Entries with a single record are left alone, so none becomes empty; the others lose
         // their last record.
         for (auto& m : r.info.moreTxInfo)
           if (m.txs.size() > 1) m.txs.pop_back();
       },
       true},
      // Applies whole, but the accounts are not the goal's: a critical error,
      // and the check at completion finds the accounts again.
      {"an account the goal holds left out",
       [](msgReplyAccountsSync& r) {
         auto& m = r.info.moreTxInfo;
         const size_t before = m.size();
         m.erase(std::remove_if(m.begin(), m.end(), [](const vmledger::ahdTxDiffInfo& i) { return i.addrIndex < 0; }),
                 m.end());
         // Makes sure that an entry with a negative index was there to remove, as the reply would
         // otherwise still be the true one.
         ASSERT_LT(m.size(), before);
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ForgingPeer peer{*this, k.forge};
    peer.install();
    const auto tables = vt::DumpTables(B().storage);
    // Two empty dumps would also compare equal, so the table must hold something for the
    // comparison below to mean anything.
    ASSERT_FALSE(tables.at("tx").empty());
    const types::Digest root = AsRootAt(B(), AsGoalRound);
    const types::RefTxInfo latest = B().GetLatestExecutedTxLink();
    const size_t executed = b.ct->ExecutedTxList().size();
    runAccountsElement();
    EXPECT_EQ(vt::DumpTables(B().storage), tables);
    EXPECT_EQ(AsRootAt(B(), AsGoalRound), root);
    EXPECT_EQ(B().GetLatestExecutedTxLink(), latest);
    EXPECT_TRUE(waitingAtB().empty());
    EXPECT_EQ(b.ct->ExecutedTxList().size(), executed);
    EXPECT_NE(sync(b).GetRunningSyncElement(), vp::vseAccounts);
    EXPECT_EQ(sync(b).IsSyncScheduled(vp::vseAccounts), k.askAgain);
    // Removes the retry that the cases with askAgain leave scheduled, so that the next case starts
    // from the same state.
    sync(b).ClearPendingSyncElements();
  }
  // The true answer is still taken afterwards.
  bindAccountsSync(*a.ct, sync(a));
  runAccountsElement();
  EXPECT_EQ(AsRootAt(B(), AsGoalRound), AsRootAt(A(), AsGoalRound));
}

TEST_F(AccountsSyncPeers, ForgedReplyRecordsAreRefused) {
  // What a peer might send in place of the reply: nothing of it may be
  // taken, and no count may allocate beyond the bytes.
  msgReplyAccountsSync good;
  good.latestExecutedTxLink = A().GetLatestExecutedTxLink();
  good.recvTx = a.ct->RecvTxList().GetSnapshot();
  const Bytes bytes = engine::TestWrite(good);
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes hugeCounts = bytes;
  // The count is two bytes wide, so 0xFF in both gives 65535, while the reply carries no address
  // at all.
  hugeCounts[4] = hugeCounts[5] = 0xFF;  // new addresses: 65535
  msgReplyAccountsSync noWaiting;
  Bytes hugeTxList = engine::TestWrite(noWaiting);
  // The sizes fix the offsets used here: bytes 0 to 11 are the core, 12 to 47 the reference, and
  // 48 and 49 the list's count. The cut at 6 therefore falls in the core and the cut at 20 in the
  // reference.
  ASSERT_EQ(hugeTxList.size(), 12u + 36u + 2u);  // core, reference, empty list
  hugeTxList[48] = hugeTxList[49] = 0xFF;         // accounts: 65535
  const Case cases[] = {
      {"cut in the difference", Bytes(bytes.begin(), bytes.begin() + 6)},
      {"cut in the reference", Bytes(bytes.begin(), bytes.begin() + 20)},
      {"counts beyond the bytes", hugeCounts},
      {"list counts beyond the bytes", hugeTxList},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    msgReplyAccountsSync rep;
    types::BytesReader r(k.data);
    EXPECT_TRUE(rep.Unmarshal(r));
  }
  msgReplyAccountsSync back;
  types::BytesReader r(bytes);
  // The counterpart to the refusals: the undamaged bytes are read without error and written back
  // identically.
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.latestExecutedTxLink, good.latestExecutedTxLink);
  EXPECT_EQ(engine::TestWrite(back), bytes);
}

TEST_F(AccountsSyncPeers, AnswererDeclinesWhatItCannotMatch) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a goal hash the answerer does not hold",
       [this] {
         vmledger::VmRoundState goal = *B().GetLatestValidatedRoundState();
         // One flipped bit in a copy of B's own goal is enough for A not to find the hash.
         goal.Core.Hash[0] ^= 1;
         sync(b).setGoalRsInfo(goal, true);
       }},
      {"an answerer without a host", [this] { a.node.host.reset(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange();
    const types::Digest root = AsRootAt(B(), AsGoalRound);
    runAccountsElement();
    // Declining sends B nothing it could act on, so the element stays running until its request
    // expires.
    EXPECT_EQ(sync(b).GetRunningSyncElement(), vp::vseAccounts) << "waits for an answer";
    // Moves the bus on by 45 seconds in steps of one, long enough for the expiry counted below.
    c.Run(45 * kSec, kSec);
    pump();
    EXPECT_EQ(syncB->ledgerSyncExpireCount(), 1);
    EXPECT_NE(sync(b).GetRunningSyncElement(), vp::vseAccounts);
    EXPECT_TRUE(sync(b).IsSyncScheduled(vp::vseAccounts)) << "asked again";
    EXPECT_EQ(AsRootAt(B(), AsGoalRound), root);
    sync(b).ClearPendingSyncElements();
    // Undoes both arrangements, whichever case ran: the altered goal here, A's host next, and then
    // the expiry count, which must start at 0 for the next case to expect 1.
    sync(b).clearGoal();
    a.node.host = lt::Addr(1);
    syncB->ledgerSyncExpireCount() = 0;
  }
}

// ---------------------------------------------------------------- crash

// The folder holds B's ledger (behind, with A's round states) and A's reply
// to B's histogram ("reply.bin"); the writer (another process) applies it.
std::string asReplyFile(const std::string& folder) { return folder + "/reply.bin"; }

// The two states a reopen may find (set by the preparation, in this process).
struct asCrashExpect {
  types::Digest rootBefore{}, rootAfter{};
  types::RefTxInfo latestBefore{}, latestAfter{};
};
asCrashExpect& asExpected() {
  static asCrashExpect e;
  return e;
}

// Builds the same two ledgers as the fixture, but without engines or network. The peer lives in a
// temporary folder and serves only to produce the reply and the expected final state.
void asPrepare(const std::string& folder) {
  lt::TempDir peerDir;
  vt::LedgerOn peer(peerDir.path);
  std::map<types::RoundNum, vmledger::VmRoundState> agreed;
  AsRunActivity(*peer.ledger, peer.last, 1, AsGoalRound, nullptr, &agreed);
  AsMarkLatestExecuted(*peer.ledger, vt::ContractAddr(4));
  vt::LedgerOn on(folder, lt::Ldb(), true);
  AsRunActivity(*on.ledger, on.last, 1, AsBehindRound, &agreed);
  std::vector<vmledger::VmRoundState> above;
  for (const auto& [r, rs] : agreed)
    if (rs.Core.Height > on.ledger->GetLatestBlockHeight()) above.push_back(rs);
  ASSERT_GT(on.ledger->RestoreRoundStateChain(above, nullptr), 0u);
  on.last = peer.last = AsGoalRound + 1;
  // Taken after the round states are restored, because the writer builds its own histogram from
  // the reopened folder in that state and the reply has to fit it.
  auto histo = on.ledger->GenerateCurrentAccountHistogram(AsGoalRound);
  ASSERT_TRUE(histo.ok());
  auto diff = peer.ledger->GenerateAccountsHistogramDiff(*histo, AsGoalRound);
  ASSERT_TRUE(diff.ok()) << diff.error().text();
  msgReplyAccountsSync rep;
  rep.info = std::move(*diff);
  rep.latestExecutedTxLink = peer.ledger->GetLatestExecutedTxLink();
  engine::TestWriteFile(asReplyFile(folder), engine::TestWrite(rep));
  // Filled by position: the roots before and after, then the links before and after. The states
  // before are the lagging ledger's, those after the peer's.
  asExpected() = {AsRootAt(*on.ledger, AsGoalRound), AsRootAt(*peer.ledger, AsGoalRound),
                  on.ledger->GetLatestExecutedTxLink(), rep.latestExecutedTxLink};
}

// Reads the folder's ledger as a restarting engine would (with the voters of
// its round states). Behind its round states, the read loads everything and
// reports that the accounts do not match the latest one.
void asReadBack(vmledger::VmLedger& l) {
  Error verdict;
  Error err = l.ReadLedgerData(vt::DefaultVoters().Lookup(), [&](Error e) { verdict = e; });
  // An error of the read itself takes precedence over the verdict on the accounts. Either may only
  // be the hash mismatch, which is normal before the reply is applied; anything else fails.
  if (!err) err = verdict;
  if (err) {
    ASSERT_EQ(err, vmledger::ErrStateHashMismatched);
  }
}

// Registered while static variables are initialized, under the name the test below passes to
// ForEachKillPoint; the two strings must agree. Each step that fails exits with its own code, from
// 4 to 8, so the code tells which one it was.
[[maybe_unused]] const bool asRegCrash = lt::RegisterCrashWriter(
    "vm-accounts-sync-apply", [](const std::string& folder, const util::storage::StorageFactory& f) {
      network::BusCluster c;
      engine::ScriptedNodeVm node;
      node.host = lt::Addr(2);
      auto made = engine::MakeVmEngine(engine::FolderEngineArgs(&c.Add(0, 1), folder, f));
      if (!made.ok()) std::_Exit(4);
      engine::Context& ct = **made;
      const VmeConfig cfg;
      if (ct.Init(&node, engine::TestEngineId(), false, true, &cfg)) std::_Exit(5);
      types::RoundNum last = AsGoalRound + 1;
      ct.Ledger().SetLastRoundPtr(&last);
      vt::DefaultVoters().Bind(ct.Ledger());
      asReadBack(ct.Ledger());
      msgReplyAccountsSync rep;
      const Bytes bytes = engine::TestReadFile(asReplyFile(folder));
      types::BytesReader r(bytes);
      if (rep.Unmarshal(r)) std::_Exit(6);
      auto histo = ct.Ledger().GenerateCurrentAccountHistogram(AsGoalRound);
      if (!histo.ok()) std::_Exit(7);
      VmEngineSyncContext sc;
      sc.Init(&ct, false);
      VmAccountsSync as(&ct, &sc);
      // Applies the stored reply directly, with no exchange, against the histogram just built from
      // the folder.
      VmAccountsSyncDoneResult res = as.applyReply(AsGoalRound, *histo, rep);
      if (res.ResyncNeeded || ct.Ledger().InspectSyncedAccounts(AsGoalRound)) std::_Exit(8);
      // The ledger outlives the local variable it points to, so the pointer is taken back before
      // the storage is closed.
      ct.Ledger().SetLastRoundPtr(nullptr);
      ct.Ledger().CloseStorage();
    });

TEST(VmAccountsSyncCrash, StagedApplyReopensBeforeOrAfter) {
  lt::KillPointReport r = lt::ForEachKillPoint("vm-accounts-sync-apply", asPrepare, [](const std::string& folder) {
    vt::LedgerOn on(folder);
    on.last = AsGoalRound + 1;
    asReadBack(*on.ledger);
    const types::Digest root = AsRootAt(*on.ledger, AsGoalRound);
    const types::RefTxInfo latest = on.ledger->GetLatestExecutedTxLink();
    const asCrashExpect& x = asExpected();
    // Root and link must come from the same side. A new root with the old link, for instance,
    // matches neither line and counts as Mixed.
    if (root == x.rootBefore && latest == x.latestBefore) return lt::CrashState::Before;
    if (root == x.rootAfter && latest == x.latestAfter) return lt::CrashState::After;
    return lt::CrashState::Mixed;
  });
  engine::ExpectBeforeAndAfter(r);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::sync
