// Channel peers, external peers, closed-connection records, the network
// colour and the removed members of a channel.
#include <algorithm>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/fast_channel/channel.h"
#include "network/peerxnet/msgx/msgx.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::fast_channel {

namespace chlog_ = netsub::prober::utils;

// A ticket whose first byte is 0 counts as unset and gives an empty string. Otherwise the raw
// bytes are copied with an explicit length, so a zero byte further on doesn't cut the ID short.
std::string ticketSenderID(const nodeid::TicketID& tid) {
  if (tid[0] == 0) return {};
  return std::string(reinterpret_cast<const char*>(tid.data()), tid.size());
}

// Tells the other side before the session for this ticket goes away. A null connection, a channel
// without a session manager or a connection with no matching session makes this a no-op, so
// callers may pass the udp of a peer that never connected.
void disconnectChannelPeer(TicketChannel& ch, const ConnPtr& udp) {
  if (!udp) return;
  udpx::ISessionMgr* mgr = ch.c ? ch.c->GetISessionMgr() : nullptr;
  if (!mgr || !mgr->HasSession(udp, &ch.TicketID, true)) return;
  msgx::Msg m;
  m.Type = pxenv::CMD_FC_WARN_DISCONNECT;
  m.SenderID = ticketSenderID(ch.TicketID);
  // The content carries this channel's own DNA, so the receiver learns which member is dropping
  // it. It must be sent before CloseSession, while the session still exists.
  m.Content = msgx::EncodeContent(ContentWarnDisconnectChannelPeer{ch.Dna, false});
  (void)udp->Send(m);
  mgr->CloseSession(udp, &ch.TicketID);
}

// The mi_ methods here touch state guarded by mtxMI without locking it, so the caller must hold
// the lock. They must not call the methods that take mtxMI themselves, because the lock isn't
// recursive.
void TicketChannel::mi_disconnect(const ConnPtr& udp) { disconnectChannelPeer(*this, udp); }

// Runs from the callback set up in mi_connectPeer and takes mtxMI itself, so it can't be entered
// with that lock held. The peer is looked up again by DNA because it may have been removed or
// replaced while the attempt ran.
void TicketChannel::onConnectFailed(ChMemberID dna) {
  std::unique_lock g(mtxMI);
  if (ChannelPeerPtr p = mi_findChannelPeer(dna).first) p->reviveCount.store(5);
}

void TicketChannel::mi_connectPeer(ChannelPeer& p, const peer::Endpoint2& ep) {
  // The callback holds a weak pointer and a copy of the DNA, not the channel or the peer
  // reference. A pending attempt therefore doesn't keep the channel alive, and a late failure does
  // nothing once the channel is gone.
  std::weak_ptr<TicketChannel> weak = weak_from_this();
  const ChMemberID dna = p.dna;
  createChannelPeerUDPConnIfMissing(p, c ? c->GetISessionMgr() : nullptr, ep, [weak, dna] {
    if (TicketChannelPtr ch = weak.lock()) ch->onConnectFailed(dna);
  });
}

