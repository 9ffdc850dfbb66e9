// The tables, the compiler, the listing and the definition summary.
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "ledger/corescript/corescriptV1/corescriptv1.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::corescript::corescriptV1 {

using util::strfmt::Sprintf;

namespace {

// The one list of opcodes: code, name, operand types.
struct opRow {
  OpType code;
  std::string_view name;
  std::vector<uint8_t> operands;
};
// Built on first use and only read afterwards. The names are views, so the text behind them must
// live as long as the table; for the literals below that holds by itself.
const std::vector<opRow>& opRows() {
  static const std::vector<opRow> rows = [] {
    std::vector<opRow> r{{OP_PUSH_FALSE, "push_false", {}}, {OP_PUSH_TRUE, "push_true", {}}};
    // The names op2 to op16 are made at run time, and the rows only hold views of them. The array
    // is static because views into a local one would dangle once the lambda returned. Index 0
    // holds "op2" and index 14 holds "op16".
    static const std::array<std::string, 15> small = [] {
      std::array<std::string, 15> a;
      for (int i = 0; i < 15; ++i) a[static_cast<size_t>(i)] = "op" + std::to_string(i + 2);
      return a;
    }();
    // For these rows the opcode is the number itself: op7 has code 7, and the interpreter pushes
    // the code as the value.
    for (int i = 2; i <= 16; ++i) r.push_back({static_cast<OpType>(i), small[static_cast<size_t>(i - 2)], {}});
    // Codes 27 to 30 must stay consecutive, since the interpreter finds the argument's index by
    // subtracting OP_PUSH_TXA1: 29 - 27 = 2 is the third argument.
    const std::pair<OpType, std::string_view> plain[] = {
        {OP_VER, "ver"},           {OP_RET, "ret"},           {OP_IF, "if"},
        {OP_IFN, "ifn"},           {OP_ELSE, "else"},         {OP_EIF, "eif"},
        {OP_PUSH_TXR1, "push_txr1"}, {OP_PUSH_TXH1, "push_txh1"}, {OP_PUSH_TXR2, "push_txr2"},
        {OP_PUSH_TXH2, "push_txh2"}, {27, "push_txa1"},         {28, "push_txa2"},
        {29, "push_txa3"},         {30, "push_txa4"},         {OP_HASH_SHA, "hash_sha"},
        {OP_HASH_BLAKE, "hash_blake"}, {OP_ROOT_SUMMARY, "root_summary"}, {OP_EQU, "equ"},
        {OP_NEQ, "neq"},           {OP_LT, "lt"},             {OP_GT, "gt"},
        {OP_LTE, "lte"},           {OP_GTE, "gte"},           {OP_DUP, "dup"},
        {OP_DROP, "drop"},         {OP_SWAP, "swap"},         {OP_ROT, "rot"},
        {OP_OVER, "over"},         {OP_ADD, "add"},           {OP_UNDEF, "undef"},
    };
    for (const auto& [c, n] : plain) r.push_back({c, n, {}});
    // Operand type 2 is a uint16 constant, so the compiler writes two bytes after this opcode.
    r.push_back({OP_DEF_VER, "#ver", {2}});
    // Operand type 0 is a data-type name in the source and one byte in the code. These four codes
    // must stay consecutive too, because code minus OP_DEF_TXA1 indexes the argument slots.
    r.push_back({201, "#txa1", {0}});
    r.push_back({202, "#txa2", {0}});
    r.push_back({203, "#txa3", {0}});
    r.push_back({204, "#txa4", {0}});
    return r;
  }();
  return rows;
}

// Both arrays are indexed by the raw byte. With 256 places each uint8_t value has one, so a lookup
// needs no range check, and an empty optional marks a code without an entry.
struct opTables {
  std::array<std::optional<opStruct>, 256> byCode;
  std::array<std::optional<dataTypeStruct>, 256> types;
};
const opTables& tables() {
  static const opTables t = [] {
    opTables o;
    // A second row with the same code would replace the first here, while the lookup by name would
    // still find both, so codes must be unique in the list.
    for (const auto& row : opRows()) o.byCode[row.code] = opStruct{row.name, row.operands};
    const std::tuple<CsDataType, std::string_view, int> dts[] = {
        {DT_UINT8, "uint8", 1},      {DT_UINT16, "uint16", 2},   {DT_UINT32, "uint32", 4},
        {DT_UINT64, "uint64", 8},    {DT_INT8, "int8", 1},       {DT_INT16, "int16", 2},
        {DT_INT32, "int32", 4},      {DT_INT64, "int64", 8},     {DT_NPK, "npk", -1},
        {DT_NSIGN, "nsign", -1},     {DT_ROUND, "round", -1},    {DT_HEIGHT, "height", -1},
        {DT_DIGEST, "digest", -1},   {DT_ADDRESS, "address", -1}, {DT_CURRENCY, "currency", -1},
        {DT_SUMMARY, "summary", -1}, {DT_NDDT, "nddt", 1},
    };
    // The sizes of the integer types are what getDataFromTxArg compares an argument's length with;
    // types marked -1 are decoded there instead.
    for (const auto& [c, n, s] : dts) o.types[c] = dataTypeStruct{n, s};
    return o;
  }();
  return t;
}

// The names of the constant operand types 1..8.
constexpr std::string_view kConstTypeNames[] = {"", "uint8", "uint16", "uint32", "uint64",
                                               "int8", "int16", "int32", "int64"};
// Byte widths, indexed by the same operand type as the names above. Index 0 is a placeholder, as
// operand type 0 is a data type and not a constant.
constexpr int kConstWidth[] = {0, 1, 2, 4, 8, 1, 2, 4, 8};

// A line split into tokens after its comment is dropped.
std::vector<std::string_view> tokensOf(std::string_view line) {
  // The comment is cut before splitting, so "//" also ends a token it touches: "dup//x" gives the
  // one token "dup".
  if (auto c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The tokens are views into the text and are valid only while it lives. Empty lines are kept as
// empty lists, so an index in the result is the zero-based line number that the compiler's errors
// report.
std::vector<std::vector<std::string_view>> linesOf(std::string_view text) {
  std::vector<std::vector<std::string_view>> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    lines.push_back(tokensOf(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Takes plain decimal digits only. A sign, a trailing character as in "12x" or a value beyond 64
// bits makes it fail.
bool parseUint(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && p == s.data() + s.size();
}
bool parseInt(std::string_view s, int64_t& v) {
  // from_chars reads a minus sign but not a plus sign, so a leading plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// Appends the low width bytes of v, highest first: v = 258 with width 2 appends 1 and then 2.
// Higher bits are dropped silently, so the compiler checks the range before it calls this.
void putBE(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The pointer leads into the static table, so it stays valid and must not be freed. Null means
// that the opcode has no entry.
const opStruct* lookupOpCode(OpType op) {
  const auto& e = tables().byCode[op];
  return e ? &*e : nullptr;
}
const dataTypeStruct* lookupDataType(CsDataType t) {
  const auto& e = tables().types[t];
  return e ? &*e : nullptr;
}
// Searches the rows by exact name. The spellings "op0" and "op1" have no row; compile maps them
// before it asks.
std::optional<OpType> getOpType(std::string_view name) {
  for (const auto& row : opRows())
    if (row.name == name) return row.code;
  return std::nullopt;
}
std::optional<CsDataType> getDataType(std::string_view name) {
  for (int c = 0; c < 256; ++c)
    if (const auto* d = lookupDataType(static_cast<CsDataType>(c)); d && d->dataTypeName == name)
      return static_cast<CsDataType>(c);
  return std::nullopt;
}
size_t opCodeCount() { return opRows().size(); }
size_t dataTypeCount() {
  size_t n = 0;
  for (const auto& t : tables().types) n += t.has_value();
  return n;
}

// pc moves only when the byte is accepted, so after an error it still points at the refused
// operand.
Result<CsDataType> getDataTypeOperandFromCode(ByteView code, size_t& pc) {
  if (pc >= code.size()) return Error::Text("unexpected EOC : cannot get a DataType operand");
  const uint8_t b = code[pc];
  if (b >= kDataTypeCount) return Error::Text(Sprintf("invalid DataType (%d)", b));
  ++pc;
  return b;
}

// Here pc is the offset of the operand's first byte, after its opcode. The whole width must fit
// before anything is read, and a failure leaves pc where it was.
Result<uint64_t> getConstOperandFromCode(ByteView code, size_t& pc, uint8_t operandType) {
  if (operandType == 0 || operandType > 8) return Error::Text("invalid const operand type");
  const int w = kConstWidth[operandType];
  if (pc + static_cast<size_t>(w) > code.size())
    return Error::Text(Sprintf("unexpected EOC : cannot get a const %s operand", kConstTypeNames[operandType]));
  uint64_t v = 0;
  // Big-endian, the reverse of putBE: bytes 1 and 2 give 1 << 8 | 2 = 258. Signed types come back
  // as their raw bits without sign extension.
  for (int i = 0; i < w; ++i) v = v << 8 | code[pc + static_cast<size_t>(i)];
  pc += static_cast<size_t>(w);
  return v;
}

// Works in one pass over the tokens and appends each opcode and its operands at once. It checks
// names, operands and the order of declarations, but neither the nesting of if and eif nor the
// length of the result. For example, "#ver 1 op5 ret" becomes 200, 0, 1, 5, 18.
Result<Bytes> compile(std::string_view source) {
  const auto lines = linesOf(source);
  Bytes out;
  // These flags hold for the whole source, not for one line: #ver must come first, argument
  // declarations follow it, and the first execution opcode closes the declarations.
  bool verSeen = false, execBegun = false;
  bool argSeen[4] = {false, false, false, false};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& toks = lines[i];
    for (size_t k = 0; k < toks.size(); ++k) {
      std::string_view name = toks[k];
      if (name == "op1") name = "push_true";
      else if (name == "op0") name = "push_false";
      const auto op = getOpType(name);
      if (!op) return Error::Text(Sprintf("invalid opcode '%s' : (line:%d,%d)", toks[k], i, k));
      // Codes below 200 are execution opcodes, 200 is #ver and those above are argument
      // declarations. getOpType returns only codes from the table, so the last branch sees 201 to
      // 204 and its index into argSeen stays within 0 to 3.
      if (*op < OP_DEF_VER) {
        if (!verSeen) return Error::Text(Sprintf("#ver not defined before '%s' : (line:%d,%d)", name, i, k));
        execBegun = true;
      } else if (*op == OP_DEF_VER) {
        if (execBegun) return Error::Text(Sprintf("def opcode '%s' appears in exec opcodes : (line:%d,%d)", name, i, k));
        if (verSeen) return Error::Text(Sprintf("redefined opcode '%s' : (line:%d,%d)", name, i, k));
        verSeen = true;
      } else {
        if (!verSeen) return Error::Text(Sprintf("#ver not defined before '%s' : (line:%d,%d)", name, i, k));
        if (execBegun) return Error::Text(Sprintf("def opcode '%s' appears in exec opcodes : (line:%d,%d)", name, i, k));
        bool& seen = argSeen[*op - OP_DEF_TXA1];
        if (seen) return Error::Text(Sprintf("redefined opcode '%s' : (line:%d,%d)", name, i, k));
        seen = true;
      }
      out.push_back(*op);
      // The operands are taken from the same line by moving k on, so the outer loop continues
      // behind them. An operand on the next line counts as missing. The table now uses only
      // operand types 0 and 2; the other branches serve rows that declare other constants.
      for (uint8_t t : lookupOpCode(*op)->operandType) {
        if (++k >= toks.size()) return Error::Text(Sprintf("unexpected EOL : (line:%d)", i));
        const std::string_view tok = toks[k];
        if (t == 0) {
          const auto dt = getDataType(tok);
          if (!dt) return Error::Text(Sprintf("invalid DataType '%s' : (line:%d,%d)", tok, i, k));
          out.push_back(*dt);
        } else if (t <= 4) {
          uint64_t v = 0;
          if (!parseUint(tok, v)) return Error::Text(Sprintf("invalid const uint operand '%s' : (line:%d:%d)", tok, i, k));
          const int w = kConstWidth[t];
          // Any bit above the width means the value is too large: for uint16, 65535 >> 16 is 0 and
          // passes, while 65536 >> 16 is 1 and fails. Width 8 is left out because a shift by 64 is
          // undefined.
          if (w < 8 && v >> (8 * w))
            return Error::Text(Sprintf("invalid const %s operand - out of range (%d) : (line:%d:%d)",
                                       kConstTypeNames[t], v, i, k));
          putBE(out, v, w);
        } else if (t <= 8) {
          int64_t v = 0;
          if (!parseInt(tok, v)) return Error::Text(Sprintf("invalid const int operand '%s' : (line:%d:%d)", tok, i, k));
          const int w = kConstWidth[t];
          // For width 1 the bounds are -(1 << 7) = -128 and (1 << 7) - 1 = 127. Width 8 takes the
          // limits from the library, since the shift would overflow int64_t.
          const int64_t lo = w == 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (8 * w - 1));
          const int64_t hi = w == 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (8 * w - 1)) - 1;
          if (v < lo || v > hi)
            return Error::Text(Sprintf("invalid const %s operand - out of range (%d) : (line:%d:%d)",
                                       kConstTypeNames[t], v, i, k));
          // The cast keeps the two's complement bits, so -1 as an int8 is written as the single
          // byte 255.
          putBE(out, static_cast<uint64_t>(v), w);
        } else {
          return Error::Text(Sprintf("invalid operand type (%d) : (line:%d:%d)", t, i, k));
        }
      }
    }
  }
  return out;
}

// Turns code back into one line of names, each followed by a space. It checks opcodes and operands
// but not their order, so a listing doesn't show that the code would run.
Result<std::string> disCompile(ByteView code) {
  std::string out;
  size_t pc = 0;
  while (pc < code.size()) {
    const uint8_t op = code[pc++];
    // Each code from 0 to OP_ADD has a row in the table, which is why the pointer is used without
    // a null check. A gap left in that range would break this.
    if (op <= OP_ADD) {
      out += std::string(lookupOpCode(op)->opCodeName) + " ";
    } else if (op == OP_DEF_VER) {
      auto v = getConstOperandFromCode(code, pc, 2);
      if (!v.ok()) return Error::Text(Sprintf("%s : '%s' operand", v.error().text(), "#ver"));
      out += "#ver " + std::to_string(*v) + " ";
    } else if (op >= OP_DEF_TXA1 && op <= OP_DEF_TXA4) {
      const std::string_view name = lookupOpCode(op)->opCodeName;
      // Keeps the operand's offset for the error message.
      const size_t at = pc;
      auto t = getDataTypeOperandFromCode(code, pc);
      if (!t.ok()) return Error::Text(Sprintf("%s : '%s' operand : (PC:%d)", t.error().text(), name, at));
      const auto* dt = lookupDataType(*t);
      out += std::string(name) + " " + std::string(dt ? dt->dataTypeName : "") + " ";
    } else {
      return Error::Text(Sprintf("invalid opcode : %d (PC:%d)", op, pc));
    }
  }
  return out;
}

// Summarises the declarations as JSON text, with -1 for an undeclared argument. The bytes 200, 0,
// 1, 201, 10, 18 give Ver 1, TxArg1 10 and -1 for the other three.
Result<std::string> getDef(ByteView code) {
  std::optional<uint16_t> ver;
  int args[4] = {-1, -1, -1, -1};
  bool execSeen = false;
  size_t pc = 0;
  while (pc < code.size()) {
    const size_t at = pc;
    const uint8_t op = code[pc++];
    if (op == OP_DEF_VER) {
      if (ver) return Error::Text("redefined version");
      auto v = getConstOperandFromCode(code, pc, 2);
      if (!v.ok()) return Error::Text(Sprintf("%s : '%s' operand", v.error().text(), "#ver"));
      ver = static_cast<uint16_t>(*v);
    } else if (op >= OP_DEF_TXA1 && op <= OP_DEF_TXA4) {
      const std::string_view name = lookupOpCode(op)->opCodeName;
      // Offset 0 must hold #ver. Since other opcodes are refused there, a later #ver is always a
      // second one and is reported as redefined.
      if (at == 0) return Error::Text("#ver not defined first");
      if (execSeen) return Error::Text(Sprintf("def opcode '%s' in exec opcodes", name));
      int& slot = args[op - OP_DEF_TXA1];
      if (slot != -1) return Error::Text(Sprintf("redefined opcode '%s'", name));
      auto t = getDataTypeOperandFromCode(code, pc);
      if (!t.ok()) return Error::Text(Sprintf("%s : '%s' operand", t.error().text(), name));
      slot = *t;
    } else {
      // Other bytes count as execution opcodes without a look in the table, as only the
      // declarations matter here.
      if (at == 0) return Error::Text("#ver not defined first");
      execSeen = true;
    }
  }
  // Reached without a version only when the code is empty; the checks at offset 0 have stopped the
  // other cases.
  if (!ver) return Error::Text("#ver not defined");
  return Sprintf("{\"Ver\":%d,\"TxArg1\":%d,\"TxArg2\":%d,\"TxArg3\":%d,\"TxArg4\":%d}", *ver, args[0], args[1],
                 args[2], args[3]);
}

}  // namespace qc::ledger::corescript::corescriptV1
