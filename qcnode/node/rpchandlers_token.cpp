// Token handlers (19-23), transaction-list and stored-data proof handlers
// (31-34), stake, script and data-trade handlers (35-39).
#include "node/rpchandlers_token.h"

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
#include "ledger/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/node.h"
#include "node/rpchandlers.h"
#include "nodeext/rpcquarn/paramfields.h"
#include "types/addresscodec.h"
#include "types/tokenlist.h"
#include "types/tx.h"
#include "types/txbody.h"
#include "types/txfields.h"
#include "types/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {

namespace rpctok {

namespace {

namespace cerrors = util::cerrors;
using rpcquarn::RpcList;

// ---- field readers ----

Error rtokText(const RpcValue& p, std::string_view field, std::string& out) {
  // On failure out keeps what it held. The two proof-generating handlers rely on this when they
  // ignore the error of their first read of Account and carry on with an empty text.
  auto t = p.GetText(field);
  if (!t) return Error::Text("invalid " + std::string(field) + ": not a text");
  out = std::move(*t);
  return {};
}

// An integer field within [lo, hi]; absent: 0.
Result<int64_t> rtokInt(const RpcValue& p, std::string_view field, int64_t lo, int64_t hi) {
  auto v = p.GetInt(field);
  // Both bounds are inclusive and are tested on the 64-bit number, before a caller narrows it.
  // That order is what makes the casts in rtokRound and rtokHeight exact.
  if (!v || *v < lo || *v > hi) return Error::Text("invalid " + std::string(field));
  return *v;
}

// A negative number is refused before the cast: CheckRoundP1 = -1 answers "invalid CheckRoundP1"
// instead of turning into some other round.
Result<types::RoundNum> rtokRound(const RpcValue& p, std::string_view field) {
  auto v = rtokInt(p, field, 0, std::numeric_limits<types::RoundNum>::max());
  if (!v.ok()) return v.error();
  return static_cast<types::RoundNum>(*v);
}

// The whole range of the height type passes. Whether a transaction exists at that height is left
// to the lookup that follows.
Result<types::TxHeight> rtokHeight(const RpcValue& p, std::string_view field) {
  auto v = rtokInt(p, field, std::numeric_limits<types::TxHeight>::min(), std::numeric_limits<types::TxHeight>::max());
  if (!v.ok()) return v.error();
  return static_cast<types::TxHeight>(*v);
}

// The entries of a list field (absent or null: none).
Result<const RpcList*> rtokList(const RpcValue& p, std::string_view field) {
  // The result is a pointer, so the empty list is static in order to outlive the call. In the
  // other case the pointer leads into p itself, and the parameters must stay alive for as long as
  // the list is read.
  static const RpcList none;
  const RpcValue* f = p.Get(field);
  if (!f || f->IsNull()) return &none;
  const RpcList* l = f->List();
  if (!l) return Error::Text("invalid " + std::string(field) + ": not a list");
  return l;
}

// An address field; its decoding failure is `err`.
Result<types::Address> rtokAddr(const RpcValue& p, std::string_view field, const Error& err) {
  auto a = nodeext::rpcquarn::ReadAddressField(p, field);
  // The decoder's own reason is dropped in favour of err, so that the client learns which of
  // several addresses was bad, for example the sender or the receiver.
  if (!a.ok()) return err;
  return *a;
}

// A digest field in its text form, exactly the 32 bytes (a longer text,
// such as the hexadecimal form, is no digest text and would otherwise be cut
// to a different digest); its decoding failure is `err`.
Result<types::Digest> rtokDigest(const RpcValue& p, std::string_view field, const Error& err) {
  std::string text;
  // An empty text is refused before decoding, so a digest field is mandatory wherever this reader
  // is used. A proof field differs: rtokReadProof takes an empty text as the empty proof.
  if (rtokText(p, field, text) || text.empty()) return err;
  auto bytes = types::BytesFromBase64(text);
  types::Digest d{};
  // The exact size also keeps short texts out. A text of 31 bytes copied into d would leave a zero
  // at its end and pass for a digest nobody sent.
  if (!bytes.ok() || bytes->size() != d.size()) return err;
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

const Error& rtokContractRefused() {
  static const Error e = Error::Text("this address is contract address");
  return e;
}

// ---- proofs and transactions as texts ----

std::string rtokProofText(const types::MerkleProof& p) { return types::StripQuotes(p.MarshalJSON()); }
// Overloads let the writers use one name for both proof types. The quotes come off because the
// text becomes a plain string field, and rtokReadProof later hands that bare text to
// UnmarshalJSON.
std::string rtokProofText(const types::MerkleProofMulti& p) { return types::StripQuotes(p.MarshalJSON()); }

// A proof field: the base64 text of the proof's written form (absent or
// empty: the empty proof).
template <class P>
Error rtokReadProof(const RpcValue& params, std::string_view field, P& out) {
  std::string text;
  if (Error e = rtokText(params, field, text)) return e;
  // Resetting before the test for an empty text makes an absent field mean the empty proof,
  // whatever out held before.
  out = P{};
  if (text.empty()) return {};
  if (Error e = out.UnmarshalJSON(text)) return Error::Text("invalid " + std::string(field) + ": " + e.text());
  return {};
}

Error rtokTxText(const types::TxPtr& tx, std::string& out) {
  // A null entry becomes an error text here, since the marshalling call below dereferences the
  // pointer.
  if (!tx) return Error::Text("Marshalling error : " + cerrors::New(cerrors::E_InvalidTx).text());
  auto j = types::MarshalTxJSON(*tx);
  if (!j.ok()) return Error::Text("Marshalling error : " + j.error().text());
  out = std::move(*j);
  return {};
}

// Texts are appended as they are made, and the first failure stops the loop. With three
// transactions of which the second fails, out holds one text, and both record writers still put
// that shortened list into the answer beside the error.
Error rtokTxTexts(const ledger::store::TxList& txs, RpcList& out) {
  for (const types::TxPtr& tx : txs) {
    std::string text;
    if (Error e = rtokTxText(tx, text)) return e;
    out.emplace_back(std::move(text));
  }
  return {};
}

Result<types::TxPtr> rtokTxFromText(const RpcValue& v) {
  const std::string* text = v.Text();
  if (!text) return Error::Text("Unmarshalling error : not a text");
  auto [tx, err] = types::UnmarshalJsonToTx(*text);
  if (err) return Error::Text("Unmarshalling error : " + err.text());
  // A parse that reports no error but gives no transaction is turned into an error as well.
  // Callers depend on this: ReadLatestStoredDataProof dereferences the result without another null
  // check.
  if (!tx) return Error::Text("Unmarshalling error : " + cerrors::New(cerrors::E_InvalidTx).text());
  return tx;
}

// An absent list gives an empty out and no error. One bad entry refuses the whole list; out then
// holds the entries before it, and the readers that call this return the error instead of their
// half-filled proof.
Error rtokTxsFromList(const RpcValue& params, std::string_view field, ledger::store::TxList& out) {
  auto list = rtokList(params, field);
  if (!list.ok()) return Error::Text("Unmarshalling error : " + list.error().text());
  out.clear();
  out.reserve((*list)->size());
  for (const RpcValue& v : **list) {
    auto tx = rtokTxFromText(v);
    if (!tx.ok()) return tx.error();
    out.push_back(std::move(*tx));
  }
  return {};
}

// The account of a proof record: decoded, and no contract.
Result<types::Address> rtokProofAccount(const RpcValue& params, const char* invalidText) {
  // All four proof handlers take their account through here, so contract addresses are refused
  // alike when a proof is made and when it is checked. The test needs the decoded address and
  // therefore comes second.
  auto a = rtokAddr(params, "Account", Error::Text(invalidText));
  if (!a.ok()) return a.error();
  if (a->IsContractAddress()) return rtokContractRefused();
  return *a;
}

// Both kinds of data post count. The type tag is only the first test: callers follow it with a
// dynamic_cast to TxPostData before they rely on that class.
bool rtokIsPostData(const types::TxData& tx) {
  return tx.Type == types::TX_POST_DATA || tx.Type == types::TX_POST_DATA_FEE;
}

}  // namespace

// The account is written in the caller's own spelling and not encoded again from p.Addr. Field
// names match those ReadTxListWithProof reads, so an answered proof can be sent back for checking.
Error WriteTxListWithProof(std::string_view account, const ledger::store::TxListWithProof& p, RpcObject& out) {
  out.emplace_back("Account", RpcValue(std::string(account)));
  RpcList txs;
  Error err = rtokTxTexts(p.Txs, txs);
  out.emplace_back("Txs", RpcValue(std::move(txs)));
  // The error is looked at only after Txs is in place. A failure therefore leaves Account and the
  // texts made so far, but no Proof or CheckRoundP1.
  if (err) return err;
  out.emplace_back("Proof", RpcValue(rtokProofText(p.Proof)));
  out.emplace_back("CheckRoundP1", RpcValue(static_cast<int64_t>(p.CheckRoundP1)));
  return {};
}

// Fields are read in a fixed order and the first bad one decides the answer. Absent Txs or Proof
// are accepted as empty, so a caller must be ready for a proof without transactions, as
// rtokVerifyTxListWithProof is.
Result<ledger::store::TxListWithProof> ReadTxListWithProof(const RpcValue& params) {
  ledger::store::TxListWithProof p;
  auto addr = rtokProofAccount(params, "invalid account  address");
  if (!addr.ok()) return addr.error();
  p.Addr = *addr;
  if (Error e = rtokTxsFromList(params, "Txs", p.Txs)) return e;
  if (Error e = rtokReadProof(params, "Proof", p.Proof)) return e;
  auto check = rtokRound(params, "CheckRoundP1");
  if (!check.ok()) return check.error();
  p.CheckRoundP1 = *check;
  return p;
}

Error WriteLatestStoredDataProof(std::string_view account, const ledger::store::LatestStoredDataProof& p,
                                 RpcObject& out) {
  out.emplace_back("Account", RpcValue(std::string(account)));
  out.emplace_back("CheckRoundP1", RpcValue(static_cast<int64_t>(p.CheckRoundP1)));
  std::string tx;
  // A failure here returns before Tx is added, so the record then holds just Account and
  // CheckRoundP1. A failure in LatestTxs further down leaves more fields, including the shortened
  // list.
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

Result<ledger::store::LatestStoredDataProof> ReadLatestStoredDataProof(const RpcValue& params) {
  ledger::store::LatestStoredDataProof p;
  auto addr = rtokProofAccount(params, "invalid account  address");
  if (!addr.ok()) return addr.error();
  p.Addr = *addr;
  const RpcValue* txField = params.Get("Tx");
  // An absent Tx is replaced by an empty text, which avoids a null dereference and sends the
  // missing field through the same parsing and error wording as a malformed one.
  auto tx = rtokTxFromText(txField ? *txField : RpcValue(std::string()));
  if (!tx.ok()) return tx.error();
  // The tag is tested before the class so that the client can tell a transaction of another kind
  // from one that carries the tag without being a TxPostData. Only a transaction that passes both
  // is moved into the proof.
  if (!rtokIsPostData(**tx)) return Error::Text("not TxPostData");
  if (!dynamic_cast<const types::TxPostData*>(tx->get())) return Error::Text("invalid TxPostData");
  p.Tx = std::move(*tx);
  if (Error e = rtokReadProof(params, "TxProof", p.TxProof)) return e;
  if (Error e = rtokReadProof(params, "LatestProof", p.LatestProof)) return e;
  auto check = rtokRound(params, "CheckRoundP1");
  if (!check.ok()) return check.error();
  p.CheckRoundP1 = *check;
  if (Error e = rtokTxsFromList(params, "LatestTxs", p.LatestTxs)) return e;
  if (Error e = rtokReadProof(params, "LatestTxsProof", p.LatestTxsProof)) return e;
  // The two summary digests cannot be left out: rtokDigest refuses an empty text, while the three
  // proofs above may be absent and then stay empty.
  auto dataHash = rtokDigest(params, "SummaryDataHash", Error::Text("invalid SummaryDataHash"));
  if (!dataHash.ok()) return dataHash.error();
  p.SummaryDataHash = *dataHash;
  auto txLink = rtokDigest(params, "SummaryTxLink", Error::Text("invalid SummaryTxLink"));
  if (!txLink.ok()) return txLink.error();
  p.SummaryTxLink = *txLink;
  return p;
}

}  // namespace rpctok

namespace {

namespace rtokerr = util::cerrors;
using rpch::RpcObject;
using rpch::RpcRecordPtr;
using rpch::RpcValue;
using rpcquarn::MakeRecord;
using rpcquarn::RpcList;

constexpr const char* kTokCreateTxResult = "RpcCreateTxResult";
constexpr const char* kTokDataTradeResult = "RpcDataTradeResult";

// The any must hold exactly an RpcRecordPtr. Receivers take it out with any_cast to that type, and
// a cast to any other type than the stored one finds nothing.
void rtokAnswer(const RpcSink& onResult, RpcRecordPtr r) { onResult(std::any(std::move(r))); }

// The answer of a transaction-proposing handler that fails before its proposal.
void rtokTxFail(const RpcSink& onResult, const Error& err, const char* name = kTokCreateTxResult) {
  RpcObject fields = rpch::CreateTxFields("", "", false);
  // The comparison is made on the text, not on the pointer, so an equal name stored elsewhere also
  // matches. A data-trade failure gets Key and Target too, which gives the client the same fields
  // as the records of rtokDataTradeRecord.
  if (std::string_view(name) == kTokDataTradeResult) {
    fields.emplace_back("Key", RpcValue(std::string()));
    fields.emplace_back("Target", RpcValue(std::string()));
  }
  rtokAnswer(onResult, MakeRecord(name, std::move(fields), err));
}

// The signature field: none when the text is empty.
Result<std::optional<types::FlexSignature>> rtokSig(const RpcValue& p) {
  std::string text;
  if (Error e = rpctok::rtokText(p, "Sig", text)) return e;
  // An empty text is not an error but marks the first of two calls. In a data trade, that call
  // answers the hash to be signed, and the client repeats it with the signature in Sig.
  if (text.empty()) return std::optional<types::FlexSignature>{};
  auto s = nodeext::rpcquarn::ReadSignatureField(p, "Sig");
  if (!s.ok()) return s.error();
  return std::optional<types::FlexSignature>(*s);
}

// An amount field; its decoding failure is `err` (none: the decoder's own).
Result<types::Currency> rtokAmount(const RpcValue& p, std::string_view field, const char* err) {
  auto c = nodeext::rpcquarn::ReadAmountField(p, field);
  // Only rtokCreateToken passes a null err, and so lets the decoder's own reason reach the log and
  // the client.
  if (!c.ok()) return err ? Error::Text(err) : c.error();
  return *c;
}

// The pairs of TokenAmounts in order.
Result<types::TokenValues> rtokTokenAmounts(const RpcValue& p) {
  // An absent list means no tokens and is accepted. Pairs are kept as they come: two pairs that
  // name the same token stay two entries and are not summed here.
  auto list = rpctok::rtokList(p, "TokenAmounts");
  if (!list.ok()) return rtokerr::New(rtokerr::E_InvalidTokenId);
  types::TokenValues out;
  out.reserve((*list)->size());
  for (const RpcValue& pair : **list) {
    if (!pair.IsObject()) return rtokerr::New(rtokerr::E_InvalidTokenId);
    std::string idText;
    types::TokenValuePair v;
    // The order of the tests matters: rtokText fills idText, the empty text is turned away, and
    // only then does DecodeFromString write v.TokenID. An error counts as true, so any of the
    // three failures leads to the same answer.
    if (rpctok::rtokText(pair, "TokenID", idText) || idText.empty() || v.TokenID.DecodeFromString(idText))
      return rtokerr::New(rtokerr::E_InvalidTokenId);
    auto amount = rtokAmount(pair, "AmountToken", "invalid amount token");
    if (!amount.ok()) return amount.error();
    v.TokenValue = *amount;
    out.push_back(std::move(v));
  }
  return out;
}

// Each Args text as bytes (unpadded standard base64, quotes ignored).
Result<std::vector<types::BinData>> rtokArgs(const RpcValue& p) {
  // An absent list gives no arguments. The order of the texts is kept, and a single entry that
  // does not decode refuses the whole call.
  auto list = rpctok::rtokList(p, "Args");
  if (!list.ok()) return list.error();
  std::vector<types::BinData> out;
  out.reserve((*list)->size());
  for (const RpcValue& v : **list) {
    const std::string* text = v.Text();
    if (!text) return Error::Text("invalid Args: not a text");
    auto b = types::BytesFromBase64(*text);
    if (!b.ok()) return b.error();
    types::BinData d;
    d.assign(b->begin(), b->end());
    out.push_back(std::move(d));
  }
  return out;
}

// Compiling takes place while the parameters are read, so a script that does not compile is
// answered before anything is proposed.
Result<types::Bytes> rtokCompile(const RpcValue& p, std::string_view field) {
  std::string source;
  if (Error e = rpctok::rtokText(p, field, source)) return e;
  return ledger::corescript::Compile(source);
}

// The fee decision of a handler: FeeType through checkFeeType.
Result<bool> rtokUseFee(Node& n, const RpcValue& p, const types::Address& sender, types::TxType kind) {
  // The answer of checkFeeType depends on the sender and on the transaction kind as well as on the
  // number sent, so the sender's address has to be decoded before this is called.
  auto feeType = p.GetInt("FeeType");
  if (!feeType) return Error::Text("invalid fee type");
  return rpch::checkFeeType(n, sender, kind, *feeType);
}

// Hands the proposal's completion the answer sink and answers with the
// error the proposal returned without having answered.
template <class Propose>
void rtokPropose(const RpcSink& onResult, bool withSign, const char* errPrefix, Propose&& propose) {
  // A proposal can report a failure in two ways, through done and through its return value. Both
  // go to the same OnceSink, and the test of Answered keeps a returned error from following an
  // answer that done has already given.
  rpch::OnceSink once(onResult);
  auto done = rpch::CreateTxCompletion(withSign, once.Sink(), errPrefix);
  Error err = propose(done);
  if (err && !once.Answered()) rtokTxFail(once.Sink(), err);
}

// ---- 19, 20: tokens ----

void rtokCreateToken(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  // The node is asked for at each request and not remembered, so handlers may be installed while
  // the getter still yields null. Such requests are answered with NodeNotReady.
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  auto addr = rpctok::rtokAddr(*p, "Account", Error::Text("invalid account address"));
  if (!addr.ok()) return rtokTxFail(onResult, addr.error());
  auto amount = rtokAmount(*p, "TokenBalance", nullptr);
  if (!amount.ok()) {
    // Control characters are escaped before the text enters the log, so that a line break inside
    // it cannot look like a log entry of its own.
    util::clog::Printf(util::clog::CL_RPC, util::clog::L_NORMAL_ERROR, true, "invalid amount %s\n",
                       util::strfmt::EscapeControls(amount.error().text()));
    return rtokTxFail(onResult, amount.error());
  }
  auto sig = rtokSig(*p);
  if (!sig.ok()) return rtokTxFail(onResult, sig.error());
  // The fee is decided last, after the other fields have been read, so a malformed field is
  // reported without asking the node about fees.
  auto useFee = rtokUseFee(*n, *p, *addr, types::TX_CREATE_TOKEN);
  if (!useFee.ok()) return rtokTxFail(onResult, useFee.error());
  // The first star opens the Result and the second the optional. A null pointer stands for an
  // unsigned call; otherwise s points into sig, a local of this handler, and ends with it.
  const types::FlexSignature* s = *sig ? &**sig : nullptr;
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](CreateTxCallback done) {
    return n->CreateToken(*addr, *amount, types::Currency{}, *useFee, s, 0, std::move(done));
  });
}

void rtokTransferToken(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  auto from = rpctok::rtokAddr(*p, "From", Error::Text("invalid sender address"));
  if (!from.ok()) return rtokTxFail(onResult, from.error());
  auto to = rpctok::rtokAddr(*p, "To", Error::Text("invalid receiver address"));
  if (!to.ok()) return rtokTxFail(onResult, to.error());
  auto amount = rtokAmount(*p, "Amount", "invalid amount");
  if (!amount.ok()) return rtokTxFail(onResult, amount.error());
  auto tokens = rtokTokenAmounts(*p);
  if (!tokens.ok()) return rtokTxFail(onResult, tokens.error());
  auto sig = rtokSig(*p);
  if (!sig.ok()) return rtokTxFail(onResult, sig.error());
  // The fee decision is made for the sender's address and the token-transfer kind; the receiver
  // plays no part in it.
  auto useFee = rtokUseFee(*n, *p, *from, types::TX_TRANSFER_TOKEN);
  if (!useFee.ok()) return rtokTxFail(onResult, useFee.error());
  const types::FlexSignature* s = *sig ? &**sig : nullptr;
  // Proposal errors reach the client as they are.
  rtokPropose(onResult, s != nullptr, "", [&](CreateTxCallback done) {
    return n->TransferToken(*from, *to, *amount, *tokens, *useFee, s, std::move(done));
  });
}

// ---- 21-23: token queries ----

// The node and account of a token query; the answer on failure.
struct rtokQuery {
  // Null only when the getter gave no node. It stays set when the parameters or the account are
  // bad, and the two list queries use that difference to choose between a null list and an empty
  // one.
  Node* n = nullptr;
  types::Address addr{};
  // When this is set, addr must not be used. It is set in every case where n is null, so a caller
  // that returns on err may dereference n afterwards.
  Error err;
};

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
  // The field is read directly and not through rtokAddr, so the client of a token query sees the
  // decoder's own reason.
  auto a = nodeext::rpcquarn::ReadAddressField(*p, "Account");
  if (!a.ok()) {
    q.err = a.error();
    return q;
  }
  q.addr = *a;
  return q;
}

