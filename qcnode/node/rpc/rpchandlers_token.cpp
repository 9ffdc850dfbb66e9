// Token handlers (19-23), transaction-list and stored-data proof handlers
// (31-34), stake, script and data-trade handlers (35-39).
#include "node/rpc/rpchandlers_token.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/corescript/corescript.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/node.h"
#include "node/rpc/rpchandlers.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "types/core/addresscodec.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::rpc {

namespace rpctok {

namespace {

namespace cerrors = util::cerrors;
using rpcquarn::FieldReader;
using rpcquarn::OnFail;
using rpcquarn::RpcList;

// ---- field readers ----

const Error& rtokContractRefused() {
  // The function-local static is built on the first call and then shared, so the returned
  // reference stays valid for as long as the program runs its handlers.
  static const Error e = Error::Text("this address is contract address");
  return e;
}

// ---- proofs and transactions as texts ----

std::string rtokProofText(const types::MerkleProof& p) { return types::StripQuotes(p.MarshalJSON()); }
// Overloaded on the proof type, so the writers below use one name for a single and a multi proof
// and the compiler picks the right form from the field's type.
std::string rtokProofText(const types::MerkleProofMulti& p) { return types::StripQuotes(p.MarshalJSON()); }

// A proof field: the base64 text of the proof's written form (absent or
// empty: the empty proof).
template <class P>
P rtokProof(FieldReader& r, std::string_view field) {
  // The text goes to UnmarshalJSON as it came, without putting back the quotes that rtokProofText
  // strips when it writes the field.
  auto decode = [](std::string_view text) -> Result<P> {
    P p{};
    if (Error e = p.UnmarshalJSON(text)) return e;
    return p;
  };
  // The empty proof also stands in when decoding failed, so a returned proof says nothing by
  // itself: callers must check the reader's Failure() before they use it. For the field TxProof
  // the error text starts with "invalid TxProof: ".
  return r.Opt<P>(field, decode, OnFail::Prefix("invalid " + std::string(field) + ": ")).value_or(P{});
}

// Writes `out` only on success. A null transaction is an error here and not an empty text, so a
// hole in a list cannot turn into a field that looks filled.
Error rtokTxText(const types::TxPtr& tx, std::string& out) {
  if (!tx) return Error::Text("Marshalling error : " + cerrors::New(cerrors::E_InvalidTx).text());
  auto j = types::MarshalTxJSON(*tx);
  if (!j.ok()) return Error::Text("Marshalling error : " + j.error().text());
  out = std::move(*j);
  return {};
}

// Appends in list order and stops at the first transaction that fails. The texts before it stay in
// `out`: with three transactions of which the second fails, `out` has gained one text. The writers
// below put that partial list into their record before they return the error.
Error rtokTxTexts(const ledger::store::TxList& txs, RpcList& out) {
  for (const types::TxPtr& tx : txs) {
    std::string text;
    if (Error e = rtokTxText(tx, text)) return e;
    out.emplace_back(std::move(text));
  }
  return {};
}

// A transaction's JSON text.
Result<types::TxPtr> rtokTx(std::string_view text) {
  // A parse that reports no error but gives a null pointer becomes E_InvalidTx. An ok result
  // therefore holds a transaction, and ReadLatestStoredDataProof relies on this when it
  // dereferences the pointer without a test of its own.
  auto [tx, err] = types::UnmarshalJsonToTx(text);
  if (err) return err;
  if (!tx) return cerrors::New(cerrors::E_InvalidTx);
  return tx;
}

// The one prefix for transactions that cannot be parsed inside a list. The single Tx field of a
// stored-data proof builds the same words by hand, so a change here has to be made there too.
const OnFail& rtokUnmarshalFail() {
  static const OnFail f = OnFail::Prefix("Unmarshalling error : ");
  return f;
}

// The transactions of a list field, each its JSON text.
ledger::store::TxList rtokTxs(FieldReader& r, std::string_view field) {
  // Two different failures share the prefix: a field that is no list gets the message built here,
  // while a bad element gets rtokTx's own error behind rtokUnmarshalFail.
  const RpcList& list =
      r.OptList(field, Error::Text("Unmarshalling error : invalid " + std::string(field) + ": not a list"));
  return r.Texts<types::TxPtr>(list, field, rtokTx, rtokUnmarshalFail());
}

// The account of a proof record: decoded, and no contract.
types::Address rtokProofAccount(FieldReader& r, const char* invalidText) {
  // The contract test runs only while the reader has no failure. Without that guard it would judge
  // an address that was never properly read and could raise a refusal that has nothing to do with
  // the input. The caller passes the text for an unreadable address, because reading and verifying
  // commands word it differently.
  const types::Address a = r.NeedAddress("Account", invalidText);
  if (r.ok() && a.IsContractAddress()) r.Fail(rtokContractRefused());
  return a;
}

// Looks at the type number alone, which does not prove the object's class. Callers therefore
// follow it with a checked dynamic_cast before they use the transaction as TxPostData.
bool rtokIsPostData(const types::TxData& tx) {
  return tx.Type == types::TX_POST_DATA || tx.Type == types::TX_POST_DATA_FEE;
}

}  // namespace

// Appends to `out` as it goes and does not roll back. If a transaction cannot be written, `out`
// already holds Account and the texts up to that point, but neither Proof nor CheckRoundP1, and
// the handler sends these fields along with the error.
Error WriteTxListWithProof(std::string_view account, const ledger::store::TxListWithProof& p, RpcObject& out) {
  out.emplace_back("Account", RpcValue(std::string(account)));
  RpcList txs;
  Error err = rtokTxTexts(p.Txs, txs);
  out.emplace_back("Txs", RpcValue(std::move(txs)));
  // Tested only after the list has been stored, so the Txs field is present even when one of its
  // transactions failed.
  if (err) return err;
  out.emplace_back("Proof", RpcValue(rtokProofText(p.Proof)));
  out.emplace_back("CheckRoundP1", RpcValue(static_cast<int64_t>(p.CheckRoundP1)));
  return {};
}

// The counterpart of WriteTxListWithProof: it reads the same four keys. The fields are read in a
// row without a test after each one, and the single Failure() check at the end decides whether `p`
// may leave the function at all. A new field has to be read before that check.
Result<ledger::store::TxListWithProof> ReadTxListWithProof(const RpcValue& params) {
  ledger::store::TxListWithProof p;
  FieldReader r(params);
  p.Addr = rpctok::rtokProofAccount(r, "invalid account  address");
  p.Txs = rtokTxs(r, "Txs");
  p.Proof = rtokProof<decltype(p.Proof)>(r, "Proof");
  p.CheckRoundP1 = r.OptInt<types::RoundNum>("CheckRoundP1");
  if (Error e = r.Failure()) return e;
  return p;
}

// Fails at two points with different leftovers in `out`. An unwritable Tx leaves Account and
// CheckRoundP1; an unwritable entry of LatestTxs leaves everything up to and including the partial
// LatestTxs. The key order matches rtokEmptyStoredDataFields, so both should change together.
Error WriteLatestStoredDataProof(std::string_view account, const ledger::store::LatestStoredDataProof& p,
                                 RpcObject& out) {
  out.emplace_back("Account", RpcValue(std::string(account)));
  out.emplace_back("CheckRoundP1", RpcValue(static_cast<int64_t>(p.CheckRoundP1)));
  std::string tx;
  if (Error e = rtokTxText(p.Tx, tx)) return e;
  out.emplace_back("Tx", RpcValue(std::move(tx)));
  out.emplace_back("TxProof", RpcValue(rtokProofText(p.TxProof)));
  out.emplace_back("LatestProof", RpcValue(rtokProofText(p.LatestProof)));
  RpcList latest;
  Error err = rtokTxTexts(p.LatestTxs, latest);
  out.emplace_back("LatestTxs", RpcValue(std::move(latest)));
  if (err) return err;
  out.emplace_back("LatestTxsProof", RpcValue(rtokProofText(p.LatestTxsProof)));
  // The same text form the verifier reads.
  out.emplace_back("SummaryDataHash", RpcValue(p.SummaryDataHash.EncodeToString()));
  out.emplace_back("SummaryTxLink", RpcValue(p.SummaryTxLink.EncodeToString()));
  return {};
}

// Checks form only: addresses, texts, proofs, digests and the transaction's kind. Whether the
// proof holds is decided later by the node's VerifyLatestStoredDataProof. The handler reads
// ValidityRound separately, as it is no part of the proof.
Result<ledger::store::LatestStoredDataProof> ReadLatestStoredDataProof(const RpcValue& params) {
  ledger::store::LatestStoredDataProof p;
  FieldReader r(params);
  p.Addr = rpctok::rtokProofAccount(r, "invalid account  address");
  // An absent transaction reads as the empty text, a null one as no text.
  p.Tx = r.Value<types::TxPtr>("Tx", [](const RpcValue* v) -> Result<types::TxPtr> {
    // `v` is null when the field is absent, and `text` is null also when the field holds something
    // that is no text. The next line separates the two: only a present field without text is
    // refused there, and an absent one goes on to the parser as "".
    const std::string* text = v ? v->Text() : nullptr;
    if (v && !text) return Error::Text("Unmarshalling error : not a text");
    auto tx = rtokTx(text ? *text : std::string());
    if (!tx.ok()) return Error::Text("Unmarshalling error : " + tx.error().text());
    // The kind is tested before the class, so a transaction of another kind gets "not TxPostData",
    // and "invalid TxPostData" is left for one whose type number and class disagree.
    if (!rtokIsPostData(**tx)) return Error::Text("not TxPostData");
    if (!dynamic_cast<const types::TxPostData*>(tx->get())) return Error::Text("invalid TxPostData");
    return tx;
  });
  p.TxProof = rtokProof<decltype(p.TxProof)>(r, "TxProof");
  p.LatestProof = rtokProof<decltype(p.LatestProof)>(r, "LatestProof");
  p.CheckRoundP1 = r.OptInt<types::RoundNum>("CheckRoundP1");
  p.LatestTxs = rtokTxs(r, "LatestTxs");
  p.LatestTxsProof = rtokProof<decltype(p.LatestTxsProof)>(r, "LatestTxsProof");
  // The two digests are required, unlike the proofs above, which fall back to the empty proof when
  // they are absent.
  p.SummaryDataHash = r.NeedDigest("SummaryDataHash", "invalid SummaryDataHash");
  p.SummaryTxLink = r.NeedDigest("SummaryTxLink", "invalid SummaryTxLink");
  if (Error e = r.Failure()) return e;
  return p;
}

}  // namespace rpctok

