/*
 * Checks the texts String builds from single, combined and unregistered flags, and that a
 * conflicting registration is reported while the first text stays.
 */
#include "ledger/rsresult/rsresult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/assert/assertspy_test.h"

namespace qc::ledger::rsresult {
namespace {

TEST(RSResult, Texts) {
  struct Case {
    Result r;
    const char* want;
  } cases[] = {
      {WRITE_RS_OK, "OK"},
      {WRITE_RS_UPDATED, "UPDATED"},
      {Result(256 + 1024), "WARNING_RECV_HASH_MISMATCH | WARNING_EXPRESS_TX_REF_HASH_MISMATCH"},
      {WRITE_RS_WARNING_VM_PREVIEW_HASH_MISMATCH, "WRITE_RS_WARNING_VM_PREVIEW_HASH_MISMATCH"},
      {WRITE_RS_ERROR_ACCT_HASH_MISMATCH, "ERROR_STATE_HASH_MISMATCH"},
      {WRITE_RS_ERROR_INVALID_ACCT_SNAPSHOT, "ERROR_INVALID_SNAPSHOT"},
      {WRITE_RS_CRITICAL_ERROR_ROLLBACK | WRITE_RS_ERROR, "ERROR | CRITICAL_ERROR_ROLLBACK"},
      {WRITE_RS_ERROR_END, ""},  // above every registered code: no text
      {WRITE_RS_ERROR_END | WRITE_RS_UPDATED, "UPDATED"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.String(), c.want) << c.r.v;
  // The end marker 524288 is not registered, so the maximum is the rollback code.
  EXPECT_EQ(MaxValue(), 262144u);
}

TEST(RSResult, ConflictKeepsFirstText) {
  std::vector<std::string> seen;
  {
    // The spy lives only in this block, so its messages are copied to seen for the checks after
    // it.
    util::assert::testing::AssertSpy spy;
    WRITE_RS_UPDATED.Register("UPDATED");  // the same text again: fine
    EXPECT_TRUE(spy.messages.empty());
    WRITE_RS_UPDATED.Register("SOMETHING_ELSE");
    seen = spy.messages;
  }
  // Must be an ASSERT, as the next line indexes seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("RSresult conflict!"), std::string::npos);
  EXPECT_EQ(WRITE_RS_UPDATED.String(), "UPDATED");
}

}  // namespace
}  // namespace qc::ledger::rsresult