// Rebuilds both peer lists from the trie: the neighbours of the own DNA become channel peers, and
// what the old lists knew is merged into them by DNA. Call it after the set of verified members
// changes, with mtxMI held for writing. If the trie gives no neighbours, the old channel peers
// that have a connection all become external.
void TicketChannel::mi_refreshChannelPeerList() {
  ChannelPeers next;
  if (auto nb = verifiedMembers.GetHyperCubeNeighborsWithInverse(Dna)) {
    for (const auto& pair : *nb)
      if (*pair.Key != Dna) next.AppendIfMissing(*pair.Key, {}, nullptr, nullptr, 0);
  }
  // Fresh entries: every counter starts at 0.
  for (ChannelPeerPtr& p : next.List) p->color.store(0);
  ChannelPeers ext;
  for (const ChannelPeerPtr& old : chPeers.List) {
    // A neighbour that stays keeps its endpoint, connection, timer and colour. One that is no
    // longer a neighbour moves to the external list only if it has a connection; without one there
    // is nothing to keep and it is dropped.
    if (next.Find(old->dna)) {
      next.AppendIfMissing(old->dna, old->ep, old->udp, old->expire, old->color.load());
    } else if (old->udp) {
      ext.AppendIfMissing(old->dna, old->ep, old->udp, old->expire, old->color.load());
    }
  }
  for (const ChannelPeerPtr& old : extChPeers.List) {
    // An external peer that has become a neighbour is promoted with its connection, so no
    // reconnect is needed. Its colour is raised to at least the channel's: with channel colour 5
    // and peer colour 3 it starts at 5.
    if (next.Find(old->dna)) {
      next.AppendIfMissing(old->dna, old->ep, old->udp, old->expire, std::max(color, old->color.load()));
    } else {
      ext.AppendIfMissing(old->dna, old->ep, old->udp, old->expire, old->color.load());
    }
  }
  const size_t neighbours = next.Len();
  chPeers = std::move(next);
  extChPeers = std::move(ext);
  maxExtChPeer = static_cast<uint16_t>(
      std::max<size_t>(MIN_EXT_CHANNEL_PEER_LIMIT_SIZE, neighbours > chPeers.Len() ? neighbours - chPeers.Len() : 0));
  // Must follow the swap of the lists, since demoted channel peers now count against the external
  // limit. The colour comes last because it is computed from the new channel peers.
  mi_limitExtChannelPeers();
  mi_updateNetworkColor();
}

// Keeps the external peers with the latest checkpoints and disconnects the rest, leaving a
// closed-connection record for each. With a limit of 4 and five peers, the one with the oldest
// checkpoint goes. Peers with equal checkpoints keep their list order.
void TicketChannel::mi_limitExtChannelPeers() {
  if (extChPeers.Len() <= maxExtChPeer) return;
  std::vector<std::pair<types::LocalTime, ChannelPeerPtr>> byAge;
  byAge.reserve(extChPeers.Len());
  for (const ChannelPeerPtr& p : extChPeers.List) byAge.emplace_back(p->GetCheckPoint(), p);
  std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ChannelPeerPtr> keep;
  keep.reserve(maxExtChPeer);
  for (size_t i = 0; i < byAge.size(); ++i) {
    if (i < maxExtChPeer) {
      keep.push_back(byAge[i].second);
      continue;
    }
    mi_disconnect(byAge[i].second->udp);
    mi_addClosedConn(byAge[i].second->dna);
  }
  extChPeers.List = std::move(keep);
}

// Takes in a peer that announced itself with an endpoint. A known channel or external peer is at
// most reconnected; an unknown one joins the external list unless a recent closed-connection
// record blocks it.
void TicketChannel::AddExtChannelPeer(ChMemberID dna, const std::optional<peer::Endpoint2>& ep) {
  if (dna == 0 || !ep || dna == Dna) return;
  // The endpoint must name the node whose DNA this is: an endpoint made up
  // for another member's DNA is not taken.
  if (!ep->NodeID || !nodeid::VerifyDna(dna, *ep->NodeID, TicketID)) return;
  std::unique_lock g(mtxMI);
  // A known peer keeps its endpoint while its connection lives; one whose
  // connection is gone (it started again elsewhere) takes the endpoint it
  // announces now.
  if (ChannelPeerPtr p = chPeers.Find(dna)) {
    if (!p->HasLiveConn()) {
      chPeers.AppendIfMissing(dna, *ep, nullptr, nullptr, p->color.load());
      mi_connectPeer(*p, *ep);
    }
    return;
  }
  if (ChannelPeerPtr p = extChPeers.Find(dna)) {
    if (p->udp && !p->HasLiveConn()) mi_connectPeer(*p, *ep);
    return;
  }
  const std::optional<Bytes> proof = mi_findMemberProof(dna);
  const Bytes& held = proof ? *proof : Bytes{};
  const types::LocalTime now = types::GetCurrentTime();
  // A record blocks only while the member's proof equals the one held when it was closed. A peer
  // closed before it had a proof is taken again at once when it has been verified with one,
  // without waiting for the block time to pass.
  for (const closedConnInfo& r : closedConns)
    if (r.dna == dna && r.memberProof == held && now - r.closeTime < CHANNEL_CLOSED_CONN_BLOCK_TIME) return;
  auto [p, fresh] = extChPeers.AppendIfMissing(dna, *ep, nullptr, NewLivenessTimer(), dna);
  mi_connectPeer(*p, *ep);
  mi_limitExtChannelPeers();
}

