// Data trades: the negotiation of message 314 on the requester's and the
// trader's side, the precheck that lets only replies proving knowledge of
// the data travel on, and the generator of the two core scripts.
#include "node/localproc/datatrade.h"

#include <map>
#include <mutex>
#include <string>

#include "ledger/corescript/corescript.h"
#include "ledger/ledger.h"
#include "network/protocol/fasttrack.h"
#include "node/localproc/localproc.h"
#include "types/assets/datatradesummary.h"
#include "util/cerrors/cerrors.h"
#include "crypto/grand/grand.h"

namespace qc::node::localproc {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

using types::BinaryReads;
using types::BinaryWrites;

// ---- written forms ----

Error msgQueryDataTrade::Marshal(types::Writer& w) const {
  // The reward has its own written form, so it follows the other fields in a separate step.
  // Unmarshal must read in exactly this order.
  if (Error err = BinaryWrites(w, tag, shard, requester, reqDataType, reqHash)) return err;
  return reward.Write(w);
}
// Stops at the first field that fails, with the earlier ones already overwritten, so callers drop
// the record on an error.
Error msgQueryDataTrade::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, tag, shard, requester, reqDataType, reqHash)) return err;
  return reward.Read(r);
}

// All fields have a fixed size: 4 + 1 + 32 + 32 + 24 = 93 bytes.
Error msgReplyDataTrade::Marshal(types::Writer& w) const {
  return BinaryWrites(w, tag, reqDataType, reqHash, proof, trader);
}
Error msgReplyDataTrade::Unmarshal(types::ByteReader& r) {
  return BinaryReads(r, tag, reqDataType, reqHash, proof, trader);
}

// The fields up to the reward are written as in the query; the height comes after the reward,
// hence the three steps.
Error msgRequestDataTrade::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, tag, shard, requester, reqDataType, reqHash)) return err;
  if (Error err = reward.Write(w)) return err;
  return BinaryWrites(w, height);
}
Error msgRequestDataTrade::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, tag, shard, requester, reqDataType, reqHash)) return err;
  if (Error err = reward.Read(r)) return err;
  return BinaryReads(r, height);
}

// ---- the scripts ----

namespace {

// Guards both script maps. The accessors below do not lock, so whoever calls them must hold it.
std::mutex mtxDtScript;
// A static inside the function is built on first use, so it does not depend on the order in which
// globals are initialised.
std::map<CsDataType, types::Bytes>& dtProvideScript() {
  static std::map<CsDataType, types::Bytes> m;
  return m;
}
std::map<CsDataType, types::Bytes>& dtAcceptScript() {
  static std::map<CsDataType, types::Bytes> m;
  return m;
}

// The trade tag of the next query.
int32_t dataTradeTag = 1;

// The provide script pushes the digest and returns. The accept script pushes the summary itself
// and goes on through root_summary, equ and ver. The cached bytes are compiled from exactly these
// texts, so an edit here changes the scripts of later trades.
const char* const dtProvideSource = "#ver 1\n#txa1 digest // root of summary\npush_txa1\nret";
const char* const dtAcceptSource = "#ver 1\n#txa1 summary\npush_txa1\nroot_summary\nequ\nver";

// The trader's one item of data.
types::DataTradeSummary dtTestSummary() {
  types::DataTradeSummary s;
  const std::string text = "test";
  // Takes the four characters only, without a terminating zero; an extra byte would change the
  // request hash.
  s.Data.assign(text.begin(), text.end());
  return s;
}

// Whether the account is alive in the node's local ledger.
bool dtIsLocalAccount(LocalContext& c, const Address& a) {
  // A context without a node, or a node without a ledger, counts as not knowing the account.
  LedgerPtr l = c.node ? c.node->GetLocalLedger() : nullptr;
  return l && l->getAccount(a).second;
}

}  // namespace

