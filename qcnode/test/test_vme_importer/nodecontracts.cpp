/*
 * Passes the importer's contract operations on to a node, one node call for each, and keeps no
 * state beyond the reference to that node. Arguments go through unchanged and callbacks are moved
 * into the node. An Error returned here is the node's direct answer to the request; later outcomes
 * arrive through the callbacks.
 */
#include "test/test_vme_importer/nodecontracts.h"

#include <utility>

#include "node/node.h"

namespace qc::test::test_vme_importer {

types::RoundNum NodeContracts::GetRound() { return node_.GetRound(); }

// The node's own state type is turned into a plain int, so users of the interface need not know
// it.
int NodeContracts::NodeState() { return static_cast<int>(node_.DebugGetNodeSyncState()); }

Error NodeContracts::CreateContract(const types::Address& sender, const types::Address* contractAddr,
                                    const types::Currency& amount, const types::TokenValues& tokens,
                                    const types::Address& vmeId, const types::BinData& sysType,
                                    const types::BinData& code, const types::Currency& fuelLimit,
                                    types::RoundNum until, bool useFee, const types::FlexSignature* signature,
                                    types::TxHeight signedHeight, CreateTxCallback callback) {
  // The callback is moved, not copied, so this frame must not touch it after the call.
  return node_.CreateContract(sender, contractAddr, amount, tokens, vmeId, sysType, code, fuelLimit, until, useFee,
                              signature, signedHeight, std::move(callback));
}

Error NodeContracts::CallContract(const types::Address& sender, const types::Address& contractAddr,
                                  const types::BinData& fn, const types::BinData& data,
                                  const types::Currency& fuelLimit, const types::Currency& amount,
                                  const types::TokenValues& tokens, bool useFee, const types::FlexSignature* signature,
                                  types::TxHeight signedHeight, CreateTxCallback callback) {
  return node_.CallContract(sender, contractAddr, fn, data, fuelLimit, amount, tokens, useFee, signature,
                            signedHeight, std::move(callback));
}

Error NodeContracts::RequestContractAccountInfo(const types::Address& addr, std::function<void()> onResult,
                                                std::function<void()> onExpire) {
  // The node reports three details about the account, but the importer's interface only wants to
  // know that an answer came, so the wrapper drops them.
  return node_.RequestContractAccountInfo(
      addr,
      [onResult = std::move(onResult)](const types::Address*, const std::string&, const types::Address*) {
        // Calling an empty std::function throws, so a caller without interest in the result may
        // pass none. onExpire gets no such guard and goes to the node as given.
        if (onResult) onResult();
      },
      std::move(onExpire));
}

vmengine::IVmEngine* NodeContracts::FindVmEngine(const types::Address* vmeId) {
  // The node's pointer is returned as it is, without a check; testing it for null is left to the
  // caller.
  return node_.DebugGetVmEngine(vmeId);
}

Error NodeContracts::ViewContract(const types::Address& sender, const types::Address& contractAddr,
                                  const types::BinData& fn, const types::BinData& data, ViewResultFn callback) {
  return node_.ViewContract(sender, contractAddr, fn, data, std::move(callback));
}

}  // namespace qc::test::test_vme_importer
