// Channels that come apart and together again: members evicted by a
// partition, or by peers starved of the processor, return once they answer;
// a channel whose first member died right after the joins still forms;
// members nobody hears from are dropped.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "network/peerxnet/channels_test.h"

namespace qc::network::peerxnet {
namespace {

using namespace std::chrono_literals;
using pxnet::testing::Eventually;
using testing::ChannelSide;

class ChannelHealing : public testing::ChannelClusterBase {
 protected:
  // Boot node and sixteen members over a fake network without faults.
  void StartSixteen(uint64_t seed, int port) {
    net = pxnet::FakeNet::Make(seed);
    std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
    for (uint8_t i = 1; i <= 17; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, port))).value());
    Start(std::move(socks));
    ASSERT_TRUE(AllConnected(180s));
  }
  // Datagrams between the nodes of `cut` (by side index) and the others
  // are lost.
  void Partition(const std::set<size_t>& cut) {
    std::set<uint8_t> lasts;
    for (size_t i : cut) lasts.insert(static_cast<uint8_t>(i + 1));
    net->SetFilter([lasts](const pxnet::FakeNet::Sent& s) {
      const bool a = lasts.count(s.from.IP.back()) > 0;
      const bool b = lasts.count(s.to.IP.back()) > 0;
      return a == b;
    });
  }
  void Heal() { net->SetFilter(nullptr); }
  size_t HeldBy(size_t i, const TicketID& t) { return static_cast<size_t>(State(i, t)->MemberCount); }
  // For each member of [from, to] that lacks some of them: "i lacks j k".
  std::string Lacking(size_t from, size_t to, const TicketID& t) {
    std::string out;
    for (size_t i = from; i <= to; ++i) {
      std::set<ChMemberID> held;
      (void)State(i, t)->EnumMembers([&](ChMemberID d, const network::ChMemberInfo&, bool) {
        held.insert(d);
        return false;
      });
      std::string lacks;
      for (size_t j = from; j <= to; ++j)
        if (!held.count(netsub::nodeid::MakeDna(sides[j]->id, t))) lacks += " " + std::to_string(j);
      if (!lacks.empty()) out += "; " + std::to_string(i) + " lacks" + lacks;
    }
    return out;
  }
  // Members `from` to `to` are connected and each holds every one of them
  // (and perhaps others).
  bool HoldEachOther(size_t from, size_t to, const TicketID& t) {
    for (size_t i = from; i <= to; ++i) {
      auto st = State(i, t);
      if (st->State != network::CHSTATE_CONNECTED) return false;
      std::set<ChMemberID> held;
      (void)st->EnumMembers([&](ChMemberID d, const network::ChMemberInfo&, bool) {
        held.insert(d);
        return false;
      });
      for (size_t j = from; j <= to; ++j)
        if (!held.count(netsub::nodeid::MakeDna(sides[j]->id, t))) return false;
    }
    return true;
  }

  std::shared_ptr<pxnet::FakeNet> net;
};

// Two halves apart for 100 s and then for 150 s: each half evicts the other
// meanwhile, and once datagrams cross again the channel forms as one.
TEST_F(ChannelHealing, HalvesEvictedByAPartitionComeTogetherOnceItHeals) {
  StartSixteen(1650, 5900);
  Join(*sides[1], nullptr);
  for (size_t i = 2; i <= 16; ++i) Join(*sides[i], sides[1].get());
  ASSERT_TRUE(Eventually([&] { return Formed(1, 16, tid); }, 90s)) << Describe(1, 16, tid);
  // The boot node and members 1 to 8 on one side, 9 to 16 on the other.
  const std::set<size_t> half{9, 10, 11, 12, 13, 14, 15, 16};
  for (const auto apart : {100s, 150s}) {
    SCOPED_TRACE(::testing::Message() << "apart " << apart.count() << " s");
    Partition(half);
    std::this_thread::sleep_for(apart);
    net->ClearWritten();
    // Each member evicted members of the other half by now.
    for (size_t i = 1; i <= 16; ++i) EXPECT_LT(HeldBy(i, tid), 16u) << "member " << i << Describe(1, 16, tid);
    Heal();
    const auto healed = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return Formed(1, 16, tid); }, 61s)) << Describe(1, 16, tid) << Lacking(1, 16, tid);
    RecordProperty("formed ms after a heal of " + std::to_string(apart.count()) + " s",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - healed)
                                      .count()));
  }
}

