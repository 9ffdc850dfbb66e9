#include "util/testsupport/testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace qc::util::testsupport {
namespace {

std::string cleanPrefix(const std::string& prefix) {
  std::string out = prefix.empty() ? std::string("qc-test") : prefix;
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// Binds `port` on 127.0.0.1 with a socket of `type`; the bound port, or 0.
int bindLoopback(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (cleanPrefix(prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempFolder::Clear() const {
  if (path_.empty()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(e.path(), ec);
}

int FreeLoopbackPort(PortKind kind) { return bindLoopback(kind == PortKind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0); }

int FreeLoopbackPortForBoth() {
  for (int i = 0; i < 64; ++i) {
    const int p = FreeLoopbackPort(PortKind::Tcp);
    if (p != 0 && bindLoopback(SOCK_DGRAM, p) == p) return p;
  }
  return 0;
}

std::map<std::string, std::string> FileTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace qc::util::testsupport
