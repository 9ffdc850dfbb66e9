// What the node's public operations reach, and the three operations that
// change the node's situation as a whole: the recovery after a critical
// error, the move of the host to its new shard after a split, and data
// trades.
//
// The public transaction operations of Node (node.h) hand their arguments to
// the transaction proposal context; the queries read the local ledger and
// the held-account chain or go to the internal node's queries between nodes
// and its proofs against the world round state (nodequery.h). The
// contexts and services are bound here by the node as it makes them; an
// operation whose context is not bound answers ErrNotAvailable with its name.
//
// Node thread only; callbacks are called later on the node thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/store/ledgerproof.h"
#include "network/datatrade.h"
#include "node/nodequery.h"
#include "node/state/nodecallbacks.h"
#include "node/txprocess/context/txcontext.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::node::localproc {
class LocalContext;
}

namespace qc::node::txprocess::guest {
class BecomeGuestRequests;
}
namespace qc::node::txprocess::subscribe {
class SubscribeContext;
}

namespace qc::node {

class impNode;

using types::Address;
using types::Currency;
using types::Digest;
using types::FlexSignature;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;

// A proposal's outcome with extra information (the key of a data trade):
// (hash to sign or none, transaction or none, information, error) -> error.
using CreateTxCallbackWithInfo =
    std::function<Error(const Digest* hash, const TxPtr& tx, const std::any& info, const Error& err)>;

// The time lock of a data trade's provide-script transaction, in rounds.
inline constexpr RoundNum timeLock_dataTrade = 5;

// The element set of the sync after a recovery: every element from
// seApplySyncedData to seWaitForAnyPeers except seLatestWRS.
inline constexpr uint32_t RECOVERY_SYNC_ELEMENTS = 0x37FFF;

// The callbacks of the queries between nodes (nodequery.h).
using FnOnAccountDetailResult = impNodeQuery::FnOnDetail;
using FnOnRequestEnd = impNodeQuery::FnOnDone;
using FnOnRecvListResult = impNodeQuery::FnOnRecvList;
using FnViewContractResult = impNodeQuery::FnOnVmeCall;

class impNodeOps {
 public:
  explicit impNodeOps(impNode& n) : n_(n) {}
  impNodeOps(const impNodeOps&) = delete;
  impNodeOps& operator=(const impNodeOps&) = delete;

  // ---- the contexts: the node's own once it made them, unless one is
  // bound here in its place ----
  txprocess::context::ProcessTxContext* Tx();
  txprocess::guest::BecomeGuestRequests* BecomeGuest();
  localproc::LocalContext* Local();
  txprocess::subscribe::SubscribeContext* Subscribe();
  txprocess::context::ProcessTxContext* tx = nullptr;
  txprocess::guest::BecomeGuestRequests* becomeGuest = nullptr;
  localproc::LocalContext* local = nullptr;
  txprocess::subscribe::SubscribeContext* subscribe = nullptr;
  // Reports each transaction that a rollback of the ledger cancelled to the
  // subscription change registry (the node's own OnTxCanceled when unset).
  std::function<void(const Address& addr, const TxPtr& tx)> onTxCanceled;

  // ---- the node's situation as a whole ----
  // Throws the local ledger and the world view away (their folders with
  // them), opens both anew and starts a full sync; the held-account chain
  // stays. A failing reopen is logged as critical, stops the node (state
  // INACTIVE, ticks do nothing) and is returned.
  Error recoverFromCriticalError();
  // The node moves to the shard its host belongs to after a split at `round`.
  void DoHostChangeShard(ShardNum newHostShard, RoundNum round);
  // With a signature: buys the trader's data with a provide-script
  // transaction; without: asks the local shard who has it and builds the
  // unsigned transaction for the first fitting reply.
  Error requestDataTrade(const Address& requester, const Address& trader, network::CsDataType reqDataType,
                         const Digest& reqHash, const Currency& reward, const Digest* keyid,
                         const FlexSignature* signature, TxHeight signedHeight, CreateTxCallbackWithInfo callback);
  // Whether a failed recovery stopped the node.
  bool Halted() const { return halted_; }
  // The text block that a data trade's delivery prints.
  static std::string FormatDataTradeReceipt(const Address& requester, const Address& trader,
                                            network::CsDataType dataType, const Digest& reqHash,
                                            const types::BinData& data);
  // Where the data trade's receipt goes (standard output unless replaced).
  std::function<void(const std::string& text)> printReceipt;

 private:
  impNode& n_;
  bool halted_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::node
