// Start, run and stop of peer-network nodes.
#include "network/peerxnet/pxnet/run.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/filesharer/filesharer.h"
#include "network/peerxnet/netutil/netutil.h"
#include "network/peerxnet/pxlog/pxlog.h"
#include "network/peerxnet/pxnet/config.h"
#include "network/peerxnet/pxnet/monitor.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace rlog = netsub::prober::utils;

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<CNode>> clientHandler;
  std::map<std::string, std::function<void()>> finalHandler;
  std::shared_ptr<nat::Interface> portMapper;
  std::function<std::vector<std::string>()> localIps;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::string nodeKey(const NodeID& id) { return id.AsBinStr(); }

// Every registered handler table entry of this node's own commands.
void fillHandlers(std::unordered_map<uint16_t, Handler>& t) {
  namespace h = handlers;
  t[pxenv::CMD_GENERAL_RESPONSE] = h::CMD_GENERAL_RESPONSE;
  t[pxenv::CMD_UPDATE_NODE] = h::CMD_UPDATE_NODE;
  t[pxenv::CMD_EXPIRE_ME] = h::CMD_EXPIRE_ME;
  t[pxenv::CMD_BAN_ME] = h::CMD_BAN_ME;
  t[pxenv::CMD_PING] = h::CMD_PING;
  t[pxenv::CMD_PONG] = h::CMD_PONG;
  t[pxenv::CMD_PERFORM_DRUM] = h::CMD_PERFORM_DRUM;
  t[pxenv::CMD_RELAY_DONE] = h::CMD_RELAY_DONE;
  t[pxenv::CMD_BLOCK] = h::CMD_BLOCK;
  t[pxenv::CMD_IMM_BLOCK] = h::CMD_IMM_BLOCK;
  t[pxenv::CMD_SESSION_OFFER] = h::CMD_SESSION_OFFER;
  t[pxenv::CMD_SESSION_ANSWER] = h::CMD_SESSION_ANSWER;
  t[pxenv::CMD_KEEPALIVE_NEW] = h::CMD_KEEPALIVE_NEW;
  t[pxenv::CMD_KEEPALIVE] = h::CMD_KEEPALIVE;
  t[pxenv::CMD_DUMMY] = h::CMD_DUMMY;
  t[pxenv::CMD_ASK_FASTTRACK_TRANSIT] = h::CMD_ASK_FASTTRACK_TRANSIT;
  t[pxenv::CMD_FT_BLOCK] = h::CMD_FT_BLOCK;
  t[pxenv::CMD_FC_ASK_CONNECT] = h::CMD_FC_ASK_CONNECT;
  t[pxenv::CMD_FC_INFORM_ENTER] = h::CMD_FC_INFORM_ENTER;
  t[pxenv::CMD_FC_INFORM_HEALTH_CHANGE] = h::CMD_FC_INFORM_HEALTH_CHANGE;
  t[pxenv::CMD_FC_KEEP_HEALTH] = h::CMD_FC_KEEP_HEALTH;
  t[pxenv::CMD_FC_WARN_DISCONNECT] = h::CMD_FC_WARN_DISCONNECT;
  t[pxenv::CMD_FC_BLOCK] = h::CMD_FC_BLOCK;
  t[pxenv::NOM_ACTIVATE_WATCH_TO_BOOT] = h::NOM_ACTIVATE_WATCH_TO_BOOT;
  t[pxenv::NOM_ACTIVATE_WATCH_TO_NODE] = h::NOM_ACTIVATE_WATCH_TO_NODE;
  t[pxenv::NOM_SEND_TO_NODEMONITOR] = h::NOM_SEND_TO_NODEMONITOR;
}
}  // namespace

// ---- the node's own start and stop ----

