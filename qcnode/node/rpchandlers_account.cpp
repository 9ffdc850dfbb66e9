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

#include "ledger/contract_preview.h"
#include "ledger/ledger.h"
#include "ledger/montinfo.h"
#include "ledger/recvinfo.h"
#include "ledger/roundstate/roundstatechain.h"
#include "node/impnode_prop.h"
#include "node/node.h"
#include "node/nodetime.h"
#include "node/rpchandlers.h"
#include "node/txprocess/conflictresolver_shardtx.h"
#include "nodeext/rpcquarn/contractstatus.h"
#include "nodeext/rpcquarn/paramfields.h"
#include "types/addresscodec.h"
#include "types/tx.h"
#include "util/cerrors/cerrors.h"

namespace qc::node {

namespace {

// Failures go out under the same record name as the command's normal answer, so the receiver can
// expect one record type on both paths.
constexpr const char* acctCreateTxName = "RpcCreateTxResult";
constexpr const char* acctSpentName = "RpcCalculateSpentByExpressResult";
constexpr const char* acctInactiveName = "RpcGetInactiveTxListResult";
constexpr const char* acctMontName = "RpcGetMontInfoListResult";
constexpr const char* acctBadParams = "invalid input parameters";
// An unconfirmed lead received this long before the network time (or
// earlier) is old enough to count as unconfirmed rather than pending.
constexpr types::NetworkTime acctPendingWindowNs = 10'000'000'000;

// Both forms return a record pointer, which converts implicitly to the std::any that an RpcSink
// takes. This is why handlers can write onResult(acctFail(...)) directly.
rpch::RpcRecordPtr acctFail(const char* name, const Error& err) { return rpch::Fail(name, err); }
rpch::RpcRecordPtr acctFail(const char* name, std::string_view text) { return rpch::Fail(name, text); }

// ---- parameter fields ----

// An address field; any failure (absent, not a text, empty, malformed) is
// answered as `failure`.
Result<types::Address> acctAddress(const rpch::RpcValue& p, std::string_view field, const Error& failure) {
  auto a = rpcquarn::ReadAddressField(p, field);
  // The reader's own error is dropped in favour of the caller's, so clients see one stable answer
  // per field. Handlers that want the reader's error, such as commands 17 and 18, call
  // ReadAddressField themselves.
  if (!a.ok()) return failure;
  return *a;
}
Result<types::Address> acctAddress(const rpch::RpcValue& p, std::string_view field, std::string_view failure) {
  return acctAddress(p, field, Error::Text(std::string(failure)));
}

// A transaction height; none when the field holds no integer of 32 bits.
std::optional<types::TxHeight> acctHeight(const rpch::RpcValue& p, std::string_view field) {
  std::optional<int64_t> v = p.GetInt(field);
  // The range is tested on the 64-bit value before the cast. Without that, 4294967296 would be cut
  // to 32 bits and pass as height 0.
  if (!v || *v < std::numeric_limits<types::TxHeight>::min() || *v > std::numeric_limits<types::TxHeight>::max())
    return std::nullopt;
  return static_cast<types::TxHeight>(*v);
}

// The amount of a transfer: a decimal integer text of the smallest unit;
// absent, empty or malformed: "invalid amount".
Result<types::Currency> acctAmount(const rpch::RpcValue& p, std::string_view field) {
  const Error failure = Error::Text("invalid amount");
  std::optional<std::string> t = p.GetText(field);
  // An empty text is refused here, so the answer does not depend on how ReadAmountField treats it.
  if (!t || t->empty()) return failure;
  auto c = rpcquarn::ReadAmountField(p, field);
  if (!c.ok()) return failure;
  return *c;
}

// The client's signature of the second step; none when the text is empty
// (the first step). A text that does not decode: "invalid sign: " and the
// decoder's text.
Result<std::optional<types::FlexSignature>> acctSignature(const rpch::RpcValue& p, std::string_view field) {
  // There are three outcomes to keep apart: an error, a success holding no signature (first step)
  // and a success holding one (second step). Callers therefore test ok() first and has_value()
  // after it.
  std::optional<std::string> t = p.GetText(field);
  if (!t) return Error::Text("invalid sign: not a text");
  if (t->empty()) return std::optional<types::FlexSignature>();
  auto s = rpcquarn::ReadSignatureField(p, field);
  // A signature that fails to decode must end the call. If it were returned as "none", a client
  // that meant to propose would silently get the answer of the first step again.
  if (!s.ok()) return s.error();
  return std::optional<types::FlexSignature>(*s);
}

// A public key text; failure: `prefix` and the decoder's text.
Result<types::FlexPublicKey> acctPublicKey(const rpch::RpcValue& p, std::string_view field, std::string_view prefix) {
  std::optional<std::string> t = p.GetText(field);
  if (!t) return Error::Text(std::string(prefix) + "not a text");
  types::FlexPublicKey k{};
  // Error tests true when decoding failed. An empty text gets no special treatment here, unlike in
  // acctSignature; it goes to the decoder like any other.
  if (Error e = k.DecodeFromString(*t)) return Error::Text(std::string(prefix) + e.text());
  return k;
}

// A signature text decoded with msignatureFromStr (which prints the
// decoder's error); failure: `prefix` and the error's text.
Result<types::FlexSignature> acctMasterSign(const rpch::RpcValue& p, std::string_view field, std::string_view prefix) {
  std::optional<std::string> t = p.GetText(field);
  if (!t) return Error::Text(std::string(prefix) + "not a text");
  auto s = rpch::msignatureFromStr(*t);
  if (!s.ok()) return Error::Text(std::string(prefix) + s.error().text());
  return *s;
}

// Turns "no signature" into a null pointer for the Node calls. The pointer refers into the
// optional, so it is valid only while that object lives; the handlers keep theirs in a local
// variable until the proposal call has returned.
const types::FlexSignature* acctSigPtr(const std::optional<types::FlexSignature>& s) { return s ? &*s : nullptr; }

// ---- the answer of a proposing handler ----

// The one answer of a proposing call: the completion handed to the
// proposal, and the answer of an error that the proposal returns without
// having called it. Whatever comes first answers; anything later is dropped.
struct acctProposal {
  // Must be declared before done: members are initialised in declaration order, and done is built
  // from sink.
  rpch::OnceSink sink;
  CreateTxCallback done;

