// The node's channel operations on a node alone on a fake network.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "network/peerxnet/fast_channel/fast_channel_test.h"
#include "network/peerxnet/pxnet/chcontent.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

namespace fc = fast_channel;

struct ChannelLoneNode {
  std::shared_ptr<FakeNet> net = FakeNet::Make(11);
  std::shared_ptr<CNode> node;
  fc::testing::FakeVerifier verifier;
  TicketID tid{};
  ChannelLoneNode() {
    auto r = testing::StartTestNode(std::move(net->Open(testing::Addr(1, 4100))).value(), testing::Addr(9, 4100));
    if (r.ok()) node = *r;
    if (node) node->SetChannelReceiver(&verifier);
    tid = fc::testing::TestChannelTicket(4);
  }
  ~ChannelLoneNode() { testing::StopTestNode(node); }
  ChMemberID Dna() const { return netsub::nodeid::MakeDna(node->GetNodeID(), tid); }
};

TEST(NodeChannels, CreateLeaveAndOwnProof) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  auto [ch, fresh] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  ASSERT_TRUE(ch && fresh);
  auto [again, fresh2] = n.node->CreateChannel(network::CHKIND_TEST, 1, n.Dna(), n.tid);
  EXPECT_EQ(again, ch);
  EXPECT_FALSE(fresh2);

  struct Case {
    const char* name;
    Bytes proof;
    bool verified, updated, expired;
  };
  const Case cases[] = {
      {"first proof", {1, 1}, true, false, false},
      {"same proof", {1, 1}, true, false, false},
      {"new proof", {1, 2}, true, true, false},
  };
  for (const Case& c : cases) {
    auto [v, u, e] = n.node->SetMyChannelMemberProof(ch, c.proof, Bytes{}, pxenv::RUNMODE_MAINTHREAD);
    EXPECT_EQ(v, c.verified) << c.name;
    EXPECT_EQ(u, c.updated) << c.name;
    EXPECT_EQ(e, c.expired) << c.name;
  }
  EXPECT_TRUE(ch->IsOwnerVerified());

  // Leaving: once; the channel then counts as absent and a new one replaces it.
  EXPECT_FALSE(n.node->LeaveChannel(ch));
  EXPECT_EQ(n.node->LeaveChannel(ch).text(), "invalid ticket id");
  EXPECT_EQ(n.node->LeaveChannel(nullptr).text(), "invalid ticket id");
  EXPECT_EQ(n.node->GetLiveChannel(n.tid), nullptr);
  auto [next, fresh3] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  EXPECT_TRUE(fresh3);
  EXPECT_NE(next, ch);

  // A refused own proof drops the channel and reports the ticket expired.
  auto [v, u, e] = n.node->SetMyChannelMemberProof(next, Bytes{0xBA}, Bytes{}, pxenv::RUNMODE_MAINTHREAD);
  EXPECT_FALSE(v);
  EXPECT_FALSE(u);
  EXPECT_TRUE(e);
  EXPECT_EQ(n.node->ticketChannels.Get(n.tid), nullptr);
}

TEST(NodeChannels, MemberUpdatesNeverBringBackADroppedChannel) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  auto [ch, fresh] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  ASSERT_TRUE(std::get<0>(n.node->SetMyChannelMemberProof(ch, Bytes{1}, Bytes{}, pxenv::RUNMODE_MAINTHREAD)));

  // The checks of a task's update are answered later; the channel is
  // dropped meanwhile.
  fc::MemberInfos received;
  received.AppendIfMissing(0x1234, Bytes{7});
  Error got = Error::Text("not called");
  int calls = 0;
  n.node->UpdateMyChannel(n.tid, network::CHKIND_TEST, received, std::nullopt, pxenv::RUNMODE_TASK,
                          [&](const fc::TicketChannelPtr& c, const fc::MemberInfos&, bool, bool, Error e) {
                            ++calls;
                            got = e;
                            EXPECT_EQ(c, nullptr);
                          });
  n.node->ticketChannels.Delete(n.tid);
  n.verifier.RunQueued();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.text(), "no channel");
  EXPECT_EQ(n.node->ticketChannels.Get(n.tid), nullptr);

  // A fast-track ticket is no channel ticket.
  TicketID track = n.tid;
  track[0] = 1;
  n.node->UpdateMyChannel(track, network::CHKIND_TEST, received, std::nullopt, pxenv::RUNMODE_MAINTHREAD,
                          [&](const fc::TicketChannelPtr&, const fc::MemberInfos&, bool, bool, Error e) { got = e; });
  EXPECT_EQ(got.text(), "not channel ticket");
  EXPECT_EQ(n.node->ticketChannels.Get(track), nullptr);
}

