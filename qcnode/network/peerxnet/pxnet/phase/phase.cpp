#include "network/peerxnet/pxnet/phase/phase.h"

#include <algorithm>
#include <chrono>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/monitor.h"
#include "network/peerxnet/pxnet/processmanager/processmanager.h"
#include "network/peerxnet/pxnet/relay/cnoderelay.h"
#include "network/peerxnet/util/util.h"
#include "crypto/grand/grand.h"

namespace qc::network::peerxnet::pxnet::phase {

namespace plog = netsub::prober::utils;
using netsub::prober::peer::DiscoveredNodes;
using netsub::prober::peer::PeerWithoutID;
using netsub::prober::ptimer::PtimerLite;

namespace {

const Error errBootTimeout = Error::Text("cannot connect to boot node");

types::Bytes phaseBytes(const netsub::datatrain::DataSlice& d) { return d.Bytes(); }

template <class T>
Error phaseDecode(const types::Bytes& b, T& rec) {
  if (b.empty()) return pxenv::ErrContent;
  return msgx::DecodeContent(netsub::datatrain::DataSlice::Copy(b), rec);
}

PeerWithoutID phaseWithoutId(const Peer& p) {
  PeerWithoutID w;
  static_cast<Peer&>(w) = p;
  return w;
}

// Loopback (127/8, ::1) or private (10/8, 172.16/12, 192.168/16, fc00::/7).
bool phaseLoopbackOrPrivate(const types::Bytes& ip) {
  if (ip.size() == 4)
    return ip[0] == 127 || ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
  if (ip.size() == 16) {
    if ((ip[0] & 0xFE) == 0xFC) return true;
    for (int i = 0; i < 15; i++)
      if (ip[i] != 0) return false;
    return ip[15] == 1;
  }
  return false;
}

std::string phaseEndpointText(const Peer& p) { return p.Endpoint.IP + ":" + std::to_string(p.Endpoint.Port); }

ChangedNode phaseChange(const Peer& p) {
  ChangedNode ev;
  ev.ID = p.ID;
  ev.Endpoint = phaseEndpointText(p);
  ev.ShardID = p.SID;
  ev.TnsBaseClass = p.TnsBaseClass;
  return ev;
}

NodePhase* phaseOf(CNode& c) { return dynamic_cast<NodePhase*>(c.ConnectedPhase()); }

// The requester's record of a boot request, or the handler's error.
Result<Peer> phaseBootRequester(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m) {
  if (m.Content.IsEmpty()) return pxenv::ErrContent;
  ParamConnectBootNode req;
  if (msgx::DecodeContent(m.Content, req) || !req.Sender) return pxenv::ErrContent;
  Peer p = *req.Sender;
  p.ID = IdFromText(m.SenderID);
  auto [ip, port] = udpx::GetEndpoint(conn.get());
  if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  if (port <= 0 || ip.empty()) return pxenv::ErrEndpoint;
  p.Endpoint = {ip, port};
  p.BootViewAddr = p.Endpoint;
  p.ForwardedPort = req.ForwardedPort;
  p.FromID = c.GetNodeID();
  return p;
}

// Introduces the requester to every listed node but itself and this node.
void phaseIntroduce(CNode& c, const Peer& requester, Peers& listed, ThreadRunMode mode) {
  const NodeID own = c.GetNodeID();
  for (Peer& p : listed) {
    if (p.ID != requester.ID && p.ID != own) {
      msgx::Msg up;
      up.Type = pxenv::CMD_UPDATE_NODE;
      Peers one;
      one.push_back(requester);
      up.Content = msgx::EncodeContent(one);
      (void)c.sendToPeerOrThroughRelay(&p, std::move(up), mode);
    }
    p.FromID = own;
  }
}

}  // namespace

NodePhase::NodePhase(CNode& c) : c_(c), lookup_(*this), lastTime_(types::GetCurrentTime()) { backup_.p = this; }

NodePhase::~NodePhase() {
  lookup_.Stop();
  std::vector<Task> ts;
  {
    std::lock_guard<std::mutex> g(tasksMu_);
    closing_ = true;
    ts.swap(tasks_);
  }
  for (Task& t : ts)
    if (t.t.joinable()) {
      if (t.t.get_id() == std::this_thread::get_id())
        t.t.detach();
      else
        t.t.join();
    }
}

void NodePhase::startTask(const std::string& label, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(tasksMu_);
  if (closing_) return;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.t.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  const taskstat::ComplexKey key = taskstat::Inc(c_, label);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), key, done] {
                          fn();
                          key.Dec();
                          done->store(true);
                        }),
                        done});
}

