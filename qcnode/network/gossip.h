// Pull gossip: repair for peers that a limited push left out.
//
// A node that propagates or broadcasts a message keeps it for about 8 s,
// already written with its pulled protocol (5 for a peer message, 6 for a
// broadcast), and announces an 8-byte key of it to the peers it did not push
// to (MSG_NET_PULLGOSSIP_NOTIFY). A peer that has not received it through
// the normal path about a second later asks the announcer for it
// (MSG_NET_PULLGOSSIP_REQUEST) and takes the pulled copy only when it asked
// for it and does not have it yet. A peer that joins the own shard gets the
// keys of the last three seconds.
//
// One readers-writer lock guards both memories and both times; it is taken
// before the facade's peer lock and released before any send. A background
// task runs the periodic pass every 500 ms and stops after ten passes
// without a facade tick; the next tick starts it again.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "network/facadedefs.h"
#include "network/message.h"
#include "util/dupchk/dupchecker.h"

namespace qc::network {

inline constexpr size_t dataShortKeySize = 8;
using dataShortKey = std::array<uint8_t, dataShortKeySize>;

struct shortKeyHash {
  size_t operator()(const dataShortKey& k) const noexcept;
};

inline constexpr int64_t PULLGOSSIP_MEMORIZE_TIME = 8'000'000'000;
inline constexpr int64_t PULLGOSSIP_SENT_STEP_TIME = 2'000'000'000;
inline constexpr int64_t PULLGOSSIP_RECV_STEP_TIME = 2'000'000'000;
inline constexpr int64_t PULLGOSSIP_RECV_DELAY = 1'000'000'000;
inline constexpr int64_t PULLGOSSIP_LATEST_NOTIFY_TIME = 3'000'000'000;
inline constexpr int64_t PULLGOSSIP_PROCESS_INTERVAL = 250'000'000;
inline constexpr int32_t MAX_PROCESS_BEFORE_ADVANCE_TIME = 10;

// The payload of notices and pull requests.
struct msgKeys final : IMarshal {
  std::vector<dataShortKey> keys;
  uint16_t newPos = 0;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  Error Marshal(types::Writer& w) const override { return Write(w); }
};

int cmpShortKey(const dataShortKey& a, const dataShortKey& b);

// What this node has (peer none) or was told about by a peer.
struct rhRecord {
  PeerRef peer;
};
using rhRecordRef = std::shared_ptr<rhRecord>;

class gossipHistoryContext {
 public:
  gossipHistoryContext() = default;
  ~gossipHistoryContext() { stop(); }
  gossipHistoryContext(const gossipHistoryContext&) = delete;
  gossipHistoryContext& operator=(const gossipHistoryContext&) = delete;

  void init(IGossipNet* net, LocalTime now);
  // Ends the background task (the facade's teardown).
  void stop();
  void advanceTime(LocalTime now);

  void sendNotify(bool registerOnly, const Message& m, ByteView sum, uint8_t pulledProtocol,
                  const std::vector<PeerRef>& leaveOut);
  Error sendLatestNotifyListToPeer(const PeerRef& peer, LocalTime now);
  Error onReceiveNotify(const PeerRef& peer, const Message& m);
  Error onReceivePullRequest(const PeerRef& peer, const Message& m);
  // True when the pulled message was asked for and is new; key gets the
  // 24-byte message key of its base form (all zero when it cannot be
  // written).
  bool onPullMessage(const Message& m, uint8_t baseProtocol, std::array<uint8_t, 24>* key = nullptr);

  // The periodic pass (run by the task, or by advanceTime when the task
  // switch is off).
  void _process(LocalTime now);

  // The message written with protocol p (origin id and PoW dropped).
  static DataSlice getEncodedMessage(const Message& m, uint8_t p);

 private:
  bool _addPropagatedMessage(const DataSlice& data, const dataShortKey& key);
  bool _addRecvHash(const dataShortKey& key, const PeerRef& from, bool allowAdd);
  void _addRecvHashAtPast(const dataShortKey& key, const PeerRef& from);
  std::vector<std::pair<PeerRef, std::vector<dataShortKey>>> _fetchPullRequestHashList(LocalTime now);
  void startTask();
  void taskLoop();

  IGossipNet* net_ = nullptr;
  LocalTime lastTime_ = 0;
  LocalTime lastPullReqTime_ = 0;
  util::dupchk::DuplicationChecker<dataShortKey, rhRecordRef, shortKeyHash> recvHash_;
  util::dupchk::DuplicationChecker<dataShortKey, DataSlice, shortKeyHash> sentMsg_;
  mutable std::shared_mutex m_;
  std::atomic<int32_t> remainCount_{-1};

  std::mutex taskMtx_;
  std::condition_variable taskCv_;
  std::thread task_;
  bool stopping_ = false;
};

}  // namespace qc::network