// The lock is held from lookup to store, so two first callers cannot both compile. The scripts are
// returned as copies and stay valid after the lock is released.
std::pair<std::optional<types::Bytes>, std::optional<types::Bytes>> GenCoreScriptForDataTrade(CsDataType dt) {
  std::lock_guard<std::mutex> lock(mtxDtScript);
  auto p = dtProvideScript().find(dt);
  auto a = dtAcceptScript().find(dt);
  if (p != dtProvideScript().end() && a != dtAcceptScript().end()) return {p->second, a->second};
  // Only the summary type is ever stored, so other types always miss the lookup above and end
  // here.
  if (dt != types::DT_SUMMARY) return {std::nullopt, std::nullopt};
  Result<types::Bytes> provide = ledger::corescript::Compile(dtProvideSource);
  Result<types::Bytes> accept = ledger::corescript::Compile(dtAcceptSource);
  // Nothing is stored unless both compile, so a later call tries again and the maps never hold
  // half a pair.
  if (!provide.ok() || !accept.ok()) return {std::nullopt, std::nullopt};
  dtProvideScript()[dt] = *provide;
  dtAcceptScript()[dt] = *accept;
  return {*provide, *accept};
}

// ---- the precheck ----

bool precheckMsgDataTrade(const network::Message& m, int offset, const network::PrecheckInfo&) {
  // Replies are told from the other two records by the protocol, since all three share one message
  // type.
  if (m.GetProtocol() == network::PROTOCOL_RETURNQUERY) {
    types::BytesReader r(network::protocol::precheckData(m, offset));
    msgReplyDataTrade reply;
    if (reply.Unmarshal(r) || reply.reqDataType != types::DT_SUMMARY) return false;
    // The request hash is the digest of the proof, so a node that never saw the query can still
    // check a reply. For the data "test" the proof is digest("test") and the request hash is
    // digest(digest("test")).
    return types::GetDigest(reply.proof.Byte()) == reply.reqHash;
  }
  // These are only targets to read into: the fasttrack precheck gets one for the query and one for
  // the requester's answer.
  msgQueryDataTrade q;
  msgRequestDataTrade a;
  return network::protocol::DefaultPrecheckFasttrack(m, offset, q, a);
}

// ---- the requester ----

