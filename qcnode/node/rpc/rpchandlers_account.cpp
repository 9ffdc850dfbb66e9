// The account and transfer handlers (commands 3 to 10) and the receive and
// monitoring list queries (17, 18).
//
// Commands 3 to 9 propose a transaction in two steps with the client: called
// without `Sig` they answer the unsigned transaction's hash and JSON text and
// propose nothing; called again with the client's signature over that hash
// they have the same transaction built and proposed. Command 17 reads the
// local ledger when this node may update the account (or the account's
// opening is due here), else it asks the shard that holds the account.
//
// Node thread only; completions run later on the same thread.
#include <any>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/vmpreview/contract_preview.h"
#include "ledger/ledger.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/roundstatechain.h"
#include "node/impnode_prop.h"
#include "node/node.h"
#include "node/rpc/rpchandlers.h"
#include "node/state/nodetime.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "nodeext/rpcquarn/contractstatus.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "types/core/addresscodec.h"
#include "types/tx/tx.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::rpc {

namespace {

using rpcquarn::FieldReader;
using rpcquarn::OnFail;

constexpr const char* acctCreateTxName = rpcquarn::rec::RpcCreateTxResult;
constexpr const char* acctSpentName = rpcquarn::rec::RpcCalculateSpentByExpressResult;
constexpr const char* acctInactiveName = rpcquarn::rec::RpcGetInactiveTxListResult;
constexpr const char* acctMontName = rpcquarn::rec::RpcGetMontInfoListResult;
constexpr const char* acctBadParams = "invalid input parameters";
// An unconfirmed lead received this long before the network time (or
// earlier) is old enough to count as unconfirmed rather than pending.
constexpr types::NetworkTime acctPendingWindowNs = 10'000'000'000;

rpch::RpcRecordPtr acctFail(const char* name, const Error& err) { return rpch::Fail(name, err); }
rpch::RpcRecordPtr acctFail(const char* name, std::string_view text) { return rpch::Fail(name, text); }

// ---- parameter fields ----

// A master signature text decoded with msignatureFromStr (which prints the
// decoder's error).
Result<types::FlexSignature> acctMasterSign(std::string_view text) { return rpch::msignatureFromStr(text); }

// The signature of the second step in this group's words: "invalid sign: "
// and the decoder's text ("not a text" for another kind).
const OnFail& acctSignFail() {
  static const OnFail f = OnFail::Prefix("invalid sign: ");
  return f;
}

// ---- the answer of a proposing handler ----

// The one answer of a proposing call: the completion handed to the
// proposal, and the answer of an error that the proposal returns without
// having called it. Whatever comes first answers; anything later is dropped.
struct acctProposal {
  rpch::OnceSink sink;
  state::CreateTxCallback done;

  acctProposal(bool withSign, const dispatch::RpcSink& onResult, std::string errPrefix = "fail to create tx: ")
      : sink(onResult), done(rpch::CreateTxCompletion(withSign, sink, std::move(errPrefix))) {}
  // What the proposal returned.
  void Returned(const Error& err) {
    if (err && !sink.Answered()) sink(std::any(acctFail(acctCreateTxName, err)));
  }
};

// ---- 3 OpenAccount ----

void acctOpenAccount(Node& n, const std::any& data, const dispatch::RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, "invalid input parameter"));
  // The index and the Args list are looked at first, the Args texts last.
  const Error badInput = Error::Text("invalid input parameter");
  FieldReader r(*p);
  const types::TxHeight index = r.OptInt<types::TxHeight>("Index", badInput);
  const rpcquarn::RpcList& argTexts = r.OptList("Args", badInput);
  const types::Address sender = r.OptAddress("Sender", "invalid sender").value_or(types::Address{});
  const types::Address account = r.NeedAddress("Account", "invalid receiver");
  if (r.ok() && n.localLedger) {
    auto [key, kerr] = n.localLedger->GetAccountKey(account, n.localLedger->getLastRound());
    (void)key;
    if (!kerr) r.Fail(Error::Text("account already exist"));
  }
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig", acctSignFail());
  const types::FlexPublicKey pk = r.NeedPublicKey("Pk", OnFail::Prefix("invalid public key: "));
  const types::FlexSignature keySign = r.Need<types::FlexSignature>("KeySign", acctMasterSign, OnFail::Prefix("invalid keySign: "));
  const types::FlexPublicKey mpk = r.NeedPublicKey("Mpk", OnFail::Prefix("invalid master public key: "));
  auto bytesOf = [](std::string_view text) -> Result<types::BinData> {
    auto bytes = types::BytesFromBase64(text);
    if (!bytes.ok()) return bytes.error();
    return types::BinData(bytes->begin(), bytes->end());
  };
  const std::vector<types::BinData> args = r.Texts<types::BinData>(argTexts, "Args", bytesOf, OnFail::Decoder().WrongKind(badInput));
  if (Error e = r.Failure()) return onResult(acctFail(acctCreateTxName, e));

  acctProposal prop(sig.has_value(), onResult);
  prop.Returned(n.OpenAccount(account, pk, keySign, mpk, sender, index, args, rpch::SigPtr(sig), prop.done));
}