types::TimeDuration NodePhase::GetLastTime() const {
  std::lock_guard<std::mutex> g(lastMu_);
  return lastTime_;
}
void NodePhase::SetLastTime(types::TimeDuration checkpoint) {
  std::lock_guard<std::mutex> g(lastMu_);
  lastTime_ = checkpoint;
}

void NodePhase::SaveReliablePeerList(const Peers& peers) { backupenv::SaveReliablePeerList(backup_, peers); }

Error NodePhase::SendOn(const ConnPtr& conn, const msgx::Msg& m) {
  if (!conn) return pxenv::ErrUnknownNode;
  return conn->Send(m);
}

Error NodePhase::SendToPeerOrThroughRelay(const Peer& dest, msgx::Msg& m, ThreadRunMode mode) {
  return c_.sendToPeerOrThroughRelay(&dest, m, mode);
}

void NodePhase::LookupNodePeerRequest(const Peer& p) {
  CNode* c = &c_;
  Error err = c_.DialPeer(
      [c](const udpx::ConnPtr& conn, bool ok) {
        if (!ok || !conn) {
          plog::Print(false, "", "LookupNodePeerRequest.No PeerConn\n");
          return;
        }
        msgx::Msg m;
        m.Type = pxenv::CMD_LOOKUP_NODE_PEER;
        m.SenderID = IdText(c->GetNodeID());
        m.Content = msgx::EncodeContent(phaseWithoutId(c->Self()));
        if (Error e = conn->Send(m)) {
          plog::Print(false, "", "LookupNodePeerRequest.SendC - error : %s\n", e.text());
          return;
        }
        plog::Print(false, "", "CMD_LOOKUP_NODE_PEER to %.4x\n", IdFromText(IdText(c->GetNodeID())));
      },
      p);
  if (err) {
    if (err.text() == "self")
      plog::Print(false, "", "DialPeer - pass : %s\n", err.text());
    else
      plog::Print(false, "", "DialPeer - error : %s\n", err.text());
  }
}

// ---- joining through a boot node ----