Result<std::map<types::TokenID, types::Currency>> rtokHeldTokens(Node& n, const types::Address& addr) {
  // A node that keeps no held chains answers as if the account did not exist.
  if (!n.holdTxChain) return rtokerr::New(rtokerr::E_NoAccount);
  return n.holdTxChain->GetTokenList(addr);
}

void rtokGetAccountTokenList(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  const char* name = "RpcGetAccountTokenListResult";
  rtokQuery q = rtokQueryStart(getter, data);
  // Without a node the list is null, with one it is at least {}.
  RpcValue list = q.n ? RpcValue(RpcObject{}) : RpcValue();
  // The list is captured by reference: the early returns send its first value, and the last call
  // sends the entries assigned to it in between. Capturing by value would freeze the empty list.
  auto answer = [&](Error err) { rtokAnswer(onResult, MakeRecord(name, {{"TokenList", list}}, std::move(err))); };
  if (q.err) return answer(q.err);
  auto held = rtokHeldTokens(*q.n, q.addr);
  if (!held.ok()) return answer(held.error());
  // Collecting by text first puts the entries in the order of the token's text form, which need
  // not be the order of TokenID.
  std::map<std::string, std::string> byText;
  for (const auto& [id, balance] : *held) byText[id.EncodeToString()] = balance.String();
  RpcObject entries;
  for (auto& [id, balance] : byText) entries.emplace_back(id, RpcValue(std::move(balance)));
  list = RpcValue(std::move(entries));
  answer({});
}