// ---- 4 BecomeHost, 5 BecomeGuest ----

void acctBecomeHostOrGuest(Node& n, bool guest, const std::any& data, const dispatch::RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  FieldReader r(*p);
  const types::Address account = r.NeedAddress("Account", util::cerrors::New(util::cerrors::E_InvalidAddr));
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig", acctSignFail());
  if (Error e = r.Failure()) return onResult(acctFail(acctCreateTxName, e));

  acctProposal prop(sig.has_value(), onResult);
  prop.Returned(guest ? n.BecomeGuest(account, rpch::SigPtr(sig), 0, 0, prop.done)
                      : n.BecomeHost(account, rpch::SigPtr(sig), 0, prop.done));
}

// ---- 6 ChangeKey ----

void acctChangeKey(Node& n, const std::any& data, const dispatch::RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  FieldReader r(*p);
  const types::Address account = r.NeedAddress("Account", "invalid account address");
  const types::FlexSignature keySign = r.Need<types::FlexSignature>("SignByMasterKey", acctMasterSign, "invalid master sign");
  const types::FlexPublicKey mpk = r.NeedPublicKey("MasterPkey", "invalid master public key");
  const types::FlexPublicKey newPk = r.NeedPublicKey("NewNormalPkey", "invalid new public key");
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig", "invalid sign");
  if (Error e = r.Failure()) return onResult(acctFail(acctCreateTxName, e));

  if (sig.has_value()) {
    // The proposal's error is answered unchanged.
    acctProposal prop(true, onResult, "");
    prop.Returned(n.ChangeKeypair(account, newPk, keySign, mpk, rpch::SigPtr(sig), 0, prop.done));
    return;
  }
  // The first step is built here, on the local ledger at the world's
  // current round; nothing is proposed.
  if (!n.localLedger) return onResult(acctFail(acctCreateTxName, util::cerrors::New(util::cerrors::E_NoContext)));
  ledger::Ledger::CreatedTx c =
      n.localLedger->CreateTxChangeKeypair(n.GetRound(), account, newPk, keySign, mpk, nullptr, 0);
  if (c.err) return onResult(acctFail(acctCreateTxName, c.err));
  if (!c.tx) return onResult(acctFail(acctCreateTxName, "fail to make TxHash"));
  Result<types::Digest> hash = types::calculateTxHash(*c.tx, false);
  if (!hash.ok()) return onResult(acctFail(acctCreateTxName, "fail to make TxHash"));
  onResult(std::any(rpcquarn::MakeRecord(
      acctCreateTxName, rpch::CreateTxFields(hash->EncodeToString(), rpch::TxToJsonStr(c.tx), false))));
}

// ---- 7 CloseAccount ----

