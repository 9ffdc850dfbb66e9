// The outgoing side: propagation with its history, broadcasts, own-handler
// delivery, per-peer send queues and the large-data handshake.
#include <algorithm>
#include <cstring>

#include "network/facadestate.h"
#include "network/netfacade.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "crypto/grand/grand.h"

namespace qc::network {

namespace {

// The key a knock carries; it must equal the digest markLargeDataRecv takes of the received bytes,
// or a receiver would ask again for data it has.
MsgKey keyOf(const DataSlice& d) {
  MsgKey k{};
  d.Blake2bSum256To(k);
  return k;
}

MsgKey keyFromData(const Message& m) {
  MsgKey k{};
  const ByteView v = m.Data.View();
  std::memcpy(k.data(), v.data(), std::min(v.size(), k.size()));
  return k;
}

bool holdsShard(const Bitset& b, ShardNum s) { return s >= 0 && s < b.Size() && b.IsSetAt(s); }

// Picks k peers from l, starting at `from`, out of the next m (all the rest when m is 0 or less).
// A smaller k takes a run from a random start p and wraps round: with m = 5, k = 3 and p = 3 it
// takes places 3 and 4, then 0. A larger k takes all m and goes on behind them: m = 3 and k = 5
// give places 0 to 4. When the list runs out, fewer than k come back.
std::vector<PeerRef> subSelect(const std::vector<PeerRef>& l, size_t from, int m, int k) {
  const int len = static_cast<int>(l.size() - from);
  std::vector<PeerRef> out;
  if (k <= 0) return out;
  if (m <= 0) {
    if (len == 0) return out;
    m = len;
  }
  m = std::min(m, len);
  if (k == m) return std::vector<PeerRef>(l.begin() + from, l.begin() + from + k);
  if (m > k) {
    const int p = static_cast<int>(crypto::grand::Rand.Intn(m));
    if (p + k <= m) return std::vector<PeerRef>(l.begin() + from + p, l.begin() + from + p + k);
    out.assign(l.begin() + from + p, l.begin() + from + m);
    out.insert(out.end(), l.begin() + from, l.begin() + from + (k - (m - p)));
    return out;
  }
  out.assign(l.begin() + from, l.begin() + from + m);
  std::vector<PeerRef> more = subSelect(l, from + m, len - m, k - m);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace

msgFwdStage getPropStageFromLimit(int limit) {
  if (limit == 0) return fullForwardStage;
  return limit > 0 ? gossipStage : arrived;
}

// The first fixedPeerCount peers are taken regardless and `limit` more are drawn from the
// mainPeerCount after them: 2, 5 and 3 give places 0 and 1 and three of places 2 to 6. A limit of
// 0 adds none to the fixed ones.
std::vector<PeerRef> NetFacade::randomSelectMainPeers(std::vector<PeerRef> peers, int fixedPeerCount,
                                                      int mainPeerCount, int limit) {
  const size_t fixed = fixedPeerCount > 0 ? std::min<size_t>(fixedPeerCount, peers.size()) : 0;
  std::vector<PeerRef> out(peers.begin(), peers.begin() + fixed);
  std::vector<PeerRef> picked = subSelect(peers, fixed, mainPeerCount, limit);
  out.insert(out.end(), picked.begin(), picked.end());
  return out;
}

// Encodes only when data is empty, so callers that hold the bytes pass them on. A given sum is
// taken without comparing it with the data; the two must belong together.
bool NetFacade::generateMessageSumOnDemand(const Message& m, DataSlice& data, MsgKey& sum, const MsgKey* given) {
  if (data.IsEmpty()) {
    data = encodeMessage(m);
    if (data.IsEmpty()) return false;
  }
  sum = given ? *given : keyOf(data);
  return true;
}

// True when the message was already entered at this stage or a higher one. A negative stage
// bypasses the history, neither stopping nor recording the message.
bool NetFacade::checkPropagateMsgHistory(const MsgKey& sum, msgFwdStage stage, bool update) {
  if (stage < 0) return false;
  auto look = [&] {
    auto [v, found] = st->propagateMsgHistory.CheckData(sum, util::dupchk::UpdateNone, 0);
    return std::make_pair(v, found);
  };
  if (!update) {
    std::shared_lock g(mtxHistory);
    auto [v, found] = look();
    return found && v >= stage;
  }
  // Look-up and entry stay under one exclusive lock, so of two threads with the same new message
  // and stage just one gets false and sends it.
  std::unique_lock g(mtxHistory);
  auto [v, found] = look();
  const bool already = found && v >= stage;
  // The higher stage is kept, so a later call at a lower stage cannot open the message for sending
  // again.
  st->propagateMsgHistory.Register(sum, util::dupchk::UpdateData, found ? std::max(v, stage) : stage);
  return already;
}

// Remembers under message key plus node id that this peer was sent a knock. State 1 means an
// answer is awaited; handshakeLargeDataOk moves it to 2 when it sends the data.
void NetFacade::noteKnockSent(const MsgKey& sum, const PeerRef& peer) {
  knockKey k{};
  std::memcpy(k.data(), sum.data(), sum.size());
  const NodeID& id = GetNodeID(peer);
  std::memcpy(k.data() + sum.size(), id.data(), id.size());
  std::unique_lock g(mtxHistory);
  st->largeDataKnocks.Register(k, util::dupchk::UpdateData, 1);
}

void NetFacade::sendToGroup(const std::vector<PeerRef>& group, const DataSlice& payload, const DataSlice& data,
                            const MsgKey& sum, const PeerRef& exclude, bool immSend, std::vector<PeerRef>* pushed) {
  // A knock stands in for data only when data is large (and the knock small).
  const bool knock = payload.Len() != data.Len();
  for (const PeerRef& p : group) {
    if (p == exclude) continue;
    if (pushed) pushed->push_back(p);
    if (knock) noteKnockSent(sum, p);
    (void)netSendToPeer(p, payload, immSend);
  }
}

std::optional<MsgKey> NetFacade::propagateToPeerGroup(const std::vector<PeerRef>& group, const MessagePtr& m,
                                                      DataSlice data, const MsgKey* sum, msgFwdStage stage,
                                                      const PeerRef& exclude, bool immSend, bool whole) {
  MsgKey key{};
  if (!m || !generateMessageSumOnDemand(*m, data, key, sum)) return std::nullopt;
  // A group of one gets the data itself; a larger one gets a knock when the data is over the
  // direct limit, unless `whole` asks for the full body.
  const DataSlice payload = group.size() > 1 && !whole ? makeHandshakeMessageFor(data, key) : data;
  if (checkPropagateMsgHistory(key, stage, true)) return std::nullopt;
  sendToGroup(group, payload, data, key, exclude, immSend, nullptr);
  return key;
}

std::pair<bool, std::vector<MsgKey>> NetFacade::propagateToPeers(const MessagePtr& m, DataSlice data,
                                                                 const MsgKey* sum, int limit, msgFwdStage stage,
                                                                 const PeerRef& exclude, bool immSend,
                                                                 bool retSentDataKeys, bool whole) {
  std::pair<bool, std::vector<MsgKey>> out{false, {}};
  MsgKey key{};
  if (!m || !generateMessageSumOnDemand(*m, data, key, sum)) return out;
  routeMessageToward(false, m, limit, exclude, [&](const MessagePtr&, const std::vector<PeerRef>& group) {
    auto k = propagateToPeerGroup(group, m, data, &key, stage, nullptr, immSend, whole);
    if (!k) return;
    out.first = true;
    if (retSentDataKeys) out.second.push_back(*k);
  });
  return out;
}

std::pair<bool, std::vector<MsgKey>> NetFacade::gossipPropagateToPeers(const MessagePtr& m, DataSlice data,
                                                                       const MsgKey* sum, int limit,
                                                                       msgFwdStage stage, const PeerRef& exclude,
                                                                       bool immSend, bool retSentDataKeys,
                                                                       bool usePullGossip, bool whole) {
  if (!m) return {false, {}};
  // Pull gossip is used when the message has no destination or this node's shard is among its
  // destinations; other messages go out by propagateToPeers alone.
  if (usePullGossip && (!m->HasDest() || holdsShard(m->ref, GetLocalShard()))) {
    MsgKey key{};
    if (!generateMessageSumOnDemand(*m, data, key, sum)) return {false, {}};
    if (limit != 0) {
      std::pair<bool, std::vector<MsgKey>> out{false, {}};
      std::vector<PeerRef> pushed;
      routeMessageToward(false, m, limit, exclude, [&](const MessagePtr&, const std::vector<PeerRef>& group) {
        auto k = propagateToPeerGroup(group, m, data, &key, stage, nullptr, immSend, whole);
        pushed.insert(pushed.end(), group.begin(), group.end());
        if (!k) return;
        out.first = true;
        if (retSentDataKeys) out.second.push_back(*k);
      });
      if (exclude) pushed.push_back(exclude);
      st->gossipHandler.sendNotify(false, *m, key, PROTOCOL_PULL_PMSG, pushed);
      return out;
    }
    st->gossipHandler.sendNotify(true, *m, key, PROTOCOL_PULL_PMSG, {});
    return propagateToPeers(m, data, &key, 0, stage, exclude, immSend, retSentDataKeys, whole);
  }
  // Here the limit does not reach the fan-out: 0 is passed on, while the stage the caller chose
  // still goes into the history.
  return propagateToPeers(m, std::move(data), sum, 0, stage, exclude, immSend, retSentDataKeys, whole);
}

bool NetFacade::Propagate(const PeerRef& source, const MessagePtr& m, int limit, bool usePullGossip) {
  return gossipPropagateToPeers(m, DataSlice(), nullptr, limit, getPropStageFromLimit(limit), source, false, false,
                                usePullGossip)
      .first;
}

bool NetFacade::PropagateWhole(const MessagePtr& m, bool usePullGossip) {
  return gossipPropagateToPeers(m, DataSlice(), nullptr, 0, fullForwardStage, nullptr, false, false, usePullGossip,
                                true)
      .first;
}

// Stage -1 keeps these messages out of the history, so sending the same one twice sends it twice.
// False covers a null message, failed addressing, failed encoding and no group to send to.
bool NetFacade::SendToPeers(const MessagePtr& m) {
  if (!m) return false;
  if (m->SetProtocolTo(m->GetProtocol(), GetSingleRegion(GetLocalShard()))) return false;
  return propagateToPeers(m, DataSlice(), nullptr, 0, -1, nullptr, false, false).first;
}

// Runs the handler at once in the calling thread. A missing handler, or one without callSelf when
// not forced, still gives success, and the handler's own result is dropped.
Error NetFacade::CallSelf(const MessagePtr& m, bool forceCall) {
  if (!m) return util::cerrors::New(45);
  auto h = findMsgHandler(m->GetID());
  if (h && h->onRecv && (forceCall || h->callSelf)) (void)h->onRecv(m, nullptr);
  return {};
}

Error NetFacade::CallSelfIM(MsgType id, const IMarshal* payload, bool forceCall) {
  auto m = MakeMessageIM(id, payload, 0);
  if (!m.ok()) return m.error();
  if (!*m) return util::cerrors::New(45);
  return CallSelf(*m, forceCall);
}

bool NetFacade::handlerCallSelf(MsgType id) {
  auto h = findMsgHandler(id);
  return h && h->callSelf;
}

Error NetFacade::broadcastEntry(const MessagePtr& m, bool selfFlag) {
  // forceSelfCallQuery serves one broadcast: it is read and cleared before sending, so the next
  // call starts without it. The value read goes on to broadcast as forceSelf.
  const bool forced = forceSelfCallQuery;
  forceSelfCallQuery = false;
  if (forced || selfFlag) selfBroadcast = true;
  return broadcast(true, nullptr, m, DataSlice(), nullptr, 0, false, forced);
}

Error NetFacade::Broadcast(const MessagePtr& m) {
  if (!m) return util::cerrors::New(45);
  if (Error e = m->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(GetLocalShard()))) return e;
  return broadcastEntry(m, handlerCallSelf(m->GetID()));
}

Error NetFacade::BroadcastToShard(ShardNum destShard, const MessagePtr& m) {
  if (!m) return util::cerrors::New(45);
  if (Error e = m->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(destShard))) return e;
  return broadcastEntry(m, handlerCallSelf(m->GetID()) && destShard == GetLocalShard());
}

Error NetFacade::BroadcastToShardSet(const Bitset* set, const MessagePtr& m) {
  if (!m) return util::cerrors::New(45);
  if (!set || set->GetFirstSetIndex() < 0) return {};
  if (Error e = m->SetProtocolTo(PROTOCOL_BROADCAST, *set)) return e;
  return broadcastEntry(m, handlerCallSelf(m->GetID()) && holdsShard(*set, GetLocalShard()));
}

Error NetFacade::BroadcastByTicket(const TicketID& ticket, const MessagePtr& m) {
  if (!m) return util::cerrors::New(45);
  if (Error e = m->SetProtocolToWorld(PROTOCOL_BROADCAST, GetLocalShard())) return e;
  const bool forced = forceSelfCallQuery;
  forceSelfCallQuery = false;
  if (forced || handlerCallSelf(m->GetID())) {
    pushEvent(event{EV_BROADCAST, nullptr, nullptr, m, 0, {}});
    selfBroadcast = true;
  }
  return sendBQRAMessageByTicket(ticket, m);
}

Error NetFacade::BroadcastToWorld(const MessagePtr& m) {
  if (!m) return util::cerrors::New(45);
  if (Error e = m->SetProtocolToWorld(PROTOCOL_BROADCAST, GetLocalShard())) return e;
  return broadcastEntry(m, handlerCallSelf(m->GetID()));
}

namespace {
// Shared front of the five IM forms: build errors and a null message end here, so the `send`
// callbacks always get a message.
template <class F>
Error withIM(NetFacade* n, MsgType id, const IMarshal* payload, F send) {
  auto m = n->MakeMessageIM(id, payload, 0);
  if (!m.ok()) return m.error();
  if (!*m) return util::cerrors::New(45);
  return send(*m);
}
}  // namespace

Error NetFacade::BroadcastIM(MsgType id, const IMarshal* payload) {
  return withIM(this, id, payload, [&](const MessagePtr& m) { return Broadcast(m); });
}
Error NetFacade::BroadcastToShardIM(ShardNum destShard, MsgType id, const IMarshal* payload) {
  return withIM(this, id, payload, [&](const MessagePtr& m) { return BroadcastToShard(destShard, m); });
}
Error NetFacade::BroadcastToShardSetIM(const Bitset* set, MsgType id, const IMarshal* payload) {
  return withIM(this, id, payload, [&](const MessagePtr& m) { return BroadcastToShardSet(set, m); });
}
Error NetFacade::BroadcastToWorldIM(MsgType id, const IMarshal* payload) {
  return withIM(this, id, payload, [&](const MessagePtr& m) { return BroadcastToWorld(m); });
}
Error NetFacade::BroadcastByTicketIM(const TicketID& ticket, MsgType id, const IMarshal* payload) {
  return withIM(this, id, payload, [&](const MessagePtr& m) { return BroadcastByTicket(ticket, m); });
}

// Sends a message made here (createdMsg) or received from source, then queues it for this node's
// own handler when it is meant for it. The order matters: the history check comes before routing,
// so a duplicate returns success without a second send or a second event, and the routing fills
// `pushed` before the gossip handler is told who was served.
Error NetFacade::broadcast(bool createdMsg, const PeerRef& source, const MessagePtr& m, DataSlice data,
                           const MsgKey* sum, int limit, bool immSend, bool forceSelf) {
  MsgKey key{};
  if (!m || !generateMessageSumOnDemand(*m, data, key, sum)) return Error::Text("message encoding error");
  auto h = findMsgHandler(m->GetID());
  int fanout = types::TF_USE_BROADCAST_GOSSIP ? limit : 0;
  if (h && h->massBroadcast) fanout = MASS_BROADCAST_PROPAGATION_TARGET_COUNT;
  if (checkPropagateMsgHistory(key, gossipStage, true)) return {};
  const ShardNum local = GetLocalShard();
  const bool forOwnShard = !m->HasDest() || holdsShard(m->ref, local);
  std::vector<PeerRef> pushedStore;
  // Collected only when the gossip handler can use it: with a fan-out other than 0 and a message
  // for our shard. Otherwise it is null, and the notice goes out with an empty list.
  std::vector<PeerRef>* pushed = (types::TF_USE_BROADCAST_GOSSIP && fanout != 0 && forOwnShard) ? &pushedStore : nullptr;
  routeMessageToward(createdMsg, m, fanout, source, [&](const MessagePtr& gm, const std::vector<PeerRef>& group) {
    DataSlice gdata = data;
    MsgKey gkey = key;
    // The routing may hand over a message with another destination set. Its encoded bytes differ,
    // so it needs its own key and history entry; a knock under the old key would offer other
    // bytes.
    if (gm->HasDest() && !gm->ref.IsEqual(m->ref)) {
      gdata = DataSlice();
      if (!generateMessageSumOnDemand(*gm, gdata, gkey, nullptr)) return;
      if (checkPropagateMsgHistory(gkey, gossipStage, true)) return;
    }
    const DataSlice payload = group.size() > 1 ? makeHandshakeMessageFor(gdata, gkey) : gdata;
    sendToGroup(group, payload, gdata, gkey, nullptr, immSend, pushed);
  });
  if (createdMsg && (!h || !h->callSelf)) {
    if (forceSelf) pushEvent(event{EV_BROADCAST, source, nullptr, m, GetLocalTime(), {}});
    return {};
  }
  if (types::TF_USE_BROADCAST_GOSSIP) {
    if (pushed) {
      if (source) pushed->push_back(source);
      st->gossipHandler.sendNotify(false, *m, key, PROTOCOL_PULL_BMSG, *pushed);
    } else {
      st->gossipHandler.sendNotify(true, *m, key, PROTOCOL_PULL_BMSG, {});
    }
  }
  // A message passing through for other shards was forwarded above but is not handed to this
  // node's handler, unless forced.
  if (!forceSelf && m->HasDest() && !holdsShard(m->ref, local)) return {};
  pushEvent(event{EV_BROADCAST, source, nullptr, m, GetLocalTime(), {}});
  return {};
}

// ---------------------------------------------------------------- send queues

Error NetFacade::netSendToPeer(const PeerRef& pid, const DataSlice& data, bool immSend) {
  // Sent at once, the message returns the send's own error; a queued one gives success here, and
  // errors met later in flushSendQs are dropped. No network counts as success.
  if (!types::TF_COMBINE_MESSAGE || immSend) {
    if (!net) return {};
    return net->SendToPeer(GetNodeID(pid), false, {data});
  }
  std::lock_guard g(mtxPeers);
  peerSendQs[pid].push_back(data);
  return {};
}

// Sends what netSendToPeer queued, one call per peer with its whole queue, then drops peer records
// that have expired. mtxPeers is held throughout, so nothing is queued between the sending and the
// clearing.
void NetFacade::flushSendQs(LocalTime curTime) {
  std::lock_guard g(mtxPeers);
  if (net) {
    if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST) {
      std::vector<PeerRef> order;
      for (const auto& [p, q] : peerSendQs) order.push_back(p);
      std::sort(order.begin(), order.end(), NodePIDLess);
      for (const auto& p : order) (void)net->SendToPeer(GetNodeID(p), false, peerSendQs[p]);
    } else {
      for (const auto& [p, q] : peerSendQs) (void)net->SendToPeer(GetNodeID(p), false, q);
    }
  }
  peerSendQs = {};
  st->closedPids.AdvanceTimeC(curTime, [this](PeerRef& p, uint8_t&) {
    if (p && p->closed) {
      auto it = pidMap.find(p->id);
      // The id may by now belong to a newer record, which must stay, so the entry goes only when
      // it is this very one.
      if (it != pidMap.end() && it->second == p) pidMap.erase(it);
    }
  });
}