void rtokGetAccountTokenListEx(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  const char* name = "RpcGetAccountTokenListExResult";
  rtokQuery q = rtokQueryStart(getter, data);
  RpcValue list = q.n ? RpcValue(RpcObject{}) : RpcValue();
  auto answer = [&](Error err) { rtokAnswer(onResult, MakeRecord(name, {{"TokenList", list}}, std::move(err))); };
  if (q.err) return answer(q.err);
  auto held = rtokHeldTokens(*q.n, q.addr);
  if (!held.ok()) return answer(held.error());

  // Balance as its text; the amounts not activated yet, summed over every
  // source that names the token.
  struct entry {
    // Kept as text because it may be empty: a token known only from a waiting transfer has no
    // balance to show.
    std::string balance;
    types::Currency unact;
  };
  std::map<std::string, entry> byText;
  // Held tokens go in first, since addUnact keeps the balance text of an entry that is already
  // there. For a token with 70 held, 5 in the previews and 8 in an inactive transfer, the result
  // is Balance "70" and UnactBalance "13".
  for (const auto& [id, balance] : *held) byText[id.EncodeToString()] = {balance.String(), types::Currency{}};
  auto addUnact = [&](const types::TokenValues& tokens, const char* newBalance) {
    for (const types::TokenValuePair& t : tokens) {
      // try_emplace creates an entry only for a token not seen so far, so newBalance counts only
      // for the first source that names it. If an inactive transfer of 8 is the sole source, the
      // entry reads Balance "" and UnactBalance "8"; if a preview named the token earlier, Balance
      // is "0".
      auto [it, fresh] = byText.try_emplace(t.TokenID.EncodeToString(), entry{newBalance, types::Currency{}});
      (void)fresh;
      it->second.unact.Add_Set(t.TokenValue);
    }
  };
  if (const std::shared_ptr<ledger::Ledger>& l = q.n->localLedger) {
    // The previews must come before the receive list, because the first source to name a token
    // sets its balance text. Only the token part of the returned pair is used.
    addUnact(l->GetAccountVmPreviewAmountsNotInRecvList(q.addr).second, "0");
    // This round decides which received transactions still count as inactive. The world info's
    // round is preferred, and the node's own serves when there is no world info.
    const types::RoundNum round = q.n->worldInfo ? q.n->worldInfo->GetRound() : q.n->GetRound();
    for (const ledger::TxRecvInfoPtr& info : l->GetReceiveList().GetInactiveTxRecvList(q.addr, round)) {
      // Entries without a lead transaction name no amounts and are skipped, which also guards the
      // pointer chain used below.
      if (!info || !info->TxiLead || !info->TxiLead->Tx) continue;
      addUnact(types::GetSentTokenAmountsFromLeadTx(info->TxiLead->Tx.get()), "");
    }
  }
  RpcObject entries;
  for (auto& [id, e] : byText)
    entries.emplace_back(id, RpcValue(RpcObject{{"Balance", RpcValue(std::move(e.balance))},
                                                {"UnactBalance", RpcValue(e.unact.String())}}));
  list = RpcValue(std::move(entries));
  answer({});
}

