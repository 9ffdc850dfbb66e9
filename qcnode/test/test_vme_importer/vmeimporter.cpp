#include "test/test_vme_importer/vmeimporter.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "types/core/addresscodec.h"
#include "types/core/constants.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::test::test_vme_importer {

using util::strfmt::Sprintf;

types::Address DefaultVmeId() {
  static const types::Address id = [] {
    std::optional<types::Address> a = types::AddressFromHex("175627297df66754cf259f169a7759d9453be084dbf60856");
    return a ? *a : types::Address{};
  }();
  return id;
}

namespace {

bool isBlankAddress(const types::Address& a) {
  for (uint8_t b : a)
    if (b != 0) return false;
  return true;
}

bool nodeSyncedState(int state) { return state == 3 || state == 4; }

}  // namespace

VmeImporter::VmeImporter(ImporterNodeFactory makeNode, ContractLogFn log)
    : makeNode_(std::move(makeNode)), log_(std::move(log)) {}

VmeImporter::~VmeImporter() = default;

void VmeImporter::log(const exsContract* contract, const std::string& line) {
  if (log_) {
    log_(line);
    return;
  }
  Test_SaveContractLog(contract, line);
}

Error VmeImporter::Init(node::Node* n, bool genesis, std::mutex*) {
  if (!makeNode_) return Error::Text("VmeImporter: no node maker");
  node_ = makeNode_(n);
  if (!node_) return Error::Text("VmeImporter: no node");
  isGenesis = genesis;
  if (importPath.empty()) importPath = defaultImportPath;
  if (homeDirectory.empty()) {
    std::error_code ec;
    homeDirectory = std::filesystem::current_path(ec).string();
  }
  // The start stops before anything is read or written (the host key file
  // comes later): an import without its folder is a mistake of the start.
  if (Error err = CheckImportFolder(importPath)) {
    node_.reset();
    return err;
  }
  if (!host || isBlankAddress(host->Addr)) (void)LoadNormalKeystore();
  lockStakeLimitRound = kLockStakeLimitRounds;
  tests_ = std::make_unique<ContractTests>(*node_, importPath);
  tests_->host = host;
  ImporterNode* nodePtr = node_.get();
  (void)CreateVmeFromConfigs(
      importPath, node_->IdSource(), [nodePtr](const VmeConfig& c) { nodePtr->RegisterEngine(c); },
      tests_->interVmeMap, isGenesisVme);
  vmeExits.clear();
  return Error();
}

void VmeImporter::SetAccountKeystore(const types::keystore::AccountInfo& hostRecord) {
  auto rec = std::make_shared<types::keystore::AccountInfo>(hostRecord);
  host = rec;
  if (tests_) tests_->host = host;
  if (!rec->Err.empty()) return;
  if (!SaveHostKeystore(homeDirectory, rec->Addr, rec->Nsk, rec->Npk, &rec->Mpk, &rec->KeyBind.Sign))
    std::cout << "Successfully saved the host account keystore\n";
}

Error VmeImporter::LoadNormalKeystore() {
  Result<types::keystore::AccountInfo> r = test_vme_importer::LoadNormalKeystore(homeDirectory);
  if (!r.ok()) return r.error();
  host = std::make_shared<const types::keystore::AccountInfo>(std::move(r).value());
  if (tests_) tests_->host = host;
  return Error();
}

bool VmeImporter::Update() {
  if (!node_) return true;
  const types::RoundNum now = node_->GetRound();
  if (now != round) {
    round = now;
    onChangeRound();
  }
  if (updateCount % kRescanTicks == 0) {
    RetryExchanges();
    if (round > 9) rescanCallsAndViews();
    if (!isAccountOpend && !isGenesis && nodeSyncedState(node_->NodeState())) {
      if (!host) {
        if (Error err = LoadNormalKeystore())
          log(nullptr, Sprintf("test_vme_importer> LoadNormalKeystore Error: %s", err.text()));
      }
      if (host) {
        Result<std::optional<types::Currency>> bal = node_->LocalAccountBalance(host->Addr);
        if (bal.ok() && bal.value().has_value()) {
          if (bal.value()->Sign() != 0) isAccountOpend = true;
        } else if (bal.ok()) {
          tryOpenAccount();
        }
      }
    }
  }
  tests_->processContracts();
  ++updateCount;
  return true;
}

void VmeImporter::rescanCallsAndViews() {
  tests_->OpenContractTestCalls();
  tests_->OpenContractTestViews();
}

