// Test helpers of the adapter's channels: a facade stand-in that verifies
// member proofs and records channel messages, and a cluster of adapters
// whose nodes join through a boot node on given sockets and then form one
// channel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/fast_channel/chframe.h"
#include "network/peerxnet/pxnet/chcontent.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::testing {

// A member proof passes when it is not empty and does not begin with 0xBA.
class ChannelFacade final : public IFacadeNetworkReceiver, public IFacadeTicketReceiver {
 public:
  NetworkTime GetNetworkTime() override { return NetworkTime(types::GetCurrentTime()); }
  Error OnPeerConnect(NodeID, ShardNum, const std::string&, int16_t) override { return {}; }
  Error OnPeerDisconnect(NodeID) override { return {}; }
  Error OnReceiveFromPeer(NodeID, const Chunk&) override { return {}; }
  Error OnReceiveByTicket(const Chunk& data, const TicketID& ticket) override {
    std::lock_guard g(mu);
    byTicket[ticket].emplace_back(data.View().begin(), data.View().end());
    return {};
  }
  Error OnTicketExpired(const TicketID& ticket) override {
    std::lock_guard g(mu);
    expired[ticket]++;
    return {};
  }
  void OnVerifyChannelMember(bool, ChannelKind, const TicketID&, ChMemberID, const Bytes& proof,
                             FnVerifyAnswer answer, const Bytes&) override {
    answer(!proof.empty() && proof[0] != 0xBA);
  }
  // How often each body arrived by the ticket.
  std::map<std::string, int> Counts(const TicketID& t) {
    std::lock_guard g(mu);
    std::map<std::string, int> out;
    for (auto& b : byTicket[t]) out[b]++;
    return out;
  }
  std::mutex mu;
  std::map<TicketID, std::vector<std::string>> byTicket;
  std::map<TicketID, int> expired;
};

struct ChannelSide {
  PeerxNetwork net;
  ChannelFacade facade;
  NodeID id;
  types::Bytes pk, sk;
  ChMemberID dna = 0;
  Bytes proof;
};

