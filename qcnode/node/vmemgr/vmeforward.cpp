// Registration of the manager's messages, forwarding to the contract runners,
// the engine queries served by local engines and contract account
// information.
#include <algorithm>

#include "node/vmemgr/vmemgr.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::vmemgr {

namespace {

// There are two ways to be gone: the shared holder no longer exists, or it exists but holds null.
// The returned pointer keeps nothing alive, so callers use it at once and do not store it.
VmEngineManager* vmeAlive(const std::weak_ptr<VmEngineManager*>& w, const char* what) {
  if (auto p = w.lock(); p && *p) return *p;
  util::clog::Printf(util::clog::CL_Contract, util::clog::L_MINOR_INFO, false, "%s: VM engine manager is gone\n",
                     what);
  return nullptr;
}

// Turns a message into plain bytes, so that it can travel inside a forwardBQ and be sent on by a
// member without being decoded.
Result<types::Bytes> vmeMarshalBytes(const network::IMarshal* payload) {
  types::Buffer b;
  if (Error err = payload->Marshal(b)) return err;
  return b.Take();
}

// One relayed query at a forwarding member: answers and return queries of
// the runners go back to rkey.
struct forwardRA : std::enable_shared_from_this<forwardRA> {
  forwardRA(network::NetFacade* net, network::ReplyKey rkey) : net(net), rkey(std::move(rkey)) {}
  network::NetFacade* net;
  network::ReplyKey rkey;

  // The callbacks own this object through shared_from_this and keep it alive after the handler has
  // returned, so it must be created by make_shared. The net pointer is not owned and has to stay
  // valid as long as the callbacks do.
  network::FnOnReturn OnReturn() {
    return [self = shared_from_this()](const network::ReplyKey& key, const network::PeerRef&, types::ByteView payload,
                                       network::WaitEvent) -> Error {
      network::MarshalWrapper w(types::Bytes(payload.begin(), payload.end()));
      // Without a key the payload is a final answer and goes straight to the asker. With a key the
      // runner expects a reply: the payload goes out as a return query, and a new forwardRA bound
      // to the runner's key carries the asker's response back. Each further exchange adds one more
      // link with the direction reversed.
      if (!key.Key) return self->net->SendAnswer(self->rkey, &w);
      auto next = std::make_shared<forwardRA>(self->net, key);
      return self->net->SendReply(self->rkey, &w, next->OnReturn(), next->OnExpire());
    };
  }
  network::FnOnExpire OnExpire() {
    // When the wait runs out, the asker's query is closed through SkipReply with an empty error.
    return [self = shared_from_this()](int, int, network::WaitEvent) { (void)self->net->SkipReply(self->rkey, {}); };
  }
};

}  // namespace

