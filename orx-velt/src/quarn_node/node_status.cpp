#include "quarn_node/node_status.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/json_text.h"
#include "platform/fsutil.h"
#include "platform/http.h"

namespace velt::quarn_node {

namespace {

constexpr int64_t kIdentityBuffer = 1024;
constexpr int64_t kLogBuffer = 65536;

std::string read_text(QuarnNodeLibrary::TextFn fn, int64_t size) {
  std::vector<unsigned char> buf(static_cast<size_t>(size), 0);
  int64_t n = fn(buf.data(), size);
  if (n <= 0) return "";
  n = std::min(n, size);
  return platform::lossy_utf8(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n)));
}

std::string snapshot_json(int32_t state, const NodeIdentity& id) {
  return "\"state\":" + std::to_string(state) + ",\"status\":" + lib::json_string(status_text(state)) +
         ",\"nodeId\":" + lib::json_string(id.node_id) + ",\"hostId\":" + lib::json_string(id.host_id) +
         ",\"hostIdActive\":" + (id.host_id_active ? "true" : "false");
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string json_time(int64_t ms) { return ms > 0 ? std::to_string(ms) : "null"; }

// The options of a request to the node's RPC on loopback.
platform::HttpOptions loopback_options(long timeout_s) {
  platform::HttpOptions opts;
  opts.connect_timeout_s = timeout_s;
  opts.stall_timeout_s = timeout_s;
  opts.no_proxy = true;
  return opts;
}

// Whether the node's RPC on loopback answers its greeting in time.
bool rpc_answers(uint16_t port, long timeout_s) {
  if (port == 0) return false;
  auto s = platform::HttpStream::get("http://127.0.0.1:" + std::to_string(port) + "/hello", {}, loopback_options(timeout_s));
  return s && (*s)->status() == 200;
}

bool tells_of_failure(const std::string& line) {
  std::string l(line);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* w : {"err", "fail", "refuse", "invalid", "cannot", "could not", "not admitted", "denied"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// A node log line without its leading "YYYY-MM-DD HH:MM:SS[.fff] ".
std::string without_time_stamp(const std::string& line) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    return true;
  };
  if (!(digits(0, 4) && line.size() > 19 && line[4] == '-' && digits(5, 2) && line[7] == '-' && digits(8, 2) &&
        line[10] == ' ' && digits(11, 2) && line[13] == ':' && digits(14, 2) && line[16] == ':' && digits(17, 2)))
    return line;
  size_t end = line.find(' ', 19);
  return end == std::string::npos ? line : line.substr(end + 1);
}

}  // namespace

void NodeStatusState::keep_log(const std::string& text) {
  std::lock_guard lk(log_mu_);
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(p, e - p);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) log_tail_.push_back(std::move(line));
    p = e + 1;
  }
  if (log_tail_.size() > kLogTail) log_tail_.erase(log_tail_.begin(), log_tail_.end() - static_cast<std::ptrdiff_t>(kLogTail));
}

std::string NodeStatusState::stop_reason() const {
  std::lock_guard lk(log_mu_);
  for (auto it = log_tail_.rbegin(); it != log_tail_.rend(); ++it)
    if (tells_of_failure(*it)) return without_time_stamp(*it);
  return log_tail_.empty() ? std::string() : without_time_stamp(log_tail_.back());
}

void NodeStatusState::set_start_settings(NodeStartSettings s) {
  std::lock_guard lk(id_mu_);
  settings_ = std::move(s);
}

NodeStartSettings NodeStatusState::start_settings() const {
  std::lock_guard lk(id_mu_);
  return settings_;
}

bool NodeStatusState::store_identity(const NodeIdentity& id) {
  std::lock_guard lk(id_mu_);
  bool changed = !identity_ || identity_->node_id != id.node_id || identity_->host_id != id.host_id ||
                 identity_->host_id_active != id.host_id_active;
  identity_ = id;
  return changed;
}

NodeIdentity NodeStatusState::identity() const {
  std::lock_guard lk(id_mu_);
  return identity_ ? *identity_ : NodeIdentity{};
}

bool NodeStatusState::node_thread_starting(const std::function<bool()>& closed) {
  std::lock_guard lk(life_mu_);
  if (closed()) return false;
  node_running_ = true;
  return true;
}

void NodeStatusState::node_thread_ended() {
  {
    std::lock_guard lk(life_mu_);
    node_running_ = false;
  }
  life_cv_.notify_all();
}

bool NodeStatusState::wait_node_thread(std::chrono::milliseconds d) {
  std::unique_lock lk(life_mu_);
  return life_cv_.wait_for(lk, d, [&] { return !node_running_; });
}

