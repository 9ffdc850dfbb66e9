#include <gtest/gtest.h>

#include "ledger/directory/directory.h"
#include "ledger/directory/directory_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::directory {

using testing::Addr;
using types::Address;
using types::RoundNum;

namespace {

using namespace testing;

constexpr RoundNum kGoal = 40;

// The same history up to round 10, then each side its own changes.
void Common(DirEnv& env) {
  for (uint8_t i = 0; i < 6; ++i) env.Add(Addr(static_cast<uint8_t>(50 + i)), 3 + i, 3 + i);
}
void Responder(DirEnv& env) {
  Common(env);
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(Addr(51), KeyInfo(15, 9), true, true).first);
  ASSERT_TRUE(env.di.UpdateAccountShard(Addr(52), 20, 4, UPDATESHARDREASON_EMIGRATION).first);
  env.di.disableAccount(Addr(53).GetKeyAddress(), 22);
  env.Add(Addr(60), 25, 25);  // only the responder has it
}
void Requester(DirEnv& env) {
  Common(env);
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(Addr(54), KeyInfo(18, 3), true, true).first);  // a fork
  env.Add(Addr(61), 12, 12);                                                                // only the requester has it
}

// The IBLT comparison's answer: addresses whose raw hashes differ, those
// only the responder has (less) and those only the requester has (more).
struct IbltSets {
  std::set<Address> diff, less, more;
};
IbltSets Compare(DirectoryInfo& req, DirectoryInfo& res) {
  std::map<Address, Digest> a, b;
  req.EnumDirectoryIBLT([&](const Address& x, const Digest& h) { a[x] = h; });
  res.EnumDirectoryIBLT([&](const Address& x, const Digest& h) { b[x] = h; });
  IbltSets s;
  for (const auto& [x, h] : a) {
    auto it = b.find(x);
    if (it == b.end())
      s.more.insert(x);
    else if (it->second != h)
      s.diff.insert(x);
  }
  for (const auto& [x, h] : b)
    if (!a.count(x)) s.less.insert(x);
  return s;
}

template <class R>
R RoundTrip(const R& rec) {
  types::Buffer b;
  EXPECT_FALSE(rec.Write(b));
  types::BytesReader r(b.View());
  R back;
  EXPECT_FALSE(back.Read(r));
  return back;
}

TEST(DirectorySync, HistogramDiffApplyConverges) {
  DirEnv req, res;
  Requester(req);
  Responder(res);
  ASSERT_NE(req.di.CalculateDirectoryHash(kGoal), res.di.CalculateDirectoryHash(kGoal));
  IbltSets s = Compare(req.di, res.di);
  EXPECT_EQ(s.less, (std::set<Address>{Addr(60)}));
  EXPECT_EQ(s.more, (std::set<Address>{Addr(61)}));
  auto [histo, e1] = req.di.GenerateCurrentHistogram(true, 0, kGoal, s.diff, s.less, {});
  ASSERT_FALSE(e1);
  const DirHistogram sentHisto = RoundTrip(histo);
  auto [diff, e2] = res.di.GenerateDirectoryDiff(false, kGoal, sentHisto);
  ASSERT_FALSE(e2);
  const DirHistogramDiff sentDiff = RoundTrip(diff);
  EXPECT_EQ(sentDiff.newAddr, (std::vector<Address>{Addr(60)}));
  Error err = req.di.ApplyDirectoryDiff(true, histo, sentDiff, kGoal, req.di.GetPrunedRound(), 0, s.more);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(req.di.CalculateDirectoryHash(kGoal), res.di.CalculateDirectoryHash(kGoal));
  EXPECT_FALSE(req.di.IsRawDirectoryExist(Addr(61)));
  EXPECT_EQ(req.LazyStored(), 0u);
}

