// The node's fast-channel operations and the channel commands.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/fast_channel/fanout.h"
#include "network/peerxnet/pxnet/chcontent.h"
#include "network/peerxnet/pxnet/cnode.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::network::peerxnet::pxnet {

namespace fclog = netsub::prober::utils;
namespace fc = fast_channel;

namespace {

using fcReceive = std::pair<std::optional<fc::DispatchParam>, bool>;

// The node's own endpoint as channel messages carry it.
netsub::prober::peer::Endpoint2 channelOwnEndpoint(const CNode& c) {
  netsub::prober::peer::Endpoint2 ep = static_cast<const netsub::prober::peer::Endpoint2&>(c.Self());
  ep.NodeID = c.GetNodeID();
  return ep;
}

std::string channelOwnAddr(const CNode& c) {
  const netsub::prober::peer::Peer self = c.Self();
  return self.Endpoint.IP + ":" + std::to_string(self.Endpoint.Port);
}

TicketID channelTicketOf(const msgx::Msg& m) { return netsub::nodeid::BinStrToTicketID(m.SenderID); }

// The written inform-enter as a frame's content, and the block its hash is
// taken over.
struct informEnterFrame {
  DataSlice content;
  types::Bytes hashBlock;
};
Result<informEnterFrame> makeInformEnterFrame(const contentInformFastChannelEnter& c) {
  auto bytes = encodeContentInformFastChannelEnter(c);
  if (!bytes.ok()) return bytes.error();
  informEnterFrame f;
  const types::ByteView hashData = informEnterHashData(*bytes);
  f.hashBlock.assign(hashData.begin(), hashData.end());
  if (!bytes->empty()) f.content = DataSlice::FromBytes(std::move(*bytes));
  return f;
}

// The connection's node is the member of the DNA in the channel.
bool channelConnIsMember(const udpx::ConnPtr& conn, ChMemberID dna, const TicketID& tid) {
  std::shared_ptr<const NodeID> pid = conn ? conn->GetPeerNodeId() : nullptr;
  return pid && netsub::nodeid::VerifyDna(dna, *pid, tid);
}

// The DNA in the channel of the connection's authenticated node; none
// without one.
std::optional<ChMemberID> channelConnDna(const udpx::ConnPtr& conn, const TicketID& tid) {
  std::shared_ptr<const NodeID> pid = conn ? conn->GetPeerNodeId() : nullptr;
  if (!pid) return std::nullopt;
  return netsub::nodeid::MakeDna(*pid, tid);
}

// A claim that holds for the member now.
bool channelClaimHolds(const std::optional<memberClaim>& c, const TicketID& tid, ChMemberID dna) {
  return c && !verifyMemberClaim(*c, tid, dna, types::GetCurrentTime());
}

// The transport's view of one channel.
class channelViewEntry final : public ITicketChannel {
 public:
  explicit channelViewEntry(fc::TicketChannelPtr ch) : ch_(std::move(ch)) {}
  bool IsExiting() const override { return ch_->IsExiting.load(); }
  bool IsInitialized() const override { return ch_->IsInitialized(); }
  bool AcceptsConn(const ConnPtr& conn) const override { return ch_->AcceptsConn(conn); }

 private:
  fc::TicketChannelPtr ch_;
};

}  // namespace

std::shared_ptr<ITicketChannel> CNode::ChannelView::Get(const TicketID& tid) {
  fc::TicketChannelPtr ch = c_.ticketChannels.Get(tid);
  if (!ch) return nullptr;
  return std::make_shared<channelViewEntry>(std::move(ch));
}

Error CNode::SendFastChannelMessageThroughRelay(const NodeID& dest, msgx::Msg& m, const fc::FrameHash* chHash,
                                                ThreadRunMode mode) {
  if (!relay_) return Error::Text("no relay");
  return relay_->SendFastChannelMessageThroughRelay(*this, dest, m, chHash, mode);
}

fc::TicketChannelPtr CNode::GetLiveChannel(const TicketID& tid) {
  fc::TicketChannelPtr ch = ticketChannels.Get(tid);
  if (!ch || ch->IsExiting.load()) return nullptr;
  return ch;
}

std::pair<fc::TicketChannelPtr, bool> CNode::CreateChannel(network::ChannelKind kind, int64_t expire, ChMemberID dna,
                                                           const TicketID& tid) {
  qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true, "CHL: K[%s] : N[%.4x] : CreateChannel : ticket=%.4x\n",
                         network::ChannelKindString(kind), id_, tid);
  fc::TicketChannelPtr made;
  fc::TicketChannelPtr existing;
  // One step under the map's lock: two callers never both make the channel.
  ticketChannels.Modify(tid, [&](const fc::TicketChannelPtr& cur) -> fc::TicketChannelPtr {
    existing = cur;
    return cur;
  });
  if (existing && !existing->IsExiting.load()) return {existing, false};
  made = fc::NewTicketChannel(this, tid, kind, expire, dna);
  bool lost = false;
  fc::TicketChannelPtr winner;
  ticketChannels.Modify(tid, [&](const fc::TicketChannelPtr& cur) -> fc::TicketChannelPtr {
    if (cur && cur != existing && !cur->IsExiting.load()) {
      lost = true;
      winner = cur;
      return cur;
    }
    return made;
  });
  if (lost) return {winner, false};
  if (!ticketChannels.Get(tid)) ticketChannels.Put(tid, made);
  return {made, true};
}