Error CNode::Start(const pxconfig::NodeConfig& cfg) {
  if (Error err = SetBootNodeConn()) return err;
  if (enableIpv6_) {
    if (Error err = SetBootNode6Conn())
      rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x: ipv6 boot connection: %v\n", id_, err);
  }
  // The tables first: the managers' tasks dispatch from their start on.
  InitTables();
  if (s_) s_->Start();
  if (s6_) s6_->Start();
  SetLastTime(types::TimeDuration(types::GetCurrentTime()));
  // The node monitor only collects reports: it joins no network of its own.
  if (pxenv::ALLOW_WATCHER.load() && StartNodeMonitor(*this)) return {};
  std::function<void(const Error&)> bootCb = cfg.CallbackWhenTryToConnectToBoot;
  startTask("Start.Boot", [this, bootCb] {
    Error err = phase_ ? phase_->TryConnectBootNode(*this, true) : Error::Text("no boot-node join on this node");
    if (bootCb) bootCb(err);
    if (phase_) keepTryingBootNodes();
  });
  return {};
}

// Nothing else goes back to the boot nodes before a publish loop runs: a
// first contact that failed as a whole (every answer late on a busy
// machine, the boot node not up yet, the boot connection's key exchange
// timed out), or one whose closest-node search ended before a loop could
// start, would leave the node without peers for good. So the boot task
// keeps trying, at pauses that double up to BOOT_RETRY_MAX, until a publish
// loop runs or the node stops.
void CNode::keepTryingBootNodes() {
  auto over = [this] { return stopping_.load() || !IsPrepared() || isPublishLoop_.load(); };
  std::chrono::milliseconds pause = BOOT_RETRY_FIRST;
  for (int tries = 1; !over(); ++tries) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!over() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (over()) return;
    pause = std::min(pause * 2, BOOT_RETRY_MAX);
    // A loop that is starting decides by itself (it asks again when it
    // found no peers).
    if (publishLoopStarting_.load()) continue;
    rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : no publish loop yet: boot try %d\n", id_, tries);
    (void)phase_->TryConnectBootNode(*this, false);
  }
}

void CNode::InitTables() {
  {
    std::lock_guard g(proberMu_);
    if (!prober_) prober_ = netsub::prober::NewProber(self_);
  }
  protocolCB.Init();
  fillHandlers(eventHandler_);
  for (auto& [t, h] : extraHandlers_) eventHandler_[t] = h;
  peerListReport_.store(&SendListToNodeMonitor);
}

void CNode::Stop() {
  bool expected = false;
  if (!stopping_.compare_exchange_strong(expected, true)) {
    joinTasks();
    return;
  }
  rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "----> [ %.4x ] called c.Stop()\n", id_);
  if (auto pr = GetProber()) {
    auto [intra, inter] = pr->GetLatestClosest();
    for (auto* list : {&intra, &inter})
      for (const Peer& p : *list) {
        msgx::Msg m;
        m.Type = pxenv::CMD_EXPIRE_ME;
        (void)sendToPeerOrThroughRelay(&p, std::move(m), pxenv::RUNMODE_TASK);
      }
  }
  // The monitor switches the reports off at its boot node.
  (void)StartNodeMonitor(*this, pxenv::WATCHER_OFF);
  std::this_thread::sleep_for(StopGrace);
  if (s_) s_->Stop();
  if (s6_) s6_->Stop();
  nConnected_.store(-1);
  isPublishLoop_.store(false);
  // Every airport ends: the adapter hears of each ticket's expiry.
  ticketFasttracks.ClearAllObjTrip();
  ticketFasttracksTemp.ClearAllObjTrip();
  // The maintenance pass takes -1 as its end; a pending wake-up is replaced
  // so that the stop never waits for room.
  while (!LoopC.TrySend(-1) && !LoopC.IsClosed()) (void)LoopC.TryRecv();
  protocolCB.Clear();
  (void)HasNodeMonitorConn(udpx::ConnPtr{});
  udpx::RemoveQBC(IdText(id_));
  pxlog::CloseHistory(id_.ToHex());
  pxlog::CloseLog(id_.ToHex());
  ConnectedMyIdC.Close();
  PublishC.Close();
  ReceiveC.Close();
  PublishImmC.Close();
  ReceiveImmC.Close();
  PeerChangeC.Close();
  LoopC.Close();
  ExitC.Close();
  joinTasks();
}

