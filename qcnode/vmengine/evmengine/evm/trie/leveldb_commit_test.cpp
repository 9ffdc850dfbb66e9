// Commit of 100k accounts through the node database into LevelDB; the folder
// is then read back by a second process (this test program run again with a
// filter and the folder and root in the environment).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/secure_trie.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDirEnv = "QC_TRIE_REOPEN_DIR";
constexpr const char* kRootEnv = "QC_TRIE_REOPEN_ROOT";

// The index goes in low byte first, so i = 258 gives a[0] = 2 and a[1] = 1. Each i below kAccounts
// gets its own address, and the second process can rebuild the same list without being handed it.
common::Address addressOf(int i) {
  common::Address a{};
  for (int k = 0; k < 4; ++k) a[k] = uint8_t(i >> (8 * k));
  a[23] = 1;
  return a;
}

// The nonce equals the index, so an account read back under the wrong address shows up as a nonce
// mismatch.
StateAccount accountOf(int i) {
  StateAccount acc;
  acc.Nonce = static_cast<uint64_t>(i);
  acc.Balance = common::BigInt(static_cast<int64_t>(i) * 1000 + 1);
  acc.Root = emptyRoot();
  acc.CodeHash = crypto::Keccak256Hash(Bytes{}).Bytes();
  return acc;
}

// Reads every account back; run by the second process.
TEST(LevelDBCommit, ReopenedProcessReadsEveryAccount) {
  const char* dir = std::getenv(kDirEnv);
  const char* root = std::getenv(kRootEnv);
  // In a plain run of the test program these variables are unset and the test skips. A skip also
  // exits with 0, which is why the marker file below exists.
  if (!dir || !root) GTEST_SKIP() << "run by HundredThousandAccounts in a second process";
  auto disk = rawdb::NewLevelDBDatabase(dir, 16, 16, "", true);
  ASSERT_TRUE(disk.ok()) << disk.error().text();
  auto db = NewDatabase(*disk);
  auto st = StateTrie::NewStateTrie(StateTrieID(common::HexToHash(root)), db.get());
  ASSERT_TRUE(st.ok()) << st.error().text();
  for (int i = 0; i < kAccounts; ++i) {
    auto acc = (*st)->TryGetAccount(addressOf(i));
    // A failed lookup and an absent account are separate results, so both are checked before the
    // nonce is read.
    ASSERT_TRUE(acc.ok()) << i << ": " << acc.error().text();
    ASSERT_TRUE(acc->has_value()) << i;
    ASSERT_EQ((*acc)->Nonce, static_cast<uint64_t>(i));
  }
  EXPECT_EQ((*st)->HashRoot(), common::HexToHash(root));
  EXPECT_FALSE((*disk)->Close());
  // A failed ASSERT has already returned before this line and a failed EXPECT is caught by
  // HasFailure, so the marker means that the whole read-back passed.
  if (!::testing::Test::HasFailure()) std::ofstream(std::filesystem::path(dir) / "reopen-ok") << "ok";
}

TEST(LevelDBCommit, HundredThousandAccounts) {
  // Keeps the second process, which inherits the variable, from writing and forking again.
  if (std::getenv(kDirEnv)) GTEST_SKIP();
  auto dir = std::filesystem::temp_directory_path() / ("trie-100k-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Declared outside the block because it must outlive the trie and databases, which are destroyed
  // before the fork.
  Hash root;
  {
    auto disk = rawdb::NewLevelDBDatabase(dir.string(), 64, 64, "", false);
    ASSERT_TRUE(disk.ok()) << disk.error().text();
    auto db = NewDatabase(*disk);
    auto st = StateTrie::NewStateTrie(ID{}, db.get()).value();
    for (int i = 0; i < kAccounts; ++i) ASSERT_FALSE(st->TryUpdateAccount(addressOf(i), accountOf(i)));
    auto c = st->Commit(true);
    ASSERT_TRUE(c.ok());
    root = c->root;
    // The trie's commit hands over a node set; Update gives it to the node database and Commit
    // then writes it out, after which no node may remain in memory.
    ASSERT_FALSE(db->Update(*NewWithNodeSet(c->nodes)));
    ASSERT_FALSE(db->Commit(root, false));
    EXPECT_TRUE(db->Nodes().empty());
    // LevelDB lets one process at a time hold a folder, so it must be closed before the second
    // process opens it.
    ASSERT_FALSE((*disk)->Close());
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv(kDirEnv, dir.c_str(), 1);
    ::setenv(kRootEnv, root.Hex().c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=LevelDBCommit.ReopenedProcessReadsEveryAccount",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The marker is looked up before the folder is removed, and the status checks come after, so a
  // failed read-back still leaves no folder behind.
  bool readBack = std::filesystem::exists(dir / "reopen-ok");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 127 if execl fails, so that case fails here too.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(readBack);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