// Tries again for peers that had a connection and lost it; those that never had one are left
// alone. The result counts only peers whose connection is live right after the attempt, so it can
// be lower than the number tried.
size_t TicketChannel::RenewRemovedConns() {
  std::unique_lock g(mtxMI);
  size_t renewed = 0;
  for (ChannelPeers* l : {&chPeers, &extChPeers}) {
    for (const ChannelPeerPtr& p : l->List) {
      if (!p->udp || p->HasLiveConn()) continue;
      // Copied because mi_connectPeer gets the peer by mutable reference together with the
      // endpoint; a reference into p->ep could change under it.
      const peer::Endpoint2 ep = p->ep;
      mi_connectPeer(*p, ep);
      if (p->HasLiveConn()) ++renewed;
    }
  }
  return renewed;
}

// Fills in the endpoint of a channel peer that has none and starts connecting. Returns false for
// external or unknown peers and for those that already have a node ID or a live connection, so a
// known endpoint is never replaced here.
bool TicketChannel::GivePeerEndpoint(ChMemberID dna, const peer::Endpoint2& ep) {
  if (dna == 0 || dna == Dna || !ep.NodeID || !nodeid::VerifyDna(dna, *ep.NodeID, TicketID)) return false;
  std::unique_lock g(mtxMI);
  ChannelPeerPtr p = chPeers.Find(dna);
  if (!p || p->ep.NodeID || p->HasLiveConn()) return false;
  chPeers.AppendIfMissing(dna, ep, nullptr, nullptr, p->color.load());
  mi_connectPeer(*p, ep);
  return true;
}

std::vector<std::pair<ChMemberID, peer::Endpoint2>> TicketChannel::PeerEndpoints(size_t max) {
  std::shared_lock g(mtxMI);
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> out;
  for (const ChannelPeers* l : {&chPeers, &extChPeers})
    for (const ChannelPeerPtr& p : l->List)
      if (out.size() < max && p->ep.NodeID && p->ep.Endpoint.Port > 0 && !p->ep.Endpoint.IP.empty() &&
          p->HasLiveConn()) {
        out.emplace_back(p->dna, p->ep);
      }
  return out;
}

void TicketChannel::KeepSpareEndpoints(std::vector<std::pair<ChMemberID, peer::Endpoint2>> eps) {
  std::unique_lock g(mtxMI);
  spareEndpoints = std::move(eps);
}

std::vector<std::pair<ChMemberID, peer::Endpoint2>> TicketChannel::UseSpareEndpoints(size_t n) {
  std::unique_lock g(mtxMI);
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> out;
  // Entries are consumed from the back, and those no longer in the trie are discarded without
  // counting towards n. With A, B, C held, n = 1 and C no longer a member, C is thrown away, B is
  // returned and A stays for a later call.
  while (!spareEndpoints.empty() && out.size() < n) {
    if (verifiedMembers.Lookup(spareEndpoints.back().first)) out.push_back(spareEndpoints.back());
    spareEndpoints.pop_back();
  }
  return out;
}

// Closes the session without the warning message that disconnectChannelPeer sends. An external
// peer without a connection stays in the list and the result is false.
bool TicketChannel::RemoveExtChannelPeer(ChMemberID dna) {
  std::unique_lock g(mtxMI);
  ChannelPeerPtr p = extChPeers.Find(dna);
  if (!p || !p->udp) return false;
  if (udpx::ISessionMgr* mgr = c ? c->GetISessionMgr() : nullptr) mgr->CloseSession(p->udp, &TicketID);
  mi_addClosedConn(dna);
  extChPeers.Remove(dna);
  return true;
}