// ---------------------------------------------------------------- large-data handshake

MsgKey NetFacade::markLargeDataRecv(ByteView received) {
  MsgKey k{};
  const Digest d = types::GetDigest(received);
  std::memcpy(k.data(), d.data(), k.size());
  if (static_cast<int64_t>(received.size()) > DIRECT_TRANSFER_LIMIT) {
    std::unique_lock g(mtxHistory);
    // The value 0 means the data is here, other values the time a knock was answered;
    // handshakeLargeDataKnock reads both. Smaller data is sent without a knock and is not entered.
    st->largeDataRecvHistory.Register(k, util::dupchk::UpdateData, 0);
  }
  return k;
}

// Returns what to send to a group: the data itself up to the limit, else a small message with its
// key. The data is stored before the knock exists, so a peer's OK finds it. When no knock can be
// made the full data goes out instead.
DataSlice NetFacade::makeHandshakeMessageFor(const DataSlice& data, const MsgKey& sum) {
  if (data.Len() <= DIRECT_TRANSFER_LIMIT) return data;
  {
    std::unique_lock g(mtxHistory);
    st->largeDataSendHistory.Register(sum, util::dupchk::UpdateData, data);
  }
  auto knock = MakeMessage(MSG_NET_HANDSHAKE_KNOCK, Bytes(sum.begin(), sum.end()), 0);
  if (!knock.ok() || !*knock) return data;
  DataSlice enc = encodeMessage(**knock);
  return enc.IsEmpty() ? data : enc;
}

