// Account chain transfer and transaction proofs (65-69), subscriptions and
// addresses (41-44).
//
// A client copies an account's transaction chain between itself and the
// node range by range: it asks which heights it can download or upload
// (65, 66), moves the transactions of those heights in their written form
// (67, 68) and can have the node prove a run of them against the world
// (69). The subscription handlers join or leave an address's subscribe
// channel, ask whether another subscriber runs under the same host, and
// find or check an account from its key address.
#include "node/rpc/rpchandlers_chain.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "node/node.h"
#include "node/rpc/rpchandlers.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "types/core/addresscodec.h"
#include "types/tx/tx.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::rpc {

namespace rpcchain {

namespace {

using util::chunklist::Chunk;
using util::chunklist::HeightChunks;

// A 32-bit height from a JSON number; none when it is no integer or out of
// the height range.
std::optional<types::TxHeight> chainHeightOf(const RpcValue& v) {
  // x is 64 bits wide, so each accepted form of number fits before the final check narrows it to a
  // height.
  int64_t x = 0;
  if (const auto* i = std::get_if<int64_t>(&v.v)) x = *i;
  else if (const auto* u = std::get_if<uint64_t>(&v.v)) {
    // Compared while still unsigned: a value above the signed 64-bit range could turn negative in
    // the cast and then pass as a height.
    if (*u > static_cast<uint64_t>(std::numeric_limits<types::TxHeight>::max())) return std::nullopt;
    x = static_cast<int64_t>(*u);
  } else if (const auto* d = std::get_if<double>(&v.v)) {
    // The range test is written as a negated conjunction so that NaN, which fails each comparison,
    // is refused too. It must come before the cast, because converting an out-of-range double to
    // an integer is undefined. The cast back then finds fractions: 2.5 becomes 2, and 2.0 differs
    // from 2.5, while 7.0 passes as 7.
    if (!(*d >= std::numeric_limits<types::TxHeight>::min() && *d <= std::numeric_limits<types::TxHeight>::max()) ||
        static_cast<double>(static_cast<int64_t>(*d)) != *d)
      return std::nullopt;
    x = static_cast<int64_t>(*d);
  } else {
    // Null, text, booleans, lists and objects are not converted; they end here.
    return std::nullopt;
  }
  // This check is what bounds the signed case; the other two forms were bounded above. Negative
  // heights within the type's range pass, so a caller that needs non-negative ones has to test for
  // that.
  if (x < std::numeric_limits<types::TxHeight>::min() || x > std::numeric_limits<types::TxHeight>::max())
    return std::nullopt;
  return static_cast<types::TxHeight>(x);
}

// Padded standard base64: whole groups of four, at most two '=' and only at
// the end.
Result<types::Bytes> chainDecodePadded(std::string_view s) {
  // Checked on the full text, before the padding is removed, since the length of the bare body no
  // longer shows whether the last group was complete. The empty text passes.
  if (s.size() % 4 != 0)
    return Error::Text(util::strfmt::Sprintf("illegal base64 data at input byte %d", static_cast<int>(s.size())));
  size_t n = s.size();
  // Drops at most two '=' from the end; n > 0 guards the index for an empty text. "QQ==" goes from
  // n = 4 to n = 2 and leaves the body "QQ".
  for (int pad = 0; n > 0 && s[n - 1] == '=' && pad < 2; ++pad) --n;
  const std::string_view body = s.substr(0, n);
  // A '=' that is still there is either a third one or stands in the middle. "Q===" loses two,
  // leaves "Q=" and is refused at byte 1.
  if (const size_t eq = body.find('='); eq != std::string_view::npos)
    return Error::Text(util::strfmt::Sprintf("illegal base64 data at input byte %d", static_cast<int>(eq)));
  // The raw decoder gets the body without its padding, which is why the padding rules are enforced
  // here first.
  return types::DecodeBase64Raw(body);
}

// Reads one transaction from its padded base64 text. A successful result holds a non-null
// transaction that used up all of the decoded bytes; callers such as chainUpload dereference it
// without another test.
Result<types::TxPtr> chainTxFromText(std::string_view text) {
  Result<types::Bytes> b = chainDecodePadded(text);
  if (!b.ok()) return b.error();
  // cr reads through r, so r.Len() below tells how many bytes ReadTx left over.
  types::BytesReader r(*b);
  // The record must not keep views of the decoded bytes, which die here.
  types::byteCopyReader cr(r);
  auto [tx, err] = types::ReadTx(cr);
  if (err) return err;
  // A null transaction without an error is turned into an error here, which keeps the non-null
  // promise to the callers.
  if (!tx) return util::cerrors::New(util::cerrors::E_InvalidTx);
  // One text carries exactly one transaction; leftover bytes are refused rather than dropped
  // silently.
  if (r.Len() != 0)
    return Error::Text(util::strfmt::Sprintf("invalid tx: %d bytes after the transaction", static_cast<int>(r.Len())));
  return tx;
}

}  // namespace

// Writes the ranges in the form HeightChunksFromValue reads. An empty set becomes an empty list,
// which differs from the null that chainAccountHeights sends when it has no chunks at all.
RpcValue HeightChunksToValue(const HeightChunks& chunks) {
  nodeext::rpcquarn::RpcList out;
  out.reserve(chunks.Chunks().size());
  for (const Chunk<types::TxHeight>& c : chunks.Chunks())
    out.emplace_back(nodeext::rpcquarn::RpcObject{{"Bottom", RpcValue(int64_t{c.Bottom})}, {"Top", RpcValue(int64_t{c.Top})}});
  return RpcValue(std::move(out));
}

// Reads a list of {Bottom, Top} in whatever order the client sent it and builds a set of
// ascending, separate ranges. One bad entry refuses the whole list.
Result<HeightChunks> HeightChunksFromValue(const RpcValue* v) {
  HeightChunks out;
  // An absent value, null or an object counts as the empty set and not as an error; other values
  // that are not lists are refused below.
  if (!v || v->IsNull() || v->IsObject()) return out;
  const auto* list = v->List();
  if (!list) return Error::Text("invalid HeightChunks: want a list of {Bottom, Top}");
  // The bound comes before the reserve and the sort, so the size of the request cannot drive
  // either of them.
  if (list->size() > kChainMaxHeightRanges)
    return Error::Text(util::strfmt::Sprintf("too many height ranges: %d (at most %d)", static_cast<int64_t>(list->size()),
                                             static_cast<int64_t>(kChainMaxHeightRanges)));
  std::vector<Chunk<types::TxHeight>> ranges;
  ranges.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const RpcValue& e = (*list)[i];
    if (!e.IsObject()) return Error::Text(util::strfmt::Sprintf("invalid height range %d: want {Bottom, Top}", static_cast<int64_t>(i)));
    // One error serves both fields, so a bad Bottom and a bad Top are reported alike, by the index
    // of the entry.
    const Error bad = Error::Text(util::strfmt::Sprintf("invalid height range %d", static_cast<int64_t>(i)));
    nodeext::rpcquarn::FieldReader range(e);
    const types::TxHeight bottom = range.OptInt<types::TxHeight>("Bottom", bad);
    const types::TxHeight top = range.OptInt<types::TxHeight>("Top", bad);
    // Bottom and Top are both inclusive, so a range with Bottom equal to Top is valid and covers
    // one height.
    if (!range.ok() || bottom < 0 || top < bottom) return bad;
    ranges.push_back({bottom, top});
  }
  // Sorted by Bottom, a range can touch or overlap only the last merged one, so a single pass is
  // enough.
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.Bottom < b.Bottom; });
  std::vector<Chunk<types::TxHeight>> merged;
  for (const auto& r : ranges) {
    // Joins overlapping and directly adjacent ranges. {5,9}, {1,3}, {4,6} sort to {1,3}, {4,6},
    // {5,9}: 4 <= 3 + 1 gives {1,6}, then 5 <= 6 + 1 gives {1,9}. The sum is done in 64 bits
    // because Top + 1 would overflow at the highest height.
    if (!merged.empty() && int64_t{r.Bottom} <= int64_t{merged.back().Top} + 1) {
      // The maximum is needed because a later range may lie inside the earlier one: {1,10}
      // followed by {2,3} has to stay {1,10}.
      merged.back().Top = std::max(merged.back().Top, r.Top);
      continue;
    }
    merged.push_back(r);
  }
  // The ranges go in ascending and with at least one height between them, so no height is added
  // twice.
  for (const auto& r : merged) out.AddNewPosRange(r.Bottom, r.Top);
  return out;
}