  // withSign tells the completion which of the two steps it answers. errPrefix goes to the
  // completion only; an error passed to Returned is answered without it.
  acctProposal(bool withSign, const RpcSink& onResult, std::string errPrefix = "fail to create tx: ")
      : sink(onResult), done(rpch::CreateTxCompletion(withSign, sink, std::move(errPrefix))) {}
  // What the proposal returned.
  void Returned(const Error& err) {
    // An error may be both reported through the completion and returned, and the test keeps the
    // client from getting two answers. Without an error nothing is sent here, because the
    // completion brings the answer, possibly after the handler has returned.
    if (err && !sink.Answered()) sink(std::any(acctFail(acctCreateTxName, err)));
  }
};

// ---- 3 OpenAccount ----

void acctOpenAccount(Node& n, const std::any& data, const RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  const std::optional<types::TxHeight> index = p ? acctHeight(*p, "Index") : std::nullopt;
  const rpch::RpcValue* argsField = p ? p->Get("Args") : nullptr;
  // Args may be absent, null or a list; any other kind is refused. The test for p comes first, and
  // the code below relies on it when it dereferences p and index.
  if (!p || !index || (argsField && !argsField->IsNull() && !argsField->List()))
    return onResult(acctFail(acctCreateTxName, "invalid input parameter"));

  types::Address sender{};
  std::optional<std::string> senderText = p->GetText("Sender");
  if (!senderText) return onResult(acctFail(acctCreateTxName, "invalid sender"));
  // The sender is optional: an empty text leaves the zero-initialised address, which is passed on
  // to OpenAccount as it is. A text that is not empty must be a valid address.
  if (!senderText->empty()) {
    auto s = acctAddress(*p, "Sender", "invalid sender");
    if (!s.ok()) return onResult(acctFail(acctCreateTxName, s.error()));
    sender = *s;
  }
  auto account = acctAddress(*p, "Account", "invalid receiver");
  if (!account.ok()) return onResult(acctFail(acctCreateTxName, account.error()));
  // Only the error matters: a key found at the last round means that the account is already there,
  // so the call is refused early. Any error counts as "not found", and without a local ledger the
  // check is skipped.
  if (n.localLedger) {
    auto [key, kerr] = n.localLedger->GetAccountKey(*account, n.localLedger->getLastRound());
    (void)key;
    if (!kerr) return onResult(acctFail(acctCreateTxName, "account already exist"));
  }
  auto sig = acctSignature(*p, "Sig");
  if (!sig.ok()) return onResult(acctFail(acctCreateTxName, sig.error()));
  auto pk = acctPublicKey(*p, "Pk", "invalid public key: ");
  if (!pk.ok()) return onResult(acctFail(acctCreateTxName, pk.error()));
  auto keySign = acctMasterSign(*p, "KeySign", "invalid keySign: ");
  if (!keySign.ok()) return onResult(acctFail(acctCreateTxName, keySign.error()));
  auto mpk = acctPublicKey(*p, "Mpk", "invalid master public key: ");
  if (!mpk.ok()) return onResult(acctFail(acctCreateTxName, mpk.error()));

  std::vector<types::BinData> args;
  // A null or absent Args gives no list and leaves args empty. One item that is not base64 text
  // fails the whole call, and this happens before anything has been proposed.
  if (const rpcquarn::RpcList* list = argsField ? argsField->List() : nullptr) {
    args.reserve(list->size());
    for (const rpch::RpcValue& item : *list) {
      const std::string* text = item.Text();
      if (!text) return onResult(acctFail(acctCreateTxName, "invalid input parameter"));
      auto bytes = types::BytesFromBase64(*text);
      if (!bytes.ok()) return onResult(acctFail(acctCreateTxName, bytes.error()));
      args.emplace_back(bytes->begin(), bytes->end());
    }
  }

  // Whether a signature was given decides the step. The handler keeps nothing between the two
  // calls, so the client has to send the same fields again together with its signature.
  acctProposal prop(sig->has_value(), onResult);
  prop.Returned(n.OpenAccount(*account, *pk, *keySign, *mpk, sender, *index, args, acctSigPtr(*sig), prop.done));
}

// ---- 4 BecomeHost, 5 BecomeGuest ----

void acctBecomeHostOrGuest(Node& n, bool guest, const std::any& data, const RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  // Passes a ready error from cerrors instead of a text, so the answer keeps that error's
  // identity.
  auto account = acctAddress(*p, "Account", util::cerrors::New(util::cerrors::E_InvalidAddr));
  if (!account.ok()) return onResult(acctFail(acctCreateTxName, account.error()));
  auto sig = acctSignature(*p, "Sig");
  if (!sig.ok()) return onResult(acctFail(acctCreateTxName, sig.error()));

  acctProposal prop(sig->has_value(), onResult);
  // Both branches share the completion and the account checks above; guest alone selects which of
  // the two proposals is made.
  prop.Returned(guest ? n.BecomeGuest(*account, acctSigPtr(*sig), 0, 0, prop.done)
                      : n.BecomeHost(*account, acctSigPtr(*sig), 0, prop.done));
}

// ---- 6 ChangeKey ----

void acctChangeKey(Node& n, const std::any& data, const RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  auto account = acctAddress(*p, "Account", "invalid account address");
  if (!account.ok()) return onResult(acctFail(acctCreateTxName, account.error()));
  // The prefix is empty because the decoder's text is not used: this command answers a bad key or
  // signature with a fixed text of its own.
  auto keySign = acctMasterSign(*p, "SignByMasterKey", "");
  if (!keySign.ok()) return onResult(acctFail(acctCreateTxName, "invalid master sign"));
  auto mpk = acctPublicKey(*p, "MasterPkey", "");
  if (!mpk.ok()) return onResult(acctFail(acctCreateTxName, "invalid master public key"));
  auto newPk = acctPublicKey(*p, "NewNormalPkey", "");
  if (!newPk.ok()) return onResult(acctFail(acctCreateTxName, "invalid new public key"));
  auto sig = acctSignature(*p, "Sig");
  if (!sig.ok()) return onResult(acctFail(acctCreateTxName, "invalid sign"));

  // The second step leaves through this block. Everything after it serves the first step only, and
  // that is the part which needs the local ledger in this handler.
  if (sig->has_value()) {
    // The proposal's error is answered unchanged.
    acctProposal prop(true, onResult, "");
    prop.Returned(n.ChangeKeypair(*account, *newPk, *keySign, *mpk, acctSigPtr(*sig), 0, prop.done));
    return;
  }
  // The first step is built here, on the local ledger at the world's
  // current round; nothing is proposed.
  if (!n.localLedger) return onResult(acctFail(acctCreateTxName, util::cerrors::New(util::cerrors::E_NoContext)));
  ledger::Ledger::CreatedTx c =
      n.localLedger->CreateTxChangeKeypair(n.GetRound(), *account, *newPk, *keySign, *mpk, nullptr, 0);
  // Three things can go wrong: the ledger reports an error, it gives no transaction, or the hash
  // cannot be computed. The first is answered with the ledger's own error, the others with one
  // common text.
  if (c.err) return onResult(acctFail(acctCreateTxName, c.err));
  if (!c.tx) return onResult(acctFail(acctCreateTxName, "fail to make TxHash"));
  Result<types::Digest> hash = types::calculateTxHash(*c.tx, false);
  if (!hash.ok()) return onResult(acctFail(acctCreateTxName, "fail to make TxHash"));
  // The client signs this hash and calls again with the same fields plus Sig. The JSON text lets
  // it see which transaction the hash stands for.
  onResult(std::any(rpcquarn::MakeRecord(
      acctCreateTxName, rpch::CreateTxFields(hash->EncodeToString(), rpch::TxToJsonStr(c.tx), false))));
}

// ---- 7 CloseAccount ----

void acctCloseAccount(Node& n, const std::any& data, const RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctCreateTxName, acctBadParams));
  auto from = acctAddress(*p, "From", "invalid sender address");
  if (!from.ok()) return onResult(acctFail(acctCreateTxName, from.error()));
  auto to = acctAddress(*p, "To", "invalid receiver address");
  if (!to.ok()) return onResult(acctFail(acctCreateTxName, to.error()));
  auto sig = acctSignature(*p, "Sig");
  if (!sig.ok()) return onResult(acctFail(acctCreateTxName, sig.error()));