Error CNode::LeaveChannel(const fc::TicketChannelPtr& ch) {
  if (!ch) return qc::util::cerrors::New(qc::util::cerrors::E_InvalidTicketId);
  bool expected = false;
  if (!ch->IsExiting.compare_exchange_strong(expected, true)) return qc::util::cerrors::New(qc::util::cerrors::E_InvalidTicketId);
  (void)InformFastChannelHealthChange(ch, ch->Dna, true, pxenv::RUNMODE_MAINTHREAD);
  return Error();
}

std::tuple<bool, bool, bool> CNode::SetMyChannelMemberProof(const fc::TicketChannelPtr& ch,
                                                            const types::Bytes& memberProof,
                                                            const types::Bytes& envProof, ThreadRunMode mode) {
  qc::util::assert::Should(mode == pxenv::RUNMODE_MAINTHREAD, "SetMyChannelMemberProof: run mode %d", int(mode));
  struct answerState {
    std::mutex mu;
    bool verified = true;
    bool waiting = true;
  };
  auto st = std::make_shared<answerState>();
  std::weak_ptr<fc::TicketChannel> weak = ch;
  fc::IChannelReceiver* rcv = ChannelReceiver();
  auto answer = [this, st, weak](bool ok) {
    bool leave = false;
    {
      std::lock_guard g(st->mu);
      st->verified = ok;
      leave = !ok && !st->waiting;
    }
    if (leave) {
      if (fc::TicketChannelPtr c = weak.lock()) (void)LeaveChannel(c);
    }
  };
  if (rcv) {
    rcv->OnVerifyChannelMember(mode == pxenv::RUNMODE_MAINTHREAD, ch->Kind, ch->TicketID, ch->Dna, memberProof, answer,
                               envProof);
  } else {
    answer(false);
  }
  bool verified;
  {
    std::lock_guard g(st->mu);
    st->waiting = false;
    verified = st->verified;
  }
  if (envProof == ch->GetEnvProof()) ch->SetProofedCache(ch->Dna, memberProof, verified);
  auto dropFromMap = [&] {
    ticketChannels.Modify(ch->TicketID, [&](const fc::TicketChannelPtr& cur) -> fc::TicketChannelPtr {
      return cur == ch ? nullptr : cur;
    });
  };
  if (!verified) {
    dropFromMap();
    return {false, false, true};
  }
  bool updated = false;
  ch->LockVerifiedMembers([&](fc::MemberInfoTrie& trie) {
    fc::MemberInfo* own = trie.Lookup(ch->Dna);
    if (own) {
      if (own->MemberProof != memberProof) {
        own->MemberProof = memberProof;
        updated = true;
      }
    } else {
      trie.Add(ch->Dna, fc::MemberInfo(ch->Dna, memberProof));
    }
  });
  if (updated) ch->ClearDecoyProofs();
  {
    std::lock_guard g(st->mu);
    verified = st->verified;
  }
  if (verified) return {true, updated, false};
  dropFromMap();
  return {false, false, false};
}

void CNode::UpdateMyChannel(const TicketID& tid, network::ChannelKind kind, const MemberInfos& members,
                            const std::optional<types::Bytes>& envProof, ThreadRunMode mode, FnUpdateMyChannel cb) {
  if (!tid.IsChannel()) {
    fclog::PrintError("CHL: K[%s] : N[%.4x][%s] : UpdateMyChannel error : ticket=%.4x : err=not channel ticket\n",
                      network::ChannelKindString(kind), id_, channelOwnAddr(*this), tid);
    if (cb) cb(nullptr, MemberInfos{}, false, false, Error::Text("not channel ticket"));
    return;
  }
  fc::TicketChannelPtr ch = GetLiveChannel(tid);
  if (!ch) {
    if (cb) cb(nullptr, MemberInfos{}, false, false, Error::Text("no channel"));
    return;
  }
  fc::UpdateTicketChannel(
      this, ch, members, envProof, mode,
      [this, ch, tid, cb](const MemberInfos& surplus, const std::vector<ChMemberID>& closed, bool envChanged,
                          bool changed, ThreadRunMode m) {
        // The channel is not put back: one that was dropped or replaced
        // meanwhile stays so.
        if (!ch || ch->IsExiting.load() || ticketChannels.Get(tid) != ch) {
          if (cb) cb(nullptr, MemberInfos{}, false, false, Error::Text("no channel"));
          return;
        }
        for (ChMemberID dna : closed) (void)InformFastChannelHealthChange(ch, dna, true, m);
        if (!ch->GetVerifiedMembers(ch->Dna).empty()) {
          if (cb) cb(ch, surplus, envChanged, changed, Error());
        } else if (cb) {
          cb(nullptr, MemberInfos{}, false, false, Error::Text("no channel member"));
        }
      });
}