// Records the close under the pair of DNA and proof, and prunes records past the block time in the
// same pass. A repeated close within the block time keeps the first record and its time, so it
// doesn't prolong the block.
void TicketChannel::mi_addClosedConn(ChMemberID dna) {
  const std::optional<Bytes> proof = mi_findMemberProof(dna);
  const Bytes memberProof = proof ? *proof : Bytes{};
  const types::LocalTime now = types::GetCurrentTime();
  bool seen = false;
  std::vector<closedConnInfo> kept;
  kept.reserve(closedConns.size() + 1);
  for (closedConnInfo& r : closedConns) {
    // The comparison has to come before the move below, which empties the record's proof.
    if (r.dna == dna && r.memberProof == memberProof) seen = true;
    if (r.closeTime + CHANNEL_CLOSED_CONN_BLOCK_TIME < now) continue;
    kept.push_back(std::move(r));
  }
  if (!seen) kept.push_back({dna, memberProof, now});
  closedConns = std::move(kept);
}

// Erases every trace of a member from the channel's state. Returns true only if it was a channel
// peer, which tells the caller that the peer list needs mi_refreshChannelPeerList; this method
// doesn't refresh it.
bool TicketChannel::mi_removeMember(ChMemberID dna) {
  // The proof and the endpoint are read first, because the trie entry and the peer entry that hold
  // them are removed further down.
  if (const MemberInfo* m = verifiedMembers.Lookup(dna)) {
    // Where it was reached, for the probes that find it again once it
    // answers (a partition that heals, a peer that was starved).
    std::optional<peer::Endpoint2> ep;
    if (ChannelPeerPtr p = mi_findChannelPeer(dna).first; p && p->ep.NodeID) ep = p->ep;
    departures.Evicted(dna, m->MemberProof, std::move(ep), types::GetCurrentTime());
  }
  listSentOn.erase(dna);
  hearing.Forget(dna);
  verifiedMembers.Remove(dna);
  healthStates.erase(dna);
  bool wasPeer = false;
  if (ChannelPeerPtr p = chPeers.Find(dna)) {
    wasPeer = true;
    if (p->udp) {
      mi_disconnect(p->udp);
      mi_addClosedConn(dna);
    }
    chPeers.Remove(dna);
  }
  if (ChannelPeerPtr p = extChPeers.Find(dna)) {
    mi_disconnect(p->udp);
    mi_addClosedConn(dna);
    extChPeers.Remove(dna);
  }
  // A colour the remaining peers reported may have come from the removed member, so each falls
  // back to its own DNA. The network colour can thus go down as well as up.
  for (const ChannelPeerPtr& p : chPeers.List) p->color.store(p->dna);
  mi_updateNetworkColor();
  return wasPeer;
}

// ---- removed members ----

MemberInfos TicketChannel::WithoutDeparted(const MemberInfos& list) {
  const types::LocalTime now = types::GetCurrentTime();
  std::shared_lock g(mtxMI);
  if (departures.Len() == 0) return list;
  MemberInfos out;
  out.List.reserve(list.Len());
  for (const MemberInfo& m : list.List)
    if (!departures.KeepsOut(m.Dna, m.MemberProof, now)) out.List.push_back(m);
  return out;
}

// The own entry is exempt from both filters. Other members are left out once they have left or
// while their health is HEALTH_SILENT; a member with no health entry is still sent.
MemberInfos TicketChannel::MembersToSend() {
  const types::LocalTime now = types::GetCurrentTime();
  std::shared_lock g(mtxMI);
  MemberInfos out;
  out.List.reserve(static_cast<size_t>(verifiedMembers.GetCount()));
  auto it = verifiedMembers.Begin();
  while (it.Next()) {
    const MemberInfo& m = it.GetData();
    if (m.Dna != Dna) {
      if (departures.HasLeft(m.Dna, now)) continue;
      auto h = healthStates.find(m.Dna);
      if (h != healthStates.end() && h->second.health == HEALTH_SILENT) continue;
    }
    out.List.push_back(m);
  }
  return out;
}