Error NetFacade::handshakeLargeDataKnock(const PeerRef& peer, const Message& m, bool immSend) {
  const MsgKey key = keyFromData(m);
  const LocalTime now = GetLocalTime();
  {
    std::unique_lock g(mtxHistory);
    auto [t, found] = st->largeDataRecvHistory.CheckData(key, util::dupchk::UpdateNone, 0);
    // No answer when the data has arrived (0) or an OK went out within the memorize time, so of
    // several peers knocking with one key the first is asked. An OK at time 100 still silences a
    // knock at exactly 100 plus that time; a later one is answered again.
    if (found && (t == 0 || t >= now - LARGE_DATA_KNOCK_MEMORIZE_TIME)) return {};
    st->largeDataRecvHistory.Register(key, util::dupchk::UpdateData, now);
  }
  auto ok = MakeMessage(MSG_NET_HANDSHAKE_OK, Bytes(key.begin(), key.end()), 0);
  if (!ok.ok() || !*ok) return Error::Text("message encoding error");
  DataSlice enc = encodeMessage(**ok);
  if (enc.IsEmpty()) return Error::Text("message encoding error");
  return netSendToPeer(peer, enc, immSend);
}

Error NetFacade::handshakeLargeDataOk(const PeerRef& peer, const Message& m, bool immSend) {
  const MsgKey key = keyFromData(m);
  knockKey kk{};
  std::memcpy(kk.data(), key.data(), key.size());
  const NodeID& id = GetNodeID(peer);
  std::memcpy(kk.data() + key.size(), id.data(), id.size());
  DataSlice stored;
  {
    // One answer per knock sent to that peer: an OK that no knock of ours
    // asked for, or a repeated one, is ignored.
    std::unique_lock g(mtxHistory);
    auto [state, knocked] = st->largeDataKnocks.CheckData(kk, util::dupchk::UpdateNone, 0);
    if (!knocked || state != 1) return {};
    auto [d, found] = st->largeDataSendHistory.CheckData(key, util::dupchk::UpdateNone, DataSlice());
    if (!found) return {};
    // Moved on only once the data is found, so a knock whose data is gone stays at 1; after a hit,
    // a second OK meets 2 and gets nothing.
    st->largeDataKnocks.Register(kk, util::dupchk::UpdateData, 2);
    stored = std::move(d);
  }
  return netSendToPeer(peer, stored, immSend);
}

}  // namespace qc::network