void rtokHasSystemToken(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  const char* name = "RpcHasSystemTokenResult";
  bool having = false;
  std::string tokenText;
  // Having and TokenID are captured by reference, so a failure before the lookup answers false and
  // an empty text, and the final call answers what the lookup found.
  auto answer = [&](Error err) {
    rtokAnswer(onResult,
              MakeRecord(name, {{"Having", RpcValue(having)}, {"TokenID", RpcValue(tokenText)}}, std::move(err)));
  };
  rtokQuery q = rtokQueryStart(getter, data);
  if (q.err) return answer(q.err);
  if (!q.addr.IsUserAddress()) return answer(Error::Text("not user address"));
  const std::optional<types::TokenID> id = types::GetTokenIDForAddress(q.addr);
  // The token is derived from the address alone, without the ledger. An address that yields none
  // gets the same answer as one that is no user address.
  if (!id) return answer(Error::Text("not user address"));
  if (!q.n->localLedger) return answer(Error::Text("no local ledger"));
  having = q.n->localLedger->IsExistingToken(*id);
  // The identifier is told only when the ledger knows the token. With Having false the text stays
  // empty, even though an identifier could be derived.
  if (having) tokenText = id->EncodeToString();
  answer({});
}

// ---- 31-34: transaction-list and stored-data proofs ----

