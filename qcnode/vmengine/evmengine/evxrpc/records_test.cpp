// The ".sav" records across a crash: a process killed at any step of the
// port record's rewrite leaves the old record or the new one, never a torn
// file; one killed at any step of a send's append leaves every earlier line
// whole and the new one whole or unread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ledger/store/testsupport_test.h"
#include "vmengine/evmengine/evxrpc/records.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

namespace lt = ledger::testing;

// Port record: 19600 before; the run keeps 19601.
void savPreparePort(const std::string& folder) {
  std::filesystem::create_directories(folder);
  ASSERT_FALSE(KeepRpcPort(folder, 19600));
}

void savKeepPort(const std::string& folder) { ASSERT_FALSE(KeepRpcPort(folder, 19601)); }

lt::CrashState savCheckPort(const std::string& folder) {
  const std::optional<int64_t> p = ReadKeptRpcPort(folder);
  if (p == std::optional<int64_t>(19600)) return lt::CrashState::Before;
  if (p == std::optional<int64_t>(19601)) return lt::CrashState::After;
  return lt::CrashState::Mixed;
}

// Send record: one transaction before; the run appends one whose data is
// large enough for its line to be written in more than one piece.
vmtypes::EthLegacyTx savTx(uint64_t nonce, size_t dataBytes) {
  vmtypes::EthLegacyTx tx;
  tx.Nonce = nonce;
  tx.Gas = 21000;
  tx.GasPrice = vmtypes::BigInt(7);
  tx.Data.assign(dataBytes, static_cast<uint8_t>(nonce));
  return tx;
}
const std::string kSavHashA = "0x" + std::string(64, 'a');
const std::string kSavHashB = "0x" + std::string(64, 'b');

void savPrepareSends(const std::string& folder) {
  std::filesystem::create_directories(folder);
  ASSERT_FALSE(SendRecord(folder).Add(kSavHashA, savTx(1, 10)));
}

void savAddSend(const std::string& folder) { ASSERT_FALSE(SendRecord(folder).Add(kSavHashB, savTx(2, 900000))); }

lt::CrashState savCheckSends(const std::string& folder) {
  SendRecord r(folder);
  const std::optional<std::string> a = r.Get(kSavHashA);
  if (!a || a->find("\"Nonce\":1,") == std::string::npos) return lt::CrashState::Mixed;
  const std::optional<std::string> b = r.Get(kSavHashB);
  if (!b) return lt::CrashState::Before;
  // The whole data: 900000 bytes are 1200000 base64 digits.
  return b->find("\"Nonce\":2,") != std::string::npos && b->size() > 1200000 ? lt::CrashState::After
                                                                             : lt::CrashState::Mixed;
}

// The child runs the rewrite with each disk step counted as a write.
lt::CrashWriter savWriter(void (*run)(const std::string&)) {
  return [run](const std::string& folder, const util::storage::StorageFactory&) {
    SetFileStepHook(lt::CountOtherWrite);
    run(folder);
    SetFileStepHook(nullptr);
  };
}
[[maybe_unused]] const bool regSavPort = lt::RegisterCrashWriter("evxrpc-port-record", savWriter(savKeepPort));
[[maybe_unused]] const bool regSavSend = lt::RegisterCrashWriter("evxrpc-send-record", savWriter(savAddSend));

TEST(EvxRpcRecordCrash, KilledAtEveryStepOfAWriteReadsOldOrNew) {
  struct crashCase {
    const char* writer;
    void (*prepare)(const std::string&);
    lt::CrashState (*check)(const std::string&);
    int64_t minWrites;
  };
  const crashCase cases[] = {
      // Creating the temporary file, its piece, its sync, the rename, the
      // folder's sync.
      {"evxrpc-port-record", savPreparePort, savCheckPort, 5},
      // The open, two pieces, the sync.
      {"evxrpc-send-record", savPrepareSends, savCheckSends, 4},
  };
  for (const crashCase& c : cases) {
    SCOPED_TRACE(c.writer);
    const lt::KillPointReport rep = lt::ForEachKillPoint(c.writer, c.prepare, c.check);
    EXPECT_GE(rep.writes, c.minWrites);
    EXPECT_EQ(rep.killed, rep.writes);
    EXPECT_GE(rep.before, 1);
    EXPECT_GE(rep.after, 1);
  }
}

TEST(EvxRpcRecordCrash, ALeftTemporaryFileIsNotTheRecordAndAWriteReplacesIt) {
  lt::TempDir dir;
  savPreparePort(dir.path);
  // A part of a rewrite that a killed process left behind.
  const std::string path = dir.path + "/" + kRpcPortFile;
  { std::ofstream(path + ".1.tmp") << "196"; }
  { std::ofstream(path + "." + std::to_string(::getpid()) + ".tmp") << "19"; }
  EXPECT_EQ(savCheckPort(dir.path), lt::CrashState::Before);
  savKeepPort(dir.path);
  EXPECT_EQ(savCheckPort(dir.path), lt::CrashState::After);
  // What is no port reads as none.
  for (const char* text : {"", "0\n", "65536\n", "19600x\n", "-5\n", "x"}) {
    { std::ofstream(path) << text; }
    EXPECT_FALSE(ReadKeptRpcPort(dir.path)) << text;
  }
  EXPECT_FALSE(ReadKeptRpcPort(dir.Sub("missing")));
  EXPECT_FALSE(ReadKeptRpcPort(""));
}

TEST(EvxRpcRecordCrash, AFailedWriteIsReportedAndLeavesNothingBehind) {
  lt::TempDir dir;
  // The temporary file cannot be created in a missing folder.
  EXPECT_TRUE(WriteFileReplacing(dir.Sub("missing/rec.sav"), "{}"));
  // A folder stands where the file should go: the rename fails and the
  // temporary file is removed.
  const std::string taken = dir.Sub("taken");
  std::filesystem::create_directories(taken + "/inside");
  EXPECT_TRUE(WriteFileReplacing(taken, "{}"));
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left beside the record";
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