namespace {

namespace rtokerr = util::cerrors;
using rpch::RpcObject;
using rpch::RpcRecordPtr;
using rpch::RpcValue;
using rpcquarn::EntryKinds;
using rpcquarn::FieldReader;
using rpcquarn::MakeRecord;
using rpcquarn::OnFail;
using rpcquarn::Presence;
using rpcquarn::RpcList;

// These names also steer rtokTxFail, which picks the fields of a failure record by the name it is
// given.
constexpr const char* kTokCreateTxResult = rpcquarn::rec::RpcCreateTxResult;
constexpr const char* kTokDataTradeResult = rpcquarn::rec::RpcDataTradeResult;

// The any must hold exactly an RpcRecordPtr, since any_cast matches the stored type and not a
// convertible one. Passing another pointer type would compile but leave the receiver without a
// record.
void rtokAnswer(const dispatch::RpcSink& onResult, RpcRecordPtr r) { onResult(std::any(std::move(r))); }

// The answer of a transaction-proposing handler that fails before its proposal.
void rtokTxFail(const dispatch::RpcSink& onResult, const Error& err, const char* name = kTokCreateTxResult) {
  // A failure carries the same fields as a success, with empty hash, empty transaction and a false
  // flag, so a client can read the record before it looks at the error.
  RpcObject fields = rpch::CreateTxFields("", "", false);
  // Compares the characters through string_view. Comparing two const char* values directly would
  // compare addresses, which need not be equal for equal names.
  if (std::string_view(name) == kTokDataTradeResult) {
    fields.emplace_back("Key", RpcValue(std::string()));
    fields.emplace_back("Target", RpcValue(std::string()));
  }
  rtokAnswer(onResult, MakeRecord(name, std::move(fields), err));
}

// Each Args text as bytes (unpadded standard base64, quotes ignored).
std::vector<types::BinData> rtokArgs(FieldReader& r) {
  // BytesFromBase64 gives a plain byte vector while the node calls take BinData, so the bytes are
  // copied over. One text that does not decode is a failure of the reader, and the handler then
  // proposes nothing.
  auto decode = [](std::string_view text) -> Result<types::BinData> {
    auto b = types::BytesFromBase64(text);
    if (!b.ok()) return b.error();
    types::BinData d;
    d.assign(b->begin(), b->end());
    return d;
  };
  return r.Texts<types::BinData>(r.OptList("Args"), "Args", decode);
}

// A script's source, compiled; the empty text is compiled too.
types::Bytes rtokScript(FieldReader& r, std::string_view field) {
  // Compiling happens while the fields are read, so a script with a source error is refused
  // together with the other bad fields, before the node is asked to build a transaction.
  return r.Need<types::Bytes>(field, ledger::corescript::Compile, OnFail::Decoder());
}

// The fee decision of a handler: FeeType through checkFeeType.
bool rtokUseFee(FieldReader& r, Node& n, const types::Address& sender, types::TxType kind) {
  // The sender has to be read through the same reader before this call, because checkFeeType
  // decides for that account and transaction kind. The returned flag counts only once the caller
  // has seen that Failure() is empty.
  const int64_t feeType = r.OptInt<int64_t>("FeeType", "invalid fee type");
  return r.Then([&] { return rpch::checkFeeType(n, sender, kind, feeType); });
}

// Hands the proposal's completion the answer sink and answers with the
// error the proposal returned without having answered.
template <class Propose>
void rtokPropose(const dispatch::RpcSink& onResult, bool withSign, const char* errPrefix, Propose&& propose) {
  // A proposal can report in two ways: through `done`, during the call or later, and through its
  // returned error. Both go through the same OnceSink, so the command is answered once even if a
  // proposal uses both.
  rpch::OnceSink once(onResult);
  // The prefix applies to errors that arrive through the completion. An error returned directly is
  // answered below without it, so the same cause can read differently depending on the way it
  // took.
  auto done = rpch::CreateTxCompletion(withSign, once.Sink(), errPrefix);
  Error err = propose(done);
  // Without the Answered() test, a proposal that calls `done` with its error and also returns it
  // would be answered a second time here.
  if (err && !once.Answered()) rtokTxFail(once.Sink(), err);
}

// ---- 19, 20: tokens ----

void rtokCreateToken(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  // The node is fetched anew for each command, since the getter may give null at one moment and a
  // node at another. An empty getter is treated like a missing node.
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  FieldReader r(*p);
  const types::Address addr = r.NeedAddress("Account", "invalid account address");
  // Remembered before the amount is read, because the reader's state covers all fields so far. It
  // lets the next test tell a bad amount from a bad account.
  const bool addrRead = r.ok();
  const types::Currency amount = r.OptAmount("TokenBalance");
  // The log line is considered only if the account was fine and the reader failed after it, so the
  // failure can only be the amount's. RefusalLineDue then has the last word on printing.
  if (addrRead && !r.ok() && rpch::RefusalLineDue("invalid amount", r.Failure().text()))
    util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_ERROR, "invalid amount %s\n",
                       util::clog::OutsideText(r.Failure().text()));
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig");
  const bool useFee = rtokUseFee(r, *n, addr, types::TX_CREATE_TOKEN);
  if (Error e = r.Failure()) return rtokTxFail(onResult, e);
  // Null when the client sent no signature. `s` points into the local `sig`, so `sig` has to stay
  // in the handler's own scope and not move into a narrower block.
  const types::FlexSignature* s = rpch::SigPtr(sig);
  // The signature decides the step. Without one the proposal answers a hash for the client to
  // sign; the client then repeats the command with Sig filled, and `withSign` tells the completion
  // which of the two answers to give.
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](state::CreateTxCallback done) {
    return n->CreateToken(addr, amount, types::Currency{}, useFee, s, 0, std::move(done));
  });
}

