// The node's RPC command handlers: the rows of the numbered table that the
// node's own operations serve, installed into a NodeRpcInfo, and the rules
// every handler shares (parameter record, node presence, fee or grant, the
// two-step signing answer of a proposal).
//
// Node thread only: handlers and their completions run where the
// dispatcher runs them.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::node::rpc {

namespace rpcquarn = nodeext::rpcquarn;

// Where the handlers find the node: none while there is none (every
// handler then answers "node not ready").
using RpcNodeGetter = std::function<Node*()>;

// Fills every handler row of the table that the node serves.
void InstallRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node);

// The groups, one file each.
// Accounts and transfers (3-10), receive and monitoring lists (17, 18).
void InstallAccountRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node);
// Account, world-state and contract queries (1, 2, 11-16, 52, 53, 56, 57).
void InstallQueryRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node);
// Node command and status (40, 45-49), round-state, peer and shard queries
// (60-63, 73-77, 85), host, build time, hooks and the game-chain command
// (58, 59, 71, 84).
void InstallStatusRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node);
// Tokens (19-23), transaction-list and stored-data proofs (31-34), stake,
// script and data trade (35-39).
void InstallTokenRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node);
// Contracts, VM engines, synthetic accounts and data (30, 50, 51, 54, 55,
// 64, 78, 79), asset objects (24-29).
void InstallContractRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node);
// Account chain transfer and transaction proofs (65-69), subscriptions and
// addresses (41-44).
void InstallChainRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node);

namespace rpch {

using rpcquarn::RpcObject;
using rpcquarn::RpcRecordPtr;
using rpcquarn::RpcValue;

// The parameter record of a call: the object handed over, else none.
const RpcValue* Params(const std::any& data);

// A result record with its error (no other field).
RpcRecordPtr Fail(std::string name, const Error& err);
inline RpcRecordPtr Fail(std::string name, std::string_view text) {
  return Fail(std::move(name), Error::Text(std::string(text)));
}
// The numbered error 42 "node not ready".
Error NodeNotReady();

// The signature a proposal carries: none for the first step.
inline const types::FlexSignature* SigPtr(const std::optional<types::FlexSignature>& s) { return s ? &*s : nullptr; }

// The transaction's JSON text; empty when it cannot be encoded.
std::string TxToJsonStr(const types::TxPtr& tx);

// The transaction of addr at the height as this node answers it: from the
// held chain for an account it holds (`held`), where a height the held chain
// lacks while the ledger has it (the held chain's write was refused, as on a
// full disk; it follows at the next push or start) is read from the ledger;
// else from the ledger.
Result<types::TxPtr> ReadAccountTx(Node& n, const types::Address& addr, types::TxHeight height, bool held);

// The texts (TxToJsonStr) of an account's transactions from height `newest`
// down to 0, at most `count` of them, each read through `read` (none: the
// height is skipped). Stops at the first text that takes the texts past
// `maxBytes`: an answer holding more is refused whole ("response too
// large"), so reading on would be the node's time for nothing.
std::vector<std::string> HistoryTextsDown(const std::function<types::TxPtr(types::TxHeight)>& read,
                                          types::TxHeight newest, int64_t count, size_t maxBytes);
// A signature text; on failure the error's text and a line end go to
// standard output (as RefusalLineDue lets them) and the error is returned.
Result<types::FlexSignature> msignatureFromStr(std::string_view text);

// Whether the line of a refusal the handlers write (a client's field that
// does not decode) is due: `what` and the error's kind (util/clog's
// ErrorKind of `text`) are counted together, one line of a kind at most every
// 10 s, and a summary tells the ones between.
bool RefusalLineDue(std::string_view what, std::string_view text);

// The bytes of a contract field (`Code`, `Func`, `ArgData`): unpadded
// standard base64, the empty text no bytes. Hexadecimal text ("0x" and hex
// digits only) is refused as such, and so is text that is no base64, each
// with an error naming the field.
Result<types::Bytes> ContractFieldBytes(std::string_view field, std::string_view text);
// ContractFieldBytes of the field `field`, as a field reader's decoder.
inline std::function<Result<types::Bytes>(std::string_view)> ContractFieldDecoder(std::string field) {
  return [field = std::move(field)](std::string_view text) { return ContractFieldBytes(field, text); };
}

// Fee or grant for a transaction of `txType` sent by `sender`: whether the
// transaction pays a fee. Fee type 0 lets the node decide, 1 demands the
// grant; anything else is "invalid fee type".
Result<bool> checkFeeType(Node& node, const types::Address& sender, types::TxType txType, int64_t feeType);

// The hash a signed step answers, the one that was signed (given, or that of
// the proposed transaction), so that the client can follow the transaction
// by it; empty without either.
std::string SignedTxHash(const types::Digest* hash, const types::TxPtr& tx);
// The completion of a transaction-proposing handler: turns the proposal's
// (hash, transaction, error) into the RpcCreateTxResult answer of the two
// steps (the error as `errPrefix` + its text, or unchanged without a
// prefix; with a signature `Hash` (SignedTxHash), `Tx` and `Success`;
// without, `Hash` and `Tx`; else "fail to make TxHash") and hands it to
// `onResult`.
std::function<Error(const types::Digest* hash, const types::TxPtr& tx, const Error& err)> CreateTxCompletion(
    bool withSign, dispatch::RpcSink onResult, std::string errPrefix = "fail to create tx: ",
    std::string recordName = rpcquarn::rec::RpcCreateTxResult);

// The one answer of a call: the first answer given through any copy goes to
// the sink and a later one is dropped (a completion that runs after the
// operation returned its error, or runs twice). Copies share their state.
class OnceSink {
 public:
  explicit OnceSink(dispatch::RpcSink sink) : s_(std::make_shared<state>(state{std::move(sink), false})) {}
  void operator()(std::any v) const {
    if (s_->done) return;
    s_->done = true;
    if (s_->sink) s_->sink(std::move(v));
  }
  bool Answered() const { return s_->done; }
  dispatch::RpcSink Sink() const { return *this; }

 private:
  struct state {
    dispatch::RpcSink sink;
    bool done;
  };
  std::shared_ptr<state> s_;
};

// The RpcCreateTxResult fields (Hash, Tx, Success) of an answer.
RpcObject CreateTxFields(const std::string& hash, const std::string& tx, bool success);

}  // namespace rpch

}  // namespace qc::node::rpc
