/*
 * Checks the chain configuration through its public interface: fork tests at their boundaries, the
 * flags of GetRules, fork order, compatibility of two configurations, the printed description and
 * the JSON form. The cases start from an empty configuration or from a copy of a named one and
 * change a few fields, so the shared constants stay untouched. Several checks compare whole
 * messages, so a change of wording in the configuration code has to be made here too.
 */
#include "vmengine/evmengine/evm/params/config.h"

#include <gtest/gtest.h>

namespace params = qc::vmengine::evmengine::evm::params;
using params::BigInt;
using params::ChainConfig;
using params::OptBig;

TEST(Params, ForkTests) {
  ChainConfig c;
  c.ConstantinopleBlock = BigInt(5);
  // With PetersburgBlock unset the answer comes from Constantinople at 5, so block 4 is out and
  // block 5 is in. Setting it to 7 below must switch this fallback off.
  EXPECT_FALSE(c.IsPetersburg(BigInt(4)));
  EXPECT_TRUE(c.IsPetersburg(BigInt(5)));
  c.PetersburgBlock = BigInt(7);
  EXPECT_FALSE(c.IsPetersburg(BigInt(5)));
  c.HomesteadBlock = BigInt(0);
  // A missing block number gives false even for a fork at block 0.
  EXPECT_FALSE(c.IsHomestead(std::nullopt));
  EXPECT_FALSE(c.IsBerlin(BigInt(100)));
  c.ShanghaiTime = 100;
  EXPECT_FALSE(c.IsShanghai(99));
  EXPECT_TRUE(c.IsShanghai(100));
  ChainConfig ttd;
  ttd.TerminalTotalDifficulty = BigInt(10);
  // The pair 9 and 10 crosses the threshold of 10; in the next pair the parent has already reached
  // it.
  EXPECT_TRUE(ttd.IsTerminalPoWBlock(BigInt(9), BigInt(10)));
  EXPECT_FALSE(ttd.IsTerminalPoWBlock(BigInt(10), BigInt(11)));
}

TEST(Params, Rules) {
  // An unset chain ID becomes 0 in Rules, so readers of Rules need no check for an absent value.
  EXPECT_EQ(ChainConfig{}.GetRules(BigInt(0), false, 0).ChainID, 0);
  auto r1 = params::MainnetChainConfig.GetRules(BigInt(1), true, 0);
  EXPECT_FALSE(r1.IsHomestead || r1.IsEIP150 || r1.IsByzantium || r1.IsBerlin || r1.IsLondon || r1.IsPetersburg);
  // The merge flag follows the argument and not the block number: block 1 lies before Homestead,
  // yet IsMerge is set.
  EXPECT_TRUE(r1.IsMerge);
  // 1150000 is the Homestead block itself, which pins the inclusive comparison.
  EXPECT_TRUE(params::MainnetChainConfig.GetRules(BigInt(1150000), false, 0).IsHomestead);
  const auto& t = params::TestRules;
  EXPECT_EQ(t.ChainID, 1);
  EXPECT_TRUE(t.IsHomestead && t.IsEIP150 && t.IsEIP155 && t.IsEIP158 && t.IsByzantium && t.IsConstantinople &&
              t.IsPetersburg && t.IsIstanbul && t.IsBerlin && t.IsLondon);
  EXPECT_FALSE(t.IsMerge || t.IsShanghai || t.isCancun || t.isPrague);
}

TEST(Params, ForkOrder) {
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the order was
  // accepted.
  for (const ChainConfig* c : {&params::MainnetChainConfig, &params::RopstenChainConfig, &params::SepoliaChainConfig,
                               &params::RinkebyChainConfig, &params::GoerliChainConfig, &params::TestChainConfig})
    EXPECT_FALSE(c->CheckConfigForkOrder()) << c->CheckConfigForkOrder().text();
  ChainConfig a;
  a.EIP150Block = BigInt(0);
  // A later fork may not be set while an earlier required one is unset, even when it starts at
  // block 0.
  EXPECT_EQ(a.CheckConfigForkOrder().text(),
            "unsupported fork ordering: homesteadBlock not enabled, but eip150Block enabled at block 0");
  ChainConfig b = params::TestChainConfig;
  b.ByzantiumBlock = BigInt(10);
  b.ConstantinopleBlock = BigInt(5);
  EXPECT_EQ(b.CheckConfigForkOrder().text(),
            "unsupported fork ordering: byzantiumBlock enabled at block 10, but constantinopleBlock enabled at block 5");
  ChainConfig s = params::TestChainConfig;
  s.ShanghaiTime = 10;
  EXPECT_FALSE(s.CheckConfigForkOrder());
  // Timestamp forks are ordered among themselves as well: Cancun at 5 would come before Shanghai
  // at 10.
  s.CancunTime = 5;
  EXPECT_EQ(s.CheckConfigForkOrder().text(),
            "unsupported fork ordering: shanghaiTime enabled at timestamp 10, but cancunTime enabled at timestamp 5");
}