void CNode::CleanUp() {
  ticketFasttracks.SetCallbackForTimeoutTicket(nullptr);
  if (natDevice_ && extPort_ != 0 && intPort_ != 0) {
    (void)natDevice_->DeleteMapping("UDP", extPort_, intPort_);
    rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "NAT: Unmapped public port %d to %d\n", int(intPort_),
                int(extPort_));
  }
}

// ---- the registry ----

namespace {
int signalPipe[2] = {-1, -1};
extern "C" void pxnetOnSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  if (signalPipe[1] >= 0) (void)!::write(signalPipe[1], &b, 1);
}
}  // namespace

bool EnableSignalRouting() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (::pipe(signalPipe) != 0) return;
    std::thread([] {
      for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(signalPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::vector<std::shared_ptr<CNode>> nodes;
        {
          std::lock_guard g(registry().lock);
          for (auto& [k, node] : registry().clientHandler) nodes.push_back(node);
        }
        for (auto& node : nodes) (void)node->ExitC.TrySend(int(b));
      }
    }).detach();
    struct sigaction sa{};
    sa.sa_handler = pxnetOnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ok = ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
  });
  return ok;
}

void SetPortMapper(std::shared_ptr<nat::Interface> device) {
  std::lock_guard g(registry().lock);
  registry().portMapper = std::move(device);
}

void SetLocalIpLister(std::function<std::vector<std::string>()> list) {
  std::lock_guard g(registry().lock);
  registry().localIps = std::move(list);
}

void SetFinalHandler(const std::string& key, std::function<void()> fn) {
  std::lock_guard g(registry().lock);
  if (!fn) {
    registry().finalHandler.erase(key);
    return;
  }
  registry().finalHandler[key] = std::move(fn);
}

bool FixFinalHandler(const NodeID& id) {
  std::lock_guard g(registry().lock);
  auto& fh = registry().finalHandler;
  if (fh.size() != 1 || fh.begin()->first != SINGLE_NODE) return false;
  std::function<void()> f = std::move(fh.begin()->second);
  fh.clear();
  fh[nodeKey(id)] = std::move(f);
  return true;
}

bool HasFinalHandler(const std::string& key) {
  std::lock_guard g(registry().lock);
  return registry().finalHandler.count(key) != 0;
}

std::shared_ptr<CNode> GetRunningNode(const NodeID& id) {
  std::lock_guard g(registry().lock);
  auto it = registry().clientHandler.find(nodeKey(id));
  return it == registry().clientHandler.end() ? nullptr : it->second;
}

Result<UDPAddr> ResolveBootAddr(const std::string& hostPort, bool ipv6) {
  if (auto a = ResolveUDPText(hostPort)) {
    if (ipv6 == (a->IP.size() == 16)) return *a;
  }
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return Error::Text("missing port in address " + hostPort);
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) return Error::Text("lookup " + host + ": " + ::gai_strerror(rc));
  UDPAddr out;
  if (res->ai_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
    out.IP.assign(b, b + 4);
    out.Port = ntohs(sa->sin_port);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
    out.IP.assign(b, b + 16);
    out.Port = ntohs(sa->sin6_port);
  }
  ::freeaddrinfo(res);
  return out;
}