class ChannelClusterBase : public util::testing::TempWd {
 protected:
  void SetUp() override {
    TempWd::SetUp();
    pxnet::phase::UseNodeParts();
    tid = *netsub::nodeid::NewTicketID(Bytes{0xC4, 0x4A}, true);
  }
  void TearDown() override {
    for (auto& s : sides) (void)s->net.Disconnect();
    sides.clear();
    pxnet::SetNodePartsInstaller(nullptr);
    TempWd::TearDown();
  }
  // One adapter per socket; the first socket's node is the boot node.
  void Start(std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks) {
    const pxnet::UDPAddr boot = socks[0]->LocalAddr();
    std::ofstream(dir / "pxnet.bootnodes.json") << "[\"" << boot.String() << "\"]";
    for (auto& sock : socks) {
      auto side = std::make_unique<ChannelSide>();
      auto k = netsub::nodeid::NewNodeID();
      ASSERT_TRUE(k.ok());
      side->id = k->id;
      side->pk = k->pk;
      side->sk = k->sk;
      side->dna = netsub::nodeid::MakeDna(side->id, tid);
      side->proof = Bytes{0x01, static_cast<uint8_t>(sides.size())};
      side->net.InitNetwork(&side->facade);
      SetBootNodeStarter(side->net, std::move(sock), boot);
      ASSERT_FALSE(side->net.Connect(0, side->id, side->pk, side->sk, 0));
      sides.push_back(std::move(side));
    }
  }
  bool AllConnected(std::chrono::milliseconds limit) {
    return pxnet::testing::Eventually(
        [&] {
          for (size_t i = 1; i < sides.size(); ++i) {
            auto n = sides[i]->net.Node();
            if (!n || !n->IsConnected()) return false;
          }
          return true;
        },
        limit);
  }
  // The join of `joiner` answered by `member`, as the node protocol carries
  // it: request, answer, and the joiner's own data back to the member.
  void Join(ChannelSide& joiner, ChannelSide* member) { Join(joiner, member, tid); }
  // The same for the channel of ticket `t` (the joiner's DNA in it is its
  // own for that ticket).
  void Join(ChannelSide& joiner, ChannelSide* member, const TicketID& t) {
    const ChMemberID dna = netsub::nodeid::MakeDna(joiner.id, t);
    auto [req, result, err] = joiner.net.PrepareChannelJoin(t, dna, network::CHKIND_TEST,
                                                            network::DefaultChannelExpireTime, joiner.proof, env);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(result, network::CR_NEW);
    if (!member) return;
    std::optional<ChannelData> answer;
    ASSERT_FALSE(member->net.UpdateChannelMember(t, req, env, [&](bool, TicketID, const ChannelData* d, Error e) {
      ASSERT_FALSE(e) << e.text();
      if (d) answer = *d;
    }));
    ASSERT_TRUE(answer.has_value());
    std::optional<ChannelData> back;
    ASSERT_FALSE(joiner.net.UpdateChannelMember(t, *answer, env, [&](bool, TicketID, const ChannelData* d, Error e) {
      ASSERT_FALSE(e) << e.text();
      if (d) back = *d;
    }));
    if (back) {
      ASSERT_FALSE(member->net.UpdateChannelMember(t, *back, env, nullptr));
    }
  }
  // Every peer entry of member i: its DNA, then p (channel peer) or x
  // (external), e when its endpoint is known, u with a connection, l when
  // that connection is live, and r with the revival count.
  std::string DescribePeers(size_t i, const TicketID& t) {
    std::string out =
        "member " + std::to_string(i) + " dna " + std::to_string(netsub::nodeid::MakeDna(sides[i]->id, t)) + ":";
    auto node = sides[i]->net.Node();
    if (auto ch = node ? node->GetLiveChannel(t) : nullptr) {
      ch->LockEnumChannelPeer([&](const fast_channel::ChannelPeerPtr& p, bool partner) {
        out += " " + std::to_string(p->dna) + (partner ? "p" : "x") + (p->ep.NodeID ? "e" : "") + (p->udp ? "u" : "") +
               (p->HasLiveConn() ? "l" : "") + "r" + std::to_string(p->reviveCount.load());
        return false;
      });
    }
    return out;
  }
  // The sessions member i holds toward its channel peers in channel t: for
  // each peer its DNA, connection status (R: removed) and, for the session
  // of the ticket, r (ready), c (closed), b (writes blocked), the payloads
  // parked until it is ready and the keep-alive misses; "-" for none. Then
  // the node's send queue.
  std::string DescribeSessions(size_t i, const TicketID& t) {
    std::string out = "member " + std::to_string(i) + " sessions:";
    auto node = sides[i]->net.Node();
    auto ch = node ? node->GetLiveChannel(t) : nullptr;
    if (!ch) return out + " no channel";
    ch->LockEnumChannelPeer([&](const fast_channel::ChannelPeerPtr& p, bool) {
      out += " " + std::to_string(p->dna) + ":";
      if (!p->udp) {
        out += "noconn";
        return false;
      }
      out += "s" + std::to_string(p->udp->Status.load()) + (p->udp->Removed.load() ? "R" : "");
      std::shared_lock g(p->udp->SessionsMtx);
      bool found = false;
      for (const auto& s : p->udp->Sessions) {
        if (!s->TicketId || *s->TicketId != t) continue;
        found = true;
        out += std::string("/") + (s->Ready.load() ? "r" : "") + (s->Closed.load() ? "c" : "") +
               (s->WritesBlocked.load() ? "b" : "") + "p" + std::to_string(s->InitPayloads.Len()) + "m" +
               std::to_string(s->MissingCount.load());
      }
      if (!found) out += "/-";
      return false;
    });
    out += " queue " + std::to_string(udpx::Len(node->GetNodeID().AsBinStr()));
    return out;
  }
  // Member i holds the DNA in channel t.
  bool Holds(size_t i, ChMemberID dna, const TicketID& t) {
    bool listed = false;
    (void)State(i, t)->EnumMembers([&](ChMemberID d, const network::ChMemberInfo&, bool) {
      listed = listed || d == dna;
      return listed;
    });
    return listed;
  }
  std::shared_ptr<const ExtChannelState> State(size_t i) { return State(i, tid); }
  std::shared_ptr<const ExtChannelState> State(size_t i, const TicketID& t) { return sides[i]->net.GetChannelState(t); }
  // True when members `from` to `to` are all connected, each holds all of
  // them, and each has a working link (endpoint and live connection) to
  // every channel peer it has.
  bool Formed(size_t from, size_t to, const TicketID& t) {
    for (size_t i = from; i <= to; ++i) {
      auto st = State(i, t);
      if (st->State != network::CHSTATE_CONNECTED || st->MemberCount != static_cast<int32_t>(to - from + 1)) {
        return false;
      }
      auto node = sides[i]->net.Node();
      auto ch = node ? node->GetLiveChannel(t) : nullptr;
      if (!ch) return false;
      bool linked = true;
      ch->LockEnumChannelPeer([&](const fast_channel::ChannelPeerPtr& p, bool partner) {
        if (partner && !(p->ep.NodeID && p->HasLiveConn())) linked = false;
        return !linked;
      });
      if (!linked) return false;
    }
    return true;
  }
  // Each member's state and member count, and its peers with and without
  // a working link: "i:STATE/count(peers p, linked l)".
  std::string Describe(size_t from, size_t to, const TicketID& t) {
    std::string out;
    for (size_t i = from; i <= to; ++i) {
      auto st = State(i, t);
      const char* name = st->State == network::CHSTATE_CONNECTED      ? "CONNECTED"
                         : st->State == network::CHSTATE_ALONE        ? "ALONE"
                         : st->State == network::CHSTATE_DISCONNECTED ? "DISCONNECTED"
                                                                      : "NONE";
      size_t peers = 0, linked = 0;
      uint64_t unheard = 0;
      auto node = sides[i]->net.Node();
      if (auto ch = node ? node->GetLiveChannel(t) : nullptr) {
        ch->LockEnumChannelPeer([&](const fast_channel::ChannelPeerPtr& p, bool) {
          ++peers;
          if (p->ep.NodeID && p->HasLiveConn()) ++linked;
          return false;
        });
        unheard = ch->DroppedUnheardCount();
      }
      out += " " + std::to_string(i) + ":" + name + "/" + std::to_string(st->MemberCount) + "(peers " +
             std::to_string(peers) + ", linked " + std::to_string(linked) +
             (unheard ? ", dropped unheard " + std::to_string(unheard) : std::string()) + ")";
    }
    return out;
  }