  // By now both addresses and the signature text have been decoded, so the remaining errors come
  // from the proposal itself, through either its return value or its completion.
  acctProposal prop(sig->has_value(), onResult);
  prop.Returned(n.CloseAccount(*from, *to, acctSigPtr(*sig), 0, prop.done));
}

// ---- 8 TransferCoin, 9 TransferCoinExpress ----

struct acctTransferFields {
  types::Address from{}, to{};
  types::Currency amount;
  // Empty in the first step. It is held by value here because acctSigPtr hands out a pointer into
  // it during the proposal.
  std::optional<types::FlexSignature> sig;
};

// Steps shared by both transfers: sender, receiver, amount, signature.
Result<acctTransferFields> acctReadTransfer(const rpch::RpcValue& p) {
  // Stops at the first bad field, so a request with several faults reports the earliest in the
  // order sender, receiver, amount, signature.
  acctTransferFields f;
  auto from = acctAddress(p, "From", "invalid sender address");
  if (!from.ok()) return from.error();
  f.from = *from;
  auto to = acctAddress(p, "To", "invalid receiver address");
  if (!to.ok()) return to.error();
  f.to = *to;
  auto amount = acctAmount(p, "Amount");
  if (!amount.ok()) return amount.error();
  f.amount = *amount;
  auto sig = acctSignature(p, "Sig");
  if (!sig.ok()) return sig.error();
  f.sig = *sig;
  return f;
}