RpcObject rtokEmptyTxListFields() {
  // Names and order equal those of WriteTxListWithProof, so a request refused before writing still
  // answers the full set of fields.
  return {{"Account", RpcValue(std::string())},
          {"Txs", RpcValue(RpcList{})},
          {"Proof", RpcValue(std::string())},
          {"CheckRoundP1", RpcValue(int64_t{0})}};
}

void rtokReadTxListWithProof(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  const char* name = "RpcReadTxListWithProofResult";
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyTxListFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyTxListFields()));
  auto fail = [&](const Error& err) { rtokAnswer(onResult, MakeRecord(name, rtokEmptyTxListFields(), err)); };
  // This text is only echoed in the answer. Its read error can be ignored because rtokProofAccount
  // reads the same field next and refuses what is not an address.
  std::string accountText;
  (void)rpctok::rtokText(*p, "Account", accountText);
  auto addr = rpctok::rtokProofAccount(*p, "invalid sender address");
  if (!addr.ok()) return fail(addr.error());
  auto base = rpctok::rtokHeight(*p, "BaseHeight");
  if (!base.ok()) return fail(base.error());
  // Count may use the full unsigned 32-bit range although the node takes an int. A count of
  // 4294967295 passes here and is cut to 2147483647 below, where a plain cast would have made it
  // negative.
  auto count = rpctok::rtokInt(*p, "Count", 0, std::numeric_limits<uint32_t>::max());
  if (!count.ok()) return fail(count.error());
  // The ledger reads at most to the chain's end; a count beyond int range
  // asks for as much as one past it.
  const int asked = static_cast<int>(std::min<int64_t>(*count, std::numeric_limits<int>::max()));
  Result<ledger::store::TxListWithProof> proof = n->ReadTxListWithProof(*addr, *base, asked);
  if (!proof.ok()) return fail(proof.error());
  // A proof without transactions is treated as a failure, so a successful answer carries at least
  // one.
  if (proof->Txs.empty()) return fail(Error::Text("tx not found"));
  RpcObject fields;
  Error err = rpctok::WriteTxListWithProof(accountText, *proof, fields);
  rtokAnswer(onResult, MakeRecord(name, std::move(fields), err));
}

