// Test support of the become-host and become-guest handlers: a stand-in
// for the import's record, a child context whose CallThread queue the test
// runs, and a Node over the proposal context's fixture (a real ledger with
// the held host account U and a second account R) that serves as the child
// and as the parent.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/world/worldinfo.h"
#include "node/node.h"
#include "node/txprocess/context/txcontext_test.h"
#include "nodeext/immigratenode/becomeguest.h"
#include "nodeext/immigratenode/becomehost.h"
#include "nodeext/immigratenode/instantcontext.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::nodeext::immigratenode::bhtest {

// The record of one import, as far as the handlers use it.
struct RecordFake final : ImportRecord {
  std::mutex mu;
  int64_t step = ImportStepBecomeHost;
  std::vector<std::string> logs;
  std::optional<std::pair<types::Digest, types::TxPtr>> unsignedTx;
  std::optional<SignedProposal> proposal;
  types::TxPtr hostTx, guestTx;
  types::NetworkTime progress = -1;
  bool exitingGuest = false;
  // Signs in place (the import's own key); none: an outside signer.
  std::function<Error(types::TxData&)> autoSign;

  int64_t GetStep() override {
    std::lock_guard<std::mutex> g(mu);
    return step;
  }
  void SetStep(int64_t s) override {
    std::lock_guard<std::mutex> g(mu);
    step = s;
  }
  void SaveLog(const std::string& text) override {
    std::lock_guard<std::mutex> g(mu);
    logs.push_back(text);
  }
  bool SetUnsignedTx(const types::Digest& hash, const types::TxPtr& tx) override {
    std::lock_guard<std::mutex> g(mu);
    if (!tx) return unsignedTx.reset(), true;
    if ((tx->Type == types::TX_BECOME_HOST && hostTx) || (tx->Type == types::TX_BECOME_GUEST && guestTx)) return false;
    if (autoSign && !autoSign(*tx)) {
      if (!proposal) proposal = SignedProposal{tx, nullptr};
      return true;
    }
    unsignedTx = std::make_pair(hash, tx);
    return true;
  }
  std::optional<SignedProposal> TakeProposeTx() override {
    std::lock_guard<std::mutex> g(mu);
    std::optional<SignedProposal> p = std::move(proposal);
    proposal.reset();
    return p;
  }
  void SetSucceededTx(types::TxType kind, const types::TxPtr& tx) override {
    std::lock_guard<std::mutex> g(mu);
    if (kind == types::TX_BECOME_HOST) hostTx = tx;
    if (kind == types::TX_BECOME_GUEST) guestTx = tx;
    unsignedTx.reset();
  }
  types::TxPtr GetSucceededTx(types::TxType kind) override {
    std::lock_guard<std::mutex> g(mu);
    return kind == types::TX_BECOME_HOST ? hostTx : kind == types::TX_BECOME_GUEST ? guestTx : nullptr;
  }
  void SetProgressStepTime(types::NetworkTime t) override {
    std::lock_guard<std::mutex> g(mu);
    progress = t;
  }
  bool GetExitingGuest() override {
    std::lock_guard<std::mutex> g(mu);
    return exitingGuest;
  }
  void SetExitingGuest(bool on) override {
    std::lock_guard<std::mutex> g(mu);
    exitingGuest = on;
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    for (const std::string& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Runs a queue until it stays empty (a bounded number of rounds: queued work
// may queue more).
inline void RunQueue(std::vector<std::function<void()>>& q) {
  for (int round = 0; round < 8 && !q.empty(); ++round) {
    std::vector<std::function<void()>> now = std::move(q);
    q.clear();
    for (auto& f : now) f();
  }
}

// The child's context: its node and its CallThread queue.
struct ContextFake final : InstantContext {
  node::Node* n = nullptr;
  std::vector<std::function<void()>> queue;
  void CallThread(std::function<void()> f) override { queue.push_back(std::move(f)); }
  void Close() override {}
  node::Node* GetNode() override { return n; }
  std::any GetState() override { return {}; }
  void SetState(std::any) override {}
  void StartNode(Proc) override {}
};

// The fixture's node as child and parent, with both queues and the answers
// every proposal got ("" for success).
struct ImportFixture : node::txprocess::context::tptest::ContextFixture {
  node::Node nd;
  std::shared_ptr<ContextFake> child = std::make_shared<ContextFake>();
  std::vector<std::function<void()>> parentQueue;
  std::shared_ptr<RecordFake> record = std::make_shared<RecordFake>();
  std::vector<std::string> answers;
  ImportLinks links;

  ImportFixture() {
    auto keep = [](auto*) {};
    nd.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    nd.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    nd.localLedger = node.ledger;
    nd.impl.Ops().tx = &ctx;
    child->n = &nd;
    links.parent = &nd;
    links.child = child;
    links.callParentThread = [this](std::function<void()> f) { parentQueue.push_back(std::move(f)); };
  }
  // Runs both threads' queues until neither has work left.
  void RunQueues() {
    for (int round = 0; round < 8 && (!parentQueue.empty() || !child->queue.empty()); ++round) {
      RunQueue(parentQueue);
      RunQueue(child->queue);
    }
  }
  // A signed proposal whose answer is recorded.
  SignedProposal Signed(const types::TxPtr& tx) {
    return SignedProposal{tx, [this](Error err) { answers.push_back(err ? err.text() : std::string()); }};
  }
  // The account's signature over the transaction's hash without signature.
  void SignTx(types::TxData& tx) {
    tx.ClearHashCache();
    if (types::FlexSignature* s = tx.GetSignature()) *s = SignHash(UnsignedHash(tx));
    tx.ClearHashCache();
  }
};

}  // namespace qc::nodeext::immigratenode::bhtest