// A member that neither hears nor is heard for 90 s or more, as one starved
// of the processor: its peers evict it and it evicts them (and starts over
// alone); once it answers again the channel forms as one.
TEST_F(ChannelHealing, AMemberSilentPastTheHealthBoundComesBackOnceItAnswers) {
  StartSixteen(1653, 6200);
  Join(*sides[1], nullptr);
  for (size_t i = 2; i <= 16; ++i) Join(*sides[i], sides[1].get());
  ASSERT_TRUE(Eventually([&] { return Formed(1, 16, tid); }, 90s)) << Describe(1, 16, tid);
  Partition({5});
  std::this_thread::sleep_for(90s);
  // The others evict it (the last ones perhaps a health period later); it
  // evicted peers of its own.
  auto evictedByAll = [&] {
    for (size_t i = 1; i <= 16; ++i) {
      if (i == 5) continue;
      if (!sides[i]->net.Node()->GetLiveChannel(tid)->GetVerifiedMembers(sides[5]->dna).empty()) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(evictedByAll, 30s)) << Describe(1, 16, tid);
  net->ClearWritten();
  EXPECT_LT(HeldBy(5, tid), 16u) << Describe(1, 16, tid);
  Heal();
  EXPECT_TRUE(Eventually([&] { return Formed(1, 16, tid); }, 61s)) << Describe(1, 16, tid) << Lacking(1, 16, tid);
}

// The first member, through which all the others joined, dies right after
// the joins, before any of its announcements of the joiners has gone out
// (nothing it sends arrives from the first join on): each joiner knows only
// the members its answer named, and no one announced it to them; the others
// still find each other.
TEST_F(ChannelHealing, TheFirstMembersDeathRightAfterTheJoinsSplitsNoChannel) {
  StartSixteen(1651, 6000);
  std::vector<TicketID> tids;
  for (uint8_t k = 0; k < 20; ++k) tids.push_back(*netsub::nodeid::NewTicketID(Bytes{0x6B, k}, true));
  Partition({1});
  for (const TicketID& t : tids) {
    Join(*sides[1], nullptr, t);
    for (size_t i = 2; i <= 16; ++i) Join(*sides[i], sides[1].get(), t);
  }
  ASSERT_FALSE(sides[1]->net.Disconnect());
  // Some 40 s on an idle machine, near 90 s pinned beside busy loops; a
  // split stays for good.
  const bool together = Eventually(
      [&] {
        for (const TicketID& t : tids)
          if (!HoldEachOther(2, 16, t)) return false;
        return true;
      },
      180s);
  if (!together) {
    for (size_t k = 0; k < tids.size(); ++k)
      if (!HoldEachOther(2, 16, tids[k])) ADD_FAILURE() << "channel " << k << ":" << Describe(2, 16, tids[k]);
  }
}

// Eight members leave while eight others join through the first member:
// the leavers stay out everywhere, also where a newcomer took one in from
// an answer made before its removal arrived, and the channel forms within
// the health bound (31 s + 30 s).
TEST_F(ChannelHealing, EightLeaveWhileEightJoinAndTheLeaversStayOut) {
  StartSixteen(1652, 6100);
  // Members 1 to 9 form the channel; 10 to 16 and the boot node join later.
  Join(*sides[1], nullptr);
  for (size_t i = 2; i <= 9; ++i) Join(*sides[i], sides[1].get());
  ASSERT_TRUE(Eventually([&] { return Formed(1, 9, tid); }, 90s)) << Describe(1, 9, tid);
  // Members 2 to 9 leave, one a joiner, 200 ms apart: 10 to 16 and the
  // boot node join through member 1 meanwhile.
  std::vector<size_t> stay{1};
  for (size_t k = 0; k < 8; ++k) {
    ASSERT_FALSE(sides[2 + k]->net.LeaveChannel(tid));
    ChannelSide& joiner = k < 7 ? *sides[10 + k] : *sides[0];
    Join(joiner, sides[1].get());
    stay.push_back(k < 7 ? 10 + k : 0);
    std::this_thread::sleep_for(200ms);
  }
  auto formedWithoutLeavers = [&] {
    std::set<ChMemberID> want;
    for (size_t i : stay) want.insert(sides[i]->dna);
    for (size_t i : stay) {
      auto st = State(i);
      if (st->State != network::CHSTATE_CONNECTED) return false;
      std::set<ChMemberID> held;
      (void)st->EnumMembers([&](ChMemberID d, const network::ChMemberInfo&, bool) {
        held.insert(d);
        return false;
      });
      if (held != want) return false;
    }
    return true;
  };
  auto describe = [&] {
    std::string out;
    for (size_t i : stay) out += Describe(i, i, tid);
    return out;
  };
  const auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(formedWithoutLeavers, 61s)) << describe();
  RecordProperty("formed ms after the last join",
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last)
                         .count()));
  // Past the two minutes removed members used to be remembered, the leavers
  // are still out.
  std::this_thread::sleep_for(140s);
  EXPECT_TRUE(formedWithoutLeavers()) << describe();
}

}  // namespace
}  // namespace qc::network::peerxnet