void acctCloseAccount(Node& n, const std::any& data, const dispatch::RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  FieldReader r(*p);
  const types::Address from = r.NeedAddress("From", "invalid sender address");
  const types::Address to = r.NeedAddress("To", "invalid receiver address");
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig", acctSignFail());
  if (Error e = r.Failure()) return onResult(acctFail(acctCreateTxName, e));

  acctProposal prop(sig.has_value(), onResult);
  prop.Returned(n.CloseAccount(from, to, rpch::SigPtr(sig), 0, prop.done));
}

// ---- 8 TransferCoin, 9 TransferCoinExpress ----

struct acctTransferFields {
  types::Address from{}, to{};
  types::Currency amount;
  std::optional<types::FlexSignature> sig;
};

// Steps shared by both transfers: sender, receiver, amount, signature.
acctTransferFields acctReadTransfer(FieldReader& r) {
  acctTransferFields f;
  f.from = r.NeedAddress("From", "invalid sender address");
  f.to = r.NeedAddress("To", "invalid receiver address");
  f.amount = r.NeedAmount("Amount", "invalid amount");
  f.sig = r.OptSignature("Sig", acctSignFail());
  return f;
}

// The fee type is looked at before the transfer's fields.
void acctTransferCoin(Node& n, const std::any& data, const dispatch::RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  FieldReader r(*p);
  const int64_t feeType = r.OptInt<int64_t>("FeeType", acctBadParams);
  const acctTransferFields f = acctReadTransfer(r);
  const bool useFee = r.Then([&] { return rpch::checkFeeType(n, f.from, types::TX_TRANSFER_COIN, feeType); });
  if (Error e = r.Failure()) return onResult(acctFail(acctCreateTxName, e));

  acctProposal prop(f.sig.has_value(), onResult);
  prop.Returned(n.TransferCoin(f.from, f.to, f.amount, useFee, rpch::SigPtr(f.sig), 0, prop.done));
}

// The source's height is looked at before the transfer's fields, its owner
// after them.
void acctTransferCoinExpress(Node& n, const std::any& data, const dispatch::RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  FieldReader r(*p);
  FieldReader source = r.OptRecord("Source", acctBadParams);
  const types::TxHeight height = source.OptInt<types::TxHeight>("Height", acctBadParams);
  const acctTransferFields f = acctReadTransfer(r);
  const types::Address owner = source.NeedAddress("Owner", "invalid source addr");
  if (Error e = r.Failure()) return onResult(acctFail(acctCreateTxName, e));

  // The incoming transfer that the express transfer spends: a regular
  // receive entry of the sender, not a timed-out one.
  types::TxPtr lead = n.localLedger ? n.localLedger->GetReceiveList().GetLeadTx(f.from, owner, height) : nullptr;
  if (!lead) return onResult(acctFail(acctCreateTxName, "fail to get source tx"));
  Result<types::RefTxInfo> ref = types::MakeRefTxInfo(owner, *lead);
  if (!ref.ok()) return onResult(acctFail(acctCreateTxName, "fail to get source tx"));

  acctProposal prop(f.sig.has_value(), onResult);
  prop.Returned(n.TransferCoinExpress(f.from, f.to, *ref, f.amount, rpch::SigPtr(f.sig), 0, prop.done));
}

// ---- 10 CalculateSpentByExpress ----

rpch::RpcRecordPtr acctSpentByExpress(Node& n, const std::any& data) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return acctFail(acctSpentName, acctBadParams);
  // The height is looked at before the addresses.
  FieldReader r(*p);
  const types::TxHeight sentHeight = r.OptInt<types::TxHeight>("SentHeight", acctBadParams);
  const types::Address account = r.NeedAddress("Account", "invalid account address");
  const types::Address sender = r.NeedAddress("Sender", "invalid sender address");
  if (Error e = r.Failure()) return acctFail(acctSpentName, e);
  if (!n.localLedger) return acctFail(acctSpentName, "account does not exist");
  Result<types::Currency> spent = n.localLedger->CalculateSpentByExpress(account, sender, sentHeight);
  if (!spent.ok()) return acctFail(acctSpentName, spent.error());
  return rpcquarn::MakeRecord(acctSpentName, {{"Amount", rpch::RpcValue(spent->String())}});
}

