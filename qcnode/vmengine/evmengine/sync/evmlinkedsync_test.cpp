/*
 * Tests the linked-state query between two engines, the contract-state step over scripted ledger
 * and block-sync hooks, the request's byte form and the recording of executed transactions. In the
 * query fixture, packets wait in queues until pump() delivers them, so ask() sends, pumps and then
 * returns the replies. The holder's scripted LinkSource reads the fixture's present and broken
 * sets at call time, which lets one pair of engines serve differing cases.
 */
#include "vmengine/evmengine/sync/evmlinkedsync.h"

#include <gtest/gtest.h>

#include <deque>

#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;
namespace vp = vmprotocol;

types::Address lqContract(uint8_t n) { return lt::Addr(n, types::AccountClass_Contract); }
// Only byte 0 varies with n; the fixed last byte keeps the digest nonzero even for n = 0.
types::Digest lqState(uint8_t n) {
  types::Digest d{};
  d[0] = n;
  d[31] = 0x5A;
  return d;
}

// Two engines on one bus whose endpoints make fast tracks; the asker's
// packets reach the holder through the asker's carrier. The holder's
// executed chain is scripted: contract 1 heights 1..4, each linked to the
// one below, height 1 to the start; state n at height n. The holder's
// carrier brings its packets back.
struct LinkedStateQuery : ::testing::Test {
  engine::TestFtBus net;
  engine::EngineUnderTest asker, holder;
  // Packets in flight, one queue per direction, filled by the carriers and drained by pump().
  std::deque<types::Bytes> toHolder, toAsker;
  std::vector<Error> holderErrors;  // what the holder's handlers returned
  std::set<types::Digest> present;
  std::set<types::TxHeight> broken;  // heights whose link to the one below is lost

  void SetUp() override {
    asker.dbFolder = asker.Folder("asker");
    holder.dbFolder = holder.Folder("holder");
    asker.Make(&net.Add(), 10, nullptr, lt::Addr(1));
    holder.Make(&net.Add(), 10, nullptr, lt::Addr(2));
    // A fatal assertion in a helper ends only that helper, so SetUp has to stop itself before the
    // engines are used below.
    if (HasFatalFailure()) return;
    // The carriers ignore the destination address: with two engines, a packet from one can only be
    // meant for the other.
    asker.node.carry = [this](const types::Address&, const types::Bytes& d) { toHolder.push_back(d); };
    holder.node.carry = [this](const types::Address&, const types::Bytes& d) { toAsker.push_back(d); };
    engine::Context::LinkSource src;
    src.search = [this](const types::Address& a, types::TxHeight h,
                        const std::function<bool(const types::Address&, const types::Digest&)>& check) {
      vmledger::VmLedger::ContractStateSearch out;
      // Outside contract 1, heights 1 to 4, the default result stands. The range check also keeps
      // h within a byte for the cast below.
      if (a != lqContract(1) || h < 1 || h > 4) return out;
      out.hash = lqState(static_cast<uint8_t>(h));
      // Height 3 links to height 2, and height 1 gets the empty reference that ends the chain. A
      // broken height keeps its hash but leaves ref at its default, so its state is known while
      // the way down is lost.
      if (!broken.count(h)) out.ref = h == 1 ? types::RefTxInfo{} : types::RefTxInfo{a, h - 1, {}};
      out.found = check ? check(a, *out.hash) : false;
      return out;
    };
    src.hasState = [this](const types::Address&, const types::Digest& d) { return present.count(d) != 0; };
    holder.ct->SetLinkSource(src);
  }
  void pump() {
    // Handling a packet may queue another in the opposite direction, so a single pass is not
    // enough; each round drains both queues and then lets the bus settle.
    for (int i = 0; i < 12; ++i) {
      while (!toHolder.empty()) {
        types::Bytes d = std::move(toHolder.front());
        toHolder.pop_front();
        // Each result is kept, empty ones included, because a refusal ahead of the fast track
        // shows up only here.
        holderErrors.push_back(holder.ct->Net().ReceiveVmBroadcast(d));
      }
      while (!toAsker.empty()) {
        types::Bytes d = std::move(toAsker.front());
        toAsker.pop_front();
        asker.ct->OnReceiveVmBroadcast(d);
      }
      net.c.Settle(1);
    }
  }
  msgRequestContractLinkedState request(types::TxHeight from, types::TxHeight goal) {
    msgRequestContractLinkedState q;
    // The holder passes this key to its fast-track reply, so it must be the asker's own.
    q.senderVKey = asker.node.keys.pk;
    q.onlyDiff = true;
    q.addrGoal = q.addrFrom = lqContract(1);
    q.heightGoal = goal;
    q.hStateGoal = lqState(static_cast<uint8_t>(goal));
    q.heightFrom = from;
    q.hStateFrom = lqState(static_cast<uint8_t>(from));
    return q;
  }
  // Asks; the replies that arrived (their data fields).
  std::vector<types::Bytes> ask(const msgRequestContractLinkedState& q) {
    std::vector<types::Bytes> replies;
    network::MarshalWrapper detail(types::Bytes{});
    const types::VSecretKey sk = asker.node.keys.sk;
    EXPECT_FALSE(asker.ct->Net().SendFasttrack_SelectFirstN(
        1, &sk, engine::VMSG_REQ_CONTRACT_LINKED_STATE, &q, &detail,
        [&replies](types::ByteView m, network::WaitEvent) -> Error {
          msgReplyContractLinkedState r;
          types::BytesReader rd(m);
          if (Error e = r.Unmarshal(rd)) return e;
          replies.push_back(r.data);
          return {};
        },
        nullptr));
    // Pumping inside this call lets the reply callback fill the local vector while it still
    // exists.
    pump();
    return replies;
  }
  // A decline with this error: returned by a handler, or (after the fast
  // track took over) written to the holder's contract trace.
  bool holderDeclinedWith(const std::string& text) const {
    for (const Error& e : holderErrors)
      if (e && e.text() == text) return true;
    // The whole line is compared, so this prefix and the trace text in ServeLinkedState must
    // change together.
    for (const std::string& line : holder.evm->contractLines)
      if (line == "onReceiveReqContractLinkedState: declined: " + text) return true;
    return false;
  }
};

