/*
 * Checks the runner's flags from registration through parsing to the meaning of their values. The
 * tests register on tables of their own rather than the process's, so no parsed value carries over
 * from one test to another. The value functions are called directly with numbers, without a parse,
 * and exact error and usage texts are compared, so a change of wording in the flag table shows up
 * here.
 */
#include "run/qcnode_tn/qcnode/runnerflags.h"

#include <gtest/gtest.h>

#include <set>

namespace qc::run::qcnode_tn::qcnode {
namespace {

TEST(RunnerFlags, EveryNameIsItsOwnCell) {
  flags::FlagTable t("qcnode");
  RunnerFlagCells c = RegisterRunnerFlags(t);
  // A name registered twice would hand two fields one cell (or none for
  // another kind): every field must be a cell of its own.
  const std::vector<const void*> cells = {
      c.log.get(), c.logfile.get(), c.logsize.get(), c.bootaddr.get(), c.awscheap.get(), c.shard.get(),
      c.tshard.get(), c.net.get(), c.devbuild.get(), c.genesis.get(), c.createhost.get(), c.hostkeypass.get(), c.index.get(),
      c.autoact.get(), c.forcedshard.get(), c.minnodespershard.get(), c.minsplitinterval.get(), c.noconsplit.get(),
      c.noevict.get(), c.initepoch.get(), c.intwebsock.get(), c.addself.get(), c.holepunch.get(), c.game.get(),
      c.vmeimport.get(), c.chargeurl.get(), c.subnodes.get(), c.cpuprof.get(), c.sendtopeerprof.get(),
      c.tcpserver.get(), c.tcpserveripport.get(), c.cpuprofile.get(), c.memprofile.get(), c.tps.get(),
      c.tpsnum.get(), c.tpsnodes.get(), c.tpsstartround.get(), c.tpsnodestabilityfirst.get(), c.guest.get(),
      c.transfer.get(), c.divider.get(), c.eqinitbal.get(), c.forcedvcdist.get(), c.over1msec.get(),
      c.dbprof.get(), c.cputhreshold.get(), c.tpslogonly.get(), c.forcedresync.get(), c.webmemprof.get(),
      c.memprofeachround.get(),
  };
  // The set drops duplicates, so two fields sharing a cell make it smaller than the list. A single
  // null pointer would still count as distinct, hence the separate check for nullptr.
  std::set<const void*> distinct(cells.begin(), cells.end());
  EXPECT_EQ(distinct.size(), cells.size());
  EXPECT_EQ(distinct.count(nullptr), 0u);
  // Registering again hands out the same cells.
  EXPECT_EQ(RegisterRunnerFlags(t).holepunch, c.holepunch);
}

TEST(RunnerFlags, TheListingNamesTheWaysToMakeAnEngine) {
  flags::FlagTable t("qcnode");
  (void)RegisterRunnerFlags(t);
  const std::string usage = t.Usage();
  const size_t at = usage.find("  -vmeimport\n");
  ASSERT_NE(at, std::string::npos) << usage;
  // Cuts out this flag's entry, up to the next line that starts with two spaces and a dash. The
  // search starts at + 1 to move past the entry's own start; if no flag follows, find returns npos
  // and substr stops at the end of the text.
  const std::string line = usage.substr(at, usage.find("\n  -", at + 1) - at);
  for (const char* says : {"if true, vme import mode", "InterContract", "quarn_createVme", "missing folder stops"})
    EXPECT_NE(line.find(says), std::string::npos) << says << " in " << line;
}

TEST(RunnerFlags, StartLinesParse) {
  // `err` is the whole expected error text; empty means the parse must succeed.
  struct C {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<C> cases = {
      {{"-genesis", "-shard=0", "-tshard=2", "-log", "3", "-bootaddr=127.0.0.1:30000"}, ""},
      {{"-holepunch=3", "-forcedshard=100", "-index=-2", "-tpsnum=2.5e3", "-devbuild=no-set"}, ""},
      // Accepted and read by nothing, with any well-formed value.
      {{"-tcpserver=true", "-tcpserveripport=1.2.3.4:5", "-cpuprofile=x", "-memprofile=y", "-over1msec",
        "-webmemprof=0"},
       ""},
      {{"-log=-1"}, "invalid value \"-1\" for flag -log: parse error"},
      {{"-stopround=100"}, "flag provided but not defined: -stopround"},
  };
  for (const auto& c : cases) {
    flags::FlagTable t("qcnode");
    (void)RegisterRunnerFlags(t);
    EXPECT_EQ(t.Parse(c.args).text(), c.err) << ::testing::PrintToString(c.args);
    if (c.err.empty()) {
      // No leftover arguments shows that the "3" after "-log" was taken as its value and did not
      // end the flags.
      EXPECT_TRUE(t.Args().empty());
    }
  }
  flags::FlagTable t("qcnode");
  RunnerFlagCells f = RegisterRunnerFlags(t);
  ASSERT_FALSE(t.Parse({"-holepunch=2", "-shard=-7", "-tpsnodestabilityfirst=false"}));
  EXPECT_EQ(f.holepunch->Get(), 2);
  // The cell keeps -7 as given; turning it into -1 is left to NodeShardOf.
  EXPECT_EQ(f.shard->Get(), -7);
  EXPECT_FALSE(f.tpsnodestabilityfirst->Get());
  EXPECT_EQ(f.devbuild->Get(), FLAG_NO_SET);
}

TEST(RunnerFlags, ValueMeanings) {
  struct H {
    int64_t v;
    HolePunchMode want;
  };
  for (const H& h : std::vector<H>{{3, HolePunchMode::Single}, {1, HolePunchMode::Single}, {2, HolePunchMode::Group},
                                   {0, HolePunchMode::None}, {-2, HolePunchMode::None}}) {
    EXPECT_EQ(HolePunchModeOf(h.v), h.want) << h.v;
  }
  struct S {
    int64_t v;
    int32_t want;
  };
  // The pair 2^31 and INT32_MAX sits on either side of the upper limit: the first becomes -1, the
  // second is kept.
  for (const S& c : std::vector<S>{{-7, -1}, {-1, -1}, {0, 0}, {5, 5}, {int64_t{1} << 31, -1}, {INT32_MAX, INT32_MAX}}) {
    EXPECT_EQ(NodeShardOf(c.v), c.want) << c.v;
  }
  struct F {
    int64_t v;
    bool disable;
    int64_t upTo;
  };
  // 64 and 100 both end at 64, one by reaching the cap and one by being cut to it.
  for (const F& c : std::vector<F>{{1, true, 0}, {100, false, 64}, {64, false, 64}, {2, false, 2}, {0, false, 0},
                                   {-3, false, 0}}) {
    ForcedShardPlan p = ForcedShardPlanOf(c.v);
    EXPECT_EQ(p.disableSplit, c.disable) << c.v;
    EXPECT_EQ(p.splitUpTo, c.upTo) << c.v;
  }
  EXPECT_EQ(NodeSeedOf(0, 12345), 0);
  EXPECT_EQ(NodeSeedOf(17, 12345), 17);
  EXPECT_EQ(NodeSeedOf(-2, 0), 1'000'000);
  // The top bit of the random number is dropped, so the largest tag made this way is 2148483647.
  EXPECT_EQ(NodeSeedOf(-2, 0xFFFFFFFFu), int64_t{1'000'000} + 0x7FFFFFFF);
}

TEST(RunnerFlags, FailureTextForPrograms) {
  flags::FlagTable t("prog");
  t.Bool("x", false, "the x");
  // The same listing is expected after an error line and alone for -help, while a successful parse
  // gives an empty text.
  const std::string usage = "Usage of prog:\n  -x\tthe x\n";
  EXPECT_EQ(t.Usage(), usage);
  EXPECT_EQ(ParseFailureText(t, t.Parse({"-y"})), "flag provided but not defined: -y\n" + usage);
  EXPECT_EQ(ParseFailureText(t, t.Parse({"-help"})), usage);
  EXPECT_EQ(ParseFailureText(t, t.Parse({"-x"})), "");
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode
