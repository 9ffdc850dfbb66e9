/*
 * Drives one channel from outside: broadcasts go in through SendBroadcast and ReceiveBroadcast,
 * and what leaves is read back from the node's send queue, while relay hand-offs land in a list on
 * the node. Time stands still unless a test advances the fake clock, so frame ages and expiry
 * times are exact. Reading the queue empties it, so a test that checks for silence has to drain
 * the earlier sends first. Each test gets a newly built channel from the fixture, and its receive
 * callbacks count how often content is handed up and choose how it travels on.
 */
#include "network/peerxnet/fast_channel/fanout.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "network/peerxnet/fast_channel/channel.h"
#include "network/peerxnet/fast_channel/fast_channel_test.h"
#include "network/peerxnet/fast_channel/health.h"
#include "types/core/switches.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

using namespace testing;  // NOLINT: the package's test helpers

// A channel node that records what it hands to the relay.
class FanoutNode : public FakeChannelNode {
 public:
  // Reports success without sending anything. The hash is copied out of the pointer, and a null
  // pointer is recorded as an all-zero hash.
  Error SendFastChannelMessageThroughRelay(const nodeid::NodeID& dest, msgx::Msg& m, const FrameHash* chHash,
                                           ThreadRunMode) override {
    relayed.push_back({dest, m.Type, chHash ? *chHash : FrameHash{}});
    return Error();
  }
  // Filled by position in push_back, so the order of these fields has to match the braces there.
  struct Relayed {
    nodeid::NodeID dest;
    CMD_TYPE cmd;
    FrameHash hash;
  };
  std::vector<Relayed> relayed;
};

// A channel of eight members at the corners of a three-bit cube (own corner
// 000); every channel peer has a connection. Sends are counted per peer DNA.
class FanoutTest : public ::testing::Test {
 protected:
  // The order matters: the member list is complete before the channel receives it, the channel
  // then names its partner peers, and only those are given endpoints. AddExtChannelPeer is called
  // after the enumeration has ended, not from within its callback. The last step empties the send
  // queue, so that a test sees only its own traffic.
  void SetUp() override {
    tid = TestChannelTicket(9);
    MemberInfos members;
    for (uint32_t corner = 0; corner < 8; ++corner) {
      // Ids are tried until the top three bits of the DNA equal the corner; corner 5 gives a DNA
      // from 0xA0000000 to 0xBFFFFFFF. Different corners therefore never share a DNA, and no map
      // entry is overwritten.
      auto [id, dna] = IdWithDnaPrefix(tid, corner, 3);
      ids[dna] = id;
      dnaOf[corner] = dna;
      members.AppendIfMissing(dna, Bytes{static_cast<uint8_t>(corner + 1)});
    }
    ch = NewTicketChannel(&node, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, dnaOf[0]);
    ch->AddVerifiedMembers(members);
    std::vector<ChMemberID> peers;
    ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool partner) {
      if (partner) peers.push_back(p->dna);
      return false;
    });
    int port = 33000;
    for (ChMemberID d : peers) ch->AddExtChannelPeer(d, TestEndpoint(ids[d], port++));
    ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool) {
      if (p->udp) connOf[p->dna] = p->udp;
      return false;
    });
    // The tests need a source peer plus others to forward to, so a channel with fewer connections
    // would make their counts meaningless.
    ASSERT_GE(connOf.size(), 3u);
    (void)node.Sent();
  }

  // Sends per peer DNA since the last call.
  std::map<ChMemberID, std::vector<msgx::Msg>> sentByPeer() {
    // Each queued message is encoded without a key and parsed again, so the tests look at what a
    // receiver would read. Peers are recognised by connection pointer; a send on a connection
    // outside connOf does not appear in the result.
    std::map<ChMemberID, std::vector<msgx::Msg>> out;
    while (auto p = udpx::Pop(node.keys.id.AsBinStr())) {
      if (!p->Msg) continue;
      auto enc = msgx::EncryptMsg(*p->Msg, nullptr);
      auto m = msgx::MsgIn(enc->Bytes(), nullptr, nodeid::NodeID{});
      for (auto& [dna, c] : connOf)
        if (c == p->UDPConn) out[dna].push_back(*m);
    }
    return out;
  }

  // A received frame of `cmd` stamped `age` seconds ago.
  msgx::Msg frameFrom(CMD_TYPE cmd, const std::string& content, int64_t age, ChMemberID color = 0) {
    channelMsgFrame f;
    f.content = DataSlice::FromBytes(Bytes(content.begin(), content.end()));
    // The hash is set before the stamp, so frames with the same command and content have the same
    // hash whatever their age.
    f.setHash(cmd, std::nullopt);
    // A negative age puts the stamp ahead of the node's time: -2 gives a frame from two seconds in
    // the future.
    f.timeStamp = FrameTimeStamp(node.GetNetworkTime() - age * 1'000'000'000);
    f.senderColor = color;
    msgx::Msg m;
    m.Type = cmd;
    m.Content = f.write(cmd, true);
    m.SenderID = ticketSenderID(tid);
    return m;
  }

  // Declared first, so that the fake time is in place before the node and the channel are built
  // and is removed only after both are gone.
  FakeChannelClock clock;
  FanoutNode node;
  nodeid::TicketID tid{};
  std::map<ChMemberID, nodeid::NodeID> ids;
  std::map<uint32_t, ChMemberID> dnaOf;
  // Ordered by DNA: begin() is the connected peer with the lowest DNA, which the tests use as the
  // source of received frames.
  std::map<ChMemberID, ConnPtr> connOf;
  TicketChannelPtr ch;
};