void rtokTransferToken(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  FieldReader r(*p);
  const types::Address from = r.NeedAddress("From", "invalid sender address");
  const types::Address to = r.NeedAddress("To", "invalid receiver address");
  const types::Currency amount = r.OptAmount("Amount", "invalid amount");
  const types::TokenValues tokens =
      r.OptTokenAmounts("TokenAmounts", Presence::Opt, EntryKinds::Loose, rtokerr::New(rtokerr::E_InvalidTokenId));
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig");
  // The fee check concerns the paying side, so it gets `from` and not the receiver.
  const bool useFee = rtokUseFee(r, *n, from, types::TX_TRANSFER_TOKEN);
  if (Error e = r.Failure()) return rtokTxFail(onResult, e);
  const types::FlexSignature* s = rpch::SigPtr(sig);
  // Proposal errors reach the client as they are.
  rtokPropose(onResult, s != nullptr, "", [&](state::CreateTxCallback done) {
    return n->TransferToken(from, to, amount, tokens, useFee, s, std::move(done));
  });
}

// ---- 21-23: token queries ----

// The node and account of a token query; the answer on failure.
struct rtokQuery {
  // `err` decides whether `addr` may be used. `n` can be set even when `err` is, for example when
  // the parameters are wrong, and the list queries use this to choose between a null and an empty
  // list.
  Node* n = nullptr;
  types::Address addr{};
  Error err;
};