// ---- 17 GetInactiveTxList ----

// What the inactive list is built from: the local ledger's lists or a
// holder's answer.
struct acctRecvLists {
  ledger::recvinfo::TxRecvInfos inactive;
  types::NetworkTime curTime = 0;
  std::vector<ledger::roundstate::ConflictingTx> conflicting;
  ledger::recvinfo::TxRecvInfos timeouts;
  ledger::AccountVmPreviewResultPtr contractResults;
};

rpch::RpcValue acctSenderIndex(const types::Address& sender, types::TxHeight index, const types::TxPtr& tx,
                               const std::shared_ptr<types::VmTxState>& vtx) {
  return rpch::RpcValue(rpch::RpcObject{{"Sender", rpch::RpcValue(sender.EncodeToString())},
                                        {"Index", rpch::RpcValue(int64_t{index})},
                                        {"Tx", rpch::RpcValue(rpch::TxToJsonStr(tx))},
                                        {"Vtx", rpch::RpcValue(vtx ? vtx->MarshalJSON() : std::string())}});
}

// The entry's lead transaction (none when the entry keeps none) and its
// height in the sender's chain.
std::pair<types::TxPtr, types::TxHeight> acctLeadOf(const ledger::recvinfo::txRecvInfo& e) {
  types::TxPtr tx = e.TxiLead ? e.TxiLead->Tx : nullptr;
  if (tx) return {tx, tx->Height};
  return {nullptr, e.VtxiLead ? e.VtxiLead->VtxHeight : 0};
}

rpch::RpcValue acctContractStatus(const ledger::VmPreviewResultInfo& r, bool withBlockHeight) {
  rpcquarn::ContractExecStatus st;
  st.ReadFrom(r.Contract, *r.Vtx);
  if (withBlockHeight) st.BlockHeight = r.BlockHeight;
  return st.ToRpcValue();
}