void acctTransferCoin(Node& n, const std::any& data, const RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  const std::optional<int64_t> feeType = p ? p->GetInt("FeeType") : std::nullopt;
  // A FeeType that is not an integer gets the same answer as missing parameters, and does so
  // before the addresses are looked at.
  if (!p || !feeType) return onResult(acctFail(acctCreateTxName, acctBadParams));
  auto f = acctReadTransfer(*p);
  if (!f.ok()) return onResult(acctFail(acctCreateTxName, f.error()));
  // Runs after the fields are read because it needs the sender. The proposal receives the checked
  // result, not the raw number from the client.
  auto useFee = rpch::checkFeeType(n, f->from, types::TX_TRANSFER_COIN, *feeType);
  if (!useFee.ok()) return onResult(acctFail(acctCreateTxName, useFee.error()));

  acctProposal prop(f->sig.has_value(), onResult);
  prop.Returned(n.TransferCoin(f->from, f->to, f->amount, *useFee, acctSigPtr(f->sig), 0, prop.done));
}

void acctTransferCoinExpress(Node& n, const std::any& data, const RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  const rpch::RpcValue* source = p ? p->Get("Source") : nullptr;
  // Stands in for a Source that is absent or null, so the field readers below work on an empty
  // object and not on a null pointer. It lives in the function's scope because source may point to
  // it until Owner has been read.
  const rpch::RpcValue noSource{rpch::RpcObject{}};
  if (source && source->IsNull()) source = nullptr;
  if (!source) source = &noSource;
  // A Source of another kind, such as a number or a list, yields no height and is refused on the
  // next line with the general parameter error.
  const std::optional<types::TxHeight> height = source->IsObject() ? acctHeight(*source, "Height") : std::nullopt;
  if (!p || !height) return onResult(acctFail(acctCreateTxName, acctBadParams));
  auto f = acctReadTransfer(*p);
  if (!f.ok()) return onResult(acctFail(acctCreateTxName, f.error()));
  auto owner = acctAddress(*source, "Owner", "invalid source addr");
  if (!owner.ok()) return onResult(acctFail(acctCreateTxName, owner.error()));

  // The incoming transfer that the express transfer spends: a regular
  // receive entry of the sender, not a timed-out one.
  types::TxPtr lead = n.localLedger ? n.localLedger->GetReceiveList().GetLeadTx(f->from, *owner, *height) : nullptr;
  // One text covers a node without a ledger, an entry that is not in the receive list and, two
  // lines further on, a lead that cannot be turned into a reference.
  if (!lead) return onResult(acctFail(acctCreateTxName, "fail to get source tx"));
  Result<types::RefTxInfo> ref = types::MakeRefTxInfo(*owner, *lead);
  if (!ref.ok()) return onResult(acctFail(acctCreateTxName, "fail to get source tx"));

  acctProposal prop(f->sig.has_value(), onResult);
  prop.Returned(n.TransferCoinExpress(f->from, f->to, *ref, f->amount, acctSigPtr(f->sig), 0, prop.done));
}

