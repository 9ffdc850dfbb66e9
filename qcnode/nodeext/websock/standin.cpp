#include "nodeext/websock/standin.h"

#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "nodeext/websock/internal.h"
#include "nodeext/websock/websock.h"

namespace qc::nodeext::websock {

namespace sbeast = boost::beast;
namespace sasio = boost::asio;
namespace swsk = boost::beast::websocket;
using stcp = boost::asio::ip::tcp;

namespace standindetail {

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(stcp::socket s) : ws(std::move(s)) {}
  swsk::stream<sbeast::tcp_stream> ws;
  sbeast::flat_buffer buf;
  std::deque<std::string> out;
  bool writing = false;
  bool open = true;
  // The node on this connection: its node id (or, without one, the
  // connection's own number) keys its address entry.
  std::string nodeKey;
  std::string nodeId;
  std::string memo;
};

// A node's kept announcement and the bytes of its encoded entry.
struct Relayed {
  std::string key;
  AddressesFromNM entry;
  std::string encoded;
};

}  // namespace standindetail
using standindetail::Relayed;
using standindetail::Session;

struct StandInManager::Impl {
  sasio::io_context ioc;
  std::optional<stcp::acceptor> acceptor;
  std::thread thread;
  int port = 0;
  std::string host;

  mutable std::mutex mu;
  std::optional<int> networkIdAnswer = -1;
  Admission admission = Admission::Allow;
  std::vector<Received> messages;
  int connections = 0;
  std::list<std::shared_ptr<Session>> sessions;  // I/O thread only
  uint64_t sessionCount = 0;                      // I/O thread only
  std::vector<Relayed> relayed;                   // under mu, in order of first announcement
  size_t relayedBytes = 0;                        // under mu

  void send(const std::shared_ptr<Session>& s, std::string msg) {
    s->out.push_back(std::move(msg));
    pump(s);
  }
  void pump(const std::shared_ptr<Session>& s) {
    if (s->writing || s->out.empty() || !s->open) return;
    s->writing = true;
    s->ws.text(true);
    s->ws.async_write(sasio::buffer(s->out.front()), [this, s](sbeast::error_code ec, size_t) {
      s->writing = false;
      if (ec) {
        s->open = false;
        return;
      }
      s->out.pop_front();
      pump(s);
    });
  }
  void read(const std::shared_ptr<Session>& s) {
    s->ws.async_read(s->buf, [this, s](sbeast::error_code ec, size_t) {
      if (ec) {
        s->open = false;
        sessions.remove(s);
        return;
      }
      std::string text = sbeast::buffers_to_string(s->buf.data());
      s->buf.consume(s->buf.size());
      onMessage(s, text);
      read(s);
    });
  }
  void onMessage(const std::shared_ptr<Session>& s, const std::string& text) {
    nlohmann::json env = nlohmann::json::parse(text, nullptr, false);
    std::string act;
    if (!env.is_discarded() && env.is_object() && env.contains("Act") && env["Act"].is_string()) {
      act = env["Act"].get<std::string>();
    }
    std::optional<int> nid;
    Admission adm;
    {
      std::lock_guard<std::mutex> lk(mu);
      messages.push_back({act, text});
      nid = networkIdAnswer;
      adm = admission;
    }
    if (act == "check-networkid" && nid) {
      send(s, EncodeEnvelope("new-networkid", "{\"NetworkID\":" + std::to_string(*nid) + "}"));
    } else if (act == "rpc-notify") {
      if (std::optional<AddressesFromNM> id = parseRpcNotifyIdentity(text)) {
        s->nodeId = id->NodeID;
        s->memo = id->Memo;
        if (!id->NodeID.empty()) s->nodeKey = id->NodeID;
      }
      if (adm != Admission::Silent)
        send(s, EncodeEnvelope("allow-connect", adm == Admission::Allow ? "{\"Allow\":true}" : "{\"Allow\":false}"));
    } else if (act == "send-addresses") {
      if (std::optional<AddressesFromNM> a = parseSendAddresses(text)) keep(*s, std::move(*a));
    } else if (act == "get-addresses") {
      send(s, answerAddresses(s->nodeKey));
    }
  }
  // The node's last announcement replaces its earlier one in place.
  void keep(const Session& s, AddressesFromNM a) {
    a.Memo = s.memo;
    a.NodeID = s.nodeId;
    std::string encoded = encodeAddressesFromNM(a);
    std::lock_guard<std::mutex> lk(mu);
    auto it = std::find_if(relayed.begin(), relayed.end(), [&](const Relayed& r) { return r.key == s.nodeKey; });
    const size_t before = it == relayed.end() ? 0 : it->encoded.size();
    if (relayedBytes - before + encoded.size() > MaxRelayedBytes) return;
    if (it == relayed.end() && relayed.size() >= MaxRelayedNodes) return;
    relayedBytes = relayedBytes - before + encoded.size();
    if (it == relayed.end()) {
      relayed.push_back({s.nodeKey, std::move(a), std::move(encoded)});
    } else {
      it->entry = std::move(a);
      it->encoded = std::move(encoded);
    }
  }
  // The entries of the nodes other than `self`, as many as fit in one
  // message that the link reads.
  std::string answerAddresses(const std::string& self) {
    std::vector<std::string> picked;
    size_t size = encodeResGetAddresses({}).size();
    std::lock_guard<std::mutex> lk(mu);
    for (const Relayed& r : relayed) {
      if (r.key == self) continue;
      const size_t add = r.encoded.size() + (picked.empty() ? 0 : 1);
      if (size + add > MaxManagerMessageBytes) continue;
      size += add;
      picked.push_back(r.encoded);
    }
    return encodeResGetAddresses(picked);
  }
  void accept() {
    acceptor->async_accept([this](sbeast::error_code ec, stcp::socket sock) {
      if (ec) return;
      auto s = std::make_shared<Session>(std::move(sock));
      s->nodeKey = "#" + std::to_string(++sessionCount);
      s->ws.read_message_max(MaxManagerMessageBytes);
      s->ws.async_accept([this, s](sbeast::error_code aec) {
        if (aec) return;
        {
          std::lock_guard<std::mutex> lk(mu);
          ++connections;
        }
        sessions.push_back(s);
        read(s);
      });
      accept();
    });
  }
};