// The counterpart of chainTxFromText: the text written here has the padded form that
// chainDecodePadded asks for.
Result<std::string> TxToBase64Text(const types::TxPtr& tx) {
  types::Buffer buf;
  if (Error e = types::WriteTx(tx, buf)) return e;
  // Fills the text up to whole groups of four. Four bytes take six base64 characters and so get
  // two '='; a length that is already a multiple of four gets none.
  std::string s = types::EncodeBase64(buf.View());
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

// All or nothing: the first entry that cannot be read fails the list, so callers do not see part
// of it. Order and duplicates are kept, and an absent or null list gives no transactions.
Result<std::vector<types::TxPtr>> TxsFromBase64List(const RpcValue* list) {
  std::vector<types::TxPtr> out;
  if (!list || list->IsNull()) return out;
  const auto* l = list->List();
  if (!l) return Error::Text("invalid Txs: want a list of texts");
  // Bounds the work before the first text is decoded.
  if (static_cast<int64_t>(l->size()) > kChainMaxTxsPerCall)
    return Error::Text(util::strfmt::Sprintf("too many transactions: %d (at most %d)", static_cast<int64_t>(l->size()),
                                             kChainMaxTxsPerCall));
  out.reserve(l->size());
  for (size_t i = 0; i < l->size(); ++i) {
    const std::string* text = (*l)[i].Text();
    if (!text) return Error::Text(util::strfmt::Sprintf("invalid Txs: entry %d is not a text", static_cast<int64_t>(i)));
    Result<types::TxPtr> tx = chainTxFromText(*text);
    if (!tx.ok()) return tx.error();
    out.push_back(std::move(*tx));
  }
  return out;
}

namespace {

using nodeext::rpcquarn::FieldReader;
using nodeext::rpcquarn::RpcList;
using types::Address;
using types::TxHeight;
using types::TxPtr;
namespace cerrors = util::cerrors;

// ---- account chains ----

Error chainInvalidParams() { return Error::Text("invalid input parameters"); }

// False also when the node has no held chain. After a true result n.holdTxChain may therefore be
// dereferenced without a test of its own, as chainReadTx and chainHeightsFor do.
bool chainHolds(Node& n, const Address& a) { return n.holdTxChain && n.holdTxChain->Holds(a); }

RpcList chainHeightList(const std::vector<TxHeight>& hs) {
  RpcList out;
  out.reserve(hs.size());
  for (TxHeight h : hs) out.emplace_back(int64_t{h});
  return out;
}

// The account's transaction at h: from the held chain for a held account,
// else from the local ledger.
Result<TxPtr> chainReadTx(Node& n, const Address& a, TxHeight h) {
  // A held account is answered from the held chain alone; a failure there is returned and does not
  // fall back to the ledger.
  if (chainHolds(n, a)) return n.holdTxChain->GetAccountTx(a, h);
  if (!n.localLedger) return rpch::NodeNotReady();
  return n.localLedger->GetAccountTx(a, h);
}

// 65 and 66: (chunks or none, error) of the held chain or the ledger.
std::pair<std::optional<HeightChunks>, Error> chainHeightsFor(Node& n, const Address& a, const HeightChunks& having,
                                                              bool download) {
  // `having` is the set of heights the client sent; `download` picks which of the two questions is
  // put to the chosen source.
  if (chainHolds(n, a)) {
    Result<HeightChunks> r = download ? n.holdTxChain->GetAccountHeightsToDownload(a, having)
                                      : n.holdTxChain->GetAccountHeightsToUpload(a, having);
    if (!r.ok()) return {std::nullopt, r.error()};
    return {std::move(*r), Error{}};
  }
  // Without a ledger this reports an invalid account, where chainReadTx reports that the node is
  // not ready.
  if (!n.localLedger) return {std::nullopt, cerrors::New(cerrors::E_InvalidAccount)};
  auto [chunks, err] = download ? n.localLedger->GetAccountHeightsToDownload(a, having)
                                : n.localLedger->GetAccountHeightsToUpload(a, having);
  if (!chunks) return {std::nullopt, err};
  // The ledger's error travels along with its chunks, so an answer can carry both. The held chain
  // gives one or the other.
  return {*chunks, err};
}

// Serves both height queries, which differ in `download` alone. Each path ends in one call of
// answer, so the client gets one record whether the request fails or not.
void chainAccountHeights(Node* n, const std::any& data, const dispatch::RpcSink& onResult, bool download) {
  auto answer = [&](std::optional<HeightChunks> chunks, const Error& err) {
    // No chunks become a null field, so the client can tell a failed query from one that found no
    // heights.
    RpcValue field = chunks ? HeightChunksToValue(*chunks) : RpcValue();
    onResult(std::any(rpcquarn::MakeRecord(rpcquarn::rec::HeightsResult, {{"HeightChunks", std::move(field)}}, err)));
  };
  if (!n) return answer(std::nullopt, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return answer(std::nullopt, chainInvalidParams());
  FieldReader r(*p);
  const Address a = r.NeedAddress("Account", "invalid account address");
  const HeightChunks having = r.Value<HeightChunks>("HeightChunks", HeightChunksFromValue);
  // The reader keeps a failure from either field, so one test after both reads is enough; nothing
  // is looked up before it.
  if (Error e = r.Failure()) return answer(std::nullopt, e);
  auto [chunks, err] = chainHeightsFor(*n, a, having, download);
  answer(std::move(chunks), err);
}

// 67: the heights listed in `Heights` (absent or null: none).
Result<std::vector<TxHeight>> chainListedHeights(const RpcValue* hv) {
  // Heights stay in the order given, duplicates included, and one bad entry refuses the list.
  std::vector<TxHeight> out;
  if (!hv || hv->IsNull()) return out;
  const auto* l = hv->List();
  if (!l) return Error::Text("invalid Heights: want a list of heights");
  if (static_cast<int64_t>(l->size()) > kChainMaxTxsPerCall)
    return Error::Text(util::strfmt::Sprintf("too many heights: %d (at most %d)", static_cast<int64_t>(l->size()),
                                             kChainMaxTxsPerCall));
  out.reserve(l->size());
  for (size_t i = 0; i < l->size(); ++i) {
    std::optional<TxHeight> h = chainHeightOf((*l)[i]);
    if (!h) return Error::Text(util::strfmt::Sprintf("invalid Heights: entry %d", static_cast<int64_t>(i)));
    out.push_back(*h);
  }
  return out;
}

// The heights to read, in order: `Heights` when it has any, else every
// height of `HeightChunks`; more than the per-call bound is refused.
std::vector<TxHeight> chainDownloadHeights(FieldReader& r) {
  // An empty Heights list counts as absent and falls through to HeightChunks. When Heights has
  // entries or has failed, HeightChunks is not read at all.
  std::vector<TxHeight> out = r.Value<std::vector<TxHeight>>("Heights", chainListedHeights);
  if (!out.empty() || !r.ok()) return out;
  const HeightChunks chunks = r.Value<HeightChunks>("HeightChunks", HeightChunksFromValue);
  // The count is taken from the ranges before they are expanded: a single short entry such as {0,
  // 2000000000} stands for over two billion heights, and must be refused before the reserve and
  // the loop.
  const int64_t count = chunks.GetPosCount();
  if (r.ok() && count > kChainMaxTxsPerCall)
    r.Fail(Error::Text(util::strfmt::Sprintf("too many heights: %d (at most %d)", count, kChainMaxTxsPerCall)));
  if (!r.ok()) return out;
  out.reserve(static_cast<size_t>(count));
  // h is 64 bits wide so that it can step past Top and end the loop even when Top is the highest
  // 32-bit height. The ranges were merged on reading, so no height comes out twice.
  for (const auto& c : chunks.Chunks())
    for (int64_t h = c.Bottom; h <= c.Top; ++h) out.push_back(static_cast<TxHeight>(h));
  return out;
}

// Reads each wanted height on its own and answers with whatever could be read. An error in the
// record therefore does not mean that the lists are empty.
void chainDownload(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  std::vector<TxHeight> heights;
  RpcList txs;
  // Moves txs out, so it may run just once; each path returns right after it or ends with it.
  auto answer = [&](const Error& err) {
    onResult(std::any(rpcquarn::MakeRecord(
        rpcquarn::rec::DownloadAccountTxsResult,
        {{"Heights", RpcValue(chainHeightList(heights))}, {"Txs", RpcValue(std::move(txs))}}, err)));
  };
  if (!n) return answer(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return answer(chainInvalidParams());
  FieldReader r(*p);
  const Address a = r.NeedAddress("Account", "invalid account address");
  const std::vector<TxHeight> want = chainDownloadHeights(r);
  if (Error e = r.Failure()) return answer(e);
  // Holds the latest failure; a later success does not clear it. Wanting 5, 6, 7 with 6 unreadable
  // gives Heights 5 and 7, two Txs and the error of 6.
  Error last;
  for (TxHeight h : want) {
    Result<TxPtr> tx = chainReadTx(*n, a, h);
    if (!tx.ok()) {
      last = tx.error();
      continue;
    }
    Result<std::string> text = TxToBase64Text(*tx);
    if (!text.ok()) {
      last = text.error();
      continue;
    }
    // Height and text are added together, after both steps that can fail, so entry i of Heights
    // belongs to entry i of Txs.
    heights.push_back(h);
    txs.emplace_back(std::move(*text));
  }
  answer(last);
}

// Two results reach the client: the error, and the heights that were not stored. For a held
// account on a ready node the error stays empty even when some heights failed, so FailedHeights
// has to be read as well.
void chainUpload(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  std::vector<TxHeight> failed;
  auto answer = [&](const Error& err) {
    onResult(std::any(rpcquarn::MakeRecord(rpcquarn::rec::UploadAccountTxsResult,
                                           {{"FailedHeights", RpcValue(chainHeightList(failed))}}, err)));
  };
  if (!n) return answer(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return answer(chainInvalidParams());
  FieldReader r(*p);
  const Address a = r.NeedAddress("Account", "invalid account address");
  std::vector<TxPtr> txs = r.Value<std::vector<TxPtr>>("Txs", TxsFromBase64List);
  if (Error e = r.Failure()) return answer(e);
  Error remembered;
  // Remembers the error without returning, so that the record still gets its list of failed
  // heights from one of the branches below.
  if (!chainHolds(*n, a)) remembered = Error::Text("cannot upload non-holding account tx");
  if (n->holdTxChain && n->localLedger) {
    failed = n->holdTxChain->StoreAccountTxs(a, txs, *n->localLedger);
  } else {
    // Nothing can be stored: every given height failed, highest first.
    for (const TxPtr& t : txs) failed.push_back(t->Height);
    std::sort(failed.begin(), failed.end(), std::greater<>());
    // An earlier error wins. With no held chain the non-holding error is already set, so this
    // applies when the account is held but the local ledger is absent.
    if (!remembered) remembered = rpch::NodeNotReady();
  }
  answer(remembered);
}

// The result variables start empty and are filled as the work proceeds. answer captures them by
// reference, so each early return sends exactly what is known by then.
void chainTxProof(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  std::string account;
  RpcList txTexts;
  std::string proof;
  int64_t checkRoundP1 = 0;
  auto answer = [&](const Error& err) {
    onResult(std::any(rpcquarn::MakeRecord(rpcquarn::rec::RpcReadTxListWithProofResult,
                                           {{"Account", RpcValue(account)},
                                            {"Txs", RpcValue(std::move(txTexts))},
                                            {"Proof", RpcValue(proof)},
                                            {"CheckRoundP1", RpcValue(checkRoundP1)}},
                                           err)));
  };
  if (!n) return answer(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return answer(chainInvalidParams());
  FieldReader r(*p);
  const Address a = r.NeedAddress("Account", "invalid sender address");
  const TxHeight count = r.OptInt<TxHeight>("Count");
  // Tested only while the reader is still good, so that an earlier failure, such as a bad account,
  // remains the one reported.
  if (r.ok() && count > kChainMaxTxsPerCall)
    r.Fail(Error::Text(util::strfmt::Sprintf("too many transactions: %d (at most %d)", int64_t{count},
                                             kChainMaxTxsPerCall)));
  const std::vector<TxPtr> txs = r.Value<std::vector<TxPtr>>("Txs", TxsFromBase64List);
  if (Error e = r.Failure()) return answer(e);
  Result<ledger::store::TxListWithProof> made = n->MakeTxProof(a, txs, count);
  if (!made.ok()) return answer(made.error());
  // The account as the client wrote it.
  account = r.OptText("Account");
  // The proof's JSON form is a quoted text; the quotes are removed because the field carries the
  // bare text.
  proof = types::StripQuotes(made->Proof.MarshalJSON());
  checkRoundP1 = int64_t{made->CheckRoundP1};
  // Comes after the fields are set, so this error still carries the account, the proof and the
  // check round.
  if (made->Txs.empty()) return answer(Error::Text("tx not found"));
  for (const TxPtr& tx : made->Txs) {
    std::string j = rpch::TxToJsonStr(tx);
    // An unwritable transaction is logged, yet its empty text is still added below, so Txs keeps
    // one entry for each transaction of the proven run.
    if (j.empty())
      util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_INFO, 
                         "MakeTxProof: a transaction of %s cannot be written as JSON\n",
                         util::clog::OutsideText(account));
    txTexts.emplace_back(std::move(j));
  }
  answer({});
}

// ---- subscriptions and addresses ----

Error chainInvalidAddr() { return cerrors::New(cerrors::E_InvalidAddr); }

Address chainPublishedOf(FieldReader& r) { return r.NeedAddress("Published", chainInvalidAddr()); }

// Adapts DecodeKeyAddress, which fills an output argument, to the Result form the reader takes,
// for both handlers that look up a key address.
types::KeyAddress chainKeyAddressOf(FieldReader& r, std::string_view key) {
  auto decode = [](std::string_view text) -> Result<types::KeyAddress> {
    types::KeyAddress k{};
    if (Error e = types::DecodeKeyAddress(text, k)) return e;
    return k;
  };
  return r.Need<types::KeyAddress>(key, decode, chainInvalidAddr());
}

// A success answer says that the request was well formed and handed to the node, not that the
// channel has been joined or left.
void chainSubscribe(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  auto answer = [&](const Error& err) { onResult(std::any(rpch::Fail(rpcquarn::rec::RpcSubscribeAddressResult, err))); };
  if (!n) return answer(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return answer(chainInvalidParams());
  FieldReader r(*p);
  const Address a = chainPublishedOf(r);
  // True joins the channel and false leaves it; a value that cannot be read fails the call.
  const bool add = r.OptBool("Add", chainInvalidParams());
  if (Error e = r.Failure()) return answer(e);
  // The channel is joined or left later; the call does not wait for it.
  (void)(add ? n->SubscribeAddress(a) : n->UnsubscribeAddress(a));
  answer({});
}

rpch::RpcRecordPtr chainDupRecord(bool exist, const Error& err) {
  return rpcquarn::MakeRecord(rpcquarn::rec::RpcFindDuplicateSubscriberResult, {{"Exist", RpcValue(exist)}}, err);
}

void chainFindDuplicate(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  if (!n) return onResult(std::any(chainDupRecord(false, rpch::NodeNotReady())));
  const RpcValue* p = rpch::Params(data);
  if (!p) return onResult(std::any(chainDupRecord(false, chainInvalidParams())));
  FieldReader r(*p);
  const Address a = chainPublishedOf(r);
  if (Error e = r.Failure()) return onResult(std::any(chainDupRecord(false, e)));
  // The callback and the error path below answer through the same once-sink, so a search that both
  // reports an error and calls back does not give the client two records. The lambda captures it
  // by value and so holds no reference to this frame.
  rpch::OnceSink once(onResult);
  // The callback carries just the found flag; a failure to start the search comes back as the
  // return value and is answered here with Exist false.
  Error err = n->FindDuplicateSubscriber(a, [once](bool found) { once(std::any(chainDupRecord(found, {}))); });
  if (err) once(std::any(chainDupRecord(false, err)));
}

// A null address is written as an empty Addr, the form the failure paths use.
rpch::RpcRecordPtr chainQueryRecord(const Address* a, const Error& err) {
  return rpcquarn::MakeRecord(rpcquarn::rec::RpcQueryAddressResult,
                              {{"Addr", RpcValue(a ? a->EncodeToString() : std::string())}}, err);
}

void chainQueryAddress(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  if (!n) return onResult(std::any(chainQueryRecord(nullptr, rpch::NodeNotReady())));
  const RpcValue* p = rpch::Params(data);
  if (!p) return onResult(std::any(chainQueryRecord(nullptr, chainInvalidParams())));
  FieldReader r(*p);
  const types::KeyAddress k = chainKeyAddressOf(r, "Addr");
  if (Error e = r.Failure()) return onResult(std::any(chainQueryRecord(nullptr, e)));
  rpch::OnceSink once(onResult);
  // The lookup hands its own error to the callback, while an error returned by the call itself is
  // answered on the next line; both go through `once`.
  Error err = n->QueryAddress(k, [once](const Address* a, Error e) { once(std::any(chainQueryRecord(a, e))); });
  if (err) once(std::any(chainQueryRecord(nullptr, err)));
}

// Exist is forced to false when there is no address, so a record cannot claim existence while its
// Addr is empty.
rpch::RpcRecordPtr chainExistRecord(const Address* a, bool exist, const Error& err) {
  return rpcquarn::MakeRecord(
      rpcquarn::rec::RpcCheckAddressExistResult,
      {{"Addr", RpcValue(a ? a->EncodeToString() : std::string())}, {"Exist", RpcValue(a ? exist : false)}}, err);
}

// Unlike chainQueryAddress, this reads its key address from KeyAddr and answers with an existence
// flag beside the address found.
void chainCheckExist(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  if (!n) return onResult(std::any(chainExistRecord(nullptr, false, rpch::NodeNotReady())));
  const RpcValue* p = rpch::Params(data);
  if (!p) return onResult(std::any(chainExistRecord(nullptr, false, chainInvalidParams())));
  FieldReader r(*p);
  const types::KeyAddress k = chainKeyAddressOf(r, "KeyAddr");
  if (Error e = r.Failure()) return onResult(std::any(chainExistRecord(nullptr, false, e)));
  rpch::OnceSink once(onResult);
  Error err = n->CheckAddressExist(
      k, [once](const Address* a, bool exists, Error e) { once(std::any(chainExistRecord(a, exists, e))); });
  if (err) once(std::any(chainExistRecord(nullptr, false, err)));
}

}  // namespace

}  // namespace rpcchain

void InstallChainRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  // The inner lambda copies the getter, because `with` holds it by reference and ends with this
  // function while the handlers live on. The getter runs on each request, so a handler sees the
  // node as it is then; an empty getter or a null node leads to the not-ready answer.
  auto with = [&node](void (*h)(Node*, const std::any&, const dispatch::RpcSink&)) -> dispatch::RpcHandler {
    return [node, h](const std::any& data, const dispatch::RpcSink& onResult) { h(node ? node() : nullptr, data, onResult); };
  };
  rpc.SetHandler(rpcquarn::cmd::quarn_SubscribeAddress, with(rpcchain::chainSubscribe));
  rpc.SetHandler(rpcquarn::cmd::quarn_FindDuplicateSubscriber, with(rpcchain::chainFindDuplicate));
  rpc.SetHandler(rpcquarn::cmd::quarn_QueryAddress, with(rpcchain::chainQueryAddress));
  rpc.SetHandler(rpcquarn::cmd::quarn_CheckAddressExist, with(rpcchain::chainCheckExist));
  // The two height handlers are written out because chainAccountHeights takes a fourth argument
  // and so does not fit the function pointer that `with` accepts.
  rpc.SetHandler(rpcquarn::cmd::quarn_AccountHeightsToDownload, [node](const std::any& data, const dispatch::RpcSink& onResult) {
    rpcchain::chainAccountHeights(node ? node() : nullptr, data, onResult, true);
  });
  rpc.SetHandler(rpcquarn::cmd::quarn_AccountHeightsToUpload, [node](const std::any& data, const dispatch::RpcSink& onResult) {
    rpcchain::chainAccountHeights(node ? node() : nullptr, data, onResult, false);
  });
  rpc.SetHandler(rpcquarn::cmd::quarn_DownloadAccountTxs, with(rpcchain::chainDownload));
  rpc.SetHandler(rpcquarn::cmd::quarn_UploadAccountTxs, with(rpcchain::chainUpload));
  rpc.SetHandler(rpcquarn::cmd::quarn_MakeTxProof, with(rpcchain::chainTxProof));
}

}  // namespace qc::node::rpc