Error NodePhase::TryConnectBootNode(CNode& c, bool loadSaved) {
  if (!loadSaved) {
    // A retry (the publish loop found no peers, or too few for long): a
    // pause first, so that retries never hammer the boot nodes.
    for (int i = 0; i < 10 && !Stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Stopped()) return errBootTimeout;
  }
  peerxnet::util::BootNodes list = peerxnet::util::RandomizeBootNodeList();
  if (list.err) return list.err;
  std::vector<std::string> addrs;
  for (const std::string& e : list.ipv4) addrs.push_back(e);
  const std::string current = c.GetBootNodeEndpoint();
  bool listed = current.empty();
  for (const std::string& e : addrs) {
    auto a = ResolveUDPText(e);
    if (a && a->String() == current) listed = true;
  }
  if (!listed) addrs.insert(addrs.begin(), current);
  if (addrs.empty()) return Error::Text("No boot node");

  Peers saved;
  if (loadSaved && pxenv::ENABLE_SAVE_NODE.load()) {
    (void)backupenv::LoadGrave(backup_);
    if (auto got = backupenv::LoadReliablePeers(backup_)) saved = got->second;
  }
  const int tries = std::max<int>(3, static_cast<int>(addrs.size()));
  Error last = errBootTimeout;
  for (int i = 0; i < tries && !Stopped(); ++i) {
    const std::string addrText = addrs[static_cast<size_t>(i) % addrs.size()];
    std::optional<UDPAddr> addr = ResolveUDPText(addrText);
    if (!addr) {
      last = Error::Text("cannot resolve boot node " + addrText);
      continue;
    }
    c.SetBootNode(*addr, std::nullopt);
    (void)c.SetBootNodeConn();
    const std::string bootAddr = addr->String();
    auto registerOnce = [&] {
      return tryConnectBootNode(i, pxenv::CMD_REGISTER_BOOT,
                                [this, bootAddr](const std::string& s, const types::Bytes& b, const ConnPtr& conn) {
                                  registerAnswer(bootAddr, s, b, conn);
                                });
    };
    const Error registered = registerOnce();
    if (!saved.empty()) {
      CNode* cn = &c;
      lookup_.RequestClosestNodeFromSelf(saved, netsub::prober::prenv::Delta, [cn](Peers found) {
        if (found.size() < 2) return;
        plog::Print(false, "", "%.4x : tryConnectBootNode() : %d nodes are found\n", cn->GetNodeID(), found.size());
        (void)cn->StartPublishLoop(found);
      });
    }
    last = tryConnectBootNode(
        i, pxenv::CMD_LOOKUP_NODE_BOOT,
        [this](const std::string& s, const types::Bytes& b, const ConnPtr& conn) { lookupAnswer(s, b, conn); });
    if (!last) {
      // The boot node answered the lookup but not the registration (its
      // answer lost or late): this node would go on without the address
      // the boot node sees for it and without the boot node's id, and a
      // node that finds enough peers never asks a boot node again.
      // Register once more now that the connection carries answers.
      if (registered) (void)registerOnce();
      break;
    }
  }
  return last;
}