// ---- 10 CalculateSpentByExpress ----

rpch::RpcRecordPtr acctSpentByExpress(Node& n, const std::any& data) {
  // Answers from the local ledger in the same call and proposes nothing, so it returns its record
  // and leaves the sink to the caller.
  const rpch::RpcValue* p = rpch::Params(data);
  const std::optional<types::TxHeight> sentHeight = p ? acctHeight(*p, "SentHeight") : std::nullopt;
  if (!p || !sentHeight) return acctFail(acctSpentName, acctBadParams);
  auto account = acctAddress(*p, "Account", "invalid account address");
  if (!account.ok()) return acctFail(acctSpentName, account.error());
  auto sender = acctAddress(*p, "Sender", "invalid sender address");
  if (!sender.ok()) return acctFail(acctSpentName, sender.error());
  // A node without a ledger is reported as if the account were unknown.
  if (!n.localLedger) return acctFail(acctSpentName, "account does not exist");
  Result<types::Currency> spent = n.localLedger->CalculateSpentByExpress(*account, *sender, *sentHeight);
  if (!spent.ok()) return acctFail(acctSpentName, spent.error());
  // The amount goes out as text, just as acctAmount expects amounts to come in.
  return rpcquarn::MakeRecord(acctSpentName, {{"Amount", rpch::RpcValue(spent->String())}});
}

// ---- 17 GetInactiveTxList ----

// What the inactive list is built from: the local ledger's lists or a
// holder's answer.
struct acctRecvLists {
  ledger::TxRecvInfos inactive;
  // The time of the node that supplied the lists: this node's for local lists, the holder's for a
  // remote answer. Ages are measured against it.
  types::NetworkTime curTime = 0;
  std::vector<ledger::roundstate::ConflictingTx> conflicting;
  ledger::TxRecvInfos timeouts;
  ledger::AccountVmPreviewResultPtr contractResults;
};