Error LocalContext::QueryDataTrade(const Address& requester, CsDataType reqDataType, const Digest& reqHash,
                                   const types::Currency& reward, FnOnDataTradeReply callback) {
  if (!node) return cerrors::New(cerrors::E_NoContext);
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return cerrors::New(cerrors::E_NoContext);
  const int32_t tag = dataTradeTag;
  // Adds as unsigned because signed overflow is undefined: after 2147483647 comes -2147483648. The
  // tag is taken before the type check, so a refused query uses one up too.
  dataTradeTag = static_cast<int32_t>(static_cast<uint32_t>(dataTradeTag) + 1);
  const network::NodeID id = net->GetID();
  print(clog::CL_CoreScript, clog::L_NORMAL_INFO, "RDT: N[%.2x] T[%d] : QueryDataTrade : reqDataType = %d, reqHash = %.2x\n",
        id, tag, reqDataType, reqHash);
  if (reqDataType != types::DT_SUMMARY) {
    print(clog::CL_CoreScript, clog::L_MINOR_INFO,
          "RDT: N[%.2x] T[%d] : ERROR : QueryDataTrade : invalid request data type (%d)\n", id, tag, reqDataType);
    return Error::Text("invalid request data type");
  }
  msgQueryDataTrade q;
  q.tag = tag;
  q.shard = GetLocalShard();
  q.requester = requester;
  q.reqDataType = types::DT_SUMMARY;
  q.reqHash = reqHash;
  q.reward = reward;
  // Shared because the reply handler outlives this call and may be copied, yet all its copies must
  // see one count.
  auto replied = std::make_shared<int>(0);
  // The handler runs after this function has returned, so it reaches the context through the life
  // token and does not capture this.
  const std::weak_ptr<LocalContext*> w = LifeToken();
  return net->SendQueryToShard(
      q.shard, MSG_REQUEST_DATA_TRADE, &q,
      [w, replied, reqHash, callback](const ReplyKey& key, const PeerRef&, ByteView data, WaitEvent) -> Error {
        return WithLocalContext(w, "QueryDataTrade reply", [&](LocalContext& c) -> Error {
          // Once one reply has been accepted, later ones end here without an error and without a
          // second call of the caller's callback.
          if (*replied > 0) return Error{};
          network::NetFacade* n = c.node->GetNetFacade();
          if (!n) return cerrors::New(cerrors::E_NoContext);
          const network::NodeID nid = n->GetID();
          msgReplyDataTrade reply;
          types::BytesReader r(data);
          if (Error err = reply.Unmarshal(r)) {
            c.print(clog::CL_CoreScript, clog::L_MAJOR_INFO,
                    "RDT: N[%.2x] : ERROR : QueryDataTrade - onReceive : cannot unmarshal() : %s\n", nid, err.text());
            return c.skipReply(key, err);
          }
          // The trader must have an account in this node's ledger; RequestDataTrade asks for the
          // same again before anything is proposed.
          if (!dtIsLocalAccount(c, reply.trader)) return c.skipReply(key, Error{});
          c.print(clog::CL_CoreScript, clog::L_NORMAL_INFO,
                  "RDT: N[%.2x] T[%d] : QueryDataTrade - onReceive : proof = %.2x, trader = A[%.2x]\n", nid, reply.tag,
                  reply.proof, reply.trader);
          // Compares with the hash that was asked for, captured when the query was sent, and not
          // with the one the reply carries.
          if (types::GetDigest(reply.proof.Byte()) != reqHash) {
            c.print(clog::CL_CoreScript, clog::L_MINOR_INFO,
                    "RDT: N[%.2x] T[%d] : QueryDataTrade - onReceive : proof not verified\n", nid, reply.tag);
            return c.skipReply(key, Error{});
          }
          auto [provide, accept] = GenCoreScriptForDataTrade(types::DT_SUMMARY);
          // This entry is the ticket that RequestDataTrade later takes out by keyid. It is stored
          // before the callback runs, so the callback may already request the trade with the keyid
          // it receives.
          if (!key.Key || !n->PushDataTradeQueryInfo(*key.Key, key, reply.tag)) {
            c.print(clog::CL_CoreScript, clog::L_MINOR_INFO,
                    "RDT: N[%.2x] T[%d] : QueryDataTrade - onReceive : cannot push dataTradeQueryInfo\n", nid,
                    reply.tag);
            return Error::Text("cannot push dataTradeQueryInfo");
          }
          std::vector<types::BinData> args(1);
          // The scripts' single argument is the raw 32 bytes of the request hash.
          args[0].assign(reqHash.begin(), reqHash.end());
          // A script that could not be made is passed as empty bytes. Without a callback the reply
          // counts as accepted.
          Error err = callback ? callback(reply.trader, *key.Key, args, provide ? *provide : types::Bytes{},
                                          accept ? *accept : types::Bytes{})
                               : Error{};
          // Counts only after success: if the callback fails for the first trader, the next
          // fitting reply still gets its chance.
          if (!err) ++*replied;
          return err;
        });
      },
      nullptr);
}