TEST(NodeChannels, ChannelWithoutPeersStartsOverAlone) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  auto [ch, fresh] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  ASSERT_TRUE(std::get<0>(n.node->SetMyChannelMemberProof(ch, Bytes{1}, Bytes{}, pxenv::RUNMODE_MAINTHREAD)));
  fc::MemberInfos more;
  more.AppendIfMissing(n.Dna() ^ 0x80000000, Bytes{2});
  more.AppendIfMissing(n.Dna() ^ 0x40000000, Bytes{3});
  ch->AddVerifiedMembers(more);
  ASSERT_EQ(ch->GetVerifiedMemberCount(), 3u);
  n.node->channelHealthWork(pxenv::RUNMODE_TASK);
  EXPECT_EQ(ch->GetVerifiedMemberCount(), 1u);
  EXPECT_TRUE(ch->IsOwnerVerified());
}

TEST(NodeChannels, AnnouncedEndpointsOnlyOfVerifiedMembers) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  auto [ch, fresh] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  ASSERT_TRUE(std::get<0>(n.node->SetMyChannelMemberProof(ch, Bytes{1}, Bytes{}, pxenv::RUNMODE_MAINTHREAD)));
  // Two nodes whose DNAs belong to their ids; only the first is a member.
  auto [memberId, memberDna] = fc::testing::IdWithDnaPrefix(n.tid, (n.Dna() >> 31) ^ 1, 1);
  auto [strangerId, strangerDna] = fc::testing::IdWithDnaPrefix(n.tid, (n.Dna() >> 30) ^ 1, 2);
  fc::MemberInfos members;
  members.AppendIfMissing(memberDna, Bytes{5});
  ch->AddVerifiedMembers(members);
  const struct {
    const char* name;
    ChMemberID dna;
    NodeID id;
    bool taken;
  } cases[] = {
      {"not a member", strangerDna, strangerId, false},
      {"a verified member", memberDna, memberId, true},
  };
  for (const auto& c : cases) {
    n.node->onReceiveInformFastChannelEndpoint(ch, c.dna, fc::testing::TestEndpoint(c.id), pxenv::RUNMODE_TASK);
    EXPECT_EQ(ch->FindChannelPeer(c.dna).first != nullptr, c.taken) << c.name;
  }
}

// A lone node's channel with two other members (the first one, `peer`,
// sends it messages on `conn`, whose sends land in `peerSide`).
struct ChannelWithPeers {
  ChannelLoneNode n;
  fc::TicketChannelPtr ch;
  NodeID peerId{}, otherId{};
  ChMemberID peerDna = 0, otherDna = 0;
  fc::testing::FakeChannelNode peerSide;
  udpx::ConnPtr conn;
  ChannelWithPeers() {
    if (!n.node) return;
    ch = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid).first;
    if (!std::get<0>(n.node->SetMyChannelMemberProof(ch, Bytes{1}, Bytes{}, pxenv::RUNMODE_MAINTHREAD))) ch = nullptr;
    std::tie(peerId, peerDna) = fc::testing::IdWithDnaPrefix(n.tid, (n.Dna() >> 31) ^ 1, 1);
    std::tie(otherId, otherDna) = fc::testing::IdWithDnaPrefix(n.tid, (n.Dna() >> 30) ^ 1, 2);
    fc::MemberInfos members;
    members.AppendIfMissing(peerDna, Bytes{5});
    members.AppendIfMissing(otherDna, Bytes{6});
    if (ch) ch->AddVerifiedMembers(members);
    conn = fc::testing::MakeTestConn(&peerId, &peerSide);
  }
  // A channel frame of the command as a member sends it.
  msgx::Msg frame(pxenv::CMD_TYPE cmd, const types::Bytes& content, const std::optional<types::ByteView>& hashBlock) {
    fc::channelMsgFrame f;
    f.content = DataSlice::FromBytes(content);
    f.setHash(cmd, hashBlock);
    f.timeStamp = fc::FrameTimeStamp(types::GetCurrentTime());
    msgx::Msg m;
    m.Type = cmd;
    m.Content = f.write(cmd, true);
    m.SenderID = fc::ticketSenderID(n.tid);
    return m;
  }
  // The inform-enter as the channel's sender writes it (environment proof
  // and frame), handled as received on `from` (`conn` when none), its checks
  // answered.
  void informEnter(contentInformFastChannelEnter ie, udpx::ConnPtr from = nullptr) {
    ie.EnvProof = ch->GetEnvProof();
    auto bytes = encodeContentInformFastChannelEnter(ie);
    const msgx::Msg m = frame(pxenv::CMD_FC_INFORM_ENTER, *bytes, informEnterHashData(*bytes));
    EXPECT_FALSE(handlers::CMD_FC_INFORM_ENTER(*n.node, from ? from : conn, m, pxenv::RUNMODE_TASK));
    n.verifier.RunQueued();
  }
  // The whole member lists sent on `conn` since the last call.
  std::vector<fc::MemberInfos> listsSent() {
    std::vector<fc::MemberInfos> out;
    for (auto& [c, m] : peerSide.SentWithConn()) {
      if (m.Type != pxenv::CMD_FC_INFORM_ENTER) continue;
      fc::channelMsgFrame f;
      if (!f.read(m.Type, m.Content, true)) continue;
      auto ie = decodeContentInformFastChannelEnter(f.content.Bytes());
      if (ie.ok() && ie->WholeList && ie->Sender == ch->Dna) out.push_back(ie->Members);
    }
    return out;
  }
  fc::MemberInfos held() {
    fc::MemberInfos out;
    for (const fc::MemberInfo& m : ch->GetVerifiedMembers(0)) out.AppendIfMissing(m.Dna, m.MemberProof);
    return out;
  }
};