// Tests run from the outside in: node, parameters, account. The first one that fails ends the
// call, so a later member keeps its default value.
rtokQuery rtokQueryStart(const RpcNodeGetter& getter, const std::any& data) {
  rtokQuery q;
  q.n = getter ? getter() : nullptr;
  if (!q.n) {
    q.err = rpch::NodeNotReady();
    return q;
  }
  const RpcValue* p = rpch::Params(data);
  if (!p) {
    q.err = Error::Text("wrong input parameter");
    return q;
  }
  FieldReader r(*p);
  q.addr = r.NeedAddress("Account");
  q.err = r.Failure();
  return q;
}

// A node without a holdTxChain answers E_NoAccount, which spares both list queries a null test of
// their own.
Result<std::map<types::TokenID, types::Currency>> rtokHeldTokens(Node& n, const types::Address& addr) {
  if (!n.holdTxChain) return rtokerr::New(rtokerr::E_NoAccount);
  return n.holdTxChain->GetTokenList(addr);
}

void rtokGetAccountTokenList(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  const char* name = rpcquarn::rec::RpcGetAccountTokenListResult;
  rtokQuery q = rtokQueryStart(getter, data);
  // Without a node the list is null, with one it is at least {}.
  RpcValue list = q.n ? RpcValue(RpcObject{}) : RpcValue();
  // Captures `list` by reference, so the record gets whatever the list is at the moment of the
  // call: null or {} on the early failures, the filled object at the end. Assigning `list` after
  // calling `answer` would have no effect.
  auto answer = [&](Error err) { rtokAnswer(onResult, MakeRecord(name, {{"TokenList", list}}, std::move(err))); };
  if (q.err) return answer(q.err);
  auto held = rtokHeldTokens(*q.n, q.addr);
  if (!held.ok()) return answer(held.error());
  // Keyed by the token's text, which puts the answer in the byte order of the texts whatever order
  // TokenID itself has.
  std::map<std::string, std::string> byText;
  for (const auto& [id, balance] : *held) byText[id.EncodeToString()] = balance.String();
  RpcObject entries;
  for (auto& [id, balance] : byText) entries.emplace_back(id, RpcValue(std::move(balance)));
  list = RpcValue(std::move(entries));
  answer({});
}