Error CNode::InformFastChannelEnterMembers(const fc::TicketChannelPtr& ch, const MemberInfos& members, ChMemberID dna,
                                           const std::optional<netsub::prober::peer::Endpoint2>& ep,
                                           ThreadRunMode mode, const std::optional<memberClaim>& claim) {
  contentInformFastChannelEnter c;
  c.Sender = ch->Dna;
  c.EnvProof = ch->GetEnvProof();
  c.Members = members;
  c.Dna = dna;
  c.Endpoint = ep;
  c.Claim = claim;
  auto f = makeInformEnterFrame(c);
  if (!f.ok()) return f.error();
  return ch->SendBroadcast(pxenv::CMD_FC_INFORM_ENTER, true, f->content, types::ByteView(f->hashBlock), mode);
}

Error CNode::SendFastChannelMemberList(const fc::TicketChannelPtr& ch, const udpx::ConnPtr& conn) {
  contentInformFastChannelEnter c;
  c.Sender = ch->Dna;
  c.EnvProof = ch->GetEnvProof();
  // Members that left or are being removed stay out: a receiver would take
  // them in again. Their leave reports go along, for receivers that hold one.
  c.Members = ch->MembersToSend();
  c.WholeList = true;
  for (types::Bytes& r : ch->LeaveReports()) c.LeaveReports.emplace_back(std::move(r));
  auto f = makeInformEnterFrame(c);
  if (!f.ok()) return f.error();
  return ch->SendFrameTo(conn, pxenv::CMD_FC_INFORM_ENTER, f->content, types::ByteView(f->hashBlock));
}

void CNode::sendMemberListsToReachedPeers() {
  // A keep-health first: a peer that holds this node without a link (it
  // learnt it from a list) takes the connection at once, not at its next
  // health check.
  for (const fc::PeerConnRec& r : fc::NewlyReachedChannelPeers(*this)) {
    fc::SendKeepHealth(*r.Ticket, r.Conn);
    (void)SendFastChannelMemberList(r.Ticket, r.Conn);
  }
}

Error CNode::InformFastChannelHealthChange(const fc::TicketChannelPtr& ch, ChMemberID member, bool remove,
                                           ThreadRunMode mode) {
  auto content = fc::encodeContentInformFastChannelHealthChange(*ch, id_, pk_, sk_, member, remove);
  if (!content.ok()) return content.error();
  // The node's own alive report (it answers a report of its removal) brings
  // its claim: a member that removed it meanwhile takes it in again.
  if (member == ch->Dna && !remove) {
    if (std::optional<memberClaim> claim = OwnChannelClaim(ch)) {
      if (auto with = appendClaim(std::move(*content), *claim); with.ok()) content = std::move(with);
    }
  }
  ch->changeHealthState(ch->Dna, member, remove);
  return ch->SendBroadcast(pxenv::CMD_FC_INFORM_HEALTH_CHANGE, true, DataSlice::FromBytes(std::move(*content)),
                           std::nullopt, mode);
}

Error CNode::AskFastChannelConnect(const fc::TicketChannelPtr& ch, std::optional<ChMemberID> answerTo, bool advance,
                                   ThreadRunMode mode) {
  std::vector<ChMemberID> receivers = ch->FetchAskConnectChannelPeers(advance);
  if (answerTo && std::find(receivers.begin(), receivers.end(), *answerTo) == receivers.end()) {
    receivers.push_back(*answerTo);
  }
  askChannelConnectOf(ch, receivers, mode);
  return Error();
}

void CNode::askChannelConnectOf(const fc::TicketChannelPtr& ch, const std::vector<ChMemberID>& receivers,
                                ThreadRunMode mode) {
  const netsub::prober::peer::Endpoint2 own = channelOwnEndpoint(*this);
  // The node's claim goes along: a member that was never told of this node
  // takes it in on its own word.
  const std::optional<memberClaim> claim = receivers.empty() ? std::nullopt : OwnChannelClaim(ch);
  for (ChMemberID r : receivers) {
    contentAskConnect c;
    c.Sender = ch->Dna;
    c.SenderNodeID = id_;
    c.PK = pk_;
    c.Endpoint = own;
    c.Receiver = r;
    auto bytes = encodeSignedFastChannelContent(c, sk_);
    if (!bytes.ok()) continue;
    if (claim) {
      if (auto with = appendClaim(std::move(*bytes), *claim); with.ok()) bytes = std::move(with);
    }
    (void)ch->SendBroadcast(pxenv::CMD_FC_ASK_CONNECT, true, DataSlice::FromBytes(std::move(*bytes)), std::nullopt,
                            mode);
  }
}