Error NodePhase::tryConnectBootNode(int try_, pxenv::CMD_TYPE cmd, BootAnswer answer) {
  udpx::ConnPtr boot = c_.GetSessionMgrConn();
  if (!boot) return errBootTimeout;
  auto done = std::make_shared<peerxnet::util::Chan<bool>>(1);
  const NodeID own = c_.GetNodeID();
  protocolback::Binding bind;
  bind.Conn = boot;  // only the boot node asked may answer
  if (auto known = c_.GetBootNodeId(boot->GetAddrStr())) bind.Peer = *known;
  const std::string cmdName = pxenv::String(cmd);
  const int32_t idx = c_.ProtocolCB().AddCallback(
      [answer, done, own, cmdName](const std::string& sender, const types::Bytes& content, const ConnPtr& conn,
                                   ThreadRunMode) {
        answer(sender, content, conn);
        plog::Print(false, "", "%.4x : received from tryConnectBootNode[%s] boot=%.4x\n", own, cmdName,
                    IdFromText(sender));
        done->Close();
      },
      bind);
  msgx::Msg m;
  m.Type = cmd;
  m.CBIndex = idx;
  m.SenderID = IdText(own);
  ParamConnectBootNode req;
  const Peer self = c_.Self();
  req.Sender = self;
  req.ForwardedPort = self.ForwardedPort;
  m.Content = msgx::EncodeContent(req);
  plog::Print(false, "", "%.4x - #%d trying to connect to %s, cmdType: %d\n", own, try_, boot->GetAddrStr(), cmd);
  if (Error err = boot->Send(m)) {
    c_.ProtocolCB().RemoveCallback(idx);
    return errBootTimeout;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(bootAnswerNs_.load());
  while (std::chrono::steady_clock::now() < until && !Stopped()) {
    bool timedOut = false;
    (void)done->RecvFor(std::chrono::milliseconds(100), timedOut);
    if (!timedOut) return {};  // closed: answered
  }
  plog::Print(false, "", "%.4x - #%d timeout of tryConnectBootNode to %s, cmdType: %d\n", own, try_,
              boot->GetAddrStr(), cmd);
  return errBootTimeout;
}

void NodePhase::registerAnswer(const std::string& bootAddr, const std::string& sender, const types::Bytes& content,
                               const ConnPtr& conn) {
  const NodeID own = c_.GetNodeID();
  ParamRegisterBootResponse resp;
  if (Error err = phaseDecode(content, resp)) {
    plog::PrintErrorAndReport("%.4x|%s: tryRegisterBoot(): failed to decode content: %s for %.4x|%s\n", own,
                              c_.String(), err.text(), IdFromText(sender), bootAddr);
    return;
  }
  const NodeID bootId = IdFromText(sender);
  std::shared_ptr<const NodeID> connPeer = conn ? conn->GetPeerNodeId() : nullptr;
  auto pr = c_.GetProber();
  if (resp.Sender) {
    Peer s = *resp.Sender;
    s.ID = bootId;
    const NodeID claimed = s.NodeID ? *s.NodeID : NodeID{};
    if (connPeer && claimed != *connPeer)
      plog::PrintErrorAndReport(
          "%.4x|%s: tryRegisterBoot() response: sender.NodeID: %.4x != conn.PeerNodeID: %.4x for %.4x|%s\n", own,
          c_.String(), claimed, *connPeer, bootId, bootAddr);
    if (pr) (void)pr->Update(s);
  } else {
    plog::PrintErrorAndReport("%.4x|%s: tryRegisterBoot() response: sender is nil for %.4x|%s\n", own, c_.String(),
                              bootId, bootAddr);
  }
  if (connPeer) {
    c_.SetBootNodeId(bootAddr, *connPeer);
    if (conn) (void)c_.SetPeerConnEP(*connPeer, conn->GetAddrStr(), true);
  }
  c_.SelfRecord()->With([&](Peer& me) {
    me.BootViewAddr = resp.PublicEP;
    me.Endpoint = resp.PublicEP;
  });
  c_.SetSessionMgrID(bootId);
  // Reached over a public address: also punch toward the boot node's
  // local addresses, so that traffic to it can move inside its network.
  if (pxenv::AWS_CHEAP.load() && resp.Sender && resp.Sender->LocalAddr && conn) {
    const auto at = conn->Addr.load();
    SessionMgr* s = c_.GetSessionMgr();
    if (s && at && !phaseLoopbackOrPrivate(at->IP))
      s->addHolePunchers(conn, false, nullptr, resp.Sender->LocalAddr, std::nullopt, 0);
  }
}

void NodePhase::lookupAnswer(const std::string& sender, const types::Bytes& content, const ConnPtr&) {
  DiscoveredNodes nodes;
  if (phaseDecode(content, nodes)) return;
  c_.SetSessionMgrID(IdFromText(sender));
  auto pr = c_.GetProber();
  if (!pr) return;
  for (Peer& p : nodes.Peers) {
    if (!c_.IsQcPeers(p.ID)) continue;
    auto [known, ok] = pr->FindById(p.ID);
    if (!ok) continue;
    plog::Print(false, "", " keep shard id from %.4x|(OldSid:%d)(newSid:%d)\n", p.ID, p.SID, known.SID);
    p.SID = known.SID;
  }
  plog::Print(false, "", "%.4x:CMD_LOOKUP_NODE_BOOT_RESPONSE() : %.4x\n", c_.GetNodeID(), IdFromText(sender));
  pr->AppendLookupNodesFromBoot(nodes);
}

// ---- the maintenance pass ----

void NodePhase::raiseCallbacksByNodeCondition(const Peers& now, Peers& prev) {
  std::vector<NodeID> ids;
  ids.reserve(now.size());
  for (const Peer& p : now) {
    ids.push_back(p.ID);
    auto it = std::find_if(prev.begin(), prev.end(), [&](const Peer& q) { return q.ID == p.ID; });
    if (it == prev.end() || it->SID != p.SID) {
      if (!c_.PostConnect(phaseChange(p))) return;
    } else if (!c_.PostConnectIfBack(phaseChange(p))) {
      // A peer that stayed in the sets while the session manager let its
      // connection go (one that timed out, or was made again when the
      // peer started anew) was reported disconnected: without this report
      // the node would count it out for good.
      return;
    }
  }
  for (const Peer& p : prev) {
    auto it = std::find_if(now.begin(), now.end(), [&](const Peer& q) { return q.ID == p.ID; });
    if (it == now.end())
      if (!c_.PostLeft(phaseChange(p))) return;
  }
  c_.KeepGoneConnsOf(ids);
  prev = now;
}

void NodePhase::DisconnectAll(CNode& c) {
  auto pr = c.GetProber();
  if (!c.PeerChangeC.IsClosed() && pr) {
    for (const NodeID& id : c.GetQcPeers()) {
      auto [p, ok] = pr->FindById(id);
      if (!ok) continue;
      if (!c.PostLeft(phaseChange(p))) break;
      if (c.CanNodeMonitor() == pxenv::WATCHER_ON)
        SendListToNodeMonitor2(c, "NOM_WATCH_NODE_DISCONNECTED", {MonitorPeerText(p.SID, p.ID)});
    }
  }
  c.CleanupQcPeers();
}

void RunChannelJob(CNode& node, relay::CNodeRelay* rl, int run) {
  fast_channel::AdvanceTimeChannelMessageHistory(node);
  // Channel peers reached since the last run get the member list.
  node.sendMemberListsToReachedPeers();
  if (run % 5 == 2 && rl) rl->Core().AdvanceTimeRelayMsgHistory();
  // Every tenth run: channel health, removals and connection retries.
  if (run == 0) node.channelHealthWork(pxenv::RUNMODE_TASK);
}

void NodePhase::Run(CNode& c) {
  auto pr = c.GetProber();
  if (!pr) return;
  pr->SetReceivedLastBan();
  const NodeID own = c.GetNodeID();

  // The jobs of this publish loop; they end with the pass.
  processmanager::ProcessManager jobs;
  auto runCounter = std::make_shared<std::atomic<int>>(0);
  relay::CNodeRelay* rl = dynamic_cast<relay::CNodeRelay*>(c.Relay());
  CNode* node = &c;
  (void)jobs.RunProcess({1 * types::TimeSecond, types::TimeDuration(1500 * types::TimeMillisecond.ns)},
                        [node, rl, runCounter] {
                          const int n = (runCounter->load() + 1) % 10;
                          runCounter->store(n);
                          RunChannelJob(*node, rl, n);
                        });
  (void)jobs.RunProcess({30 * types::TimeSecond, 40 * types::TimeSecond}, [rl] {
    if (rl) rl->Core().PrintRelayStat();
  });
  if (plog::DEBUG.load()) {
    (void)jobs.RunProcess({60 * types::TimeSecond, 0}, [node] {
      plog::Print(plog::DEBUG_PRINT_FLAGS::ON, "yellow", "%s", node->BuildExistingTicketIds());
    });
  }

  PtimerLite t10, tRand30, t30, t600;
  t10.SetInterval(10 * types::TimeSecond).CheckStart();
  tRand30.SetInterval(30 * types::TimeSecond);
  tRand30.RandomCheckPoint(30 * types::TimeSecond);
  t30.SetInterval(30 * types::TimeSecond);
  t30.CheckPoint();
  t600.SetInterval(600 * types::TimeSecond).CheckStart();
  Peers prev;
  int lowPeers = 0;
  const auto delta = netsub::prober::prenv::Delta;
  const int64_t replacement = netsub::prober::prenv::Replacement;

  while (c.IsPublishLoop() && c.IsConnected()) {
    // Tickets whose airports were not used for their time-out end.
    c.TicketTracks()->CleanupTimeoutTicket(c.GetNodeID());
    c.ticketChannels.CleanupTimeoutTicket(c.GetNodeID());

    // Tables: drop the peers the prober lets go, with their connections.
    (void)pr->CleanUpTable([&](const NodeID& id) { c.RemovePeerConn(IdText(id)); });

    // The closest sets and the early nodes absent from them.
    std::vector<NodeID> absent;
    Peers intra, inter;
    c.qcpeers.LockEarlyNode();
    {
      auto sets = pr->Closest();
      intra = std::move(sets.first);
      inter = std::move(sets.second);
      std::vector<NodeID> ids;
      for (const Peer& p : intra) ids.push_back(p.ID);
      for (const Peer& p : inter) ids.push_back(p.ID);
      absent = c.qcpeers.GetAbsentEarlyNode(ids);
    }
    c.qcpeers.UnlockEarlyNode();
    {
      Peers closest = intra;
      closest.insert(closest.end(), inter.begin(), inter.end());
      SendListToNodeMonitorById(c, c.Self().SID, own.ToHex(), closest);
    }
    auto inSets = [&](const NodeID& id) {
      for (const Peers* l : {&intra, &inter})
        for (const Peer& p : *l)
          if (p.ID == id) return true;
      return false;
    };

    // Extra nodes whose time is over leave with a ban.
    for (auto pop : {&netsub::prober::Prober::PopIntraExtraNodeIdIfExpired,
                     &netsub::prober::Prober::PopInterExtraNodeIdIfExpired}) {
      std::optional<NodeID> ex = ((*pr).*pop)();
      if (!ex || inSets(*ex)) continue;
      auto [p, ok] = pr->FindById(*ex);
      if (ok) (void)c.SendBanMeToPeer(*ex, p.SID);
    }
    // Early nodes for which there is no room are turned away.
    for (const NodeID& id : absent) {
      const bool same = pr->IsSameShard(id);
      const bool full = same ? static_cast<int64_t>(intra.size()) >= delta.Intra
                             : static_cast<int64_t>(inter.size()) >= delta.Inter;
      if (!full) continue;
      const bool took = same ? pr->PushIntraExtraNodeIfAvailable(id) : pr->PushInterExtraNodeIfAvailable(id);
      if (took) continue;
      auto [p, ok] = pr->FindById(id);
      if (!ok) continue;
      (void)c.qcpeers.PopEarlyNode(id);
      (void)c.SendBanMeToPeer(id, p.SID);
    }
    // Current extra nodes join their sets.
    for (int slot = 0; slot < 2; ++slot) {
      auto ex = pr->GetExNode(slot);
      if (!ex || inSets(ex->Id)) continue;
      auto [p, ok] = pr->FindById(ex->Id);
      if (ok) (slot == 0 ? intra : inter).push_back(p);
    }
    Peers current = intra;
    current.insert(current.end(), inter.begin(), inter.end());

    // Dial the peers that are not connected.
    std::vector<udpx::PeerHoleStatus> status;
    int connected = 0;
    for (const Peer& p : current) {
      status.push_back(c.GetPingSent(IdText(p.ID)));
      if (status.back() == udpx::PeerHoleSuccess) ++connected;
    }
    for (size_t i = 0; i < current.size(); ++i) {
      if (status[i] == udpx::PeerHoleSuccess) continue;
      if (pr->Timer()->IsPingAvailable(current[i].ID.AsBinStr()) ||
          (status[i] != udpx::PeerHoleTrying && connected == 0))
        (void)c.DialPeer(nullptr, current[i]);
    }

    if (t10.ElapsedInterval()) {
      for (size_t i = 0; i < current.size(); ++i)
        if (status[i] == udpx::PeerHoleSuccess || status[i] == udpx::PeerHoleFailed)
          (void)c.SendKeepHealthToPeer(current[i], pxenv::RUNMODE_TASK);
      // Credit: the seconds since the last step.
      const types::LocalTime nowT = types::GetCurrentTime();
      const types::TimeDuration since(nowT - GetLastTime().ns);
      if (since.ns > 0) c.SelfRecord()->With([&](Peer& me) { me.Credit.Add(since); });
      SetLastTime(types::TimeDuration(nowT));
      const int64_t n = static_cast<int64_t>(current.size());
      if (t600.ElapsedInterval() ||
          (n >= replacement && n >= 2 * static_cast<int64_t>(backupenv::prevSavedReliablePeersNum.load()))) {
        backupenv::SaveReliablePeerList(backup_, current);
        backupenv::SaveGrave(backup_);
      }
      for (const auto& ref : pr->GetRandomSelectedNodes(10, false)) {
        if (!ref || inSets(ref->ID)) continue;
        const udpx::PeerHoleStatus st = c.GetPingSent(IdText(ref->ID));
        if (st != udpx::PeerHoleSuccess && pr->Timer()->IsPingAvailable(ref->ID.AsBinStr()))
          (void)c.DialPeer(nullptr, *ref);
        if (st == udpx::PeerHoleSuccess || st == udpx::PeerHoleFailed)
          (void)c.SendKeepHealthToPeer(*ref, pxenv::RUNMODE_TASK);
      }
    }

    raiseCallbacksByNodeCondition(current, prev);

    if (tRand30.ElapsedInterval() && static_cast<int64_t>(current.size()) >= replacement) {
      const size_t k = static_cast<size_t>(qc::crypto::grand::Rand.Int63n(static_cast<int64_t>(current.size())));
      lookup_.RequestClosestNodeFromClosestNode(nullptr, Peers{current[k]});
    }
    if (t30.ElapsedInterval() && intra.size() < 3 && c.Self().SID != -1 && !current.empty())
      for (const Peer& p : current) lookup_.RequestClosestNodeFromClosestNode(nullptr, Peers{p});

    if (static_cast<int64_t>(current.size()) < replacement) {
      if (++lowPeers >= LOW_PEER_PASSES) {
        lowPeers = 0;
        CNode* cn = &c;
        startTask("Maintenance.TryConnectBootNode", [this, cn] { (void)TryConnectBootNode(*cn, false); });
      }
    } else {
      lowPeers = 0;
    }

    c.ReceiveBlock(std::nullopt);

    bool timedOut = false;
    std::optional<int64_t> v = c.LoopC.RecvFor(std::chrono::seconds(1), timedOut);
    if (!timedOut && (!v || *v == -1)) {
      jobs.StopAll();
      c.IsPublishLoop(false);
      break;
    }
  }
  jobs.StopAll();
  plog::Print(false, "", "%.4x : End of maintenance\n", own);
}

// ---- handlers ----

namespace handlers {

Error CMD_REGISTER_BOOT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  Result<Peer> req = phaseBootRequester(c, conn, m);
  if (!req.ok()) return req.error();
  Peer p = *req;
  auto pr = c.GetProber();
  if (!pr) return pxenv::ErrUnknownNode;
  pr->Timer()->ResetAliveTime(p.ID.AsBinStr(), p.SID);
  const uint16_t result = pr->Update(p);
  if (plog::DEBUG.load()) plog::Print(false, "", "%.4x:Update() result : %d\n", c.GetNodeID(), int(result));
  (void)c.SetPeerConnEP(p.ID, phaseEndpointText(p), false);
  ParamRegisterBootResponse resp;
  resp.Sender = c.Self();
  resp.PublicEP = p.Endpoint;
  if (Error err = conn->Send(MakeResponse(c, m.CBIndex, resp)))
    plog::PrintError("CMD_REGISTER_BOOT() : %v\n", err.text());
  // Nodes that join while the monitor watches report too.
  if (c.CanNodeMonitor() == pxenv::WATCHER_ON) SendWatchFlagToNode(c, conn, pxenv::WATCHER_ON);
  return {};
}

Error CMD_LOOKUP_NODE_BOOT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  Result<Peer> req = phaseBootRequester(c, conn, m);
  if (!req.ok()) return req.error();
  Peer p = *req;
  auto pr = c.GetProber();
  if (!pr) return pxenv::ErrUnknownNode;
  pr->Timer()->ResetAliveTime(p.ID.AsBinStr(), p.SID);
  std::shared_ptr<DiscoveredNodes> list = pr->GetLookupNodes(p);
  if (!list) list = std::make_shared<DiscoveredNodes>();
  (void)c.SetPeerConnEP(p.ID, phaseEndpointText(p), false);
  phaseIntroduce(c, p, list->Peers, mode);
  msgx::Msg resp;
  resp.Type = pxenv::CMD_LOOKUP_NODE_BOOT_RESPONSE;
  resp.SenderID = IdText(c.GetNodeID());
  resp.CBIndex = m.CBIndex;
  resp.Content = msgx::EncodeContent(*list);
  (void)conn->Send(resp);
  if (c.CanNodeMonitor() == pxenv::WATCHER_ON) SendWatchFlagToNode(c, conn, pxenv::WATCHER_ON);
  return {};
}

