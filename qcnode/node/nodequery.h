// The node query messages 50 to 56 between nodes: their registration, the
// asking side and the answering side.
//
//   50 the transactions of an account in a height range with a proof that
//      ties them to a shard round state; 52 an account's detail; 54 an
//      account's receive list (Account queries);
//   51 the proof of a VM engine block transaction; 53 a read-only contract
//      call; 56 a read-only request to a VM engine's JSON-RPC front end; 55
//      the address of a bulk-download server.
//
// Every request ends in exactly one call of its final continuation. Answers
// whose content this node cannot check (message 50 with an instant proof,
// message 54, which carries no proof) reach their callers marked
// unverified; nothing that changes state or tells a client that something is
// confirmed may rely on them.
//
// Account lookups (the shard that works for an account) go to the source set
// by SetWorkingShardSource, else to the node's local context once it is
// initialised, else to the local ledger alone; a lookup that finds nothing
// ends its request with "invalid addr". Everything runs on the node thread, except the
// prechecks, which run on the network's receiving tasks and read only the
// message and the precheck record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/core/ledgertypes.h"
#include "ledger/vmpreview/contract_preview.h"
#include "ledger/recvinfo/recvinfodef.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/ledgerproof.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "network/protocol/msg2account.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
namespace montinfo {
struct TxProofInfo;
}
using montinfo::TxProofInfo;
}

namespace qc::node {

QC_MSGS_NODE_QUERY(QC_MSG_USING)  // the ids: network/msgids.h

class impNode;
class Node;

// The most transactions one message-50 answer carries.
inline constexpr int MAX_TX_WITH_PROOF_COUNT = 1000;
// How often a shard-proof answer waits 5 s for the round state it names.
inline constexpr int TX_WITH_PROOF_TRIES = 4;
inline constexpr int64_t TX_WITH_PROOF_RETRY_NS = 5'000'000'000;

// What message 54 answers.
struct AccountRecvListAnswer {
  ledger::recvinfo::TxRecvInfos txRecvInfos;
  types::NetworkTime curTime = 0;
  std::vector<ledger::roundstate::ConflictingTx> conflictingTx;
  ledger::recvinfo::TxRecvInfos txTimeoutRecvInfos;
  ledger::AccountVmPreviewResultPtr contractResults;
  // The answer carries no proof; it is never verified.
  bool verified = false;
};

// Whether every call of a JSON-RPC request (one object or a batch) names a
// method that only reads the engine's state.
bool IsReadOnlyVmeRpc(types::ByteView request);
// The answer to a request of another node's engine that does not only read:
// the runners refuse it with this error in their reply, and a node that
// does not run the engine answers it so at once, asking nobody.
inline constexpr const char* kVmeRpcNotReadOnly =
    "not a read-only engine request: another node's engine takes only requests that read its state (send one that "
    "changes it to the engine's own front end, or to debug_requestVme of a node that runs the engine)";

class impNodeQuery final : public network::protocol::INodeM2A {
 public:
  explicit impNodeQuery(impNode& n);
  ~impNodeQuery() override;
  impNodeQuery(const impNodeQuery&) = delete;
  impNodeQuery& operator=(const impNodeQuery&) = delete;

  // A working-shard lookup in place of the local context's.
  void SetWorkingShardSource(network::protocol::INodeM2A* source) { workingShard_ = source; }

  // ---- INodeM2A (queries addressed to an account)
  types::ShardNum GetLocalShard() override;
  network::NetFacade* GetNetFacade() override;
  types::RoundNum GetRound() override;
  Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                   network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override;

  // Registers the handlers, expiries, proofs of work and prechecks of 50 to
  // 56 on the facade, in the order of the message table.
  void RegisterHandlers(network::NetFacade& f);

  // ---- 50
  // onTx once per delivered transaction in ascending height order, with
  // whether its proof verified; then onDone once.
  using FnOnTxWithProof = std::function<void(const types::Address& addr, const types::TxPtr& tx, bool verified)>;
  using FnOnDone = std::function<void(const Error& err)>;
  void RequestTxDataWithProof(const types::Address& addr, types::TxHeight base, int count, bool ascending,
                              FnOnTxWithProof onTx, FnOnDone onDone);
  // Checks a message-50 answer and delivers it; waits up to tries-1 times
  // 5 s for the replying shard's round state of the check round.
  void verifyReplyTxListWithProof(int tries, types::ShardNum shard, types::RoundNum checkRoundP1,
                                  const types::Address& addr, types::TxHeight lo, types::TxHeight hi,
                                  ledger::store::TxList txs, types::MerkleProof addrProof, types::MerkleProof txsProof,
                                  FnOnTxWithProof onTx, FnOnDone onDone);

  // ---- 52
  using FnOnDetail = std::function<void(const types::Address& addr, const ledger::AccountDetail& detail)>;
  void requestAccountDetail(const types::Address& addr, FnOnDetail onDetail, FnOnDone onDone);

  // ---- 54
  using FnOnRecvList = std::function<void(const AccountRecvListAnswer& answer, const Error& err)>;
  void RequestAccountRecvList(const types::Address& addr, FnOnRecvList onDone);

