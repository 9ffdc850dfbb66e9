// Chain configuration of the EVM layer: from which block or time each
// protocol upgrade applies, the per-block fork flags, the checks of fork
// order and of compatibility between a stored and a new configuration, and
// the named configurations built once at start. Configurations are shared
// read-only after start; every operation writes only into what it returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::evm::params {

using common::BigInt;
using OptBig = std::optional<BigInt>;
using OptTime = std::optional<uint64_t>;

// It has no settings; whether the optional Ethash field of ChainConfig is set is all the
// information it carries.
struct EthashConfig {
  std::string String() const { return "ethash"; }
};
struct CliqueConfig {
  uint64_t Period = 0;
  uint64_t Epoch = 0;
  std::string String() const { return "clique"; }
};

// The fork flags of one block.
struct Rules {
  BigInt ChainID;
  bool IsHomestead = false, IsEIP150 = false, IsEIP155 = false, IsEIP158 = false;
  bool IsByzantium = false, IsConstantinople = false, IsPetersburg = false, IsIstanbul = false;
  bool IsBerlin = false, IsLondon = false;
  bool IsMerge = false, IsShanghai = false, isCancun = false, isPrague = false;
};

// A stored configuration that the new one cannot continue, and how far to rewind.
struct ConfigCompatError {
  // Names the fork or rule that differs and goes into the text of Error(), for example "Berlin
  // fork block".
  std::string What;
  OptBig StoredBlock, NewBlock;
  OptTime StoredTime, NewTime;
  // For a fork stored at block 100 and moved to 200, the target is 99, the last block on which
  // both configurations agree.
  uint64_t RewindToBlock = 0;
  // A fork stored at time 0 has no earlier moment to return to, so the value is 0 there and does
  // not wrap around.
  uint64_t RewindToTime = 0;
  std::string Error() const;
};

// An unset fork field means the fork is not scheduled, which differs from 0, a fork active from
// the first block. Code that copies or edits a configuration must keep the two apart.
struct ChainConfig {
  OptBig ChainID;
  OptBig HomesteadBlock;
  OptBig DAOForkBlock;
  bool DAOForkSupport = false;
  OptBig EIP150Block;
  common::Hash EIP150Hash{};
  OptBig EIP155Block;
  OptBig EIP158Block;
  OptBig ByzantiumBlock;
  OptBig ConstantinopleBlock;
  OptBig PetersburgBlock;
  OptBig IstanbulBlock;
  // Rules has no flag for this fork, nor for Arrow Glacier and Gray Glacier, so code that works
  // from Rules alone cannot see them.
  OptBig MuirGlacierBlock;
  OptBig BerlinBlock;
  OptBig LondonBlock;
  OptBig ArrowGlacierBlock;
  OptBig GrayGlacierBlock;
  OptBig MergeNetsplitBlock;
  // From here on forks are placed by block timestamp and not by number, so these fields must be
  // compared through isTimestampForked.
  OptTime ShanghaiTime;
  OptTime CancunTime;
  OptTime PragueTime;
  OptBig TerminalTotalDifficulty;
  bool TerminalTotalDifficultyPassed = false;
  std::optional<EthashConfig> Ethash;
  std::optional<CliqueConfig> Clique;