Error CMD_LOOKUP_NODE_BOOT_RESPONSE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  if (m.Content.IsEmpty()) return {};
  c.FireResponse(m.CBIndex, m.SenderID, phaseBytes(m.Content), conn, mode);
  NodePhase* ph = phaseOf(c);
  if (!ph) return {};
  CNode* cn = &c;
  ph->Lookup().RequestClosestNodeFromClosestNode(
      [cn](Peers found) {
        plog::Print(false, "", "%.4x : RequestClosestNodeFromClosestNode callback : %d nodes are found\n",
                    cn->GetNodeID(), found.size());
        if (!cn->IsPublishLoop()) {
          plog::Print(false, "", "%.4x : tryConnectBootNode() : %d nodes are found\n", cn->GetNodeID(), found.size());
          (void)cn->StartPublishLoop(found);
        }
      },
      Peers{});
  return {};
}

Error CMD_LOOKUP_NODE_PEER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  NodePhase* ph = phaseOf(c);
  if (!ph) return {};
  return ph->Lookup().HandleLookupNodePeer(conn, m, mode);
}

Error CMD_LOOKUP_NODE_PEER_RESPONSE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  NodePhase* ph = phaseOf(c);
  if (!ph) return {};
  return ph->Lookup().HandleLookupNodePeerResponse(conn, m, mode);
}

}  // namespace handlers

void InstallNodeParts(CNode& c) {
  relay::InstallRelay(c);
  c.SetConnectedPhase(std::make_unique<NodePhase>(c));
  c.RegisterHandler(pxenv::CMD_REGISTER_BOOT, handlers::CMD_REGISTER_BOOT);
  c.RegisterHandler(pxenv::CMD_LOOKUP_NODE_BOOT, handlers::CMD_LOOKUP_NODE_BOOT);
  c.RegisterHandler(pxenv::CMD_LOOKUP_NODE_BOOT_RESPONSE, handlers::CMD_LOOKUP_NODE_BOOT_RESPONSE);
  c.RegisterHandler(pxenv::CMD_LOOKUP_NODE_PEER, handlers::CMD_LOOKUP_NODE_PEER);
  c.RegisterHandler(pxenv::CMD_LOOKUP_NODE_PEER_RESPONSE, handlers::CMD_LOOKUP_NODE_PEER_RESPONSE);
}

void UseNodeParts() { SetNodePartsInstaller(InstallNodeParts); }

}  // namespace qc::network::peerxnet::pxnet::phase