void CNode::retryFastChannelConnect(ThreadRunMode mode) {
  const auto live = ticketChannels.CollectIf([](const fc::TicketChannelPtr& ch) { return ch && !ch->IsExiting.load(); });
  for (const fc::TicketChannelPtr& ch : live) (void)AskFastChannelConnect(ch, std::nullopt, true, mode);
}

Error CNode::SendByTicketChannel(const fc::TicketChannelPtr& ch, const DataSlice& data, ThreadRunMode mode) {
  return ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, data, std::nullopt, mode);
}

Error CNode::receiveFastChannelBroadcast(const udpx::ConnPtr& conn, const msgx::Msg& in, ThreadRunMode mode,
                                         const fc::FnChannelReceive& handler) {
  msgx::Msg m = in;
  if (m.Relay) {
    if (!relay_) return Error();
    if (relay_->FastChannelRelayStep(*this, conn, m, mode)) return Error();
  }
  const TicketID tid = channelTicketOf(m);
  if (!tid.IsChannel()) return Error::Text("non-fastchannel ticket type");
  fc::TicketChannelPtr ch = GetLiveChannel(tid);
  if (!ch) {
    fclog::Print(fclog::DEBUG_PRINT_FLAGS::ON, "red", "channel ticketid=%.4x : not found\n", tid);
    return Error();
  }
  return ch->ReceiveBroadcast(conn, m, mode, handler);
}

void CNode::onReceiveInformFastChannelEnterMembers(const fc::TicketChannelPtr& ch, const MemberInfos& members,
                                                   ChMemberID announced,
                                                   const std::optional<netsub::prober::peer::Endpoint2>& ep,
                                                   ThreadRunMode mode) {
  UpdateMyChannel(ch->TicketID, ch->Kind, members, std::nullopt, mode,
                  [this, ch, announced, ep, mode](const fc::TicketChannelPtr& got, const MemberInfos&, bool, bool,
                                                  Error err) {
                    if (err) {
                      fclog::PrintError("CHL: K[%s] : N[%.4x][%s] : When update list by transit : Err\n",
                                        network::ChannelKindString(ch->Kind), id_, channelOwnAddr(*this));
                      return;
                    }
                    qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true,
                                           "CHL: K[%s] : N[%.4x][%s] : When update list by transit : %d\n",
                                           network::ChannelKindString(ch->Kind), id_, channelOwnAddr(*this),
                                           got->GetVerifiedMemberCount());
                    // The announced member may have been verified just now.
                    onReceiveInformFastChannelEndpoint(got, announced, ep, mode);
                  });
}

void CNode::onReceiveInformFastChannelEndpoint(const fc::TicketChannelPtr& ch, ChMemberID dna,
                                               const std::optional<netsub::prober::peer::Endpoint2>& ep,
                                               ThreadRunMode mode) {
  if (dna == 0 || !ep) return;
  // An unsigned announcement names a peer only when that peer is a verified
  // member (its endpoint must then name the node whose DNA it is).
  if (ch->GetVerifiedMembers(dna).empty()) return;
  ch->AddExtChannelPeer(dna, ep);
  (void)AskFastChannelConnect(ch, std::nullopt, false, mode);
}

std::optional<memberClaim> CNode::OwnChannelClaim(const fc::TicketChannelPtr& ch) {
  const std::vector<fc::MemberInfo> own = ch->GetVerifiedMembers(ch->Dna);
  if (own.empty() || own.front().MemberProof.empty()) return std::nullopt;
  const types::Bytes& proof = own.front().MemberProof;
  auto make = [&] {
    auto c = makeMemberClaim(ch->TicketID, ch->Dna, proof, pk_, sk_, types::GetCurrentTime());
    types::Buffer w;
    if (!c.ok() || types::BinaryWrites(w, *c)) return types::Bytes{};
    return w.Take();
  };
  auto read = [](const types::Bytes& b) -> std::optional<memberClaim> {
    memberClaim c;
    types::BytesReader r(b);
    if (b.empty() || types::BinaryReads(r, c)) return std::nullopt;
    return c;
  };
  const types::LocalTime now = types::GetCurrentTime();
  std::optional<memberClaim> c = read(ch->OwnClaim(now, CHANNEL_CLAIM_REUSE_TIME, make));
  // A claim of an earlier own proof is made anew.
  if (c && types::Bytes(c->MemberProof) != proof) c = read(ch->OwnClaim(now, 0, make));
  return c;
}

