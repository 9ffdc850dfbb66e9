/*
 * Checks the core-script compiler, listing, definition summary, version check and interpreter
 * against tables of fixed inputs. Script texts go through Lines and C to become byte code, which
 * is compared directly or handed to runTable and executed with fixed rounds and heights; other
 * tables feed raw bytes. Failures are compared by their whole error text, including the program
 * counter and stack size, so a change of wording, check order or stack layout shows up here. The
 * tests share no mutable state.
 */
#include "ledger/corescript/corescript.h"

#include <gtest/gtest.h>

#include "ledger/corescript/corescriptV1/corescriptv1.h"
#include "types/assets/datatradesummary.h"

namespace qc::ledger::corescript {
namespace {

using types::BinData;
using types::Bytes;

// Script text with " / " between lines.
std::string Lines(std::string_view s) {
  std::string out(s);
  // The search restarts at the front after each replacement and ends because the text shrinks by
  // two characters each time. A comment mark is left alone, since " // " does not contain a slash
  // with a blank on both sides.
  for (size_t p; (p = out.find(" / ")) != std::string::npos;) out.replace(p, 3, "\n");
  return out;
}
// Compiles a text that must be valid. On failure the test is marked failed, but the caller goes on
// with empty code; the streamed error text is read only in that case.
Bytes C(std::string_view text) {
  auto r = Compile(Lines(text));
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  return r.ok() ? *r : Bytes{};
}
BinData Arg(Bytes b) { return BinData(std::move(b)); }

// "#ver 1" becomes 200, 0, 1: the opcode, then the version as two bytes, high byte first. "#txa1
// digest" becomes 201, 12: the opcode and one type byte. Comments, tabs and line ends leave no
// bytes, and push_true and op1 share byte 1. A version 2 text gives empty code, whatever follows
// its first line.
TEST(CoreScriptCompile, ByteCodes) {
  struct Case {
    const char* text;
    Bytes code;
  } cases[] = {
      {"#ver 1 / push_true ver", {200, 0, 1, 1, 17}},
      {"#ver 1 / #txa1 digest // root of summary / push_txa1 / ret", {200, 0, 1, 201, 12, 27, 18}},
      {"#ver 1 / #txa1 summary / push_txa1 / root_summary / equ / ver", {200, 0, 1, 201, 15, 27, 33, 34, 17}},
      {"#ver 1 // x / op1 op0 op16 undef", {200, 0, 1, 1, 0, 16, 199}},
      {"// only a comment / #ver 1 / #txa3 round #txa1 npk\t add", {200, 0, 1, 203, 10, 201, 8, 45}},
      {"#ver 1 / #txa1 nddt / push_txa1 ret", {200, 0, 1, 201, 255, 27, 18}},
      {"#ver 2 / anything at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(C(c.text), c.code) << c.text;
  // The tables: 52 opcodes, 17 data types.
  EXPECT_EQ(corescriptV1::opCodeCount(), 52u);
  EXPECT_EQ(corescriptV1::dataTypeCount(), 17u);
}

// Lines and words in the positions count from 0: in "#ver 1 / #txa2 uint8 #txa2 uint8" the second
// #txa2 is the third word of the second line, hence (line:1,2). An operand must stand on the line
// of its opcode, so a line end after #txa1 is an error even when uint8 follows below.
TEST(CoreScriptCompile, Errors) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"push_true / #ver 1", "invalid opcode 'push_true' : (line:0,0)"},
      {"#ver 1 / push_true / #txa1 uint8", "def opcode '#txa1' appears in exec opcodes : (line:2,0)"},
      {"#ver 1 / #txa1 / uint8", "unexpected EOL : (line:1)"},
      {"#ver 70000", "invalid const uint16 operand - out of range (70000) : (line:0:1)"},
      {"#ver x", "invalid const uint operand 'x' : (line:0:1)"},
      {"#ver", "unexpected EOL : (line:0)"},
      {"#ver 3", "invalid version"},
      {"", "#ver not found"},
      {"// nothing", "#ver not found"},
      {"#ver 1 / push_truee", "invalid opcode 'push_truee' : (line:1,0)"},
      {"#ver 1 / #ver 1", "redefined opcode '#ver' : (line:1,0)"},
      {"#ver 1 / #txa2 uint8 #txa2 uint8", "redefined opcode '#txa2' : (line:1,2)"},
      {"#ver 1 / #txa1 float", "invalid DataType 'float' : (line:1,1)"},
      {"#ver 1 / ret #ver 1", "def opcode '#ver' appears in exec opcodes : (line:1,1)"},
  };
  for (const auto& c : cases) {
    auto r = Compile(Lines(c.text));
    // ASSERT leaves the whole test here, so the error is not read from a successful result; the
    // remaining cases are then not tried.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.err) << c.text;
  }
  // The engine's own compiler checks #ver before the first opcode.
  EXPECT_EQ(corescriptV1::compile("ret").error().text(), "#ver not defined before 'ret' : (line:0,0)");
  EXPECT_EQ(corescriptV1::compile("#txa1 uint8").error().text(), "#ver not defined before '#txa1' : (line:0,0)");
  // A sign makes the operand no number at all, unlike 70000 above, which parses but exceeds 65535
  // and so gets the range error.
  EXPECT_EQ(corescriptV1::compile("#ver -1").error().text(), "invalid const uint operand '-1' : (line:0:1)");
}

TEST(CoreScriptCompile, ListingAndDefinitions) {
  // The listing is rebuilt from bytes alone: comments and line ends are lost, and each word is
  // followed by one blank, the last one included.
  EXPECT_EQ(*corescriptV1::disCompile(C("#ver 1 / #txa1 digest / push_txa1 / ret")), "#ver 1 #txa1 digest push_txa1 ret ");
  EXPECT_EQ(*corescriptV1::disCompile(C("#ver 1 / op1 op0")), "#ver 1 push_true push_false ");
  // Type 16 is accepted but has an empty name, which leaves two blanks at the end. Type 17 is the
  // first one refused, as the table below shows.
  EXPECT_EQ(*corescriptV1::disCompile(Bytes{200, 0, 1, 201, 16}), "#ver 1 #txa1  ");
  struct Case {
    Bytes code;
    const char* err;
  } bad[] = {
      {{200, 0}, "unexpected EOC : cannot get a const uint16 operand : '#ver' operand"},
      {{200, 0, 1, 201, 17}, "invalid DataType (17) : '#txa1' operand : (PC:4)"},
      {{200, 0, 1, 202}, "unexpected EOC : cannot get a DataType operand : '#txa2' operand : (PC:4)"},
      {{200, 0, 1, 199}, "invalid opcode : 199 (PC:4)"},
      {{46}, "invalid opcode : 46 (PC:1)"},
  };
  // PC is the offset just after the opcode byte. In 200, 0, 1, 199 the bad byte has index 3, so
  // the text says PC:4; a bad operand is reported at the same place as its opcode.
  for (const auto& c : bad) EXPECT_EQ(corescriptV1::disCompile(c.code).error().text(), c.err);

  // Argument slots may be declared with gaps. An undeclared slot shows -1, because 0 is itself a
  // data type number.
  EXPECT_EQ(*corescriptV1::getDef(Bytes{200, 0, 1, 202, 2}), "{\"Ver\":1,\"TxArg1\":-1,\"TxArg2\":2,\"TxArg3\":-1,\"TxArg4\":-1}");
  EXPECT_EQ(*corescriptV1::getDef(C("#ver 1 / #txa1 digest / push_txa1 ret")),
            "{\"Ver\":1,\"TxArg1\":12,\"TxArg2\":-1,\"TxArg3\":-1,\"TxArg4\":-1}");
  struct DefCase {
    Bytes code;
    const char* err;
  } defs[] = {
      {{201, 1}, "#ver not defined first"},
      {{1}, "#ver not defined first"},
      {{200, 0, 1, 200, 0, 1}, "redefined version"},
      {{200, 0, 1, 1, 201, 1}, "def opcode '#txa1' in exec opcodes"},
      {{200, 0, 1, 201, 1, 201, 2}, "redefined opcode '#txa1'"},
      {{200, 0, 1, 201, 99}, "invalid DataType (99) : '#txa1' operand"},
      {{200, 0}, "unexpected EOC : cannot get a const uint16 operand : '#ver' operand"},
      {{}, "#ver not defined"},
  };
  // getDef reads on past the first executable opcode, which is how it finds a late #txa1. Its
  // errors carry no position, and empty code gets a different text from code that starts with
  // another opcode.
  for (const auto& c : defs) EXPECT_EQ(corescriptV1::getDef(c.code).error().text(), c.err);
}

TEST(CoreScriptCheck, VersionsSizesAndArgs) {
  // One byte over the limit of 32: a version 1 header followed by push_true bytes. The copy max32
  // below sits exactly on the limit and must pass.
  Bytes big(33, 1);
  big[0] = 200;
  big[1] = 0;
  big[2] = 1;
  Bytes max32(big.begin(), big.begin() + 32);
  struct Case {
    Bytes code;
    int args;
    // Null means that the check must succeed, and only then is ver compared. Empty code without
    // arguments passes as version 0, but with an argument it is refused.
    const char* err;
    uint16_t ver;
  } cases[] = {
      {big, 0, "too big code", 0},
      {max32, 5, "too many args", 0},
      {max32, 4, nullptr, 1},
      {{}, 1, "code is nil but has args", 0},
      {{}, 0, nullptr, 0},
      {{200, 0, 7}, 0, "invalid version", 0},
      {{200, 0, 2}, 0, nullptr, 2},
      {{17}, 0, "fail to check version: version not exist", 0},
      {{200, 0}, 0, "fail to check version: unexpected EOC : cannot get a const uint16 operand", 0},
  };
  for (const auto& c : cases) {
    auto r = CheckCoreScript(c.code, c.args);
    if (c.err) {
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.ver);
    }
  }
  // Asked directly, the version reader refuses empty code, while CheckCoreScript above accepts it
  // as version 0.
  EXPECT_EQ(getVersionFromCode({}).error().text(), "unexpected EOC : cannot get version");
}

