// Test support of the import step machine and the RPC functions: stand-ins
// for the two nodes of an import and for the child's context.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nodeext/immigratenode/immigrate_test.h"
#include "nodeext/immigratenode/importsteps.h"
#include "types/tx/txkinds.h"

namespace qc::nodeext::immigratenode::steptest {

inline constexpr types::NetworkTime SECOND = 1000000000LL;

struct StepNodesFake final : ImportNodes {
  bool hasHost = false;
  Error takeHostErr;
  bool synced = true;
  std::string nodeId = std::string(64, 'a');
  types::NetworkTime childTime = 5000 * SECOND;
  types::NetworkTime parentTime = 9000 * SECOND;
  types::RoundNum round = 100;
  std::pair<types::Address, Error> rep{types::Address{}, Error()};
  bool holding = true;
  types::RoundNum prevValidated = 99;
  int createHost = 0;
  bool proposeOnce = false;
  int settleCalls = 0;
  HoldRange childRange{nullptr, nullptr, Error::Text("no chain")};
  HoldRange parentRange{nullptr, nullptr, Error::Text("no chain")};
  int resetParent = 0;
  bool guest = false;
  bool settled = false;
  int createGuest = 0;
  Error restoreErr;
  std::vector<types::TxPtr> restored;
  std::vector<std::string> downloads;
  DownloadDone pendingDownload;

  bool HasHost() override { return hasHost; }
  Error TakeHost(const types::Address&) override {
    if (!takeHostErr) hasHost = true;
    return takeHostErr;
  }
  bool Synced() override { return synced; }
  std::string NodeId() override { return nodeId; }
  types::NetworkTime ChildTime() override { return childTime; }
  types::RoundNum ChildRound() override { return round; }
  std::pair<types::Address, Error> TargetRepresentative(const types::Address&) override { return rep; }
  bool Holding(const types::Address&) override { return holding; }
  types::RoundNum PrevValidatedRound(types::RoundNum) override { return prevValidated; }
  Error ValidateKey(const types::Address&, types::RoundNum) override { return {}; }
  std::pair<types::TxHeight, Error> TxBlockEnd(const types::Address&) override { return {4, Error()}; }
  Error CreateBecomeHost(const types::Address&, const ImportRecordPtr&) override {
    ++createHost;
    return {};
  }
  bool ProposeSigned(const ImportLinks&, const types::Address&, const ImportRecordPtr&) override {
    return std::exchange(proposeOnce, false);
  }
  bool SettleGuest(const ImportLinks&, const types::Address&, const ImportRecordPtr&) override {
    ++settleCalls;
    return false;
  }
  HoldRange GetHoldRange(Side side, const types::Address&) override {
    return side == Child ? childRange : parentRange;
  }
  void ResetKeyBind(Side side, const types::Address&, ImportRecord&) override {
    if (side == Parent) ++resetParent;
  }
  types::NetworkTime ParentTime() override { return parentTime; }
  bool FindGuest(const types::Address&) override { return guest; }
  bool FindSettledGuest(const types::Address&, ImportRecord&) override { return guest && settled; }
  Error CreateBecomeGuest(const ImportLinks&, const types::Address&, const ImportRecordPtr&) override {
    ++createGuest;
    return {};
  }
  Error RestoreTxs(const types::Address&, std::vector<types::TxPtr> txs) override {
    restored = std::move(txs);
    return restoreErr;
  }
  void Download(const std::string& url, DownloadDone done) override {
    downloads.push_back(url);
    pendingDownload = std::move(done);
  }
};

struct ChildFake final : InstantContext {
  std::vector<std::function<void()>> queue;
  std::any state;
  bool closed = false;
  void CallThread(std::function<void()> f) override { queue.push_back(std::move(f)); }
  void Close() override { closed = true; }
  node::Node* GetNode() override { return nullptr; }
  std::any GetState() override { return state; }
  void SetState(std::any s) override { state = std::move(s); }
  void StartNode(Proc) override {}
};

inline HoldRange Range(types::TxHeight bottom, types::TxHeight top) {
  return {testing::MakeTx(types::TX_TRANSFER_COIN, bottom), testing::MakeTx(types::TX_TRANSFER_COIN, top), Error()};
}

}  // namespace qc::nodeext::immigratenode::steptest