bool TicketChannel::NoteLeave(ChMemberID dna, int64_t leftAt, Bytes report) {
  std::unique_lock g(mtxMI);
  const std::optional<Bytes> proof = mi_findMemberProof(dna);
  return departures.Left(dna, proof ? *proof : Bytes{}, leftAt, std::move(report), types::GetCurrentTime());
}

bool TicketChannel::HasLeft(ChMemberID dna) {
  std::shared_lock g(mtxMI);
  return departures.HasLeft(dna, types::GetCurrentTime());
}

// Grants at most one answer per member and interval, and only for verified members that are not
// peers of this node. Expired entries are erased first, so emplace fails exactly when an answer
// was given within the interval, and the map doesn't grow without end.
bool TicketChannel::TakeKeepHealthAnswer(ChMemberID dna) {
  const types::LocalTime now = types::GetCurrentTime();
  std::unique_lock g(mtxMI);
  if (!verifiedMembers.Lookup(dna) || mi_findChannelPeer(dna).first) return false;
  std::erase_if(keepHealthAnswered,
                [now](const auto& a) { return now - a.second >= CHANNEL_KEEPHEALTH_ANSWER_INTERVAL; });
  return keepHealthAnswered.emplace(dna, now).second;
}

bool TicketChannel::TakeOwnAliveTurn() {
  const types::LocalTime now = types::GetCurrentTime();
  std::unique_lock g(mtxMI);
  if (ownAliveAt != 0 && now - ownAliveAt < CHANNEL_KEEPHEALTH_ANSWER_INTERVAL) return false;
  ownAliveAt = now;
  return true;
}

// ---- hearing from members ----

void TicketChannel::NoteHeard(ChMemberID sender, ChMemberID member) {
  if (member == Dna) return;
  // Must be worked out before mtxMI is taken below, since checkValidChannelPeerPair locks it too.
  // A member's word about itself or about one of its neighbours counts as hearing; word about
  // others goes through VouchedBeyondPeers, which may refuse it.
  const bool peerOfIt = sender == member || checkValidChannelPeerPair(sender, member);
  const types::LocalTime now = types::GetCurrentTime();
  bool refused = false;
  {
    std::unique_lock g(mtxMI);
    if (!verifiedMembers.Lookup(member) || !verifiedMembers.Lookup(sender)) return;
    if (peerOfIt) {
      hearing.Heard(member, now);
    } else {
      refused = !hearing.VouchedBeyondPeers(sender, member, now);
    }
  }
  if (refused) countRefusals(refusedVouches, 1, "words for members past the bound a member speaks for");
}

// Unlike NoteHeard, this doesn't require the DNA to be in the trie already.
void TicketChannel::NoteOwnClaim(ChMemberID dna) {
  if (dna == Dna) return;
  const types::LocalTime now = types::GetCurrentTime();
  std::unique_lock g(mtxMI);
  hearing.Heard(dna, now);
}

void TicketChannel::NoteJoinAnswer(const MemberInfos& members) {
  const types::LocalTime now = types::GetCurrentTime();
  std::unique_lock g(mtxMI);
  for (const MemberInfo& m : members.List)
    if (m.Dna != Dna && verifiedMembers.Lookup(m.Dna)) hearing.Heard(m.Dna, now);
}

bool TicketChannel::IsHeard(ChMemberID dna) {
  std::shared_lock g(mtxMI);
  return hearing.EverHeard(dna);
}

std::vector<ChMemberID> TicketChannel::DropUnheardMembers() {
  const types::LocalTime now = types::GetCurrentTime();
  std::vector<ChMemberID> dropped;
  {
    std::unique_lock g(mtxMI);
    // The DNAs are gathered before anything is removed, because mi_removeMember changes the trie
    // that the iterator walks.
    std::vector<ChMemberID> held;
    held.reserve(static_cast<size_t>(verifiedMembers.GetCount()));
    auto it = verifiedMembers.Begin();
    while (it.Next())
      if (it.GetKey() != Dna) held.push_back(it.GetKey());
    dropped = hearing.Pass(held, now);
    bool peerGone = false;
    // The call stands left of the || on purpose: the other way round, the first lost channel peer
    // would short-circuit the rest and leave those members in place. The refresh then runs once
    // for the whole batch.
    for (ChMemberID dna : dropped) peerGone = mi_removeMember(dna) || peerGone;
    if (peerGone) mi_refreshChannelPeerList();
  }
  countRefusals(droppedUnheard, dropped.size(), "members nobody heard from within the health bound dropped");
  return dropped;
}

