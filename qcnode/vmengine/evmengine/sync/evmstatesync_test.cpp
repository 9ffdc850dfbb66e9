// The state-trie sync over the engine's message layer: two engines on the
// in-memory bus, one serving its contract database and one syncing a state
// of a few hundred accounts with storage and code into an empty database;
// syncs that nobody answers end by their deadline or by a cancel, each with
// one outcome; outcome calls that queue again do not deadlock; the records
// of the query and its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "network/membus_ftnet_test.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/sync/contractsync.h"
#include "vmengine/evmengine/sync/evmstatesync.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync_test.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;
namespace sst = evm::sync::statesync::testing;
using std::chrono::milliseconds;

types::Digest stsDigestOf(const evm::common::Hash& h) {
  types::Digest d{};
  std::memcpy(d.data(), h.data(), d.size());
  return d;
}

// A made-up state: accounts, distinct storage tries, further accounts
// sharing one, slots per trie, distinct codes.
sst::StateSpec stsSpec(int accounts, int tries, int shared, int slots, int codes) {
  sst::StateSpec spec;
  spec.accounts = accounts;
  spec.storageTries = tries;
  spec.sharedStorage = shared;
  spec.slotsPerTrie = slots;
  spec.codes = codes;
  return spec;
}

// The outcomes one sync reported.
struct stsOutcomes {
  std::vector<bool> got;
  FnStateSyncReturn fn() {
    return [this](bool ok) { got.push_back(ok); };
  }
};

struct stsNode {
  std::unique_ptr<network::MemBusFtNet> ftnet;
  std::unique_ptr<network::NetFacade> facade;
  engine::EngineUnderTest e;
};

// Engines of one VM engine account on networks with fast tracks, whose
// channel is not open: queries and replies go by the node's carrier (queued
// here and delivered at the next tick), answers over the fast tracks.
struct StateTrieSyncOnBus : ::testing::Test {
  network::GossipOnNodeThread gossip;
  network::MemBus bus{network::kBusStart};
  std::vector<std::unique_ptr<stsNode>> n;
  std::vector<network::MemBus::Endpoint*> eps;
  network::MemBusFtCounts ftCounts;
  std::deque<std::pair<size_t, Bytes>> carried;
  std::vector<int> sentBy;  // packets each engine's node carried
  bool contractLog = false;

  void SetUp() override { contractLog = exec::Test_ContractLog.exchange(false); }
  void TearDown() override {
    n.clear();
    exec::Test_ContractLog.store(contractLog);
  }

  // An engine; with a database it serves that database as its contract
  // database.
  stsNode& add(uint8_t hostByte, std::shared_ptr<evm::ethdb::Database> served = nullptr, bool realSync = false) {
    auto x = std::make_unique<stsNode>();
    x->e.realSync = realSync;
    eps.push_back(bus.NewEndpoint());
    x->ftnet = std::make_unique<network::MemBusFtNet>(bus, eps, ftCounts, eps.back(), static_cast<int>(n.size()));
    x->facade = engine::TestFacade(x->ftnet.get(), static_cast<int>(n.size()) + 1);
    if (served) {
      x->e.realEvm = true;
      x->e.openContractDB = [served](const std::string&) -> Result<std::shared_ptr<evm::ethdb::Database>> {
        return served;
      };
    }
    x->e.Make(x->facade.get(), 4, nullptr, lt::Addr(hostByte));
    const size_t me = n.size();
    sentBy.push_back(0);
    x->e.node.carry = [this, me](const types::Address&, const Bytes& data) {
      ++sentBy[me];
      carried.emplace_back(me, data);
    };
    n.push_back(std::move(x));
    for (auto& a : n)
      for (auto& b : n) {
        a->e.node.runners.insert(*b->e.node.host);
        a->e.node.known[*b->e.node.host] = b->e.node.keys.pk;
      }
    return *n.back();
  }