StandInManager::StandInManager() : impl_(std::make_unique<Impl>()) {}
StandInManager::~StandInManager() { Stop(); }

Error StandInManager::Start(const std::string& host, int port) {
  try {
    auto addr = sasio::ip::make_address(host);
    if (!addr.is_loopback()) return Error::Text("stand-in manager: not a loopback address: " + host);
    impl_->acceptor.emplace(impl_->ioc);
    stcp::endpoint ep(addr, static_cast<unsigned short>(port));
    impl_->acceptor->open(ep.protocol());
    impl_->acceptor->set_option(sasio::socket_base::reuse_address(true));
    impl_->acceptor->bind(ep);
    impl_->acceptor->listen();
    impl_->port = impl_->acceptor->local_endpoint().port();
    impl_->host = host;
  } catch (const std::exception& e) {
    impl_->acceptor.reset();
    return Error::Text(std::string("stand-in manager: ") + e.what());
  }
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return {};
}

void StandInManager::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
  // The I/O thread has ended: close everything here.
  sbeast::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  for (auto& s : impl_->sessions) sbeast::get_lowest_layer(s->ws).socket().close(ec);
  impl_->sessions.clear();
}

int StandInManager::Port() const { return impl_->port; }
std::string StandInManager::Address() const { return impl_->host + ":" + std::to_string(impl_->port); }

void StandInManager::SetNetworkIdAnswer(std::optional<int> id) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->networkIdAnswer = id;
}
void StandInManager::SetAdmission(Admission a) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->admission = a;
}
std::vector<StandInManager::Received> StandInManager::Messages() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->messages;
}
int StandInManager::CountAct(const std::string& act) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  int n = 0;
  for (const auto& m : impl_->messages) n += m.act == act ? 1 : 0;
  return n;
}
std::vector<AddressesFromNM> StandInManager::Addresses() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<AddressesFromNM> out;
  for (const Relayed& r : impl_->relayed) out.push_back(r.entry);
  return out;
}
int StandInManager::Connections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->connections;
}
void StandInManager::DropConnections() {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  sasio::post(impl_->ioc, [this, done] {
    sbeast::error_code ec;
    for (auto& s : impl_->sessions) {
      s->open = false;
      sbeast::get_lowest_layer(s->ws).socket().shutdown(stcp::socket::shutdown_both, ec);
      sbeast::get_lowest_layer(s->ws).socket().close(ec);
    }
    impl_->sessions.clear();
    done->set_value();
  });
  fut.wait_for(std::chrono::seconds(5));
}
void StandInManager::SendToAll(const std::string& act, const std::string& dataJson) {
  std::string msg = EncodeEnvelope(act, dataJson);
  sasio::post(impl_->ioc, [this, msg] {
    for (auto& s : impl_->sessions) impl_->send(s, msg);
  });
}

}  // namespace qc::nodeext::websock