// Makes the common item shape of the transaction lists. The four fields are present in each item;
// without a vtx its text is empty. The transaction pointer may be null too, for instance when an
// entry keeps no lead.
rpch::RpcValue acctSenderIndex(const types::Address& sender, types::TxHeight index, const types::TxPtr& tx,
                               const std::shared_ptr<types::VmTxState>& vtx) {
  return rpch::RpcValue(rpch::RpcObject{{"Sender", rpch::RpcValue(sender.EncodeToString())},
                                        {"Index", rpch::RpcValue(int64_t{index})},
                                        {"Tx", rpch::RpcValue(rpch::TxToJsonStr(tx))},
                                        {"Vtx", rpch::RpcValue(vtx ? vtx->MarshalJSON() : std::string())}});
}

// The entry's lead transaction (none when the entry keeps none) and its
// height in the sender's chain.
std::pair<types::TxPtr, types::TxHeight> acctLeadOf(const ledger::txRecvInfo& e) {
  // The transaction's own height wins, then the height of the virtual lead, then 0. An entry
  // without a transaction but with a VtxiLead at height 7 gives {null, 7}.
  types::TxPtr tx = e.TxiLead ? e.TxiLead->Tx : nullptr;
  if (tx) return {tx, tx->Height};
  return {nullptr, e.VtxiLead ? e.VtxiLead->VtxHeight : 0};
}

rpch::RpcValue acctContractStatus(const ledger::VmPreviewResultInfo& r, bool withBlockHeight) {
  rpcquarn::ContractExecStatus st;
  // Dereferences r.Vtx without a test, so callers have to skip results that have none, as both
  // loops in acctBuildInactive do.
  st.ReadFrom(r.Contract, *r.Vtx);
  if (withBlockHeight) st.BlockHeight = r.BlockHeight;
  return st.ToRpcValue();
}