void VmEngineManager::registerMessages(network::NetFacade* net) {
  // The handlers hold this weak pointer instead of this, since the facade may keep them longer
  // than the manager lives. Each looks the manager up anew when it is called.
  const std::weak_ptr<VmEngineManager*> w = life_;
  auto precheck = [w](const network::Message& m, int offset, const network::PrecheckInfo& info) {
    VmEngineManager* mgr = vmeAlive(w, "forward pre-check");
    // With the manager gone the check refuses the message, as nobody is left to judge it.
    return mgr ? mgr->precheckMsgForwardBQToVMM(m, offset, info) : false;
  };
  // Binds a member function that needs only the payload to a message id. The name is captured as a
  // bare pointer, so its text has to outlive the handler.
  auto message = [&](uint16_t id, bool callSelf, Error (VmEngineManager::*fn)(types::ByteView)) {
    const char* name = network::ListedMsgName(id);
    net->SetMessageHandler(id, 0, callSelf, false, [w, fn, name](const network::MessagePtr& m) -> Error {
      VmEngineManager* mgr = vmeAlive(w, name);
      return mgr ? (mgr->*fn)(m->Data.View()) : Error{};
    });
  };
  // The forwarding wrapper and the carried broadcast are registered with callSelf false; the other
  // messages bound through this helper use true.
  message(MSG_FORWARD_BROADCAST_TO_VMM, false,
          &VmEngineManager::onReceiveForwardBroadcastToVMM);
  net->SetMessagePropagatePrechecker(MSG_FORWARD_BROADCAST_TO_VMM, precheck);
  // One handler serves forwarded queries and surveys alike, because the id of the inner message
  // travels in the body and the outer kind is not needed to pass it on.
  auto forwardQuery = [w](const network::ReplyKey& key, const network::PeerRef&, types::ByteView body) -> Error {
    VmEngineManager* mgr = vmeAlive(w, "forwarded query");
    return mgr ? mgr->onReceiveForwardQueryToVMM(key, body) : Error{};
  };
  net->SetQueryHandler(MSG_FORWARD_QUERY_TO_VMM, 30 * types::TimeSecond, 0, false, nullptr, precheck, forwardQuery);
  net->SetPowSurveyHandler(MSG_FORWARD_SURVEY_TO_VMM, 30 * types::TimeSecond, 0, false, nullptr, 0, 0, 0, precheck,
                           forwardQuery);
  message(MSG_CARRY_VME_BROADCAST, false, &VmEngineManager::OnReceiveCarryVmBroadcast);
  message(MSG_NOTIFY_CONTRACT_CALL_FAIL_REASON, true,
          &VmEngineManager::onReceiveNotifyContractCallFailReason);
  message(MSG_NOTIFY_VMEBLOCK_PROOF, true,
          &VmEngineManager::onReceiveNotifyVmEngineBlockProof);
  message(MSG_NOTIFY_VME_PREVIEW_RESULTS, true,
          &VmEngineManager::onReceiveNotifyVmePreviewResults);
  message(MSG_PROPAGATE_VMEBLOCK_WITH_VTX, true,
          &VmEngineManager::onReceivePropagateVmeBlockWithVtx);
  message(MSG_NOTIFY_CONTRACT_EXEC_TX, true,
          &VmEngineManager::onReceiveNotifyContractExecTx);
  message(MSG_NOTIFY_CONTRACT_REVOKE_TX, true,
          &VmEngineManager::onReceiveNotifyContractRevokeTx);
  message(MSG_PROPAGATE_UNCONFIRMED_CONTRACT_TXS, true,
          &VmEngineManager::onReceivePropagateUnconfirmedContractTxs);
  net->SetQueryHandler(MSG_REQUEST_CONTRACT_ACCOUNT_INFO, 15 * types::TimeSecond, 0, false, nullptr, nullptr,
                       [w](const network::ReplyKey& key, const network::PeerRef&, types::ByteView body) -> Error {
                         VmEngineManager* mgr = vmeAlive(w, "contract account information");
                         return mgr ? mgr->onReceiveRequestContractAccountInfo(key, body) : Error{};
                       });
  // The body is ignored because the request carries none: its sender marshals an empty message.
  net->SetPowSurveyHandler(MSG_REQUEST_INPROGRESS_VME_RESULTS, 20 * types::TimeSecond, 0, false, nullptr, 0, 0, 0,
                           nullptr, [w](const network::ReplyKey& key, const network::PeerRef&, types::ByteView) -> Error {
                             VmEngineManager* mgr = vmeAlive(w, "in-progress results");
                             return mgr ? mgr->onReceiveRequestInProgressVmeResults(key) : Error{};
                           });
}

// Copies no more bytes than fit and leaves the rest zero: an id of 20 bytes in a ticket of 32
// would end in 12 zero bytes. chContext must be set before this is called.
network::TicketID VmEngineManager::channelTicket() const {
  network::TicketID t{};
  const types::Bytes b = chContext->GetTicketId();
  std::copy_n(b.begin(), std::min(b.size(), t.size()), t.begin());
  return t;
}

// ---------------------------------------------------------------------------
// Forwarding

