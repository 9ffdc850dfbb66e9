/*
 * Checks the settings record and the node indexes against fixed values: the JSON text and its way
 * back, tolerant key matching with strict types, the copy into the switches, and the sharing of
 * records. The switches and indexes are global to the test program, so the switch test puts back
 * values that other tests rely on, while the index entries stay filed.
 */
#include "network/peerxnet/pxconfig/pxconfig.h"

#include <gtest/gtest.h>

#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxenv/pxenv.h"

namespace qc::network::peerxnet::pxconfig {
namespace {

// A record with mostly non-default values, so that a field lost on the way to JSON or to the
// switches shows up in a comparison.
CommonConfig sample() {
  CommonConfig c;
  c.NetworkID = 0x1'0000'EAE3;  // only the low 32 bits reach NETWORK_ID
  c.MinorID = 7;
  c.Bootnode = "1.2.3.4:30803";
  c.PublicPort = 30803;
  c.Delta = {8, 4};
  c.Replacement = 3;
  // The comma and braces sit inside a JSON string and must come through without being taken as
  // structure.
  c.MotherPath = "a,{b}";
  c.Debug = true;
  c.History = false;
  c.Encrypt = true;
  c.Compress = true;
  c.AwsCheap = true;
  return c;
}

TEST(CommonConfig, JsonKeysInFieldOrderAndRoundTrip) {
  const std::string j = sample().ToJSON();
  // An rfind from position 0 that returns 0 means the text starts with this prefix. 4295027427 is
  // 0x10000EAE3, so the JSON keeps the full 64-bit value.
  EXPECT_EQ(j.rfind(R"({"networkid":4295027427,"minorid":7,"bootnode":"1.2.3.4:30803","bootnode6":"")", 0), 0u) << j;
  EXPECT_NE(j.find(R"("delta":{"Intra":8,"Inter":4},"replacement":3,"motherpath":"a,{b}")"), std::string::npos);
  // The last 12 characters are exactly the final key, its value and the closing brace.
  EXPECT_EQ(j.substr(j.size() - 12), R"("shardea":0})");
  CommonConfig back;
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(back.FromJSON(j));
  EXPECT_EQ(back, sample());
}

TEST(CommonConfig, DecodingMatchesKeysWithoutCaseAndChecksTypes) {
  CommonConfig c;
  c.Encrypt = true;
  // One text for several rules: keys in other cases, an integral float, a nested record with one
  // half missing, and an unknown key whose value is not looked at.
  ASSERT_FALSE(c.FromJSON(R"({"NetworkID":60131.0,"BOOTNODE":"x:1","delta":{"intra":2},"unknown":[1],"Compress":true})"));
  EXPECT_EQ(c.NetworkID, 60131);
  EXPECT_EQ(c.Bootnode, "x:1");
  EXPECT_EQ(c.Delta, (DeltaSize{2, 0}));
  EXPECT_TRUE(c.Encrypt);  // kept from the start value
  EXPECT_TRUE(c.Compress);
  const CommonConfig before = c;
  // The first three are no complete JSON object; the others are objects with a known key of the
  // wrong type.
  for (const char* bad : {"[]", "1", "{", R"({"networkid":"1"})", R"({"networkid":1.5})", R"({"debug":1})",
                          R"({"delta":3})", R"({"bootnode":null})"}) {
    EXPECT_EQ(c.FromJSON(bad).text(), "Illigal common config file") << bad;
    // Compared after each attempt, since a partly applied record would also spoil the later ones.
    EXPECT_EQ(c, before) << bad;
  }
}

TEST(CommonConfig, ApplyToEnvSetsTheSwitches) {
  namespace prenv = netsub::prober::prenv;
  namespace pxlog = netsub::prober::utils;
  const auto savedDelta = prenv::Delta;
  const auto savedRep = prenv::Replacement;
  sample().ApplyToEnv();
  EXPECT_EQ(pxenv::NETWORK_ID, 0xEAE3u);
  EXPECT_EQ(pxenv::MINOR_ID, 7u);
  EXPECT_TRUE(pxenv::ENCRYPT_MSG);
  EXPECT_TRUE(pxenv::COMPRESS_MSG);
  EXPECT_TRUE(pxenv::AWS_CHEAP);
  EXPECT_EQ(pxenv::MOTHER_PATH, "a,{b}");
  EXPECT_EQ(prenv::Delta, (prenv::ClosestPeerSize{8, 4}));
  EXPECT_EQ(prenv::Replacement, 3);
  EXPECT_TRUE(pxlog::DEBUG);
  EXPECT_FALSE(pxlog::DEBUG_HISTORY);
  // A default record has Encrypt false while the switch itself starts as true, so this shows that
  // false values are copied too.
  CommonConfig off;
  off.ApplyToEnv();
  EXPECT_FALSE(pxenv::ENCRYPT_MSG);
  // restore the defaults for the other tests of this program
  pxenv::ENCRYPT_MSG = true;
  pxenv::COMPRESS_MSG = false;
  pxenv::AWS_CHEAP = false;
  pxenv::MOTHER_PATH.clear();
  pxenv::NETWORK_ID = 0;
  pxenv::MINOR_ID = 0;
  pxlog::DEBUG = true;
  pxlog::DEBUG_HISTORY = true;
  prenv::Delta = savedDelta;
  prenv::Replacement = savedRep;
}

TEST(NodeConfig, IndexesShareTheRecord) {
  auto cfg = std::make_shared<NodeConfig>();
  cfg->Num = 3;
  cfg->NodeID[0] = 9;
  cfg->ShardID = 1;
  SetNodeConfig(cfg);
  EXPECT_EQ(GetNodeConfigById(cfg->NodeID), cfg);
  EXPECT_EQ(GetNodeConfigByNo(3), cfg);
  ASSERT_FALSE(SetShardById(5, cfg->NodeID));
  EXPECT_EQ(GetNodeConfigByNo(3)->ShardID, 5);
  // An id with no record yet: setting its shard must fail and must not create an entry.
  netsub::nodeid::NodeID other{};
  other[0] = 1;
  EXPECT_EQ(SetShardById(5, other).text(), "No node config");
  EXPECT_EQ(GetNodeConfigById(other), nullptr);
  // Filed under keys that differ from its own Num and NodeID, because the single-index setters use
  // the key they are given.
  auto second = std::make_shared<NodeConfig>();
  SetNodeConfigById(second, other);
  SetNodeConfigByNo(8, second);
  EXPECT_EQ(GetNodeConfigByNo(8), GetNodeConfigById(other));
}

}  // namespace
}  // namespace qc::network::peerxnet::pxconfig