void rtokBoolAnswer(const RpcSink& onResult, bool result, const Error& err) {
  rtokAnswer(onResult, MakeRecord("RpcBoolResult", {{"Result", RpcValue(result)}}, err));
}

void rtokVerifyTxListWithProof(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokBoolAnswer(onResult, false, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokBoolAnswer(onResult, false, {});
  Result<ledger::store::TxListWithProof> proof = rpctok::ReadTxListWithProof(*p);
  if (!proof.ok()) return rtokBoolAnswer(onResult, false, proof.error());
  // A proof relative to the account's chain is anchored at its first
  // transaction: without one there is nothing to check it against.
  if (proof->Txs.empty() && proof->CheckRoundP1 == 0)
    return rtokBoolAnswer(onResult, false, Error::Text("no tx to verify"));
  auto [ok, err] = n->VerifyTxListWithProof(*proof);
  // An error forces the result to false, even if the check reported success beside it.
  rtokBoolAnswer(onResult, !err && ok, err);
}

// Mirrors the names and order of WriteLatestStoredDataProof, for requests that fail before that
// function runs.
RpcObject rtokEmptyStoredDataFields() {
  return {{"Account", RpcValue(std::string())},      {"CheckRoundP1", RpcValue(int64_t{0})},
          {"Tx", RpcValue(std::string())},           {"TxProof", RpcValue(std::string())},
          {"LatestProof", RpcValue(std::string())},  {"LatestTxs", RpcValue(RpcList{})},
          {"LatestTxsProof", RpcValue(std::string())}, {"SummaryDataHash", RpcValue(std::string())},
          {"SummaryTxLink", RpcValue(std::string())}};
}

// The client names just an account and a height. Label and PrevStoredData, which the node needs
// for the proof, are taken from the transaction found there, so it must first be shown to be a
// data post.
void rtokGenerateLatestStoredDataProof(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  const char* name = "RpcGenerateLatestStoredDataProofResult";
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyStoredDataFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokAnswer(onResult, MakeRecord(name, rtokEmptyStoredDataFields()));
  auto fail = [&](const Error& err) { rtokAnswer(onResult, MakeRecord(name, rtokEmptyStoredDataFields(), err)); };
  std::string accountText;
  (void)rpctok::rtokText(*p, "Account", accountText);
  auto addr = rpctok::rtokProofAccount(*p, "invalid sender address");
  if (!addr.ok()) return fail(addr.error());
  // The pointer is tested before it is used, and an account that is not held gets its own error
  // here instead of whatever the transaction lookup would report.
  if (!n->holdTxChain || !n->holdTxChain->HasAccount(*addr).first) return fail(Error::Text("not hold account"));
  auto height = rpctok::rtokHeight(*p, "Height");
  if (!height.ok()) return fail(height.error());
  Result<types::TxPtr> tx = n->holdTxChain->GetAccountTx(*addr, *height);
  if (!tx.ok()) return fail(tx.error());
  // A lookup may succeed and still give a null transaction; the dereferences below need this test.
  if (!*tx) return fail(rtokerr::New(rtokerr::E_InvalidTx));
  if (!rpctok::rtokIsPostData(**tx)) return fail(Error::Text("not TxPostData"));
  // post points into the object that tx owns, so tx has to stay in place until the proof has been
  // generated.
  const auto* post = dynamic_cast<const types::TxPostData*>(tx->get());
  if (!post) return fail(Error::Text("invalid TxPostData"));
  // The height, Label and PrevStoredData passed on must belong to one transaction. If height 7 is
  // asked for and the lookup gives the one at 6, the request is refused instead of mixing the two.
  if (post->Height != *height) return fail(Error::Text("mismatch tx's height"));
  Result<ledger::store::LatestStoredDataProof> proof =
      n->GenerateLatestStoredDataProof(*addr, *height, post->Label, post->PrevStoredData);
  if (!proof.ok()) return fail(proof.error());
  RpcObject fields;
  Error err = rpctok::WriteLatestStoredDataProof(accountText, *proof, fields);
  rtokAnswer(onResult, MakeRecord(name, std::move(fields), err));
}

void rtokVerifyLatestStoredDataProof(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokBoolAnswer(onResult, false, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokBoolAnswer(onResult, false, Error::Text("invalid input parameters"));
  Result<ledger::store::LatestStoredDataProof> proof = rpctok::ReadLatestStoredDataProof(*p);
  if (!proof.ok()) return rtokBoolAnswer(onResult, false, proof.error());
  // ValidityRound is no part of the proof: it comes from the same parameters but goes to the node
  // as a separate argument, and ReadLatestStoredDataProof does not look at it.
  auto validity = rpctok::rtokRound(*p, "ValidityRound");
  if (!validity.ok()) return rtokBoolAnswer(onResult, false, validity.error());
  auto [ok, err] = n->VerifyLatestStoredDataProof(*validity, *proof);
  rtokBoolAnswer(onResult, !err && ok, err);
}

// ---- 35-39: stake, scripts, data trade ----

void rtokStake(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult, bool lock) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  auto owner = rpctok::rtokAddr(*p, "Account", Error::Text("invalid owner address"));
  if (!owner.ok()) return rtokTxFail(onResult, owner.error());
  auto vme = rpctok::rtokAddr(*p, "VmeId", rtokerr::New(rtokerr::E_InvalidVmeId));
  if (!vme.ok()) return rtokTxFail(onResult, vme.error());
  // The flag selects the field as well as the error text, so an amount sent under the other
  // command's name is not looked at.
  auto amount = lock ? rtokAmount(*p, "LockAmount", "invalid lock amount")
                     : rtokAmount(*p, "UnlockAmount", "invalid unlock amount");
  if (!amount.ok()) return rtokTxFail(onResult, amount.error());
  auto sig = rtokSig(*p);
  if (!sig.ok()) return rtokTxFail(onResult, sig.error());
  const types::FlexSignature* s = *sig ? &**sig : nullptr;
  // Unlocking hands the completion over as it is. Only a lock has the extra step of registering an
  // engine with the node.
  if (!lock) {
    return rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](CreateTxCallback done) {
      return n->UnlockStake(*owner, *vme, *amount, s, 0, std::move(done));
    });
  }
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](CreateTxCallback done) {
    // A signed lock that was proposed makes the engine one of this node's.
    CreateTxCallback registering = [getter, vmeId = *vme, signed_ = s != nullptr, done = std::move(done)](
                                       const types::Digest* hash, const types::TxPtr& tx, const Error& err) {
      // An unsigned call has only prepared the transaction, and a failed one has proposed nothing,
      // so neither may register the engine.
      if (signed_ && !err && tx) {
        // The completion may run after this handler has returned, so the node is fetched again and
        // the captures are copies. If there is no node by then, registering is skipped, and the
        // answer below is still sent.
        if (Node* now = getter ? getter() : nullptr) now->SetLocalVmEngine(vmeId);
      }
      return done(hash, tx, err);
    };
    return n->LockStakeForVme(*owner, *vme, *amount, s, 0, std::move(registering));
  });
}