// Each row asks for heights 1 to 4. Without either mark, the query stops at the held check and
// carries no error. With the link at height 3 lost, states 1 and 4 are still held, so the query
// passes that check and fails only when the fast-track callback reads the chain.
TEST_F(LinkedStateQuery, AnswersOnlyAWholeChainBetweenHeldMarks) {
  struct Case {
    const char* name;
    std::set<types::Digest> held;
    std::set<types::TxHeight> lostLinks;
    bool answered;
    const char* declined;  // the error the decline carries ("" for none)
  };
  const Case cases[] = {
      {"whole chain", {lqState(1), lqState(4)}, {}, true, ""},
      {"goal state missing", {lqState(1)}, {}, false, ""},
      {"starting state missing", {lqState(4)}, {}, false, ""},
      {"link chain broken", {lqState(1), lqState(4)}, {3}, false, "not found state hash data"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    present = k.held;
    broken = k.lostLinks;
    // The engines live through all rows, so old errors and trace lines must go, or one row's
    // decline could satisfy or spoil the next.
    holderErrors.clear();
    holder.evm->contractLines.clear();
    std::vector<types::Bytes> replies = ask(request(1, 4));
    if (k.answered) {
      // One reply with empty data is the positive answer, while a decline gives no reply at all,
      // so count and content are checked separately.
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(replies[0].empty());
    } else {
      EXPECT_TRUE(replies.empty());
    }
    if (*k.declined) {
      EXPECT_TRUE(holderDeclinedWith(k.declined));
    } else {
      for (const Error& e : holderErrors) EXPECT_FALSE(e) << e.text();
      EXPECT_FALSE(holderDeclinedWith("not found state hash data"));
    }
  }
}

// The contract-state step over a scripted latest executed mark and block
// sync.
TEST(ContractStateStep, ReportsOnceAndFetchesOnlyAMissingState) {
  struct Case {
    const char* name;
    bool executed;                   // a latest executed mark exists
    std::optional<types::Digest> recorded;  // the state the ledger records there
    bool held;                       // that state is here
    int sync;                        // block sync: 0 refuses, 1 succeeds, 2 fails (later)
    std::vector<types::Digest> asked;  // goals the block sync was asked for
    std::optional<bool> outcome;     // the step's one report (none: not yet)
    bool errorReturned;
  };
  const types::Digest st = lqState(7);
  // The first three rows set sync to 1 yet expect no call to the block sync. Nothing executed
  // counts as success, whereas an executed mark without a recorded state counts as failure.
  const Case cases[] = {
      {"nothing executed", false, st, false, 1, {}, true, false},
      {"state held", true, st, true, 1, {}, true, false},
      {"no state recorded", true, std::nullopt, false, 1, {}, false, false},
      {"state fetched", true, st, false, 1, {st}, true, false},
      {"fetch fails", true, st, false, 2, {st}, false, false},
      {"block sync refuses", true, st, false, 0, {st}, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    network::BusCluster c;
    engine::EngineUnderTest e;
    e.Make(&c.Add(0, 1), 10, nullptr, lt::Addr(1));
    engine::Context::LinkSource src;
    // An empty reference is how the script says that nothing has been executed.
    src.head = [&k] { return k.executed ? types::RefTxInfo{lqContract(1), 3, {}} : types::RefTxInfo{}; };
    src.search = [&k](const types::Address&, types::TxHeight,
                      const std::function<bool(const types::Address&, const types::Digest&)>& check) {
      vmledger::VmLedger::ContractStateSearch out;
      out.hash = k.recorded;
      // The caller's check decides found, while hash is set regardless. That separates a state
      // that is recorded but not held from one that was never recorded.
      out.found = k.recorded && check && check(lqContract(1), *k.recorded);
      return out;
    };
    src.hasState = [&k](const types::Address&, const types::Digest&) { return k.held; };
    e.ct->SetLinkSource(src);
    std::vector<types::Digest> asked;
    std::function<void(bool)> later;
    e.ct->SetSyncStateBlock([&](const types::Digest& goal, std::function<void(bool)> done) -> Error {
      // Noted ahead of the refusal, so the refusing row also expects {st}.
      asked.push_back(goal);
      if (k.sync == 0) return Error::Text("SyncStateBlock MissingHash Compare Error");
      // Keeping done instead of calling it models a block sync that finishes later. The refusing
      // row never gets here, so later stays empty and the step must report by itself.
      later = std::move(done);
      return {};
    });
    std::vector<bool> reports;
    e.ct->SyncContractStateData([&](bool ok) { reports.push_back(ok); });
    if (later) {
      EXPECT_TRUE(reports.empty()) << "reported before the block sync";
      later(k.sync == 1);
    }
    EXPECT_EQ(asked, k.asked);
    // One report is due in every row, whether the step settles at once, waits for the block sync
    // or is refused.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], *k.outcome);
    // The first call shows the refusal only as a false report. Asking again through
    // requestContractStateSync exposes the error text and checks that this path also reports false
    // exactly once.
    if (k.errorReturned) {
      std::vector<bool> again;
      Error err = e.ct->requestContractStateSync(st, [&](bool ok) { again.push_back(ok); });
      EXPECT_EQ(err.text(), "SyncStateBlock MissingHash Compare Error");
      EXPECT_EQ(again, std::vector<bool>{false});
    }
  }
}

TEST(ContractStateStep, IsSyncElementTwo) {
  network::BusCluster c;
  engine::EngineUnderTest e;
  // Set before Make(), since the cast below expects SyncContext() to be a VmEngineSyncContext.
  e.realSync = true;
  e.Make(&c.Add(0, 1), 10, nullptr, lt::Addr(1));
  auto& sc = *dynamic_cast<VmEngineSyncContext*>(e.ct->SyncContext());
  bindContractStateSync(*e.ct, sc);
  engine::Context::LinkSource src;
  src.head = [] { return types::RefTxInfo{lqContract(1), 3, {}}; };
  src.search = [](const types::Address&, types::TxHeight, const std::function<bool(const types::Address&, const types::Digest&)>&) {
    // Only hash is filled in; found keeps its default, so the state counts as missing and the step
    // goes on to the block sync.
    vmledger::VmLedger::ContractStateSearch out;
    out.hash = lqState(3);
    return out;
  };
  e.ct->SetLinkSource(src);
  std::function<void(bool)> finish;
  e.ct->SetSyncStateBlock([&](const types::Digest&, std::function<void(bool)> done) -> Error {
    finish = std::move(done);
    return {};
  });
  // Pending elements are dropped first, leaving the contract states as the one element scheduled
  // by this test.
  sc.ClearPendingSyncElements();
  sc.SetSyncElements(vp::vseContractStates);
  sc.ProcessPendingSyncElements();
  ASSERT_TRUE(finish) << "the step asked the block sync";
  // The element stays running while the block sync holds its callback.
  EXPECT_EQ(sc.GetRunningSyncElement(), vp::vseContractStates);
  finish(false);  // done whatever the outcome
  EXPECT_NE(sc.GetRunningSyncElement(), vp::vseContractStates);
  EXPECT_FALSE(sc.IsSyncScheduled(vp::vseContractStates));
}

TEST(LinkedStateRecords, RequestFormAndRefusals) {
  msgRequestContractLinkedState q;
  q.senderVKey[0] = 2;
  q.onlyDiff = true;
  q.addrGoal = lqContract(3);
  // Four different bytes, so a wrong byte order would show in the check of the encoded height.
  q.heightGoal = 0x01020304;
  q.hStateGoal = lqState(9);
  q.addrFrom = lqContract(4);
  // A negative height checks that the sign survives the round trip.
  q.heightFrom = -2;
  q.hStateFrom = lqState(8);
  const types::Bytes b = engine::TestWrite(q);
  ASSERT_EQ(b.size(), msgRequestContractLinkedStateSize);
  EXPECT_EQ(b[33], 1);  // the flag follows the key
  // The key takes 33 bytes, the flag 1 and the goal address 24, so the goal height starts at 58
  // and ends before 62.
  EXPECT_EQ(types::Bytes(b.begin() + 58, b.begin() + 62), (types::Bytes{1, 2, 3, 4}));  // big-endian goal height
  msgRequestContractLinkedState back;
  types::BytesReader r(b);
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(engine::TestWrite(back), b);
  EXPECT_EQ(back.heightFrom, -2);

  // Two malformed records follow: one of full length with flag 2, which fails the value check, and
  // one a byte short, which runs out in the last field.
  types::Bytes badFlag = b;
  badFlag[33] = 2;
  for (const types::Bytes& bad : {badFlag, types::Bytes(b.begin(), b.end() - 1)}) {
    msgRequestContractLinkedState x;
    types::BytesReader rb(bad);
    EXPECT_TRUE(x.Unmarshal(rb));
  }
}

TEST(ExecutedTxRecording, LaterRecordOfAReferenceWins) {
  network::BusCluster c;
  engine::EngineUnderTest e;
  e.Make(&c.Add(0, 1), 10, nullptr, lt::Addr(1));
  auto rec = [](types::TxHeight h, types::RoundNum timeout) {
    auto tx = vmledger::testing::ChainTx(h, types::Digest{}, 3);
    // RefLink becomes the key in the executed list and RefTimeoutLimit its value, so the checks
    // look up lt::Addr(5) and not the contract passed to restoreExecutedTxList.
    tx->GetCore().RefLink = types::RefTxInfo{lt::Addr(5), h, {}};
    tx->GetCore().RefTimeoutLimit = timeout;
    return vmledger::VmTxPtr(tx);
  };
  e.ct->restoreExecutedTxList(lqContract(1), {rec(1, 20), rec(2, 30)});
  // A second restore merges into the list: height 1 goes from 20 to 25, while height 2 keeps the
  // 30 from the first call and the size stays 2.
  e.ct->restoreExecutedTxList(lqContract(1), {rec(1, 25)});
  const engine::ExecutedTxMap& m = e.ct->ExecutedTxList();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(types::RefTxInfo{lt::Addr(5), 1, {}}), 25u);
  EXPECT_EQ(m.at(types::RefTxInfo{lt::Addr(5), 2, {}}), 30u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::sync