TEST(NodeChannels, AMemberWithAnotherMemberSetIsSentTheWholeList) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  NodeID stranger{};
  stranger[0] = 0xee;
  // The transport takes the channel's frames from the member, which this
  // node holds without an endpoint, and not from a node that is none.
  auto view = t.n.node->TicketChannels()->Get(t.n.tid);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->AcceptsConn(t.conn));
  EXPECT_FALSE(view->AcceptsConn(fc::testing::MakeTestConn(&stranger, &t.peerSide)));
  const struct {
    const char* name;
    std::optional<uint64_t> digest;
    bool fromPeer;
    bool sent;
  } cases[] = {
      {"the same member set", t.ch->MemberDigest(), true, false},
      {"no digest (a peer of an older build)", std::nullopt, true, false},
      {"another member set", t.ch->MemberDigest() ^ 1, true, true},
      {"another member set, from a node that is not that member", t.ch->MemberDigest() ^ 1, false, false},
  };
  for (const auto& c : cases) {
    msgx::Msg m;
    m.Type = pxenv::CMD_FC_KEEP_HEALTH;
    m.SenderID = fc::ticketSenderID(t.n.tid);
    m.Content = msgx::EncodeContent(fc::FC_NetworkColor{t.peerDna, t.peerDna, c.digest});
    const udpx::ConnPtr from = c.fromPeer ? t.conn : fc::testing::MakeTestConn(&stranger, &t.peerSide);
    EXPECT_FALSE(handlers::CMD_FC_KEEP_HEALTH(*t.n.node, from, m, pxenv::RUNMODE_TASK)) << c.name;
    const auto lists = t.listsSent();
    ASSERT_EQ(lists.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(lists[0], t.held()) << c.name;
    }
  }
}

TEST(NodeChannels, AWholeListIsMergedAnsweredWhenItLacksMembersAndKeepsRemovedOnesOut) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  auto [newId, newDna] = fc::testing::IdWithDnaPrefix(t.n.tid, (t.n.Dna() >> 29) ^ 1, 3);
  auto [goneId, goneDna] = fc::testing::IdWithDnaPrefix(t.n.tid, (t.n.Dna() >> 28) ^ 1, 4);
  (void)newId, (void)goneId;
  // A member removed here lately.
  fc::MemberInfos gone;
  gone.AppendIfMissing(goneDna, Bytes{8});
  t.ch->AddVerifiedMembers(gone);
  t.ch->LockVerifiedMembers([&](fc::MemberInfoTrie&) { (void)t.ch->mi_removeMember(goneDna); });
  auto send = [&](const fc::MemberInfos& members, bool whole) {
    contentInformFastChannelEnter c;
    c.Sender = t.peerDna;
    c.EnvProof = t.ch->GetEnvProof();
    c.Members = members;
    c.WholeList = whole;
    auto bytes = encodeContentInformFastChannelEnter(c);
    const types::ByteView hash = informEnterHashData(*bytes);
    const msgx::Msg m = t.frame(pxenv::CMD_FC_INFORM_ENTER, *bytes, hash);
    EXPECT_FALSE(handlers::CMD_FC_INFORM_ENTER(*t.n.node, t.conn, m, pxenv::RUNMODE_TASK));
    t.n.verifier.RunQueued();
  };
  // The peer's whole list lacks the other member and names a new one and
  // the removed one: the new one is taken, the removed one is not, and the
  // peer is answered with the list held here.
  fc::MemberInfos theirs;
  theirs.AppendIfMissing(t.n.Dna(), Bytes{1});
  theirs.AppendIfMissing(t.peerDna, Bytes{5});
  theirs.AppendIfMissing(newDna, Bytes{7});
  theirs.AppendIfMissing(goneDna, Bytes{8});
  const fc::MemberInfos before = t.held();
  send(theirs, true);
  auto lists = t.listsSent();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], before);
  EXPECT_FALSE(t.ch->GetVerifiedMembers(newDna).empty());
  EXPECT_TRUE(t.ch->GetVerifiedMembers(goneDna).empty());
  // The same members as an announcement (not a whole list) get no answer.
  fc::MemberInfos fewer;
  fewer.AppendIfMissing(t.peerDna, Bytes{5});
  send(fewer, false);
  EXPECT_TRUE(t.listsSent().empty());
  // A whole list that holds everything held here gets none either.
  send(t.held(), true);
  EXPECT_TRUE(t.listsSent().empty());
}