// Unlike the two token commands, this handler reads no FeeType; the same holds for the stake,
// accept and data-trade commands.
void rtokProvideScript(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  auto provider = rpctok::rtokAddr(*p, "Provider", Error::Text("invalid provider address"));
  if (!provider.ok()) return rtokTxFail(onResult, provider.error());
  auto target1 = rpctok::rtokAddr(*p, "Target", Error::Text("invalid target1 address"));
  if (!target1.ok()) return rtokTxFail(onResult, target1.error());
  auto target2 = rpctok::rtokAddr(*p, "TargetAfterTimeLock", Error::Text("invalid target2 address"));
  if (!target2.ok()) return rtokTxFail(onResult, target2.error());
  auto timeLock = rpctok::rtokRound(*p, "TimeLock");
  if (!timeLock.ok()) return rtokTxFail(onResult, timeLock.error());
  auto args = rtokArgs(*p);
  if (!args.ok()) return rtokTxFail(onResult, args.error());
  auto provide = rtokCompile(*p, "ScriptProvide");
  if (!provide.ok()) return rtokTxFail(onResult, provide.error());
  auto accept = rtokCompile(*p, "ScriptAccept");
  if (!accept.ok()) return rtokTxFail(onResult, accept.error());
  auto amount = rtokAmount(*p, "Amount", "invalid amount");
  if (!amount.ok()) return rtokTxFail(onResult, amount.error());
  auto tokens = rtokTokenAmounts(*p);
  if (!tokens.ok()) return rtokTxFail(onResult, tokens.error());
  auto sig = rtokSig(*p);
  if (!sig.ok()) return rtokTxFail(onResult, sig.error());
  const types::FlexSignature* s = *sig ? &**sig : nullptr;
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](CreateTxCallback done) {
    // ProvideScript reports through a callback with an additional info value. The wrapper drops it
    // and passes the rest to the common completion; rtokRequestDataTrade is the handler that needs
    // that value.
    CreateTxCallbackWithInfo withInfo = [done = std::move(done)](const types::Digest* hash, const types::TxPtr& tx,
                                                                 const std::any&, const Error& err) {
      return done(hash, tx, err);
    };
    return n->ProvideScript(*provider, *target1, *target2, *timeLock, *args, *provide, *accept, *amount, *tokens, s, 0,
                            std::move(withInfo));
  });
}