void NodeStatusState::sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(life_mu_);
  life_cv_.wait_for(lk, d, [&] { return woken_; });
}

void NodeStatusState::wake() {
  {
    std::lock_guard lk(life_mu_);
    woken_ = true;
  }
  life_cv_.notify_all();
}

const char* status_text(int32_t state) {
  switch (state) {
    case 1: return "INSYNC";
    case 2:
    case 3: return "STABLE";
    default: return "NOT READY";
  }
}

std::string quarn_node_status_snapshot(const NodeStatusState& status) {
  int32_t state = status.state.load();
  return "{" + snapshot_json(state, status.identity()) + "}";
}

std::optional<int64_t> rpc_peer_count(uint16_t port, long timeout_s) {
  if (port == 0) return std::nullopt;
  platform::HttpOptions opts = loopback_options(timeout_s);
  opts.post_body = R"({"jsonrpc":"2.0","id":1,"method":"quarn_getConciseNodeStatus","params":[]})";
  auto s = platform::HttpStream::get("http://127.0.0.1:" + std::to_string(port) + "/",
                                     {{"Content-Type", "application/json"}}, opts);
  if (!s || (*s)->status() != 200) return std::nullopt;
  std::string body;
  for (;;) {
    auto chunk = (*s)->next_chunk();
    if (!chunk || body.size() + chunk->size() > static_cast<size_t>(kLogBuffer)) return std::nullopt;
    if (chunk->empty()) break;
    body.append(*chunk);
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("result") || !j["result"].is_object()) return std::nullopt;
  const auto& r = j["result"];
  int64_t peers = 0;
  for (const char* k : {"IntraPeerCount", "InterPeerCount"}) {
    auto it = r.find(k);
    if (it == r.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
    peers += it->get<int64_t>();
  }
  return peers;
}

std::string waiting_for_peers(const NodeStatusState& status, int64_t now_ms, std::chrono::milliseconds told_after) {
  const int64_t since = status.peerless_since_ms.load();
  if (since <= 0 || now_ms - since < told_after.count()) return "";
  const NodeStartSettings s = status.start_settings();
  const auto with = [](const std::string& value, const std::string& from) {
    return from.empty() ? value : value + " (" + from + ")";
  };
  return "peers: none answered in " + std::to_string((now_ms - since) / 1000) + " s. The node joins through the boot node " +
         (s.boot_node.empty() ? std::string("(none given)") : s.boot_node) + " with build time " +
         with(s.build_time, s.build_time_from) + " and network id " + with(s.network_id, s.network_id_from) +
         ". Peers of another build time or network drop its packets without an answer: set ORMIX_QUARN_BUILD_TIME and "
         "ORMIX_QUARN_NETWORK_ID to the network's and start the launcher again.";
}

std::string quarn_node_status(const QuarnNode& node) {
  int32_t state = node.status->state.load();
  NodeIdentity id = node.status->identity();
  bool loaded = node.bridge->bound();
  bool started = node.bridge->running();
  uint16_t port = node.status->rpc_port.load();
  auto err = node.bridge->last_error();
  const std::string waiting = waiting_for_peers(*node.status, now_ms(), node.peer_wait_told);
  return std::string("{\"supported\":true,\"loaded\":") + (loaded ? "true" : "false") +
         ",\"started\":" + (started ? "true" : "false") + "," + snapshot_json(state, id) +
         ",\"rpcPort\":" + std::to_string(port) + ",\"lastError\":" + (err ? lib::json_string(*err) : "null") +
         ",\"polledAt\":" + json_time(node.status->polled_at_ms.load()) +
         ",\"rpcAnsweredAt\":" + json_time(node.status->rpc_answered_at_ms.load()) +
         ",\"waitingFor\":" + (waiting.empty() ? std::string("null") : lib::json_string(waiting)) + "}";
}

Res<std::string> quarn_node_logs(const QuarnNode& node) {
  const QuarnNodeLibrary* lib = node.bridge->library();
  if (!lib) return fail(node.library_file + " not loaded");
  if (!node.bridge->running()) return std::string();
  std::lock_guard lk(node.bridge->call_lock());
  if (node.bridge->stopped()) return std::string();
  std::string text = read_text(lib->synth_get_logs, kLogBuffer);
  node.status->keep_log(text);
  return text;
}

std::string read_node_logs(const QuarnNode& node) {
  const QuarnNodeLibrary* lib = node.bridge->library();
  if (!lib) return "";
  std::lock_guard lk(node.bridge->call_lock());
  std::string text = read_text(lib->synth_get_logs, kLogBuffer);
  node.status->keep_log(text);
  return text;
}

std::string read_node_string(QuarnNodeLibrary::TextFn fn) { return read_text(fn, kIdentityBuffer); }

void name_this_thread(const char* name) {
  std::string n(name);
  if (n.size() > 15) n.resize(15);  // the platform's limit
  pthread_setname_np(pthread_self(), n.c_str());
}

// Notes the peers of a node that syncs: since when it has none, and the log
// line once it has waited long enough and once a peer answers after that.
void track_peers(const QuarnNode& node, int32_t state, bool answered, uint16_t rpc_port, int64_t now, bool& told) {
  auto& since = node.status->peerless_since_ms;
  std::optional<int64_t> peers;
  if (state == 1 && answered) peers = rpc_peer_count(rpc_port, node.rpc_probe_timeout_s);
  if (state != 1 || (peers && *peers > 0)) {
    if (told && peers)
      node.shell->log_info(kImpTarget, "[quarn-node] a peer answered: the node syncs with " + std::to_string(*peers) +
                                           (*peers == 1 ? " peer" : " peers"));
    since.store(0);
    told = false;
    return;
  }
  if (!peers) return;  // the RPC did not say: the wait goes on as it was
  if (since.load() == 0) since.store(now);
  if (told) return;
  const std::string text = waiting_for_peers(*node.status, now, node.peer_wait_told);
  if (text.empty()) return;
  told = true;
  node.shell->log_warn(kImpTarget, "[quarn-node] waiting for " + text);
}

void node_status_poller(QuarnNode node, uint16_t rpc_port) {
  name_this_thread("quarn-node-status");
  std::string handed_over;
  bool told_wait = false;
  for (;;) {
    const QuarnNodeLibrary* lib = node.bridge->library();
    if (!lib || node.bridge->stopped()) return;
    int32_t state = 0;
    NodeIdentity id;
    int64_t open = 0;
    {
      std::lock_guard lk(node.bridge->call_lock());
      if (node.bridge->stopped()) return;
      state = static_cast<int32_t>(lib->get_node_state());
      id.node_id = read_node_string(lib->get_node_id);
      id.host_id = read_node_string(lib->get_host_account);
      open = lib->get_host_open_account();
    }
    id.host_id_active = static_cast<int32_t>(open) == 1;
    // The status counts as fresh only while the node's RPC answers.
    const bool answered = rpc_answers(rpc_port, node.rpc_probe_timeout_s);
    const int64_t now = now_ms();
    const bool was_answering = node.status->rpc_answered_at_ms.load() > 0 &&
                               node.status->rpc_answered_at_ms.load() >= node.status->polled_at_ms.load();
    node.status->polled_at_ms.store(now);
    if (answered) node.status->rpc_answered_at_ms.store(now);
    track_peers(node, state, answered, rpc_port, now, told_wait);
    if (!id.node_id.empty() && id.node_id != handed_over) {
      handed_over = id.node_id;
      if (node.on_node_id) node.on_node_id(id.node_id, rpc_port);
    }
    // A node that runs again after a stop no longer shows why it stopped.
    if (state >= 1) {
      auto err = node.bridge->last_error();
      if (err && err->rfind(kStoppedPrefix, 0) == 0) node.bridge->set_last_error(std::nullopt);
    }
    int32_t previous = node.status->state.exchange(state);
    bool changed = node.status->store_identity(id) || previous != state || answered != was_answering;
    if (changed) node.shell->emit(kStatusEvent, quarn_node_status_snapshot(*node.status));
    node.status->sleep(node.poll_interval);
  }
}

void shutdown_quarn_node(const QuarnNode& node) {
  if (!node.bridge->started()) return;
  if (!node.bridge->mark_stopped()) return;
  node.status->wake();
  const QuarnNodeLibrary* lib = node.bridge->library();
  if (!lib) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + node.exit_wait;
  for (;;) {
    {
      std::lock_guard lk(node.bridge->call_lock());
      lib->synth_close_node();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (node.status->wait_node_thread(std::clamp(left, std::chrono::milliseconds(0), kCloseRepeat))) return;
    if (Clock::now() >= deadline) break;
  }
  node.shell->log_warn(kImpTarget, "[quarn-node] node still running after the close; exiting without it");
}

void bind_node_commands(lib::Dispatcher& d, const QuarnNode& node) {
  d.bind(lib::cmd::quarn_node_status, [node](const lib::Args&) { return lib::Reply::json(quarn_node_status(node)); });
  d.bind(lib::cmd::quarn_node_logs, [node](const lib::Args&) { return lib::Reply::from(quarn_node_logs(node)); });
}

}  // namespace velt::quarn_node