void CNode::TakeInChannelMember(const fc::TicketChannelPtr& ch, const fc::MemberInfo& m,
                                const std::optional<netsub::prober::peer::Endpoint2>& ep, bool vouch, bool answerAsk,
                                ThreadRunMode mode) {
  MemberInfos one;
  if (!one.AppendIfMissing(m.Dna, m.MemberProof) || m.Dna == ch->Dna) return;
  UpdateMyChannel(ch->TicketID, ch->Kind, one, std::nullopt, mode,
                  [this, dna = m.Dna, ep, vouch, answerAsk, mode](const fc::TicketChannelPtr& got, const MemberInfos&,
                                                                  bool, bool, Error err) {
                    if (err || !got || got->GetVerifiedMembers(dna).empty()) return;
                    if (ep) got->AddExtChannelPeer(dna, ep);
                    if (answerAsk) (void)AskFastChannelConnect(got, dna, false, mode);
                    if (vouch) (void)InformFastChannelHealthChange(got, dna, false, mode);
                  });
}

void CNode::ApplyLeaveReports(const fc::TicketChannelPtr& ch, const std::vector<types::BinData>& reports) {
  if (reports.size() > fc::MAX_LEAVE_REPORTS_IN_LIST) ch->IgnoreLeaveReports(reports.size() - fc::MAX_LEAVE_REPORTS_IN_LIST);
  size_t n = 0;
  for (const types::BinData& b : reports) {
    if (++n > fc::MAX_LEAVE_REPORTS_IN_LIST) break;
    if (ch->HasLeaveReport(b)) continue;
    auto rep = fc::readContentInformFastChannelHealthChange(ch->TicketID, b);
    if (!rep.ok() || !rep->Remove || rep->Sender != rep->Member || rep->Member == ch->Dna) continue;
    if (!ch->NoteLeave(rep->Member, rep->Seq, b)) continue;
    // Removed as its own report would have done.
    if (!ch->GetVerifiedMembers(rep->Member).empty()) ch->changeHealthState(rep->Member, rep->Member, true);
  }
}

void CNode::ProbeEvictedChannelMembers(const fc::TicketChannelPtr& ch) {
  udpx::ISessionMgr* mgr = GetISessionMgr();
  if (!mgr) return;
  std::weak_ptr<fc::TicketChannel> weak = ch;
  for (auto& [dna, ep] : ch->TakeDueProbes()) {
    // The keep-health goes once the connection is up; a member that holds
    // this node no more takes it as this node's answer.
    Result<udpx::ConnPtr> conn = mgr->GetCreateConn2(false, false, ep, [weak](const udpx::ConnPtr& c, bool ok) {
      if (!ok || !c) return;
      if (fc::TicketChannelPtr live = weak.lock(); live && !live->IsExiting.load()) fc::SendKeepHealth(*live, c);
    });
    if (conn.ok() && *conn && !(*conn)->Removed.load() && (*conn)->Status.load() == udpx::CS_ACTIVE) {
      fc::SendKeepHealth(*ch, *conn);
    }
  }
}

void CNode::channelHealthWork(ThreadRunMode mode) {
  std::vector<fc::PeerConnRec> unanswered;
  for (const fc::RemoveRec& r : fc::HealthCheckClosest(*this, &unanswered)) {
    if (r.Ticket) (void)InformFastChannelHealthChange(r.Ticket, r.Dna, true, mode);
  }
  // A channel peer that sends no keep-health holds no working link to this
  // node (it may not know this node, or not its endpoint): it is given the
  // member list and asked to connect.
  for (const fc::PeerConnRec& r : unanswered) {
    (void)SendFastChannelMemberList(r.Ticket, r.Conn);
    (void)AskFastChannelConnect(r.Ticket, r.Dna, false, mode);
  }
  fc::ExpireMemberHealthStates(*this);
  // A channel left without any peer while other members are still listed
  // starts over with the node alone (its state is then ALONE).
  const auto live = ticketChannels.CollectIf([](const fc::TicketChannelPtr& ch) { return ch && !ch->IsExiting.load(); });
  for (const fc::TicketChannelPtr& ch : live) {
    if (ch->IsInitialized()) {
      // Members never heard are asked to connect, and dropped when they do
      // not answer: their answer (an ask of their own) is heard.
      if (const std::vector<ChMemberID> ask = ch->TakeUnheardAsks(); !ask.empty()) askChannelConnectOf(ch, ask, mode);
      (void)ch->DropUnheardMembers();
    }
    // Without a live channel peer, two members whose endpoints came with the
    // join's answer are reached (each once).
    if (ch->GetChannelPeerLen(false) == 0) {
      for (auto& [dna, ep] : ch->UseSpareEndpoints(2)) ch->AddExtChannelPeer(dna, ep);
    }
    if (ch->GetChannelPeerLen(true) == 0 && ch->GetVerifiedMemberCount() >= 2) ch->ResetVerifiedMembers();
    ProbeEvictedChannelMembers(ch);
  }
  retryFastChannelConnect(mode);
}