TEST(DirectorySync, BulkDiffConverges) {
  DirEnv req, res;
  Requester(req);
  Responder(res);
  auto [bulk, e1] = res.di.GenerateDirectoryDiff(true, kGoal, DirHistogram{});
  ASSERT_FALSE(e1);
  auto [base, diff, e2] = req.di.RegenerateDirectoriesDiff(RoundTrip(bulk));
  ASSERT_FALSE(e2) << e2.text();
  ASSERT_EQ(diff.remove.size(), 1u) << "the local entry the peer lacks";
  EXPECT_EQ(base.diff[static_cast<size_t>(diff.remove[0])].addr, Addr(61));
  for (const auto& d : diff.diff) {
    if (d.addrIndex < 0) {
      EXPECT_EQ(diff.newAddr[static_cast<size_t>(-(d.addrIndex + 1))], Addr(60));
    }
  }
  Error err = req.di.ApplyDirectoryDiff(true, base, diff, kGoal, req.di.GetPrunedRound(), 0, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(req.di.CalculateDirectoryHash(kGoal), res.di.CalculateDirectoryHash(kGoal));
}

TEST(DirectorySync, EntryDiffCases) {
  DirEnv res;
  Responder(res);
  const Address a = Addr(51);
  auto [view, e0] = res.di.GetAccountDirectory(a, kGoal, true, false);
  ASSERT_FALSE(e0);
  auto anchorOf = [&](const Address& x) {
    auto rec = getAccDirSnapshot(*res.di.directory.at(x.GetKeyAddress()), kGoal);
    ShortDigest s{};
    const Digest h = rec->calculateHash().first;
    std::copy(h.begin(), h.begin() + 8, s.begin());
    return s;
  };
  DirHistogram h;
  // Up to date: no diff entry. A wrong anchor: the whole chains.
  h.diff.push_back({a, view.shardInfo->Round, view.keyInfo->Round, 0, anchorOf(a)});
  h.diff.push_back({Addr(50), 3, 3, 0, ShortDigest{}});
  h.diff.push_back({Addr(70), 3, 3, 0, ShortDigest{}});  // the responder lacks it
  h.less = {Addr(60), Addr(71)};
  auto [d, err] = res.di.GenerateDirectoryDiff(false, kGoal, h);
  ASSERT_FALSE(err);
  ASSERT_EQ(d.diff.size(), 2u);
  EXPECT_EQ(d.diff[0].addrIndex, 1);
  EXPECT_EQ(d.diff[0].keyInfoCount, 1);
  EXPECT_EQ(d.diff[0].shardInfoCount, 1);
  EXPECT_EQ(d.diff[1].addrIndex, -1);
  EXPECT_EQ(d.newAddr, (std::vector<Address>{Addr(60)}));
  EXPECT_EQ(d.remove, (std::vector<int16_t>{2}));
}

TEST(DirectorySync, BadIndexesAndCountsAreRefused) {
  DirEnv req;
  Requester(req);
  DirHistogram base;
  base.diff.push_back({Addr(50), 0, 0, 0, {}});
  struct Case {
    const char* name;
    DirHistogramDiff diff;
  } cases[3];
  cases[0].name = "new index past the list";
  cases[0].diff.diff.push_back(dirHistogramDiffAccount{-2, 0, 0, 0, {}, {}});
  cases[0].diff.newAddr = {Addr(80)};
  cases[1].name = "base index past the histogram";
  cases[1].diff.diff.push_back(dirHistogramDiffAccount{1, 0, 0, 0, {}, {}});
  cases[2].name = "removal past the histogram";
  cases[2].diff.remove = {5};
  for (const Case& c : cases)
    EXPECT_EQ(req.di.ApplyDirectoryDiff(true, base, c.diff, kGoal, 0, 0, {}).text(), "index error") << c.name;
  // Written forms: counts must agree; lists longer than the bytes fail.
  dirHistogramDiffAccount bad{0, 2, 0, 0, {AccountDirShardInfo{}}, {}};
  types::Buffer b;
  EXPECT_EQ(bad.Write(b).text(), "invalid count");
  const types::Bytes overflow = {0, 0, 0, 1, 0x05};  // five addresses announced, none there
  types::BytesReader r(overflow);
  DirHistogram h;
  EXPECT_EQ(h.Read(r).text(), "read overflow : 5*24>0");
  // More entries than 16-bit indexes can name are refused, never wrapped.
  DirHistogram big;
  big.diff.resize(static_cast<size_t>(MaxDirHistogramEntries) + 1);
  types::Buffer bb;
  EXPECT_EQ(big.Write(bb).text(), "too many histogram entries");
  EXPECT_EQ(req.di.GenerateDirectoryDiff(false, kGoal, big).second.text(), "too many histogram entries");
}

}  // namespace
}  // namespace qc::ledger::directory
