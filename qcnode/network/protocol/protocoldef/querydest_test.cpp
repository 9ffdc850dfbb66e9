/*
 * Checks that query session ids skip zero and that a destination built without a facade returns an
 * error from its sends.
 */
#include <gtest/gtest.h>

#include "network/protocol/protocoldef/querydest.h"

namespace qc::network::protocol::protocoldef {
namespace {

TEST(QuerySessionId, NeverZero) {
  struct Row {
    int64_t before;
    int64_t want;
  };
  // After -1 comes 0, which is skipped, so 1 is expected; INT64_MAX wraps round to INT64_MIN.
  const Row rows[] = {{0, 1}, {41, 42}, {-1, 1}, {-2, -1}, {INT64_MAX, INT64_MIN}};
  const int64_t saved = g_qid.load();
  for (const Row& r : rows) {
    g_qid.store(r.before);
    EXPECT_EQ(NewQuerySessionId(), r.want) << r.before;
    EXPECT_EQ(g_qid.load(), r.want);
  }
  g_qid.store(saved);
}

TEST(QueryDest, NoFacadeFails) {
  QueryDest d;
  network::MarshalWrapper w(types::Bytes{1});
  EXPECT_TRUE(d.SendQuery(700, &w, nullptr, nullptr));
  EXPECT_TRUE(d.SendAnswer(ReplyKey{}, &w));
}

}  // namespace
}  // namespace qc::network::protocol::protocoldef