Error LocalContext::RequestDataTrade(const Address& requester, const Address& trader, CsDataType reqDataType,
                                     const Digest& reqHash, const Digest& keyid, const types::Currency& reward,
                                     FnProposeDataTrade callback, network::FnOnRecvDataTrade onReceive) {
  if (!node) return cerrors::New(cerrors::E_NoContext);
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return cerrors::New(cerrors::E_NoContext);
  // The check also removes the ticket, so it serves one attempt. When a later step fails, a new
  // query is needed before the trade can be requested again.
  auto [found, info] = net->CheckNDeleteDataTradeQueryInfo(keyid);
  if (!found || !info) return Error::Text("invalid ticket");
  const network::NodeID id = net->GetID();
  print(clog::CL_CoreScript, clog::L_NORMAL_INFO,
        "RDT: N[%.2x] T[%d] : RequestDataTrade : reqDataType = %d, reqHash = %.2x, trader = %.2x\n", id, info->Tag,
        reqDataType, reqHash, trader);
  if (!dtIsLocalAccount(*this, trader)) return Error::Text("target is not in my shard");
  if (reqDataType != types::DT_SUMMARY) {
    print(clog::CL_CoreScript, clog::L_MINOR_INFO,
          "RDT: N[%.2x] T[%d] : ERROR : RequestDataTrade : invalid request data type (%d)\n", id, info->Tag,
          reqDataType);
    return Error::Text("invalid request data type");
  }
  auto [provide, accept] = GenCoreScriptForDataTrade(types::DT_SUMMARY);
  std::vector<types::BinData> args(1);
  args[0].assign(reqHash.begin(), reqHash.end());
  if (!callback) return Error::Text("no data-trade proposer");
  // The proposal has to come first because the request must name its height. If it fails, nothing
  // is recorded and nothing is sent to the trader.
  auto [height, err] = callback(trader, args, provide ? *provide : types::Bytes{}, accept ? *accept : types::Bytes{});
  if (err) return err;
  msgRequestDataTrade req;
  req.tag = info->Tag;
  req.shard = GetLocalShard();
  req.requester = requester;
  req.reqDataType = types::DT_SUMMARY;
  req.reqHash = reqHash;
  req.reward = reward;
  req.height = height;
  // Recorded before the answer goes out, so that the receiver entry is in place by the time the
  // trader can act. onReceive is moved away and must not be used below.
  if (!net->PushDataTradeRecvInfo(trader, requester, height, reqHash, types::DT_SUMMARY, std::move(onReceive))) {
    print(clog::CL_CoreScript, clog::L_MINOR_INFO, "RDT: N[%.2x] T[%d] : RequestDataTrade : cannot push dataTradeRecvInfo\n",
          id, info->Tag);
    return Error::Text("cannot push dataTradeRecvInfo");
  }
  // Goes out on the stored key of the trader's reply and so arrives in the handler that
  // onReceiveQueryDataTrade gave to SendReply.
  return net->SendAnswer(info->ReplyKey, &req);
}

// ---- the trader ----