void VmeImporter::onChangeRound() {
  if (startupRound == 0) {
    startupRound = round;
    std::map<std::string, ContractFileRecord> files =
        ReadContracts(importPath, tests_->interVmeMap, DefaultVmeId(), node_->IdSource());
    for (auto& entry : files) {
      tests_->interContractList.push_back(entry.second.Config);
      if (std::shared_ptr<exsContract> c = MakeContractFromFile(entry.second, host))
        tests_->interContractMap[entry.first] = std::move(c);
    }
  }
  lastRound = round;
  if (!pendingContract.empty()) RetryOpenContracts();
  if (round >= 5) PrepareOpenVme();
  RetryExchanges();
  if (round == 6) {
    OpenContracts();
  } else if (round >= 9) {
    rescanCallsAndViews();
  }
  processVmeRound();
}

void VmeImporter::loadHostKeyList() {
  Result<std::vector<types::keystore::AccountInfo>> list = ReadNodeHostKeyStore(defaultKeyStoreListPath);
  if (!list.ok()) list = ReadKeyStoreFilesFromParentDirectory(homeDirectory);
  if (list.ok()) HostKeyList = std::move(list).value();
}

void VmeImporter::fundHosts() {
  if (!host) return;
  // A failed read leaves nothing known to share: no transfer is made on a
  // guessed balance.
  Result<types::Currency> balance = node_->OwnerBalance();
  if (!balance.ok()) {
    log(nullptr, Sprintf("DebugGetOwnerBalance Error : %s", balance.error().text()));
    return;
  }
  if (HostKeyList.empty()) loadHostKeyList();
  if (HostKeyList.empty()) return;
  const types::Currency amount = balance.value().DivI64(10 * static_cast<int64_t>(HostKeyList.size()));
  for (const types::keystore::AccountInfo& to : HostKeyList) {
    if (to.Addr == host->Addr) continue;
    if (Error err = node_->TransferCoinAutoFee(host->Addr, host->Nsk, to.Addr, amount))
      log(nullptr, Sprintf("TestTransferCoinAutoFee to[%.4X] Error : %s", to.Addr, err.text()));
    else
      log(nullptr, Sprintf("TestTransferCoinAutoFee to[%.4X] Sucess", to.Addr));
  }
}

void VmeImporter::processVmeRound() {
  const types::RoundNum age = static_cast<types::RoundNum>(static_cast<uint32_t>(round) -
                                                           static_cast<uint32_t>(startupRound));
  if (isGenesis) {
    if (round == 2) fundHosts();
    if (round == 7 && host) {
      ImporterNode* n = node_.get();
      TokenTransferFn transfer = [n](const types::Address& s, const types::FlexSecretKey& sk,
                                     const types::Address& r, const types::Currency& coins,
                                     const std::vector<types::TokenValuePair>& tokens, bool fee) {
        return n->TransferToken(s, sk, r, coins, tokens, fee);
      };
      distributeReliableNodeToken(transfer, host->Addr, host->Nsk, HostKeyList,
                                  [this](const std::string& line) { log(nullptr, line); });
    }
  }
  if (lockStakeLimitRound != 0 && age >= 3 && host) {
    Result<types::Currency> bal = node_->HostBalance(host->Addr);
    const bool funded = bal.ok() && bal.value().Sign() > 0;
    if ((funded && isGenesisVme) || lockStakeLimitRound <= age) {
      lockStateForContract();
      lockStakeLimitRound = 0;
    }
  }
}

bool VmeImporter::tryOpenAccount() {
  if (!host || !nodeSyncedState(node_->NodeState())) return true;
  const std::string addrText = types::EncodeAddress(host->Addr);
  std::shared_ptr<const types::keystore::AccountInfo> h = host;
  Error err = node_->RequestInactiveTxs(
      h->Addr, [this, h, addrText](const Result<ImporterNode::InactiveTxCounts>& r) -> Error {
        if (!r.ok()) {
          log(nullptr, Sprintf("try Host OpenAccount InactiveTx Error [%s]: %s", addrText, r.error().text()));
          return r.error();
        }
        const ImporterNode::InactiveTxCounts& c = r.value();
        util::clog::Printf(util::clog::CL_Main, 1, false, "try OpenAccount InactiveTx Host[%s] : %d-%d-%d-%d\n",
                           addrText, c.Txs, c.UnconfirmedTxs, c.PendingTxs, c.ConflictedTxs);
        if (c.Txs == 0) return Error();
        if (Error e = node_->OpenAccount(*h)) {
          log(nullptr, Sprintf("OpenAccount Failed: %s", e.text()));
          return e;
        }
        log(nullptr, Sprintf("OpenAccount Sucess: %s", addrText));
        isAccountOpend = true;
        return Error();
      });
  if (err) log(nullptr, Sprintf("try Host OpenAccount InactiveTx Error [%s]: %s", addrText, err.text()));
  return true;
}