namespace {

std::string channelTicketLine(const std::string& title, const std::vector<TicketID>& ids) {
  std::string out = title + " = { ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].ToHex().substr(0, 6);
  }
  out += " }\n";
  return out;
}

}  // namespace

std::pair<std::vector<TicketID>, std::vector<TicketID>> CNode::provideExistingTicketID() {
  return {ticketFasttracks.GetIDList(), ticketChannels.GetIDList()};
}

std::string CNode::BuildExistingTicketIds() {
  std::string out = qc::util::strfmt::Sprintf("%.4x : Existing Tickets\n", id_);
  out += channelTicketLine("Peerxnet's FastChannel", ticketChannels.GetIDList());
  out += channelTicketLine("FastChannel", ticketChannels.GetAllTicketIds());
  return out;
}

// ---- the channel commands ----

namespace handlers {

Error CMD_FC_ASK_CONNECT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  return c.receiveFastChannelBroadcast(conn, m, mode, [&c, mode](fc::TicketChannel& ch, const DataSlice& content) {
    const types::Bytes b = content.Bytes();
    auto ask = decodeSignedFastChannelContent<contentAskConnect>(b, ch.TicketID);
    if (!ask.ok()) return fcReceive{std::nullopt, false};
    fc::TicketChannelPtr self = c.GetLiveChannel(ch.TicketID);
    if (!self) return fcReceive{std::nullopt, false};
    netsub::prober::peer::Endpoint2 ep = ask->Endpoint;
    ep.NodeID = ask->SenderNodeID;
    const bool toMe = ask->Receiver == ch.Dna;
    if (ch.GetVerifiedMembers(ask->Sender).empty()) {
      // Anyone else would be taken in as a peer and receive the channel's
      // blocks: a sender that is no member here is taken in only on its
      // own claim (signed by the same key), once its proof passes, unless
      // it left the channel before that claim.
      const std::optional<memberClaim> claim = claimAfterSignedContent(b);
      if (!claim || types::Bytes(claim->NodePk) != types::Bytes(ask->PK) ||
          !channelClaimHolds(claim, ch.TicketID, ask->Sender)) {
        return fcReceive{std::nullopt, false};
      }
      (void)ch.OwnWord(ask->Sender, claim->Time);
      if (ch.HasLeft(ask->Sender)) return fcReceive{std::nullopt, false};
      c.TakeInChannelMember(self, fc::MemberInfo(ask->Sender, claim->MemberProof), ep, false, toMe, mode);
    } else {
      // Its ask, signed with a claim of its own that holds, is its word:
      // it is heard (see hearing.h).
      const std::optional<memberClaim> claim = claimAfterSignedContent(b);
      if (claim && types::Bytes(claim->NodePk) == types::Bytes(ask->PK) &&
          channelClaimHolds(claim, ch.TicketID, ask->Sender)) {
        ch.NoteOwnClaim(ask->Sender);
      }
      ch.AddExtChannelPeer(ask->Sender, ep);
      if (toMe) (void)c.AskFastChannelConnect(self, ask->Sender, false, mode);
    }
    fc::DispatchParam p;
    p.Goals = std::vector<ChMemberID>{ask->Receiver};
    p.Source = ask->Sender;
    p.AllowDetour = true;
    return fcReceive{p, true};
  });
}

