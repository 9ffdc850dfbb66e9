// The node's table of request callbacks.
//
// A request that expects an answer registers a callback and puts the
// returned index (1 to 2147483647, wrapping back to 1) into the CBIndex of
// its message; the answer's handler fires the callback by that index. Every
// entry disappears after its lifetime (CALLBACK_TIMEOUT by default); a timed
// entry also reports a timeout to its owner at its own limit, and exactly one
// of its reply and timeout callbacks runs, once.
//
// An entry may be bound to the peer it asked (its node id) and/or to the
// connection the request went out on: an answer from any other peer finds
// nothing and leaves the entry waiting for the right one.
//
// Callbacks run outside the table's lock, so they may use the table. Reply
// callbacks run on the caller of CallCallback; timeout callbacks and removals
// run on the table's one timer task, which the first registration starts.
// Clear and the destructor cancel every pending entry and timeout: after
// they return no timeout callback runs and none is running (unless Clear is
// called from a timeout callback itself). All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "network/netsub/nodeid/nodeid.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/taskstat/taskstat.h"
#include "network/peerxnet/udpx/udpx.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::protocolback {

using pxenv::ThreadRunMode;
using udpx::ConnPtr;

// (answer's sender id text, answer's content, answer's connection, run mode).
using EventCB = std::function<void(const std::string& sender, const types::Bytes& content, const ConnPtr& conn,
                                   ThreadRunMode mode)>;
// (index, run mode); always run mode 1.
using TimeoutCB = std::function<void(int32_t index, ThreadRunMode mode)>;

// Whom an answer must come from. An empty binding accepts any answer.
struct Binding {
  std::optional<netsub::nodeid::NodeID> Peer;  // the asked peer's id
  ConnPtr Conn;                                // the connection the request went out on
  // True when an answer from `sender` over `conn` is from the asked peer:
  // the connection is the asked one, or its authenticated peer id (else,
  // without a connection id, the sender text) is the asked id.
  bool Accepts(const std::string& sender, const ConnPtr& conn) const;
};

class Protocolback {
 public:
  // `lifetime`: how long an unanswered entry lives.
  explicit Protocolback(types::TimeDuration lifetime = pxenv::CALLBACK_TIMEOUT);
  ~Protocolback();
  Protocolback(const Protocolback&) = delete;
  Protocolback& operator=(const Protocolback&) = delete;

  // Restarts the index count (the next index is 1).
  void Init();
  // Registers a callback; returns its index.
  int32_t AddCallback(EventCB callback, Binding bind = {});
  // Registers a reply callback with a timeout at `limit`; the node owns the
  // task count "AddTimedCallback" while the entry waits.
  int32_t AddTimedCallback(const taskstat::ICNode& node, types::TimeDuration limit, EventCB reply,
                           TimeoutCB timeout, Binding bind = {});
  // Fires the entry of the index when it exists and the answer comes from
  // its bound peer; true when a callback was found and called.
  bool CallCallback(int32_t index, const std::string& sender, const types::Bytes& content, const ConnPtr& conn,
                    ThreadRunMode mode);
  // Removes an entry without calling it (a timed entry's timeout stays armed).
  void RemoveCallback(int32_t index);
  // Removes every entry and cancels every timeout, calling nothing.
  void Clear();

  // Live entries and armed timeouts (inspection).
  size_t Len() const;
  size_t PendingTimeouts() const;
  // Sets the last index handed out (the next is one more, wrapping to 1).
  void SetLastIndex(int32_t n);

 private:
  struct Timed;
  enum class TimerKind { Remove, Timeout };
  struct Timer {
    TimerKind kind;
    int32_t index;
    std::shared_ptr<Timed> timed;  // Timeout only
  };
  using Clock = std::chrono::steady_clock;
  using TimerMap = std::multimap<Clock::time_point, Timer>;
  struct Entry {
    EventCB callback;
    Binding bind;
    TimerMap::iterator remover;
    std::shared_ptr<Timed> timed;
  };
  struct Timed {
    TimeoutCB timeout;
    taskstat::ComplexKey key;
    bool done = false;          // reply or timeout taken (guarded by mu_)
    TimerMap::iterator timer;   // its timeout timer while !done
  };

  int32_t addLocked(EventCB cb, Binding bind, std::shared_ptr<Timed> timed);
  void removeLocked(int32_t index);
  // Marks a timed state done and drops its timeout timer; the caller then
  // releases its task count.
  void finishTimedLocked(Timed& t);
  void ensureTimerLocked();
  void timerLoop();

  const types::TimeDuration lifetime_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // timer task wake-ups
  std::condition_variable idleCv_;  // a timeout callback ended
  std::unordered_map<int32_t, Entry> v_;
  int32_t incNum_ = 0;
  TimerMap timers_;
  std::thread timer_;
  std::thread::id timerId_;
  bool stop_ = false;
  bool firing_ = false;
};

}  // namespace qc::network::peerxnet::protocolback
