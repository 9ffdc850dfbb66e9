// What the importer's contract creation, calls and views need of the node:
// the round and state, the two transactions it builds, the contract account
// request, the local engines and the read-only view. NodeContracts serves it
// from a running node (nodecontracts.h); tests give their own.
//
// Everything runs on the node's processing thread.
#pragma once

#include <functional>
#include <string>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "types/assets/tokenlist.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::vmengine {
class IVmEngine;
}  // namespace qc::vmengine

namespace qc::test::test_vme_importer {

// The node's answer to one pass of building a transaction: the hash to
// sign (first pass) or the proposed transaction (second pass), or an error.
using CreateTxCallback =
    std::function<Error(const types::Digest* hash, const types::TxPtr& tx, const Error& err)>;
// A view's answer bytes or its error.
using ViewResultFn = std::function<Error(const types::Bytes& ret, const Error& err)>;

class ContractNode {
 public:
  virtual ~ContractNode() = default;

  virtual types::RoundNum GetRound() = 0;
  // The node's state number (3: first sync done, 4: stable).
  virtual int NodeState() = 0;
  // A create-contract transaction; contractAddr none: a new address.
  virtual Error CreateContract(const types::Address& sender, const types::Address* contractAddr,
                               const types::Currency& amount, const types::TokenValues& tokens,
                               const types::Address& vmeId, const types::BinData& sysType,
                               const types::BinData& code, const types::Currency& fuelLimit, types::RoundNum until,
                               bool useFee, const types::FlexSignature* signature, types::TxHeight signedHeight,
                               CreateTxCallback callback) = 0;
  virtual Error CallContract(const types::Address& sender, const types::Address& contractAddr,
                             const types::BinData& fn, const types::BinData& data, const types::Currency& fuelLimit,
                             const types::Currency& amount, const types::TokenValues& tokens, bool useFee,
                             const types::FlexSignature* signature, types::TxHeight signedHeight,
                             CreateTxCallback callback) = 0;
  // onResult once the contract's account is known; onExpire when the query
  // to its home shard expires.
  virtual Error RequestContractAccountInfo(const types::Address& addr, std::function<void()> onResult,
                                           std::function<void()> onExpire) = 0;
  // The engine of this id run by the node, any one of them for none.
  virtual vmengine::IVmEngine* FindVmEngine(const types::Address* vmeId) = 0;
  virtual Error ViewContract(const types::Address& sender, const types::Address& contractAddr,
                             const types::BinData& fn, const types::BinData& data, ViewResultFn callback) = 0;
};

}  // namespace qc::test::test_vme_importer