// The result record of command 17 from the gathered lists. `n` gives the
// verified-pending list and the round clock (none: every unconfirmed lead is
// judged by its age alone).
rpch::RpcRecordPtr acctBuildInactive(Node* n, const acctRecvLists& in, const Error& err) {
  rpcquarn::RpcList timeOut, txs, unconfirmed, pending, unspread, conflicted, resultsPending, resultsConflicting;

  txprocess::shardtx::InterShardTx* shardTx = n ? n->impl.Contexts().ShardTx() : nullptr;
  // The moment 10 s before the network time as (round, time stamp).
  // The answering node's time may come from another node: no overflow.
  std::pair<types::RoundNum, types::TimeStamp> moment{0, 0};
  const types::NetworkTime back = in.curTime >= std::numeric_limits<types::NetworkTime>::min() + acctPendingWindowNs
                                      ? in.curTime - acctPendingWindowNs
                                      : std::numeric_limits<types::NetworkTime>::min();
  if (n) moment = state::CalculateTimeStampFromNetworkTime(n->impl.GetRoundClock(), back);

  for (const ledger::recvinfo::TxRecvInfoPtr& e : in.inactive) {
    if (!e) continue;
    auto [lead, index] = acctLeadOf(*e);
    rpch::RpcValue item = acctSenderIndex(e->Sender, index, lead, e->VtxiLead ? e->VtxiLead->Vtx : nullptr);
    const types::RoundNum confirmed = e->TxiLead ? e->TxiLead->ConfirmedRound : e->GetLeadConfirmedRound();
    if (confirmed != 0) {
      txs.push_back(std::move(item));
      continue;
    }
    auto [popular, known] =
        shardTx ? shardTx->GetPendingTxState(types::TxKey{e->Sender, index}) : std::pair<bool, bool>{false, false};
    if (known) {
      (popular ? unconfirmed : unspread).push_back(std::move(item));
      continue;
    }
    const std::pair<types::RoundNum, types::TimeStamp> stamped{lead ? lead->Round : 0, lead ? lead->TimeStamp : 0};
    (stamped < moment ? unconfirmed : pending).push_back(std::move(item));
  }
  for (const ledger::roundstate::ConflictingTx& c : in.conflicting) {
    conflicted.push_back(acctSenderIndex(c.Sender, c.Tx ? c.Tx->Height : 0, c.Tx, nullptr));
  }
  for (const ledger::recvinfo::TxRecvInfoPtr& e : in.timeouts) {
    if (!e) continue;
    auto [lead, index] = acctLeadOf(*e);
    timeOut.push_back(acctSenderIndex(e->Sender, index, lead, nullptr));
  }
  if (const ledger::AccountVmPreviewResult* vp = in.contractResults.get()) {
    for (const ledger::VmPreviewResultInfo& r : vp->Results) {
      if (r.Vtx) resultsPending.push_back(acctContractStatus(r, true));
    }
    for (const ledger::ConflictingVmPreview& group : vp->Conflicting) {
      rpcquarn::RpcList members;
      for (const ledger::VmPreviewResultInfo& r : group.List) {
        if (r.Vtx) members.push_back(acctContractStatus(r, false));
      }
      resultsConflicting.emplace_back(std::move(members));
    }
  }

  rpch::RpcObject contractResults{{"Pending", rpch::RpcValue(std::move(resultsPending))},
                                  {"Conflicting", rpch::RpcValue(std::move(resultsConflicting))}};
  return rpcquarn::MakeRecord(acctInactiveName,
                              {{"TimeOutTxs", rpch::RpcValue(std::move(timeOut))},
                               {"Txs", rpch::RpcValue(std::move(txs))},
                               {"UnconfirmedTxs", rpch::RpcValue(std::move(unconfirmed))},
                               {"PendingTxs", rpch::RpcValue(std::move(pending))},
                               {"UnspreadTxs", rpch::RpcValue(std::move(unspread))},
                               {"ConflictedTxs", rpch::RpcValue(std::move(conflicted))},
                               {"ContractResults", rpch::RpcValue(std::move(contractResults))}},
                              err);
}

void acctInactiveTxList(const RpcNodeGetter& getNode, Node& n, const std::any& data, const dispatch::RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctInactiveName, "wrong input parameter"));
  FieldReader r(*p);
  const types::Address account = r.NeedAddress("Account");
  if (Error e = r.Failure()) return onResult(acctFail(acctInactiveName, e));

  const types::RoundNum round = n.GetRound();
  std::shared_ptr<ledger::Ledger> l = n.localLedger;
  if (l && (l->CanUpdateAccount(account, round) || l->IsHomeShardAndIsAccountNotOpened(account, round))) {
    acctRecvLists in;
    ledger::recvinfo::RecvInfoHolder& recv = l->GetReceiveList();
    in.inactive = recv.GetInactiveTxRecvList(account, round);
    in.curTime = n.GetNetworkTime();
    in.conflicting = l->roundStates.GetConflictingTxList(&account);
    in.timeouts = recv.GetConfirmedTxTimeoutList(account, round);
    in.contractResults = l->GetAccountVmPreviewResult(account);
    if (in.contractResults) in.contractResults->ReadFromStorage();
    return onResult(std::any(acctBuildInactive(&n, in, {})));
  }
  // The holder's shard answers; its lists come without the verified-pending
  // state, which this node's own list gives.
  n.RequestAccountRecvList(account, [getNode, onResult](const AccountRecvListAnswer& a, const Error& err) {
    Node* now = getNode();
    if (!now) {
      onResult(std::any(acctFail(acctInactiveName, err ? err : rpch::NodeNotReady())));
      return;
    }
    acctRecvLists in;
    in.inactive = a.txRecvInfos;
    in.curTime = a.curTime;
    in.conflicting = a.conflictingTx;
    in.timeouts = a.txTimeoutRecvInfos;
    in.contractResults = a.contractResults;
    onResult(std::any(acctBuildInactive(now, in, err)));
  });
}