void VmeImporter::lockStateForContract() {
  if (!host) return;
  for (const auto& entry : tests_->interVmeMap) {
    const types::Address& id = entry.second.Id;
    const std::string b32 = types::EncodeBase32(types::ByteView(id.data(), id.size()));
    if (Error err = node_->LockStakeForVme(host->Addr, host->Nsk, id, types::Currency_1))
      log(nullptr, Sprintf("LockStateForContract VmeID[%.4X](%s) Error : %s", id, b32, err.text()));
    else
      log(nullptr, Sprintf("LockStateForContract VmeID[%.4X](%s): amount(%d)", id, b32, 1));
  }
}

void VmeImporter::PrepareOpenVme() {
  for (const auto& entry : tests_->interVmeMap)
    if (entry.second.Genesis && vmeExits.count(entry.second.Id) == 0) requestOpenVme(entry.second);
}

void VmeImporter::requestOpenVme(const VmeConfig& config) {
  const types::Address id = config.Id;
  (void)node_->RequestEngineInfo(
      id,
      [this, config](const types::Address* got, const types::Address* creator) {
        if (!got || *got != config.Id) return;
        vmeExits.insert(config.Id);
        // A node started again finds its own engine known: the client it
        // installed when it proposed the engine is gone with the old process.
        if (!config.GRpc.empty() && creator && host && *creator == host->Addr) (void)installExchange(config);
      },
      [this, config] { openVme(config); });
}

bool VmeImporter::openVme(const VmeConfig& config) {
  if (!config.Genesis || config.VmeType.empty()) return true;
  if (!host) return false;
  struct recorded {
    std::string kind;
    types::TxHeight height = 0;
  };
  auto rec = std::make_shared<recorded>();
  const types::BinData sysType(config.VmeType.begin(), config.VmeType.end());
  Error err = node_->CreateVmEngine(host->Addr, host->Nsk, config.Id, sysType,
                                    [rec](const types::Digest*, const types::TxPtr& tx, const Error&) {
                                      if (tx) {
                                        rec->height = tx->Height;
                                        rec->kind = types::TxTypeString(tx->Type);
                                      }
                                      return Error();
                                    });
  if (err) {
    log(nullptr, Sprintf("OpenInterContracts::CreateVmEngine[%s] Failed: %s", config.VmeId, err.text()));
    return false;
  }
  if (!config.GRpc.empty() && !installExchange(config)) return false;
  log(nullptr, Sprintf("CreateVmEngine [%s][%.4X]: TxType[%s] TxHeight(%d)", config.Name, config.Id, rec->kind,
                       rec->height));
  return true;
}

bool VmeImporter::installExchange(const VmeConfig& config) {
  if (exchangeInstalled.count(config.Name)) return true;
  Result<bool> installed = node_->InstallExchange(config);
  if (!installed.ok()) {
    exchangePending.erase(config.Name);
    log(nullptr, installed.error().text());
    return false;
  }
  if (*installed) {
    exchangePending.erase(config.Name);
    exchangeInstalled.insert(config.Name);
    log(nullptr, Sprintf("OpenInterContracts::GRpc [%s][%.4X]: %s", config.Name, config.Id, config.GRpc));
  } else if (exchangePending.insert(config.Name).second) {
    log(nullptr, Sprintf("OpenInterContracts::Vme not found: %s (its exchange client waits for it)", config.VmeId));
  }
  return true;
}

void VmeImporter::RetryExchanges() {
  const std::set<std::string> waiting = exchangePending;
  for (const std::string& name : waiting) {
    auto it = tests_->interVmeMap.find(name);
    if (it == tests_->interVmeMap.end()) {
      exchangePending.erase(name);
      continue;
    }
    (void)installExchange(it->second);
  }
}

void VmeImporter::OpenContracts() {
  for (auto& entry : tests_->interContractMap) {
    const std::shared_ptr<exsContract>& c = entry.second;
    const bool engineKnown = c->vmeId && vmeExits.count(*c->vmeId) != 0;
    if (!engineKnown || !openContract(c)) pendingContract.push_back(c);
  }
}

void VmeImporter::RetryOpenContracts() {
  std::vector<std::shared_ptr<exsContract>> pending = std::move(pendingContract);
  pendingContract.clear();
  for (const std::shared_ptr<exsContract>& c : pending) {
    const bool engineKnown = c->vmeId && vmeExits.count(*c->vmeId) != 0;
    if (!engineKnown || !openContract(c)) pendingContract.push_back(c);
  }
}

bool VmeImporter::openContract(const std::shared_ptr<exsContract>& contract) {
  if (Error err = contract->CreateContract(*node_)) {
    log(contract.get(), Sprintf("CreateContract (%s) Error: %s", contract->name, err.text()));
    return false;
  }
  return true;
}

}  // namespace qc::test::test_vme_importer
