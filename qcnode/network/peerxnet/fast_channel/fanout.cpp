/*
 * Sends channel messages to the channel's peers and passes received ones on. SendBroadcast frames
 * new content and ReceiveBroadcast reads and checks an arriving frame; both end in dispatchMsg,
 * which lets a frame through once, picks the peers and sends. Peers come from one of three
 * selections: all of them, those away from a source, or a limited number toward goals. Each
 * selection sorts peers into PeerConnLists while holding mtxMI shared, and the sending happens
 * after that lock is released. SendFrameTo stands apart and sends a frame to a single connection.
 */
#include "network/peerxnet/fast_channel/fanout.h"

#include <mutex>
#include <shared_mutex>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/fast_channel/channel.h"
#include "types/core/switches.h"
#include "crypto/grand/grand.h"

namespace qc::network::peerxnet::fast_channel {

namespace {

namespace futils = netsub::prober::utils;
using util::bitset::Bitset;

// True when the peer's endpoint id is the excluded connection's peer id.
bool fanoutIsExcluded(const ChannelPeer& p, const std::shared_ptr<const nodeid::NodeID>& excludeId) {
  // Without an exclude id, as for this node's own broadcasts, no peer is excluded.
  return excludeId && p.ep.NodeID && *p.ep.NodeID == *excludeId;
}

std::shared_ptr<const nodeid::NodeID> fanoutPeerIdOf(const ConnPtr& conn) {
  return conn ? conn->GetPeerNodeId() : nullptr;
}

// The per-peer rule of the directed selections.
void fanoutDirectedPeerRule(ChannelPeer& p, const std::optional<ChMemberID>& source,
                            const std::shared_ptr<const nodeid::NodeID>& excludeId, bool countMsgBalance,
                            PeerConnLists& out) {
  if (!p.ep.NodeID) return;
  if (source && p.dna == *source) return;
  // A relay peer is listed by node id before the exclusion, live-connection and balance checks,
  // which concern direct sends.
  if (p.IsUsingRelay()) {
    out.noConnList.push_back(*p.ep.NodeID);
    return;
  }
  if (fanoutIsExcluded(p, excludeId) || !p.HasLiveConn()) return;
  applyMsgBalanceRule(p, countMsgBalance, out);
}

}  // namespace

// ---- the channel's broadcast operations ----

PeerConnLists TicketChannel::getChannelPeerConnList(const ConnPtr& exclude, bool countMsgBalance) {
  PeerConnLists out;
  const auto excludeId = fanoutPeerIdOf(exclude);
  std::shared_lock lk(mtxMI);
  // An upper bound, since each peer adds at most one direct entry.
  out.list.reserve(chPeers.Len() + extChPeers.Len());
  for (const ChannelPeerPtr& p : chPeers.List) {
    if (!p->ep.NodeID) continue;
    if (p->IsUsingRelay()) {
      out.noConnList.push_back(*p->ep.NodeID);
      continue;
    }
    if (!p->HasLiveConn() || fanoutIsExcluded(*p, excludeId)) continue;
    applyMsgBalanceRule(*p, countMsgBalance, out);
  }
  // Peers of the second list get no relay branch: without a live connection they are passed over.
  for (const ChannelPeerPtr& p : extChPeers.List) {
    if (!p->ep.NodeID) continue;
    if (!p->udp) {
      futils::PrintError("chPeer udp is nil:%s", p->String());
      continue;
    }
    if (!p->HasLiveConn()) continue;
    if (fanoutIsExcluded(*p, excludeId)) continue;
    applyMsgBalanceRule(*p, countMsgBalance, out);
  }
  return out;
}

std::pair<PeerConnLists, Error> TicketChannel::getChannelPeerConnListAwayFrom(ChMemberID src, const ConnPtr& exclude,
                                                                              bool countMsgBalance) {
  PeerConnLists out;
  const auto excludeId = fanoutPeerIdOf(exclude);
  std::shared_lock lk(mtxMI);
  channelPeerSelector sel;
  // A failed init returns empty lists with the error, and dispatchMsg then sends nothing.
  if (Error err = sel.init(verifiedMembers, Dna, chPeers, extChPeers, {src})) return {PeerConnLists{}, err};
  sel.collectChannelPeersAwayFrom(src, [&](const ChannelPeerPtr& p) {
    // The callback collects through out; no separate source is given to the rule here, as src
    // already steers the selection.
    fanoutDirectedPeerRule(*p, std::nullopt, excludeId, countMsgBalance, out);
    return false;
  });
  return {std::move(out), Error()};
}

std::pair<PeerConnLists, Error> TicketChannel::getLimitedChannelPeerConnListToward(
    const std::vector<ChMemberID>& goals, int limitPerGoal, const std::optional<ChMemberID>& src,
    const ConnPtr& exclude, bool allowDetour, bool countMsgBalance) {
  PeerConnLists out;
  const auto excludeId = fanoutPeerIdOf(exclude);
  std::shared_lock lk(mtxMI);
  channelPeerSelector sel;
  if (Error err = sel.init(verifiedMembers, Dna, chPeers, extChPeers, goals)) return {PeerConnLists{}, err};
  // The position of the member that handed the message over, known only when its connection's node
  // id belongs to a channel peer. Otherwise the selector gets a null pointer.
  std::optional<Bitset> fromPos;
  if (excludeId) {
    if (ChannelPeerPtr from = mi_findChannelPeerByNodeId(*excludeId)) fromPos = verifiedMembers.GetTracePath(from->dna);
  }
  sel.collectLimitedChannelPeersToward(fromPos ? &*fromPos : nullptr, goals, limitPerGoal, allowDetour,
                                       [&](const ChannelPeerPtr& p) {
                                         // Here the rule does get src, so a message on its way to
                                         // the goals is not sent back to its source.
                                         fanoutDirectedPeerRule(*p, src, excludeId, countMsgBalance, out);
                                         return false;
                                       });
  return {std::move(out), Error()};
}

ChannelPeerPtr TicketChannel::mi_findRelayTargetByNodeId(const nodeid::NodeID& id) {
  // The caller must hold mtxMI, as dispatchMsg does. If both lists hold the id, the entry in
  // chPeers wins.
  for (const ChannelPeers* l : {&chPeers, &extChPeers})
    for (const ChannelPeerPtr& p : l->List)
      if (p->ep.NodeID && *p->ep.NodeID == id) return p;
  return nullptr;
}

msgx::Msg TicketChannel::frameMsg(CMD_TYPE cmd, const DataSlice& content,
                                  const std::optional<types::ByteView>& hashBlock, channelMsgFrame& f) {
  f.content = content;
  // Hash, time and color must be set before write, which turns the frame into the message content.
  // The frame goes back to the caller through f, because takeFrame and the relay sender need it
  // beside the message.
  f.setHash(cmd, hashBlock);
  f.timeStamp = FrameTimeStamp(c->GetNetworkTime());
  // ReceiveBroadcast reads the color for this command alone.
  if (cmd == pxenv::CMD_FC_BLOCK) f.senderColor = GetColor();
  msgx::Msg m;
  m.Type = cmd;
  m.Content = f.write(cmd, true);
  m.SenderID = ticketSenderID(TicketID);
  return m;
}

Error TicketChannel::SendBroadcast(CMD_TYPE cmd, bool useAllRelayPeer, const DataSlice& content,
                                   const std::optional<types::ByteView>& hashBlock, ThreadRunMode mode) {
  CheckPoint();
  channelMsgFrame f;
  const msgx::Msg m = frameMsg(cmd, content, hashBlock, f);
  // The null connection marks the message as this node's own: nobody is excluded, and a refused
  // frame is reported as an error. With no callback there is no direction either, so the whole
  // peer list is used.
  return dispatchMsg(nullptr, m, f, false, mode, useAllRelayPeer, nullptr);
}

Error TicketChannel::SendFrameTo(const ConnPtr& conn, CMD_TYPE cmd, const DataSlice& content,
                                 const std::optional<types::ByteView>& hashBlock) {
  if (!conn || !IsInitialized()) return Error::Text("no connection or channel");
  channelMsgFrame f;
  const msgx::Msg m = frameMsg(cmd, content, hashBlock, f);
  // Copies that come back are dropped; the frame goes out either way.
  (void)takeFrame(f, c->GetNetworkTime());
  return conn->Send(m);
}

Error TicketChannel::ReceiveBroadcast(const ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode,
                                      const FnChannelReceive& cb) {
  CheckPoint();
  if (m.Content.IsEmpty()) return pxenv::ErrContent;
  channelMsgFrame f;
  // An unreadable or outdated frame is dropped without an error, unlike empty content. This comes
  // before takeFrame, so such a frame takes no place in the frame memory.
  if (!f.read(m.Type, m.Content, true)) return Error();
  const uint16_t now = FrameTimeStamp(c->GetNetworkTime());
  if (FrameAge(f.timeStamp, now) > CHANNEL_MESSAGE_DISPATCH_TIME_IN_SECONDS) return Error();

  const bool direct = !m.Relay.has_value();
  const auto fromId = fanoutPeerIdOf(conn);
  bool balancing = false;
  if (direct && !types::TF_USE_CHANNEL_MSG_BALANCING && m.Type == pxenv::CMD_FC_BLOCK) {
    ChannelPeerPtr p;
    if (fromId) {
      std::unique_lock lk(mtxMI);
      p = mi_findChannelPeerByNodeId(*fromId);
    }
    if (p) {
      // mtxMI is already released here, so the two locks are not nested. Holding mtxPeer makes the
      // test and the subtraction one step among its holders: a balance one above the limit drops
      // to the limit and stays there on the next message.
      std::lock_guard g(mtxPeer);
      if (p->msgBalance.load() > CHANNEL_MSG_BALANCE_RECV_LIMIT) p->msgBalance.fetch_sub(1);
    }
    // Set even when the sender is no known peer; it tells the selection to count the messages
    // going out.
    balancing = true;
  }
  if (m.Type == pxenv::CMD_FC_BLOCK && fromId) {
    // Runs before the duplicate check in dispatchMsg, so a further copy of a known block still
    // refreshes the sender's color. The lock is exclusive because the network color is updated
    // along with it.
    std::unique_lock lk(mtxMI);
    if (ChannelPeerPtr p = mi_findChannelPeerByNodeId(*fromId)) {
      p->color.store(f.senderColor);
      p->isReceivedColorMsg.store(direct);
      mi_updateNetworkColor();
    }
  }
  return dispatchMsg(conn, m, f, balancing, mode, false, &cb);
}

Error TicketChannel::dispatchMsg(const ConnPtr& conn, const msgx::Msg& m, const channelMsgFrame& frame,
                                 bool balancingMsgSendRecv, ThreadRunMode mode, bool useAllRelayPeer,
                                 const FnChannelReceive* cb) {
  const nodeid::NodeID own = c->GetNodeID();
  if (!IsInitialized()) {
    futils::PrintError("CHL: K[%s] : N[%.4x] : PX-dispatchMsg error: ticket not initialized, targetid[%.4x]",
                       network::ChannelKindString(Kind), own, types::ByteView(TicketID.data() + 1, 31));
    return Error();
  }
  // This stops a broadcast from circling among peers. It comes before the callback, so a frame
  // that is not new never reaches the callback.
  const FrameVerdict verdict = takeFrame(frame, c->GetNetworkTime());
  // A broadcast of this node's own that is not sent says so.
  if (verdict == FrameVerdict::Refused && !conn) return Error::Text("channel frame memory full");
  // Received frames that are refused or already known end here quietly, and so does a known frame
  // of this node's own.
  if (verdict != FrameVerdict::New) return Error();

  std::optional<DispatchParam> param;
  // The callback may end the dispatch by returning false, or give a direction for it. An empty
  // param leaves the message undirected.
  if (cb != nullptr && *cb) {
    auto [p, goOn] = (*cb)(*this, frame.content);
    if (!goOn) return Error();
    param = std::move(p);
  }

  // What goes on is the message as received, sent by this hop: a relay
  // part that brought it here has done its work (peers would take it for a
  // relay towards this node, and the relay sender keeps an existing part).
  msgx::Msg out = m;
  if (out.Relay) {
    out.Relay.reset();
    out.SenderID = ticketSenderID(TicketID);
  }

  std::pair<PeerConnLists, Error> sel;
  bool directed = false;
  // Goals take precedence over Source; when both are set, Source only names a peer to leave out.
  if (param && param->Goals) {
    // This applies to a sole goal. With two goals, one of them this node, the message still goes
    // on.
    if (param->Goals->size() == 1 && param->Goals->front() == Dna) return Error();  // it has arrived
    sel = getLimitedChannelPeerConnListToward(*param->Goals, CHANNEL_DISPATCH_LIMIT_PER_GOAL, param->Source, conn,
                                              param->AllowDetour, balancingMsgSendRecv);
    directed = true;
  } else if (param && param->Source) {
    sel = getChannelPeerConnListAwayFrom(*param->Source, conn, balancingMsgSendRecv);
    directed = true;
  } else {
    sel.first = getChannelPeerConnList(conn, balancingMsgSendRecv);
  }
  if (sel.second) return sel.second;
  const PeerConnLists& lists = sel.first;

  // A failed send is logged and the loop goes on, so one bad connection does not keep the message
  // from the other peers.
  for (const ConnPtr& u : lists.list) {
    if (Error err = u->Send(out)) {
      futils::Print(futils::DEBUG_PRINT_FLAGS::ON, "red", "channel ticketid=%.4x : err of dispatchMsg = %s", TicketID,
                    err.text());
    }
  }

  const ChMemberID myColor = GetColor();
  for (const nodeid::NodeID& id : lists.noConnList) {
    // Only an undirected message may skip relay peers by color; a directed one, or a caller asking
    // for all relay peers, reaches each of them.
    if (!useAllRelayPeer && !directed) {
      ChannelPeerPtr p;
      {
        // Held for the lookup alone, so no relay send runs under mtxMI.
        std::shared_lock lk(mtxMI);
        p = mi_findRelayTargetByNodeId(id);
      }
      // A peer no longer in the lists has no color to compare and is still sent to.
      if (p && p->color.load() == myColor) {
        futils::Print(futils::DEBUG_PRINT_FLAGS::ON, "cyan",
                      "channel ticketid=%.4x : skip relay to same colored peer - same network Color=%d", TicketID,
                      myColor);
        continue;
      }
    }
    // Each peer needs its own copy: the relay sender keeps a relay part it finds, so a shared
    // message could carry the first peer's part to the second.
    msgx::Msg relayed = out;
    if (Error err = c->SendFastChannelMessageThroughRelay(id, relayed, &frame.hash, mode)) {
      futils::Print(futils::DEBUG_PRINT_FLAGS::ON, "red", "channel ticketid=%.4x : err of relay dispatchMsg = %s",
                    TicketID, err.text());
    }
  }

  // A last resort for when the selection gave neither direct nor relay peers. A relay peer skipped
  // for its color still counts as one here, because noConnList is not shortened.
  if (lists.list.empty() && lists.noConnList.empty() && !lists.ubList.empty()) {
    // ubList is not empty at this point, so the range is valid: with three entries the pick is 0,
    // 1 or 2.
    const auto pick = static_cast<size_t>(crypto::grand::Rand.Intn(static_cast<int64_t>(lists.ubList.size())));
    const ConnPtr& u = lists.ubList[pick];
    futils::Print(futils::DEBUG_PRINT_FLAGS::ON, "cyan", "[%.4x] Force send to:%s [Hash:%.4x]", own,
                  udpx::GetAddrStr(u.get()), types::ByteView(frame.hash.data(), frame.hash.size()));
    if (Error err = u->Send(out)) {
      futils::Print(futils::DEBUG_PRINT_FLAGS::ON, "red", "channel ticketid=%.4x : err of unbalanced dispatchMsg = %s",
                    TicketID, err.text());
    }
  }
  // Send failures were only logged, so an empty error does not mean that a peer got the message.
  return Error();
}

}  // namespace qc::network::peerxnet::fast_channel
