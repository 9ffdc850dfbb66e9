/*
 * Holds the fork schedules of several Ethereum networks and the operations on them. A schedule
 * gives each fork an optional block or timestamp, where unset means not scheduled; GetRules turns
 * it into flags for one block. CheckConfigForkOrder tests a single schedule, while CheckCompatible
 * compares a stored one with a new one and finds how far the chain must be rewound. The JSON
 * reader first flattens its input into a map of texts and then fills the fields from it. The
 * network constants at the end are built once at program start, in the order written.
 */
#include "vmengine/evmengine/evm/params/config.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::params {

namespace {
using util::strfmt::Sprintf;

OptBig B(long v) { return BigInt(v); }

// The text for an unset value is part of both the error messages and the Description banner.
std::string bigText(const OptBig& b) { return b ? b->get_str(10) : "<nil>"; }

// "%-8v" of an optional block.
std::string padLeft(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

common::Hash hashOf(const char* hex) { return common::HexToHash(hex); }

// Two unset blocks are equal, but an unset block differs from every set one, including block 0.
bool configBlockEqual(const OptBig& x, const OptBig& y) {
  if (!x && !y) return true;
  if (!x || !y) return false;
  return *x == *y;
}
// A changed fork block matters only once isBlockForked holds at head for the old or the new value.
// If it holds for neither, the two schedules may differ without an error.
bool isForkBlockIncompatible(const OptBig& s1, const OptBig& s2, const BigInt& head) {
  return (ChainConfig::isBlockForked(s1, head) || ChainConfig::isBlockForked(s2, head)) && !configBlockEqual(s1, s2);
}
bool configTimestampEqual(const OptTime& x, const OptTime& y) {
  if (!x && !y) return true;
  if (!x || !y) return false;
  return *x == *y;
}
// The same rule as for blocks, with head being the time of the head block.
bool isForkTimestampIncompatible(const OptTime& s1, const OptTime& s2, uint64_t head) {
  return (ChainConfig::isTimestampForked(s1, head) || ChainConfig::isTimestampForked(s2, head)) &&
         !configTimestampEqual(s1, s2);
}

// Rewinds to just before the earlier of the two blocks, since the schedules part there. Stored 100
// and new 200 give 99; an unset side is ignored, so unset and 30 give 29.
ConfigCompatError newBlockCompatError(const std::string& what, const OptBig& storedblock, const OptBig& newblock) {
  OptBig rew;
  if (!storedblock) {
    rew = newblock;
  } else if (!newblock || *storedblock < *newblock) {
    rew = storedblock;
  } else {
    rew = newblock;
  }
  ConfigCompatError e;
  e.What = what;
  e.StoredBlock = storedblock;
  e.NewBlock = newblock;
  // Block 0 has no predecessor, so RewindToBlock then keeps its default. The same happens when
  // both blocks are unset.
  if (rew && *rew > 0) e.RewindToBlock = common::math::BigLow64(*rew - 1);
  return e;
}

ConfigCompatError newTimestampCompatError(const std::string& what, const OptTime& storedtime, const OptTime& newtime) {
  OptTime rew;
  if (!storedtime) {
    rew = newtime;
  } else if (!newtime || *storedtime < *newtime) {
    rew = storedtime;
  } else {
    rew = newtime;
  }
  ConfigCompatError e;
  e.What = what;
  e.StoredTime = storedtime;
  e.NewTime = newtime;
  // The subtraction is unsigned, so a time of 0 must not reach it or the result would wrap to the
  // largest value.
  if (rew && *rew > 0) e.RewindToTime = *rew - 1;
  return e;
}
}  // namespace

// One set block is enough to choose the block wording. Otherwise the timestamp wording is used,
// where an unset time prints as 0, unlike an unset block, which prints as <nil>.
std::string ConfigCompatError::Error() const {
  if (StoredBlock || NewBlock)
    return Sprintf("mismatching %s in database (have block %s, want block %s, rewindto block %d)", What,
                   bigText(StoredBlock), bigText(NewBlock), RewindToBlock);
  return Sprintf("mismatching %s in database (have timestamp %d, want timestamp %d, rewindto timestamp %d)", What,
                 StoredTime.value_or(0), NewTime.value_or(0), RewindToTime);
}

// Block-based forks are decided from num and the last three from timestamp alone. The merge flag
// is passed through as the caller gives it; it is neither derived from the configuration nor used
// to hold back Shanghai and later forks.
Rules ChainConfig::GetRules(const OptBig& num, bool isMerge, uint64_t timestamp) const {
  Rules r;
  // Rules always carries a number, so an unset chain ID becomes 0.
  r.ChainID = ChainID ? *ChainID : BigInt(0);
  r.IsHomestead = IsHomestead(num);
  r.IsEIP150 = IsEIP150(num);
  r.IsEIP155 = IsEIP155(num);
  r.IsEIP158 = IsEIP158(num);
  r.IsByzantium = IsByzantium(num);
  r.IsConstantinople = IsConstantinople(num);
  r.IsPetersburg = IsPetersburg(num);
  r.IsIstanbul = IsIstanbul(num);
  r.IsBerlin = IsBerlin(num);
  r.IsLondon = IsLondon(num);
  r.IsMerge = isMerge;
  r.IsShanghai = IsShanghai(timestamp);
  r.isCancun = IsCancun(timestamp);
  r.isPrague = IsPrague(timestamp);
  return r;
}

// Walks the forks in their required order and compares each with the last one that counts. A
// required fork left unset forbids any later fork, and set forks of the same kind must not go
// backwards. Equal values pass, as with Constantinople and Petersburg, both at 7280000 on mainnet.
Error ChainConfig::CheckConfigForkOrder() const {
  struct fork {
    const char* name;
    const OptBig* block;
    const OptTime* timestamp;
    bool optional;
  };
  // The order of this table is the order being enforced, so a new fork must go in at its place.
  // Each entry points to a block or a timestamp, with the other pointer null.
  const fork forks[] = {
      {"homesteadBlock", &HomesteadBlock, nullptr, false},
      {"daoForkBlock", &DAOForkBlock, nullptr, true},
      {"eip150Block", &EIP150Block, nullptr, false},
      {"eip155Block", &EIP155Block, nullptr, false},
      {"eip158Block", &EIP158Block, nullptr, false},
      {"byzantiumBlock", &ByzantiumBlock, nullptr, false},
      {"constantinopleBlock", &ConstantinopleBlock, nullptr, false},
      {"petersburgBlock", &PetersburgBlock, nullptr, false},
      {"istanbulBlock", &IstanbulBlock, nullptr, false},
      {"muirGlacierBlock", &MuirGlacierBlock, nullptr, true},
      {"berlinBlock", &BerlinBlock, nullptr, false},
      {"londonBlock", &LondonBlock, nullptr, false},
      {"arrowGlacierBlock", &ArrowGlacierBlock, nullptr, true},
      {"grayGlacierBlock", &GrayGlacierBlock, nullptr, true},
      {"mergeNetsplitBlock", &MergeNetsplitBlock, nullptr, true},
      {"shanghaiTime", nullptr, &ShanghaiTime, false},
      {"cancunTime", nullptr, &CancunTime, true},
      {"pragueTime", nullptr, &PragueTime, true},
  };
  const fork* last = nullptr;
  for (const auto& cur : forks) {
    bool curHasBlock = cur.block && cur.block->has_value();
    bool curHasTime = cur.timestamp && cur.timestamp->has_value();
    if (last) {
      bool lastHasBlock = last->block && last->block->has_value();
      bool lastHasTime = last->timestamp && last->timestamp->has_value();
      // The previous fork that counts is unset, so this one may not be set. If both are unset, the
      // walk simply goes on.
      if (!lastHasBlock && !lastHasTime) {
        if (curHasBlock)
          return Error::Text(Sprintf("unsupported fork ordering: %v not enabled, but %v enabled at block %v", last->name,
                                     cur.name, (*cur.block)->get_str(10)));
        if (curHasTime)
          return Error::Text(Sprintf("unsupported fork ordering: %v not enabled, but %v enabled at timestamp %v",
                                     last->name, cur.name, **cur.timestamp));
      } else {
        // Blocks are compared only with blocks and times only with times. Going from London's
        // block to Shanghai's timestamp therefore needs both to be set, but their numbers are not
        // compared.
        if (lastHasBlock && curHasBlock && **last->block > **cur.block)
          return Error::Text(Sprintf("unsupported fork ordering: %v enabled at block %v, but %v enabled at block %v",
                                     last->name, (*last->block)->get_str(10), cur.name, (*cur.block)->get_str(10)));
        if (lastHasTime && curHasTime && **last->timestamp > **cur.timestamp)
          return Error::Text(
              Sprintf("unsupported fork ordering: %v enabled at timestamp %v, but %v enabled at timestamp %v",
                      last->name, **last->timestamp, cur.name, **cur.timestamp));
      }
    }
    // An unset optional fork is passed over. Without a Muir Glacier block, Berlin is compared with
    // Istanbul instead of being refused.
    if (!cur.optional || curHasBlock || curHasTime) last = &cur;
  }
  return Error();
}

// Repeats the check at each rewind point until nothing more conflicts, because going back past one
// fork can leave an earlier conflict in place. Suppose forks count from their own block on,
// Homestead is stored as 30 and new as 25, EIP150 is stored as 10 and new as 20, and the head is
// 40. The first round gives 24 for Homestead, the second gives 9 for EIP150, the third finds
// nothing, and the error with 9 is returned.
std::optional<ConfigCompatError> ChainConfig::CheckCompatible(const ChainConfig& newcfg, uint64_t height,
                                                              uint64_t time) const {
  BigInt bhead = common::math::BigFromU64(height);
  uint64_t btime = time;
  std::optional<ConfigCompatError> lasterr;
  while (true) {
    auto err = checkCompatible(newcfg, bhead, btime);
    // An error with an unchanged rewind target means no further progress, so the loop must stop.
    // This happens when a fork at block 0 is changed: the target is 0 and stays 0 in the next
    // round.
    if (!err || (lasterr && err->RewindToBlock == lasterr->RewindToBlock &&
                 err->RewindToTime == lasterr->RewindToTime))
      break;
    lasterr = err;
    // Only one of the two positions moves in a round: the time if the error carries a rewind time,
    // otherwise the block.
    if (err->RewindToTime > 0) {
      btime = err->RewindToTime;
    } else {
      bhead = common::math::BigFromU64(err->RewindToBlock);
    }
  }
  return lasterr;
}

// Runs one pass at a fixed head and returns the first conflict in fork order. That conflict need
// not have the lowest rewind point, which is why CheckCompatible calls this repeatedly.
std::optional<ConfigCompatError> ChainConfig::checkCompatible(const ChainConfig& n, const BigInt& head,
                                                              uint64_t headTime) const {
  const ChainConfig& c = *this;
  struct blockCheck {
    const OptBig& s;
    const OptBig& n;
    const char* what;
  };
  auto blockTest = [&](const OptBig& s, const OptBig& nn, const char* what) -> std::optional<ConfigCompatError> {
    if (isForkBlockIncompatible(s, nn, head)) return newBlockCompatError(what, s, nn);
    return std::nullopt;
  };
  if (auto e = blockTest(c.HomesteadBlock, n.HomesteadBlock, "Homestead fork block")) return e;
  if (auto e = blockTest(c.DAOForkBlock, n.DAOForkBlock, "DAO fork block")) return e;
  // The blocks can be equal here while the support flags differ. With both at 1920000 the error
  // then rewinds to 1919999, the last block before the fork.
  if (c.IsDAOFork(head) && c.DAOForkSupport != n.DAOForkSupport)
    return newBlockCompatError("DAO fork support flag", c.DAOForkBlock, n.DAOForkBlock);
  if (auto e = blockTest(c.EIP150Block, n.EIP150Block, "EIP150 fork block")) return e;
  if (auto e = blockTest(c.EIP155Block, n.EIP155Block, "EIP155 fork block")) return e;
  if (auto e = blockTest(c.EIP158Block, n.EIP158Block, "EIP158 fork block")) return e;
  // A different chain ID counts as a conflict only once the stored schedule has reached EIP158. An
  // unset ID differs from a set one.
  if (c.IsEIP158(head) && !configBlockEqual(c.ChainID, n.ChainID))
    return newBlockCompatError("EIP158 chain ID", c.EIP158Block, n.EIP158Block);
  if (auto e = blockTest(c.ByzantiumBlock, n.ByzantiumBlock, "Byzantium fork block")) return e;
  if (auto e = blockTest(c.ConstantinopleBlock, n.ConstantinopleBlock, "Constantinople fork block")) return e;
  // A Petersburg mismatch is accepted if the new Petersburg block equals the stored Constantinople
  // block. A stored schedule with Constantinople at 7280000 and no Petersburg thus accepts a new
  // one with Petersburg at 7280000.
  if (isForkBlockIncompatible(c.PetersburgBlock, n.PetersburgBlock, head)) {
    // Petersburg may have been enabled together with Constantinople.
    if (isForkBlockIncompatible(c.ConstantinopleBlock, n.PetersburgBlock, head))
      return newBlockCompatError("Petersburg fork block", c.PetersburgBlock, n.PetersburgBlock);
  }
  if (auto e = blockTest(c.IstanbulBlock, n.IstanbulBlock, "Istanbul fork block")) return e;
  if (auto e = blockTest(c.MuirGlacierBlock, n.MuirGlacierBlock, "Muir Glacier fork block")) return e;
  if (auto e = blockTest(c.BerlinBlock, n.BerlinBlock, "Berlin fork block")) return e;
  if (auto e = blockTest(c.LondonBlock, n.LondonBlock, "London fork block")) return e;
  if (auto e = blockTest(c.ArrowGlacierBlock, n.ArrowGlacierBlock, "Arrow Glacier fork block")) return e;
  if (auto e = blockTest(c.GrayGlacierBlock, n.GrayGlacierBlock, "Gray Glacier fork block")) return e;
  if (auto e = blockTest(c.MergeNetsplitBlock, n.MergeNetsplitBlock, "Merge netsplit fork block")) return e;
  // From here on the head's time decides, not its block number.
  if (isForkTimestampIncompatible(c.ShanghaiTime, n.ShanghaiTime, headTime))
    return newTimestampCompatError("Shanghai fork timestamp", c.ShanghaiTime, n.ShanghaiTime);
  if (isForkTimestampIncompatible(c.CancunTime, n.CancunTime, headTime))
    return newTimestampCompatError("Cancun fork timestamp", c.CancunTime, n.CancunTime);
  if (isForkTimestampIncompatible(c.PragueTime, n.PragueTime, headTime))
    return newTimestampCompatError("Prague fork timestamp", c.PragueTime, n.PragueTime);
  return std::nullopt;
}

// Builds a multi-line banner for people to read. Some forks are listed only when set, while the
// others always get a line and show <nil> when unset.
std::string ChainConfig::Description() const {
  std::string banner;
  std::string network = "unknown";
  if (ChainID) {
    // The map is keyed by decimal text, so the chain ID is converted the same way. An ID not found
    // there leaves the name as unknown.
    auto it = NetworkNames.find(ChainID->get_str(10));
    if (it != NetworkNames.end()) network = it->second;
  }
  banner += Sprintf("Chain ID:  %v (%s)\n", bigText(ChainID), network);
  const char* engine = nullptr;
  // Ethash wins if both engines are set.
  if (Ethash) {
    engine = "Ethash (proof-of-work)";
  } else if (Clique) {
    engine = "Clique (proof-of-authority)";
  }
  // This test comes first, so a configuration without an engine prints as unknown even if it has a
  // terminal difficulty.
  if (!engine) {
    banner += "Consensus: unknown\n";
  } else if (!TerminalTotalDifficulty) {
    banner += Sprintf("Consensus: %s\n", engine);
  } else if (TerminalTotalDifficultyPassed) {
    banner += Sprintf("Consensus: Beacon (proof-of-stake), merged from %s\n", engine);
  } else {
    banner += Sprintf("Consensus: Beacon (proof-of-stake), merging from %s\n", engine);
  }
  banner += "\n";
  banner += "Pre-Merge hard forks (block based):\n";
  const std::string spec = "https://github.com/ethereum/execution-specs/blob/master/network-upgrades/mainnet-upgrades/";
  // The labels carry their own spacing and the block is filled to 8 columns, which lines up the
  // links. Block 1150000 has seven digits and gets one space; longer numbers are not cut.
  auto line = [&](const char* label, const OptBig& b, const char* file) {
    banner += std::string(label) + padLeft(bigText(b), 8) + " (" + spec + file + ")\n";
  };
  line(" - Homestead:                   #", HomesteadBlock, "homestead.md");
  if (DAOForkBlock) line(" - DAO Fork:                    #", DAOForkBlock, "dao-fork.md");
  line(" - Tangerine Whistle (EIP 150): #", EIP150Block, "tangerine-whistle.md");
  line(" - Spurious Dragon/1 (EIP 155): #", EIP155Block, "spurious-dragon.md");
  line(" - Spurious Dragon/2 (EIP 158): #", EIP158Block, "spurious-dragon.md");
  line(" - Byzantium:                   #", ByzantiumBlock, "byzantium.md");
  line(" - Constantinople:              #", ConstantinopleBlock, "constantinople.md");
  line(" - Petersburg:                  #", PetersburgBlock, "petersburg.md");
  line(" - Istanbul:                    #", IstanbulBlock, "istanbul.md");
  if (MuirGlacierBlock) line(" - Muir Glacier:                #", MuirGlacierBlock, "muir-glacier.md");
  line(" - Berlin:                      #", BerlinBlock, "berlin.md");
  line(" - London:                      #", LondonBlock, "london.md");
  if (ArrowGlacierBlock) line(" - Arrow Glacier:               #", ArrowGlacierBlock, "arrow-glacier.md");
  if (GrayGlacierBlock) line(" - Gray Glacier:                #", GrayGlacierBlock, "gray-glacier.md");
  banner += "\n";
  const std::string mergeSpec = spec + "paris.md";
  if (TerminalTotalDifficulty) {
    banner += "Merge configured:\n";
    banner += " - Hard-fork specification:    " + mergeSpec + "\n";
    banner += Sprintf(" - Network known to be merged: %v\n", TerminalTotalDifficultyPassed);
    banner += Sprintf(" - Total terminal difficulty:  %v\n", TerminalTotalDifficulty->get_str(10));
    if (MergeNetsplitBlock) banner += " - Merge netsplit block:       #" + padLeft(bigText(MergeNetsplitBlock), 8) + "\n";
  } else {
    banner += "The Merge is not yet available for this network!\n";
    banner += " - Hard-fork specification: " + mergeSpec + "\n";
  }
  banner += "\n";
  banner += "Post-Merge hard forks (timestamp based):\n";
  // Times are filled to 10 columns, against 8 for blocks.
  if (ShanghaiTime)
    banner += " - Shanghai:                    @" + padLeft(std::to_string(*ShanghaiTime), 10) + " (" + spec +
              "shanghai.md)\n";
  if (CancunTime) banner += " - Cancun:                      @" + padLeft(std::to_string(*CancunTime), 10) + "\n";
  if (PragueTime) banner += " - Prague:                      @" + padLeft(std::to_string(*PragueTime), 10) + "\n";
  return banner;
}

// Writes the object by hand so that big numbers appear as plain JSON numbers with all their
// digits. The keys must match those UnmarshalJSON looks up.
std::string ChainConfig::MarshalJSON() const {
  std::string out = "{";
  // A comma is needed once anything follows the opening brace. The value goes in as it is, so a
  // string must bring its own quotes, as the EIP150 hash does.
  auto key = [&](const char* k, const std::string& v) {
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(k) + "\":" + v;
  };
  auto big = [&](const char* k, const OptBig& b) {
    if (b && *b != 0) key(k, b->get_str(10));
  };
  auto tm = [&](const char* k, const OptTime& t) {
    if (t && *t != 0) key(k, std::to_string(*t));
  };
  // The chain ID is written even when unset, as null, which readBig turns back into unset.
  key("chainId", ChainID ? ChainID->get_str(10) : "null");
  big("homesteadBlock", HomesteadBlock);
  big("daoForkBlock", DAOForkBlock);
  if (DAOForkSupport) key("daoForkSupport", "true");
  big("eip150Block", EIP150Block);
  key("eip150Hash", "\"" + EIP150Hash.Hex() + "\"");
  big("eip155Block", EIP155Block);
  big("eip158Block", EIP158Block);
  big("byzantiumBlock", ByzantiumBlock);
  big("constantinopleBlock", ConstantinopleBlock);
  big("petersburgBlock", PetersburgBlock);
  big("istanbulBlock", IstanbulBlock);
  big("muirGlacierBlock", MuirGlacierBlock);
  big("berlinBlock", BerlinBlock);
  big("londonBlock", LondonBlock);
  big("arrowGlacierBlock", ArrowGlacierBlock);
  big("grayGlacierBlock", GrayGlacierBlock);
  big("mergeNetsplitBlock", MergeNetsplitBlock);
  tm("shanghaiTime", ShanghaiTime);
  tm("cancunTime", CancunTime);
  tm("pragueTime", PragueTime);
  big("terminalTotalDifficulty", TerminalTotalDifficulty);
  if (TerminalTotalDifficultyPassed) key("terminalTotalDifficultyPassed", "true");
  if (Ethash) key("ethash", "{}");
  if (Clique) key("clique", Sprintf("{\"period\":%d,\"epoch\":%d}", Clique->Period, Clique->Epoch));
  return out + "}";
}

namespace {
// Collects "path -> value text" of a JSON object, keeping big numbers exact.
struct configSax : nlohmann::json_sax<nlohmann::json> {
  std::map<std::string, std::string> values;  // numbers and strings as text; "true"/"false"/"null"
  std::vector<std::string> path;
  std::string cur;
  int depth = 0;
  std::string full() const {
    std::string p;
    for (const auto& s : path) p += s + ".";
    return p + cur;
  }
  // A repeated key keeps its last value. Returning true tells the parser to continue.
  bool put(std::string v) {
    values[full()] = std::move(v);
    return true;
  }
  bool null() override { return put("null"); }
  bool boolean(bool v) override { return put(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return put(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(std::to_string(v)); }
  // The parser also reports integers too large for 64 bits here, so the raw text is kept. The
  // terminal difficulty 58750000000000000000000 would lose digits as a double; a real fraction
  // such as 1.5 is refused later by readBig.
  bool number_float(number_float_t, const string_t& raw) override { return put(raw); }
  // The leading quote marks the text as a string, so the readers can tell "5" from the number 5.
  // No closing quote is added.
  bool string(string_t& v) override { return put("\"" + v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The outermost object has no name, so only nested ones extend the path. Their own entry,
    // marked with a brace, lets UnmarshalJSON see that clique was given even if it is empty.
    if (depth++ > 0) {
      path.push_back(cur);
      values[full_path_only()] = "{";
    }
    // The depth is already raised here: 1 for the outer object, 2 for one inside it, and 3 is
    // refused.
    return depth <= 2;
  }
  // Gives the name of the object itself, without the key last seen inside it, which full would
  // append.
  std::string full_path_only() const {
    std::string p;
    for (size_t i = 0; i < path.size(); ++i) p += (i ? "." : "") + path[i];
    return p;
  }
  bool key(string_t& k) override {
    cur = k;
    return true;
  }
  bool end_object() override {
    // The outermost object added nothing to the path, so nothing is removed when it ends.
    if (--depth > 0) path.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// A missing key leaves out unchanged, while null clears it. Quoted numbers, fractions, negative
// values and other non-decimal text are errors, and out is then untouched.
Error readBig(const std::map<std::string, std::string>& m, const char* k, OptBig& out) {
  auto it = m.find(k);
  if (it == m.end()) return Error();
  if (it->second == "null") {
    out.reset();
    return Error();
  }
  BigInt v;
  if (it->second.empty() || it->second[0] == '"' || v.set_str(it->second, 10) != 0 || v < 0)
    return Error::Text(Sprintf("json: cannot unmarshal %s into value of type *big.Int", it->second));
  out = v;
  return Error();
}
Error readU64(const std::map<std::string, std::string>& m, const char* k, OptTime& out) {
  auto it = m.find(k);
  if (it == m.end()) return Error();
  if (it->second == "null") {
    out.reset();
    return Error();
  }
  OptBig b;
  if (Error e = readBig(m, k, b)) return e;
  // b is set here, because missing and null were handled above. The largest 64-bit value passes;
  // one more needs 65 bits and is refused instead of being cut to 0.
  if (common::math::BitLen(*b) > 64)
    return Error::Text(Sprintf("json: cannot unmarshal %s into value of type uint64", it->second));
  out = common::math::BigLow64(*b);
  return Error();
}
Error readBool(const std::map<std::string, std::string>& m, const char* k, bool& out) {
  auto it = m.find(k);
  // Null leaves the flag as it was, unlike in readBig and readU64, since a bool has no unset
  // state.
  if (it == m.end() || it->second == "null") return Error();
  if (it->second != "true" && it->second != "false")
    return Error::Text(Sprintf("json: cannot unmarshal %s into value of type bool", it->second));
  out = it->second == "true";
  return Error();
}
}  // namespace

// Updates the existing configuration: keys missing from the input keep their old values, and
// unknown keys are ignored. Fields are stored one after another, so after an error those read
// before it already hold their new values.
Error ChainConfig::UnmarshalJSON(std::string_view input) {
  configSax sax;
  if (!nlohmann::json::sax_parse(input.begin(), input.end(), &sax) || sax.depth != 0)
    return Error::Text("invalid chain configuration JSON");
  const auto& m = sax.values;
  struct B {
    const char* k;
    OptBig* f;
  } bigs[] = {{"chainId", &ChainID},
              {"homesteadBlock", &HomesteadBlock},
              {"daoForkBlock", &DAOForkBlock},
              {"eip150Block", &EIP150Block},
              {"eip155Block", &EIP155Block},
              {"eip158Block", &EIP158Block},
              {"byzantiumBlock", &ByzantiumBlock},
              {"constantinopleBlock", &ConstantinopleBlock},
              {"petersburgBlock", &PetersburgBlock},
              {"istanbulBlock", &IstanbulBlock},
              {"muirGlacierBlock", &MuirGlacierBlock},
              {"berlinBlock", &BerlinBlock},
              {"londonBlock", &LondonBlock},
              {"arrowGlacierBlock", &ArrowGlacierBlock},
              {"grayGlacierBlock", &GrayGlacierBlock},
              {"mergeNetsplitBlock", &MergeNetsplitBlock},
              {"terminalTotalDifficulty", &TerminalTotalDifficulty}};
  for (const auto& b : bigs)
    if (Error e = readBig(m, b.k, *b.f)) return e;
  if (Error e = readU64(m, "shanghaiTime", ShanghaiTime)) return e;
  if (Error e = readU64(m, "cancunTime", CancunTime)) return e;
  if (Error e = readU64(m, "pragueTime", PragueTime)) return e;
  if (Error e = readBool(m, "daoForkSupport", DAOForkSupport)) return e;
  if (Error e = readBool(m, "terminalTotalDifficultyPassed", TerminalTotalDifficultyPassed)) return e;
  if (auto it = m.find("eip150Hash"); it != m.end() && it->second != "null") {
    if (it->second.empty() || it->second[0] != '"') return Error::Text("json: cannot unmarshal number into common.Hash");
    // Drops the quote that configSax put in front of string values.
    if (Error e = EIP150Hash.UnmarshalText(std::string_view(it->second).substr(1))) return e;
  }
  if (m.count("ethash")) Ethash = EthashConfig{};
  if (m.count("clique")) {
    CliqueConfig c;
    OptTime p, e;
    if (Error err = readU64(m, "clique.period", p)) return err;
    if (Error err = readU64(m, "clique.epoch", e)) return err;
    // A missing period or epoch becomes 0, so a clique object with only a period of 15 gets epoch
    // 0.
    c.Period = p.value_or(0);
    c.Epoch = e.value_or(0);
    Clique = c;
  }
  return Error();
}

// Needs more than 64 bits, so it is built from decimal text. The mainnet schedule below repeats
// the number, and the two must stay equal.
const BigInt MainnetTerminalTotalDifficulty("58750000000000000000000", 10);
const common::Hash MainnetGenesisHash = hashOf("0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
const common::Hash RopstenGenesisHash = hashOf("0x41941023680923e0fe4d74a34bdac8141f2540e3ae90623718e47d66d1ca4a2d");
const common::Hash SepoliaGenesisHash = hashOf("0x25a5cc106eea7138acab33231d7160d69cb777ee0c2c553fcddf5138993e6dd9");
const common::Hash RinkebyGenesisHash = hashOf("0x6341fd3daf94b748c72ced5a5b26028f2474f5f00d824504e4fa37a75767e177");
const common::Hash GoerliGenesisHash = hashOf("0xbf7e331f7f7c1dd2e05159666b3bf8bc7a8a3a9eb1d518969eab529dd9b88c1a");

namespace {
// No timestamp fork is set here, so Shanghai and later stay unscheduled. The forks must keep the
// order that CheckConfigForkOrder enforces, as in the other schedules.
ChainConfig mainnet() {
  ChainConfig c;
  c.ChainID = B(1);
  c.HomesteadBlock = B(1150000);
  c.DAOForkBlock = B(1920000);
  c.DAOForkSupport = true;
  c.EIP150Block = B(2463000);
  c.EIP150Hash = hashOf("0x2086799aeebeae135c246c65021c82b4e15a2c451340993aacfd2751886514f0");
  c.EIP155Block = B(2675000);
  c.EIP158Block = B(2675000);
  c.ByzantiumBlock = B(4370000);
  c.ConstantinopleBlock = B(7280000);
  c.PetersburgBlock = B(7280000);
  c.IstanbulBlock = B(9069000);
  c.MuirGlacierBlock = B(9200000);
  c.BerlinBlock = B(12244000);
  c.LondonBlock = B(12965000);
  c.ArrowGlacierBlock = B(13773000);
  c.GrayGlacierBlock = B(15050000);
  c.TerminalTotalDifficulty = BigInt("58750000000000000000000", 10);
  c.TerminalTotalDifficultyPassed = true;
  c.Ethash = EthashConfig{};
  return c;
}
ChainConfig ropsten() {
  ChainConfig c;
  c.ChainID = B(3);
  c.HomesteadBlock = B(0);
  c.EIP150Block = B(0);
  // EIP150 starts at block 0 here, so this is the same hash as RopstenGenesisHash.
  c.EIP150Hash = hashOf("0x41941023680923e0fe4d74a34bdac8141f2540e3ae90623718e47d66d1ca4a2d");
  c.EIP155Block = B(10);
  c.EIP158Block = B(10);
  c.ByzantiumBlock = B(1700000);
  c.ConstantinopleBlock = B(4230000);
  c.PetersburgBlock = B(4939394);
  c.IstanbulBlock = B(6485846);
  c.MuirGlacierBlock = B(7117117);
  c.BerlinBlock = B(9812189);
  c.LondonBlock = B(10499401);
  c.TerminalTotalDifficulty = BigInt("50000000000000000", 10);
  c.TerminalTotalDifficultyPassed = true;
  c.Ethash = EthashConfig{};
  return c;
}
ChainConfig sepolia() {
  ChainConfig c;
  c.ChainID = B(11155111);
  // Sets all listed forks to block 0, which means active from genesis. Leaving them unset would
  // mean they never start.
  for (OptBig* b : {&c.HomesteadBlock, &c.EIP150Block, &c.EIP155Block, &c.EIP158Block, &c.ByzantiumBlock,
                    &c.ConstantinopleBlock, &c.PetersburgBlock, &c.IstanbulBlock, &c.MuirGlacierBlock, &c.BerlinBlock,
                    &c.LondonBlock})
    *b = B(0);
  c.MergeNetsplitBlock = B(1735371);
  c.TerminalTotalDifficulty = BigInt("17000000000000000", 10);
  c.TerminalTotalDifficultyPassed = true;
  c.Ethash = EthashConfig{};
  return c;
}
// Muir Glacier is left unset, which the order check allows because it is optional. Without a
// terminal difficulty, Description reports plain Clique as the consensus.
ChainConfig rinkeby() {
  ChainConfig c;
  c.ChainID = B(4);
  c.HomesteadBlock = B(1);
  c.EIP150Block = B(2);
  c.EIP150Hash = hashOf("0x9b095b36c15eaf13044373aef8ee0bd3a382a5abb92e402afa44b8249c3a90e9");
  c.EIP155Block = B(3);
  c.EIP158Block = B(3);
  c.ByzantiumBlock = B(1035301);
  c.ConstantinopleBlock = B(3660663);
  c.PetersburgBlock = B(4321234);
  c.IstanbulBlock = B(5435345);
  c.BerlinBlock = B(8290928);
  c.LondonBlock = B(8897988);
  c.Clique = CliqueConfig{15, 30000};
  return c;
}
ChainConfig goerli() {
  ChainConfig c;
  c.ChainID = B(5);
  for (OptBig* b : {&c.HomesteadBlock, &c.EIP150Block, &c.EIP155Block, &c.EIP158Block, &c.ByzantiumBlock,
                    &c.ConstantinopleBlock, &c.PetersburgBlock})
    *b = B(0);
  c.IstanbulBlock = B(1561651);
  c.BerlinBlock = B(4460644);
  c.LondonBlock = B(5062605);
  // Small enough for a native integer, unlike the mainnet value. With Clique set below,
  // Description prints this network as merged from proof-of-authority.
  c.TerminalTotalDifficulty = BigInt(10790000);
  c.TerminalTotalDifficultyPassed = true;
  c.Clique = CliqueConfig{15, 30000};
  return c;
}
// Starts every listed fork at genesis but leaves out the DAO fork, the merge and the timestamp
// forks. The chain ID is 1, so Description calls this configuration mainnet too.
ChainConfig testcfg() {
  ChainConfig c;
  c.ChainID = B(1);
  for (OptBig* b : {&c.HomesteadBlock, &c.EIP150Block, &c.EIP155Block, &c.EIP158Block, &c.ByzantiumBlock,
                    &c.ConstantinopleBlock, &c.PetersburgBlock, &c.IstanbulBlock, &c.MuirGlacierBlock, &c.BerlinBlock,
                    &c.LondonBlock, &c.ArrowGlacierBlock, &c.GrayGlacierBlock})
    *b = B(0);
  c.Ethash = EthashConfig{};
  return c;
}
}  // namespace

// These are initialised from top to bottom, so the functions and constants they need must come
// first. Static objects in other source files cannot count on them being ready during their own
// initialisation.
const ChainConfig MainnetChainConfig = mainnet();
const ChainConfig RopstenChainConfig = ropsten();
const ChainConfig SepoliaChainConfig = sepolia();
const ChainConfig RinkebyChainConfig = rinkeby();
const ChainConfig GoerliChainConfig = goerli();
const ChainConfig TestChainConfig = testcfg();
// Must follow TestChainConfig, which it reads while being initialised. It describes block 0 at
// time 0, before the merge.
const Rules TestRules = TestChainConfig.GetRules(BigInt(0), false, 0);
// Description looks up names here, so a new network needs its chain ID added as decimal text or it
// prints as unknown.
const std::map<std::string, std::string> NetworkNames = {
    {"1", "mainnet"}, {"3", "ropsten"}, {"4", "rinkeby"}, {"5", "goerli"}, {"11155111", "sepolia"}};

const std::vector<uint8_t> DAOForkBlockExtra = common::FromHex("0x64616f2d686172642d666f726b");
const common::Address DAORefundContract = common::HexToAddress("0xbf4ed7b27f1d666546e30d74d50d173d20bca754");

}  // namespace qc::vmengine::evmengine::evm::params
