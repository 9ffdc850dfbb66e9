// Snapshots of the holder's lists and the holder's IBLT answers.
#include "ledger/recvinfo/recvinfo_test.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace ::testing;
using namespace recvtest;

// Fills a holder's lists by hand, without storage tables, and checks which entries each kind of
// snapshot keeps at round 11. It then writes an IBLT answer to a buffer, reads it back into a list
// with the same key, and tries two keys that cannot be answered. Entries come from snapEntry,
// where a confirmed round of 0 stands for an unconfirmed lead.
TxRecvInfoPtr snapEntry(const Address& sender, TxHeight height, RoundNum confirmed) {
  auto e = std::make_shared<txRecvInfo>();
  e->Sender = sender;
  e->TxiLead = std::make_shared<TxiState>(Transfer(RAddr(200), height, 3, 1, static_cast<uint8_t>(height)), confirmed);
  return e;
}

TEST(HolderSnapshots, SnapshotsAndIbltAnswers) {
  FakeRecvLedger l;
  RecvInfoHolder h;
  h.Reset(nullptr, &l);
  const Address r1 = RAddr(1), r2 = RAddr(2), s = RAddr(9);
  h.prepareAccountInfo(r1)->txRecvInfos = {snapEntry(s, 1, 10), snapEntry(s, 2, 0)};
  h.prepareAccountInfo(r2)->timeoutRecvInfos = {snapEntry(s, 3, 10)};

  RecvInfoListSnapshotPtr ref = h.GetSnapshot(false);
  EXPECT_EQ(ref->accountInfos.get(), &h.accountInfos);
  RecvInfoListSnapshotPtr deep = h.GetSnapshot(true);
  EXPECT_NE(deep->accountInfos->at(r1), h.accountInfos.at(r1));
  EXPECT_EQ(h.GetConfirmedSnapshot(11, false)->accountInfos->at(r1)->txRecvInfos.size(), 1u);
  // r1 has entries in txRecvInfos only, so leaving those out drops its whole account from the map.
  EXPECT_EQ(h.GenerateConfirmedSnapshot(11, true)->accountInfos->count(r1), 0u);
  // Only r1 remains, for its lead at height 2; r2's one lead was confirmed at 10.
  EXPECT_EQ(h.GetUnconfirmedSnapshot(11)->accountInfos->size(), 1u);

  auto diff = std::make_shared<RecvDiffList>();
  diff->add(r1, s, 1);
  RecvInfoIbltDiff answer = h.GenerateRecvInfoListIbltSnapshot(diff, nullptr, 11);
  types::Buffer b;
  ASSERT_FALSE(answer.Write(b));
  RecvInfoIbltDiff asked;
  asked.Diff = std::make_shared<RecvDiffList>();
  asked.Diff->add(r1, s, 1);
  types::BytesReader r(b.View());
  // The asking side knows only the key; reading the answer supplies the entry for it.
  ASSERT_FALSE(asked.Read(r));
  const TxRecvInfoPtr& got = asked.Diff->receivers[r1][s][1];
  ASSERT_TRUE(got);
  EXPECT_EQ(got->calculateHashIgnoreConfirmedRound(11),
            h.accountInfos.at(r1)->txRecvInfos[0]->calculateHashIgnoreConfirmedRound(11));

  // Only the receive list answers; an unconfirmed lead has no confirmed clone.
  for (auto [receiver, height, err] : {std::tuple{r2, 3, "replying txi by iblt must not be nil"},
                                       std::tuple{r1, 2, "replying confirmedTxi by iblt must not be nil"}}) {
    auto less = std::make_shared<RecvDiffList>();
    less->add(receiver, s, height);
    types::Buffer sink;
    // The failure surfaces in Write; generating the answer returns no error.
    EXPECT_EQ(h.GenerateRecvInfoListIbltSnapshot(nullptr, less, 11).Write(sink).text(), err);
  }
  EXPECT_FALSE(h.syncRounds);
}

}  // namespace
}  // namespace qc::ledger::recvinfo