// One run of up to two scripts, each with its own argument list.
struct RunCase {
  const char* name;
  const char* code1;  // script texts; "" for none
  const char* code2;
  std::vector<BinData> args1, args2;
  // Compared only when err is null; in failing rows it is a filler.
  bool mark;
  const char* err;  // the whole error text, when the run fails
};

// Runs each row with rounds 100 and 200 and heights 7 and 9. Rows that compare rounds depend on
// these numbers.
void runTable(const std::vector<RunCase>& cases) {
  for (const auto& c : cases) {
    // An absent script must bypass the compiler, which would fail with "#ver not found" instead of
    // giving empty code.
    const Bytes code1 = *c.code1 ? C(c.code1) : Bytes{};
    const Bytes code2 = *c.code2 ? C(c.code2) : Bytes{};
    auto r = corescript::Run(code1, code2, 100, 200, 7, 9, c.args1, c.args2);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.mark) << c.name;
    }
  }
}

// ver ends a run with true only for a uint8 of 1 on top, so op2 gives false. ret ends it with
// false but keeps the stack: code1 can leave a 7 that code2 compares with its own. Running off the
// end without either is an error. When both codes are present, the mark of code2 is the result.
TEST(CoreScriptRun, MarksAndConditionals) {
  // A skipped branch is not checked for a second else, but a running one is. In "second else runs"
  // the condition is false, op6 runs and leaves 6 bytes, and the next else, at index 8, fails with
  // PC:9,SP:6. An if left open does no harm when ver ends the run inside it.
  runTable({
      {"true", "#ver 1 / push_true ver", "", {}, {}, true, nullptr},
      {"two is not one", "#ver 1 / op2 ver", "", {}, {}, false, nullptr},
      {"no end", "#ver 1 / push_true", "", {}, {}, false, "code1: code cannot be completed"},
      {"ret", "#ver 1 / push_true ret", "", {}, {}, false, nullptr},
      {"if else", "#ver 1 / push_true if op5 else op6 eif ver", "", {}, {}, false, nullptr},
      {"if true", "#ver 1 / push_true if push_true else push_false eif ver", "", {}, {}, true, nullptr},
      {"if false", "#ver 1 / push_false if push_true else push_false eif ver", "", {}, {}, false, nullptr},
      {"ifn", "#ver 1 / push_false ifn push_true else push_false eif ver", "", {}, {}, true, nullptr},
      {"nested", "#ver 1 / push_true if push_false if op5 eif push_true else push_false eif ver", "", {}, {}, true,
       nullptr},
      {"second else runs", "#ver 1 / push_false if op5 else op6 else op7 eif ver", "", {}, {}, false,
       "code1: 'else' comes out without if/ifn : (PC:9,SP:6)"},
      {"second else skipped", "#ver 1 / push_true if op1 else op6 else op7 eif ver", "", {}, {}, true, nullptr},
      {"lone eif", "#ver 1 / push_true eif", "", {}, {}, false, "code1: 'eif' comes out without if/ifn : (PC:5,SP:6)"},
      {"open if holds", "#ver 1 / push_true if push_true", "", {}, {}, false, "code1: code cannot be completed"},
      {"open if fails", "#ver 1 / push_false if push_true", "", {}, {}, false,
       "code1: code cannot be completed [skip]"},
      {"ver in block", "#ver 1 / push_true if push_true ver", "", {}, {}, true, nullptr},
      {"if of non uint8", "#ver 1 / push_txr1 if ret eif", "", {}, {}, false,
       "code1: 'if' pop is invalide type (10) (PC:5,SP:9)"},
      {"if on empty", "#ver 1 / if ret eif", "", {}, {}, false, "code1: stack underflow : 'if' pop (PC:4,SP:0)"},
      {"stack carries over", "#ver 1 / op7 ret", "#ver 1 / op7 equ ver", {}, {}, true, nullptr},
      {"code2 decides", "#ver 1 / push_true ver", "#ver 1 / push_false ver", {}, {}, false, nullptr},
      {"code2 error", "", "#ver 1 / drop ret", {}, {}, false, "code2: stack underflow : 'drop' pop (PC:4,SP:0)"},
      {"undef", "#ver 1 / undef", "", {}, {}, false, "code1: invalid opcode : 199 (PC:4,SP:0)"},
  });
}