Error VmEngineManager::BroadcastToContractRunners(network::MsgType id, const network::IMarshal* payload) {
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return util::cerrors::New(util::cerrors::E_NoChannel);
  // Three cases follow. A node with an engine is a runner itself and must also reach its own
  // handler. A node outside the channel wraps the message for a member to pass on. A member
  // without an engine sends to the channel directly.
  if (HasVmEngine()) {
    // The flag is meant for the next send, so nothing else may be sent between this call and the
    // broadcast.
    net->SetForceSelfCallForNextBQ();
    return net->BroadcastByTicketIM(channelTicket(), id, payload);
  }
  if (!IsChannelMember()) {
    auto body = vmeMarshalBytes(payload);
    if (!body.ok()) return body.error();
    forwardBQ f;
    f.id = id;
    f.message = std::move(*body);
    MarshalRef<forwardBQ> out(f);
    return net->BroadcastIM(MSG_FORWARD_BROADCAST_TO_VMM, &out);
  }
  return net->BroadcastByTicketIM(channelTicket(), id, payload);
}

Error VmEngineManager::SendQueryToContractRunners(network::MsgType id, const network::IMarshal* payload,
                                                  network::FnOnReturn onReturn, network::FnOnExpire onExpire) {
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return util::cerrors::New(util::cerrors::E_NoChannel);
  if (HasVmEngine()) {
    net->SetForceSelfCallForNextBQ();
    return net->SendQueryByTicket(channelTicket(), id, payload, std::move(onReturn), std::move(onExpire));
  }
  if (!IsChannelMember()) {
    auto body = vmeMarshalBytes(payload);
    if (!body.ok()) return body.error();
    forwardBQ f;
    f.id = id;
    f.message = std::move(*body);
    MarshalRef<forwardBQ> out(f);
    // The outer message must be of the same kind as the inner one, survey in survey and query in
    // query, so the choice follows the inner id.
    const network::MsgType outer = net->IsSurvey(id) ? MSG_FORWARD_SURVEY_TO_VMM : MSG_FORWARD_QUERY_TO_VMM;
    // The caller's callbacks go to the outer query unchanged. The relaying member passes the
    // runners' payloads back byte for byte, so onReturn reads the same content as on the direct
    // path.
    return net->SendQuery(outer, &out, std::move(onReturn), std::move(onExpire));
  }
  return net->SendQueryByTicket(channelTicket(), id, payload, std::move(onReturn), std::move(onExpire));
}

std::shared_ptr<network::protocol::protocoldef::ISendQRA> VmEngineManager::GetQueryDestToVMM() {
  // The returned object works through this manager, which therefore has to outlive it.
  return std::make_shared<queryToContractRunner>(this);
}

Error queryToContractRunner::SendAnswer(const network::ReplyKey& key, const network::IMarshal* msg) {
  network::NetFacade* net = n->node->GetNetFacade();
  return net ? net->SendAnswer(key, msg) : util::cerrors::New(util::cerrors::E_NoChannel);
}

Error queryToContractRunner::SendQuery(network::MsgType id, const network::IMarshal* msg,
                                       network::FnOnReturn onReturn, network::FnOnExpire onExpire) {
  // Needs no facade check of its own, since the manager's method tests for the facade and picks
  // the direct or the forwarded way.
  return n->SendQueryToContractRunners(id, msg, std::move(onReturn), std::move(onExpire));
}

Error queryToContractRunner::SendReply(const network::ReplyKey& key, const network::IMarshal* msg,
                                       network::FnOnReturn onReturn, network::FnOnExpire onExpire) {
  network::NetFacade* net = n->node->GetNetFacade();
  if (!net) return util::cerrors::New(util::cerrors::E_NoChannel);
  // The interface passes no message id for a reply, so the id is taken from the key being
  // answered.
  return net->SendReturnQuery(key, key.ID, msg, std::move(onReturn), std::move(onExpire));
}

Error queryToContractRunner::SkipReply(const network::ReplyKey& key, Error err) {
  network::NetFacade* net = n->node->GetNetFacade();
  return net ? net->SkipReply(key, std::move(err)) : util::cerrors::New(util::cerrors::E_NoChannel);
}