namespace qc::network::peerxnet {
namespace {

using namespace std::chrono_literals;
using pxnet::testing::Eventually;

class ChannelHearing : public testing::ChannelClusterBase {};

// Sixteen members form a channel and stay together past the time in which
// members nobody heard from are dropped: each was heard (its join, its
// announcement, the answer to a join) and none is dropped. Then one of them
// sends a whole list naming 200 made-up members: every member takes them in,
// and drops them within the health bound (and a pass) though no peer of
// theirs reports them; the channel forms again within the health bound after
// that, and the same list adds none.
TEST_F(ChannelHearing, MadeUpMembersAreDroppedWithinTheHealthBoundAndNoLiveMemberIs) {
  auto net = pxnet::FakeNet::Make(1654);
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 17; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, 6300))).value());
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(180s));
  Join(*sides[1], nullptr);
  for (size_t i = 2; i <= 16; ++i) Join(*sides[i], sides[1].get());
  ASSERT_TRUE(Eventually([&] { return Formed(1, 16, tid); }, 90s)) << Describe(1, 16, tid);
  auto droppedUnheard = [&] {
    uint64_t n = 0;
    for (size_t i = 1; i <= 16; ++i) n += sides[i]->net.Node()->GetLiveChannel(tid)->DroppedUnheardCount();
    return n;
  };
  // Past the time in which members nobody heard from are dropped.
  std::this_thread::sleep_for(70s);
  EXPECT_EQ(droppedUnheard(), 0u) << Describe(1, 16, tid);
  EXPECT_TRUE(Formed(1, 16, tid)) << Describe(1, 16, tid);

  fast_channel::MemberInfos madeUp;
  for (uint32_t i = 1; madeUp.Len() < 200; ++i) madeUp.AppendIfMissing(i * 0x01000193u, Bytes{0x01, 0x7F});
  auto madeUpHeld = [&] {
    size_t n = 0;
    for (size_t i = 1; i <= 16; ++i) {
      auto ch = sides[i]->net.Node()->GetLiveChannel(tid);
      for (const fast_channel::MemberInfo& m : madeUp.List) n += ch && !ch->GetVerifiedMembers(m.Dna).empty() ? 1 : 0;
    }
    return n;
  };
  // Member 2, on its own connection to member 1.
  udpx::ConnPtr conn = sides[2]->net.Node()->GetPeerConn(pxnet::IdText(sides[1]->id));
  ASSERT_NE(conn, nullptr);
  SendInformEnter(conn, sides[2]->dna, madeUp, 0, true);
  const auto sent = std::chrono::steady_clock::now();
  size_t most = 0;
  std::optional<std::chrono::steady_clock::duration> gone;
  while (std::chrono::steady_clock::now() - sent < 100s && !gone) {
    const size_t held = madeUpHeld();
    most = std::max(most, held);
    if (held == 0 && most > 0) gone = std::chrono::steady_clock::now() - sent;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GT(most, 200u * 15 / 2) << "most members took the made-up ones in";
  ASSERT_TRUE(gone.has_value()) << madeUpHeld() << " made-up entries still held after 100 s";
  EXPECT_LE(*gone, 61s + 15s);
  RecordProperty("made-up members gone after ms", std::to_string(*gone / 1ms));
  EXPECT_GE(droppedUnheard(), 200u) << "the drops are counted";
  // While they were held, broadcasts took paths through them: the channel
  // forms again.
  EXPECT_TRUE(Eventually([&] { return Formed(1, 16, tid); }, 61s)) << Describe(1, 16, tid);

  SendInformEnter(conn, sides[2]->dna, madeUp, 0, true);
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(madeUpHeld(), 0u) << "taken in again from the same list";
}

}  // namespace
}  // namespace qc::network::peerxnet
