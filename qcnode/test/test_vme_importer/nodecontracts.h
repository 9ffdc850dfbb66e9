// The importer's contract operations served by a running node.
#pragma once

#include "test/test_vme_importer/contractnode.h"

namespace qc::node {
// A forward declaration is enough because only a reference is stored here; the full node header is
// needed by the source file alone, which keeps it out of everything that includes this one.
class Node;
}  // namespace qc::node

namespace qc::test::test_vme_importer {

// Lets code written against ContractNode work with a real node, while tests can put another
// implementation in its place.
class NodeContracts final : public ContractNode {
 public:
  // The node outlives this object.
  explicit NodeContracts(node::Node& node) : node_(node) {}

  types::RoundNum GetRound() override;
  // The node's sync state as a number.
  int NodeState() override;
  Error CreateContract(const types::Address& sender, const types::Address* contractAddr, const types::Currency& amount,
                       const types::TokenValues& tokens, const types::Address& vmeId, const types::BinData& sysType,
                       const types::BinData& code, const types::Currency& fuelLimit, types::RoundNum until,
                       bool useFee, const types::FlexSignature* signature, types::TxHeight signedHeight,
                       CreateTxCallback callback) override;
  Error CallContract(const types::Address& sender, const types::Address& contractAddr, const types::BinData& fn,
                     const types::BinData& data, const types::Currency& fuelLimit, const types::Currency& amount,
                     const types::TokenValues& tokens, bool useFee, const types::FlexSignature* signature,
                     types::TxHeight signedHeight, CreateTxCallback callback) override;
  // onResult carries no data: after it runs, the caller has to look up what it needs by itself.
  Error RequestContractAccountInfo(const types::Address& addr, std::function<void()> onResult,
                                   std::function<void()> onExpire) override;
  vmengine::IVmEngine* FindVmEngine(const types::Address* vmeId) override;
  Error ViewContract(const types::Address& sender, const types::Address& contractAddr, const types::BinData& fn,
                     const types::BinData& data, ViewResultFn callback) override;

 private:
  // Not owned. As a reference member it cannot be pointed at another node later, so one object
  // serves one node for its whole life.
  node::Node& node_;
};

}  // namespace qc::test::test_vme_importer
