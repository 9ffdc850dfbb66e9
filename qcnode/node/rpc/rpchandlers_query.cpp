// The read-only query handlers: sync state and genesis account (1, 2), one
// transaction of an account (11), chain heights (12), an account's recent
// transactions (13), its detail record (14), the world round states (15,
// 16), a contract's log (56) and a read-only contract call (57); and the two
// debug commands of the genesis node that seed the reliable nodes with its
// token (52, 53).
//
// Commands 11, 13 and 14 ask the account's shard over the network when this
// node's shard does not keep the account and answer from the completion;
// every other command answers at once from the node's own ledgers. All of it
// runs on the node thread.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/node.h"
#include "node/state/nodestate.h"
#include "node/rpc/rpchandlers.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "types/core/addresscodec.h"
#include "types/core/currency.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::rpc {

namespace rpch {

// The account detail handler (command 14). With requestOutsideShard false
// it never asks another shard (the node-manager link reads the host's
// detail so). Answers exactly once through onResult.
void Node2RpcGetAccountDetail(Node* n, const std::any& data, bool requestOutsideShard, const dispatch::RpcSink& onResult);

}  // namespace rpch

namespace {

namespace rqerr = util::cerrors;
using rpcquarn::EntryKinds;
using rpcquarn::FieldReader;
using rpcquarn::Presence;
using rpch::RpcObject;
using rpch::RpcRecordPtr;
using rpch::RpcValue;
using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::TxHeight;
using types::TxPtr;

// The most world round states the list command looks at, and how many round
// numbers below the asked one the state commands try.
constexpr int64_t RPCQUERY_MAX_WRS_LIST = 500;
constexpr int64_t RPCQUERY_WRS_SEARCH_ROUNDS = 30;

constexpr const char* RPCQUERY_BAD_PARAMS = "invalid input parameters";

// A result record being filled: every field present from the start with its
// empty value, so that an answer with an error keeps what was filled before.
struct rpcqueryRecord {
  std::string name;
  RpcValue fields;
  rpcqueryRecord(std::string n, RpcObject f) : name(std::move(n)), fields(std::move(f)) {}
  void Set(const char* key, RpcValue v) { fields.Set(key, std::move(v)); }
  RpcRecordPtr Done(Error err = {}) const {
    const RpcObject* o = fields.Object();
    return rpcquarn::MakeRecord(name, o ? *o : RpcObject{}, std::move(err));
  }
  void Answer(const dispatch::RpcSink& onResult, Error err = {}) const { onResult(std::any(Done(std::move(err)))); }
  void Answer(const dispatch::RpcSink& onResult, std::string_view text) const {
    onResult(std::any(Done(Error::Text(std::string(text)))));
  }
};

rpcqueryRecord rpcqueryTxRecord() { return {rpcquarn::rec::RpcGetTxResult, {{"Tx", ""}}}; }
// LowestHeldHeight: the lowest height of the account's chain that this node
// holds (no lower height can be listed); -1 when the list is not read from
// this node's own chain (another shard keeps the account, or no transaction
// was asked for).
rpcqueryRecord rpcqueryHistoryRecord() {
  return {rpcquarn::rec::RpcGetAccountHistoryResult, {{"Txs", RpcValue()}, {"LowestHeldHeight", int64_t{-1}}}};
}
rpcqueryRecord rpcqueryBoolRecord() { return {rpcquarn::rec::RpcBoolResult, {{"Result", false}}}; }
rpcqueryRecord rpcqueryDetailRecord() {
  return {rpcquarn::rec::RpcGetAccountDetailResult,
          {{"Identity", ""},
           {"Representative", ""},
           {"Balance", ""},
           {"UnactBalance", ""},
           {"LockBalance", uint64_t{0}},
           {"Grant", uint64_t{0}},
           {"PublicKey", ""},
           {"TxChainHeight", int64_t{0}},
           {"TxLink", ""},
           {"FromNoAlive", false}}};
}
rpcqueryRecord rpcqueryWrsRecord() {
  return {rpcquarn::rec::RpcGetWorldRoundStateResult,
          {{"NextRound", uint64_t{0}},
           {"AddShardRound", uint64_t{0}},
           {"RootHash", ""},
           {"GlobalInfoHash", ""},
           {"CurrentHash", ""},
           {"PrevLink", ""},
           {"PrevNextRound", uint64_t{0}},
           {"SigHash", ""},
           {"ValidatorsWeight", int64_t{0}},
           {"Validators", RpcValue()}}};
}

// ---- parameter fields. A field of another kind than its record says (a
// number where a text belongs, a height beyond 32 bits) means the record is
// not the command's: "invalid input parameters", whatever else is wrong.

FieldReader rpcqueryReader(const RpcValue& p) {
  return FieldReader(p, Error::Text(RPCQUERY_BAD_PARAMS), FieldReader::Rule::KindsFirst);
}

// An address text; none when empty or malformed.
std::optional<Address> rpcqueryDecodeAddr(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Address a{};
  if (a.DecodeFromString(text)) return std::nullopt;
  return a;
}

Error rpcqueryInvalidAddr() { return rqerr::New(rqerr::E_InvalidAddr); }

std::string rpcqueryHex(const Address& a) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(a.size() * 2);
  for (uint8_t b : a) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The EVM's hex-to-hash rule: an optional "0x" or "0X" prefix dropped, an odd
// length padded with a leading zero, hex digit pairs decoded up to the first
// pair that is not hex, the last 32 bytes right-aligned in the hash.
Digest rpcqueryTopicHash(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::string t = s.size() % 2 ? "0" + std::string(s) : std::string(s);
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> b;
  b.reserve(t.size() / 2);
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    const int hi = val(t[i]), lo = val(t[i + 1]);
    if (hi < 0 || lo < 0) break;
    b.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  Digest h{};
  const size_t n = std::min(b.size(), h.size());
  std::copy(b.end() - static_cast<std::ptrdiff_t>(n), b.end(), h.end() - static_cast<std::ptrdiff_t>(n));
  return h;
}

bool rpcqueryHolds(Node& n, const Address& addr) { return n.holdTxChain && n.impl.IsHoldingAccount(addr).first; }

// The lowest height of addr's chain that this node holds: from the
// held-account chain for an account it holds, else from the local ledger;
// the chain height when it holds none of the chain (its summary stands for
// every height below that); none when neither knows the account. A node
// that took the account with a summary (a node that joined after the
// account's first transactions, or one that pruned them) holds the chain
// from the summary's height up: the heights below are kept by the nodes
// that hold them still, not here.
std::optional<TxHeight> rpcqueryLowestHeld(Node& n, const Address& addr, bool held) {
  if (held) {
    ledger::HoldAccountPtr a = n.holdTxChain->getHoldAccount(addr);
    if (!a) return std::nullopt;
    auto [bottom, ok] = a->GetHeightChunks().GetBottomPosE();
    return ok ? bottom : n.holdTxChain->GetAccountTxChainHeight(addr);
  }
  if (!n.localLedger) return std::nullopt;
  auto [bottom, err] = n.localLedger->GetAccountTxBlockStoreStartPosition(addr);
  if (err) return std::nullopt;
  if (bottom >= 0) return bottom;
  auto [end, endErr] = n.localLedger->GetAccountTxBlockEndPosition(addr);
  if (endErr) return std::nullopt;
  return end;
}

// ---- 1, 2

RpcRecordPtr rpcquerySyncState(Node* n) {
  rpcqueryRecord r(rpcquarn::rec::RpcGetSyncStateResult, {{"SyncState", ""}});
  if (!n) return r.Done(rpch::NodeNotReady());
  r.Set("SyncState", state::NodeStateString(n->impl.State().GetNodeState()));
  return r.Done();
}

RpcRecordPtr rpcqueryGenesisAccount(Node* n) {
  rpcqueryRecord r(rpcquarn::rec::RpcGetGenesisAccountResult, {{"Genesis", ""}});
  if (!n) return r.Done(rpch::NodeNotReady());
  if (!n->worldInfo) return r.Done(Error::Text("worldinfo not ready"));
  // A world that has not learnt its genesis address yet answers no text
  // rather than the all-zero address.
  if (const std::optional<Address>& g = n->worldInfo->GetGenesisAddr()) r.Set("Genesis", g->EncodeToString());
  return r.Done();
}

// ---- 11

void rpcqueryRequestOtherShardTx(Node* n, const Address& addr, TxHeight height, bool retry, const dispatch::RpcSink& onResult) {
  auto answered = std::make_shared<bool>(false);
  n->RequestTx(
      addr, height, 1, true,
      [answered, onResult](Node*, const Address&, const TxPtr& tx) {
        if (*answered || !tx) return;
        *answered = true;
        rpcqueryRecord r = rpcqueryTxRecord();
        r.Set("Tx", rpch::TxToJsonStr(tx));
        r.Answer(onResult);
      },
      [n, addr, height, retry, answered, onResult](const Error& err) {
        if (*answered) return;
        if (err && !retry) return rpcqueryRequestOtherShardTx(n, addr, height, true, onResult);
        *answered = true;
        // A request that ends well without having delivered the
        // transaction still answers the call.
        rpcqueryTxRecord().Answer(onResult, "fail to get tx: " + (err ? err.text() : std::string("not found")));
      });
}

void rpcqueryGetTx(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  rpcqueryRecord r = rpcqueryTxRecord();
  if (!n) return r.Answer(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Answer(onResult, RPCQUERY_BAD_PARAMS);
  FieldReader in = rpcqueryReader(*p);
  const Address addr = in.NeedAddress("Account", rpcqueryInvalidAddr());
  const TxHeight height = in.OptInt<TxHeight>("Height");
  if (Error e = in.Failure()) return r.Answer(onResult, e);

  Result<TxPtr> tx = Error::Text("no ledger");
  const bool held = rpcqueryHolds(*n, addr);
  if (held || (n->localLedger && n->localLedger->HasAccount(addr))) {
    tx = rpch::ReadAccountTx(*n, addr, height, held);
  } else {
    return rpcqueryRequestOtherShardTx(n, addr, height, false, onResult);
  }
  if (!tx.ok()) {
    std::string text = "fail to get tx: " + tx.error().text();
    // A height below what this node holds of the chain says so, the same
    // way on every node: which heights a node holds depends on how it
    // took the account, not on the chain.
    if (rqerr::ErrCode(tx.error()) == rqerr::E_InvalidHeight && height >= 0) {
      if (std::optional<TxHeight> lowest = rpcqueryLowestHeld(*n, addr, held); lowest && height < *lowest)
        text += ": height " + std::to_string(height) + " lies below height " + std::to_string(*lowest) +
                ", the lowest this node holds of the account's chain";
    }
    return r.Answer(onResult, text);
  }
  if (!*tx) return r.Answer(onResult, "fail to get tx: not found");
  r.Set("Tx", rpch::TxToJsonStr(*tx));
  r.Answer(onResult);
}

// ---- 12

RpcRecordPtr rpcqueryAccountsHeights(Node* n, const std::any& data) {
  rpcqueryRecord r(rpcquarn::rec::RpcGetAccountsHeightsResult, {{"Heights", RpcValue()}});
  if (!n) return r.Done(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Done(Error::Text("invalid input parameter"));
  FieldReader in(*p);
  const rpcquarn::RpcList& accounts = in.OptList("Accounts", "invalid input parameter");
  if (Error e = in.Failure()) return r.Done(e);
  // Each entry is a height, or -1 for what is no account of this shard.
  rpcquarn::RpcList heights;
  heights.reserve(accounts.size());
  for (const RpcValue& a : accounts) {
    std::string h = "-1";
    const std::string* text = a.Text();
    std::optional<Address> addr = text ? rpcqueryDecodeAddr(*text) : std::nullopt;
    if (addr && n->localLedger) {
      auto [end, err] = n->localLedger->GetAccountTxBlockEndPosition(*addr);
      if (!err) h = std::to_string(end);
    }
    heights.emplace_back(std::move(h));
  }
  r.Set("Heights", std::move(heights));
  return r.Done();
}

// ---- 13

}  // namespace

Result<TxPtr> rpch::ReadAccountTx(Node& n, const Address& addr, TxHeight height, bool held) {
  std::shared_ptr<ledger::Ledger> l = n.localLedger;
  if (!held) return l ? l->GetAccountTx(addr, height) : Result<TxPtr>(rpch::NodeNotReady());
  Result<TxPtr> tx = n.holdTxChain->GetAccountTx(addr, height);
  if (tx.ok() || rqerr::ErrCode(tx.error()) != rqerr::E_InvalidHeight || !l || !l->HasAccount(addr)) return tx;
  Result<TxPtr> kept = l->GetAccountTx(addr, height);
  return kept.ok() && *kept ? kept : tx;
}

std::vector<std::string> rpch::HistoryTextsDown(const std::function<TxPtr(TxHeight)>& read, TxHeight newest,
                                                int64_t count, size_t maxBytes) {
  std::vector<std::string> texts;
  size_t bytes = 0;
  TxHeight h = newest;
  for (int64_t i = 0; i < count && h >= 0 && bytes <= maxBytes; ++i, --h) {
    if (TxPtr tx = read(h)) {
      texts.push_back(rpch::TxToJsonStr(tx));
      bytes += texts.back().size();
    }
  }
  return texts;
}

namespace {

void rpcqueryGetAccountHistory(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  rpcqueryRecord r = rpcqueryHistoryRecord();
  if (!n) return r.Answer(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Answer(onResult, RPCQUERY_BAD_PARAMS);
  FieldReader in = rpcqueryReader(*p);
  const Address addr = in.NeedAddress("Account", rpcqueryInvalidAddr());
  const TxHeight height = in.OptInt<TxHeight>("Height");
  const int64_t count = in.OptInt<int64_t>("Count");
  if (Error e = in.Failure()) return r.Answer(onResult, e);
  // Asked for no transaction: none, from this shard or any other.
  if (count <= 0) {
    r.Set("Txs", rpcquarn::RpcList{});
    return r.Answer(onResult);
  }

  std::shared_ptr<ledger::Ledger> l = n->localLedger;
  if (l && l->CanUpdateAccount(addr, n->GetRound())) {
    auto [end, err] = l->GetAccountTxBlockEndPosition(addr);
    if (err)
      return r.Answer(onResult, "fail to get end position: " + err.text() + " : " + rpcqueryHex(addr));
    const TxHeight newest = (height == -1 || height >= end - 1) ? end - 1 : height;
    const bool held = rpcqueryHolds(*n, addr);
    const std::shared_ptr<dispatch::NodeRpcInfo> rpcInfo = n->GetRpcInfo();
    const size_t maxBytes = rpcInfo ? rpcInfo->MaxAnswerBytes() : rpcquarn::RpcSettings{}.maxAnswerBytes;
    std::vector<std::string> texts = rpch::HistoryTextsDown(
        [&](TxHeight h) -> TxPtr {
          Result<TxPtr> tx = rpch::ReadAccountTx(*n, addr, h, held);
          return tx.ok() ? *tx : nullptr;
        },
        newest, count, maxBytes);
    rpcquarn::RpcList txs(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    r.Set("Txs", std::move(txs));
    // Where the list ends above height 0 because this node holds no lower
    // height, the answer says so.
    if (std::optional<TxHeight> lowest = rpcqueryLowestHeld(*n, addr, held)) r.Set("LowestHeldHeight", int64_t{*lowest});
    return r.Answer(onResult);
  }

  // Another shard keeps the account. The transactions may arrive from this
  // node's ledger first (downward) and then from the network (upward): the
  // answer lists them by height, newest first.
  auto got = std::make_shared<std::vector<TxPtr>>();
  const int want = static_cast<int>(std::min<int64_t>(count, std::numeric_limits<int>::max()));
  n->RequestTx(
      addr, height, want, false,
      [got](Node*, const Address&, const TxPtr& tx) {
        if (tx) got->push_back(tx);
      },
      [got, onResult](const Error& err) {
        std::stable_sort(got->begin(), got->end(),
                         [](const TxPtr& a, const TxPtr& b) { return a->Height > b->Height; });
        rpcqueryRecord rec = rpcqueryHistoryRecord();
        rpcquarn::RpcList txs;
        txs.reserve(got->size());
        for (const TxPtr& tx : *got) txs.emplace_back(rpch::TxToJsonStr(tx));
        rec.Set("Txs", std::move(txs));
        rec.Answer(onResult, err);
      });
}

// ---- 14

std::string rpcqueryIdentity(Node& n, const Address& addr) {
  if (std::optional<Address> host = n.GetHost(); host && *host == addr) return "Host";
  if (rpcqueryHolds(n, addr)) return "Guest";
  if (n.localLedger && n.localLedger->HasAccount(addr)) return "Local Neighbor";
  return "Outer Neighbor";
}

void rpcqueryFillDetail(rpcqueryRecord& r, const ledger::AccountDetail& d, bool keys) {
  r.Set("Balance", d.Bal.String());
  r.Set("UnactBalance", d.UnactBal.String());
  r.Set("Grant", uint64_t{d.Grant});
  r.Set("TxChainHeight", int64_t{d.TxChainHeight});
  r.Set("TxLink", d.TxChainLink.EncodeToString());
  if (keys) {
    r.Set("PublicKey", d.NPubKey.EncodeToString());
    r.Set("Representative", d.Repr.EncodeToString());
    r.Set("LockBalance", uint64_t{0});
  }
}

void rpcqueryRequestOtherShardAccountDetail(Node* n, const Address& addr, const dispatch::RpcSink& onResult) {
  auto answered = std::make_shared<bool>(false);
  n->RequestAccountDetail(
      addr,
      [n, answered, onResult](const Address& a, const ledger::AccountDetail& d) {
        if (*answered) return;
        *answered = true;
        rpcqueryRecord r = rpcqueryDetailRecord();
        r.Set("Identity", rpcqueryIdentity(*n, a));
        rpcqueryFillDetail(r, d, true);
        r.Answer(onResult);
      },
      [n, addr, answered, onResult](const Error& err) {
        if (*answered) return;
        *answered = true;
        rpcqueryRecord r = rpcqueryDetailRecord();
        r.Set("Identity", rpcqueryIdentity(*n, addr));
        if (err) return r.Answer(onResult, "fail to get account detail: " + err.text());
        r.Answer(onResult, "fail to get account detail");
      });
}

// ---- 15, 16

// The world round state of exactly round r (the world's look-up answers the
// newest state at or below a round).
ledger::world::WorldRoundStatePtr rpcqueryWrsAt(ledger::world::WorldInfo& wi, RoundNum r) {
  ledger::world::WorldRoundStatePtr w = wi.GetWorldRoundState(r);
  return w && w->Core.NextRound == r ? w : nullptr;
}

// The first state found at round, round - 1, ..., at most 30 rounds and
// never round 0.
ledger::world::WorldRoundStatePtr rpcqueryFindWrs(ledger::world::WorldInfo& wi, int64_t round) {
  for (int64_t i = 0; i < RPCQUERY_WRS_SEARCH_ROUNDS; ++i) {
    const int64_t r = round - i;
    if (r <= 0) break;
    if (r > std::numeric_limits<RoundNum>::max()) continue;
    if (ledger::world::WorldRoundStatePtr w = rpcqueryWrsAt(wi, static_cast<RoundNum>(r))) return w;
  }
  return nullptr;
}

RpcRecordPtr rpcqueryWorldRoundStatesList(Node* n, const std::any& data) {
  rpcqueryRecord r(rpcquarn::rec::RpcGetWorldRoundStatesListResult, {{"NextRoundList", RpcValue()}});
  if (!n) return r.Done(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Done(Error::Text(RPCQUERY_BAD_PARAMS));
  FieldReader in = rpcqueryReader(*p);
  const int64_t round = in.OptInt<int64_t>("Round");
  const int64_t count = in.OptInt<int64_t>("Count");
  if (Error e = in.Failure()) return r.Done(e);
  ledger::world::WorldRoundStatePtr top = n->worldInfo ? rpcqueryFindWrs(*n->worldInfo, round) : nullptr;
  if (!top) return r.Done(Error::Text("cannot find top world round state"));
  // Every round number looked at counts against the limit, found or not;
  // a run of rounds without a state is passed in one step.
  int64_t budget = std::min(count, RPCQUERY_MAX_WRS_LIST);
  rpcquarn::RpcList list;
  RoundNum cur = top->Core.NextRound;
  while (budget > 0 && cur != 0) {
    ledger::world::WorldRoundStatePtr w = n->worldInfo->GetWorldRoundState(cur);
    if (!w || w->Core.NextRound > cur) break;
    const RoundNum found = w->Core.NextRound;
    if (found != cur) {
      const int64_t skipped = int64_t{cur} - found;
      if (skipped >= budget) break;
      budget -= skipped;
      cur = found;
      continue;
    }
    list.emplace_back(uint64_t{found});
    --budget;
    --cur;
  }
  if (list.empty()) return r.Done(Error::Text("cannot find world round state list"));
  r.Set("NextRoundList", std::move(list));
  return r.Done();
}

RpcRecordPtr rpcqueryWorldRoundState(Node* n, const std::any& data) {
  rpcqueryRecord r = rpcqueryWrsRecord();
  if (!n) return r.Done(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Done(Error::Text(RPCQUERY_BAD_PARAMS));
  FieldReader in = rpcqueryReader(*p);
  const int64_t round = in.OptInt<int64_t>("Round");
  if (Error e = in.Failure()) return r.Done(e);
  ledger::world::WorldRoundStatePtr w = n->worldInfo ? rpcqueryFindWrs(*n->worldInfo, round) : nullptr;
  if (!w) return r.Done(Error::Text("cannot find world round state"));
  rpcquarn::RpcList validators;
  int64_t weight = 0;
  if (w->SigInfo) {
    for (const ledger::roundstate::VoteInfo& v : w->SigInfo->Validators) {
      validators.emplace_back(RpcObject{{"Voter", v.Voter.EncodeToString()},
                                        {"Weight", uint64_t{v.Weight}},
                                        {"Sign", v.Sign.EncodeToString()}});
      weight += v.Weight;
    }
  }
  // The link hash refreshes the signature hash of the record it is made
  // from: made from a copy, the stored record stays as it is.
  const Digest link = ledger::world::CalculateWRSLinkHash(w->DeepCopy());
  r.Set("NextRound", uint64_t{w->Core.NextRound});
  r.Set("AddShardRound", uint64_t{w->Core.AddShardRound});
  r.Set("RootHash", w->Core.RootHash.EncodeToString());
  r.Set("GlobalInfoHash", w->Core.GlobalInfoHash.EncodeToString());
  r.Set("CurrentHash", link.EncodeToString());
  r.Set("PrevLink", w->Core.PrevLink.EncodeToString());
  r.Set("PrevNextRound", uint64_t{w->Core.PrevNextRound});
  r.Set("SigHash", w->SigHash.EncodeToString());
  r.Set("ValidatorsWeight", weight);
  r.Set("Validators", std::move(validators));
  return r.Done();
}

// ---- 52, 53

RpcRecordPtr rpcqueryInitReliableNodes(Node* n, const std::any& data) {
  rpcqueryRecord r = rpcqueryBoolRecord();
  if (!n) return r.Done(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Done(Error::Text(RPCQUERY_BAD_PARAMS));
  FieldReader in = rpcqueryReader(*p);
  const ShardNum shards = in.OptInt<ShardNum>("MaxShardCount");
  const Currency create = in.OptAmount("CreateTokenBalance");
  const Currency send = in.OptAmount("SendTokenBalance");
  if (Error e = in.Failure()) return r.Done(e);
  if (Error e = n->TestInitReliableNodes(shards, create, send))
    return r.Done(Error::Text("fail to init reliable nodes : " + e.text()));
  r.Set("Result", true);
  return r.Done();
}

RpcRecordPtr rpcquerySetReliableNode(Node* n, const std::any& data) {
  rpcqueryRecord r = rpcqueryBoolRecord();
  if (!n) return r.Done(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Done(Error::Text(RPCQUERY_BAD_PARAMS));
  FieldReader in = rpcqueryReader(*p);
  const Address addr = in.NeedAddress("ReliableAccount", rpcqueryInvalidAddr());
  const Currency send = in.OptAmount("SendTokenBalance");
  if (Error e = in.Failure()) return r.Done(e);
  if (Error e = n->TestSendGenesisToken(addr, send))
    return r.Done(Error::Text("fail to set reliable node : " + e.text()));
  r.Set("Result", true);
  return r.Done();
}

// ---- 56, 57

RpcRecordPtr rpcqueryContractLog(Node* n, const std::any& data) {
  rpcqueryRecord r(rpcquarn::rec::RpcGetContractLogResult, {{"Log", ""}});
  if (!n) return r.Done(Error::Text("node not ready"));
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Done(Error::Text(RPCQUERY_BAD_PARAMS));
  FieldReader in = rpcqueryReader(*p);
  const Address addr = in.NeedAddress("ContractAccount", "invalid contract address");
  const Digest topic = rpcqueryTopicHash(in.OptText("Topics"));
  const uint64_t from = in.OptInt<uint64_t>("FromRound");
  const uint64_t to = in.OptInt<uint64_t>("ToRound");
  if (Error e = in.Failure()) return r.Done(e);
  if (addr[23] != types::AccountClass_Contract) return r.Done(Error::Text("not contract address"));
  // A node without VM engines keeps no contract log: an empty one.
  if (!n->vmm) return r.Done();
  Result<types::Bytes> log = n->ReadContractLog(addr, topic, from, to);
  if (!log.ok()) return r.Done(log.error());
  r.Set("Log", std::string(log->begin(), log->end()));
  return r.Done();
}

void rpcqueryViewContract(Node* n, const std::any& data, const dispatch::RpcSink& onResult) {
  rpcqueryRecord r(rpcquarn::rec::RpcViewContractResult, {{"Result", ""}});
  if (!n) return r.Answer(onResult, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return r.Answer(onResult, RPCQUERY_BAD_PARAMS);
  FieldReader in = rpcqueryReader(*p);
  const Address callerAddr = in.NeedAddress("CallerAccount", "invalid caller address");
  const Address contractAddr = in.NeedAddress("ContractAccount", "invalid contract address");
  (void)in.OptAmount("Amount", "invalid amount");
  (void)in.OptTokenAmounts("TokenAmounts", Presence::Opt, EntryKinds::Strict);
  types::Bytes funcBytes = in.Opt<types::Bytes>("Func", rpch::ContractFieldDecoder("Func")).value_or(types::Bytes{});
  types::Bytes argBytes = in.Opt<types::Bytes>("ArgData", rpch::ContractFieldDecoder("ArgData")).value_or(types::Bytes{});
  if (Error e = in.Failure()) return r.Answer(onResult, e);

  auto answered = std::make_shared<bool>(false);
  Error err = n->ViewContract(callerAddr, contractAddr, types::BinData(std::move(funcBytes)),
                              types::BinData(std::move(argBytes)),
                              [answered, onResult](const types::Bytes& ret, const Error& e) -> Error {
                                if (*answered) return {};
                                *answered = true;
                                rpcqueryRecord rec(rpcquarn::rec::RpcViewContractResult, {{"Result", ""}});
                                rec.Set("Result", types::BinData(ret).EncodeToString());
                                rec.Answer(onResult, e);
                                return {};
                              });
  if (err && !*answered) {
    *answered = true;
    r.Answer(onResult, err);
  }
}

}  // namespace

namespace rpch {

void Node2RpcGetAccountDetail(Node* n, const std::any& data, bool requestOutsideShard, const dispatch::RpcSink& onResult) {
  rpcqueryRecord r = rpcqueryDetailRecord();
  if (!n || !n->GetHost()) return r.Answer(onResult, NodeNotReady());
  const RpcValue* p = Params(data);
  if (!p) return r.Answer(onResult, RPCQUERY_BAD_PARAMS);
  FieldReader in = rpcqueryReader(*p);
  const Address addr = in.NeedAddress("Account", rpcqueryInvalidAddr());
  if (Error e = in.Failure()) return r.Answer(onResult, e);
  r.Set("Identity", rpcqueryIdentity(*n, addr));

  if (!n->localLedger) {
    if (requestOutsideShard) return rpcqueryRequestOtherShardAccountDetail(n, addr, onResult);
    return r.Answer(onResult, "fail to get account detail: no ledger");
  }
  Result<ledger::AccountDetail> d = n->localLedger->GetAccountDetail(addr);
  if (d.ok()) {
    rpcqueryFillDetail(r, *d, addr.IsUserAddress());
    return r.Answer(onResult);
  }
  if (ErrCode(d.error()) != rqerr::E_NoAccount)
    return r.Answer(onResult, "fail to get account detail: " + d.error().text());

  Result<ledger::AccountDetailNoAlive> gone = n->GetAccountDetailFromNoAlive(addr);
  if (gone.ok()) {
    r.Set("FromNoAlive", true);
    r.Set("TxChainHeight", int64_t{gone->TxChainHeight});
    r.Set("TxLink", gone->TxChainLink.EncodeToString());
    r.Set("PublicKey", gone->NPubKey.EncodeToString());
    r.Set("Representative", gone->Repr.EncodeToString());
    r.Set("Balance", "0");
    r.Set("UnactBalance", gone->Bal.String());
    r.Set("LockBalance", uint64_t{0});
    r.Set("Grant", uint64_t{0});
    return r.Answer(onResult);
  }
  if (requestOutsideShard) return rpcqueryRequestOtherShardAccountDetail(n, addr, onResult);
  r.Answer(onResult, "fail to get account detail: " + d.error().text());
}

}  // namespace rpch

void InstallQueryRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  auto now = [node](RpcRecordPtr (*h)(Node*, const std::any&)) {
    return [node, h](const std::any& data, const dispatch::RpcSink& onResult) { onResult(std::any(h(node(), data))); };
  };
  auto later = [node](void (*h)(Node*, const std::any&, const dispatch::RpcSink&)) {
    return [node, h](const std::any& data, const dispatch::RpcSink& onResult) { h(node(), data, onResult); };
  };
  rpc.SetHandler(rpcquarn::cmd::quarn_GetSyncState, [node](const std::any&, const dispatch::RpcSink& onResult) { onResult(std::any(rpcquerySyncState(node()))); });
  rpc.SetHandler(rpcquarn::cmd::quarn_GetGenesisAccount, [node](const std::any&, const dispatch::RpcSink& onResult) {
    onResult(std::any(rpcqueryGenesisAccount(node())));
  });
  rpc.SetHandler(rpcquarn::cmd::quarn_GetTx, later(rpcqueryGetTx));
  rpc.SetHandler(rpcquarn::cmd::quarn_GetAccountsHeights, now(rpcqueryAccountsHeights));
  rpc.SetHandler(rpcquarn::cmd::quarn_GetAccountHistory, later(rpcqueryGetAccountHistory));
  rpc.SetHandler(rpcquarn::cmd::quarn_GetAccountDetail, [node](const std::any& data, const dispatch::RpcSink& onResult) {
    rpch::Node2RpcGetAccountDetail(node(), data, true, onResult);
  });
  rpc.SetHandler(rpcquarn::cmd::quarn_GetWorldRoundStatesList, now(rpcqueryWorldRoundStatesList));
  rpc.SetHandler(rpcquarn::cmd::quarn_GetWorldRoundState, now(rpcqueryWorldRoundState));
  rpc.SetHandler(rpcquarn::cmd::debug_InitReliableNodes, now(rpcqueryInitReliableNodes));
  rpc.SetHandler(rpcquarn::cmd::debug_SetReliableNode, now(rpcquerySetReliableNode));
  rpc.SetHandler(rpcquarn::cmd::debug_GetContractLog, now(rpcqueryContractLog));
  rpc.SetHandler(rpcquarn::cmd::debug_ViewContract, later(rpcqueryViewContract));
}

}  // namespace qc::node::rpc
