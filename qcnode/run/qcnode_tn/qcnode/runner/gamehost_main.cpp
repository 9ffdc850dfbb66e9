// qcnode-gamehost: a small host program of libqcnode.so for the tests of
// several node processes. It loads the library by its path, starts the node
// with StartNodeWithOptionsJson on a thread of its own and, on the main
// thread, reads the game data that reaches the node and sends what it is
// told to. It knows the library only through its C exports.
//
//   qcnode-gamehost LIBRARY OPTIONS_JSON
//
// Standard input, one command a line:
//   send TEXT   SynthSendGameData with the bytes of TEXT
//   quit        SynthCloseNode, then the program ends when the start returns
// Standard output, one event a line:
//   state N OPEN HOST   GetNodeState, GetHostOpenAccount and GetHostAccount, on every change
//   data KIND SENDER INDEX TEXT   one record of the SynthGetGameData stream
//   ended               the start call has returned
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using startFn = void (*)(const char*);
using closeFn = void (*)();
using stateFn = long long (*)();
using textFn = long long (*)(char*, long long);
using sendFn = char* (*)(const char*, long long);

struct exports {
  startFn start = nullptr;
  closeFn close = nullptr;
  stateFn nodeState = nullptr;
  stateFn hostOpen = nullptr;
  textFn hostAccount = nullptr;
  textFn getData = nullptr;
  sendFn sendData = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (!out) std::fprintf(stderr, "gamehost: no export %s\n", name);
  return out != nullptr;
}

int32_t readLE32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// The entries of a game-data stream as "data" lines: the sender's 42-byte
// text, index, 32-byte hash, kind and the data with its length.
void printStream(const unsigned char* s, size_t n) {
  constexpr size_t HEAD = 42 + 4 + 32 + 1 + 4;
  size_t at = 0;
  while (at + HEAD <= n) {
    const std::string sender(reinterpret_cast<const char*>(s + at), 42);
    const int32_t index = readLE32(s + at + 42);
    const unsigned kind = s[at + 78];
    const int32_t len = readLE32(s + at + 79);
    if (len < 0 || at + HEAD + static_cast<size_t>(len) > n) break;
    std::string text(reinterpret_cast<const char*>(s + at + HEAD), static_cast<size_t>(len));
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    std::printf("data %u %s %d %s\n", kind, sender.c_str(), index, text.c_str());
    at += HEAD + static_cast<size_t>(len);
  }
  std::fflush(stdout);
}

// One line from standard input when one is ready; false at its end.
bool readCommand(std::string& pending, std::vector<std::string>& lines) {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char buf[4096];
  const ssize_t got = ::read(0, buf, sizeof buf);
  if (got <= 0) return false;
  pending.append(buf, static_cast<size_t>(got));
  for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
    lines.push_back(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY OPTIONS_JSON\n", argv[0]);
    return 2;
  }
  void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "gamehost: %s\n", ::dlerror());
    return 1;
  }
  exports x;
  if (!bind(lib, "StartNodeWithOptionsJson", x.start) || !bind(lib, "SynthCloseNode", x.close) ||
      !bind(lib, "GetNodeState", x.nodeState) || !bind(lib, "GetHostOpenAccount", x.hostOpen) ||
      !bind(lib, "GetHostAccount", x.hostAccount) || !bind(lib, "SynthGetGameData", x.getData) ||
      !bind(lib, "SynthSendGameData", x.sendData))
    return 1;

  const std::string options = argv[2];
  std::atomic<bool> ended{false};
  std::thread run([&] {
    x.start(options.c_str());
    ended = true;
  });

  std::vector<unsigned char> stream(65535);
  std::string pending, lastState;
  bool inputOpen = true, closing = false;
  while (!ended.load()) {
    std::vector<std::string> lines;
    if (inputOpen) inputOpen = readCommand(pending, lines);
    if (!inputOpen && !closing) lines.push_back("quit");
    for (const std::string& line : lines) {
      if (line.rfind("send ", 0) == 0) {
        const std::string text = line.substr(5);
        (void)x.sendData(text.data(), static_cast<long long>(text.size()));
      } else if (line == "quit" && !closing) {
        closing = true;
        x.close();
      }
    }
    char host[64] = {0};
    const long long hn = x.hostAccount(host, sizeof host);
    const std::string state = std::to_string(x.nodeState()) + " " + std::to_string(x.hostOpen()) + " " +
                              (hn > 0 ? std::string(host, static_cast<size_t>(hn)) : std::string("-"));
    if (state != lastState) {
      std::printf("state %s\n", state.c_str());
      std::fflush(stdout);
      lastState = state;
    }
    const long long n = x.getData(reinterpret_cast<char*>(stream.data()), static_cast<long long>(stream.size()));
    if (n > 0) printStream(stream.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.join();
  std::printf("ended\n");
  std::fflush(stdout);
  return 0;
}