  bool IsHomestead(const OptBig& num) const { return isBlockForked(HomesteadBlock, num); }
  bool IsDAOFork(const OptBig& num) const { return isBlockForked(DAOForkBlock, num); }
  bool IsEIP150(const OptBig& num) const { return isBlockForked(EIP150Block, num); }
  bool IsEIP155(const OptBig& num) const { return isBlockForked(EIP155Block, num); }
  bool IsEIP158(const OptBig& num) const { return isBlockForked(EIP158Block, num); }
  bool IsByzantium(const OptBig& num) const { return isBlockForked(ByzantiumBlock, num); }
  bool IsConstantinople(const OptBig& num) const { return isBlockForked(ConstantinopleBlock, num); }
  bool IsMuirGlacier(const OptBig& num) const { return isBlockForked(MuirGlacierBlock, num); }
  // An unset PetersburgBlock means Petersburg starts together with Constantinople. With
  // Constantinople at 5 and Petersburg unset, block 5 is Petersburg; with Petersburg at 7, block 5
  // is not.
  bool IsPetersburg(const OptBig& num) const {
    return isBlockForked(PetersburgBlock, num) || (!PetersburgBlock && isBlockForked(ConstantinopleBlock, num));
  }
  bool IsIstanbul(const OptBig& num) const { return isBlockForked(IstanbulBlock, num); }
  bool IsBerlin(const OptBig& num) const { return isBlockForked(BerlinBlock, num); }
  bool IsLondon(const OptBig& num) const { return isBlockForked(LondonBlock, num); }
  bool IsArrowGlacier(const OptBig& num) const { return isBlockForked(ArrowGlacierBlock, num); }
  bool IsGrayGlacier(const OptBig& num) const { return isBlockForked(GrayGlacierBlock, num); }
  bool IsShanghai(uint64_t time) const { return isTimestampForked(ShanghaiTime, time); }
  bool IsCancun(uint64_t time) const { return isTimestampForked(CancunTime, time); }
  bool IsPrague(uint64_t time) const { return isTimestampForked(PragueTime, time); }
  // True for the block that crosses the threshold, whose parent is still below it. With a
  // threshold of 10, totals 9 then 10 give true, while 10 then 11 give false because the parent
  // had already reached it. Without a threshold the result is false.
  bool IsTerminalPoWBlock(const BigInt& parentTotalDiff, const BigInt& totalDiff) const {
    return TerminalTotalDifficulty && parentTotalDiff < *TerminalTotalDifficulty &&
           totalDiff >= *TerminalTotalDifficulty;
  }

  Rules GetRules(const OptBig& num, bool isMerge, uint64_t timestamp) const;
  // The returned Error tests false when the order is valid. Otherwise its text names the two forks
  // that conflict.
  Error CheckConfigForkOrder() const;
  // Call it on the stored configuration and pass the new one, with the height and time of the
  // current head. An empty result means the node can continue: moving Berlin from 100 to 200 is
  // accepted at height 50 but refused at height 150.
  std::optional<ConfigCompatError> CheckCompatible(const ChainConfig& newcfg, uint64_t height, uint64_t time) const;
  std::string Description() const;
  // Under EIP-1559 the base fee moves by at most one part in 8, or 12.5 percent, from one block to
  // the next.
  uint64_t BaseFeeChangeDenominator() const { return 8; }
  // The gas target is the gas limit divided by this, so a limit of 30000000 gives a target of
  // 15000000.
  uint64_t ElasticityMultiplier() const { return 2; }
  // The JSON form (numbers as JSON numbers, absent keys left out).
  std::string MarshalJSON() const;
  // Reads the JSON form; absent keys leave their fields unchanged.
  Error UnmarshalJSON(std::string_view input);

  // The fork block itself counts as forked. An unset fork or an unset head gives false, so a
  // caller without a block number gets the rules from before the fork.
  static bool isBlockForked(const OptBig& s, const OptBig& head) { return s && head && *s <= *head; }
  static bool isTimestampForked(const OptTime& s, uint64_t head) { return s && *s <= head; }

 private:
  std::optional<ConfigCompatError> checkCompatible(const ChainConfig& newcfg, const BigInt& headNumber,
                                                   uint64_t headTimestamp) const;
};

extern const BigInt MainnetTerminalTotalDifficulty;
extern const common::Hash MainnetGenesisHash, RopstenGenesisHash, SepoliaGenesisHash, RinkebyGenesisHash,
    GoerliGenesisHash;
// C++ fixes no order for dynamic initialization across translation units, so a static initializer
// elsewhere must not read these.
extern const ChainConfig MainnetChainConfig, RopstenChainConfig, SepoliaChainConfig, RinkebyChainConfig,
    GoerliChainConfig, TestChainConfig;
extern const Rules TestRules;
// The key is the chain ID in decimal text, such as "11155111" for sepolia.
extern const std::map<std::string, std::string> NetworkNames;

// Proof-of-work values of the public networks.
extern const std::vector<uint8_t> DAOForkBlockExtra;
// Counted from the fork block: with the DAO fork at 1920000 it covers blocks 1920000 to 1920009.
inline constexpr uint64_t DAOForkExtraRange = 10;
extern const common::Address DAORefundContract;
// Difficulty moves in steps of the parent's difficulty divided by this; at 131072 one step is 64.
inline constexpr uint64_t DifficultyBoundDivisor = 2048;
inline constexpr uint64_t GenesisDifficulty = 131072;
inline constexpr uint64_t MinimumDifficulty = 131072;
inline constexpr uint64_t DurationLimit = 13;

}  // namespace qc::vmengine::evmengine::evm::params