// Starts from the held tokens and merges amounts that are not active yet from two ledger sources,
// so a token can be listed although the account does not hold it. Without a local ledger the held
// balances are still answered, each with a zero UnactBalance.
void rtokGetAccountTokenListEx(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  const char* name = rpcquarn::rec::RpcGetAccountTokenListExResult;
  rtokQuery q = rtokQueryStart(getter, data);
  RpcValue list = q.n ? RpcValue(RpcObject{}) : RpcValue();
  auto answer = [&](Error err) { rtokAnswer(onResult, MakeRecord(name, {{"TokenList", list}}, std::move(err))); };
  if (q.err) return answer(q.err);
  auto held = rtokHeldTokens(*q.n, q.addr);
  if (!held.ok()) return answer(held.error());

  // Balance as its text; the amounts not activated yet, summed over every
  // source that names the token.
  struct entry {
    std::string balance;
    types::Currency unact;
  };
  std::map<std::string, entry> byText;
  for (const auto& [id, balance] : *held) byText[id.EncodeToString()] = {balance.String(), types::Currency{}};
  // `newBalance` is used only for a token not yet in the map; try_emplace leaves an existing entry
  // alone. If a token is held and two sources name it with 5 and 7, its balance text stays as it
  // was and `unact` becomes 12.
  auto addUnact = [&](const types::TokenValues& tokens, const char* newBalance) {
    for (const types::TokenValuePair& t : tokens) {
      auto [it, fresh] = byText.try_emplace(t.TokenID.EncodeToString(), entry{newBalance, types::Currency{}});
      (void)fresh;
      it->second.unact.Add_Set(t.TokenValue);
    }
  };
  if (const std::shared_ptr<ledger::Ledger>& l = q.n->localLedger) {
    // This source has to come first. A token known only from here shows the balance "0", one known
    // only from the receive list shows "", and one named by both keeps the "0" because its entry
    // already exists when the second source is added.
    addUnact(l->GetAccountVmPreviewAmountsNotInRecvList(q.addr).second, "0");
    // The round decides which received transactions still count as inactive. It comes from
    // worldInfo when there is one, otherwise from the node itself.
    const types::RoundNum round = q.n->worldInfo ? q.n->worldInfo->GetRound() : q.n->GetRound();
    for (const ledger::recvinfo::TxRecvInfoPtr& info : l->GetReceiveList().GetInactiveTxRecvList(q.addr, round)) {
      // Entries without a lead transaction are passed over, as the token amounts are taken from
      // that transaction.
      if (!info || !info->TxiLead || !info->TxiLead->Tx) continue;
      addUnact(types::GetSentTokenAmountsFromLeadTx(info->TxiLead->Tx.get()), "");
    }
  }
  RpcObject entries;
  // The balance text is moved out, so byText must not be read after this loop.
  for (auto& [id, e] : byText)
    entries.emplace_back(id, RpcValue(RpcObject{{"Balance", RpcValue(std::move(e.balance))},
                                                {"UnactBalance", RpcValue(e.unact.String())}}));
  list = RpcValue(std::move(entries));
  answer({});
}

// Keeps two negative outcomes apart. An address that cannot have a token of its own is an error,
// while one whose token does not exist is a normal answer with Having false.
void rtokHasSystemToken(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  const char* name = rpcquarn::rec::RpcHasSystemTokenResult;
  bool having = false;
  std::string tokenText;
  // Reads `having` and `tokenText` by reference at the time of the call, so early failures report
  // false and an empty id without naming them.
  auto answer = [&](Error err) {
    rtokAnswer(onResult,
              MakeRecord(name, {{"Having", RpcValue(having)}, {"TokenID", RpcValue(tokenText)}}, std::move(err)));
  };
  rtokQuery q = rtokQueryStart(getter, data);
  if (q.err) return answer(q.err);
  if (!q.addr.IsUserAddress()) return answer(Error::Text("not user address"));
  const std::optional<types::TokenID> id = types::GetTokenIDForAddress(q.addr);
  if (!id) return answer(Error::Text("not user address"));
  if (!q.n->localLedger) return answer(Error::Text("no local ledger"));
  having = q.n->localLedger->IsExistingToken(*id);
  // The id is derived from the address and known even if no such token exists, so it is given out
  // only together with Having true.
  if (having) tokenText = id->EncodeToString();
  answer({});
}

// ---- 31-34: transaction-list and stored-data proofs ----

RpcObject rtokEmptyTxListFields() {
  // The same four keys that WriteTxListWithProof adds on success. The zero is an explicit int64_t
  // to match the type that function casts the round to.
  return {{"Account", RpcValue(std::string())},
          {"Txs", RpcValue(RpcList{})},
          {"Proof", RpcValue(std::string())},
          {"CheckRoundP1", RpcValue(int64_t{0})}};
}

void rtokReadTxListWithProof(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  const char* name = rpcquarn::rec::RpcReadTxListWithProofResult;
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyTxListFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyTxListFields()));
  auto fail = [&](const Error& err) { rtokAnswer(onResult, MakeRecord(name, rtokEmptyTxListFields(), err)); };
  FieldReader r(*p);
  const types::Address addr = rpctok::rtokProofAccount(r, "invalid sender address");
  const types::TxHeight base = r.OptInt<types::TxHeight>("BaseHeight");
  // An unsigned 32-bit count can exceed the int that the node's call takes. The limit is applied
  // in int64_t, which holds both ranges: 4294967295 becomes 2147483647, while 10 stays 10.
  const uint32_t count = r.OptInt<uint32_t>("Count");
  if (Error e = r.Failure()) return fail(e);
  // The ledger reads at most to the chain's end; a count beyond int range
  // asks for as much as one past it.
  const int asked = static_cast<int>(std::min<int64_t>(count, std::numeric_limits<int>::max()));
  Result<ledger::store::TxListWithProof> proof = n->ReadTxListWithProof(addr, base, asked);
  if (!proof.ok()) return fail(proof.error());
  // A read that succeeds can still hold no transaction; this turns it into an error, so a client
  // never gets an empty list as a good result.
  if (proof->Txs.empty()) return fail(Error::Text("tx not found"));
  RpcObject fields;
  // The account as the client wrote it.
  Error err = rpctok::WriteTxListWithProof(r.OptText("Account"), *proof, fields);
  // `err` may be set while `fields` is partly filled, and both are sent: the record then shows how
  // far the writing came.
  rtokAnswer(onResult, MakeRecord(name, std::move(fields), err));
}

void rtokBoolAnswer(const dispatch::RpcSink& onResult, bool result, const Error& err) {
  rtokAnswer(onResult, MakeRecord(rpcquarn::rec::RpcBoolResult, {{"Result", RpcValue(result)}}, err));
}

