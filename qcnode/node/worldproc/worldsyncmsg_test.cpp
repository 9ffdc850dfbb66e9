/*
 * Pins the written sizes, the error texts and the value limits of the world sync records with
 * GoogleTest. Records go through wsmWrite and wsmRead, and the latter also fails on leftover
 * bytes, so a round trip shows that writer and reader agree on the length. Hand-made byte strings
 * cover counts that the input cannot hold, and spoiled copies of a good record cover the value
 * checks. Errors are mostly compared by their full text, so rewording one means changing it here
 * too. The tests share no state.
 */
#include "node/worldproc/worldsyncmsg.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::node::worldproc {
namespace {

// Fills all bytes with one value, so digests made from different numbers differ and a mix-up of
// two fields shows.
Digest wsmDig(uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

Address wsmAddr(uint8_t b) {
  Address a{};
  a.fill(b);
  return a;
}

// A failed Marshal is recorded as a test failure but does not stop the test; the bytes written so
// far are still returned.
template <class M>
Bytes wsmWrite(const M& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

// Unmarshal itself does not mind bytes after the record, so this helper turns them into an error.
// The record's own error takes precedence.
template <class M>
Error wsmRead(ByteView in, M& m) {
  types::BytesReader r(in);
  Error e = m.Unmarshal(r);
  if (!e && r.Len() != 0) return Error::Text("trailing bytes");
  return e;
}

// Builds a small state that differs by round: the root hash repeats the low byte of next, so the
// states for 10 and 20 are distinct.
ledger::world::WorldRoundStatePtr wsmWRS(RoundNum next, RoundNum prev) {
  auto w = std::make_shared<ledger::world::WorldRoundState>();
  w->Core.Height = next;
  w->Core.NextRound = next;
  w->Core.PrevNextRound = prev;
  w->Core.RootHash = wsmDig(static_cast<uint8_t>(next));
  w->Core.RoundDiffs = ledger::difflist::DiffList({0, 1});
  return w;
}

TEST(WorldSyncRecords, BasisInfoWrittenFormAndDigest) {
  basisInfoSyncData d;
  d.genesisAddr = wsmAddr(7);
  d.shardCount = 4;
  d.goalShardCount = 5;
  // Four shards need three base infos, with rounds that do not fall.
  d.shardBaseInfos = {{10, 100}, {20, 200}, {30, 300}};
  d.round = 77;
  d.latestWRSRound = 76;
  d.latestWRSHash = wsmDig(9);
  d.round0StartTime = 1234567;
  const Bytes b = wsmWrite(d);
  // 24 + 4 + 4 + 4 + 4 + 32 + 8, then a one-byte count and 12 bytes each.
  ASSERT_EQ(b.size(), 80u + 1 + 3 * 12);
  // Offset 80 is the first byte after the fixed part, which is the count.
  EXPECT_EQ(b[80], 3);
  // round follows the two shard counts, before latestWRSRound.
  EXPECT_EQ(b[24 + 8 + 3], 77);
  // Ties the digest to the written bytes, so neither can change without the other.
  EXPECT_EQ(d.CalculateHash(), types::GetDigest(b));
  basisInfoSyncData back;
  ASSERT_FALSE(wsmRead(b, back));
  EXPECT_EQ(back.shardBaseInfos, d.shardBaseInfos);
  EXPECT_EQ(back.round0StartTime, d.round0StartTime);
  // Equal digests also cover the fields that are not compared one by one.
  EXPECT_EQ(back.CalculateHash(), d.CalculateHash());

  latestWRSSyncData l;
  l.shardCount = 1;
  l.goalShardCount = 1;
  l.syncWRSRound = 5;
  l.syncWRSHash = wsmDig(1);
  const Bytes lb = wsmWrite(l);
  // With one shard the base info list is empty and adds just its count byte, 45 bytes in all.
  ASSERT_EQ(lb.size(), 4u + 4 + 4 + 32 + 1);
  latestWRSSyncData lback;
  ASSERT_FALSE(wsmRead(lb, lback));
  EXPECT_EQ(lback.syncWRSHash, l.syncWRSHash);
}

TEST(WorldSyncRecords, ChainAnswerRoundTripKeepsOrderProofsAndFirstState) {
  msgReplyWRSChainSync a;
  a.sigHash = wsmDig(4);
  // Two states with different rounds, so a change of order would show in back.wrs[1].
  a.wrs = {wsmWRS(10, 9), wsmWRS(20, 19)};
  auto p = std::make_shared<types::MerkleProof>();
  p->AddHash(1, wsmDig(5));
  a.proof = {p};
  // Left at its defaults: only its presence after the read is tested.
  a.sigInfo = std::make_shared<ledger::world::WRSSignInfo>();
  a.firstWRS = wsmWRS(1, 0);
  const Bytes b = wsmWrite(a);
  msgReplyWRSChainSync back;
  ASSERT_FALSE(wsmRead(b, back));
  ASSERT_EQ(back.wrs.size(), 2u);
  EXPECT_EQ(back.wrs[1]->Core.NextRound, 20u);
  ASSERT_EQ(back.proof.size(), 1u);
  EXPECT_TRUE(back.proof[0]->Equal(*p));
  ASSERT_TRUE(back.firstWRS);
  EXPECT_EQ(back.firstWRS->Core.NextRound, 1u);
  EXPECT_TRUE(back.sigInfo);
  EXPECT_EQ(back.sigHash, a.sigHash);

  // The smallest answer: empty lists are valid, and the two optional parts must come back as null
  // rather than as empty objects.
  msgReplyWRSChainSync empty;
  msgReplyWRSChainSync emptyBack;
  ASSERT_FALSE(wsmRead(wsmWrite(empty), emptyBack));
  EXPECT_TRUE(emptyBack.wrs.empty());
  EXPECT_FALSE(emptyBack.firstWRS);
  EXPECT_FALSE(emptyBack.sigInfo);
}

// Peer bytes that announce more elements than they can hold are refused
// before anything is allocated.
TEST(WorldSyncRecords, CountsAreCheckedAgainstTheBytesLeft) {
  struct tc {
    const char* name;
    Bytes bytes;
    std::function<Error(ByteView)> read;
    std::string want;
  };
  auto rdChain = [](ByteView in) {
    msgReplyWRSChainSync m;
    return wsmRead(in, m);
  };
  auto rdShards = [](ByteView in) {
    msgReplyShardsSync m;
    return wsmRead(in, m);
  };
  auto rdBasis = [](ByteView in) {
    basisInfoSyncData m;
    return wsmRead(in, m);
  };
  // The 32 zero bytes fill sigHash, so the next byte is the count of states. This holds only while
  // the tag takes no bytes; with TF_USE_MSG_TAG on, everything moves by two.
  Bytes chainWrs(32, 0);
  // Seven bits per byte, lowest first, with the top bit meaning that more follows: 0xE8 gives 104
  // and 0x07 gives 7 * 128 = 896, together 1000.
  chainWrs.push_back(0xE8);  // 1000 states
  chainWrs.push_back(0x07);
  // Leaves 10 bytes where 1000 states would need at least 135000.
  chainWrs.resize(chainWrs.size() + 10, 0);
  Bytes chainProof(32, 0);
  chainProof.push_back(0);  // no states
  chainProof.push_back(100);  // 100 proofs in 20 bytes
  chainProof.resize(chainProof.size() + 20, 0);
  // Round 1, then a shard count of -2 in big-endian form.
  Bytes shardsNeg = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
  // The largest positive 32-bit count with room for one smallest record, so the refusal must come
  // from the count check and not from the sign.
  Bytes shardsHuge = {0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // The 80 bytes are the fixed part of the basis info, which puts the count directly behind it.
  Bytes basis(80, 0);
  basis.push_back(50);  // 50 base infos in 24 bytes
  basis.resize(basis.size() + 24, 0);
  const tc cases[] = {
      {"chain states", chainWrs, rdChain, "read overflow : 1000*135>10"},
      {"chain proofs", chainProof, rdChain, "read overflow : 100*4>20"},
      {"negative shard count", shardsNeg, rdShards, "shardCount is negative"},
      {"huge shard count", shardsHuge, rdShards, "read overflow : 2147483647*4>4"},
      {"base infos", basis, rdBasis, "read overflow : 50*12>24"},
  };
  for (const auto& c : cases) {
    const Error e = c.read(c.bytes);
    // The full text shows which check refused the input and with which numbers; a mere failure
    // could also come from running out of bytes later.
    EXPECT_EQ(e.text(), c.want) << c.name;
  }
}

TEST(WorldSyncRecords, ShardsAnswerHoldsExactlyItsCount) {
  msgReplyShardsSync a;
  a.round = 9;
  a.shardCount = 2;
  // Default records are enough, since only their number matters here.
  a.infos.resize(2);
  const Bytes b = wsmWrite(a);
  msgReplyShardsSync back;
  ASSERT_FALSE(wsmRead(b, back));
  EXPECT_EQ(back.infos.size(), 2u);
  // One record missing: the reader runs out.
  Bytes cut(b.begin(), b.end() - 4);
  EXPECT_TRUE(wsmRead(cut, back));
  // A record whose count does not match is not written.
  a.shardCount = 3;
  types::Buffer out;
  EXPECT_TRUE(a.Marshal(out));
}

TEST(WorldSyncRecords, SmallRequestsRoundTrip) {
  msgRequestShardRSSync q;
  // A negative shard is kept as it is, because the readers judge the layout and not the value.
  q.shard = -3;
  q.fromRound = 4;
  q.fromHash = wsmDig(1);
  q.toRound = 8;
  q.toHash = wsmDig(2);
  const Bytes b = wsmWrite(q);
  // The 33 is the sender's key; the sum has no room for a tag, so it too assumes that tags are
  // off.
  EXPECT_EQ(b.size(), 33u + 4 + 4 + 32 + 4 + 32);
  msgRequestShardRSSync qb;
  ASSERT_FALSE(wsmRead(b, qb));
  EXPECT_EQ(qb.shard, -3);
  EXPECT_EQ(qb.toHash, q.toHash);

  msgRequestWorkingShardPeer wp;
  wp.sender = wsmAddr(3);
  wp.shard = 2;
  // 24 bytes of address and 4 of shard; this request has no tag in either build.
  EXPECT_EQ(wsmWrite(wp).size(), 28u);

  msgReplyGenesis0Info g;
  g.genesisAddr = wsmAddr(1);
  // A negative start time must survive the round trip, as it is checkGenesis0Info that refuses it,
  // not the reader.
  g.round0StartTime = -5;
  msgReplyGenesis0Info gb;
  ASSERT_FALSE(wsmRead(wsmWrite(g), gb));
  EXPECT_EQ(gb.round0StartTime, -5);

  msgReplyWorldGlobalInfoSync gi;
  msgReplyWorldGlobalInfoSync gib;
  ASSERT_FALSE(wsmRead(wsmWrite(gi), gib));
  EXPECT_TRUE(gib.snapshot);
}

TEST(WorldSyncRecords, PeerValuesAreRangeChecked) {
  // A record that passes every check. Each case below spoils it for one reason, so the error can
  // be traced to that change.
  auto good = [] {
    basisInfoSyncData d;
    d.genesisAddr = wsmAddr(1);
    d.shardCount = 3;
    d.goalShardCount = 3;
    d.shardBaseInfos = {{5, 10}, {8, 20}};
    d.round = 10;
    d.latestWRSRound = 9;
    d.round0StartTime = 1000;
    return d;
  };
  const worldSyncAnchor anchor{wsmAddr(1)};
  EXPECT_FALSE(checkBasisInfoSyncData(good(), anchor));
  // An anchor without an address accepts the same record, as before a first sync.
  EXPECT_FALSE(checkBasisInfoSyncData(good(), worldSyncAnchor{}));
  struct tc {
    const char* name;
    std::function<void(basisInfoSyncData&)> spoil;
    std::string want;
  };
  // The order of the checks shows in these results. A count of 5000 is reported as such although
  // the two base infos no longer fit it, and round 0 gives "invalid round" before the base rounds
  // are looked at.
  const tc cases[] = {
      {"negative count", [](auto& d) { d.shardCount = -1; d.goalShardCount = -1; d.shardBaseInfos.clear(); },
       "invalid shard count"},
      {"no shard", [](auto& d) { d.shardCount = 0; d.goalShardCount = 0; d.shardBaseInfos.clear(); },
       "invalid shard count"},
      {"beyond the round differences", [](auto& d) { d.shardCount = 5000; d.goalShardCount = 5000; },
       "invalid shard count"},
      {"goal below count", [](auto& d) { d.goalShardCount = 2; }, "invalid goal shard count"},
      {"goal two ahead", [](auto& d) { d.goalShardCount = 5; }, "invalid goal shard count"},
      {"too few base infos", [](auto& d) { d.shardBaseInfos.pop_back(); }, "invalid shard base infos"},
      {"too many base infos", [](auto& d) { d.shardBaseInfos.push_back({9, 1}); }, "invalid shard base infos"},
      {"falling base rounds", [](auto& d) { d.shardBaseInfos[1].Round = 4; }, "invalid shard base infos"},
      {"base round ahead", [](auto& d) { d.shardBaseInfos[1].Round = 11; }, "invalid shard base infos"},
      {"negative tx count", [](auto& d) { d.shardBaseInfos[0].TxCount = -1; }, "invalid shard base infos"},
      {"round 0", [](auto& d) { d.round = 0; }, "invalid round"},
      {"wrs ahead", [](auto& d) { d.latestWRSRound = 11; }, "invalid latest wrs round"},
      {"no round 0 time", [](auto& d) { d.round0StartTime = 0; }, "invalid round0 start time"},
      {"negative round 0 time", [](auto& d) { d.round0StartTime = -1; }, "invalid round0 start time"},
      {"other network", [](auto& d) { d.genesisAddr = wsmAddr(2); }, "genesis address mismatched"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one change cannot leak into the next.
    basisInfoSyncData d = good();
    c.spoil(d);
    EXPECT_EQ(checkBasisInfoSyncData(d, anchor).text(), c.want) << c.name;
  }

  latestWRSSyncData l;
  // Goal 0 is above the count of -2 by two, yet the count is what gets reported, because it is
  // tested first.
  l.shardCount = -2;
  l.goalShardCount = 0;
  EXPECT_EQ(checkLatestWRSSyncData(l).text(), "invalid shard count");

  msgReplyGenesis0Info g;
  g.genesisAddr = wsmAddr(1);
  g.round0StartTime = 100;
  EXPECT_FALSE(checkGenesis0Info(g, anchor));
  // The same answer that passed above is refused once there is no address to compare it with.
  EXPECT_EQ(checkGenesis0Info(g, worldSyncAnchor{}).text(), "no configured genesis address");
  g.genesisAddr = wsmAddr(3);
  EXPECT_EQ(checkGenesis0Info(g, anchor).text(), "genesis address mismatched");
  // The matching address is put back so that the start time is the only thing wrong.
  g.genesisAddr = wsmAddr(1);
  g.round0StartTime = 0;
  EXPECT_EQ(checkGenesis0Info(g, anchor).text(), "invalid round0 start time");
}

}  // namespace
}  // namespace qc::node::worldproc