std::vector<ChMemberID> TicketChannel::TakeUnheardAsks() {
  const types::LocalTime now = types::GetCurrentTime();
  size_t unasked = 0;
  std::vector<ChMemberID> due;
  {
    std::unique_lock g(mtxMI);
    due = hearing.TakeDueAsks(now, &unasked);
  }
  countRefusals(unaskedMembers, unasked, "unheard members left unasked past the bound of a pass");
  return due;
}

bool TicketChannel::IsDeparted(ChMemberID dna) {
  std::shared_lock g(mtxMI);
  return departures.Find(dna) != nullptr;
}

bool TicketChannel::HasLeaveReport(const Bytes& report) {
  std::shared_lock g(mtxMI);
  return departures.HasReport(report);
}

void TicketChannel::IgnoreLeaveReports(uint64_t n) {
  countRefusals(ignoredLeaveReports, n, "leave reports past the bound of a list");
}

std::vector<Bytes> TicketChannel::LeaveReports() {
  std::shared_lock g(mtxMI);
  return departures.LeaveReports(types::GetCurrentTime());
}

namespace {
// A record without a proof can't be turned into a member, so it gives nothing.
std::optional<MemberInfo> toTakeIn(const std::optional<departedMember>& r) {
  if (!r || r->memberProof.empty()) return std::nullopt;
  return MemberInfo(r->dna, r->memberProof);
}
}  // namespace

std::optional<MemberInfo> TicketChannel::OwnWord(ChMemberID dna, std::optional<int64_t> claimedAt, bool* evicted) {
  std::unique_lock g(mtxMI);
  const std::optional<departedMember> ended = departures.OwnWord(dna, claimedAt, types::GetCurrentTime());
  // Set from the record itself, before the later checks. It can be true while the method returns
  // nothing, either because the record has no proof or because the member is already back in the
  // trie.
  if (evicted) *evicted = ended.has_value();
  std::optional<MemberInfo> r = toTakeIn(ended);
  if (r && verifiedMembers.Lookup(dna)) return std::nullopt;
  return r;
}

std::optional<MemberInfo> TicketChannel::Vouched(ChMemberID dna) {
  std::unique_lock g(mtxMI);
  std::optional<MemberInfo> r = toTakeIn(departures.Vouched(dna, types::GetCurrentTime()));
  if (r && verifiedMembers.Lookup(dna)) return std::nullopt;
  return r;
}

std::vector<std::pair<ChMemberID, peer::Endpoint2>> TicketChannel::TakeDueProbes() {
  std::unique_lock g(mtxMI);
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> due = departures.TakeDueProbes(types::GetCurrentTime());
  std::erase_if(due, [&](const auto& d) { return verifiedMembers.Lookup(d.first) != nullptr; });
  return due;
}

// Returns the cached claim while it is younger than reuseFor, else makes a new one. With reuseFor
// 10 and a claim made at 100, it is reused at 109 and remade at 110. Two callers may both find it
// stale and both call make; the one that finishes last is cached. An empty result is returned but
// not stored, so the next call tries again.
Bytes TicketChannel::OwnClaim(types::LocalTime now, int64_t reuseFor, const std::function<Bytes()>& make) {
  {
    std::lock_guard g(mtxECH);
    if (!ownClaim.empty() && now - ownClaimAt < reuseFor) return ownClaim;
  }
  // Made outside the lock: the maker signs.
  Bytes made = make();
  std::lock_guard g(mtxECH);
  if (!made.empty()) {
    ownClaim = made;
    ownClaimAt = now;
  }
  return made;
}

size_t TicketChannel::DepartedCount() {
  std::shared_lock g(mtxMI);
  return departures.Len();
}