void rtokVerifyTxListWithProof(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokBoolAnswer(onResult, false, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokBoolAnswer(onResult, false, {});
  // Nothing reaches the node's check unless the whole proof could be read; a malformed proof
  // answers false with the reading error.
  Result<ledger::store::TxListWithProof> proof = rpctok::ReadTxListWithProof(*p);
  if (!proof.ok()) return rtokBoolAnswer(onResult, false, proof.error());
  // A proof relative to the account's chain is anchored at its first
  // transaction: without one there is nothing to check it against.
  if (proof->Txs.empty() && proof->CheckRoundP1 == 0)
    return rtokBoolAnswer(onResult, false, Error::Text("no tx to verify"));
  // True needs both a positive result and no error, so a check that was broken off cannot count as
  // passed.
  auto [ok, err] = n->VerifyTxListWithProof(*proof);
  rtokBoolAnswer(onResult, !err && ok, err);
}

// The same nine keys in the same order as WriteLatestStoredDataProof, each with an empty value of
// its type.
RpcObject rtokEmptyStoredDataFields() {
  return {{"Account", RpcValue(std::string())},      {"CheckRoundP1", RpcValue(int64_t{0})},
          {"Tx", RpcValue(std::string())},           {"TxProof", RpcValue(std::string())},
          {"LatestProof", RpcValue(std::string())},  {"LatestTxs", RpcValue(RpcList{})},
          {"LatestTxsProof", RpcValue(std::string())}, {"SummaryDataHash", RpcValue(std::string())},
          {"SummaryTxLink", RpcValue(std::string())}};
}

void rtokGenerateLatestStoredDataProof(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  const char* name = rpcquarn::rec::RpcGenerateLatestStoredDataProofResult;
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyStoredDataFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyStoredDataFields()));
  auto fail = [&](const Error& err) { rtokAnswer(onResult, MakeRecord(name, rtokEmptyStoredDataFields(), err)); };
  FieldReader r(*p);
  const types::Address addr = rpctok::rtokProofAccount(r, "invalid sender address");
  // Asks for the account only after it was read without failure. A node without a holdTxChain gets
  // the same refusal as an account it does not hold.
  if (r.ok() && (!n->holdTxChain || !n->holdTxChain->HasAccount(addr).first)) r.Fail(Error::Text("not hold account"));
  const types::TxHeight height = r.OptInt<types::TxHeight>("Height");
  if (Error e = r.Failure()) return fail(e);
  // No null test is needed here: a missing holdTxChain was recorded as a failure above, and the
  // Failure() check has already returned. Moving this read above that check would dereference a
  // null pointer.
  Result<types::TxPtr> tx = n->holdTxChain->GetAccountTx(addr, height);
  if (!tx.ok()) return fail(tx.error());
  // An ok result can still carry a null transaction, and the following tests dereference it.
  if (!*tx) return fail(rtokerr::New(rtokerr::E_InvalidTx));
  if (!rpctok::rtokIsPostData(**tx)) return fail(Error::Text("not TxPostData"));
  const auto* post = dynamic_cast<const types::TxPostData*>(tx->get());
  if (!post) return fail(Error::Text("invalid TxPostData"));
  // Label and PrevStoredData of this transaction go into the proof request below together with
  // `height`, so they must belong to the transaction at exactly that height.
  if (post->Height != height) return fail(Error::Text("mismatch tx's height"));
  Result<ledger::store::LatestStoredDataProof> proof =
      n->GenerateLatestStoredDataProof(addr, height, post->Label, post->PrevStoredData);
  if (!proof.ok()) return fail(proof.error());
  RpcObject fields;
  // The account as the client wrote it.
  Error err = rpctok::WriteLatestStoredDataProof(r.OptText("Account"), *proof, fields);
  rtokAnswer(onResult, MakeRecord(name, std::move(fields), err));
}

void rtokVerifyLatestStoredDataProof(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokBoolAnswer(onResult, false, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokBoolAnswer(onResult, false, Error::Text("invalid input parameters"));
  Result<ledger::store::LatestStoredDataProof> proof = rpctok::ReadLatestStoredDataProof(*p);
  if (!proof.ok()) return rtokBoolAnswer(onResult, false, proof.error());
  // ReadLatestStoredDataProof uses a reader of its own that ends with it, so the round needs a
  // second one over the same parameters. Errors in the proof are therefore answered before errors
  // in ValidityRound.
  FieldReader r(*p);
  const types::RoundNum validity = r.OptInt<types::RoundNum>("ValidityRound");
  if (Error e = r.Failure()) return rtokBoolAnswer(onResult, false, e);
  auto [ok, err] = n->VerifyLatestStoredDataProof(validity, *proof);
  rtokBoolAnswer(onResult, !err && ok, err);
}

// ---- 35-39: stake, scripts, data trade ----

void rtokStake(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult, bool lock) {
  // Shared body of both stake commands. `lock` chooses the amount field, its error text and the
  // node call; reading the owner, the engine address and the signature is the same for both.
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  FieldReader r(*p);
  const types::Address owner = r.NeedAddress("Account", "invalid owner address");
  const types::Address vme = r.NeedAddress("VmeId", rtokerr::New(rtokerr::E_InvalidVmeId));
  const types::Currency amount = lock ? r.OptAmount("LockAmount", "invalid lock amount")
                                      : r.OptAmount("UnlockAmount", "invalid unlock amount");
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig");
  if (Error e = r.Failure()) return rtokTxFail(onResult, e);
  const types::FlexSignature* s = rpch::SigPtr(sig);
  if (!lock) {
    // Unlocking needs no follow-up, so the plain completion is handed to the node.
    return rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](state::CreateTxCallback done) {
      return n->UnlockStake(owner, vme, amount, s, 0, std::move(done));
    });
  }
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](state::CreateTxCallback done) {
    // A signed lock that was proposed makes the engine one of this node's.
    state::CreateTxCallback registering = [getter, vmeId = vme, signed_ = s != nullptr, done = std::move(done)](
                                       const types::Digest* hash, const types::TxPtr& tx, const Error& err) {
      // The unsigned first call only yields something to sign, so it must not register the engine;
      // neither must a failed one. All three conditions have to hold.
      if (signed_ && !err && tx) {
        // The callback may run after the handler has returned, so it holds its own copies of the
        // getter and the address, and it asks for the node again instead of keeping the raw
        // pointer `n`.
        if (Node* now = getter ? getter() : nullptr) now->SetLocalVmEngine(vmeId);
      }
      // Comes after the registration, so the engine is already set when the client receives its
      // answer.
      return done(hash, tx, err);
    };
    return n->LockStakeForVme(owner, vme, amount, s, 0, std::move(registering));
  });
}

