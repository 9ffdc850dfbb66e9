// The node's link to the node-manager service: one WebSocket connection
// (scheme "ws", path "/ws") that checks the network id before the node is
// made, registers the running node and waits for its admission, carries a
// status report every few seconds and the address lists of the throughput
// test, and re-registers after every dropped connection.
//
// Every message is a JSON text {"Act": kind, "Data": record}; incoming
// messages are bounded (MaxManagerMessageBytes) and keys are matched without
// regard to case. The registration carries only public keys: secret keys
// never leave the node. Nothing here waits for room on the caller's thread:
// a message that finds the one-message send slot occupied is refused with
// "websocket channel full". The link handles no process signal; the host
// program ends it through CloseWebSocket.
//
// The node is reached through IManagedNode (the runner connects it to the
// real node). Boost stays in the .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::websock {

using Duration = std::chrono::milliseconds;

inline constexpr size_t MaxManagerMessageBytes = 1 << 20;

// Process-wide settings (flags `addrman`, `memo`, `websockreportlevel` and
// the waits); set before the first connection.
struct Settings {
  std::string addrManager = "localhost:8080";
  std::string memo;
  int websockReportLevel = 9;
  Duration termToCheckNetworkId{1000};
  int checksForNetworkId = 10;
  Duration waitingForCleanUp{3000};
  Duration waitingForConnectToManager{3000};
  int connectAttempts = 4;
  Duration waitingForReplyFromManager{1000};
  int checksForReply = 10;
  Duration reconnectWait{10000};
  Duration handshakeTimeout{45000};
  // The HTTP proxy for the manager's connections: absent takes HTTP_PROXY /
  // http_proxy and NO_PROXY / no_proxy of the environment (loopback and
  // "localhost" never go through a proxy); an empty text uses none.
  std::optional<std::string> proxy;
  bool UseNidFromNodeManager = false;
  bool PrintWebSockInfo = true;
  bool DisablePrintMessageCount = false;
};
Settings GetSettings();
void SetSettings(const Settings& s);

// ---- records

struct TpsConfig {
  double Tps = 0;
  int Nodes = 0;
};

struct NotifyRpcPort {
  std::string NodeID;
  int RpcPort = 0;
  int ServerPort = 0;
  int Interval = 0;
  int NetworkID = 0;
  std::string BuildTime;
  std::string Memo;
  std::string MPublicKey;
  std::string NPublicKey;
  bool UseCheckNid = false;
};

struct PacketStatRecord {
  std::string Addr;
  uint32_t DataSent = 0, DataResent = 0, AnkSent = 0, DirectSent = 0, DataRecved = 0, AnkRecved = 0;
};