// A node with keys of its own as a member of the lone node's channel: it
// signs its claims and its leave report.
struct keyedChannelMember {
  netsub::nodeid::NodeKeys keys;
  ChMemberID dna = 0;
  Bytes proof;
  keyedChannelMember(const TicketID& tid, uint8_t p) : proof{0x01, p} {
    auto k = netsub::nodeid::NewNodeID();
    if (k.ok()) keys = *k;
    dna = netsub::nodeid::MakeDna(keys.id, tid);
  }
  memberClaim claim(const TicketID& tid, int64_t at) const {
    return *makeMemberClaim(tid, dna, proof, keys.pk, keys.sk, at);
  }
  // Its signed report about a member.
  types::Bytes report(const TicketID& tid, ChMemberID member, bool remove) const {
    auto own = fc::NewTicketChannel(nullptr, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, dna);
    return *fc::encodeContentInformFastChannelHealthChange(*own, keys.id, keys.pk, keys.sk, member, remove);
  }
  // Its signed report that it leaves.
  types::Bytes leaveReport(const TicketID& tid) const { return report(tid, dna, true); }
};

void holdChannelMembers(fc::TicketChannel& ch, std::initializer_list<const keyedChannelMember*> members) {
  fc::MemberInfos list;
  for (const keyedChannelMember* m : members) list.AppendIfMissing(m->dna, m->proof);
  ch.AddVerifiedMembers(list);
}

// Announcements and member lists are taken only straight from a member on
// its own connection: a node that never joined, one that is not known
// here, or a relayed copy adds no one.
TEST(NodeChannels, AnnouncementsAndListsOnlyStraightFromAMember) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  NodeID stranger{};
  stranger[0] = 0xee;
  const struct {
    const char* name;
    bool strangerConn;
    bool relayed;
    bool whole;
    bool taken;
  } cases[] = {
      {"an announcement from a node that is no member", true, false, false, false},
      {"a whole list from a node that is no member", true, false, true, false},
      {"a relayed announcement", false, true, false, false},
      {"an announcement straight from a member", false, false, false, true},
      {"a whole list straight from a member", false, false, true, true},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    keyedChannelMember made(t.n.tid, ++n);
    contentInformFastChannelEnter ie;
    ie.Sender = c.strangerConn ? netsub::nodeid::MakeDna(stranger, t.n.tid) : t.peerDna;
    ie.EnvProof = t.ch->GetEnvProof();
    ie.Members.AppendIfMissing(made.dna, made.proof);
    ie.Dna = made.dna;
    ie.WholeList = c.whole;
    if (!c.relayed) {
      t.informEnter(ie, c.strangerConn ? fc::testing::MakeTestConn(&stranger, &t.peerSide) : t.conn);
    } else {
      auto bytes = encodeContentInformFastChannelEnter(ie);
      msgx::Msg m = t.frame(pxenv::CMD_FC_INFORM_ENTER, *bytes, informEnterHashData(*bytes));
      msgx::Relay r;
      r.DupHash[0] = n;
      r.TargetID = t.n.node->GetNodeID();
      r.SenderID = m.SenderID;
      m.Relay = r;
      EXPECT_FALSE(handlers::CMD_FC_INFORM_ENTER(*t.n.node, t.conn, m, pxenv::RUNMODE_TASK)) << c.name;
      t.n.verifier.RunQueued();
    }
    EXPECT_EQ(!t.ch->GetVerifiedMembers(made.dna).empty(), c.taken) << c.name;
  }
}

// A list refused because its sender was not held yet leaves no trace: the
// same list from it once it is held is taken (no repeat).
TEST(NodeChannels, AListRefusedFromANodeNotHeldYetIsTakenWhenItComesAgain) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  keyedChannelMember later(t.n.tid, 3), named(t.n.tid, 4);
  contentInformFastChannelEnter ie;
  ie.Sender = later.dna;
  ie.Members.AppendIfMissing(later.dna, later.proof);
  ie.Members.AppendIfMissing(named.dna, named.proof);
  ie.WholeList = true;
  const udpx::ConnPtr from = fc::testing::MakeTestConn(&later.keys.id, &t.peerSide);
  t.informEnter(ie, from);
  EXPECT_TRUE(t.ch->GetVerifiedMembers(named.dna).empty());
  holdChannelMembers(*t.ch, {&later});
  t.informEnter(ie, from);
  EXPECT_FALSE(t.ch->GetVerifiedMembers(named.dna).empty());
}