// ---- 18 GetMontInfoList ----

rpch::RpcRecordPtr acctMontInfoList(Node& n, const std::any& data) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return acctFail(acctMontName, "wrong input parameter");
  FieldReader r(*p);
  const types::Address account = r.NeedAddress("Account");
  if (Error e = r.Failure()) return acctFail(acctMontName, e);
  rpcquarn::RpcList proofed, pending;
  if (n.localLedger) {
    for (const ledger::TxProofInfoPtr& e : n.localLedger->GetMontList().GetMontInfoList(account)) {
      if (!e) continue;
      rpch::RpcValue item(rpch::RpcObject{{"Index", rpch::RpcValue(int64_t{e->Tx ? e->Tx->Height : 0})},
                                          {"Tx", rpch::RpcValue(rpch::TxToJsonStr(e->Tx))}});
      (e->ProofRound != 0 ? proofed : pending).push_back(std::move(item));
    }
  }
  return rpcquarn::MakeRecord(acctMontName, {{"ProofedTxs", rpch::RpcValue(std::move(proofed))},
                                             {"PendingTxs", rpch::RpcValue(std::move(pending))}});
}

// A handler that first needs the node: without one, error 42 in a record
// of `name`.
template <class Fn>
dispatch::RpcHandler acctWithNode(const RpcNodeGetter& getNode, const char* name, Fn fn) {
  return [getNode, name, fn](const std::any& data, const dispatch::RpcSink& onResult) {
    Node* n = getNode ? getNode() : nullptr;
    if (!n) return onResult(std::any(acctFail(name, rpch::NodeNotReady())));
    fn(*n, data, onResult);
  };
}

}  // namespace

void InstallAccountRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  rpc.SetHandler(rpcquarn::cmd::quarn_OpenAccount, acctWithNode(node, acctCreateTxName, acctOpenAccount));
  rpc.SetHandler(rpcquarn::cmd::quarn_BecomeHost, acctWithNode(node, acctCreateTxName, [](Node& n, const std::any& d, const dispatch::RpcSink& r) {
                   acctBecomeHostOrGuest(n, false, d, r);
                 }));
  rpc.SetHandler(rpcquarn::cmd::quarn_BecomeGuest, acctWithNode(node, acctCreateTxName, [](Node& n, const std::any& d, const dispatch::RpcSink& r) {
                   acctBecomeHostOrGuest(n, true, d, r);
                 }));
  rpc.SetHandler(rpcquarn::cmd::quarn_ChangeKey, acctWithNode(node, acctCreateTxName, acctChangeKey));
  rpc.SetHandler(rpcquarn::cmd::quarn_CloseAccount, acctWithNode(node, acctCreateTxName, acctCloseAccount));
  rpc.SetHandler(rpcquarn::cmd::quarn_TransferCoin, acctWithNode(node, acctCreateTxName, acctTransferCoin));
  rpc.SetHandler(rpcquarn::cmd::quarn_TransferCoinExpress, acctWithNode(node, acctCreateTxName, acctTransferCoinExpress));
  rpc.SetHandler(rpcquarn::cmd::quarn_CalculateSpentByExpress, acctWithNode(node, acctSpentName, [](Node& n, const std::any& d, const dispatch::RpcSink& r) {
                   r(std::any(acctSpentByExpress(n, d)));
                 }));
  rpc.SetHandler(rpcquarn::cmd::quarn_GetInactiveTxList, acctWithNode(node, acctInactiveName, [node](Node& n, const std::any& d, const dispatch::RpcSink& r) {
                   acctInactiveTxList(node, n, d, r);
                 }));
  rpc.SetHandler(rpcquarn::cmd::quarn_GetMontInfoList, acctWithNode(node, acctMontName, [](Node& n, const std::any& d, const dispatch::RpcSink& r) {
                   r(std::any(acctMontInfoList(n, d)));
                 }));
}

}  // namespace qc::node::rpc