// The status report; the order of fields is the order of the JSON keys.
struct DataResponse {
  int Tag = 0;
  std::string NodeID;
  int64_t BaseTime = 0;
  std::string Host;
  int NumGuests = 0;
  uint32_t RoundTime = 0, RoundCycle = 0;
  types::RoundNum Round = 0;
  types::EpochNum Epoch = 0;
  types::RoundNum VmRound = 0;
  types::EpochNum VmEpoch = 0;
  types::ShardNum ShardID = 0, HomeShardID = 0;
  int NetworkID = 0;
  std::string TotalHeight, TotalTxChainHeight, VmTotalHeight, SyncState, DetailState;
  int CountResync = 0;
  std::string LatestElapsedResync, PresyncState, BuildTime, AvgTxTime;
  types::RoundNum RsNextRound = 0, VmRsNextRound = 0;
  types::BlockHeight VmRsHeight = 0;
  types::RoundNum WrsNextRound = 0;
  types::BlockHeight WrsHeight = 0;
  std::optional<std::vector<std::string>> PeersIPs;
  std::optional<std::vector<int>> PeersDirectConns;
  std::optional<std::vector<std::string>> PeersNodeIDs;
  std::optional<std::vector<int>> PeersShardIDs;
  std::optional<std::vector<int>> PeersDists;
  std::string ChannelInfo;
  // Message statistics: counts as texts (count / 10, one decimal), sizes raw.
  std::string PXNOutgoingCount = "0";
  int64_t PXNOutgoingSize = 0;
  std::string PXNIncomingCount = "0";
  int64_t PXNIncomingSize = 0;
  std::string OutgoingCount = "0";
  int64_t OutgoingSize = 0;
  std::string OutgoingPeakCount;
  int64_t OutgoingPeakSize = 0;
  std::string MaxOutMessageCount = "0";
  std::string MaxOutMessage;
  std::string IncomingCount = "0";
  int64_t IncomingSize = 0;
  std::string IncomingPeakCount;
  int64_t IncomingPeakSize = 0;
  std::string Incoming2Count;
  int64_t Incoming2Size = 0;
  std::string Incoming2PeakCount;
  int64_t Incoming2PeakSize = 0;
  std::string OutgoingTrackCount;
  int64_t OutgoingTrackSize = 0;
  std::string OutgoingTrackPeakCount;
  int64_t OutgoingTrackPeakSize = 0;
  std::string IncomingTrackCount;
  int64_t IncomingTrackSize = 0;
  std::string IncomingTrackPeakCount;
  int64_t IncomingTrackPeakSize = 0;
  std::string OutgoingChannelCount;
  int64_t OutgoingChannelSize = 0;
  std::string OutgoingChannelPeakCount;
  int64_t OutgoingChannelPeakSize = 0;
  std::string IncomingChannelCount;
  int64_t IncomingChannelSize = 0;
  std::string IncomingChannelPeakCount;
  int64_t IncomingChannelPeakSize = 0;
  std::string OutgoingTotalCount;
  int64_t OutgoingTotalSize = 0;
  std::string OutgoingTotalPeakCount;
  int64_t OutgoingTotalPeakSize = 0;
  std::string IncomingTotalCount;
  int64_t IncomingTotalSize = 0;
  std::string IncomingTotalPeakCount;
  int64_t IncomingTotalPeakSize = 0;
  std::optional<std::vector<PacketStatRecord>> PacketStats;
  int NumInactTimeOutTxs = 0, NumInactTxs = 0, NumInactUncoTxs = 0, NumInactPendTxs = 0, NumInactUnsprTxs = 0,
      NumInactCnflTxs = 0;
  int NumSentProofedTxs = 0, NumSentPendingTxs = 0;
  int NumContractExecPending = 0, NumContractExecConfirmed = 0, NumContractExecConflict = 0;
  std::string Balance;
  uint32_t LockBalance = 0;
  uint64_t Grant = 0;
  types::TxHeight TxChainHeight = 0;
  uint32_t VC = 0, TotalVC = 0;
  std::string Stake, TotalStake;
  uint32_t VmVC = 0, VmTotalVC = 0;
  std::string VmStake, VmTotalStake;
  uint64_t Alloc = 0, PeakAlloc = 0, TotalAlloc = 0, Sys = 0, PeakSys = 0;
  uint32_t NumGC = 0;
  int32_t NumGo = 0, PeakNumGo = 0;
  std::string UsageCPU, PeakUsageCPU;
  std::optional<std::vector<std::string>> WarnTexts;
};

// ---- what the link needs of the node

// The node-status values of the report (names as in DataResponse).
struct NodeStatusFigures {
  std::string NodeID;
  int64_t BaseTime = 0;
  std::string Host = "N/A";
  uint32_t RoundTime = 0, RoundCycle = 0;
  types::RoundNum Round = 0;
  types::EpochNum Epoch = 0;
  types::RoundNum VmRound = 0;
  types::EpochNum VmEpoch = 0;
  types::ShardNum ShardID = 0, HomeShardID = 0;
  int NetworkID = 0;
  std::string TotalHeight, VmTotalHeight, SyncState, DetailState, PresyncState, BuildTime, AvgTxTime;
  types::RoundNum RsNextRound = 0, VmRsNextRound = 0;
  types::BlockHeight VmRsHeight = 0;
  types::RoundNum WrsNextRound = 0;
  types::BlockHeight WrsHeight = 0;
};

struct PeersFigures {
  std::vector<std::string> IPs;
  std::vector<int> DirectConns;
  std::vector<std::string> NodeIds;
  std::vector<int> Shards;
  std::vector<int> Dists;
};

// One raw message statistic: count (copied as count / 10) and size.
struct CountSize {
  int64_t Count = 0;
  int64_t Size = 0;
};

// The peer network's record (IsPeerNet) or the network facade's.
struct MessageFigures {
  bool IsPeerNet = false;
  CountSize PXNOutgoing, PXNIncoming, Outgoing, OutgoingPeak, Incoming, IncomingPeak, Incoming2, Incoming2Peak,
      OutgoingTrack, OutgoingTrackPeak, IncomingTrack, IncomingTrackPeak, OutgoingChannel, OutgoingChannelPeak,
      IncomingChannel, IncomingChannelPeak, OutgoingTotal, OutgoingTotalPeak, IncomingTotal, IncomingTotalPeak;
  int64_t MaxOutMessageCount = 0;
  std::string MaxOutMessage;
};

struct HostAccountFigures {
  int NumGuests = 0;
  int NumInactTimeOutTxs = 0, NumInactTxs = 0, NumInactUncoTxs = 0, NumInactPendTxs = 0, NumInactUnsprTxs = 0,
      NumInactCnflTxs = 0;
  int NumSentProofedTxs = 0, NumSentPendingTxs = 0;
  int NumContractExecPending = 0, NumContractExecConfirmed = 0, NumContractExecConflict = 0;
};

struct AccountDetailFigures {
  std::string Balance;
  uint32_t LockBalance = 0;
  uint64_t Grant = 0;
  types::TxHeight TxChainHeight = 0;
};

struct VoteFigures {
  uint32_t VC = 0, TotalVC = 0;
  std::string Stake = "0", TotalStake = "0";
  uint32_t VmVC = 0, VmTotalVC = 0;
};

// Called on the runner's thread (under its main mutex).
class IManagedNode {
 public:
  virtual ~IManagedNode() = default;
  virtual int Index() = 0;
  // The node id's bytes in hexadecimal; empty while the network has none.
  virtual std::string NodeIDHex() = 0;
  // The host account's master and node public keys in their text form;
  // empty when there is no host account or no keys are known for it.
  virtual std::string HostMasterPublicKey() = 0;
  virtual std::string HostNodePublicKey() = 0;
  virtual NodeStatusFigures NodeStatus() = 0;
  virtual PeersFigures Peers() = 0;
  virtual std::string ChannelStats() = 0;
  // Absent when the network keeps no statistics record.
  virtual std::optional<MessageFigures> MessageStats() = 0;
  virtual bool OnPeerNet() = 0;
  virtual std::vector<PacketStatRecord> PacketStats() = 0;
  virtual HostAccountFigures HostAccount(const std::string& host) = 0;
  // Absent (or an error) when the details could not be read.
  virtual Result<AccountDetailFigures> HostAccountDetail(const std::string& host) = 0;
  virtual VoteFigures Votes() = 0;
  virtual int CountResync() = 0;
  virtual std::chrono::nanoseconds LatestElapsedResync() = 0;
  // The decimal sum of the local ledger's transaction-chain heights.
  virtual std::string TotalTxChainHeight() = 0;
};

// ---- process-wide values of the throughput test

// Addresses received from the manager (texts), filled once.
std::vector<std::string> GetAddrs();
void ClearAddrs();
std::optional<TpsConfig> GetTpsConfig();
// The host address text of the last "send-addresses".
std::string GetHost();
void SetHost(std::string host);
void SetTpsConfig(std::optional<TpsConfig> c);

// ---- figures of the process

struct MemFigures {
  uint64_t Alloc = 0, PeakAlloc = 0, TotalAlloc = 0, Sys = 0, PeakSys = 0;
  uint32_t NumGC = 0;
  int32_t NumGo = 1, PeakNumGo = 1;
};
MemFigures getMemUsage();
// Machine-wide processor use in percent since the previous call (the first
// call measures from the library's load), and the highest value seen.
std::pair<double, double> getCpuUsagePercent();
// Duration text: "1h2m3.5s", "0s".
std::string DurationText(std::chrono::nanoseconds d);

// ---- the link

// Result of CheckNetworkId: > 0 the id to use; -1 current; -2 bad build time;
// -3 bad answer; -4 no connection, no send or no answer; -5 not buildable.
int CheckNetworkId(const std::string& buildTime, int networkId, int interval, bool localSimNet);

struct ConnectResult;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one status report; "websocket channel full" while the previous
  // message waits.
  Error SendWebSocketInfo(IManagedNode* node);
  // Queues "send-addresses" with the host and the guests that differ from
  // it; "invalid node" without a node; "websocket channel full" when occupied.
  Error SendGuestAddresses(IManagedNode* node, const std::string& host, const std::vector<std::string>& guests);
  // Queues "get-addresses"; "websocket channel full" when occupied.
  Error GetAddresses();
  // Ends the link (close message 1000) and joins its tasks; idempotent.
  void CloseWebSocket();

  // 0 no answer, 1 allowed, -1 refused.
  int Allow() const;
  bool SendSlotBusy() const;
  bool Connected() const;
  // The registration as it stands (NodeID refreshed from the first report).
  NotifyRpcPort Registration() const;
  // Number of reconnections accepted by the manager.
  int Reconnections() const;

  struct Impl;

 private:
  friend ConnectResult ConnectToManager(IManagedNode*, int, int, const std::string&, int, int);
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

struct ConnectResult {
  std::unique_ptr<Client> client;
  bool allowed = false;
  Error err;
};

ConnectResult ConnectToManager(IManagedNode* node, int rpcPort, int serverPort, const std::string& buildTime,
                               int networkId, int interval);

// Builds the report as the link would send it (exposed for tests and tools).
DataResponse BuildDataResponse(IManagedNode* node, int level, bool localSimNet);

// JSON forms (tab-indented, keys in field order).
std::string EncodeEnvelope(const std::string& act, const std::string& dataJson);
std::string EncodeNotifyRpcPort(const NotifyRpcPort& r);
std::string EncodeDataResponse(const DataResponse& r);

// What an incoming message on the link did (for tests and the fuzz target).
struct IncomingEffect {
  std::optional<bool> allow;
  int addressesAdded = 0;
  bool tpsChanged = false;
  Error err;
};
IncomingEffect ParseManagerMessage(const std::string& text);

}  // namespace qc::nodeext::websock
