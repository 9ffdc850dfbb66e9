/*
 * Checks the shared error table, errors with a text of their own, codes outside the table, and
 * Result. Plain numbers stand beside the named constants, so a code that moves in the list fails
 * here.
 */
#include "util/cerrors/cerrors.h"

#include <gtest/gtest.h>

namespace qc::util::cerrors {
namespace {

TEST(Cerrors, SharedValuesCarryCodeAndText) {
  const Error& a = New(E_DB_NotFound);
  EXPECT_TRUE(a);
  EXPECT_EQ(ErrCode(a), 10);
  EXPECT_EQ(a.text(), "not found in db");
  EXPECT_TRUE(Error::Same(a, New(10)));
  EXPECT_EQ(New(0).text(), "no error");
  EXPECT_EQ(New(29).text(), "invalid tx");
  EXPECT_EQ(New(76).text(), "unknown tx type");
  EXPECT_EQ(New(E_WrongSyncRound).text(), "wrong sync round");
  EXPECT_EQ(getDesc(77), "nkey verify error");
  for (int i = 0; i < End; ++i) {
    EXPECT_EQ(ErrCode(New(i)), i);
    EXPECT_FALSE(getDesc(i).empty()) << i;
  }
}

TEST(Cerrors, FormattedAndPlainErrors) {
  Error e = Newf(E_VerifyError, "%s (%s)", "invalid signature", "pkey is nil");
  EXPECT_EQ(ErrCode(e), 77);
  EXPECT_EQ(e.text(), "invalid signature (pkey is nil)");
  // Newf allocates a value of its own, and Same compares the pointers, not code and text.
  EXPECT_FALSE(Error::Same(e, New(77)));

  EXPECT_EQ(ErrCode(Error::Text("removed connection")), -1);
  EXPECT_EQ(ErrCode(Error()), -1);
  EXPECT_FALSE(Error());
}

TEST(Cerrors, OutOfTableCodeIsStillAFailure) {
  // 86 equals End, the first number past the table; New then returns an error with code
  // E_InternalError.
  EXPECT_TRUE(New(86));
  EXPECT_TRUE(New(-1));
  EXPECT_EQ(getDesc(86), "");
}

TEST(Result, CarriesValueOrError) {
  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> f = New(E_NoAccount);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(ErrCode(f.error()), E_NoAccount);
  EXPECT_EQ(f.value_or(9), 9);
}

}  // namespace
}  // namespace qc::util::cerrors