bool VmEngineManager::precheckMsgForwardBQToVMM(const network::Message& m, int offset,
                                                const network::PrecheckInfo& info) {
  const uint8_t proto = m.GetProtocol();
  // The forwardBQ check applies to protocols 1 and 2 only; messages of other protocols pass
  // unread.
  if (proto != 1 && proto != 2) return true;
  const types::ByteView all = m.Data.View();
  // An offset past the end would make subspan undefined, so it is tested first. An offset equal to
  // the size is allowed and gives an empty view, which is left to the read below.
  if (offset < 0 || static_cast<size_t>(offset) > all.size()) return false;
  types::BytesReader r(all.subspan(static_cast<size_t>(offset)));
  forwardBQ f;
  // A body that does not read as a forwardBQ is refused here, before the node passes it on.
  if (f.Read(r)) return false;
  // A member consumes the message instead of passing it on. A refused query
  // still reaches this node's handler, a refused broadcast does not (the
  // facade drops it): a member lets a broadcast pass so that it gets it.
  if (proto == 1) return true;
  // For a query the result depends on membership alone: a member stops it here and answers through
  // its handler, another node lets it travel on.
  return !info.VmmMember;
}

Error VmEngineManager::onReceiveForwardBroadcastToVMM(types::ByteView payload) {
  // A node outside the channel cannot pass the message to the runners, so its handler does
  // nothing.
  if (!IsChannelMember()) return {};
  forwardBQ f;
  types::BytesReader r(payload);
  if (Error err = f.Read(r)) return err;
  // The inner id is chosen by the sender, so it is checked against the forwardable ids before the
  // message goes out under this member's ticket.
  if (!IsForwardableMsgId(f.id)) return Error::Text(util::strfmt::Sprintf("message %d is not forwarded to the runners", f.id));
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return {};
  // If this member runs an engine, it is one of the addressees and has to handle the inner message
  // itself as well.
  if (HasVmEngine()) net->SetForceSelfCallForNextBQ();
  network::MarshalWrapper inner(std::move(f.message));
  return net->BroadcastByTicketIM(channelTicket(), f.id, &inner);
}

Error VmEngineManager::onReceiveForwardQueryToVMM(const network::ReplyKey& key, types::ByteView payload) {
  if (!IsChannelMember()) return {};
  forwardBQ f;
  types::BytesReader r(payload);
  if (Error err = f.Read(r)) return err;
  if (!IsForwardableMsgId(f.id)) return Error::Text(util::strfmt::Sprintf("query %d is not forwarded to the runners", f.id));
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return {};
  if (HasVmEngine()) net->SetForceSelfCallForNextBQ();
  // After this function returns, only the two callbacks hold this object. It remembers the asker's
  // key, to which the runners' answers are sent back.
  auto ra = std::make_shared<forwardRA>(net, key);
  network::MarshalWrapper inner(std::move(f.message));
  return net->SendQueryByTicket(channelTicket(), f.id, &inner, ra->OnReturn(), ra->OnExpire());
}

// ---------------------------------------------------------------------------
// Engine queries

std::pair<std::optional<types::Bytes>, Error> VmEngineManager::ViewContract(const Address& contract,
                                                                            const Address& sender,
                                                                            const types::Bytes& callFunc,
                                                                            const types::Bytes& arg) {
  // The engine that runs the contract answers for it: the engine its code
  // names on the local ledger (or in the account cache). The others, asked
  // after it in turn, answer only for accounts of their own.
  std::optional<Address> runner;
  if (contract.GetClass() == types::AccountClass_Contract) {
    // The cache is tried before the ledger. If neither knows the contract, runner stays empty and
    // the local engines are simply asked in map order.
    if (const VmIdInfo* c = cachedAccInfo(contract)) {
      runner = c->VmId;
    } else if (IVmLedger* l = node ? node->GetLocalLedger() : nullptr) {
      if (auto code = l->GetContractCode(contract); code.ok()) runner = code->first;
    }
  }
  if (runner) {
    auto it = localVmeMap.find(*runner);
    if (it != localVmeMap.end()) {
      auto [ret, err] = it->second->ViewContract(contract, sender, callFunc, arg);
      // A value or an error both count as an answer and end the search. Only an empty result
      // without an error lets the next engine be asked.
      if (ret || err) return {std::move(ret), err};
    }
  }
  for (auto& [id, e] : localVmeMap) {
    // The runner has already been asked above and gave nothing, so it is not asked twice.
    if (runner && id == *runner) continue;
    auto [ret, err] = e->ViewContract(contract, sender, callFunc, arg);
    if (ret || err) return {std::move(ret), err};
  }
  return {std::nullopt, {}};
}

