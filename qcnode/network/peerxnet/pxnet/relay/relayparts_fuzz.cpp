// Relayed messages and delivery notices from outside bytes: a message header
// (with its relay part) and content are read from the input and handed to
// the relay of a small node as a neighbour would; nothing may fault, and
// the node never sends more than a bounded number of messages.
#include <cstddef>
#include <cstdint>
#include <map>

#include "network/peerxnet/pxnet/relay/relay.h"

namespace relay = qc::network::peerxnet::pxnet::relay;
using qc::network::netsub::nodeid::NodeID;
using qc::network::netsub::prober::peer::Peer;
using qc::network::netsub::prober::peer::Peers;

namespace {

NodeID rfId(uint8_t b) {
  NodeID id{};
  id[0] = b;
  return id;
}

// The host lives in memory: SendOn only counts, and lookups answer from two maps that the entry
// point fills with the same ids 2 to 5. The own id 1 and the boot id 9 are in neither map, so
// looking them up takes the not-found path.
struct RfHost final : relay::RelayHost {
  std::map<NodeID, qc::network::peerxnet::udpx::ConnPtr> links;
  std::map<NodeID, Peer> known;
  int sends = 0;
  NodeID OwnID() const override { return rfId(1); }
  qc::types::ShardNum OwnShard() const override { return 0; }
  bool ForceRelay() const override { return false; }
  relay::ConnPtr GetPeerConn(const NodeID& id) override {
    auto it = links.find(id);
    return it == links.end() ? nullptr : it->second;
  }
  qc::network::peerxnet::udpx::PeerHoleStatus GetPingSent(const NodeID&) override {
    return qc::network::peerxnet::udpx::PeerHoleFailed;
  }
  // No dial is made: a peer without an entry in links gives null, so the relay also meets the case
  // of no connection.
  relay::ConnPtr GetConnOrDial(const Peer& p) override { return GetPeerConn(p.ID); }
  std::optional<Peer> FindPeer(const NodeID& id) override {
    auto it = known.find(id);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  Peers GetClosestRelayPeers(const NodeID&) override {
    Peers out;
    for (auto& [id, p] : known) out.push_back(p);
    return out;
  }
  void ResetAliveTime(const NodeID&, qc::types::ShardNum) override {}
  void ChangePeerShardIfDiff(const NodeID&, qc::types::ShardNum) override {}
  // Each call counts and reports success. Messages given to SendCmdEvenSelf are not counted, so
  // the limit checked at the end covers this path alone.
  qc::Error SendOn(const relay::ConnPtr&, const qc::network::peerxnet::msgx::Msg&) override {
    ++sends;
    return {};
  }
  qc::Error SendCmdEvenSelf(const qc::network::peerxnet::msgx::Msg&, relay::ThreadRunMode) override { return {}; }
  NodeID BootNodeID() const override { return rfId(9); }
  // The clock stands still, so both rounds see the same time and a given input does not depend on
  // when it runs.
  qc::types::LocalTime Now() const override { return 1'000'000'000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RfHost host;
  for (uint8_t b = 2; b <= 5; ++b) {
    Peer p;
    p.ID = rfId(b);
    host.known[p.ID] = p;
    auto c = qc::network::peerxnet::udpx::UDPConn::Make(nullptr, {}, b);
    c->PeerNodeId.store(std::make_shared<const NodeID>(p.ID));
    host.links[p.ID] = c;
  }
  // One relay serves both rounds, so the second meets the state left by the first; a new one for
  // each input keeps runs independent.
  relay::Relay r(host);
  qc::types::BytesReader rd(qc::types::ByteView(data, size));
  qc::network::peerxnet::msgx::Msg m;
  if (m.unmarshalHeader(rd)) return 0;
  // What the header left unread becomes the content, which may be empty.
  const int64_t rest = rd.Len();
  qc::types::ByteView content = rd.Next(rest);
  m.Content = qc::network::netsub::datatrain::DataSlice::Copy(content);
  const relay::ConnPtr from = host.links.begin()->second;
  for (int round = 0; round < 2; ++round) {  // the second copy is a duplicate
    qc::network::peerxnet::msgx::Msg copy = m;
    if (copy.Type == qc::network::peerxnet::pxenv::CMD_RELAY_DONE)
      (void)r.ReceiveNotifyRelaySuccess(from, copy);
    else
      (void)r.RelayStep(from, copy, qc::network::peerxnet::pxenv::RUNMODE_TASK, true);
  }
  // The notice decoder gets the content whatever the message type, and a decoding error is an
  // accepted outcome.
  relay::contentRelayDoneNotification n;
  (void)qc::network::peerxnet::msgx::DecodeContent(m.Content, n);
  // The count spans both rounds: 16 sends pass, the 17th traps.
  if (host.sends > 16) __builtin_trap();
  return 0;
}