void rtokAcceptScript(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  Node* n = getter ? getter() : nullptr;
  if (!n) return rtokTxFail(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rtokTxFail(onResult, Error::Text("invalid input parameters"));
  auto acceptor = rpctok::rtokAddr(*p, "Acceptor", Error::Text("invalid acceptor address"));
  if (!acceptor.ok()) return rtokTxFail(onResult, acceptor.error());
  auto provider = rpctok::rtokAddr(*p, "Provider", Error::Text("invalid provider address"));
  if (!provider.ok()) return rtokTxFail(onResult, provider.error());
  // Index is read as a transaction height, with the type's full range, and goes to the node
  // together with the provider's address.
  auto index = rpctok::rtokHeight(*p, "Index");
  if (!index.ok()) return rtokTxFail(onResult, index.error());
  auto args = rtokArgs(*p);
  if (!args.ok()) return rtokTxFail(onResult, args.error());
  auto sig = rtokSig(*p);
  if (!sig.ok()) return rtokTxFail(onResult, sig.error());
  const types::FlexSignature* s = *sig ? &**sig : nullptr;
  rtokPropose(onResult, s != nullptr, "fail to create tx: ", [&](CreateTxCallback done) {
    return n->AcceptScript(*acceptor, *provider, *index, *args, s, 0, std::move(done));
  });
}

// Key and Target are appended in the same order as in rtokTxFail, so answers given before and
// after the proposal have one shape.
RpcRecordPtr rtokDataTradeRecord(const std::string& hash, const std::string& tx, bool success, const std::string& key,
                                const std::string& target, Error err) {
  RpcObject fields = rpch::CreateTxFields(hash, tx, success);
  fields.emplace_back("Key", RpcValue(key));
  fields.emplace_back("Target", RpcValue(target));
  return MakeRecord(kTokDataTradeResult, std::move(fields), std::move(err));
}

void rtokRequestDataTrade(const RpcNodeGetter& getter, const std::any& data, const RpcSink& onResult) {
  // Naming the data-trade record here makes even the earliest failures carry Key and Target.
  auto fail = [&](const Error& err) { rtokTxFail(onResult, err, kTokDataTradeResult); };
  Node* n = getter ? getter() : nullptr;
  if (!n) return fail(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return fail(Error::Text("invalid input parameters"));
  auto requester = rpctok::rtokAddr(*p, "Requester", Error::Text("invalid requester address"));
  if (!requester.ok()) return fail(requester.error());
  // The upper bound is that of CsDataType, which keeps the cast in the call below from changing
  // the number.
  auto dataType = rpctok::rtokInt(*p, "DataType", 0, std::numeric_limits<network::CsDataType>::max());
  if (!dataType.ok()) return fail(dataType.error());
  auto reqHash = rpctok::rtokDigest(*p, "ReqHash", Error::Text("invalid reqHash"));
  if (!reqHash.ok()) return fail(reqHash.error());
  auto reward = rtokAmount(*p, "Reward", "invalid reward");
  if (!reward.ok()) return fail(reward.error());
  auto sig = rtokSig(*p);
  if (!sig.ok()) return fail(sig.error());
  // Trader and key matter only to the signed second call.
  types::Address trader{};
  std::optional<types::Digest> key;
  if (*sig) {
    auto t = rpctok::rtokAddr(*p, "Trader", Error::Text("invalid trader address"));
    if (!t.ok()) return fail(t.error());
    trader = *t;
    auto k = rpctok::rtokDigest(*p, "Key", Error::Text("invalid network key"));
    if (!k.ok()) return fail(k.error());
    key = *k;
  }
  const types::FlexSignature* s = *sig ? &**sig : nullptr;
  rpch::OnceSink once(onResult);
  RpcSink sink = once.Sink();
  // The completion may outlive this call, so it holds the sink and a plain flag by value and not
  // s, which points into a local. It returns no error even after a failure, because the client has
  // been answered already.
  CreateTxCallbackWithInfo done = [sink, withSign = s != nullptr](const types::Digest* hash, const types::TxPtr& tx,
                                                                const std::any& info, const Error& err) -> Error {
    if (err) {
      rtokAnswer(sink, rtokDataTradeRecord("", "", false, "", "", Error::Text("fail to create tx: " + err.text())));
      return {};
    }
    // The signed call answers Success true with the transaction alone. Hash, Key and Target stay
    // empty, as they belong to the answer of the unsigned call.
    if (withSign) {
      rtokAnswer(sink, rtokDataTradeRecord("", rpch::TxToJsonStr(tx), true, "", "", {}));
      return {};
    }
    // Success stays false even when this step goes well, because the transaction still lacks its
    // signature. The client has to take an empty error, and not Success, as the sign that it can
    // sign Hash and call again.
    if (hash && tx) {
      const std::string hashText = hash->EncodeToString();
      const std::string txText = rpch::TxToJsonStr(tx);
      // The pointer form of any_cast gives null for a value of another type instead of throwing.
      // If the key or the script transaction is missing, hash and transaction are still sent,
      // together with the error.
      const auto* keyid = std::any_cast<types::Digest>(&info);
      const auto* provide = dynamic_cast<const types::TxProvideScript*>(tx.get());
      if (!keyid || !provide)
        rtokAnswer(sink, rtokDataTradeRecord(hashText, txText, false, "", "", Error::Text("invalid keyid")));
      else
        rtokAnswer(sink, rtokDataTradeRecord(hashText, txText, false, keyid->EncodeToString(),
                                           provide->Target.EncodeToString(), {}));
      return {};
    }
    // Reached when an unsigned proposal reports no error but leaves out the hash or the
    // transaction.
    rtokAnswer(sink, rtokDataTradeRecord("", "", false, "", "", Error::Text("fail to make TxHash")));
    return {};
  };
  // In an unsigned call trader is still the default address and the key pointer is null, since
  // neither field has been read.
  Error err = n->RequestDataTrade(*requester, trader, static_cast<network::CsDataType>(*dataType), *reqHash, *reward,
                                  key ? &*key : nullptr, s, 0, std::move(done));
  // The same guard against a second answer as in rtokPropose, which cannot be used here because
  // its completion carries no info value and its failures use the other record name.
  if (err && !once.Answered()) rtokTxFail(sink, err, kTokDataTradeResult);
}

}  // namespace

void InstallTokenRpcHandlers(NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  using Fn = void (*)(const RpcNodeGetter&, const std::any&, const RpcSink&);
  // The rows hold plain function pointers, to which a lambda converts only if it captures nothing.
  // The two stake rows therefore write their flag into the body.
  const std::pair<int, Fn> rows[] = {
      {19, rtokCreateToken},
      {20, rtokTransferToken},
      {21, rtokGetAccountTokenList},
      {22, rtokGetAccountTokenListEx},
      {23, rtokHasSystemToken},
      {31, rtokReadTxListWithProof},
      {32, rtokVerifyTxListWithProof},
      {33, rtokGenerateLatestStoredDataProof},
      {34, rtokVerifyLatestStoredDataProof},
      {35, [](const RpcNodeGetter& g, const std::any& d, const RpcSink& s) { rtokStake(g, d, s, true); }},
      {36, [](const RpcNodeGetter& g, const std::any& d, const RpcSink& s) { rtokStake(g, d, s, false); }},
      {37, rtokProvideScript},
      {38, rtokAcceptScript},
      {39, rtokRequestDataTrade},
  };
  for (const auto& [fn, h] : rows) {
    // The getter and the function pointer are copied into each handler, as both the reference and
    // the table may be gone when a request arrives. The form h = h is needed because C++17 does
    // not let a lambda capture a structured binding by its name alone.
    rpc.SetHandler(fn, [node, h = h](const std::any& data, const RpcSink& onResult) { h(node, data, onResult); });
  }
}

}  // namespace qc::node