Result<std::shared_ptr<CNode>> run(RunArgs a) {
  if (!a.cfg) return Error::Text("node config is nil");
  // The node's files: environment, sharer, log, history; the first failure
  // is the result and no node is made.
  const std::string idHex = a.cfg->NodeID.ToHex();
  pxlog::NewEnv(idHex);
  if (Error err = filesharer::NewSharer(idHex)) return err;
  if (Error err = pxlog::NewLog(idHex)) return err;
  if (Error err = pxlog::NewHistory(idHex)) {
    pxlog::CloseLog(idHex);
    return err;
  }
  CNode::Init in;
  in.s = std::move(a.s);
  in.s6 = std::move(a.s6);
  in.natDevice = std::move(a.natDevice);
  in.intPort = a.intPort;
  in.extPort = a.extPort;
  in.cfg = a.cfg;
  in.tnsBaseClass = a.tnsBaseClass;
  in.pk = std::move(a.pk);
  in.sk = std::move(a.sk);
  auto node = std::make_shared<CNode>(std::move(in));
  CNode* raw = node.get();
  for (SessionMgr* m : {node->GetSessionMgr(), node->GetSessionMgr6()}) {
    if (!m) continue;
    m->SetCNode(raw);
    m->ReceivedCallback = [raw](const udpx::ConnPtr& c, const msgx::Msg& msg) { raw->ServerReceiveCallback(c, msg); };
  }
  node->SetBootNode(a.bootnode, node->IsIpv6Possible() ? a.bootnode6 : std::nullopt);
  if (a.configure) a.configure(*node);
  {
    std::lock_guard g(registry().lock);
    registry().clientHandler[nodeKey(node->GetNodeID())] = node;
  }
  const UDPAddr local = node->GetSessionMgr() ? node->GetSessionMgr()->GetAddr() : UDPAddr{};
  rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "PEERX run * NetworkID: %d - MinorID: %d\n",
              int64_t(pxenv::NETWORK_ID.load()), int64_t(pxenv::MINOR_ID.load()));
  rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "----> ListenUDP %s:%d\n",
              netsub::prober::peer::IPString(local.IP), local.Port);
  rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "----> Node ID : [ %x ]\n", node->GetNodeID());
  if (Error err = node->Start(*a.cfg)) {
    rlog::PrintError("%.4x: start failed: %v\n", node->GetNodeID(), err);
    {
      std::lock_guard g(registry().lock);
      registry().clientHandler.erase(nodeKey(node->GetNodeID()));
    }
    node->StopGrace = std::chrono::milliseconds(0);
    node->Stop();
    return err;
  }
  // The exit watch: a value on ExitC stops the node and then calls the
  // final handler of its id (or the only one registered).
  std::weak_ptr<CNode> weak = node;
  node->startExitWatch([weak] {
    std::shared_ptr<CNode> n = weak.lock();
    if (!n) return;
    std::optional<int> sig = n->ExitC.Recv();
    if (!sig) return;
    n->Stop();
    std::function<void()> fin;
    {
      std::lock_guard g(registry().lock);
      registry().clientHandler.erase(nodeKey(n->GetNodeID()));
      auto& fh = registry().finalHandler;
      auto it = fh.find(nodeKey(n->GetNodeID()));
      if (it != fh.end()) {
        fin = it->second;
      } else if (fh.size() == 1) {
        fin = fh.begin()->second;
      }
    }
    if (fin) fin();
  });
  return node;
}

