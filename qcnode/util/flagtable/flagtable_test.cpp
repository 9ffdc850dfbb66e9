/*
 * Checks how a FlagTable parses arguments, reports errors and prints its listing, and which number
 * forms the flag parsers accept. Registering a flag returns a cell shared with the table: Parse
 * and Set write into it, and the tests read it back through Get, or through Lookup and String.
 * Both return an Error that is true when something failed, so EXPECT_FALSE around them means
 * success. A table keeps its values from one parse to the next, so tests start from a new one.
 */
#include "util/flagtable/flagtable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qc::util::flagtable {
namespace {

// A small table with one flag of every kind, named like the runner's.
struct FlagTableFixture {
  // t stays the first member: members are initialised in declaration order, and the cells below
  // come from calls on t.
  FlagTable t{"prog"};
  BoolFlag genesis = t.Bool("genesis", false, "if true, this node creates genesis account");
  BoolFlag rpc = t.Bool("rpc", true, "-rpc");
  UintFlag log = t.Uint("log", 9, "-log=1 for setting log level to 1");
  IntFlag shard = t.Int("shard", -1, "set shard number");
  IntFlag holepunch = t.Int("holepunch", 0, "UDP hole punching server , mode type : 1->Single , 2->Group");
  FloatFlag tpsnum = t.Float("tpsnum", 0, "Target TPS");
  TextFlag memo = t.Text("memo", "", "memo to webserver");
  TextFlag cpuprofile = t.Text("cpuprofile", "cpu.prof", "write cpu profile to `file`");
};

// With flag empty no cell is checked, and rest is compared only when err is empty, so a row that
// expects an error says nothing about leftover arguments.
struct ParseCase {
  std::vector<std::string> args;
  std::string err;                // expected error text; empty: none
  std::string flag;               // flag to check afterwards
  std::string value;              // its expected text
  std::vector<std::string> rest;  // expected arguments left over
};

TEST(FlagTable, ParseRules) {
  // In {"-log=3", "x", "-log=5"} the first value is stored, then "x" is no flag and ends parsing,
  // so log stays 3 and two arguments are left. A "--" also ends it but is dropped, while a lone
  // "-" is kept. A flag that needs a value takes the next argument even if it starts with a dash:
  // "-memo", "-log=5" puts "-log=5" into memo.
  const std::vector<ParseCase> cases = {
      {{"-holepunch=3"}, "", "holepunch", "3", {}},
      {{"-holepunch", "2"}, "", "holepunch", "2", {}},
      {{"--holepunch=2"}, "", "holepunch", "2", {}},
      {{"-shard=-7"}, "", "shard", "-7", {}},
      {{"-shard", "-7"}, "", "shard", "-7", {}},
      // A boolean never takes the next argument: "false" ends parsing.
      {{"-genesis", "false", "-log=3"}, "", "genesis", "true", {"false", "-log=3"}},
      {{"-genesis", "false", "-log=3"}, "", "log", "9", {"false", "-log=3"}},
      {{"-genesis=false"}, "", "genesis", "false", {}},
      {{"-rpc=0"}, "", "rpc", "false", {}},
      {{"-rpc=F"}, "", "rpc", "false", {}},
      {{"-genesis=True"}, "", "genesis", "true", {}},
      {{"-log=3", "--", "-log=5"}, "", "log", "3", {"-log=5"}},
      {{"-log", "7"}, "", "log", "7", {}},
      {{"-log=3", "-log=4"}, "", "log", "4", {}},
      {{"-log=3", "x", "-log=5"}, "", "log", "3", {"x", "-log=5"}},
      {{"-", "-log=5"}, "", "log", "9", {"-", "-log=5"}},
      {{"-memo", "-log=5"}, "", "memo", "-log=5", {}},
      {{"-memo="}, "", "memo", "", {}},
      {{"-memo=a=b"}, "", "memo", "a=b", {}},
      {{"-tpsnum=1.5e3"}, "", "tpsnum", "1500", {}},
      {{"-nosuch"}, "flag provided but not defined: -nosuch", "", "", {}},
      {{"-nosuch=1"}, "flag provided but not defined: -nosuch", "", "", {}},
      {{"-log"}, "flag needs an argument: -log", "", "", {}},
      {{"---log=1"}, "bad flag syntax: ---log=1", "", "", {}},
      {{"-=1"}, "bad flag syntax: -=1", "", "", {}},
      {{"-genesis=yes"}, "invalid boolean value \"yes\" for -genesis: parse error", "", "", {}},
      {{"-genesis="}, "invalid boolean value \"\" for -genesis: parse error", "", "", {}},
      {{"-log=-1"}, "invalid value \"-1\" for flag -log: parse error", "", "", {}},
      {{"-shard=abc"}, "invalid value \"abc\" for flag -shard: parse error", "", "", {}},
      {{"-shard=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -shard: value out of range", "", "", {}},
      {{"-tpsnum=1e400"}, "invalid value \"1e400\" for flag -tpsnum: value out of range", "", "", {}},
      // Flags before an error keep what they were given.
      {{"-log=2", "-nosuch"}, "flag provided but not defined: -nosuch", "log", "2", {}},
  };
  for (const auto& c : cases) {
    FlagTableFixture f;
    Error err = f.t.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(err.text(), c.err) << where;
    // Holds for the rows that fail as well.
    EXPECT_TRUE(f.t.Parsed());
    if (!c.flag.empty()) {
      auto cell = f.t.Lookup(c.flag);
      ASSERT_NE(cell, nullptr) << c.flag;
      EXPECT_EQ(cell->String(), c.value) << where;
    }
    if (c.err.empty()) {
      EXPECT_EQ(f.t.Args(), c.rest) << where;
    }
  }
}

TEST(FlagTable, HelpIsAnErrorNotAnExit) {
  for (const char* a : {"-h", "-help", "--help"}) {
    FlagTableFixture f;
    // "-log=2" stands before the help flag and is applied, "-log=3" stands after it and is not, so
    // log must read 2.
    Error err = f.t.Parse({"-log=2", a, "-log=3"});
    EXPECT_TRUE(IsHelp(err)) << a;
    EXPECT_EQ(f.log->Get(), 2u);
  }
  // A real flag named "h" is a flag like any other.
  FlagTable t;
  auto h = t.Bool("h", false, "halt");
  EXPECT_FALSE(t.Parse({"-h"}));
  EXPECT_TRUE(h->Get());
  // The same wording in a plain error is not help, so callers cannot imitate the help result
  // through its text.
  EXPECT_FALSE(IsHelp(Error::Text("flag: help requested")));
}

TEST(FlagTable, IntegerForms) {
  struct C {
    std::string text;
    bool ok;
    int64_t v;
  };
  // A leading 0 means octal, as 0o does: "017" is 8 + 7 = 15 and "08" fails. A single underscore
  // may stand between digits or right after a base prefix, but not first, last or doubled.
  const std::vector<C> cases = {
      {"0", true, 0},        {"42", true, 42},        {"+42", true, 42},        {"-42", true, -42},
      {"0x1F", true, 31},    {"0X1f", true, 31},      {"0o17", true, 15},       {"017", true, 15},
      {"0b101", true, 5},    {"-0b101", true, -5},    {"1_000", true, 1000},    {"0x_1F", true, 31},
      {"0_17", true, 15},    {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"", false, 0},        {"-", false, 0},         {"0x", false, 0},         {"08", false, 0},
      {"0b2", false, 0},     {"1__0", false, 0},      {"_1", false, 0},         {"1_", false, 0},
      {"0x1G", false, 0},    {"1.0", false, 0},       {" 1", false, 0},         {"1 ", false, 0},
      {"--1", false, 0},     {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseFlagInt(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // A wrong failure is only recorded by the check above, so ok() is tested again before value()
    // is read.
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value(), c.v) << c.text;
    }
  }
  // 2^64 - 1 is the largest value accepted; one more must be refused, not wrapped to 0.
  EXPECT_EQ(ParseFlagUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(ParseFlagUint("18446744073709551616").error().text(), "value out of range");
  EXPECT_EQ(ParseFlagUint("99999999999999999999999").error().text(), "value out of range");
  EXPECT_FALSE(ParseFlagUint("+1").ok());
  EXPECT_FALSE(ParseFlagUint("-0").ok());
}

TEST(FlagTable, FloatForms) {
  struct C {
    std::string text;
    bool ok;
    double v;
  };
  // 1e-400 is too small for a double and is accepted as 0, whereas ParseRules expects 1e400 to be
  // out of range. Infinity, NaN and hexadecimal forms are refused, although strtod would take
  // them.
  const std::vector<C> cases = {
      {"1", true, 1},      {"1.5", true, 1.5}, {".5", true, 0.5},  {"5.", true, 5},     {"-2.5e-1", true, -0.25},
      {"+1E2", true, 100}, {"1e-400", true, 0}, {"", false, 0},    {".", false, 0},     {"1e", false, 0},
      {"e5", false, 0},    {"inf", false, 0},  {"nan", false, 0},  {"0x1p3", false, 0}, {"1.5x", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseFlagFloat(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_DOUBLE_EQ(r.value(), c.v) << c.text;
    }
  }
}

TEST(FlagTable, CellsLiveAcrossParsesAndRegistrations) {
  FlagTableFixture f;
  ASSERT_FALSE(f.t.Parse({"-log=3", "-memo=hi"}));
  // A parse must not put flags it does not name back to their defaults.
  ASSERT_FALSE(f.t.Parse({"-shard=2"}));
  EXPECT_EQ(f.log->Get(), 3u);  // left from the first parse
  EXPECT_EQ(f.memo->Get(), "hi");
  EXPECT_EQ(f.shard->Get(), 2);
  // Registering a name again hands out the same cell; another kind gets none.
  EXPECT_EQ(f.t.Uint("log", 1, "other"), f.log);
  EXPECT_EQ(f.t.Int("log", 1, "other"), nullptr);
  // Both registrations above passed a default of 1, and neither may overwrite the stored 3.
  EXPECT_EQ(f.log->Get(), 3u);
  // Set by name parses as the parser would.
  EXPECT_FALSE(f.t.Set("genesis", "true"));
  EXPECT_TRUE(f.genesis->Get());
  // Set gives the bare reason, where Parse adds the value and the flag's name to it.
  EXPECT_EQ(f.t.Set("genesis", "maybe").text(), "parse error");
  EXPECT_EQ(f.t.Set("nosuch", "1").text(), "no such flag -nosuch");
}

// A flag counts as given once a parse or a set by name has applied a value
// to it; a default, a direct write, a refused value or an argument after the
// end of parsing does not give it.
TEST(FlagTable, GivenFlags) {
  FlagTableFixture f;
  f.memo->Store("direct");
  // Parsing fails at "-shard=x", but log and genesis were applied before it and stay given.
  ASSERT_FALSE(f.t.Parse({"-log", "3", "--genesis", "-shard=x"}).text().empty());
  // Marks add up over calls: this parse does not clear log's mark.
  ASSERT_FALSE(f.t.Parse({"-tpsnum=2.5", "--", "-cpuprofile=a"}));
  ASSERT_FALSE(f.t.Set("rpc", "false"));
  EXPECT_TRUE(f.t.Set("holepunch", "many"));
  struct Case {
    const char* name;
    bool given;
  } cases[] = {{"log", true},   {"genesis", true},    {"shard", false},      {"tpsnum", true},  {"cpuprofile", false},
               {"rpc", true},   {"holepunch", false}, {"memo", false},       {"nosuch", false}};
  for (const auto& c : cases) EXPECT_EQ(f.t.Given(c.name), c.given) << c.name;
}

TEST(FlagTable, UsageListing) {
  FlagTableFixture f;
  ASSERT_FALSE(f.t.Parse({"-log=1", "-memo=x"}));  // current values do not show
  // Flags are listed by name, not in registration order. A default of false, 0 or empty text is
  // left out. The backquoted word in cpuprofile's help stands in for the type name and loses its
  // quotes in the help line.
  const std::string want =
      "Usage of prog:\n"
      "  -cpuprofile file\n"
      "    \twrite cpu profile to file (default \"cpu.prof\")\n"
      "  -genesis\n"
      "    \tif true, this node creates genesis account\n"
      "  -holepunch int\n"
      "    \tUDP hole punching server , mode type : 1->Single , 2->Group\n"
      "  -log uint\n"
      "    \t-log=1 for setting log level to 1 (default 9)\n"
      "  -memo string\n"
      "    \tmemo to webserver\n"
      "  -rpc\n"
      "    \t-rpc (default true)\n"
      "  -shard int\n"
      "    \tset shard number (default -1)\n"
      "  -tpsnum float\n"
      "    \tTarget TPS\n";
  EXPECT_EQ(f.t.Usage(), want);
  // A one-letter boolean has its help on the same line after a tab, and a newline inside the help
  // is followed by the usual indent.
  FlagTable one("p");
  one.Bool("x", true, "a\nb");
  EXPECT_EQ(one.Usage(), "Usage of p:\n  -x\ta\n    \tb (default true)\n");
}

}  // namespace
}  // namespace qc::util::flagtable
