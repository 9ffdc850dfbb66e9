/*
 * Checks the size of the error table, known and unknown texts, success, and the way back from
 * number to text.
 */
#include "network/peerxnet/pxerrors/pxerrors.h"

#include <gtest/gtest.h>

namespace qc::network::peerxnet::pxerrors {
namespace {

TEST(Pxerrors, ErrorNumbers) {
  EXPECT_EQ(ERRMSG().Num.size(), 16u);
  EXPECT_EQ(Number(New("id is empty")), 12);
  EXPECT_EQ(Number(New("unknown message event")), 0);  // not answered
  EXPECT_EQ(Number(New("fail to zip")), 0);
  // Success gives 0 as well, so 0 alone does not tell success from an unlisted text.
  EXPECT_EQ(Number(Error{}), 0);
  EXPECT_EQ(Number(ErrLAN), 7);
  EXPECT_EQ(Number(ErrInvalid), 3);
  EXPECT_EQ(ERRMSG().String(16), "unknown event");
}

}  // namespace
}  // namespace qc::network::peerxnet::pxerrors