  // One tick: the bus, the facades, the carried packets, every engine's
  // timer.
  void tick(int64_t advanceNs = 0) {
    bus.Advance(advanceNs);
    bus.Pump();
    for (auto& x : n) (void)x->facade->Process();
    for (size_t k = carried.size(); k > 0 && !carried.empty(); --k) {
      auto [from, data] = std::move(carried.front());
      carried.pop_front();
      for (size_t j = 0; j < n.size(); ++j)
        if (j != from) n[j]->e.ct->OnReceiveVmBroadcast(data);
    }
    for (auto& x : n) x->e.ct->OnTimer(0);
  }
  // Ticks until done() holds, at most maxTicks times (a millisecond apart).
  template <class Pred>
  bool tickUntil(Pred done, int64_t advanceNs = 0, int maxTicks = 60'000) {
    for (int i = 0; i < maxTicks; ++i) {
      tick(advanceNs);
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }
};

TEST_F(StateTrieSyncOnBus, SyncsAStateWithStorageAndCodeFromAnotherEngine) {
  auto src = evm::rawdb::NewMemoryDatabase();
  const sst::BuiltState st = sst::BuildState(*src, stsSpec(300, 40, 10, 12, 15));
  add(20, src);
  stsNode& b = add(21);
  auto dst = evm::rawdb::NewMemoryDatabase();
  stsOutcomes out;
  const types::Digest blockHash = lt::Dig(0x42);
  auto cancel = StateSyncOf(*b.e.ct)->SyncStateTrie(stsync::SyncCtx::Background(), blockHash, stsDigestOf(st.root), dst,
                                                   stsync::Clock::now() + std::chrono::minutes(5), out.fn());
  ASSERT_TRUE(cancel.ok()) << cancel.error().text();
  ASSERT_TRUE(tickUntil([&] { return !out.got.empty(); }));
  EXPECT_EQ(out.got, std::vector<bool>{true});
  EXPECT_EQ(sst::AccountEntries(*dst), sst::AccountEntries(*src));
  EXPECT_EQ(sst::StorageEntries(*dst), sst::StorageEntries(*src));
  auto rootNode = dst->Get(std::span<const uint8_t>(st.root.data(), st.root.size()));
  EXPECT_TRUE(rootNode.ok());
  for (const auto& h : st.codeHashes) EXPECT_TRUE(evm::rawdb::HasCode(*dst, h));
  // The one outcome stays one.
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(out.got.size(), 1u);
  EXPECT_EQ(StateSyncOf(*b.e.ct)->Running(), 0u);
  EXPECT_GT(StateSyncOf(*b.e.ct)->AnswersReceived(), 0u);
  (*cancel)();  // after the end: nothing
}

// Syncs nobody can serve: each ends with one false outcome, by its deadline
// or by the cancel of its element.
TEST_F(StateTrieSyncOnBus, UnservedSyncEndsOnceByDeadlineOrCancel) {
  auto src = evm::rawdb::NewMemoryDatabase();
  const sst::BuiltState st = sst::BuildState(*src, stsSpec(30, 3, 2, 4, 2));
  stsNode& a = add(20, src);
  stsNode& b = add(21);
  struct testCase {
    const char* name;
    bool otherRoot;     // a root the serving engine does not hold
    bool serverSyncs;   // the serving engine is catching up itself
    bool cancel;        // cancelled instead of waiting for the deadline
    bool expire;        // the clock runs: each exchange expires and is retried
  };
  const testCase cases[] = {
      {"root not held", true, false, false, false},
      {"server catching up", false, true, false, false},
      {"exchanges expire and are retried", true, false, false, true},
      {"cancelled", true, false, true, false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    a.e.sync->running = c.serverSyncs;
    types::Digest root = stsDigestOf(st.root);
    if (c.otherRoot) root[0] ^= 0xFF;
    auto dst = evm::rawdb::NewMemoryDatabase();
    stsOutcomes out;
    const auto deadline = stsync::Clock::now() + (c.cancel ? std::chrono::minutes(10) : std::chrono::milliseconds(300));
    auto cancel = StateSyncOf(*b.e.ct)->SyncStateTrie(stsync::SyncCtx::Background(), lt::Dig(1), root, dst, deadline,
                                                     out.fn());
    ASSERT_TRUE(cancel.ok()) << cancel.error().text();
    if (c.cancel) {
      for (int i = 0; i < 30; ++i) tick();
      EXPECT_TRUE(out.got.empty());
      StateSyncOf(*b.e.ct)->CancelAll();
    }
    const int sentBefore = sentBy[1];
    ASSERT_TRUE(tickUntil([&] { return !out.got.empty(); }, c.expire ? 11'000'000'000 : 0));
    if (c.expire) {
      EXPECT_GT(sentBy[1] - sentBefore, 1);  // a query per attempt
    }
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_EQ(out.got, std::vector<bool>{false});
    EXPECT_EQ(StateSyncOf(*b.e.ct)->Running(), 0u);
    EXPECT_TRUE(sst::AccountEntries(*dst).empty());
    EXPECT_EQ(StateSyncOf(*b.e.ct)->AnswersReceived(), 0u);
  }
  a.e.sync->running = false;
}

// An outcome call that queues another outcome and starts another sync
// (as a block sync that moves on does) runs without holding the queue's
// lock: nothing deadlocks, and what it queued comes at the next tick.
TEST_F(StateTrieSyncOnBus, OutcomeCallMayQueueAndStartAgain) {
  stsNode& b = add(21);
  StateTrieSync& sts = *StateSyncOf(*b.e.ct);
  std::vector<std::string> seen;
  stsOutcomes second;
  sts.SyncResult(
      [&](bool ok) {
        seen.push_back(ok ? "first:true" : "first:false");
        sts.SyncResult([&](bool ok2) { seen.push_back(ok2 ? "queued:true" : "queued:false"); }, true);
        auto started = sts.SyncStateTrie(stsync::SyncCtx::Background(), lt::Dig(2), lt::Dig(3),
                                         evm::rawdb::NewMemoryDatabase(), stsync::Clock::now() + milliseconds(100),
                                         second.fn());
        EXPECT_TRUE(started.ok());
      },
      true);
  sts.SyncResult(nullptr, true);  // no callback: nothing queued
  b.e.ct->OnTimer(0);
  EXPECT_EQ(seen, std::vector<std::string>{"first:true"});
  b.e.ct->OnTimer(0);
  EXPECT_EQ(seen, (std::vector<std::string>{"first:true", "queued:true"}));
  ASSERT_TRUE(tickUntil([&] { return !second.got.empty(); }));
  EXPECT_EQ(second.got, std::vector<bool>{false});
}

// The engine's own sync with its block sync: the contract-state element's
// block sync starts a trie sync that nobody serves (through the starter the
// engine gives it); dropping the element cancels it long before its
// deadline, and the one outcome (false) still comes.
TEST_F(StateTrieSyncOnBus, DroppedContractStateElementCancelsItsSync) {
  stsNode& b = add(21, evm::rawdb::NewMemoryDatabase(), true);
  auto* sc = dynamic_cast<VmEngineSyncContext*>(b.e.ct->SyncContext());
  ASSERT_NE(sc, nullptr);
  sc->ClearPendingSyncElements();
  stsOutcomes out;
  TrieSyncStarter start = StateSyncOf(*b.e.ct)->BlockSyncStarter();
  std::function<void()> cancel;
  VmSyncSteps steps = sc->Steps();
  steps.contractStates = [&](std::function<void(bool)> done) {
    auto r = start(SyncHash{}, evm::common::HexToHash("0x1234"), 600'000'000'000, [&out, done](bool ok) {
      out.got.push_back(ok);
      done(ok);
    });
    if (!r.ok()) {
      ADD_FAILURE() << r.error().text();
      return done(false);
    }
    cancel = r->cancel;
  };
  steps.cancelContractStates = [&] {
    if (cancel) cancel();
  };
  sc->SetSteps(steps);
  sc->SetSyncElements(vmprotocol::vseContractStates);
  sc->ProcessPendingSyncElements();
  ASSERT_EQ(sc->GetRunningSyncElement(), vmprotocol::vseContractStates);
  EXPECT_EQ(StateSyncOf(*b.e.ct)->Running(), 1u);
  for (int i = 0; i < 10; ++i) StateSyncOf(*b.e.ct)->UpdateSyncClient();
  EXPECT_TRUE(out.got.empty());
  sc->DropRunningSyncElement();
  for (int i = 0; i < 60'000 && out.got.empty(); ++i) {
    StateSyncOf(*b.e.ct)->UpdateSyncClient();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(out.got, std::vector<bool>{false});
  EXPECT_EQ(StateSyncOf(*b.e.ct)->Running(), 0u);
}

// The dump of a synced state: every account's storage trie walked to its
// leaves (logged one by one above level 0), the code listed above level 1.
TEST_F(StateTrieSyncOnBus, AccountTrieDumpWalksEveryStorageTrie) {
  auto src = evm::rawdb::NewMemoryDatabase();
  const sst::BuiltState st = sst::BuildState(*src, stsSpec(20, 3, 2, 4, 2));
  stsNode& b = add(21);
  auto count = [&](const char* prefix) {
    int k = 0;
    for (const auto& l : b.e.evm->contractLines) k += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return k;
  };
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    b.e.evm->contractLines.clear();
    StateSyncOf(*b.e.ct)->showAccountTrie(src, stsDigestOf(st.root), level);
    EXPECT_EQ(count("Checking AccountTrie["), 20);
    EXPECT_EQ(count("StateTrie Testing Node("), level > 0 ? st.slots : 0);
    EXPECT_EQ(count("Checking Trie CodeHash ["), level > 1 ? 2 : 0);
    EXPECT_EQ(count("Checking AccountTrie Testing Error"), 0);
    int errors = 0;
    for (const auto& l : b.e.evm->contractLines) errors += l.find("] Error: ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(errors, 0);
  }
}

TEST_F(StateTrieSyncOnBus, WithoutDatabaseNothingStarts) {
  stsNode& b = add(21);
  stsOutcomes out;
  auto r = StateSyncOf(*b.e.ct)->SyncStateTrie(stsync::SyncCtx::Background(), lt::Dig(2), lt::Dig(3), nullptr,
                                              stsync::Clock::now() + milliseconds(100), out.fn());
  EXPECT_FALSE(r.ok());
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(out.got.empty());  // the returned error is the failure
}

// The serving handlers behind 607: a request they cannot read fails (the
// query goes unanswered), a dropped one answers no bytes (the requester's
// attempt fails and is retried), a good one answers its leaves.
TEST(StateSyncServe, AnsweredDroppedAndUnreadableRequests) {
  auto src = evm::rawdb::NewMemoryDatabase();
  const sst::BuiltState st = sst::BuildState(*src, stsSpec(30, 3, 2, 4, 2));
  auto handler = evm::sync::handlers::NewSyncHandler(nullptr, evm::trie::NewDatabase(src), nullptr,
                                                     &evm::sync::message::Codec(),
                                                     evm::sync::handlers::stats::NewNoopHandlerStats());
  auto leafs = [&](const evm::common::Hash& root, uint16_t limit) {
    auto lr = std::make_shared<evm::sync::message::LeafsRequest>();
    lr->Root = root;
    lr->Limit = limit;
    lr->NodeType = evm::sync::message::StateTrieNode;
    auto b = evm::sync::message::RequestToBytes(evm::sync::message::Codec(), lr);
    EXPECT_TRUE(b.ok());
    return b.ok() ? b.value() : Bytes{};
  };
  evm::common::Hash otherRoot = st.root;
  otherRoot[0] ^= 0xFF;
  struct testCase {
    const char* name;
    Bytes request;
    bool fails;
    bool answered;
  };
  const testCase cases[] = {
      {"leaves of the root", leafs(st.root, 1024), false, true},
      {"limit 0 is dropped", leafs(st.root, 0), false, false},
      {"a root not held is dropped", leafs(otherRoot, 1024), false, false},
      {"unreadable bytes", Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, true, false},
      {"no bytes", Bytes{}, true, false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = HandleSyncRequest(*handler, c.request);
    ASSERT_EQ(!reply.ok(), c.fails) << (reply.ok() ? "" : reply.error().text());
    if (!reply.ok()) continue;
    EXPECT_EQ(!reply.value().empty(), c.answered);
    if (!c.answered) continue;
    evm::sync::message::LeafsResponse resp;
    ASSERT_FALSE(evm::sync::message::Codec().Unmarshal(reply.value(), &resp));
    EXPECT_EQ(resp.Keys.size(), 30u);
  }
}

TEST(SyncReqChannel, FirstOutcomeWinsAndPutNeverBlocks) {
  SyncReqChannel ch(lt::Dig(1), lt::Dig(2), Bytes{7});
  EXPECT_TRUE(ch.Put(Bytes{1, 2}));
  EXPECT_FALSE(ch.Put(std::nullopt));  // a late expiry is dropped
  EXPECT_FALSE(ch.Put(Bytes{3}));
  auto got = ch.Wait(stsync::SyncCtx::Background());
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(*got.value(), (Bytes{1, 2}));

  SyncReqChannel waiting(lt::Dig(1), lt::Dig(2), Bytes{7});
  auto [ctx, cancel] = stsync::SyncCtx::WithCancel(stsync::SyncCtx::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(5));
    c();
  });
  auto ended = waiting.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text(), "context canceled");
  EXPECT_TRUE(waiting.Put(Bytes{9}));  // nobody waits any more: still no block
}

TEST(StateSyncRecords, WrittenFormsAndCuts) {
  msgRequestSyncState q;
  q.senderVKey[0] = 0x02;
  q.senderVKey[32] = 0x33;
  q.stateHash = lt::Dig(0x11);
  q.root = lt::Dig(0x22);
  q.requestMsg = types::BinData(Bytes{0, 0, 0, 0, 0, 1, 9});
  const Bytes wq = engine::TestWrite(q);
  ASSERT_GE(wq.size(), 33u + 32 + 32 + 7);
  EXPECT_EQ(wq[0], 0x02);
  EXPECT_EQ(wq[32], 0x33);
  EXPECT_EQ(Bytes(wq.begin() + 33, wq.begin() + 65), Bytes(q.stateHash.begin(), q.stateHash.end()));
  EXPECT_EQ(Bytes(wq.end() - 7, wq.end()), Bytes(q.requestMsg.begin(), q.requestMsg.end()));
  {
    msgRequestSyncState back;
    types::BytesReader r(wq);
    ASSERT_FALSE(back.Unmarshal(r));
    EXPECT_EQ(back.root, q.root);
    EXPECT_EQ(Bytes(back.requestMsg), Bytes(q.requestMsg));
  }
  // Every cut of the record fails to read.
  for (size_t cut = 0; cut < wq.size(); ++cut) {
    msgRequestSyncState back;
    types::BytesReader r(ByteView(wq.data(), cut));
    EXPECT_TRUE(back.Unmarshal(r)) << cut;
  }
  msgReplyRequestSyncState a;
  a.data = types::BinData(Bytes{5, 6, 7});
  const Bytes wa = engine::TestWrite(a);
  msgReplyRequestSyncState aback;
  types::BytesReader ra(wa);
  ASSERT_FALSE(aback.Unmarshal(ra));
  EXPECT_EQ(Bytes(aback.data), (Bytes{5, 6, 7}));
  for (size_t cut = 0; cut < wa.size(); ++cut) {
    msgReplyRequestSyncState back;
    types::BytesReader r(ByteView(wa.data(), cut));
    EXPECT_TRUE(back.Unmarshal(r)) << cut;
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::sync