Error CMD_FC_INFORM_ENTER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  // Announcements and lists are unsigned: they are taken only straight from
  // a member, on its own authenticated connection (a member's word for what
  // it passes on). Anyone else's, and a relayed copy that reached this node
  // (its hops vouch for nothing), adds no one. They are refused before the
  // channel's history sees them: the same announcement from a member later
  // is no repeat then.
  if (m.Relay) {
    if (m.Relay->TargetID == c.GetNodeID()) return Error();
  } else if (fc::TicketChannelPtr ch = c.GetLiveChannel(channelTicketOf(m))) {
    const std::optional<ChMemberID> from = channelConnDna(conn, ch->TicketID);
    if (!from || *from == ch->Dna || ch->GetVerifiedMembers(*from).empty()) return Error();
  }
  return c.receiveFastChannelBroadcast(conn, m, mode, [&c, mode, conn](fc::TicketChannel& ch, const DataSlice& content) {
    const std::optional<ChMemberID> from = channelConnDna(conn, ch.TicketID);
    if (!from || *from == ch.Dna) return fcReceive{std::nullopt, false};
    const types::Bytes b = content.Bytes();
    auto ie = decodeContentInformFastChannelEnter(b);
    if (!ie.ok() || ie->Dna == ch.Dna) return fcReceive{std::nullopt, false};
    fc::TicketChannelPtr self = c.GetLiveChannel(ch.TicketID);
    if (!self) return fcReceive{std::nullopt, false};
    (void)ch.OwnWord(*from, std::nullopt);
    if (!ie->LeaveReports.empty()) c.ApplyLeaveReports(self, ie->LeaveReports);
    // The announced member's own claim (a new join) ends the records of its
    // earlier removal that it came after.
    if (ie->Dna != 0 && ie->Claim && ch.IsDeparted(ie->Dna)) {
      const fc::MemberInfo* listed = ie->Members.Get(ie->Dna);
      if (listed && listed->MemberProof == types::Bytes(ie->Claim->MemberProof) &&
          channelClaimHolds(ie->Claim, ch.TicketID, ie->Dna)) {
        (void)ch.OwnWord(ie->Dna, ie->Claim->Time);
      }
    }
    // The announced member's own claim is its word: it is heard now.
    if (ie->Dna != 0 && ie->Claim && !ch.IsHeard(ie->Dna)) {
      const fc::MemberInfo* listed = ie->Members.Get(ie->Dna);
      if (listed && listed->MemberProof == types::Bytes(ie->Claim->MemberProof) &&
          channelClaimHolds(ie->Claim, ch.TicketID, ie->Dna)) {
        ch.NoteOwnClaim(ie->Dna);
      }
    }
    // A whole list straight from a member that lacks members held here is
    // answered with this node's whole list: both end up with the union.
    if (ie->WholeList && *from == ie->Sender && ch.HasMembersBeyond(ie->Members)) {
      (void)c.SendFastChannelMemberList(self, conn);
    }
    // Members that left, and those evicted lately, stay out.
    const fc::MemberInfos members = ch.WithoutDeparted(ie->Members);
    if (ch.HasAllMemberInfos(members)) return fcReceive{std::nullopt, false};
    const ChMemberID announced = ie->Dna;
    const auto ep = ie->Endpoint;
    if (types::Bytes(ie->EnvProof) == ch.GetEnvProof()) {
      c.onReceiveInformFastChannelEnterMembers(self, members, announced, ep, mode);
    } else {
      ch.AddUnmatchingMessageHandler(
          ie->EnvProof, members,
          [&c, announced, ep, mode](fc::TicketChannel& later, const types::Bytes& env, const fc::MemberInfos& infos) {
            if (env != later.GetEnvProof()) return;
            if (fc::TicketChannelPtr p = c.GetLiveChannel(later.TicketID)) {
              c.onReceiveInformFastChannelEnterMembers(p, infos, announced, ep, mode);
            }
          });
    }
    c.onReceiveInformFastChannelEndpoint(self, announced, ep, mode);
    fc::DispatchParam p;
    p.Source = ie->Sender;
    return fcReceive{p, true};
  });
}

Error CMD_FC_INFORM_HEALTH_CHANGE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  return c.receiveFastChannelBroadcast(conn, m, mode, [&c, mode](fc::TicketChannel& ch, const DataSlice& content) {
    const types::Bytes b = content.Bytes();
    auto hc = fc::decodeContentInformFastChannelHealthChange(ch, b, types::GetCurrentTime());
    if (!hc.ok()) return fcReceive{std::nullopt, false};
    fc::TicketChannelPtr self = c.GetLiveChannel(ch.TicketID);
    if (!self) return fcReceive{std::nullopt, false};
    if (hc->Remove && hc->Member == ch.Dna && !ch.IsExiting.load()) {
      (void)c.InformFastChannelHealthChange(self, ch.Dna, false, mode);
      return fcReceive{std::nullopt, false};
    }
    if (hc->Remove && hc->Sender == hc->Member) {
      // A member leaves: its report is kept, and goes on in whole lists.
      (void)ch.NoteLeave(hc->Member, hc->Seq, b);
    } else {
      // The author's own word: an eviction of it ends (it is taken in again
      // under the proof it had).
      if (std::optional<fc::MemberInfo> back = ch.OwnWord(hc->Sender, hc->Seq)) {
        c.TakeInChannelMember(self, *back, std::nullopt, false, false, mode);
      } else if (!hc->Remove && hc->Sender == hc->Member && ch.GetVerifiedMembers(hc->Sender).empty() &&
                 !ch.HasLeft(hc->Sender)) {
        // Its own alive report, with its claim: taken in on it.
        const std::optional<memberClaim> claim = claimAfterSignedContent(b);
        if (claim && types::Bytes(claim->NodePk) == types::Bytes(hc->SenderPk) &&
            channelClaimHolds(claim, ch.TicketID, hc->Sender)) {
          c.TakeInChannelMember(self, fc::MemberInfo(hc->Sender, claim->MemberProof), std::nullopt, false, false,
                                mode);
        }
      }
      // A member that reached another one says it is alive (it heard it on
      // its own connection): an eviction of that one ends here too, and so
      // does a removal under way, whichever member reported it.
      if (!hc->Remove && hc->Sender != hc->Member && !ch.GetVerifiedMembers(hc->Sender).empty()) {
        if (std::optional<fc::MemberInfo> back = ch.Vouched(hc->Member)) {
          c.TakeInChannelMember(self, *back, std::nullopt, false, false, mode);
        } else if (ch.getHealthState(hc->Member) == fc::HEALTH_SILENT && !ch.HasLeft(hc->Member)) {
          ch.changeHealthState(hc->Member, hc->Member, false);
        }
      }
    }
    // Only a member's reports count, and of anyone else only its own word
    // about itself (its leave, its return) goes on: the neighbours of a DNA
    // that is no member are those of the place it would take.
    const bool fromMember = !ch.GetVerifiedMembers(hc->Sender).empty();
    if (fromMember) ch.changeHealthState(hc->Sender, hc->Member, hc->Remove);
    if (!hc->Remove) ch.NoteHeard(hc->Sender, hc->Member);
    if (!fromMember && hc->Sender != hc->Member) return fcReceive{std::nullopt, false};
    fc::DispatchParam p;
    p.Source = hc->Sender;
    return fcReceive{p, true};
  });
}