Error LocalContext::onReceiveQueryDataTrade(const ReplyKey& key, const PeerRef&, ByteView payload) {
  if (!node) return cerrors::New(cerrors::E_NoContext);
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return cerrors::New(cerrors::E_NoContext);
  const network::NodeID id = net->GetID();
  // Held by shared pointer because the hash check and the handler of the later request still need
  // the query after this call has returned.
  auto q = std::make_shared<msgQueryDataTrade>();
  types::BytesReader r(payload);
  if (Error err = q->Unmarshal(r)) {
    print(clog::CL_CoreScript, clog::L_MAJOR_INFO, "RDT: N[%.2x] : ERROR : onReceiveQueryDataTrade : cannot unmarshal() : %s\n",
          id, err.text());
    return skipReply(key, err);
  }
  print(clog::CL_CoreScript, clog::L_NORMAL_INFO,
        "RDT: N[%.2x] T[%d] : onReceiveQueryDataTrade : reqDataType = %d, reqHash = %.2x\n", id, q->tag,
        q->reqDataType, q->reqHash);
  // A query for another shard is no failure; it is declined with an empty error.
  if (q->shard != net->GetLocalShard()) return skipReply(key, Error{});
  if (q->reqDataType != types::DT_SUMMARY) {
    print(clog::CL_CoreScript, clog::L_MINOR_INFO,
          "RDT: N[%.2x] T[%d] : ERROR : onReceiveQueryDataTrade : invalid request data type (%d)\n", id, q->tag,
          q->reqDataType);
    return skipReply(key, Error::Text("invalid request data type"));
  }
  // The hook decides when it is set. Otherwise the node claims the data when a draw from 0 to 7
  // gives 0, about one query in eight.
  const bool hasData = dataTradeHasData ? dataTradeHasData() : crypto::grand::Rand.Intn(8) == 0;
  if (!hasData) return skipReply(key, Error{});
  const types::DataTradeSummary summary = dtTestSummary();
  // The summary's request hash must be the query's: its error, or a
  // difference, declines.
  auto checkHash = [this, id, q]() -> Error {
    // Builds the summary afresh on each run, since the check runs twice: before the reply, and
    // again when the request arrives.
    const types::DataTradeSummary s = dtTestSummary();
    Result<Digest> h = s.MakeReqHash();
    if (!h.ok()) {
      print(clog::CL_CoreScript, clog::L_MINOR_INFO,
            "RDT: N[%.2x] T[%d] : ERROR : onReceiveQueryDataTrade : cannot make reqHash\n", id, q->tag);
      return h.error();
    }
    if (*h != q->reqHash) {
      print(clog::CL_CoreScript, clog::L_MINOR_INFO,
            "RDT: N[%.2x] T[%d] : ERROR : onReceiveQueryDataTrade : cannot make same reqHash\n", id, q->tag);
      return Error::Text("cannot make same reqHash");
    }
    return {};
  };
  if (Error err = checkHash()) return skipReply(key, err);
  // The digest of this proof must equal the request hash, or the precheck on the way and the
  // requester both turn the reply down.
  Result<Digest> proof = summary.MakeProof();
  if (!proof.ok()) return skipReply(key, proof.error());
  const std::optional<Address> host = node->GetHost();
  msgReplyDataTrade reply;
  reply.tag = q->tag;
  reply.reqDataType = q->reqDataType;
  reply.reqHash = q->reqHash;
  reply.proof = *proof;
  reply.trader = host ? *host : Address{};
  const std::weak_ptr<LocalContext*> w = LifeToken();
  // The handler passed here waits for the requester's answer, so the second half of the trader's
  // work happens in a later call.
  return net->SendReply(
      key, &reply,
      [w, q, id, checkHash](const ReplyKey&, const PeerRef&, ByteView data, WaitEvent) -> Error {
        return WithLocalContext(w, "onReceiveQueryDataTrade request", [&](LocalContext& c) -> Error {
          msgRequestDataTrade req;
          types::BytesReader rr(data);
          if (Error err = req.Unmarshal(rr)) {
            c.print(clog::CL_CoreScript, clog::L_MAJOR_INFO,
                    "RDT: N[%.2x] T[%d] : ERROR : onReceiveQueryDataTrade - onReceive : cannot unmarshal() : %s\n", id,
                    q->tag, err.text());
            return err;
          }
          // The request must repeat the terms of the query this node replied to. With a reward of
          // 700 in the query and 701 in the request, the trade ends here and no data is recorded.
          if (req.requester != q->requester || req.reqDataType != q->reqDataType || req.reqHash != q->reqHash ||
              !(req.reward == q->reward)) {
            c.print(clog::CL_CoreScript, clog::L_MAJOR_INFO,
                    "RDT: N[%.2x] T[%d] : ERROR : onReceiveQueryDataTrade - onReceive : request detail mismatch\n", id,
                    q->tag);
            return Error::Text("request detail mismatch");
          }
          if (Error err = checkHash()) return err;
          Result<types::Bytes> d = dtTestSummary().MakeData();
          if (!d.ok()) {
            c.print(clog::CL_CoreScript, clog::L_MINOR_INFO,
                    "RDT: N[%.2x] T[%d] : ERROR : onReceiveQueryDataTrade : cannot make data\n", id, q->tag);
            return d.error();
          }
          network::NetFacade* n = c.node->GetNetFacade();
          // Filed under the requester and the height from the request, the pair by which
          // CheckDataTradeReplyInfo finds the data and the reward again.
          if (n) (void)n->PushDataTradeReplyInfo(req.requester, req.height, req.reward, req.reqDataType, *d);
          return Error{};
        });
      },
      nullptr);
}

}  // namespace qc::node::localproc