  // ---- 51
  using FnBlockProof = std::function<void(types::ShardNum, std::shared_ptr<ledger::store::TxListWithShardProof>)>;
  void RequestVmEngineBlockProof(const types::Address& vmId, const types::VmEngineBlock& block, FnBlockProof onReturn,
                                 std::function<void(Error)> onReturnErr);

  // ---- 53 and 56: the callback receives the result bytes and the error; the
  // operation returns the callback's result when it answers at once, else
  // the send error.
  using FnOnVmeCall = std::function<Error(const types::Bytes& ret, const Error& err)>;
  Error ViewContract(const types::Address& addr, const types::Address& contractAddr, const types::Bytes& funcName,
                     const types::Bytes& data, FnOnVmeCall callback);
  Error ReqeustVmeRpc(const types::Address& addr, const types::Address& vmeId, const types::Bytes& data,
                      FnOnVmeCall callback);

  // ---- 55
  Error RequestTcpDownloadServerIP(std::function<void(const std::string& addr)> onReturn);

  // ---- proofs against the world round state (nodeproof.h) over the local
  // ledger and the world info ("no ledger" before the node's reset)
  Result<ledger::store::TxListWithProof> ReadTxListWithProof(const types::Address& addr, types::TxHeight base,
                                                             int count);
  Result<ledger::store::TxListWithProof> MakeTxProof(const types::Address& addr, const std::vector<types::TxPtr>& txs,
                                                     int count);
  std::pair<bool, Error> VerifyTxListWithProof(const ledger::store::TxListWithProof& proof);
  Result<ledger::store::LatestStoredDataProof> GenerateLatestStoredDataProof(const types::Address& addr,
                                                                             types::TxHeight height,
                                                                             types::TxHeight label,
                                                                             types::TxHeight prevHeight);
  std::pair<bool, Error> VerifyLatestStoredDataProof(types::RoundNum validity,
                                                     const ledger::store::LatestStoredDataProof& proof);

  // ---- handlers
  Error onReceiveRequestTxDataWithProof(const network::ReplyKey& key, const network::PeerRef& peer,
                                        types::ByteView payload);
  Error onReceiveRequestAccountDetail(const network::ReplyKey& key, const network::PeerRef& peer,
                                      types::ByteView payload);
  Error onReceiveRequestAccountRecvList(const network::ReplyKey& key, const network::PeerRef& peer,
                                        types::ByteView payload);
  Error onReceiveRequestVmEngineBlockProof(const network::ReplyKey& key, const network::PeerRef& peer,
                                           types::ByteView payload);
  Error onReceiveRequestViewContract(const network::ReplyKey& key, const network::PeerRef& peer,
                                     types::ByteView payload);
  Error onReceiveVmeRpc(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView payload);
  Error onReceiveRequestTcpDownloadServerIP(const network::ReplyKey& key, const network::PeerRef& peer,
                                            types::ByteView payload);

  // ---- propagation prechecks
  static bool precheckMsgTxDataWithProof(const network::Message& m, int offset, const network::PrecheckInfo& info);
  static bool precheckMsgVmEngineBlockProof(const network::Message& m, int offset, const network::PrecheckInfo& info);
  static bool precheckMsgAccountDetail(const network::Message& m, int offset, const network::PrecheckInfo& info);
  static bool precheckMsgAccountRecvList(const network::Message& m, int offset, const network::PrecheckInfo& info);
  static bool precheckQRA2Vmm(const network::Message& m, int offset, const network::PrecheckInfo& info);

 private:
  // The shard to ask about addr (messages 50 and 54): fn once with the
  // shard or with the error that ends the request.
  using FnOnShard = std::function<void(std::optional<types::ShardNum> shard, const Error& err)>;
  void findShardToAsk(const types::Address& addr, bool homeShardFallback, FnOnShard fn);
  void sendTxDataWithProof(types::ShardNum shard, const types::Address& addr, types::TxHeight base, int count,
                           bool ascending, FnOnTxWithProof onTx, FnOnDone onDone);
  void sendAccountRecvList(types::ShardNum shard, const types::Address& addr, FnOnRecvList onDone);
  Error sendVmeCall(network::MsgType id, const network::IMarshal& req, FnOnVmeCall callback);
  Error skip(const network::ReplyKey& key, Error err);

  impNode& n_;
  network::protocol::INodeM2A* workingShard_ = nullptr;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// impNode::requestTx's network part over messages 50 and 52: the
// transactions of addr with proof, and the chain height its holder reports.
void nodequeryRequestTx(impNode& n, const types::Address& addr, types::TxHeight base, int count, bool ascending,
                        std::function<void(Node*, const types::Address&, const types::TxPtr&)> onTx,
                        std::function<void(const Error&)> onDone);
// The same for the conflict resolver, which changes state: only transactions
// whose proof verified are delivered; an answer that could not be verified
// ends the request with an error and delivers nothing. onError only on a
// failure.
Error nodequeryRequestTxForResolver(impNode& n, const types::Address& addr, types::TxHeight base, int count,
                                    bool ascending,
                                    std::function<Error(const types::TxPtr&, const ledger::TxProofInfo*)> onTx,
                                    std::function<void(Error)> onError);
void nodequeryRequestChainHeight(impNode& n, const types::Address& addr,
                                 std::function<void(Result<types::TxHeight>)> onHeight);

}  // namespace qc::node