// The result record of command 17 from the gathered lists. `n` gives the
// verified-pending list and the round clock (none: every unconfirmed lead is
// judged by its age alone).
rpch::RpcRecordPtr acctBuildInactive(Node* n, const acctRecvLists& in, const Error& err) {
  rpcquarn::RpcList timeOut, txs, unconfirmed, pending, unspread, conflicted, resultsPending, resultsConflicting;

  // May be null even when there is a node, which is why it is tested again before the lookup
  // below.
  txprocess::InterShardTx* shardTx = n ? n->impl.Contexts().ShardTx() : nullptr;
  // The moment 10 s before the network time as (round, time stamp).
  // The answering node's time may come from another node: no overflow.
  std::pair<types::RoundNum, types::TimeStamp> moment{0, 0};
  // Compares before subtracting, because a curTime near the type's minimum would overflow. A
  // curTime of 25,000,000,000 ns gives 15,000,000,000; a value less than 10 s above the minimum
  // gives the minimum itself.
  const types::NetworkTime back = in.curTime >= std::numeric_limits<types::NetworkTime>::min() + acctPendingWindowNs
                                      ? in.curTime - acctPendingWindowNs
                                      : std::numeric_limits<types::NetworkTime>::min();
  if (n) moment = CalculateTimeStampFromNetworkTime(n->impl.GetRoundClock(), back);

  for (const ledger::TxRecvInfoPtr& e : in.inactive) {
    if (!e) continue;
    auto [lead, index] = acctLeadOf(*e);
    rpch::RpcValue item = acctSenderIndex(e->Sender, index, lead, e->VtxiLead ? e->VtxiLead->Vtx : nullptr);
    // Round 0 means "not confirmed". The round stored with the lead is preferred; the entry is
    // asked only when it has no TxiLead.
    const types::RoundNum confirmed = e->TxiLead ? e->TxiLead->ConfirmedRound : e->GetLeadConfirmedRound();
    // The order of the tests decides the list. A confirmed lead goes to Txs whatever else is known
    // about it, then the verified-pending state decides, and age is used only for leads which that
    // list does not know. Each path moves item exactly once, so the continue statements are
    // needed.
    if (confirmed != 0) {
      txs.push_back(std::move(item));
      continue;
    }
    auto [popular, known] =
        shardTx ? shardTx->GetPendingTxState(types::TxKey{e->Sender, index}) : std::pair<bool, bool>{false, false};
    // A lead that the list knows is unconfirmed when it is popular and unspread when it is not;
    // its age plays no part.
    if (known) {
      (popular ? unconfirmed : unspread).push_back(std::move(item));
      continue;
    }
    // Pairs compare by round first and by time stamp only within the same round. With a moment of
    // {8, 500}, a lead at {7, 900} is older and counts as unconfirmed, while {8, 500} itself is
    // not less and stays pending. An entry without a lead transaction is stamped {0, 0} and so
    // sorts before any later moment.
    const std::pair<types::RoundNum, types::TimeStamp> stamped{lead ? lead->Round : 0, lead ? lead->TimeStamp : 0};
    (stamped < moment ? unconfirmed : pending).push_back(std::move(item));
  }
  for (const ledger::roundstate::ConflictingTx& c : in.conflicting) {
    conflicted.push_back(acctSenderIndex(c.Sender, c.Tx ? c.Tx->Height : 0, c.Tx, nullptr));
  }
  // Timed-out entries get no vtx text, even if the entry has one.
  for (const ledger::TxRecvInfoPtr& e : in.timeouts) {
    if (!e) continue;
    auto [lead, index] = acctLeadOf(*e);
    timeOut.push_back(acctSenderIndex(e->Sender, index, lead, nullptr));
  }
  // Without preview results both contract lists stay empty, but the answer still contains them.
  if (const ledger::AccountVmPreviewResult* vp = in.contractResults.get()) {
    for (const ledger::VmPreviewResultInfo& r : vp->Results) {
      if (r.Vtx) resultsPending.push_back(acctContractStatus(r, true));
    }
    for (const ledger::ConflictingVmPreview& group : vp->Conflicting) {
      rpcquarn::RpcList members;
      for (const ledger::VmPreviewResultInfo& r : group.List) {
        if (r.Vtx) members.push_back(acctContractStatus(r, false));
      }
      // Adds one inner list per conflicting group, so the client can tell which results exclude
      // each other. A group whose results all lack a Vtx still appears, as an empty list.
      resultsConflicting.emplace_back(std::move(members));
    }
  }

  rpch::RpcObject contractResults{{"Pending", rpch::RpcValue(std::move(resultsPending))},
                                  {"Conflicting", rpch::RpcValue(std::move(resultsConflicting))}};
  // err is attached next to the lists and does not replace them, so a record can carry both.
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

// Takes the getter as well as the node: n serves the part that runs now, while the completion of a
// remote request must look the node up again.
void acctInactiveTxList(const RpcNodeGetter& getNode, Node& n, const std::any& data, const RpcSink& onResult) {
  const rpch::RpcValue* p = rpch::Params(data);
  if (!p) return onResult(acctFail(acctInactiveName, "wrong input parameter"));
  auto account = rpcquarn::ReadAddressField(*p, "Account");
  if (!account.ok()) return onResult(acctFail(acctInactiveName, account.error()));

  // Read once, so that the choice of the path and the local lists below refer to the same round.
  const types::RoundNum round = n.GetRound();
  // The copy of the shared pointer keeps the ledger alive until the local answer is built, even if
  // the node's own pointer changes.
  std::shared_ptr<ledger::Ledger> l = n.localLedger;
  if (l && (l->CanUpdateAccount(*account, round) || l->IsHomeShardAndIsAccountNotOpened(*account, round))) {
    acctRecvLists in;
    ledger::RecvInfoHolder& recv = l->GetReceiveList();
    in.inactive = recv.GetInactiveTxRecvList(*account, round);
    in.curTime = n.GetNetworkTime();
    in.conflicting = l->roundStates.GetConflictingTxList(&*account);
    in.timeouts = recv.GetConfirmedTxTimeoutList(*account, round);
    in.contractResults = l->GetAccountVmPreviewResult(*account);
    // Called before acctBuildInactive walks the results. The pointer may be null when the account
    // has no preview.
    if (in.contractResults) in.contractResults->ReadFromStorage();
    return onResult(std::any(acctBuildInactive(&n, in, {})));
  }
  // The holder's shard answers; its lists come without the verified-pending
  // state, which this node's own list gives.
  n.RequestAccountRecvList(*account, [getNode, onResult](const AccountRecvListAnswer& a, const Error& err) {
    // The answer can arrive after the node has gone, so the callback captures the getter and not
    // n.
    Node* now = getNode();
    if (!now) {
      // The request's own error says more than "node not ready", so it is preferred when there is
      // one.
      onResult(std::any(acctFail(acctInactiveName, err ? err : rpch::NodeNotReady())));
      return;
    }
    acctRecvLists in;
    // The lists are copied even when err is set: the client then gets whatever the answer holds
    // together with the error.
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
  auto account = rpcquarn::ReadAddressField(*p, "Account");
  if (!account.ok()) return acctFail(acctMontName, account.error());
  rpcquarn::RpcList proofed, pending;
  // A node without a ledger answers two empty lists here and no error, unlike command 10.
  if (n.localLedger) {
    for (const ledger::TxProofInfoPtr& e : n.localLedger->GetMontList().GetMontInfoList(*account)) {
      if (!e) continue;
      // An entry without a transaction is still listed, with index 0. Its ProofRound picks the
      // list: 0 means that no proof has been recorded yet, so it goes to PendingTxs.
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
RpcHandler acctWithNode(const RpcNodeGetter& getNode, const char* name, Fn fn) {
  // The getter is copied into the handler and asked on each call, so handlers can be installed
  // before the node exists and do not hold on to an old pointer. name is kept as a plain pointer,
  // which works because the callers pass string constants.
  return [getNode, name, fn](const std::any& data, const RpcSink& onResult) {
    // An empty getter is treated like one that returns no node.
    Node* n = getNode ? getNode() : nullptr;
    if (!n) return onResult(std::any(acctFail(name, rpch::NodeNotReady())));
    fn(*n, data, onResult);
  };
}

}  // namespace

// Binds the command numbers to their handlers. Each goes through acctWithNode, so none of the
// functions above has to test for a missing node at its start. The record name given here must be
// the one the handler itself answers with, or the client would get another record type when the
// node is absent.
void InstallAccountRpcHandlers(NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  rpc.SetHandler(3, acctWithNode(node, acctCreateTxName, acctOpenAccount));
  rpc.SetHandler(4, acctWithNode(node, acctCreateTxName, [](Node& n, const std::any& d, const RpcSink& r) {
                   acctBecomeHostOrGuest(n, false, d, r);
                 }));
  rpc.SetHandler(5, acctWithNode(node, acctCreateTxName, [](Node& n, const std::any& d, const RpcSink& r) {
                   acctBecomeHostOrGuest(n, true, d, r);
                 }));
  rpc.SetHandler(6, acctWithNode(node, acctCreateTxName, acctChangeKey));
  rpc.SetHandler(7, acctWithNode(node, acctCreateTxName, acctCloseAccount));
  rpc.SetHandler(8, acctWithNode(node, acctCreateTxName, acctTransferCoin));
  rpc.SetHandler(9, acctWithNode(node, acctCreateTxName, acctTransferCoinExpress));
  // Commands 10 and 18 compute their record in one go, so a small lambda passes it to the sink.
  // The proposing handlers take the sink themselves, because their answer may come later.
  rpc.SetHandler(10, acctWithNode(node, acctSpentName, [](Node& n, const std::any& d, const RpcSink& r) {
                   r(std::any(acctSpentByExpress(n, d)));
                 }));
  // Captures the getter a second time for the remote path, whose completion runs after this call
  // has ended.
  rpc.SetHandler(17, acctWithNode(node, acctInactiveName, [node](Node& n, const std::any& d, const RpcSink& r) {
                   acctInactiveTxList(node, n, d, r);
                 }));
  rpc.SetHandler(18, acctWithNode(node, acctMontName, [](Node& n, const std::any& d, const RpcSink& r) {
                   r(std::any(acctMontInfoList(n, d)));
                 }));
}

}  // namespace qc::node