// A member evicted here answers on its own connection: it is taken back,
// the channel is told it lives, and this node tells the channel that it
// lives itself (the other side most likely evicted it too), once in a while;
// the same when the member came back here through a list before it
// answered.
TEST(NodeChannels, AnEvictedMembersAnswerIsPassedOnWithTheNodesOwnWord) {
  for (const bool backThroughAList : {false, true}) {
    SCOPED_TRACE(backThroughAList ? "back through a list first" : "taken back on its answer");
    ChannelWithPeers t;
    ASSERT_TRUE(t.ch);
    keyedChannelMember evicted(t.n.tid, 8);
    holdChannelMembers(*t.ch, {&evicted});
    auto keepHealth = [&](ChMemberID dna, const udpx::ConnPtr& on) {
      msgx::Msg kh;
      kh.Type = pxenv::CMD_FC_KEEP_HEALTH;
      kh.SenderID = fc::ticketSenderID(t.n.tid);
      kh.Content = msgx::EncodeContent(fc::FC_NetworkColor{dna, dna, std::nullopt});
      EXPECT_FALSE(handlers::CMD_FC_KEEP_HEALTH(*t.n.node, on, kh, pxenv::RUNMODE_TASK));
      t.n.verifier.RunQueued();
    };
    // A channel peer's keep-health links it: broadcasts reach it on `link`.
    std::optional<keyedChannelMember> linked;
    for (int i = 0; i < 100 && !linked; ++i) {
      keyedChannelMember k(t.n.tid, 9);
      holdChannelMembers(*t.ch, {&k});
      if (t.ch->FindChannelPeer(k.dna).first) linked = k;
    }
    ASSERT_TRUE(linked.has_value());
    const udpx::ConnPtr link = fc::testing::MakeTestConn(&linked->keys.id, &t.peerSide);
    keepHealth(linked->dna, link);
    ASSERT_TRUE(t.ch->FindChannelPeer(linked->dna).first->HasLiveConn());
    t.ch->LockVerifiedMembers([&](fc::MemberInfoTrie&) { (void)t.ch->mi_removeMember(evicted.dna); });
    if (backThroughAList) holdChannelMembers(*t.ch, {&evicted});
    // Alive reports on `link`: (member, sender) of each.
    auto aliveReports = [&] {
      std::vector<std::pair<ChMemberID, ChMemberID>> out;
      for (auto& [c, m] : t.peerSide.SentWithConn()) {
        fc::channelMsgFrame f;
        if (c != link || m.Type != pxenv::CMD_FC_INFORM_HEALTH_CHANGE || !f.read(m.Type, m.Content, true)) continue;
        auto rep = fc::readContentInformFastChannelHealthChange(t.n.tid, f.content.Bytes());
        if (rep.ok() && !rep->Remove) out.emplace_back(rep->Member, rep->Sender);
      }
      return out;
    };
    (void)aliveReports();
    const udpx::ConnPtr own = fc::testing::MakeTestConn(&evicted.keys.id, &t.peerSide);
    keepHealth(evicted.dna, own);
    EXPECT_FALSE(t.ch->GetVerifiedMembers(evicted.dna).empty());
    const auto reports = aliveReports();
    const bool vouched =
        std::find(reports.begin(), reports.end(), std::make_pair(evicted.dna, t.ch->Dna)) != reports.end();
    EXPECT_EQ(vouched, !backThroughAList);
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(t.ch->Dna, t.ch->Dna)), reports.end());
    if (backThroughAList) continue;
    // Evicted and answering again at once: taken back, but the node's own
    // word went out a moment ago.
    t.ch->LockVerifiedMembers([&](fc::MemberInfoTrie&) { (void)t.ch->mi_removeMember(evicted.dna); });
    keepHealth(evicted.dna, own);
    const auto again = aliveReports();
    EXPECT_EQ(std::find(again.begin(), again.end(), std::make_pair(t.ch->Dna, t.ch->Dna)), again.end());
  }
}

// A keep-health from a member held here that is no peer of this node (a
// member that evicted this node probes it) is answered with this node's
// own, once in a while; one from a channel peer is not.
TEST(NodeChannels, AProbeOfAMemberThatIsNoPeerIsAnswered) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  fc::MemberInfos more;
  for (uint32_t i = 1; i <= 40; ++i) more.AppendIfMissing(i * 0x06000001u, Bytes{0x01, 0x40});
  t.ch->AddVerifiedMembers(more);
  std::optional<keyedChannelMember> prober, partner;
  for (int i = 0; i < 1000 && !(prober && partner); ++i) {
    keyedChannelMember k(t.n.tid, 7);
    holdChannelMembers(*t.ch, {&k});
    if (!t.ch->FindChannelPeer(k.dna).first) {
      if (!prober) prober = k;
    } else if (!partner) {
      partner = k;
    }
  }
  ASSERT_TRUE(prober.has_value() && partner.has_value());
  ASSERT_FALSE(t.ch->FindChannelPeer(prober->dna).first);
  ASSERT_TRUE(t.ch->FindChannelPeer(partner->dna).first);
  auto probe = [&](ChMemberID dna, const udpx::ConnPtr& on) {
    (void)t.peerSide.SentWithConn();
    msgx::Msg kh;
    kh.Type = pxenv::CMD_FC_KEEP_HEALTH;
    kh.SenderID = fc::ticketSenderID(t.n.tid);
    kh.Content = msgx::EncodeContent(fc::FC_NetworkColor{dna, dna, std::nullopt});
    EXPECT_FALSE(handlers::CMD_FC_KEEP_HEALTH(*t.n.node, on, kh, pxenv::RUNMODE_TASK));
    size_t answers = 0;
    for (auto& [c, m] : t.peerSide.SentWithConn()) {
      if (m.Type != pxenv::CMD_FC_KEEP_HEALTH || c != on) continue;
      EXPECT_EQ(fc::testing::ContentOf<fc::FC_NetworkColor>(m).Dna, t.ch->Dna);
      ++answers;
    }
    return answers;
  };
  const udpx::ConnPtr own = fc::testing::MakeTestConn(&prober->keys.id, &t.peerSide);
  EXPECT_EQ(probe(prober->dna, own), 1u);
  EXPECT_EQ(probe(prober->dna, own), 0u);  // not again so soon
  EXPECT_EQ(probe(partner->dna, fc::testing::MakeTestConn(&partner->keys.id, &t.peerSide)), 0u);  // a channel peer
}