Result<std::shared_ptr<CNode>> Run(std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk,
                                   int16_t tnsBaseClass) {
  if (!cfg) return Error::Text("node config is nil");
  if (cfg->NodeID == NodeID{}) return Error::Text("cannot accept empty node id");
  const pxconfig::CommonConfig common = pxconfig::Common;
  rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%s\n", common.String());
  // An unresolvable boot address is the caller's to handle: the library
  // runs inside its host and never ends the process.
  auto boot = ResolveBootAddr(common.Bootnode, false);
  if (!boot.ok()) {
    rlog::PrintError("%v\n", boot.error());
    return boot.error();
  }
  std::optional<UDPAddr> boot6;
  if (!common.Bootnode6.empty()) {
    auto b6 = ResolveBootAddr(common.Bootnode6, true);
    if (b6.ok()) boot6 = *b6;
  }
  std::shared_ptr<nat::Interface> gateway;
  if (cfg->MapPort) {
    std::lock_guard g(registry().lock);
    gateway = registry().portMapper;
  }
  if (cfg->MapPort && !gateway) gateway = nat::UPnP();
  // The gateway's mappings in the port range; a mapping counts as this
  // node's own only by its description, internal address and internal port
  // (a mapping of another node of this host, or of another host, is never
  // taken over nor deleted).
  std::optional<nat::MappedPortMap> mapped0;
  std::vector<std::string> localIPs;
  if (gateway) {
    rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "Trying to discover NAT\n");
    auto ext = gateway->ExternalIP();
    if (!ext.ok()) {
      rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "NAT: %s\n", ext.error().text());
      gateway = nullptr;
    } else {
      rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "NAT: %s, Ext IP: %s\n", gateway->String(), *ext);
      std::function<std::vector<std::string>()> lister;
      {
        std::lock_guard g(registry().lock);
        lister = registry().localIps;
      }
      localIPs = lister ? lister() : netutil::GetLocalIp();
      auto ports = gateway->GetMappedPorts();
      if (!ports.ok()) {
        rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "NAT: Cannot get mapped ports, error: %s\n",
                    ports.error().text());
      } else {
        mapped0 = std::move(*ports);
      }
    }
  }
  // A mapping of the port that is not ours for that port: the port is passed over.
  auto takenBy = [&](int port) -> const nat::MappedPort* {
    if (!mapped0) return nullptr;
    const nat::MappedPort* mp = mapped0->Find("UDP", uint16_t(port));
    if (!mp) return nullptr;
    if (nat::IsOwnMapping(*mp, "UDP", "quarnchain", localIPs, uint16_t(port))) return nullptr;
    return mp;
  };
  std::unique_ptr<SessionMgr> chosen, reserve;
  int chosenIdx = -1, reserveIdx = -1, failures = 0;
  uint16_t intPort = 0, extPort = 0;
  Error lastOpen;
  for (int idx = 0; idx < pxenv::OPEN_PORT_RANGE && !chosen; idx++) {
    const int port = int(common.PublicPort) + idx;
    if (port > 65535) break;
    if (const nat::MappedPort* other = takenBy(port)) {
      rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "NAT: Skipping public port %d: used by %s: %s\n", port,
                  other->IntIP, other->Desc);
      continue;
    }
    auto m = SessionMgr::newSessionMgr("udp", port);
    if (!m.ok()) {
      lastOpen = m.error();
      continue;
    }
    if (!gateway || failures >= 10) {
      chosen = std::move(*m);
      chosenIdx = idx;
      intPort = uint16_t(chosen->GetAddr().Port);
      break;
    }
    auto mapped = gateway->AddMapping("UDP", uint16_t(port), uint16_t(port), "quarnchain", std::chrono::seconds(0));
    if (mapped.ok() && *mapped != 0) {
      rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "NAT: Mapped public port %d to %d\n", port, int(*mapped));
      chosen = std::move(*m);
      chosenIdx = idx;
      intPort = uint16_t(port);
      extPort = *mapped;
      break;
    }
    rlog::Print(rlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "NAT: Cannot map public port %d to %d\n", port, port);
    failures++;
    if (!reserve) {
      reserve = std::move(*m);
      reserveIdx = idx;
    }
  }
  if (!chosen) {
    // The last port's error says why (a port taken, no descriptor left).
    if (!reserve)
      return Error::Text(lastOpen ? "Cannot open port in the range: " + lastOpen.text() : "Cannot open port in the range");
    chosen = std::move(reserve);
    chosenIdx = reserveIdx;
    intPort = extPort = 0;
  }
  reserve.reset();  // a manager opened for a port that is not used in the end
  cfg->Port = chosen->GetAddr().Port;
  cfg->Tag = chosenIdx;
  if (common.BootFromSelf) {
    // The program's sub-nodes share these settings: they boot from its
    // first node, at the port that node holds (it may have moved), and a
    // boot port that another node of this program holds is not theirs.
    static std::atomic<int> firstNodePort{0};
    const int first = firstNodePort.load();
    if (first != 0 && first != cfg->Port && SessionMgr::HeldInThisProcess(first)) {
      boot->Port = first;
    } else if (int64_t(boot->Port) != cfg->Port && !SessionMgr::HeldInThisProcess(int(boot->Port))) {
      rlog::PrintError("the boot port %d of a node that boots from itself is held elsewhere: it boots from its own port %d\n",
                       int64_t(boot->Port), cfg->Port);
      const std::string given = boot->String();
      boot->Port = int(cfg->Port);
      firstNodePort.store(int(cfg->Port));
      // Later boot contacts read the list: it names the port held too.
      if (Error err = ReplaceBootNode(given, boot->String()))
        rlog::PrintError("the boot list keeps %s: %v\n", given, err);
    } else if (int64_t(boot->Port) == cfg->Port) {
      firstNodePort.store(int(cfg->Port));
    }
  }
  std::unique_ptr<SessionMgr> s6;
  if (boot6) {
    auto m6 = SessionMgr::newSessionMgr("udp6", int(cfg->Port6) + chosenIdx);
    if (m6.ok()) {
      s6 = std::move(*m6);
      cfg->Port6 += chosenIdx;
    }
  }
  // Earlier mappings of ours (to this node's address and port) on other
  // external ports are stale.
  if (gateway && mapped0) {
    const uint16_t ownPort = uint16_t(chosen->GetAddr().Port);
    for (const auto& mp : nat::OwnStaleMappings(*mapped0, "UDP", "quarnchain", localIPs, ownPort, extPort))
      if (mp.ExtPort >= common.PublicPort && mp.ExtPort < common.PublicPort + pxenv::OPEN_PORT_RANGE)
        (void)gateway->DeleteMapping("UDP", mp.ExtPort, mp.IntPort);
  }
  RunArgs a;
  a.s = std::move(chosen);
  a.s6 = std::move(s6);
  a.natDevice = gateway;
  a.intPort = intPort;
  a.extPort = extPort;
  a.cfg = cfg;
  a.tnsBaseClass = tnsBaseClass;
  a.pk = std::move(pk);
  a.sk = std::move(sk);
  a.bootnode = *boot;
  a.bootnode6 = boot6;
  auto r = run(std::move(a));
  if (!r.ok()) rlog::PrintError("%v\n", r.error());
  return r;
}