std::pair<std::optional<types::Bytes>, Error> VmEngineManager::GetContractLog(const Address& contract,
                                                                              const types::Digest& hash,
                                                                              uint64_t fromRound, uint64_t toRound) {
  // No value together with no error tells the caller that there is no local engine, unlike a
  // failed lookup, which comes back with its error.
  if (localVmeMap.empty()) return {std::nullopt, {}};
  auto r = localVmeMap.begin()->second->GetContractLog(contract, hash, fromRound, toRound);
  if (!r.ok()) return {std::nullopt, r.error()};
  return {std::move(*r), {}};
}

std::pair<std::optional<types::Bytes>, Error> VmEngineManager::RequestVmeRpc(const Address& vmId,
                                                                             const types::Bytes& msg) {
  for (auto& [id, e] : localVmeMap) {
    // A default address matches any engine, so the first one in the map answers; otherwise only
    // the named one does. The first match is final: its error is returned and no other engine is
    // tried.
    if (vmId != Address{} && id != vmId) continue;
    auto r = e->RequestVmeRpc(msg);
    if (!r.ok()) return {std::nullopt, r.error()};
    return {std::move(*r), {}};
  }
  return {std::nullopt, {}};
}

// ---------------------------------------------------------------------------
// Contract account information

void VmEngineManager::cacheAccInfo(const Address& addr, const VmIdInfo& info) {
  const RoundNum round = node->GetRound();
  // Only a new address needs room. Refreshing a known one does not grow the map, so nothing is
  // dropped for it.
  if (contractAccInfoCache.size() >= VmeAccInfoCacheMax && !contractAccInfoCache.count(addr)) {
    // Drop the aged entries; when none is aged, the oldest one.
    for (auto it = contractAccInfoCache.begin(); it != contractAccInfoCache.end();) {
      // The age is an unsigned difference: stored in round 100 and read in round 120 it is 20. A
      // stored round ahead of the current one wraps to a huge value and so counts as aged.
      if (static_cast<uint32_t>(round) - static_cast<uint32_t>(it->second.round) > VmeAccInfoCacheMaxAgeRounds) {
        it = contractAccInfoCache.erase(it);
      } else {
        ++it;
      }
    }
    if (contractAccInfoCache.size() >= VmeAccInfoCacheMax) {
      auto oldest = std::min_element(contractAccInfoCache.begin(), contractAccInfoCache.end(),
                                     [](const auto& a, const auto& b) { return a.second.round < b.second.round; });
      contractAccInfoCache.erase(oldest);
    }
  }
  contractAccInfoCache[addr] = accInfoEntry{info, round};
}

// The pointer leads into the cache and holds only until that entry is erased or overwritten, so a
// caller must copy the data before running code that may change the cache. An aged entry is erased
// during the lookup and reported as missing.
const VmIdInfo* VmEngineManager::cachedAccInfo(const Address& addr) {
  auto it = contractAccInfoCache.find(addr);
  if (it == contractAccInfoCache.end()) return nullptr;
  const RoundNum round = node->GetRound();
  if (static_cast<uint32_t>(round) - static_cast<uint32_t>(it->second.round) > VmeAccInfoCacheMaxAgeRounds) {
    contractAccInfoCache.erase(it);
    return nullptr;
  }
  return &it->second.info;
}