// A member removed here comes back only on its own word: not when another
// member announces it as entering, but when it answers on its own
// connection (evicted), or when its own claim made after its leave report
// comes with the announcement of its new join (left).
TEST(NodeChannels, ARemovedMemberComesBackOnlyOnItsOwnWord) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  keyedChannelMember evicted(t.n.tid, 8), leaver(t.n.tid, 9);
  holdChannelMembers(*t.ch, {&evicted, &leaver});
  auto announce = [&](const keyedChannelMember& who, const std::optional<memberClaim>& claim) {
    contentInformFastChannelEnter ie;
    ie.Sender = t.peerDna;
    ie.Members.AppendIfMissing(who.dna, who.proof);
    ie.Dna = who.dna;
    ie.Claim = claim;
    t.informEnter(ie);
    return !t.ch->GetVerifiedMembers(who.dna).empty();
  };
  // One is evicted, the other leaves by its own report.
  t.ch->LockVerifiedMembers([&](fc::MemberInfoTrie&) { (void)t.ch->mi_removeMember(evicted.dna); });
  const types::Bytes report = leaver.leaveReport(t.n.tid);
  msgx::Msg leave = t.frame(pxenv::CMD_FC_INFORM_HEALTH_CHANGE, report, std::nullopt);
  EXPECT_FALSE(handlers::CMD_FC_INFORM_HEALTH_CHANGE(*t.n.node, t.conn, leave, pxenv::RUNMODE_TASK));
  t.ch->expireHealthStates(types::GetCurrentTime());
  ASSERT_TRUE(t.ch->GetVerifiedMembers(leaver.dna).empty());
  EXPECT_TRUE(t.ch->HasLeft(leaver.dna));

  // Announced as entering by another member: both stay out.
  EXPECT_FALSE(announce(evicted, std::nullopt));
  EXPECT_FALSE(announce(leaver, std::nullopt));
  // A claim of the leaver made before its report, or one of another key,
  // changes nothing.
  EXPECT_FALSE(announce(leaver, leaver.claim(t.n.tid, types::GetCurrentTime() - 60'000'000'000)));
  memberClaim forged = evicted.claim(t.n.tid, types::GetCurrentTime());
  forged.MemberProof = leaver.proof;
  EXPECT_FALSE(announce(leaver, forged));

  // The evicted one answers with a keep-health on a connection that is not
  // its own: nothing; on its own: it is back.
  NodeID other{};
  other[0] = 0x77;
  for (const bool own : {false, true}) {
    msgx::Msg kh;
    kh.Type = pxenv::CMD_FC_KEEP_HEALTH;
    kh.SenderID = fc::ticketSenderID(t.n.tid);
    kh.Content = msgx::EncodeContent(fc::FC_NetworkColor{evicted.dna, evicted.dna, std::nullopt});
    const udpx::ConnPtr from = fc::testing::MakeTestConn(own ? &evicted.keys.id : &other, &t.peerSide);
    EXPECT_FALSE(handlers::CMD_FC_KEEP_HEALTH(*t.n.node, from, kh, pxenv::RUNMODE_TASK));
    t.n.verifier.RunQueued();
    EXPECT_EQ(!t.ch->GetVerifiedMembers(evicted.dna).empty(), own) << own;
  }
  // The leaver joins anew: its claim, made after its report, comes with the
  // announcement of its join.
  EXPECT_TRUE(announce(leaver, leaver.claim(t.n.tid, types::GetCurrentTime())));
  EXPECT_FALSE(t.ch->HasLeft(leaver.dna));
}

// A member that reached another one says it is alive: an eviction of that
// one ends (it is taken in again under the proof it had), and so does a
// removal under way; the word of a node that is no member changes nothing,
// though its DNA would stand next to the member it names.
TEST(NodeChannels, AMembersWordThatAnotherLivesBringsItBack) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  keyedChannelMember evicted(t.n.tid, 8), silent(t.n.tid, 9);
  holdChannelMembers(*t.ch, {&evicted, &silent});
  // More members, so that not everyone neighbours everyone.
  fc::MemberInfos more;
  for (uint32_t i = 1; i <= 40; ++i) more.AppendIfMissing(i * 0x06000001u, Bytes{0x01, 0x40});
  t.ch->AddVerifiedMembers(more);
  // The one that vouches is no neighbour of the silent one: its report of
  // that one's health counted for nothing before.
  std::optional<keyedChannelMember> voucher;
  for (int i = 0; i < 1000 && !voucher; ++i) {
    keyedChannelMember k(t.n.tid, 7);
    holdChannelMembers(*t.ch, {&k});
    if (!t.ch->checkValidChannelPeerPair(k.dna, silent.dna)) voucher = k;
  }
  ASSERT_TRUE(voucher.has_value());
  t.ch->LockVerifiedMembers([&](fc::MemberInfoTrie&) { (void)t.ch->mi_removeMember(evicted.dna); });
  // Reported silent by a neighbour of it: removed in 30 s.
  std::optional<ChMemberID> reporter;
  t.ch->enumVerifiedMembers(false, [&](const fc::MemberInfo& m, bool) {
    if (t.ch->checkValidChannelPeerPair(m.Dna, silent.dna)) reporter = m.Dna;
    return reporter.has_value();
  });
  ASSERT_TRUE(reporter.has_value());
  t.ch->changeHealthState(*reporter, silent.dna, true);
  ASSERT_EQ(t.ch->getHealthState(silent.dna), fc::HEALTH_SILENT);
  // A node that is no member whose DNA would stand next to the silent one's.
  std::optional<keyedChannelMember> stranger;
  for (int i = 0; i < 20000 && !stranger; ++i) {
    keyedChannelMember k(t.n.tid, 10);
    if (t.ch->checkValidChannelPeerPair(k.dna, silent.dna)) stranger = k;
  }
  ASSERT_TRUE(stranger.has_value());
  auto alive = [&](const keyedChannelMember& from, const keyedChannelMember& about) {
    msgx::Msg m = t.frame(pxenv::CMD_FC_INFORM_HEALTH_CHANGE, from.report(t.n.tid, about.dna, false), std::nullopt);
    EXPECT_FALSE(handlers::CMD_FC_INFORM_HEALTH_CHANGE(*t.n.node, t.conn, m, pxenv::RUNMODE_TASK));
    t.n.verifier.RunQueued();
  };
  alive(*stranger, evicted);
  alive(*stranger, silent);
  EXPECT_TRUE(t.ch->GetVerifiedMembers(evicted.dna).empty());
  EXPECT_EQ(t.ch->getHealthState(silent.dna), fc::HEALTH_SILENT);
  alive(*voucher, evicted);
  alive(*voucher, silent);
  EXPECT_FALSE(t.ch->GetVerifiedMembers(evicted.dna).empty());
  EXPECT_EQ(t.ch->getHealthState(silent.dna), fc::HEALTH_ALIVE);
}

// The node sends the same claim for a while: an ask-connect it makes again
// (as the answer to an ask-connect is) is the same bytes, which the
// channel's history knows as a repeat, so two members do not answer each
// other's ask-connects without end. A changed own proof is claimed anew.
TEST(NodeChannels, TheOwnClaimIsTheSameForAWhile) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  auto first = t.n.node->OwnChannelClaim(t.ch);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(verifyMemberClaim(*first, t.n.tid, t.ch->Dna, types::GetCurrentTime()));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = t.n.node->OwnChannelClaim(t.ch);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(std::get<0>(t.n.node->SetMyChannelMemberProof(t.ch, Bytes{1, 2}, Bytes{}, pxenv::RUNMODE_MAINTHREAD)));
  auto changed = t.n.node->OwnChannelClaim(t.ch);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(types::Bytes(changed->MemberProof), (Bytes{1, 2}));
}

