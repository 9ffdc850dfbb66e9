// Member and peer records of a fast channel.
//
// MemberInfo is one member (its DNA and member proof), MemberInfos a member
// list sorted by ascending DNA without repeats or DNA 0, as it travels in
// channel data and inform-enter contents. MemberInfoTrie is a channel's
// verified member set, a Patricia trie keyed by DNA that counts the additions
// and removals made through the member operations. ChannelPeer is one peer
// of a channel, ChannelPeers an ordered list of them.
//
// Peer entries are shared: a list holds shared pointers, so an entry that a
// caller took under the channel's member lock stays alive after the lock is
// released, even when a refresh replaces the lists meanwhile. `dna` never
// changes; `ep`, `udp` and `expire` change only under the channel's member
// lock held for writing (read them under that lock); the counters, the colour
// and the timer's checkpoint are atomics that may change under the read lock.
//
// The records have no locks of their own: the member trie and the peer lists
// of a channel are guarded by the channel's member lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/channelstate.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/udpx/udpx.h"
#include "types/core/codec.h"
#include "util/bitset/bitset.h"
#include "util/cerrors/error.h"
#include "util/patricia/patricia.h"

namespace qc::network::peerxnet::fast_channel {

namespace nodeid = netsub::nodeid;
namespace peer = netsub::prober::peer;
using nodeid::ChMemberID;
using nodeid::TicketID;
using types::Bytes;
using udpx::ConnPtr;

// The fewest bytes one member of a list takes when written: its DNA and the
// length word of an empty proof.
inline constexpr int64_t MinMemberInfoSize = 6;

// Interval of a peer's liveness timer.
inline constexpr int64_t ALIVENODE_EXPIRE_FASTCHANNEL = 31'000'000'000;

// One member. An empty proof stands for an absent one.
struct MemberInfo : network::ChMemberInfo {
  ChMemberID Dna = 0;
  Bytes MemberProof;

  MemberInfo() = default;
  MemberInfo(ChMemberID dna, Bytes proof) : Dna(dna), MemberProof(std::move(proof)) {}

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  Bytes GetEndpoint() const override { return {}; }
  Bytes GetMemberProof() const override { return MemberProof; }
  // True when the proofs are equal byte for byte; the DNAs are not compared.
  bool EqualInfo(const MemberInfo& o) const { return MemberProof == o.MemberProof; }
  // "%.4x:%.4x" of the DNA and the proof.
  std::string String() const;
  bool operator==(const MemberInfo& o) const { return Dna == o.Dna && MemberProof == o.MemberProof; }
};

// -1, 0 or 1 by unsigned comparison of the DNAs.
int cmpMemberInfo(const MemberInfo& a, const MemberInfo& b);
int cmpDnaWithMemberInfo(ChMemberID dna, const MemberInfo& m);

// A member list sorted by ascending DNA.
struct MemberInfos {
  std::vector<MemberInfo> List;