  // An inform-enter of `sender` on the connection, in the channel's frame:
  // `members` (a whole list when `whole`), announcing `announced` (0: none).
  void SendInformEnter(const udpx::ConnPtr& on, ChMemberID sender, const fast_channel::MemberInfos& members,
                       ChMemberID announced, bool whole) {
    pxnet::contentInformFastChannelEnter c;
    c.Sender = sender;
    c.EnvProof = env;
    c.Members = members;
    c.Dna = announced;
    c.WholeList = whole;
    auto bytes = pxnet::encodeContentInformFastChannelEnter(c);
    ASSERT_TRUE(bytes.ok());
    ASSERT_FALSE(on->Send(ChannelFrame(pxenv::CMD_FC_INFORM_ENTER, *bytes, tid, pxnet::informEnterHashData(*bytes))));
  }
  // A channel frame of the command as a node sends it on a connection.
  static msgx::Msg ChannelFrame(pxenv::CMD_TYPE cmd, const types::Bytes& content, const TicketID& t,
                                const std::optional<types::ByteView>& hashBlock = std::nullopt) {
    fast_channel::channelMsgFrame f;
    f.content = DataSlice::FromBytes(content);
    f.setHash(cmd, hashBlock);
    f.timeStamp = fast_channel::FrameTimeStamp(types::GetCurrentTime());
    msgx::Msg m;
    m.Type = cmd;
    m.Content = f.write(cmd, true);
    m.SenderID = fast_channel::ticketSenderID(t);
    return m;
  }

  std::vector<std::unique_ptr<ChannelSide>> sides;
  TicketID tid{};
  Bytes env{0x0E, 0x01};
};

}  // namespace qc::network::peerxnet::testing