Error Stop(const std::string& id) {
  std::shared_ptr<CNode> node;
  std::string key;
  {
    std::lock_guard g(registry().lock);
    auto& ch = registry().clientHandler;
    auto it = ch.find(id);
    if (it == ch.end()) {
      auto& fh = registry().finalHandler;
      if (fh.size() == 1) it = ch.find(fh.begin()->first);
    }
    if (it == ch.end()) return Error::Text("no ic handler");
    node = it->second;
    key = it->first;
  }
  // The adapter's stop waits for the exit watch without running the
  // runner's own final handler: it is replaced for this one stop.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::function<void()>> noted;
  {
    std::lock_guard g(registry().lock);
    auto& fh = registry().finalHandler;
    if (auto it = fh.find(key); it != fh.end()) noted = it->second;
    fh[key] = [&] {
      std::lock_guard g2(mu);
      done = true;
      cv.notify_all();
    };
  }
  if (!node->ExitC.TrySend(SYSCALL_SIGUSR1) && node->ExitC.IsClosed()) {
    // The node is stopped already (its exit watch has ended).
    node->Stop();
    done = true;
  }
  {
    std::unique_lock g(mu);
    // A node whose exit watch already ended (closed ExitC) is stopped here.
    if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return done; })) {
      g.unlock();
      node->Stop();
      g.lock();
    }
  }
  {
    std::lock_guard g(registry().lock);
    auto& fh = registry().finalHandler;
    if (noted) {
      fh[key] = *noted;
    } else {
      fh.erase(key);
    }
    registry().clientHandler.erase(key);
  }
  return {};
}

}  // namespace qc::network::peerxnet::pxnet