// The network colour is the highest value among the own DNA and the colours reported by directly
// connected channel peers. If the own DNA is 2, a direct peer reports 7 and a relayed one 9, the
// result is 7. A relayed peer also loses its received flag, so it must report again before it
// counts. Returns true only on a change.
bool TicketChannel::mi_updateNetworkColor() {
  ChMemberID v = Dna;
  for (const ChannelPeerPtr& p : chPeers.List) {
    if (p->isReceivedColorMsg.load() && !p->IsUsingRelay()) {
      v = std::max(v, p->color.load());
    } else {
      p->isReceivedColorMsg.store(false);
    }
  }
  if (v == color) return false;
  color = v;
  chlog_::Print(chlog_::DEBUG_PRINT_FLAGS::ON, "cyan", "T[%.4s] Changed dna:%.4x senderColor:%.4x\n",
                TicketID.ToHex(), Dna, v);
  return true;
}

ChMemberID TicketChannel::GetColor() {
  std::shared_lock g(mtxMI);
  return color;
}

bool TicketChannel::checkValidChannelPeerPair(ChMemberID dna1, ChMemberID dna2) {
  std::shared_lock g(mtxMI);
  auto nb = verifiedMembers.GetHyperCubeNeighborsWithInverse(dna1);
  if (!nb) return false;
  for (const auto& pair : *nb)
    if (*pair.Key == dna2) return true;
  return false;
}

// Answers whether dna is, or would be as a member, a neighbour of this node. For a non-member the
// trie has to contain it to tell, so it is added with an empty proof, tested and taken out under
// one write lock. Nobody sees the temporary entry, but the trie's add and remove counters each go
// up by one.
bool TicketChannel::IsMyPossibleChannelPeer(ChMemberID dna) {
  auto isNeighbour = [&] {
    auto nb = verifiedMembers.GetHyperCubeNeighborsWithInverse(Dna);
    if (!nb) return false;
    for (const auto& pair : *nb)
      if (*pair.Key == dna) return true;
    return false;
  };
  {
    std::shared_lock g(mtxMI);
    if (verifiedMembers.Lookup(dna)) return isNeighbour();
  }
  // One write lock for the test and the probe: a member verified since the
  // read lock was released is answered as a member, never replaced.
  std::unique_lock g(mtxMI);
  if (verifiedMembers.Lookup(dna)) return isNeighbour();
  verifiedMembers.Add(dna, MemberInfo(dna, {}));
  const bool yes = isNeighbour();
  verifiedMembers.Remove(dna);
  return yes;
}

// Channel peers count only when reached directly or by relay, while external peers count whatever
// the state of their connection.
size_t TicketChannel::GetChannelPeerLen(bool includeExtChPeer) {
  std::shared_lock g(mtxMI);
  size_t n = 0;
  for (const ChannelPeerPtr& p : chPeers.List)
    if (p->HasLiveConn() || p->IsUsingRelay()) ++n;
  if (includeExtChPeer) n += extChPeers.Len();
  return n;
}

std::vector<ChannelPeer> TicketChannel::GetChannelPeerList() {
  std::shared_lock g(mtxMI);
  std::vector<ChannelPeer> out;
  out.reserve(chPeers.Len() + extChPeers.Len());
  for (const ChannelPeerPtr& p : chPeers.List)
    if (p->HasLiveConn() || p->IsUsingRelay()) out.emplace_back(*p);
  for (const ChannelPeerPtr& p : extChPeers.List) out.emplace_back(*p);
  return out;
}

std::vector<ChMemberID> TicketChannel::FetchAskConnectChannelPeers(bool advTime) {
  // The write lock: the skip counts of one peer change together.
  std::unique_lock g(mtxMI);
  std::vector<ChMemberID> out;
  for (const ChannelPeerPtr& p : chPeers.List) {
    // Naming a peer sets its count to 2, and each call with advTime takes one off before the test.
    // Successive calls see 0, 1, 0, 1, so a peer without an endpoint is named on every second one.
    // Calls without advTime never bring it closer.
    if (advTime && p->askConnSkipCount.load() > 0) p->askConnSkipCount.fetch_sub(1);
    if (!p->ep.NodeID && p->askConnSkipCount.load() == 0) {
      out.push_back(p->dna);
      p->askConnSkipCount.store(2);
    }
  }
  return out;
}