TEST(CoreScriptRun, ArgumentsAndTypes) {
  types::DataTradeSummary s;
  s.Data = types::BinData(Bytes{'h', 'e', 'l', 'l', 'o'});
  types::Buffer sb;
  // Write returns a value that tests true on failure.
  ASSERT_FALSE(s.Write(sb));
  const Bytes summary = sb.Take();
  const types::Digest req = *s.MakeReqHash();
  Bytes d(req.begin(), req.end());
  Bytes wrongD = d;
  // One flipped bit keeps the length at 32 bytes, so the digest is read normally and the run ends
  // with false. A wrong length is an error instead.
  wrongD[0] ^= 1;
  const char* provide = "#ver 1 / #txa1 digest // root of summary / push_txa1 / ret";
  const char* accept = "#ver 1 / #txa1 summary / push_txa1 / root_summary / equ / ver";
  // Arguments are checked when they are pushed, not when they are declared. The number in #txa3
  // picks the third argument, whatever the order of declarations. Comparisons take the top value
  // as the left side: with 200 pushed first and 150 on top, lt asks 150 < 200 and gives true. Type
  // pairs are printed top first as well, so push_txr1 push_true lt reports (0:10).
  runTable({
      {"hash lock", provide, accept, {Arg(d)}, {Arg(summary)}, true, nullptr},
      {"hash lock wrong", provide, accept, {Arg(wrongD)}, {Arg(summary)}, false, nullptr},
      {"31-byte digest", provide, accept, {Arg(Bytes(31, 1))}, {Arg(summary)}, false,
       "code1: fail to read data from txarg 'digest' : 'push_txa1' operand : (PC:6,SP:0)"},
      {"33-byte digest", provide, accept, {Arg(Bytes(33, 1))}, {Arg(summary)}, false,
       "code1: data remains in txarg 'digest' : 'push_txa1' operand : (PC:6,SP:0)"},
      {"uint32 to ver", "#ver 1 / #txa1 uint32 / push_txa1 ver", "", {Arg({0, 0, 0, 1})}, {}, false,
       "code1: 'ver' pop is invalid type (2) (PC:7,SP:9)"},
      {"short uint32", "#ver 1 / #txa1 uint32 / push_txa1 ver", "", {Arg({0, 0, 1})}, {}, false,
       "code1: wrong TxArg size (3) : 'push_txa1' operand : (PC:6,SP:0)"},
      {"missing arg", "#ver 1 / #txa2 uint8 / push_txa2 ver", "", {Arg({1})}, {}, false,
       "code1: invalid index of TxArg (1) : 'push_txa2' operand : (PC:6,SP:0)"},
      {"undeclared", "#ver 1 / push_txa1 ver", "", {Arg({1})}, {}, false, "code1: '#txa1' not defined : (PC:4,SP:0)"},
      {"uint8 arg", "#ver 1 / #txa1 uint8 / push_txa1 ver", "", {Arg({1})}, {}, true, nullptr},
      {"declared out of order", "#ver 1 / #txa3 uint8 #txa1 uint8 / push_txa3 ver", "", {Arg({2}), Arg({0}), Arg({1})},
       {}, true, nullptr},
      {"round below", "#ver 1 / #txa1 round / push_txr2 push_txa1 lt ver", "", {Arg({0, 0, 0, 150})}, {}, true, nullptr},
      {"round above", "#ver 1 / #txa1 round / push_txr2 push_txa1 lt ver", "", {Arg({0, 0, 0, 250})}, {}, false, nullptr},
      {"types differ", "#ver 1 / push_txr1 push_true lt ver", "", {}, {}, false,
       "code1: 'lt' 1st & 2nd pop are different types (0:10) (PC:6,SP:9)"},
      {"add uint8", "#ver 1 / op2 op3 add ver", "", {}, {}, false,
       "code1: 'add' pop is not supported data type : (PC:6,SP:6)"},
      {"add underflow", "#ver 1 / op2 add ver", "", {}, {}, false, "code1: stack underflow: 'add' 2nd pop (PC:5,SP:0)"},
      {"nddt", "#ver 1 / #txa1 nddt / push_txa1 ret", "", {Arg({1})}, {}, false,
       "code1: invalid DataType (255) : '#txa1' operand : (PC:4,SP:0)"},
      {"summaries not comparable", "#ver 1 / #txa1 summary #txa2 summary / push_txa1 push_txa2 equ ver", "",
       {Arg(summary), Arg(summary)}, {}, false,
       "code1: 'equ' cannot compare 1st & 2nd pop (15:15) (PC:10,SP:0)"},
      {"root of non summary", "#ver 1 / op3 root_summary ver", "", {}, {}, false,
       "code1: 'root_summary' pop is invalid type (0) (PC:5,SP:6)"},
      {"too many args", "#ver 1 / ret", "", {Arg({}), Arg({}), Arg({}), Arg({}), Arg({})}, {}, false,
       "too many txArgs"},
  });
  // Both codes absent: false, no error; versions must agree.
  EXPECT_FALSE(*corescript::Run({}, {}, 0, 0, 0, 0, TxArgs{}, TxArgs{}));
  const Bytes v1 = C("#ver 1 / push_true ver"), v2 = Bytes{200, 0, 2};
  // The qualified name matters in a TEST body, where plain Run would find the private member of
  // testing::Test.
  EXPECT_EQ(corescript::Run(v1, v2, 0, 0, 0, 0, TxArgs{}, TxArgs{}).error().text(), "code1 & code2 version mismatch");
  // An absent code1 does not count as a mismatch; version 2 alone runs to false without an error.
  EXPECT_FALSE(*corescript::Run({}, v2, 0, 0, 0, 0, TxArgs{}, TxArgs{}));
  EXPECT_EQ(corescript::Run(Bytes{17}, {}, 0, 0, 0, 0, TxArgs{}, TxArgs{}).error().text(), "code1 fail to check version: version not exist");
  // Parentheses make 33 zero bytes, where braces would list two values. Byte 1 stays 0 as the high
  // half of the version.
  Bytes big(33, 0);
  big[0] = 200;
  big[2] = 1;
  EXPECT_EQ(corescript::Run(big, {}, 0, 0, 0, 0, TxArgs{}, TxArgs{}).error().text(), "too big code");
}