// An ask-connect from a member that no one announced here: taken in on its
// own claim, signed by the key of the ask-connect, fresh, with a proof that
// passes; otherwise refused as before.
TEST(NodeChannels, AnAskConnectTakesAMemberNobodyAnnouncedOnItsClaim) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  const int64_t now = types::GetCurrentTime();
  uint8_t n = 0;
  const struct {
    const char* name;
    std::function<std::optional<memberClaim>(const keyedChannelMember&, const keyedChannelMember&)> claim;
    bool taken;
  } cases[] = {
      {"no claim", [](const auto&, const auto&) { return std::nullopt; }, false},
      {"another node's claim", [&](const auto&, const auto& other) { return other.claim(t.n.tid, now); }, false},
      {"a stale claim",
       [&](const auto& self, const auto&) { return self.claim(t.n.tid, now - CHANNEL_CLAIM_MAX_AGE - 1); }, false},
      {"a claim whose proof is refused",
       [&](const keyedChannelMember& self, const auto&) {
         return *makeMemberClaim(t.n.tid, self.dna, Bytes{0xBA}, self.keys.pk, self.keys.sk, now);
       },
       false},
      {"its own claim", [&](const auto& self, const auto&) { return self.claim(t.n.tid, now); }, true},
  };
  for (const auto& c : cases) {
    keyedChannelMember asker(t.n.tid, ++n), other(t.n.tid, 100 + n);
    contentAskConnect ask;
    ask.Sender = asker.dna;
    ask.SenderNodeID = asker.keys.id;
    ask.PK = asker.keys.pk;
    ask.Endpoint = fc::testing::TestEndpoint(asker.keys.id, 34000 + n);
    ask.Receiver = t.n.Dna();
    auto bytes = encodeSignedFastChannelContent(ask, asker.keys.sk);
    ASSERT_TRUE(bytes.ok());
    if (auto claim = c.claim(asker, other)) bytes = appendClaim(std::move(*bytes), *claim);
    // Readers that know no claim read the ask-connect as ever.
    EXPECT_TRUE((decodeSignedFastChannelContent<contentAskConnect>(*bytes, t.n.tid).ok())) << c.name;
    const msgx::Msg m = t.frame(pxenv::CMD_FC_ASK_CONNECT, *bytes, std::nullopt);
    EXPECT_FALSE(handlers::CMD_FC_ASK_CONNECT(*t.n.node, t.conn, m, pxenv::RUNMODE_TASK)) << c.name;
    t.n.verifier.RunQueued();
    EXPECT_EQ(!t.ch->GetVerifiedMembers(asker.dna).empty(), c.taken) << c.name;
    EXPECT_EQ(t.ch->FindChannelPeer(asker.dna).first != nullptr, c.taken) << c.name;
  }
}