Error CMD_FC_KEEP_HEALTH(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  if (m.Content.IsEmpty()) return Error();
  const TicketID tid = channelTicketOf(m);
  fc::TicketChannelPtr ch = c.GetLiveChannel(tid);
  if (!ch) return Error();
  fc::FC_NetworkColor color;
  if (msgx::DecodeContent(m.Content, color)) return Error();
  fclog::Print(fclog::DEBUG_PRINT_FLAGS::ON, "red", "%.4x : CMD_FC_KEEP_HEALTH : T:%.3x, DNA : %2.x <- SenderDNA:%.4x (Color:%.4x)from %s\n",
                    c.GetNodeID(), tid, ch->Dna, color.Dna, color.Color, udpx::GetAddrStr(conn.get()));
  if (fc::KeepHealthOfChannelPeer(ch, color.Dna, conn, color.Color)) {
    (void)c.InformFastChannelHealthChange(ch, color.Dna, false, mode);
  }
  if (!channelConnIsMember(conn, color.Dna, tid)) return Error();
  // The sender's own word on its own connection: a member evicted here (a
  // partition, a peer starved of the processor) that answers is taken in
  // again, and the channel is told that it is alive.
  bool evictedHere = false;
  if (std::optional<fc::MemberInfo> back = ch->OwnWord(color.Dna, std::nullopt, &evictedHere)) {
    c.TakeInChannelMember(ch, *back, std::nullopt, true, false, mode);
  } else if (!evictedHere && ch->TakeKeepHealthAnswer(color.Dna)) {
    // A member held here that is no peer of it probes: it evicted this node,
    // and this node's own word takes it back there.
    fc::SendKeepHealth(*ch, conn);
    evictedHere = true;
  }
  // Members evicted this node too, most likely (a partition ends, a starved
  // member answers; also when that member came back here through a list):
  // its own alive report, with its claim, takes it back wherever it went
  // out, also where no member that reached it vouches.
  if (evictedHere && ch->TakeOwnAliveTurn()) (void)c.InformFastChannelHealthChange(ch, ch->Dna, false, mode);
  // A member whose member set differs is sent this node's list; it answers
  // with its own where this list lacks members it holds.
  if (color.Members && !ch->GetVerifiedMembers(color.Dna).empty() && *color.Members != ch->MemberDigest()) {
    (void)c.SendFastChannelMemberList(ch, conn);
  }
  return Error();
}

Error CMD_FC_WARN_DISCONNECT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  fc::ContentWarnDisconnectChannelPeer w;
  if (m.Content.IsEmpty() || msgx::DecodeContent(m.Content, w)) return pxenv::ErrContent;
  const TicketID tid = channelTicketOf(m);
  fc::TicketChannelPtr ch = c.GetLiveChannel(tid);
  if (!ch) return Error();
  bool allowed = true;
  if (w.Ask) {
    auto [entry, partner] = ch->FindChannelPeer(w.Sender);
    if ((entry && partner) || ch->GetChannelPeerLen(false) == 0) allowed = false;
    if (conn) (void)conn->Send(MakeResponse(c, m.CBIndex, allowed));
  }
  if (!allowed) return Error();
  auto [entry, partner] = ch->FindChannelPeer(w.Sender);
  if (entry && !partner && conn && entry->udp == conn) {
    (void)ch->RemoveExtChannelPeer(w.Sender);
  } else if (conn) {
    if (udpx::ISessionMgr* mgr = c.GetISessionMgr()) mgr->CloseSession(conn, &tid);
  }
  return Error();
}

Error CMD_FC_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  return c.receiveFastChannelBroadcast(conn, m, mode, [&c](fc::TicketChannel& ch, const DataSlice& content) {
    c.CNodeReceiveFastChannelBlock(ch.TicketID, netsub::datatrain::Chunk(content.Bytes()));
    return fcReceive{std::nullopt, true};
  });
}

}  // namespace handlers

}  // namespace qc::network::peerxnet::pxnet
