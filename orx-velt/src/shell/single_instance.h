// Single instance: only one copy of the program runs per user. The first
// start takes a lock file and listens on a Unix socket beside it; a later
// start finds the lock taken, hands its argument list and working directory
// over the socket to the running copy, and should then end.
//
// The running copy's callback runs on the listener's own thread; callers
// that need another thread (the UI's main loop) post from there. The
// listener stops when the object is destroyed. Hand-over messages are
// bounded in size; malformed ones are dropped.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/outcome.h"

namespace velt::shell {

struct HandOver {
  std::vector<std::string> args;  // the second start's arguments after the program name
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(const HandOver&)>;
  static constexpr size_t kMaxMessage = 1 << 20;

  // The lock and socket live in `dir` (the user's runtime folder), named
  // after `identifier`.
  SingleInstance(std::filesystem::path dir, std::string identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process is the first copy: it then listens and hands
  // every later start to `cb`. False when another copy runs: `mine` has
  // then been handed to it (or the hand-over failed, see error()).
  Res<bool> acquire(const HandOver& mine, Callback cb);

  // The user's runtime folder: $XDG_RUNTIME_DIR, else the temporary folder.
  static std::filesystem::path default_dir();

 private:
  void listen_loop();
  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

  std::filesystem::path dir_;
  std::string id_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Callback cb_;
  std::thread thread_;
};

// The wire form of a hand-over: a JSON object {"args": [...], "cwd": "..."}.
std::string encode_hand_over(const HandOver& h);
Res<HandOver> decode_hand_over(const std::string& text);

}  // namespace velt::shell