// Tries the cache first, then the local ledger if this shard is the account's home, and otherwise
// asks the home shard. The callbacks may therefore run before this returns or much later. The
// pointers they get are good only during the call.
Error VmEngineManager::RequestContractAccountInfo(const Address& addr, FnAccInfoResult onResult,
                                                  std::function<void()> onExpire) {
  if (!onResult) onResult = [](const Address*, const std::string&, const Address*) {};
  if (!onExpire) onExpire = [] {};
  const types::AccountClass cls = addr.GetClass();
  if (cls != types::AccountClass_VmEngine && cls != types::AccountClass_Contract) {
    // Other account classes have no engine. That is a definite result, so it is reported through
    // onResult with nulls and not as an expiry, which would make callers try again.
    onResult(nullptr, {}, nullptr);
    return {};
  }
  if (const VmIdInfo* c = cachedAccInfo(addr)) {
    // The entry is copied because the callback may change the cache and leave the pointer
    // dangling.
    const VmIdInfo info = *c;
    onResult(&info.VmId, info.SysType, info.Creator == Address{} ? nullptr : &info.Creator);
    return {};
  }
  IVmLedger* l = node->GetLocalLedger();
  IVmWorld* world = node->GetWorldInfo();
  if (!world) return util::cerrors::New(util::cerrors::E_NoContext);
  const types::ShardNum home = world->CalculateHomeShard(addr);
  if (!l || home != l->GetShard()) {
    network::NetFacade* net = node->GetNetFacade();
    if (!net) return util::cerrors::New(util::cerrors::E_NoChannel);
    auto waiting = accInfoInFlight.find(addr);
    // A request for this address is already under way, so the caller joins its list and shares the
    // answer without sending a second query.
    if (waiting != accInfoInFlight.end()) {
      waiting->second.push_back({std::move(onResult), std::move(onExpire)});
      return {};
    }
    // The limit counts addresses, not waiting callers. When it is reached the request is reported
    // as expired at once, so a caller with a trial count treats it like an unanswered one.
    if (accInfoInFlight.size() >= VmeAccInfoMaxInFlight) {
      onExpire();
      return {};
    }
    msgRequestContractAccountInfo req;
    req.addr = addr;
    MarshalRef<msgRequestContractAccountInfo> out(req);
    // The waiter is entered before the query is sent, so that an answer arriving during the send
    // already finds it.
    accInfoInFlight[addr].push_back({std::move(onResult), std::move(onExpire)});
    const std::weak_ptr<VmEngineManager*> w = life_;
    // Takes the list out and erases the entry before any waiter is called. A waiter may thus ask
    // for the same address again, and a second answer finds nobody left, so each waiter is served
    // once.
    auto takeWaiters = [w, addr]() {
      std::vector<accInfoWaiter> list;
      auto p = w.lock();
      if (!p || !*p) return list;
      auto it = (*p)->accInfoInFlight.find(addr);
      if (it == (*p)->accInfoInFlight.end()) return list;
      list = std::move(it->second);
      (*p)->accInfoInFlight.erase(it);
      return list;
    };
    // An answer of another shard carries no proof: it is handed on but
    // never cached.
    Error err = net->SendQueryToShard(
        home, MSG_REQUEST_CONTRACT_ACCOUNT_INFO, &out,
        [takeWaiters](const network::ReplyKey&, const network::PeerRef&, types::ByteView payload,
                      network::WaitEvent) -> Error {
          msgReplyContractAccountInfo ans;
          types::BytesReader r(payload);
          // An unreadable answer returns before the waiters are taken, which leaves them for
          // another answer.
          if (Error err = ans.Read(r)) return err;
          const std::string sysType(ans.sysType.begin(), ans.sysType.end());
          for (auto& wt : takeWaiters())
            if (wt.onResult) wt.onResult(&ans.vmId, sysType, ans.creator == Address{} ? nullptr : &ans.creator);
          return {};
        },
        [takeWaiters](int answers, int, network::WaitEvent) {
          if (answers != 0) return;
          for (auto& wt : takeWaiters())
            if (wt.onExpire) wt.onExpire();
        });
    // Without this the entry would stay behind, and later callers for the address would join a
    // query that was not sent.
    if (err) accInfoInFlight.erase(addr);
    return err;
  }
  if (cls == types::AccountClass_VmEngine) {
    auto [sysType, err] = l->GetVmEngineType(addr);
    // A failed ledger lookup is reported as an expiry and not as an error, so callers handle it
    // like a missing answer.
    if (err) {
      onExpire();
      return {};
    }
    auto [creator, err2] = l->GetVmEngineCreator(addr);
    if (err2) {
      onExpire();
      return {};
    }
    // Only what the local ledger gave is stored here and for contracts below. checkBlockSigner
    // depends on this when it accepts a creator from the cache.
    cacheAccInfo(addr, VmIdInfo{addr, sysType, creator});
    onResult(&addr, sysType, creator == Address{} ? nullptr : &creator);
    return {};
  }
  auto code = l->GetContractCode(addr);
  if (!code.ok()) {
    onExpire();
    return {};
  }
  // Contracts are stored with a default creator, which a later cache hit turns back into null.
  // Callers thus see the same result from the cache as from the ledger.
  cacheAccInfo(addr, VmIdInfo{code->first, code->second, Address{}});
  onResult(&code->first, code->second, nullptr);
  return {};
}

