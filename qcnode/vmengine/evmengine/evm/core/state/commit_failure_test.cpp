/*
 * Checks how StateDB behaves when the database beneath it fails, using the fault switches of
 * MapDatabase. A failed read must surface at the next commit, and a failed commit must leave
 * enough state behind for a retry to succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using ::testing::HasSubstr;
using testing::addr;
using testing::h;

TEST(CommitFailure, EarlierReadErrorAbortsTheCommit) {
  auto db = std::make_shared<testing::MapDatabase>();
  auto s = StateDB::New(Hash{}, db, nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->SetBalance(addr(1), 5);
  db->faults->failAccount = true;
  (void)(*s)->GetBalance(addr(2));  // a read only
  // The fault is cleared before the commit, so the error reported below can only be the one
  // remembered from the read.
  db->faults->failAccount = false;
  auto r = (*s)->Commit(true);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("commit aborted due to earlier error: getDeleteStateObject ("));
  EXPECT_EQ((*s)->journal->length(), 2);  // nothing was touched
}

TEST(CommitFailure, FailedCommitKeepsCodeForTheNextOne) {
  auto db = std::make_shared<testing::MapDatabase>();
  auto s = StateDB::New(Hash{}, db, nullptr);
  ASSERT_TRUE(s.ok());
  const Bytes code{0x60, 0x01};
  // The four accounts share one code and so one code hash; a single read by hash below checks the
  // stored bytes.
  for (uint8_t i = 1; i <= 4; i++) {
    (*s)->SetCode(addr(i), code);
    (*s)->SetState(addr(i), h(1), h(2));
  }
  db->faults->failCommit = true;
  auto first = (*s)->Commit(true);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "injected commit failure");
  db->faults->failCommit = false;
  auto second = (*s)->Commit(true);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(rawdb::ReadCode(*db->disk, crypto::Keccak256Hash(code)), code);
  // The flag must be down on all four objects, not only on one that shares the code.
  for (uint8_t i = 1; i <= 4; i++) EXPECT_FALSE((*s)->getStateObject(addr(i))->dirtyCode);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state