void rtokProvideScript(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  FieldReader r(*p);
  const types::Address provider = r.NeedAddress("Provider", "invalid provider address");
  const types::Address target1 = r.NeedAddress("Target", "invalid target1 address");
  const types::Address target2 = r.NeedAddress("TargetAfterTimeLock", "invalid target2 address");
  const types::RoundNum timeLock = r.OptInt<types::RoundNum>("TimeLock");
  const std::vector<types::BinData> args = rtokArgs(r);
  const types::Bytes provide = rtokScript(r, "ScriptProvide");
  const types::Bytes accept = rtokScript(r, "ScriptAccept");
  const types::Currency amount = r.OptAmount("Amount", "invalid amount");
  const types::TokenValues tokens =
      r.OptTokenAmounts("TokenAmounts", Presence::Opt, EntryKinds::Loose, rtokerr::New(rtokerr::E_InvalidTokenId));
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig");
  if (Error e = r.Failure()) return rtokTxFail(onResult, e);
  const types::FlexSignature* s = rpch::SigPtr(sig);
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](state::CreateTxCallback done) {
    // The node's callback for scripts carries an extra info value that the common completion has
    // no parameter for. This adapter drops it and passes the rest on unchanged;
    // rtokRequestDataTrade is the handler that uses the value.
    CreateTxCallbackWithInfo withInfo = [done = std::move(done)](const types::Digest* hash, const types::TxPtr& tx,
                                                                 const std::any&, const Error& err) {
      return done(hash, tx, err);
    };
    return n->ProvideScript(provider, target1, target2, timeLock, args, provide, accept, amount, tokens, s, 0,
                            std::move(withInfo));
  });
}

// Reads no fee type and no amounts. As in the other proposing handlers, the presence of Sig alone
// separates the request for a hash from the signed proposal.
void rtokAcceptScript(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  FieldReader r(*p);
  const types::Address acceptor = r.NeedAddress("Acceptor", "invalid acceptor address");
  const types::Address provider = r.NeedAddress("Provider", "invalid provider address");
  const types::TxHeight index = r.OptInt<types::TxHeight>("Index");
  const std::vector<types::BinData> args = rtokArgs(r);
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig");
  if (Error e = r.Failure()) return rtokTxFail(onResult, e);
  const types::FlexSignature* s = rpch::SigPtr(sig);
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](state::CreateTxCallback done) {
    return n->AcceptScript(acceptor, provider, index, args, s, 0, std::move(done));
  });
}

// Takes the common transaction fields and adds Key and Target in the same order as rtokTxFail
// does, so good and failed answers have one shape.
RpcRecordPtr rtokDataTradeRecord(const std::string& hash, const std::string& tx, bool success, const std::string& key,
                                const std::string& target, Error err) {
  RpcObject fields = rpch::CreateTxFields(hash, tx, success);
  fields.emplace_back("Key", RpcValue(key));
  fields.emplace_back("Target", RpcValue(target));
  return MakeRecord(kTokDataTradeResult, std::move(fields), std::move(err));
}

