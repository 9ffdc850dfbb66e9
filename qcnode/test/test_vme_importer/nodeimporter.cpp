/*
 * Gives the importer access to a running node: balances, transfers, staking, engine creation and
 * the link between an EVM engine and an external exchange. NodeImporter turns the node's
 * value-and-error pairs into Results and adapts callbacks to the importer's simpler signatures.
 * Reads come from the node's local ledger where there is one, while transactions go through the
 * node's test entry points. The factory at the end ties it together by wrapping each node that the
 * importer is given.
 */
#include "test/test_vme_importer/nodeimporter.h"

#include <utility>

#include "ledger/ledger.h"
#include "node/node.h"
#include "test/test_common/testcommon.h"
#include "test/test_vme_importer/dexclient.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/vmengine.h"

namespace qc::test::test_vme_importer {

Result<types::Currency> NodeImporter::OwnerBalance() {
  std::pair<types::Currency, Error> r = node_.DebugGetOwnerBalance();
  // The error half of the pair decides; the balance is used only when there is no error.
  if (r.second) return r.second;
  return r.first;
}

Error NodeImporter::TransferCoinAutoFee(const types::Address& sender, const types::FlexSecretKey& sk,
                                        const types::Address& receiver, const types::Currency& amount) {
  return node_.TestTransferCoinAutoFee(sender, sk, receiver, amount);
}

Error NodeImporter::TransferToken(const types::Address& sender, const types::FlexSecretKey& sk,
                                  const types::Address& receiver, const types::Currency& coins,
                                  const std::vector<types::TokenValuePair>& tokens, bool feeOption) {
  types::TokenValues values;
  // The importer works with a plain vector and the node with its own container, so the pairs are
  // copied over in order.
  values.assign(tokens.begin(), tokens.end());
  return node_.TestTransferToken(sender, sk, receiver, coins, values, feeOption);
}

// There are three outcomes: an Error when the ledger is missing or the read fails, an empty
// optional when the ledger lacks the account, and otherwise the balance. An account holding zero
// thus differs from an unknown one.
Result<std::optional<types::Currency>> NodeImporter::LocalAccountBalance(const types::Address& addr) {
  std::shared_ptr<ledger::Ledger> l = node_.DebugGetLocalLedger();
  if (!l) return Error::Text("no local ledger");
  if (!l->HasAccount(addr)) return std::optional<types::Currency>();
  std::pair<types::Currency, Error> r = l->GetAccountBalance(addr);
  if (r.second) return r.second;
  return std::optional<types::Currency>(r.first);
}

// The address is ignored: the ledger is asked for its host's balance, and the first part of the
// answer is returned.
Result<types::Currency> NodeImporter::HostBalance(const types::Address&) {
  std::shared_ptr<ledger::Ledger> l = node_.DebugGetLocalLedger();
  if (!l) return Error::Text("no local ledger");
  return l->DebugGetHostBalanceGrant().first;
}

Error NodeImporter::RequestInactiveTxs(const types::Address& addr, InactiveTxFn callback) {
  std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> rpc = node_.GetRpcInfo();
  // The callback is not called on this path, so the caller must handle the returned Error itself.
  if (!rpc) return Error::Text("no RPC state for the inactive-transaction list");
  // An empty callback is tolerated, and whatever it returns is dropped on purpose.
  test_common::RequestInactiveTxCounts(*rpc, addr, [callback = std::move(callback)](Result<InactiveTxCounts> r) {
    if (callback) (void)callback(r);
  });
  return Error();
}

Error NodeImporter::OpenAccount(const types::keystore::AccountInfo& host) {
  return node_.TestOpenAccount(host.Addr, host.Nsk, host.Npk, host.KeyBind.Sign, host.KeyBind.Mpkey,
                               types::Address{}, 0, {});
}

Error NodeImporter::LockStakeForVme(const types::Address& addr, const types::FlexSecretKey& sk,
                                    const types::Address& vmeId, const types::Currency& amount) {
  return node_.TestLockStakeForVme(addr, sk, vmeId, amount);
}

Error NodeImporter::CreateVmEngine(const types::Address& addr, const types::FlexSecretKey& sk,
                                   const types::Address& vmeId, const types::BinData& sysType,
                                   CreateTxCallback callback) {
  // The node takes the engine id as a pointer; here it always points at the given id.
  return node_.TestCreateVmEngine(addr, sk, &vmeId, sysType, std::move(callback));
}

void NodeImporter::RegisterEngine(const VmeConfig& config) {
  node_.SetLocalVmEngine(config.Id);
  // Two different types are called VmeConfig. The importer's holds the file's content, and only
  // its Genesis flag and engine type go into the engine module's, where the type is named SysType.
  vmengine::VmeConfig c;
  c.Genesis = config.Genesis;
  c.SysType = config.VmeType;
  node_.SetVmeConfig(config.Id, c);
}

ConfigIdSource NodeImporter::IdSource() {
  ConfigIdSource s;
  // The lambdas hold the node, not this object, so the id source stays usable after the
  // NodeImporter is gone, as long as the node lives.
  node::Node* n = &node_;
  s.MakeNewVmEngineAddress = [n] { return n->MakeNewVmEngineAddress(); };
  s.MakeNewContractAddress = [n] { return n->MakeNewContractAddress(); };
  s.IsOnChain = [n](const types::Address& a) {
    std::shared_ptr<ledger::Ledger> l = n->DebugGetLocalLedger();
    // Without a local ledger the answer is false, the same as for an address the ledger does not
    // know.
    return l && l->HasAccount(a);
  };
  return s;
}

Error NodeImporter::RequestEngineInfo(const types::Address& vmeId, EngineKnownFn onKnown,
                                      std::function<void()> onUnknown) {
  // The node's reply has three parts; the text in the middle is dropped, and id and creator are
  // passed on as pointers.
  return node_.RequestContractAccountInfo(
      vmeId,
      [onKnown = std::move(onKnown)](const types::Address* id, const std::string&, const types::Address* creator) {
        if (onKnown) onKnown(id, creator);
      },
      std::move(onUnknown));
}

// False is not a failure: it says the node has no such engine at present. An Error means the
// engine is of another type or the exchange could not be reached.
Result<bool> NodeImporter::InstallExchange(const VmeConfig& config) {
  std::optional<types::Address> id = types::AddressFromHex(config.VmeId);
  // An id that does not parse as hexadecimal is passed on as null.
  vmengine::IVmEngine* engine = node_.DebugGetVmEngine(id ? &*id : nullptr);
  if (!engine) return false;
  // Only the EVM engine's context can take an external transfer database, so any other engine type
  // is refused.
  auto* ctx = dynamic_cast<vmengine::evmengine::engine::Context*>(engine);
  if (!ctx) return Error::Text("OpenInterContracts::Vme type error: " + config.VmeId);
  auto dex = std::make_shared<grpCDex>();
  if (Error err = dex->OpenGRPC(config.GRpc))
    return Error::Text("OpenInterContracts::OpenGRPC[" + config.GRpc + "] Failed: " + err.text());
  // Attached only after the connection is open, so a failed OpenGRPC leaves the engine as it was.
  ctx->SetExtTransferDB(dex);
  return true;
}

// The importer gets a function instead of a node, so it can be built before any node exists. A
// null node yields a null ImporterNode, and each call with a node makes a new wrapper that refers
// to it without owning it.
std::shared_ptr<VmeImporter> MakeNodeVmeImporter() {
  return std::make_shared<VmeImporter>([](node::Node* n) -> std::unique_ptr<ImporterNode> {
    if (!n) return nullptr;
    return std::make_unique<NodeImporter>(*n);
  });
}

}  // namespace qc::test::test_vme_importer