// Direct byte codes: operations on values, the stack form, and codes the
// compiler would not make.
TEST(CoreScriptRun, ByteCodeTable) {
  // add works modulo 2^32: 0xFFFFFFFF + 2 gives 1, which equals the third argument in "add
  // result". "add wraps" ends on purpose with a definition opcode, whose error shows one 9-byte
  // value left. Skipping still decodes each byte, so opcode 99 inside a false branch fails, and
  // its text has no SP.
  struct Case {
    const char* name;
    // Starts with 200, 0, 1 in the rows that get past the version check.
    Bytes code;
    // Passed to the first code; the second code and its list are empty.
    std::vector<BinData> args;
    bool mark;
    const char* err;
  } cases[] = {
      {"declared 16, then read", {200, 0, 1, 201, 16, 27, 18}, {Arg({1})}, false,
       "code1: invalid DataType (16) : 'push_txa1' operand : (PC:6,SP:0)"},
      {"add wraps", {200, 0, 1, 201, 10, 202, 10, 27, 28, 45, 201}, {Arg({0xFF, 0xFF, 0xFF, 0xFF}), Arg({0, 0, 0, 2})},
       false, "code1: def opcode '#txa1' appears in exec opcodes (PC:11,SP:9)"},
      {"add result", {200, 0, 1, 201, 10, 202, 10, 203, 10, 27, 28, 45, 29, 34, 17},
       {Arg({0xFF, 0xFF, 0xFF, 0xFF}), Arg({0, 0, 0, 2}), Arg({0, 0, 0, 1})}, true, nullptr},
      {"redefined version", {200, 0, 1, 200, 0, 1}, {}, false, "code1: redefined opcode '#ver' (PC:4,SP:0)"},
      {"short version operand", {200, 0, 1, 201}, {}, false,
       "code1: unexpected EOC : cannot get a DataType operand : '#txa1' operand : (PC:4,SP:0)"},
      {"redefined arg", {200, 0, 1, 201, 1, 201, 1}, {}, false, "code1: redefined opcode '#txa1' (PC:6,SP:0)"},
      {"opcode 46", {200, 0, 1, 46}, {}, false, "code1: invalid opcode : 46 (PC:4,SP:0)"},
      {"opcode 205", {200, 0, 1, 1, 205}, {}, false, "code1: invalid opcode : 205 (PC:5,SP:6)"},
      {"skip over bad", {200, 0, 1, 0, 19, 99, 22, 18}, {}, false, "code1: invalid opcode : 99 (PC:6) [skip]"},
      {"skip past def operand", {200, 0, 1, 0, 19, 201}, {}, false,
       "code1: unexpected EOC : cannot get a operand : (PC:6) [skip]"},
      {"dup", {200, 0, 1, 1, 40, 34, 17}, {}, true, nullptr},
      {"swap", {200, 0, 1, 0, 1, 42, 17}, {}, false, nullptr},
      {"swap underflow", {200, 0, 1, 1, 42}, {}, false, "code1: stack underflow : 'swap' 2nd pop (PC:5,SP:0)"},
      {"rot", {200, 0, 1, 1, 0, 0, 43, 17}, {}, true, nullptr},
      {"rot underflow", {200, 0, 1, 1, 0, 43}, {}, false, "code1: stack underflow : 'rot' 3rd pop (PC:6,SP:6)"},
      {"over", {200, 0, 1, 1, 0, 44, 17}, {}, true, nullptr},
      {"over underflow", {200, 0, 1, 1, 44}, {}, false, "code1: stack underflow : 'over' 2nd pop (PC:5,SP:6)"},
      {"drop", {200, 0, 1, 1, 0, 41, 17}, {}, true, nullptr},
      {"hash equal", {200, 0, 1, 5, 31, 5, 31, 34, 17}, {}, true, nullptr},
      {"sha differs from blake", {200, 0, 1, 5, 31, 5, 32, 35, 17}, {}, true, nullptr},
      {"gte", {200, 0, 1, 3, 2, 39, 17}, {}, false, nullptr},
      {"lte", {200, 0, 1, 3, 2, 38, 17}, {}, true, nullptr},
      {"gt", {200, 0, 1, 3, 2, 37, 17}, {}, false, nullptr},
      {"heights", {200, 0, 1, 24, 26, 36, 17}, {}, false, nullptr},
      {"ver empty", {200, 0, 1, 17}, {}, false, "code1: stack underflow : 'ver' pop (PC:4,SP:0)"},
      {"no version", {17}, {}, false, "code1 fail to check version: version not exist"},
  };
  // The stack rows put a 1 where only the right move brings it to the top. rot lifts the third
  // value, so 1, 0, 0 ends with 1 on top; over copies the second, so 1, 0 does too; swap turns 0,
  // 1 into 1, 0 and ver gives false.
  for (const auto& c : cases) {
    auto r = corescript::Run(c.code, {}, 100, 200, 7, 9, c.args, TxArgs{});
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.mark) << c.name;
    }
  }
  // The interpreter's own version check and the run of one code.
  EXPECT_EQ(corescriptV1::checkVersion(Bytes{200, 0, 2}).error().text(), "invalid version vm(1) != code(2)");
  EXPECT_EQ(corescriptV1::checkVersion(Bytes{200, 0}).error().text(),
            "unexpected EOC : cannot get a const uint16 operand : #ver's operand");
  // Runs a single code on an empty stack. Opcode 23 pushes the first round and ret stops without
  // popping it, so the raw stack can be inspected.
  auto one = corescriptV1::run(Bytes{200, 0, 1, 23, 18}, {}, corescriptV1::TxData{0x01020304, 0, 0, 0, nullptr});
  ASSERT_TRUE(one.ok());
  // A stack entry is the value, its length as four bytes with the high byte first, then the type:
  // 4 + 4 + 1 = 9 bytes for a round and 1 + 4 + 1 = 6 for a uint8. The SP numbers in the error
  // texts above follow from this.
  EXPECT_EQ(one->stack, (Bytes{1, 2, 3, 4, 0, 0, 0, 4, 10}));
}

}  // namespace
}  // namespace qc::ledger::corescript