// A whole list carries the signed reports of members that left: a node
// that took one in from a list made before its removal drops it, a report
// signed by another node changes nothing, and the node's own whole list
// leaves the leaver out and passes its report on.
TEST(NodeChannels, WholeListsCarryLeaveReports) {
  ChannelWithPeers t;
  ASSERT_TRUE(t.ch);
  keyedChannelMember leaver(t.n.tid, 9), bystander(t.n.tid, 10);
  holdChannelMembers(*t.ch, {&leaver, &bystander});
  const types::Bytes report = leaver.leaveReport(t.n.tid);
  // A report made by another node for the bystander's DNA: refused.
  types::Bytes forged = report;
  forged[10] ^= 1;
  auto send = [&](const std::vector<types::Bytes>& reports) {
    contentInformFastChannelEnter ie;
    ie.Sender = t.peerDna;
    ie.Members.AppendIfMissing(t.peerDna, Bytes{5});
    ie.WholeList = true;
    for (const auto& r : reports) ie.LeaveReports.emplace_back(r);
    t.informEnter(ie);
    t.ch->expireHealthStates(types::GetCurrentTime());
  };
  send({forged});
  EXPECT_FALSE(t.ch->GetVerifiedMembers(leaver.dna).empty());
  EXPECT_FALSE(t.ch->HasLeft(leaver.dna));
  (void)t.peerSide.SentWithConn();
  send({report});
  EXPECT_TRUE(t.ch->GetVerifiedMembers(leaver.dna).empty());
  EXPECT_FALSE(t.ch->GetVerifiedMembers(bystander.dna).empty());
  EXPECT_TRUE(t.ch->HasLeft(leaver.dna));
  // This node's own whole list: without the leaver, with its report.
  (void)t.peerSide.SentWithConn();
  ASSERT_FALSE(t.n.node->SendFastChannelMemberList(t.ch, t.conn));
  bool seen = false;
  for (auto& [c, m] : t.peerSide.SentWithConn()) {
    fc::channelMsgFrame f;
    if (m.Type != pxenv::CMD_FC_INFORM_ENTER || !f.read(m.Type, m.Content, true)) continue;
    auto ie = decodeContentInformFastChannelEnter(f.content.Bytes());
    ASSERT_TRUE(ie.ok());
    EXPECT_FALSE(ie->Members.HasDna(leaver.dna));
    EXPECT_TRUE(ie->Members.HasDna(bystander.dna));
    ASSERT_EQ(ie->LeaveReports.size(), 1u);
    EXPECT_EQ(types::Bytes(ie->LeaveReports[0]), report);
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(NodeChannels, TicketListing) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  const std::string own = n.node->GetNodeID().ToHex().substr(0, 8);
  EXPECT_EQ(n.node->BuildExistingTicketIds(),
            own + " : Existing Tickets\nPeerxnet's FastChannel = {  }\nFastChannel = {  }\n");
  (void)n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  const std::string t = n.tid.ToHex().substr(0, 6);
  EXPECT_EQ(n.node->BuildExistingTicketIds(), own + " : Existing Tickets\nPeerxnet's FastChannel = { " + t +
                                                  " }\nFastChannel = { " + t + " }\n");
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