  // Count15 count, then each member. The first error ends it.
  Error Write(types::Writer& w) const;
  // Fresh list: "Too short bytestream" when fewer than MinMemberInfoSize bytes
  // per announced member remain; members go in through AppendIfMissing.
  Error Read(types::ByteReader& r);
  // False for DNA 0 and for a DNA already listed (its proof is kept).
  bool AppendIfMissing(ChMemberID dna, Bytes proof);
  bool HasDna(ChMemberID dna) const;
  const MemberInfo* Get(ChMemberID dna) const;
  void Remove(ChMemberID dna);
  // The sorted union; for a DNA on both sides the other list's entry wins.
  void Merge(const MemberInfos& other);
  size_t Len() const { return List.size(); }
  // "len:%d" then "[%.4x:%.4x]" for each member.
  std::string String() const;
  bool operator==(const MemberInfos& o) const { return List == o.List; }
};

// Key traits of the member trie: 32 bits, most significant first.
using UIntKeyTraits = qc::util::patricia::UIntKeyTraits<ChMemberID>;

// A channel's verified members. Add and Remove count; every other trie
// operation is the Patricia trie's own and leaves the counters alone.
class MemberInfoTrie : public qc::util::patricia::PatriciaTrie<ChMemberID, MemberInfo, UIntKeyTraits> {
 public:
  using Base = qc::util::patricia::PatriciaTrie<ChMemberID, MemberInfo, UIntKeyTraits>;
  MemberInfo* Add(ChMemberID dna, MemberInfo m) {
    ++addCount;
    return Base::Add(dna, std::move(m));
  }
  bool Remove(ChMemberID dna) {
    ++removeCount;
    return Base::Remove(dna);
  }
  uint32_t addCount = 0;
  uint32_t removeCount = 0;
};

// True when the trie holds every listed DNA with a byte-equal proof.
bool isTrieHasAllMemberInfos(MemberInfoTrie& trie, const MemberInfos& infos);
// Sets each key's value to the trie's trace path of that DNA (none while the
// trie holds fewer than two members) and returns the map.
std::map<ChMemberID, std::optional<qc::util::bitset::Bitset>>& collectMemberPosFromTrie(
    MemberInfoTrie& trie, std::map<ChMemberID, std::optional<qc::util::bitset::Bitset>>& pos);
// The trie's members whose DNA the sorted list lacks, in ascending DNA order.
std::vector<MemberInfo> SubtractMembers(MemberInfoTrie& trie, const MemberInfos& list);

// A peer's liveness timer; expired once `interval` has passed since
// `checkpoint`.
struct PeerTimer {
  PeerTimer(types::LocalTime cp, int64_t iv) : checkpoint(cp), interval(iv) {}
  std::atomic<types::LocalTime> checkpoint;
  const int64_t interval;
  bool Expired(types::LocalTime now) const { return now - checkpoint.load() >= interval; }
};
using PeerTimerPtr = std::shared_ptr<PeerTimer>;
// A timer with checkpoint now and the liveness interval.
PeerTimerPtr NewLivenessTimer();

struct ChannelPeer {
  ChannelPeer() = default;
  ChannelPeer(ChMemberID d) : dna(d) {}  // NOLINT: a peer of just a DNA
  // A copy of the fields as they stand.
  ChannelPeer(const ChannelPeer& o);
  ChannelPeer& operator=(const ChannelPeer&) = delete;

  ChMemberID dna = 0;
  peer::Endpoint2 ep;
  ConnPtr udp;
  PeerTimerPtr expire;
  std::atomic<ChMemberID> color{0};
  std::atomic<uint8_t> reviveCount{0};
  std::atomic<bool> isReceivedColorMsg{false};
  std::atomic<int8_t> msgBalance{0};
  std::atomic<uint8_t> askConnSkipCount{0};

  // The timer's checkpoint, or now without a timer.
  types::LocalTime GetCheckPoint() const;
  // The connection still carries messages: the session manager has not
  // removed it. It removes a connection when it closes it and when it makes
  // a new one toward the same node (a peer that started again hole-punches
  // with new ids), so an entry that kept a removed connection reaches
  // nobody; it counts as an entry without a connection.
  bool HasLiveConn() const { return udp && !udp->Removed.load(); }
  // Reached through relay: after more than two revivals without a
  // hole-punched connection. A revived peer that has one is reset.
  bool IsUsingRelay();
  // "Dna:%.4x Udp:%s Color:%.4x".
  std::string String() const;
};
using ChannelPeerPtr = std::shared_ptr<ChannelPeer>;

class ChannelPeers {
 public:
  // Merges into the first entry with the DNA (false) or appends a new one
  // (true); the entry is returned either way.
  std::pair<ChannelPeerPtr, bool> AppendIfMissing(ChMemberID dna, const peer::Endpoint2& ep, const ConnPtr& udp,
                                                  const PeerTimerPtr& expire, ChMemberID color);
  // Removes the first entry with the DNA, order kept; true when there was one.
  bool Remove(ChMemberID dna);
  ChannelPeerPtr Find(ChMemberID dna) const;
  // The first entry whose endpoint node id equals the connection's peer id
  // (two absent ids count as equal).
  ChannelPeerPtr FindWithConn(const ConnPtr& conn) const;
  void Append(ChannelPeerPtr p) { List.push_back(std::move(p)); }
  size_t Len() const { return List.size(); }

  std::vector<ChannelPeerPtr> List;
};

// Opens a connection to the peer's endpoint when the peer has no live one
// (HasLiveConn) and the endpoint is complete (node id, port above 0, IP); the
// session manager hands back the connection it holds for that node when it
// has one. `onFailed` runs, on a
// task of the session manager, when setting the connection up fails; the
// caller finds the peer again there (lists are rebuilt meanwhile).
void createChannelPeerUDPConnIfMissing(ChannelPeer& p, udpx::ISessionMgr* mgr, const peer::Endpoint2& ep,
                                       std::function<void()> onFailed);

}  // namespace qc::network::peerxnet::fast_channel