// Cannot go through rtokPropose, because its answers also carry Key and Target. The unsigned call
// answers hash, transaction, key and target; the signed call must then bring Trader and Key along
// with Sig.
void rtokRequestDataTrade(const RpcNodeGetter& getter, const std::any& data, const dispatch::RpcSink& onResult) {
  auto fail = [&](const Error& err) { rtokTxFail(onResult, err, kTokDataTradeResult); };
  Node* n = getter ? getter() : nullptr;
  if (!n) return fail(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return fail(Error::Text("invalid input parameters"));
  FieldReader r(*p);
  const types::Address requester = r.NeedAddress("Requester", "invalid requester address");
  const network::CsDataType dataType = r.OptInt<network::CsDataType>("DataType");
  const types::Digest reqHash = r.NeedDigest("ReqHash", "invalid reqHash");
  const types::Currency reward = r.OptAmount("Reward", "invalid reward");
  const std::optional<types::FlexSignature> sig = r.OptSignature("Sig");
  // Trader and key matter only to the signed second call.
  types::Address trader{};
  std::optional<types::Digest> key;
  // On the unsigned call both fields are ignored even if the client sent them: the trader stays
  // the default address and the key goes to the node as a null pointer.
  if (sig) {
    trader = r.NeedAddress("Trader", "invalid trader address");
    key = r.NeedDigest("Key", "invalid network key");
  }
  if (Error e = r.Failure()) return fail(e);
  const types::FlexSignature* s = rpch::SigPtr(sig);
  rpch::OnceSink once(onResult);
  dispatch::RpcSink sink = once.Sink();
  // Captures the sink and the flag by value, as the callback must not depend on the handler's
  // locals. Its cases are tested in a fixed order: error, signed, unsigned, and last a result with
  // nothing usable in it.
  CreateTxCallbackWithInfo done = [sink, withSign = s != nullptr](const types::Digest* hash, const types::TxPtr& tx,
                                                                const std::any& info, const Error& err) -> Error {
    if (err) {
      // An answered error is returned as an empty Error, since it has been dealt with here.
      rtokAnswer(sink, rtokDataTradeRecord("", "", false, "", "", Error::Text("fail to create tx: " + err.text())));
      return {};
    }
    if (withSign) {
      // Only this branch sets the success flag. The hash is left empty, because it matters just
      // for signing and that step is over.
      rtokAnswer(sink, rtokDataTradeRecord("", rpch::TxToJsonStr(tx), true, "", "", {}));
      return {};
    }
    if (hash && tx) {
      const std::string hashText = hash->EncodeToString();
      const std::string txText = rpch::TxToJsonStr(tx);
      // The pointer form of any_cast gives null for an empty or differently typed value instead of
      // throwing, which lets the next test answer "invalid keyid".
      const auto* keyid = std::any_cast<types::Digest>(&info);
      const auto* provide = dynamic_cast<const types::TxProvideScript*>(tx.get());
      // Both answers keep success false, the good one too, because nothing is signed yet. A client
      // has to tell them apart by the error and not by the flag.
      if (!keyid || !provide)
        rtokAnswer(sink, rtokDataTradeRecord(hashText, txText, false, "", "", Error::Text("invalid keyid")));
      else
        rtokAnswer(sink, rtokDataTradeRecord(hashText, txText, false, keyid->EncodeToString(),
                                           provide->Target.EncodeToString(), {}));
      return {};
    }
    rtokAnswer(sink, rtokDataTradeRecord("", "", false, "", "", Error::Text("fail to make TxHash")));
    return {};
  };
  Error err = n->RequestDataTrade(requester, trader, dataType, reqHash, reward,
                                  key ? &*key : nullptr, s, 0, std::move(done));
  // Covers a proposal that was refused before its callback ran. If the callback has answered
  // already, the returned error is dropped.
  if (err && !once.Answered()) rtokTxFail(sink, err, kTokDataTradeResult);
}

}  // namespace

void InstallTokenRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  using Fn = void (*)(const RpcNodeGetter&, const std::any&, const dispatch::RpcSink&);
  // Each entry is a plain function pointer. The two stake rows can use lambdas because these
  // capture nothing and so convert to Fn; they exist to fix the `lock` argument.
  const std::pair<int, Fn> rows[] = {
      {rpcquarn::cmd::quarn_CreateToken, rtokCreateToken},
      {rpcquarn::cmd::quarn_TransferToken, rtokTransferToken},
      {rpcquarn::cmd::quarn_GetAccountTokenList, rtokGetAccountTokenList},
      {rpcquarn::cmd::quarn_GetAccountTokenListEx, rtokGetAccountTokenListEx},
      {rpcquarn::cmd::quarn_HasSystemToken, rtokHasSystemToken},
      {rpcquarn::cmd::quarn_ReadTxListWithProof, rtokReadTxListWithProof},
      {rpcquarn::cmd::quarn_VerifyTxListWithProof, rtokVerifyTxListWithProof},
      {rpcquarn::cmd::quarn_GenerateLatestStoredDataProof, rtokGenerateLatestStoredDataProof},
      {rpcquarn::cmd::quarn_VerifyLatestStoredDataProof, rtokVerifyLatestStoredDataProof},
      {rpcquarn::cmd::quarn_LockStake, [](const RpcNodeGetter& g, const std::any& d, const dispatch::RpcSink& s) { rtokStake(g, d, s, true); }},
      {rpcquarn::cmd::quarn_UnlockStake, [](const RpcNodeGetter& g, const std::any& d, const dispatch::RpcSink& s) { rtokStake(g, d, s, false); }},
      {rpcquarn::cmd::quarn_ProvideScript, rtokProvideScript},
      {rpcquarn::cmd::quarn_AcceptScript, rtokAcceptScript},
      {rpcquarn::cmd::quarn_RequestDataTrade, rtokRequestDataTrade},
  };
  for (const auto& [fn, h] : rows) {
    // `node` is copied into each handler, since the parameter is a reference that may not outlive
    // this call. `h = h` makes a real variable of the structured binding, which C++17 does not let
    // a lambda capture by its name alone.
    rpc.SetHandler(fn, [node, h = h](const std::any& data, const dispatch::RpcSink& onResult) { h(node, data, onResult); });
  }
}

}  // namespace qc::node::rpc