std::vector<std::pair<ChMemberID, ConnPtr>> TicketChannel::TakeNewlyReachedPeers() {
  std::vector<std::pair<ChMemberID, ConnPtr>> out;
  std::unique_lock g(mtxMI);
  for (const ChannelPeers* l : {&chPeers, &extChPeers}) {
    for (const ChannelPeerPtr& p : l->List) {
      if (!p->ep.NodeID || !p->HasLiveConn() || p->udp->Status.load() != udpx::CS_ACTIVE) continue;
      // Remembers the connection, not just the DNA, so a peer that reconnects is named again while
      // one on the same connection is named once. The weak pointer keeps no closed connection
      // alive.
      std::weak_ptr<udpx::UDPConn>& sent = listSentOn[p->dna];
      if (sent.lock() == p->udp) continue;
      sent = p->udp;
      out.emplace_back(p->dna, p->udp);
    }
  }
  return out;
}

bool TicketChannel::HasChannelPeerWithConn(const ConnPtr& conn) {
  std::shared_lock g(mtxMI);
  return chPeers.FindWithConn(conn) || extChPeers.FindWithConn(conn);
}

bool TicketChannel::AcceptsConn(const ConnPtr& conn) {
  std::shared_lock g(mtxMI);
  if (chPeers.FindWithConn(conn) || extChPeers.FindWithConn(conn)) return true;
  // A connection not yet tied to a peer is accepted if the DNA derived from its node ID and this
  // ticket belongs to another verified member.
  std::shared_ptr<const nodeid::NodeID> pid = conn ? conn->GetPeerNodeId() : nullptr;
  if (!pid) return false;
  const ChMemberID dna = nodeid::MakeDna(*pid, TicketID);
  return dna != Dna && verifiedMembers.Lookup(dna) != nullptr;
}

// The flag is true for a channel peer and false for an external one. It is also false when nothing
// is found, so test the pointer first.
std::pair<ChannelPeerPtr, bool> TicketChannel::mi_findChannelPeer(ChMemberID dna) {
  if (ChannelPeerPtr p = chPeers.Find(dna)) return {p, true};
  if (ChannelPeerPtr p = extChPeers.Find(dna)) return {p, false};
  return {nullptr, false};
}

std::pair<ChannelPeerPtr, bool> TicketChannel::FindChannelPeer(ChMemberID dna) {
  std::shared_lock g(mtxMI);
  return mi_findChannelPeer(dna);
}

// A channel peer matches only if it has a connection; an external peer matches on its node ID
// alone.
ChannelPeerPtr TicketChannel::mi_findChannelPeerByNodeId(const nodeid::NodeID& id) {
  for (const ChannelPeerPtr& p : chPeers.List)
    if (p->udp && p->ep.NodeID && *p->ep.NodeID == id) return p;
  for (const ChannelPeerPtr& p : extChPeers.List)
    if (p->ep.NodeID && *p->ep.NodeID == id) return p;
  return nullptr;
}

// Each list is copied before its walk, so fn may change the lists through mi_ methods. It runs
// with mtxMI held for writing and must not call methods that lock it. Returning true ends only the
// current walk: the external peers are still visited after the channel peers were cut short.
void TicketChannel::LockEnumChannelPeer(const std::function<bool(const ChannelPeerPtr&, bool)>& fn) {
  std::unique_lock g(mtxMI);
  const std::vector<ChannelPeerPtr> partners = chPeers.List;
  for (const ChannelPeerPtr& p : partners)
    if (fn(p, true)) break;
  const std::vector<ChannelPeerPtr> others = extChPeers.List;
  for (const ChannelPeerPtr& p : others)
    if (fn(p, false)) break;
}

size_t TicketChannel::ClosedConnCount() {
  std::shared_lock g(mtxMI);
  return closedConns.size();
}

uint16_t TicketChannel::MaxExtChannelPeers() {
  std::shared_lock g(mtxMI);
  return maxExtChPeer;
}

}  // namespace qc::network::peerxnet::fast_channel
