// The VM-engine importer: an extension proc of the runner that turns the
// import folder into chain objects and drives them round by round.
//
// Schedule (absolute world rounds): genesis funding of the listed hosts at
// round 2, engine existence checks and creation from round 5, contract
// creation at round 6, reliable-node tokens at round 7, test calls and views
// from round 9. Every 160th tick (10 s of the runner's 62.5-ms ticks) the
// call and view files are rescanned (round above 9) and, on a synced
// non-genesis node, the host account is opened once incoming transfers wait.
// The stake lock for the configured engines is made once.
//
// An engine file with an exchange address gets its exchange client on the
// node whose host created the engine: when this node proposes the engine's
// creation, and, on a node started again, when the existence check finds
// the engine known with this host as its creator. The engine runs here only
// once its creation is confirmed (a round or more later) or its chain is
// restored: until then the client waits, and it is installed at the first
// round change or 10-s tick that finds the engine.
//
// Everything runs on the runner's thread under its main mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/extmainproc.h"
#include "test/test_common/testcommon.h"
#include "test/test_vme_importer/configfiles.h"
#include "test/test_vme_importer/contract.h"
#include "test/test_vme_importer/contractnode.h"
#include "test/test_vme_importer/contracttests.h"
#include "test/test_vme_importer/hostkeys.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::test::test_vme_importer {

// Ticks between two scans of the call and view files (10 s).
inline constexpr int64_t kRescanTicks = 160;
// Rounds after start-up by which the stake lock is made at the latest.
inline constexpr types::RoundNum kLockStakeLimitRounds = 10;

// The engine of a contract file that names none.
types::Address DefaultVmeId();

// What the importer needs of the node beyond the contract operations.
class ImporterNode : public ContractNode {
 public:
  // The owner account's balance.
  virtual Result<types::Currency> OwnerBalance() = 0;
  virtual Error TransferCoinAutoFee(const types::Address& sender, const types::FlexSecretKey& sk,
                                    const types::Address& receiver, const types::Currency& amount) = 0;
  virtual Error TransferToken(const types::Address& sender, const types::FlexSecretKey& sk,
                              const types::Address& receiver, const types::Currency& coins,
                              const std::vector<types::TokenValuePair>& tokens, bool feeOption) = 0;
  // The account's balance in the local ledger; none when the ledger has no
  // such account.
  virtual Result<std::optional<types::Currency>> LocalAccountBalance(const types::Address& addr) = 0;
  // The balance part of the host's balance and grant in the local ledger.
  virtual Result<types::Currency> HostBalance(const types::Address& addr) = 0;
  // The counts of the account's inactive incoming transaction lists.
  using InactiveTxCounts = test_common::InactiveTxCounts;
  // `callback` runs once, at once or later, with the counts or the error.
  using InactiveTxFn = std::function<Error(const Result<InactiveTxCounts>&)>;
  virtual Error RequestInactiveTxs(const types::Address& addr, InactiveTxFn callback) = 0;
  // The host's open-account transaction (index 0, no arguments, blank sender).
  virtual Error OpenAccount(const types::keystore::AccountInfo& host) = 0;
  virtual Error LockStakeForVme(const types::Address& addr, const types::FlexSecretKey& sk,
                                const types::Address& vmeId, const types::Currency& amount) = 0;
  virtual Error CreateVmEngine(const types::Address& addr, const types::FlexSecretKey& sk,
                               const types::Address& vmeId, const types::BinData& sysType,
                               CreateTxCallback callback) = 0;
  // Registers an engine file's engine with the node's engine manager.
  virtual void RegisterEngine(const VmeConfig& config) = 0;
  virtual ConfigIdSource IdSource() = 0;
  // Whether the engine account is known (onKnown with its id and its
  // creator, null where the answer names none) or the query expired
  // (onUnknown).
  using EngineKnownFn = std::function<void(const types::Address* id, const types::Address* creator)>;
  virtual Error RequestEngineInfo(const types::Address& vmeId, EngineKnownFn onKnown,
                                  std::function<void()> onUnknown) = 0;
  // Installs the exchange client on `GRpc` as the engine's external transfer
  // store: true once installed, false while the engine does not run on this
  // node; an error when the engine cannot take the client or the client
  // does not open.
  virtual Result<bool> InstallExchange(const VmeConfig& config) = 0;
};

// Makes the node seam over the node the runner hands to Init.
using ImporterNodeFactory = std::function<std::unique_ptr<ImporterNode>(node::Node*)>;

class VmeImporter final : public node::ExtMainProc {
 public:
  // `log` receives every contract log line (default: Test_SaveContractLog).
  explicit VmeImporter(ImporterNodeFactory makeNode, ContractLogFn log = {});
  ~VmeImporter() override;

  void Close() override {}
  Error Init(node::Node* node, bool genesis, std::mutex* mainMutex) override;
  void SetAccountKeystore(const types::keystore::AccountInfo& hostRecord) override;
  void SetBalanceCharger(const std::string&) override {}
  bool Update() override;

  Error LoadNormalKeystore();
  void onChangeRound();
  void processVmeRound();
  bool tryOpenAccount();
  void lockStateForContract();
  void PrepareOpenVme();
  // Installs the exchange clients that wait for their engines.
  void RetryExchanges();
  void requestOpenVme(const VmeConfig& config);
  bool openVme(const VmeConfig& config);
  void OpenContracts();
  void RetryOpenContracts();
  bool openContract(const std::shared_ptr<exsContract>& contract);

  // Settings before Init.
  std::string importPath;
  std::string homeDirectory;

  // State (read by tests).
  std::shared_ptr<const types::keystore::AccountInfo> host;
  bool isGenesis = false;
  types::RoundNum round = 0;
  types::RoundNum startupRound = 0;
  std::vector<types::keystore::AccountInfo> HostKeyList;
  int64_t updateCount = 0;
  bool isAccountOpend = false;
  std::vector<std::shared_ptr<exsContract>> pendingContract;
  types::RoundNum lockStakeLimitRound = 0;
  bool isGenesisVme = false;
  std::set<types::Address> vmeExits;
  // Engines (by name) with an exchange address, created by this node's host
  // (proposed here, or found so after a restart), whose exchange client
  // waits for the engine to run here.
  std::set<std::string> exchangePending;
  // Engines (by name) that got their exchange client: one each.
  std::set<std::string> exchangeInstalled;
  // Null before Init.
  ContractTests* Tests() { return tests_.get(); }

 private:
  void log(const exsContract* contract, const std::string& line);
  void fundHosts();
  void loadHostKeyList();
  void rescanCallsAndViews();
  // false when the engine cannot take its exchange client.
  bool installExchange(const VmeConfig& config);

  ImporterNodeFactory makeNode_;
  ContractLogFn log_;
  std::unique_ptr<ImporterNode> node_;
  std::unique_ptr<ContractTests> tests_;
};

}  // namespace qc::test::test_vme_importer
