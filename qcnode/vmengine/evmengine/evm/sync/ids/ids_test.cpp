/*
 * Checks the text and JSON forms of the identifiers by round trip, what a failed parse leaves in
 * the target, and the hashing of prefixes.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/sync/ids/ids.h"
#include "vmengine/evmengine/evm/sync/utils/hashing/hashing.h"

namespace qc::vmengine::evmengine::evm::sync::ids {
namespace {

TEST(ID, JsonForms) {
  ID id{};
  // Distinct bytes 1 to 32 expose any reordering in the round trip.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i + 1);
  ID back{};
  ASSERT_FALSE(back.UnmarshalJSON(id.MarshalJSON()));
  EXPECT_EQ(back, id);
  ID kept = id;
  EXPECT_FALSE(kept.UnmarshalJSON("null"));
  EXPECT_EQ(kept, id);
  // The text without quotes is refused before anything is written, so kept stays unchanged.
  EXPECT_EQ(kept.UnmarshalJSON(id.String()).text(), "first and last characters should be quotes");
  EXPECT_EQ(kept, id);
  EXPECT_EQ(id.Hex().size(), 64u);
  EXPECT_EQ(id.Bit(0), 1);  // byte 0 is 0x01
  EXPECT_EQ(id.Bit(9), 1);  // byte 1 is 0x02
  EXPECT_EQ(id.Bit(8), 0);
}

TEST(ID, PrefixHashesPrefixesThenId) {
  ID id{};
  id.fill(0x33);
  // With no prefixes the hash input is the id alone.
  ID none = id.Prefix({});
  auto want = utils::hashing::ComputeHash256Array(std::vector<uint8_t>(id.begin(), id.end()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), none.begin()));
  uint64_t p[] = {1};
  EXPECT_NE(id.Prefix(p), none);
}

TEST(NodeID, TextAndJson) {
  NodeID n{};
  n.fill(0x21);
  const std::string text = n.String();
  EXPECT_EQ(text.rfind("NodeID-", 0), 0u);
  EXPECT_EQ(NodeIDFromString(text).value(), n);
  NodeID back{};
  ASSERT_FALSE(back.UnmarshalJSON(n.MarshalJSON()));
  EXPECT_EQ(back, n);
  NodeID z = n;
  // substr(7) drops "NodeID-", so only the prefix is wrong.
  auto err = z.UnmarshalJSON("\"Other-" + text.substr(7) + "\"");
  EXPECT_EQ(err.text(), "ID: Other-" + text.substr(7) + " is missing the prefix: NodeID-");
  EXPECT_EQ(z, EmptyNodeID);
  // With its quotes the input has 7 characters, so the length check answers first.
  EXPECT_EQ(z.UnmarshalJSON("\"short\"").text(), "expected NodeID length to be > 9");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::ids
