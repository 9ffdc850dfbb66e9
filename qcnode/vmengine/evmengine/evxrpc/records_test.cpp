// The ".sav" records across a crash: a process killed at any step of a
// rewrite leaves the old record or the new one, never a torn file.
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

types::Address savSender(uint8_t n) {
  types::Address a{};
  a[0] = 0x24;
  a[23] = n;
  return a;
}

// Nonce record: four senders before; the run raises sender 2 from 12 to 99.
void savPrepareNonces(const std::string& folder) {
  std::filesystem::create_directories(folder);
  NonceRecord r(folder);
  for (uint8_t i = 1; i <= 4; ++i) ASSERT_FALSE(r.Set(savSender(i), 10 + i));
}

void savRaiseNonce(const std::string& folder) { ASSERT_FALSE(NonceRecord(folder).Set(savSender(2), 99)); }

lt::CrashState savCheckNonces(const std::string& folder) {
  NonceRecord r(folder);
  for (uint8_t i : {1, 3, 4})
    if (r.Get(savSender(i)) != std::optional<uint64_t>(10 + i)) return lt::CrashState::Mixed;
  const std::optional<uint64_t> n = r.Get(savSender(2));
  if (n == std::optional<uint64_t>(12)) return lt::CrashState::Before;
  if (n == std::optional<uint64_t>(99)) return lt::CrashState::After;
  return lt::CrashState::Mixed;
}

// Send record: one transaction before; the run adds one whose data is large
// enough for the file to be written in more than one piece.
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
[[maybe_unused]] const bool regSavNonce = lt::RegisterCrashWriter("evxrpc-nonce-record", savWriter(savRaiseNonce));
[[maybe_unused]] const bool regSavSend = lt::RegisterCrashWriter("evxrpc-send-record", savWriter(savAddSend));

TEST(EvxRpcRecordCrash, KilledAtEveryStepOfARewriteReadsOldOrNew) {
  struct crashCase {
    const char* writer;
    void (*prepare)(const std::string&);
    lt::CrashState (*check)(const std::string&);
    int64_t minWrites;  // creating, each piece, the rename
  };
  const crashCase cases[] = {
      {"evxrpc-nonce-record", savPrepareNonces, savCheckNonces, 3},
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
  savPrepareNonces(dir.path);
  // A part of a rewrite that a killed process left behind.
  { std::ofstream(NonceRecord(dir.path).Path() + ".1.tmp") << "{\"0x"; }
  { std::ofstream(NonceRecord(dir.path).Path() + "." + std::to_string(::getpid()) + ".tmp") << "{\"0x"; }
  EXPECT_EQ(savCheckNonces(dir.path), lt::CrashState::Before);
  savRaiseNonce(dir.path);
  EXPECT_EQ(savCheckNonces(dir.path), lt::CrashState::After);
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