// Counts the hand-ups and answers "no parameters, go on", which floods the message. The counter is
// held by pointer and must outlive the callback.
FnChannelReceive fanoutFlood(int* calls) {
  return [calls](TicketChannel&, const DataSlice&) {
    ++*calls;
    return std::pair<std::optional<DispatchParam>, bool>{std::nullopt, true};
  };
}

TEST_F(FanoutTest, SendReachesEveryPeerOnceAndEchoesAreDropped) {
  const DataSlice data = DataSlice::FromBytes(Bytes(10, 0x42));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, data, std::nullopt, pxenv::RUNMODE_TASK));
  auto sent = sentByPeer();
  ASSERT_EQ(sent.size(), connOf.size());
  msgx::Msg echo;
  for (auto& [dna, msgs] : sent) {
    ASSERT_EQ(msgs.size(), 1u) << dna;
    EXPECT_EQ(msgs[0].Type, pxenv::CMD_FC_BLOCK);
    // The 10 data bytes follow a 22-byte frame header.
    EXPECT_EQ(msgs[0].Content.Len(), 32);
    EXPECT_EQ(msgs[0].SenderID, ticketSenderID(tid));
    echo = msgs[0];
  }
  // The same content again within the history's memory sends nothing; a copy
  // that comes back is neither handed up nor passed on.
  ASSERT_FALSE(ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, data, std::nullopt, pxenv::RUNMODE_TASK));
  int calls = 0;
  ASSERT_FALSE(ch->ReceiveBroadcast(connOf.begin()->second, echo, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sentByPeer().empty());
}

