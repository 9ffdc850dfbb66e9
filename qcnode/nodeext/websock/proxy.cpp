// Choosing and parsing the HTTP proxy of the manager connections.
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "nodeext/websock/internal.h"

namespace qc::nodeext::websock {

namespace {

std::string proxyBase64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 | static_cast<uint8_t>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isLoopbackHost(const std::string& host) {
  if (lowerText(host) == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

bool excludedByNoProxy(const std::string& host, const char* noProxy) {
  if (noProxy == nullptr) return false;
  std::string list = noProxy, h = lowerText(host);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.erase(item.begin());
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
    if (item.empty()) continue;
    if (item == "*") return true;
    if (auto colon = item.rfind(':'); colon != std::string::npos && item.find(']') == std::string::npos &&
                                      item.find(':') == colon) {
      item = item.substr(0, colon);
    }
    item = lowerText(item);
    if (item.front() == '.') item.erase(item.begin());
    if (h == item || (h.size() > item.size() && h.compare(h.size() - item.size(), item.size(), item) == 0 &&
                      h[h.size() - item.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ProxyTarget> parseProxyURL(const std::string& url) {
  std::string rest = url;
  if (auto s = rest.find("://"); s != std::string::npos) {
    if (lowerText(rest.substr(0, s)) != "http") return std::nullopt;
    rest = rest.substr(s + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  ProxyTarget t;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    t.auth = "Basic " + proxyBase64(user);
  }
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = rest.substr(1, close - 1);
    t.port = close + 2 <= rest.size() && rest[close + 1] == ':' ? rest.substr(close + 2) : "80";
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    t.host = rest.substr(0, colon);
    t.port = rest.substr(colon + 1);
  } else {
    t.host = rest;
    t.port = "80";
  }
  if (t.host.empty() || t.port.empty()) return std::nullopt;
  for (char c : t.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return t;
}

std::optional<ProxyTarget> proxyFor(const std::string& managerHost, const std::optional<std::string>& configured,
                                    const std::function<const char*(const char*)>& env) {
  if (configured) {
    if (configured->empty()) return std::nullopt;
    return parseProxyURL(*configured);
  }
  if (isLoopbackHost(managerHost)) return std::nullopt;
  const char* p = env("HTTP_PROXY");
  if (p == nullptr || *p == '\0') p = env("http_proxy");
  if (p == nullptr || *p == '\0') return std::nullopt;
  const char* np = env("NO_PROXY");
  if (np == nullptr || *np == '\0') np = env("no_proxy");
  if (excludedByNoProxy(managerHost, np)) return std::nullopt;
  return parseProxyURL(p);
}

}  // namespace qc::nodeext::websock