TEST(Params, Compatibility) {
  ChainConfig stored = params::TestChainConfig, next = params::TestChainConfig;
  stored.BerlinBlock = BigInt(100);
  stored.LondonBlock = BigInt(300);
  // These two move along with London, so that neither is left at a block before it.
  stored.ArrowGlacierBlock = stored.GrayGlacierBlock = BigInt(300);
  next = stored;
  next.BerlinBlock = BigInt(200);
  // Height 150 lies past the stored Berlin block 100 but before the new one at 200, so blocks from
  // 100 on were run under rules the new configuration denies them.
  auto e = stored.CheckCompatible(next, 150, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->What, "Berlin fork block");
  EXPECT_EQ(e->RewindToBlock, 99u);
  EXPECT_EQ(e->Error(), "mismatching Berlin fork block in database (have block 100, want block 200, rewindto block 99)");
  // At height 50 neither Berlin block has been reached, so the fork can still be moved.
  EXPECT_FALSE(stored.CheckCompatible(next, 50, 0).has_value());

  ChainConfig t1 = params::TestChainConfig, t2 = params::TestChainConfig;
  t1.ShanghaiTime = 0;
  t2.ShanghaiTime = 10;
  // Head time 20 is past both Shanghai times, yet the blocks between 0 and 10 would fall under
  // different rules, so the change is refused.
  auto te = t1.CheckCompatible(t2, 0, 20);
  ASSERT_TRUE(te.has_value());
  EXPECT_EQ(te->RewindToTime, 0u);
  EXPECT_EQ(te->What, "Shanghai fork timestamp");

  ChainConfig c1 = params::TestChainConfig, c2 = params::TestChainConfig;
  // The fork blocks stay equal, so the chain ID is the one difference the check can report.
  c2.ChainID = BigInt(2);
  auto ce = c1.CheckCompatible(c2, 5, 0);
  ASSERT_TRUE(ce.has_value());
  EXPECT_EQ(ce->What, "EIP158 chain ID");
}

TEST(Params, Description) {
  std::string d = params::MainnetChainConfig.Description();
  EXPECT_EQ(d.rfind("Chain ID:  1 (mainnet)\n", 0), 0u);
  EXPECT_NE(d.find("Consensus: Beacon (proof-of-stake), merged from Ethash (proof-of-work)\n"), std::string::npos);
  EXPECT_NE(d.find(" - Spurious Dragon/2 (EIP 158): #2675000  ("), std::string::npos);
  EXPECT_NE(d.find(" - DAO Fork:                    #1920000  ("), std::string::npos);
  // The text ends with this heading, so no timestamp fork is listed for the main network. Setting
  // one in that configuration breaks this check.
  EXPECT_EQ(d.substr(d.size() - std::string("Post-Merge hard forks (timestamp based):\n").size()),
            "Post-Merge hard forks (timestamp based):\n");
  // The description shows an unset chain ID as <nil>, whereas GetRules turns it into 0.
  EXPECT_NE(ChainConfig{}.Description().find("Chain ID:  <nil> (unknown)\nConsensus: unknown\n"), std::string::npos);
  EXPECT_NE(params::TestChainConfig.Description().find("The Merge is not yet available for this network!\n"),
            std::string::npos);
  EXPECT_EQ(params::NetworkNames.at("11155111"), "sepolia");
  EXPECT_NE(params::RinkebyChainConfig.MarshalJSON().find("\"clique\":{\"period\":15,\"epoch\":30000}"),
            std::string::npos);
}

TEST(Params, JSONRoundTrip) {
  for (const ChainConfig* c : {&params::MainnetChainConfig, &params::RinkebyChainConfig, &params::SepoliaChainConfig}) {
    ChainConfig back;
    ASSERT_FALSE(back.UnmarshalJSON(c->MarshalJSON())) << back.UnmarshalJSON(c->MarshalJSON()).text();
    // ChainConfig declares no equality operator, so the two are compared by their JSON text.
    EXPECT_EQ(back.MarshalJSON(), c->MarshalJSON());
  }
  ChainConfig m;
  ASSERT_FALSE(m.UnmarshalJSON(params::MainnetChainConfig.MarshalJSON()));
  // This total is larger than a 64-bit integer can hold, so the reader must keep it as a big
  // number.
  EXPECT_EQ(*m.TerminalTotalDifficulty, params::MainnetTerminalTotalDifficulty);
  // EXPECT_TRUE on the Error means the input was refused: in turn a text that is no number, a
  // value of the wrong type, a cut-off object and a negative time for an unsigned field.
  EXPECT_TRUE(m.UnmarshalJSON("{\"chainId\":\"x\"}"));
  EXPECT_TRUE(m.UnmarshalJSON("{\"chainId\":[1]}"));
  EXPECT_TRUE(m.UnmarshalJSON("{"));
  EXPECT_TRUE(m.UnmarshalJSON("{\"shanghaiTime\":-1}"));
}