// Copies that come late, up to the oldest age a frame is taken at, are
// dropped like early ones: the sender never takes its own broadcast back,
// and a member takes a broadcast of another once, whichever peer a copy
// comes from and however long the way took.
TEST_F(FanoutTest, LateCopiesAreDroppedUpToTheAgeLimit) {
  auto it = connOf.begin();
  const ConnPtr fromA = it->second;
  const ConnPtr fromB = (++it)->second;
  // At 9 s the message history can still know the hash. Past its 10 s only the frame memory can
  // recognise the copy, and 100 s is the last age at which a frame is taken at all.
  const int64_t delays[] = {9, 10, 12, 30, 60, 99, 100};
  int n = 0;
  for (int64_t delay : delays) {
    SCOPED_TRACE(::testing::Message() << "a copy " << delay << " s late");
    const std::string own = "own " + std::to_string(n);
    ASSERT_FALSE(ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, DataSlice::FromBytes(Bytes(own.begin(), own.end())),
                                   std::nullopt, pxenv::RUNMODE_TASK));
    auto sent = sentByPeer();
    ASSERT_FALSE(sent.empty());
    const msgx::Msg echo = sent.begin()->second.front();
    int calls = 0;
    // n goes up only here, so both contents of a round carry the same number and no round repeats
    // an earlier one; the seventh and last uses 6.
    const msgx::Msg theirs = frameFrom(pxenv::CMD_FC_BLOCK, "theirs " + std::to_string(n++), 0);
    ASSERT_FALSE(ch->ReceiveBroadcast(fromA, theirs, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
    // The first arrival must be taken, or the later check for a single hand-up would prove
    // nothing. Its forwards are then drained, so that any send seen after the wait comes from the
    // late copies.
    ASSERT_EQ(calls, 1);
    (void)sentByPeer();
    // The periodic job moves the message history on every second meanwhile.
    for (int64_t s = 0; s < delay; ++s) {
      clock.Advance(1'000'000'000);
      ch->advanceMsgHistoryTime(clock.Now());
    }
    ASSERT_FALSE(ch->ReceiveBroadcast(fromB, echo, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
    ASSERT_FALSE(ch->ReceiveBroadcast(fromB, theirs, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
    EXPECT_EQ(calls, 1) << "handed up again";
    EXPECT_TRUE(sentByPeer().empty()) << "passed on again";
  }
  // Content sent again under a new stamp once its hash is forgotten (10 s
  // after its last copy) is a new broadcast, from this node and from
  // another member.
  for (int s = 0; s < 12; ++s) {
    // Twelve steps of one second outlast the 10 s of the history, counted from the copies just
    // received.
    clock.Advance(1'000'000'000);
    ch->advanceMsgHistoryTime(clock.Now());
  }
  // The bytes spell "own 6", the content of the last round, so this is a true repeat under a newer
  // stamp.
  ASSERT_FALSE(ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, DataSlice::FromBytes(Bytes{'o', 'w', 'n', ' ', '6'}),
                                 std::nullopt, pxenv::RUNMODE_TASK));
  EXPECT_EQ(sentByPeer().size(), connOf.size());
  int calls = 0;
  ASSERT_FALSE(ch->ReceiveBroadcast(fromA, frameFrom(pxenv::CMD_FC_BLOCK, "theirs 6", 0), pxenv::RUNMODE_TASK,
                                    fanoutFlood(&calls)));
  EXPECT_EQ(calls, 1);
}

// The frame memory is bounded: once full, new frames are refused and
// counted (copies of remembered ones are still known as copies) until old
// frames leave it.
TEST_F(FanoutTest, AFullFrameMemoryRefusesNewFramesAndCountsThem) {
  channelMsgFrame f;
  f.timeStamp = FrameTimeStamp(node.GetNetworkTime());
  // Writes the index into the first four hash bytes, lowest byte first, so each index gives a
  // different hash: 258 becomes 02 01 00 00. The stamp is the same for all, which leaves the hash
  // alone to tell the frames apart.
  auto nth = [&](uint32_t i) {
    f.hash = FrameHash{};
    for (int b = 0; b < 4; ++b) f.hash[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
    f.hash[15] = 0x5A;
    return f;
  };
  const types::LocalTime now = node.GetNetworkTime();
  // Indexes 0 to MAX_CHANNEL_FRAME_MEMORY - 1 fill the memory exactly; the next index is the first
  // one without room.
  for (uint32_t i = 0; i < MAX_CHANNEL_FRAME_MEMORY; ++i) ASSERT_EQ(ch->takeFrame(nth(i), now), FrameVerdict::New) << i;
  // A remembered frame is still recognised when the memory is full, and it does not count as
  // refused.
  EXPECT_EQ(ch->takeFrame(nth(7), now), FrameVerdict::Seen);
  EXPECT_EQ(ch->RefusedFrameCount(), 0u);
  EXPECT_EQ(ch->takeFrame(nth(MAX_CHANNEL_FRAME_MEMORY), now), FrameVerdict::Refused);
  EXPECT_EQ(ch->RefusedFrameCount(), 1u);
  int calls = 0;
  // A refusal on receipt is silent: the call succeeds, and only the counter, now 2, shows the
  // loss.
  ASSERT_FALSE(ch->ReceiveBroadcast(connOf.begin()->second, frameFrom(pxenv::CMD_FC_BLOCK, "no room", 0),
                                    pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sentByPeer().empty());
  EXPECT_EQ(ch->RefusedFrameCount(), 2u);
  // A broadcast of this node's own is refused with an error.
  EXPECT_EQ(ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, DataSlice::FromBytes(Bytes{1, 2, 3}), std::nullopt,
                              pxenv::RUNMODE_TASK)
                .text(),
            "channel frame memory full");
  EXPECT_TRUE(sentByPeer().empty());
  EXPECT_EQ(ch->RefusedFrameCount(), 3u);
  // One nanosecond past the keeping time; the advance call that follows is what clears the old
  // frames out and makes room.
  clock.Advance(CHANNEL_FRAME_MEMORIZE_TIME + 1);
  ch->advanceMsgHistoryTime(clock.Now());
  ASSERT_FALSE(ch->ReceiveBroadcast(connOf.begin()->second, frameFrom(pxenv::CMD_FC_BLOCK, "no room", 0),
                                    pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ch->RefusedFrameCount(), 3u);
}

// Both age limits are inclusive: 100 s old and 2 s ahead are taken, 101 s old and 3 s ahead are
// not. A frame dropped for its age is no error to the caller.
TEST_F(FanoutTest, ReceivedFramesByAgeAndForm) {
  const ConnPtr from = connOf.begin()->second;
  const struct {
    const char* name;
    int64_t age;
    bool handed;
  } cases[] = {{"now", 0, true}, {"100 s old", 100, true}, {"101 s old", 101, false}, {"3 s ahead", -3, false},
               {"2 s ahead", -2, true}};
  int n = 0;
  for (const auto& c : cases) {
    int calls = 0;
    // The number keeps the contents apart. With equal content the last case would be dropped as a
    // repeat of the first, although its age is allowed.
    const msgx::Msg m = frameFrom(pxenv::CMD_FC_BLOCK, "age " + std::to_string(n++), c.age);
    ASSERT_FALSE(ch->ReceiveBroadcast(from, m, pxenv::RUNMODE_TASK, fanoutFlood(&calls))) << c.name;
    EXPECT_EQ(calls, c.handed ? 1 : 0) << c.name;
    auto sent = sentByPeer();
    // Passed on to every peer but the one it came from.
    EXPECT_EQ(sent.size(), c.handed ? connOf.size() - 1 : 0u) << c.name;
    EXPECT_FALSE(sent.count(connOf.begin()->first)) << c.name;
  }
  int calls = 0;
  msgx::Msg empty;
  empty.Type = pxenv::CMD_FC_BLOCK;
  EXPECT_EQ(ch->ReceiveBroadcast(from, empty, pxenv::RUNMODE_TASK, fanoutFlood(&calls)).text(), "content nil");
  msgx::Msg shortFrame = empty;
  // One byte less than the 22-byte header. Unlike a message with no content, which returns an
  // error, a short frame is dropped quietly.
  shortFrame.Content = DataSlice::FromBytes(Bytes(21, 1));
  EXPECT_FALSE(ch->ReceiveBroadcast(from, shortFrame, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(calls, 0);
}

TEST_F(FanoutTest, CallbackStopsOrSteers) {
  const ConnPtr from = connOf.begin()->second;
  using Answer = std::pair<std::optional<DispatchParam>, bool>;
  DispatchParam toMe;
  // Corner 0 is this node's own DNA, so once the message is here no goal is left to send toward.
  toMe.Goals = std::vector<ChMemberID>{dnaOf[0]};
  DispatchParam toFar;
  toFar.Goals = std::vector<ChMemberID>{dnaOf[7]};
  // The source peer may be nearer to corner 111 than this node at 000, and such a goal is skipped
  // unless detours are allowed.
  toFar.AllowDetour = true;
  const struct {
    const char* name;
    Answer answer;
    size_t minSent, maxSent;
  } cases[] = {
      {"stop", {std::nullopt, false}, 0, 0},
      {"arrived at its only goal", {toMe, true}, 0, 0},
      {"toward a goal: at most two", {toFar, true}, 1, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    int calls = 0;
    const Answer a = c.answer;
    FnChannelReceive cb = [&calls, a](TicketChannel&, const DataSlice&) {
      ++calls;
      return a;
    };
    ASSERT_FALSE(ch->ReceiveBroadcast(from, frameFrom(pxenv::CMD_FC_ASK_CONNECT, "steer " + std::to_string(n++), 0),
                                      pxenv::RUNMODE_TASK, cb))
        << c.name;
    EXPECT_EQ(calls, 1) << c.name;
    const size_t got = sentByPeer().size();
    EXPECT_GE(got, c.minSent) << c.name;
    EXPECT_LE(got, c.maxSent) << c.name;
  }
}

TEST_F(FanoutTest, DuplicateBlockStillCarriesTheSendersColour) {
  const auto [fromDna, from] = *connOf.begin();
  int calls = 0;
  // Well above this node's own DNA, which lies below 0x20000000 because its top three bits are 0.
  const ChMemberID big = 0xFFFFFFF0;
  const msgx::Msg m = frameFrom(pxenv::CMD_FC_BLOCK, "colour", 0, big);
  ASSERT_FALSE(ch->ReceiveBroadcast(from, m, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(ch->GetColor(), big);
  // The colour of the copy is taken although the copy goes no further.
  ch->LockEnumChannelPeer([&, d = fromDna](const ChannelPeerPtr& p, bool) {
    // Cleared so that the value read at the end can only have come from the second delivery.
    if (p->dna == d) p->color.store(0);
    return false;
  });
  ASSERT_FALSE(ch->ReceiveBroadcast(from, m, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(calls, 1);
  ChMemberID seen = 0;
  // The init capture is needed because, before C++20, a lambda cannot capture a structured binding
  // directly.
  ch->LockEnumChannelPeer([&, d = fromDna](const ChannelPeerPtr& p, bool) {
    if (p->dna == d) seen = p->color.load();
    return false;
  });
  EXPECT_EQ(seen, big);
}

TEST_F(FanoutTest, RelayTargetsByColourAndDirection) {
  // One peer goes through relay: revived three times, no hole-punched
  // connection.
  const auto [relayDna, relayConn] = *connOf.begin();
  ch->LockEnumChannelPeer([&, d = relayDna](const ChannelPeerPtr& p, bool) {
    if (p->dna == d) {
      p->reviveCount.store(3);
      p->color.store(ch->Dna);  // the same colour as this node
    }
    return false;
  });
  const struct {
    const char* name;
    bool useAllRelayPeer;
    bool relayed;
  } cases[] = {
      {"flood skips a same-coloured relay peer", false, false},
      {"all relay peers", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    node.relayed.clear();
    // A different byte per case; otherwise the history would drop the second broadcast as a repeat
    // and nothing would be relayed.
    const DataSlice d = DataSlice::FromBytes(Bytes{static_cast<uint8_t>(n++)});
    ASSERT_FALSE(ch->SendBroadcast(pxenv::CMD_FC_INFORM_HEALTH_CHANGE, c.useAllRelayPeer, d, std::nullopt,
                                   pxenv::RUNMODE_TASK));
    EXPECT_EQ(node.relayed.size(), c.relayed ? 1u : 0u) << c.name;
    if (c.relayed) {
      EXPECT_EQ(node.relayed[0].dest, ids[relayDna]) << c.name;
    }
    // In neither case may the peer also be sent to on its direct connection.
    EXPECT_FALSE(sentByPeer().count(relayDna)) << c.name;
  }
}

TEST_F(FanoutTest, HeldBackPeersGetOneForcedSend) {
  types::TF_USE_CHANNEL_MSG_BALANCING = false;
  ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool) {
    // At the limit every peer lands in ubList, which leaves no regular target. The test expects
    // one held-back peer, other than the source, to receive the block all the same.
    p->msgBalance.store(CHANNEL_MSG_BALANCE_SEND_LIMIT);
    return false;
  });
  const auto [fromDna, from] = *connOf.begin();
  int calls = 0;
  ASSERT_FALSE(ch->ReceiveBroadcast(from, frameFrom(pxenv::CMD_FC_BLOCK, "balanced", 0), pxenv::RUNMODE_TASK,
                                    fanoutFlood(&calls)));
  types::TF_USE_CHANNEL_MSG_BALANCING = true;
  EXPECT_EQ(calls, 1);
  auto sent = sentByPeer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second.size(), 1u);
  EXPECT_NE(sent.begin()->first, fromDna);
  // The sender's balance went down by one for the block it delivered.
  int8_t senderBalance = 0;
  ch->LockEnumChannelPeer([&, d = fromDna](const ChannelPeerPtr& p, bool) {
    if (p->dna == d) senderBalance = p->msgBalance.load();
    return false;
  });
  // The source started at 10 and delivered one block, so it stands at 9.
  EXPECT_EQ(senderBalance, CHANNEL_MSG_BALANCE_SEND_LIMIT - 1);
}

TEST_F(FanoutTest, AFrameThatCameByRelayGoesOnDirectly) {
  msgx::Msg m = frameFrom(pxenv::CMD_FC_BLOCK, "relayed here", 0);
  // The frame arrives with a relay header that names this node as target. What is passed on must
  // not carry that header and must have the ticket's sender id.
  m.Relay = msgx::Relay{};
  m.Relay->TargetID = node.keys.id;
  m.Relay->SenderID = ticketSenderID(tid);
  m.Relay->Ctr = 2;
  int calls = 0;
  ASSERT_FALSE(ch->ReceiveBroadcast(connOf.begin()->second, m, pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(calls, 1);
  auto sent = sentByPeer();
  EXPECT_FALSE(sent.empty());
  for (auto& [dna, msgs] : sent) {
    for (const msgx::Msg& out : msgs) {
      EXPECT_FALSE(out.Relay.has_value()) << dna;
      EXPECT_EQ(out.SenderID, ticketSenderID(tid)) << dna;
    }
  }
}

TEST_F(FanoutTest, BroadcastsKeepTheChannelFor180Seconds) {
  std::vector<nodeid::TicketID> timedOut;
  // The cleanup works through the node's channel map, so the channel has to be registered there to
  // time out.
  node.map.Put(tid, ch);
  node.map.SetCallbackForTimeoutTicket([&](const nodeid::TicketID& t) { timedOut.push_back(t); });
  // The advances add up: the broadcast falls at 179 s, the check at 180 s passes only because it
  // restarted the period, 357 + 1 = 358 s is still 179 s after it, and 359 s ends it. The last
  // column is the running total of timeouts.
  const struct {
    const char* name;
    int64_t advance;
    bool send;
    size_t timedOut;
  } steps[] = {
      {"179 s after creation", 179, false, 0},
      {"a broadcast at 179 s", 0, true, 0},
      {"180 s after creation", 1, false, 0},
      {"179 s after the broadcast", 178, false, 0},
      {"180 s after the broadcast", 1, false, 1},
  };
  int n = 0;
  for (const auto& st : steps) {
    clock.Advance(st.advance * 1'000'000'000);
    if (st.send) {
      ASSERT_FALSE(ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, DataSlice::FromBytes(Bytes{uint8_t(n++)}),
                                     std::nullopt, pxenv::RUNMODE_TASK));
    }
    node.map.CleanupTimeoutTicket(node.keys.id);
    EXPECT_EQ(timedOut.size(), st.timedOut) << st.name;
  }
  EXPECT_FALSE(ch->IsInitialized());
  // The callback refers to the local vector, while the node lives on until the fixture is
  // destroyed, so it is removed before the vector goes.
  node.map.SetCallbackForTimeoutTicket(nullptr);
}

TEST_F(FanoutTest, UninitializedChannelSendsNothing) {
  // Without its expire timer the channel counts as uninitialized. A frame received then is ignored
  // without an error, and the callback is not called.
  ASSERT_TRUE(ch->dropExpireTimer());
  int calls = 0;
  EXPECT_FALSE(ch->ReceiveBroadcast(connOf.begin()->second, frameFrom(pxenv::CMD_FC_BLOCK, "late", 0),
                                    pxenv::RUNMODE_TASK, fanoutFlood(&calls)));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sentByPeer().empty());
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
