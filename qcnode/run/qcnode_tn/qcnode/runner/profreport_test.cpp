// The runner's profiling reports: file names, the CPU profile that moves on
// with the round (and what happens when its file cannot be made), the heap
// profile, and the three appended reports read from the counters that the
// peer network, the session layer and the key-value store fill.
#include "run/qcnode_tn/qcnode/runner/profreport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/msgentry.h"
#include "network/peerxnet/sendprofile.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "run/qcnode_tn/qcnode/runner/tpsprof_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/swatch/swatch.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

namespace swatch = util::swatch;
using testing::TempFolder;
using tpstest::CapturedLog;
using fakeProfiler = tpstest::FakeProfiler;
using tpstest::ReadFile;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(ProfileReports, FileNamesPadTheRoundToThreeDigits) {
  struct row {
    types::RoundNum round;
    int64_t roundTime;
    const char* cpu;
    const char* mem;
  };
  // The rows cover both sides of the padding: 7 and 0 are filled up, while 1234 shows that three
  // digits is a minimum, for the round as well as for the time in the round. A time of -1 leaves
  // that part out. The round goes into the heap name as given here; the step back by one belongs
  // to printMemProfile.
  const row rows[] = {
      {7, -1, "cpuprof_r007.prof", "tpsmemprof_r007.prof"},
      {1234, -1, "cpuprof_r1234.prof", "tpsmemprof_r1234.prof"},
      {0, 5, "cpuprof_r000.prof", "tpsmemprof_r000_005.prof"},
      {42, 118, "cpuprof_r042.prof", "tpsmemprof_r042_118.prof"},
      {6, 1234, "cpuprof_r006.prof", "tpsmemprof_r006_1234.prof"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(CpuProfileFileName(r.round), r.cpu);
    EXPECT_EQ(MemProfileFileName(r.round, r.roundTime), r.mem);
  }
}

TEST(ProfileReports, TheCpuProfileMovesOnWithTheRoundAndAFileThatCannotBeMadeIsLogged) {
  TempFolder dir;
  auto prof = std::make_shared<fakeProfiler>();
  // Has to exist before the first call that may log, because the checks below count the captured
  // lines.
  CapturedLog log;
  {
    // The inner block ends this object's life before the last check, while `prof` lives on and
    // still holds the calls made by the destructor.
    ProfileReports r(dir.str(), prof);
    r.printCpuProfile(7);
    EXPECT_EQ(r.CpuProfileFile(), dir.str() + "/cpuprof_r007.prof");
    EXPECT_TRUE(exists(dir.str() + "/cpuprof_r007.prof")) << "the file is made before the profiler starts";
    r.printCpuProfile(1234);
    // Round 7 needs no stop before it, as nothing was running; moving on to 1234 gives the stop
    // and then the start, in that order.
    EXPECT_EQ(prof->calls, (std::vector<std::string>{"start cpuprof_r007.prof", "stop", "start cpuprof_r1234.prof"}));

    // The profiler refuses: logged, nothing runs, the next round tries again.
    prof->calls.clear();
    // Profile 1234 is still running at this point, so the next call first stops it and then meets
    // the refusal. That is why CpuProfileFile() has to be empty afterwards and not hold the old
    // name.
    prof->startErr = Error::Text("profiler busy");
    r.printCpuProfile(1235);
    EXPECT_TRUE(r.CpuProfileFile().empty());
    EXPECT_EQ(log.lines->With("could not start CPU profile: profiler busy").size(), 1u);
    // Lifted again so that the next failure can only come from the file.
    prof->startErr = {};

    // The file cannot be made (a folder stands in its place): logged, the
    // profiler is not asked, the run goes on.
    prof->calls.clear();
    // Opening a directory for writing fails for every user, root included, which a test based on
    // file permissions could not rely on.
    ASSERT_TRUE(std::filesystem::create_directory(dir.str() + "/cpuprof_r1236.prof"));
    r.printCpuProfile(1236);
    // No "stop" either: the refused start for round 1235 had left nothing running.
    EXPECT_TRUE(prof->calls.empty());
    EXPECT_TRUE(r.CpuProfileFile().empty());
    EXPECT_EQ(log.lines->With("could not create CPU profile: ").size(), 1u);
    // Neither failure leaves anything behind that would hinder a later round.
    r.printCpuProfile(1237);
    EXPECT_EQ(r.CpuProfileFile(), dir.str() + "/cpuprof_r1237.prof");
  }
  EXPECT_EQ(prof->calls.back(), "stop") << "the running profile is completed when the reports go";
}

TEST(ProfileReports, TheCpuProfileIsAGperftoolsProfile) {
  TempFolder dir;
  // No profiler is handed in, so the constructor makes the real one.
  ProfileReports r(dir.str());
  CapturedLog log;
  r.printCpuProfile(7);
  // Whether libprofiler is in the build shows only in the logged error, so the test searches the
  // log for that text and skips on a match.
  if (!log.lines->With("no CPU profiler in this build").empty()) GTEST_SKIP() << "built without libprofiler";
  // On failure the first logged line is shown, as it holds the reason the profile did not start.
  ASSERT_EQ(r.CpuProfileFile(), dir.str() + "/cpuprof_r007.prof")
      << (log.lines->Lines().empty() ? "" : log.lines->Lines()[0]);
  // The volatile variable keeps the compiler from dropping the loop, which is there to spend
  // processor time while the profile runs. The sum wraps around, which is well defined for
  // unsigned numbers.
  volatile uint64_t sink = 0;
  for (uint64_t i = 0; i < 20'000'000; ++i) sink = sink + i * i;
  // Must come before the file is read, as the profile is complete only after the stop.
  r.StopCpuProfile();
  const std::string data = ReadFile(dir.str() + "/cpuprof_r007.prof");
  // The binary header of five machine words: 0, 3 (header words), 0 (format
  // version), the sampling period in microseconds, 0; the process's memory
  // map closes the file.
  ASSERT_GE(data.size(), 5 * sizeof(uintptr_t));
  uintptr_t w[5];
  // Copied instead of cast, since the string's bytes carry no promise of being aligned for machine
  // words.
  std::memcpy(w, data.data(), sizeof w);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 3u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_GT(w[3], 0u);
  EXPECT_EQ(w[4], 0u);
  EXPECT_NE(data.find("qc_run_qcnode_tn_qcnode_runner_test"), std::string::npos) << "the memory map names the program";
}

TEST(ProfileReports, AHeapProfileIsWrittenOrLoggedWithoutLeavingAFile) {
  TempFolder dir;
  CapturedLog log;
  auto prof = std::make_shared<fakeProfiler>();
  ProfileReports r(dir.str(), prof);
  r.printMemProfile(8, -1);
  // Round 8 lands in the file of round 7, with the fake profiler's text unchanged.
  EXPECT_EQ(ReadFile(dir.str() + "/tpsmemprof_r007.prof"), "heap profile: 1: 2 [ 3: 4] @ heapprofile\n");
  r.printMemProfile(8, 42);
  EXPECT_TRUE(exists(dir.str() + "/tpsmemprof_r007_042.prof"));

  // From here the file can still be created but the profile cannot be had. printMemProfile opens
  // the file first, so its absence afterwards shows that it was removed again.
  prof->heap = Error::Text("heap profiler not running");
  r.printMemProfile(9, -1);
  EXPECT_FALSE(exists(dir.str() + "/tpsmemprof_r008.prof")) << "no empty profile is left behind";
  EXPECT_EQ(log.lines->With("could not write memory profile: heap profiler not running").size(), 1u);

  // The process's own profiler: this test program runs no tcmalloc heap profiler.
  ProfileReports real(dir.str());
  real.printMemProfile(10, -1);
  EXPECT_FALSE(exists(dir.str() + "/tpsmemprof_r009.prof"));
  // The search text stops before the reason, so it also matches the line logged for the fake
  // profiler above: one from each makes 2.
  EXPECT_EQ(log.lines->With("could not write memory profile: ").size(), 2u);

  // A folder that cannot take the file.
  ProfileReports nowhere(dir.str() + "/missing", prof);
  // O_CREAT makes files but no folders, so the open fails. The message is the "could not create"
  // one, and the heap is not asked for.
  nowhere.printMemProfile(11, -1);
  EXPECT_EQ(log.lines->With("could not create memory profile: ").size(), 1u);
}

TEST(ProfileReports, TheDatabaseReportShowsZeroDividedRatiosForAFolderOnlyRead) {
  TempFolder dir;
  // These settings are global to the process, so the old value is put back after the storage work
  // for the tests that follow.
  const std::string savedStorage = swatch::MyStorage;
  swatch::MyStorage = dir.str();
  // Turned on only around the storage calls, so the counters hold just the operations of this
  // block.
  swatch::ProfileDb = true;
  // The counters add up over the whole process; without this, storage work of earlier tests would
  // show in the figures.
  util::storage::leveldbstorage::ClearDbProfile();
  {
    // Two stores in two folders give one folder with both writes and reads and one with a read
    // alone, the case in which a ratio has no divisor.
    util::storage::leveldbstorage::LevelDBStorage written, onlyRead;
    // An Error is true when something failed, so ASSERT_FALSE here means success.
    ASSERT_FALSE(written.Open(dir.str() + "/w", 0));
    ASSERT_FALSE(onlyRead.Open(dir.str() + "/r", 0));
    const types::Bytes key{1, 2}, value{3, 4, 5, 6};
    ASSERT_FALSE(written.Write(key, value));
    ASSERT_FALSE(written.Write(key, value));
    ASSERT_TRUE(written.Read(key).ok());
    // The key was written to the other store, so this read has to fail and supplies the error
    // count checked further down.
    EXPECT_FALSE(onlyRead.Read(key).ok());
    ASSERT_FALSE(written.Del(key));
    (void)written.GetKeyCount();
  }
  swatch::ProfileDb = false;
  swatch::MyStorage = savedStorage;

  ProfileReports r(dir.str());
  r.printDbProfile(5);
  // Leaves no figures behind for later tests; the report has already been written.
  util::storage::leveldbstorage::ClearDbProfile();
  const std::string text = ReadFile(dir.str() + "/" + TPS_DB_PROF_LOG);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. Round
  // 5 is headed R4.
  EXPECT_EQ(text.rfind("\n⎯ LevelDB Profile (R4)\n  ⎿ Write:\n", 0), 0u) << text;
  const std::string r_ = dir.str() + "/r", w_ = dir.str() + "/w";
  // Two writes of 6 bytes, one read of 6: 2/1 and 1/2 both ways.
  EXPECT_NE(
      text.find(util::strfmt::Sprintf(
          "    ⎿ %-38s: error=    0, count=         2, size=             12, size/count=             6, time= ", w_)),
      std::string::npos)
      << text;
  const std::string compareAt = "  ⎿ Compare(read/write : write/read):\n";
  const size_t cmp = text.find(compareAt);
  ASSERT_NE(cmp, std::string::npos);
  // Cut off behind the Compare heading, because the same folders also have rows under Write and
  // Read.
  const std::string compare = text.substr(cmp + compareAt.size());
  // One read and no write: read/write has no divisor, while write/read is 0/1, which prints as
  // 0.000. The sizes behave the same way.
  EXPECT_NE(compare.find(util::strfmt::Sprintf(
                "    ⎿ %-38s: count= zero-divided :        0.000,    size= zero-divided :        0.000\n", r_)),
            std::string::npos)
      << compare;
  // One read to two writes, and 6 bytes to 12, so counts and sizes give the same pair of ratios.
  EXPECT_NE(compare.find(util::strfmt::Sprintf(
                "    ⎿ %-38s: count=        0.500 :        2.000,    size=        0.500 :        2.000\n", w_)),
            std::string::npos)
      << compare;
  // The failed read of the missing key counts as an error of its folder.
  EXPECT_NE(text.find(util::strfmt::Sprintf("    ⎿ %-38s: error=    1, count=         1, size=              2", r_)),
            std::string::npos);
  // The heading and the row are searched as one string, which shows that the row stands directly
  // below the right heading.
  EXPECT_NE(text.find("  ⎿ Del:\n" + util::strfmt::Sprintf("    ⎿ %-38s: error=    0, count=         1, time= ", w_)),
            std::string::npos);
  EXPECT_NE(text.find("  ⎿ GetKeyCount:\n" + util::strfmt::Sprintf("    ⎿ %-38s: count=         1, time= ", w_)),
            std::string::npos);
  // The test makes no GetKeys call, so only the heading is looked for.
  EXPECT_NE(text.find("  ⎿ GetKeys:\n"), std::string::npos);
}

TEST(ProfileReports, TrafficIsReportedAsTheGrowthSinceThePreviousReport) {
  namespace px = network::peerxnet;
  namespace pxn = network::peerxnet::pxnet;
  // Swaps both maps under the mutex the report takes, so count and size always change together.
  auto setSent = [](std::map<std::string, int64_t> count, std::map<std::string, int64_t> size) {
    std::lock_guard lk(px::MtxSendToPeer);
    px::G_countSendToPeer = std::move(count);
    px::G_sizeSendToPeer = std::move(size);
  };
  setSent({{"intra_MSG_A", 3}, {"inter_MSG_B", 1}}, {{"intra_MSG_A", 300}, {"inter_MSG_B", 50}});
  {
    std::lock_guard lk(px::MtxOnRecvPeer);
    px::G_countOnRecvPeer = {{"1peer_MSG_C", 2}};
    px::G_sizeOnRecvPeer = {{"1peer_MSG_C", 64}};
  }
  // The same key is used for the event count and for the stopwatch, as the report looks up the
  // time by the event's key.
  const std::string eventKey = "callHandleMsgEvent(  100)";
  {
    std::lock_guard lk(pxn::MtxServerReceiveCallback);
    pxn::G_countServerReceiveCallback = 7;
    pxn::G_countHandleMsgEvent1st = 2;
    pxn::G_countHandleMsgEvent2nd = 5;
    pxn::CNode::G_countHandleMsgEvent()[eventKey] = 4;
  }
  // Together with the count of 4 set above, this has to appear as "3ms (4)".
  swatch::Add(eventKey, std::chrono::milliseconds(3));

  TempFolder dir;
  ProfileReports r(dir.str());
  r.printSendToPeerProfile(10);
  auto row = [](const std::string& key, int64_t count, int64_t size) {
    return util::strfmt::Sprintf("  ⎿ %-72s: count= %8d, size= %16d\n", key, count, size);
  };
  // The maps are sorted, so "inter_" comes before "intra_". Nothing was reported before, so the
  // full figures count as growth: 1 + 3 = 4 messages and 50 + 300 = 350 bytes.
  std::string want = "\n⎯ SendToPeer Profile (R9)\n" + row("inter_MSG_B", 1, 50) + row("intra_MSG_A", 3, 300) +
                     row("<< total >>", 4, 350) + "⎯ OnReceivePeerMessage Profile (R9)\n" + row("1peer_MSG_C", 2, 64) +
                     row("<< total >>", 2, 64) +
                     "⎯ ServerReceiveCallback:                                 0s (7)\n"
                     "  ⎿ handleMsgEvent1st:                                     0s (2)\n";
  const std::string first = ReadFile(dir.str() + "/" + SEND_TO_PEER_PROF_LOG);
  // Only the start is compared; the rest of the receive path is checked piece by piece below.
  EXPECT_EQ(first.substr(0, want.size()), want);
  EXPECT_NE(first.find("  ⎿ handleMsgEvent2nd:                                     0s (5)\n"
                       "    ⎿ callHandleMsgEvent(  100):                             3ms (4)\n"
                       "  ⎿ Send:                                                  0s\n"),
            std::string::npos)
      << first;
  {
    // Released at the end of this block, because the next report locks the same mutex and would
    // otherwise wait for its own thread.
    std::lock_guard lk(pxn::MtxServerReceiveCallback);
    EXPECT_EQ(pxn::G_countServerReceiveCallback, 0) << "the receive-path counts restart with each report";
    EXPECT_EQ(pxn::CNode::G_countHandleMsgEvent()[eventKey], 0);
  }
  // The report must have cleared the stopwatch too, or the 3 ms would be counted again next time.
  EXPECT_EQ(swatch::GetTime(eventKey).count(), 0);

  // Only A grew: B is neither listed nor in the total.
  setSent({{"intra_MSG_A", 5}, {"inter_MSG_B", 1}}, {{"intra_MSG_A", 520}, {"inter_MSG_B", 50}});
  r.printSendToPeerProfile(11);
  // Reports are appended, so the second one starts where the first one ended.
  const std::string second = ReadFile(dir.str() + "/" + SEND_TO_PEER_PROF_LOG).substr(first.size());
  // Growth of A is 5 - 3 = 2 messages and 520 - 300 = 220 bytes. Nothing new was received, so that
  // section has only its row of zeros, and the callback count is 0 after the reset.
  want = "\n⎯ SendToPeer Profile (R10)\n" + row("intra_MSG_A", 2, 220) + row("<< total >>", 2, 220) +
         "⎯ OnReceivePeerMessage Profile (R10)\n" + row("<< total >>", 0, 0) +
         "⎯ ServerReceiveCallback:                                 0s (0)\n";
  EXPECT_EQ(second.substr(0, want.size()), want);

  // The maps are process-wide, so they are emptied here and below for the tests that come after.
  setSent({}, {});
  std::lock_guard lk(px::MtxOnRecvPeer);
  px::G_countOnRecvPeer.clear();
  px::G_sizeOnRecvPeer.clear();
}

TEST(ProfileReports, TheProcessingTreeShowsEveryStepAndTheGroupsBelowTheirLines) {
  const bool profBefore = swatch::ProfileCPU.load();
  const int tagBefore = swatch::MyTag.load();
  swatch::ProfileCPU = true;
  // The counts below are added under this same tag, so that the report finds them as those of the
  // current tag.
  swatch::MyTag = 77;
  // Cleared first, as the exact counts and the 0s times below allow no remains of other tests.
  swatch::ClearProfAll();
  swatch::Clear("x-np-dur");  // the driver's loop time, left by an earlier run
  swatch::IncreaseProfGroupCount(77, "callPeerMsgHandler", "MSG_PING");
  swatch::IncreaseProfGroupCount(77, "callPeerMsgHandler", "MSG_PING");
  // Two added and one called, so the two numbers of the alarm row differ and a swap would show.
  swatch::IncreaseProfGroupCount(77, "addAlarmCallback", "timerA");
  swatch::IncreaseProfGroupCount(77, "addAlarmCallback", "timerA");
  swatch::IncreaseProfGroupCount(77, "callAlarmCallback", "timerA");
  swatch::IncreaseProfCount(77, "netRbBroadcast");
  // The name is "pf_" plus the `watch` of the net.Process line; 1500 microseconds have to print as
  // 1.5ms.
  swatch::Add("pf_nodeNetProcess", std::chrono::microseconds(1500));

  TempFolder dir;
  ProfileReports r(dir.str());
  // Two reports from the same figures: only the count in the heading differs, 0 and then 1.
  r.printTpsCpuProfile(12);
  r.printTpsCpuProfile(12);
  // The figures may go only after both reports are written; the flag and the tag are then put
  // back.
  swatch::ClearProfAll();
  swatch::ProfileCPU = profBefore;
  swatch::MyTag = tagBefore;

  const std::string text = ReadFile(dir.str() + "/" + TPS_CPU_PROF_LOG);
  // No node was set, so the time in the round is 0. The first tree line carries the 1.5 ms and the
  // next one, without a measurement, 0s.
  EXPECT_EQ(text.rfind("\n⎯ ProcessNode:                                           0s (round= 12, rtime= 0, count= 0)\n"
                       "  ⎿ net.Process:                                           1.5ms\n"
                       "    ⎿ timer.OnTimer:                                         0s\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("(round= 12, rtime= 0, count= 1)"), std::string::npos) << "each report counts";
  // A group's keys sit right below their line, the key padded as the tree's labels are.
  EXPECT_NE(
      text.find("        ⎿ callPeerMessageHandler:                                0s (0)\n" +
                util::strfmt::Sprintf("          ⎿ %-53s%s (%d)\n", "MSG_PING:", "0s", 2) + "      ⎿ ev broadcast:"),
      std::string::npos)
      << text;
  // Shows a line that has a counter of its own: one count and no time.
  EXPECT_NE(text.find("        ⎿ broadcast:                                             0s (1)\n"), std::string::npos);
  // The search runs from the parent line through the alarm row to the following step, which fixes
  // the place of the row as well as its 2/1.
  EXPECT_NE(text.find("    ⎿ callAlarmCallbacks:                                    0s\n" +
                      util::strfmt::Sprintf("      ⎿ %-55s%s (%d/%d)\n", "timerA:", "0s", 2, 1) + "    ⎿ flushSendQs:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ⎿ deleteTxDelayed:                                       0s\n"), std::string::npos);
}

// The program with `-cpuprof`: its first node step starts the round's CPU
// profile, completed when the node ends; a profile file that cannot be made
// is logged and the node runs on and ends normally.
TEST(ProfileReportsProgram, ARoundsCpuProfileOrALoggedFailureAndTheNodeRunsOn) {
  // The same course twice: once the first step can write its profile, once it cannot, and in both
  // the node has to answer and end with code 0.
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "the profile files cannot be made" : "the profile files can be made");
    TempFolder dir;
    const std::string devnet = dir.str() + "/" + DEVNET_FOLDER;
    // Made before the program starts, so that the blocking folders can already stand in it.
    std::filesystem::create_directories(devnet);
    if (blocked) {
      // Folders stand where the first rounds' profiles would go.
      for (types::RoundNum r = 0; r <= 3; ++r) std::filesystem::create_directory(devnet + "/" + CpuProfileFileName(r));
    }
    const int port = testing::FreeLoopbackPort();
    testing::NodeProcess p(QC_QCNODE_PROGRAM, {"-devnet", "-rpcport", std::to_string(port), "-log", "5", "-cpuprof"},
                           dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, testing::PROGRAM_START_WAIT)) << p.Output(true);
    auto profiles = [&] {
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(devnet)) {
        const std::string name = e.path().filename().string();
        // Only regular files count; the folders that block the profiles have matching names and
        // must not be taken for them.
        if (name.rfind("cpuprof_r", 0) == 0 && e.is_regular_file()) out.push_back(e.path().string());
      }
      return out;
    };
    // The first node step comes within a second or two of the RPC opening.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks every 100 ms for at most 30 s. Running out of time is no failure by itself; the checks
    // after the loop then report what is lacking.
    while (std::chrono::steady_clock::now() < end) {
      // The sign to wait for depends on the run: the logged failure when blocked, otherwise the
      // first profile file.
      if (blocked ? p.Output(true).find("could not create CPU profile") != std::string::npos : !profiles().empty())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(testing::JsonRpcCall(port, "debug_echo", R"(["still here"])").find("still here from RPC debug"),
              std::string::npos)
        << "the node answers after the profile step";
    // An orderly end is needed here, because the CPU profile is completed only when it is stopped;
    // the checks of its content below rely on that.
    EXPECT_NE(testing::JsonRpcCall(port, "debug_nodeCmd", R"(["kill"])").find(R"("Result":"ok")"), std::string::npos);
    auto code = p.Wait(std::chrono::milliseconds(30000));
    // Empty when the process was still running after the wait, so it must be tested before the
    // exit code is read.
    ASSERT_TRUE(code) << "the node did not end after kill";
    EXPECT_EQ(*code, 0) << p.Output(true);
    const std::vector<std::string> made = profiles();
    if (blocked) {
      EXPECT_NE(p.Output(true).find("could not create CPU profile: "), std::string::npos) << p.Output(true);
      EXPECT_TRUE(made.empty());
      // A blocked run has no profile whose content could be checked.
      continue;
    }
    ASSERT_EQ(made.size(), 1u) << "one round, one profile";
    const std::string data = ReadFile(made[0]);
    ASSERT_GE(data.size(), 5 * sizeof(uintptr_t));
    uintptr_t w[5];
    std::memcpy(w, data.data(), sizeof w);
    EXPECT_EQ(w[1], 3u) << "a complete gperftools profile";
    EXPECT_NE(data.find("/qcnode"), std::string::npos) << "its memory map names the program";
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
