// Traffic statistics of the peer network.
//
// Packet statistics count, per remote address ("ip:port"), the frames the
// session manager sends and receives; they are always collected. Message
// statistics record, per node id (64 hex digits), the count and sizes of
// messages by direction, kind and class; they are collected only while
// INVESTIGATESTATMESSAGE is on, and GetPXNetStatMessage turns their growth
// since the previous report into rates (counts in tenths of messages per
// second, sizes in bytes per second).
//
// Message classes: -2 the peer network's own commands, -1 a node message
// without a single target shard, 0 to the own shard, 1 to another shard,
// 2 other protocols, 999 data that is not a node message. Reports count only
// the classes -1, 0 and 1.
//
// Both tables grow for the life of the process. Packet counters are taken
// under a read-write lock (a record for a new address is made outside the
// lock, so two tasks that make it at once may lose one count); message
// statistics and the report state share one lock. Counters are 32-bit and
// wrap. Any thread may call every function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::network::netsub::pxstat {

struct PacketStat {
  std::string Addr;
  uint32_t DataSent = 0;    // data frames sent for the first time
  uint32_t DataResent = 0;  // data frames sent again
  uint32_t AnkSent = 0;     // acknowledgement and negative-acknowledgement frames sent
  uint32_t DirectSent = 0;  // datagrams sent outside any window
  uint32_t DataRecved = 0;  // data frames received
  uint32_t AnkRecved = 0;   // acknowledgement frames received
  bool operator==(const PacketStat&) const = default;
};

void AddDataSentPacketStat(std::string_view addr, uint32_t n);
void AddDataResentPacketStat(std::string_view addr, uint32_t n);
void AddAnkSentPacketStat(std::string_view addr, uint32_t n);
void AddDirectSentPacketStat(std::string_view addr, uint32_t n);
void AddDataRecvedPacketStat(std::string_view addr, uint32_t n);
void AddAnkRecvedPacketStat(std::string_view addr, uint32_t n);
// At most this many address records are kept (addresses come from the
// network); a new address at the bound first drops the records changed
// longest ago.
inline std::atomic<int64_t> MaxPacketStats{4096};
size_t PacketStatCount();
// Applies `change` to the address's record, making it on first use.
void setPacketStat(std::string_view addr, const std::function<void(PacketStat&)>& change);
// A copy of every record (in no fixed order), then a "TOTAL" record summing them.
std::vector<PacketStat> CopyPacketStatsAsSlice();

// Switch of the message statistics; off when the package starts.
inline std::atomic<bool> INVESTIGATESTATMESSAGE{false};

struct ContentStatMessage {
  int64_t totalSize = 0;
  int32_t maxSize = 0;
  int32_t minSize = 0;  // 0 until a non-zero size was recorded
  int32_t totalCount = 0;
};

using ClassMap = std::map<int, std::map<std::string, ContentStatMessage>>;

struct StatMessage {
  ClassMap outgoing, incoming, incoming2, outgoingTrack, incomingTrack, outgoingChannel, incomingChannel;
};

// Kinds of message for InvestigateStatMessage.
enum StatKind : int {
  ST_OUTGOING = 0,
  ST_INCOMING = 1,
  ST_INCOMING2 = 2,
  ST_OUTGOING_TRACK = 3,
  ST_INCOMING_TRACK = 4,
  ST_OUTGOING_CHANNEL = 5,
  ST_INCOMING_CHANNEL = 6,
};

// Records one message of node `myid` (hex id): outgoing ones under their
// type name, every other kind under one key per class. Another kind is a
// programming error ("invalid stat") and records nothing.
void InvestigateStatMessage(std::string_view myid, int connect, int32_t size, std::string_view msgType, int t);

// The lock of the message statistics and the report state (mtxStatMessage).
std::mutex& MtxStatMessage();
// The node's record, made on first use; the caller holds MtxStatMessage.
StatMessage& GetStatMessageById(std::string_view id);

struct StatMessageInfo {
  int32_t PXNOutgoingCount = 0;
  int64_t PXNOutgoingSize = 0;
  int32_t PXNIncomingCount = 0;
  int64_t PXNIncomingSize = 0;
  int32_t OutgoingCount = 0;
  int64_t OutgoingSize = 0;
  int32_t OutgoingPeakCount = 0;
  int64_t OutgoingPeakSize = 0;
  int32_t MaxOutMessageCount = 0;
  std::string MaxOutMessage;
  int32_t IncomingCount = 0;
  int64_t IncomingSize = 0;
  int32_t IncomingPeakCount = 0;
  int64_t IncomingPeakSize = 0;
  int32_t Incoming2Count = 0;
  int64_t Incoming2Size = 0;
  int32_t Incoming2PeakCount = 0;
  int64_t Incoming2PeakSize = 0;
  int32_t OutgoingTrackCount = 0;
  int64_t OutgoingTrackSize = 0;
  int32_t OutgoingTrackPeakCount = 0;
  int64_t OutgoingTrackPeakSize = 0;
  int32_t IncomingTrackCount = 0;
  int64_t IncomingTrackSize = 0;
  int32_t IncomingTrackPeakCount = 0;
  int64_t IncomingTrackPeakSize = 0;
  int32_t OutgoingChannelCount = 0;
  int64_t OutgoingChannelSize = 0;
  int32_t OutgoingChannelPeakCount = 0;
  int64_t OutgoingChannelPeakSize = 0;
  int32_t IncomingChannelCount = 0;
  int64_t IncomingChannelSize = 0;
  int32_t IncomingChannelPeakCount = 0;
  int64_t IncomingChannelPeakSize = 0;
  int32_t OutgoingTotalCount = 0;
  int64_t OutgoingTotalSize = 0;
  int32_t OutgoingTotalPeakCount = 0;
  int64_t OutgoingTotalPeakSize = 0;
  int32_t IncomingTotalCount = 0;
  int64_t IncomingTotalSize = 0;
  int32_t IncomingTotalPeakCount = 0;
  int64_t IncomingTotalPeakSize = 0;
};

// The report of node `myid` since the previous report, or none while the
// switch is off and on the first call (which only sets the baseline).
// Incoming2 (node messages from peers outside the connected set) is
// reported like Incoming, and the incoming totals sum Incoming, Incoming2,
// IncomingTrack and IncomingChannel, as the outgoing totals sum their kinds.
std::optional<StatMessageInfo> GetPXNetStatMessage(std::string_view myid);

namespace detail {
// Forgets every record and the report state (tests only).
void ResetForTest();
}  // namespace detail

}  // namespace qc::network::netsub::pxstat
