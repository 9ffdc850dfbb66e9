/*
 * Plays a restart with two node objects that share one id and one temporary folder: the first
 * saves and is destroyed, the second loads, so the files are all that links them. Further tests
 * cover empty lists, a first start and broken files, where nothing may be restored.
 */
#include "network/peerxnet/pxnet/backupenv/backupenv.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "network/netsub/prober/prober_test.h"
#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/peerxnet/pxlog/pxlog.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxnet::backupenv {
namespace {

namespace fs = std::filesystem;
namespace pt = netsub::prober::testing;
using BackupEnvTest = peerxnet::util::testing::TempWd;

// A node over the prober fixture's tables.
struct BenvNode final : IClientSimple {
  pt::Tables t;
  // A known checkpoint of 5 seconds, which goes into the saved record and is later taken off the
  // credit.
  types::TimeDuration last = types::TimeDuration(5 * types::TimeSecond.ns);
  types::TimeDuration GetLastTime() const override { return last; }
  void SetLastTime(types::TimeDuration c) override { last = c; }
  NodeID GetNodeID() const override { return pt::OwnID(); }
  std::shared_ptr<netsub::prober::Prober> Prober() const override { return t.p; }
  std::shared_ptr<netsub::prober::SelfRecord> Self() const override { return t.self; }
};

TEST_F(BackupEnvTest, ARestartReloadsTheSavedPeersAndCredit) {
  Peers saved;
  // Ids and addresses differ from peer to peer, so a mix-up after loading shows in the lookup by
  // id.
  for (uint32_t n = 1; n <= 3; ++n) saved.push_back(pt::MakePeer(pt::MakeID(0x10, n), 0, "10.0.0." + std::to_string(n)));
  {
    BenvNode before;
    // Set before saving, because the own credit is written in the same record as the peers.
    before.t.self->With([](Peer& p) { p.Credit = 4000; });
    SaveReliablePeerList(before, saved);
    EXPECT_EQ(prevSavedReliablePeersNum.load(), 3);
  }
  BenvNode after;
  auto loaded = LoadReliablePeers(after);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, pt::OwnID());
  ASSERT_EQ(loaded->second.size(), 3u);
  for (const Peer& p : saved) {
    auto [found, ok] = after.t.p->FindById(p.ID);
    EXPECT_TRUE(ok);
    EXPECT_EQ(found.Endpoint.IP, p.Endpoint.IP);
  }
  // The stored credit less the stored checkpoint's whole seconds.
  EXPECT_EQ(after.t.self->Get().Credit.v, 4000u - 5u);
  // Loading starts the timer anew at the current time, so the initial 5 seconds must be gone.
  EXPECT_NE(after.last, types::TimeDuration(5 * types::TimeSecond.ns));
}

TEST_F(BackupEnvTest, AnEmptyListSavesNothingButCountsZero) {
  BenvNode n;
  // A value other than 0, so the 0 expected below can only come from the call.
  prevSavedReliablePeersNum = 9;
  SaveReliablePeerList(n, Peers{});
  EXPECT_EQ(prevSavedReliablePeersNum.load(), 0);
  // Without a list: the prober's reliable peers, none here.
  SaveReliablePeerList(n);
  // Holds for both calls above: neither the given empty list nor the prober's empty one may create
  // the file.
  EXPECT_FALSE(fs::exists(dir / "_pxsave" / pt::OwnID().ToHex() / "env" / "clist.bin"));
}

TEST_F(BackupEnvTest, GravesSurviveARestart) {
  {
    BenvNode before;
    before.t.p->SendToGrave(pt::MakeID(0x20, 1));
    // A second, different id, so the count of 2 after loading shows that the whole list came back.
    before.t.p->SendToGrave(pt::MakeID(0x20, 2));
    SaveGrave(before);
  }
  BenvNode after;
  EXPECT_TRUE(LoadGrave(after));
  EXPECT_EQ(after.t.p->GraveCount(), 2u);
}

TEST_F(BackupEnvTest, AFirstStartRestoresNothing) {
  netsub::prober::utils::testing::LogCapture logs;
  BenvNode n;
  EXPECT_FALSE(LoadGrave(n));
  EXPECT_FALSE(LoadReliablePeers(n));
  EXPECT_TRUE(logs.Find("open err=").empty()) << "a first start has no saved files, which is no error";
  EXPECT_EQ(n.t.p->GraveCount(), 0u);
}

TEST_F(BackupEnvTest, BrokenFilesRestoreNothing) {
  BenvNode n;
  const std::string id = pt::OwnID().ToHex();
  pxlog::NewEnv(id);
  // A readable record whose peer list is not a list.
  pxlog::BackupPeers bp;
  bp.Clist = {'{', '}'};
  // The save itself must succeed, so that the refusal below comes from parsing the peer list and
  // not from a missing file.
  ASSERT_FALSE(pxlog::SaveReliableData(bp, id));
  EXPECT_FALSE(LoadReliablePeers(n));
  // The record is readable but its list has no text, so LoadGrave gives up before parsing any
  // graves.
  writeRaw(dir / "_pxsave" / id / "env" / "glist.bin", "{\"Glist\":\"\"}");
  EXPECT_FALSE(LoadGrave(n));
  // Not JSON at all, so this one already fails when the record is decoded, a step earlier than the
  // case above.
  writeRaw(dir / "_pxsave" / id / "env" / "glist.bin", "\x01\x02garbage");
  EXPECT_FALSE(LoadGrave(n));
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::backupenv