Error VmEngineManager::onReceiveRequestContractAccountInfo(const network::ReplyKey& key, types::ByteView payload) {
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return {};
  msgRequestContractAccountInfo req;
  types::BytesReader r(payload);
  if (Error err = req.Read(r)) return net->SkipReply(key, err);
  IVmLedger* l = node->GetLocalLedger();
  // The answer comes from this node's own ledger only. Whatever it cannot supply is skipped
  // instead of being answered with empty fields, which the asker could not tell from real ones.
  if (!l) return net->SkipReply(key, {});
  msgReplyContractAccountInfo ans;
  if (req.addr.GetClass() == types::AccountClass_VmEngine) {
    auto [sysType, err] = l->GetVmEngineType(req.addr);
    auto [creator, err2] = l->GetVmEngineCreator(req.addr);
    if (err || err2) return net->SkipReply(key, {});
    ans.vmId = req.addr;
    ans.sysType = types::BinData(types::Bytes(sysType.begin(), sysType.end()));
    ans.creator = creator;
  } else {
    // For a contract ans.creator keeps its default value, which the asker passes to its callbacks
    // as null.
    auto code = l->GetContractCode(req.addr);
    if (!code.ok()) return net->SkipReply(key, {});
    ans.vmId = code->first;
    ans.sysType = types::BinData(types::Bytes(code->second.begin(), code->second.end()));
  }
  MarshalRef<msgReplyContractAccountInfo> out(ans);
  return net->SendAnswer(key, &out);
}

// A create transaction names the engine itself and is answered at once, while a call names only
// the contract, whose engine must be looked up and may arrive later. Anything else, a null
// transaction included, yields onResult with null.
void VmEngineManager::getVmIdFromTx(const types::TxPtr& tx, std::function<void(const Address*)> onResult,
                                    std::function<void()> onExpire) {
  if (!onResult) onResult = [](const Address*) {};
  if (!onExpire) onExpire = [] {};
  if (!tx) {
    onResult(nullptr);
    return;
  }
  switch (tx->Type) {
    case types::TX_CREATE_CONTRACT:
    case types::TX_CREATE_CONTRACT_FEE: {
      auto [vmId, sysType, code] = types::GetContractCodeFromTx(tx.get());
      if (vmId) {
        const Address id = *vmId;
        onResult(&id);
        return;
      }
      break;
    }
    case types::TX_CALL_CONTRACT:
    case types::TX_CALL_CONTRACT_FEE: {
      if (const Address* target = types::GetTargetFromTx(tx.get())) {
        Error err = RequestContractAccountInfo(
            *target, [onResult](const Address* vmId, const std::string&, const Address*) { onResult(vmId); },
            onExpire);
        // The early error returns of the lookup run no callback, so the expiry is reported from
        // here; otherwise the caller would wait for nothing.
        if (err) onExpire();
        return;
      }
      break;
    }
    default: break;
  }
  // Reached by other transaction types and by create or call transactions that name no engine or
  // target.
  onResult(nullptr);
}

}  // namespace qc::node::vmemgr
