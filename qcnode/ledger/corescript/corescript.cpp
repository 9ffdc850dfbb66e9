/*
 * Reads the version number from a script text or its byte code, builds the engine for that number
 * and passes the call on to it. Text names its version on the first line that holds tokens, byte
 * code in its first three bytes. Both numbers go through the same engine choice, and a number
 * without an engine becomes an error. Checks that don't depend on script contents, such as
 * matching versions and size limits, run here before an engine executes anything. Each call builds
 * its own engine, so calls share nothing but one constant error object.
 */
#include "ledger/corescript/corescript.h"

#include <charconv>
#include <memory>

#include "ledger/corescript/corescriptV1/corescriptv1.h"
#include "ledger/corescript/corescriptV2/corescriptv2.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::corescript {

using util::strfmt::Sprintf;

namespace {

const Error& errInvalidVersion() {
  static const Error e = Error::Text("invalid version");
  return e;
}

// A fresh engine of the version; none for an unknown version.
std::unique_ptr<ICorescript> engineOf(uint16_t version) {
  if (version == 1) return std::make_unique<corescriptV1::CoreScriptV1>(corescriptV1::CoreScriptV1::New());
  if (version == 2) return std::make_unique<corescriptV2::CoreScriptV2>(corescriptV2::CoreScriptV2::New());
  return nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// Only the first line with tokens is judged, and further tokens on it are left to the engine's
// compiler. Line numbers in the errors count from 0.
Result<uint16_t> checkVersionForCompile(std::string_view source) {
  size_t start = 0, lineNo = 0;
  // start may equal the size: an empty source, or one ending in a newline, still gives one last
  // empty line before the loop breaks.
  while (start <= source.size()) {
    const size_t nl = source.find('\n', start);
    std::string_view line = source.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    std::vector<std::string_view> toks;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && isSpace(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !isSpace(line[j])) ++j;
      if (j > i) toks.push_back(line.substr(i, j - i));
      i = j;
    }
    if (!toks.empty()) {
      if (toks[0] != "#ver") return Error::Text(Sprintf("invalid opcode '%s' : (line:%d,%d)", toks[0], lineNo, 0));
      if (toks.size() < 2) return Error::Text(Sprintf("unexpected EOL : (line:%d)", lineNo));
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(toks[1].data(), toks[1].data() + toks[1].size(), v, 10);
      // from_chars stops at the first non-digit, so the end pointer must be compared too;
      // otherwise "1x" would pass as 1.
      if (ec != std::errc() || p != toks[1].data() + toks[1].size())
        return Error::Text(Sprintf("invalid const uint operand '%s' : (line:%d:%d)", toks[1], lineNo, 1));
      if (v >= 65536)
        return Error::Text(Sprintf("invalid const uint16 operand - out of range (%d) : (line:%d:%d)", v, lineNo, 1));
      return static_cast<uint16_t>(v);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    ++lineNo;
  }
  return Error::Text("#ver not found");
}

Result<types::Bytes> Compile(std::string_view source) {
  auto ver = checkVersionForCompile(source);
  if (!ver.ok()) return ver.error();
  auto engine = engineOf(*ver);
  if (!engine) return errInvalidVersion();
  return engine->Compile(source);
}

Result<uint16_t> getVersionFromCode(types::ByteView code) {
  if (code.empty()) return Error::Text("unexpected EOC : cannot get version");
  if (code[0] != corescriptV1::OP_DEF_VER) return Error::Text("version not exist");
  if (code.size() < 3) return Error::Text("unexpected EOC : cannot get a const uint16 operand");
  // The number is big-endian: bytes 200, 0, 1 give 0 << 8 | 1 = 1, and 200, 1, 0 give 256.
  return static_cast<uint16_t>(code[1] << 8 | code[2]);
}

Result<bool> Run(types::ByteView code1, types::ByteView code2, types::TxRoundNum tx1Round, types::TxRoundNum tx2Round,
                 types::TxHeight tx1Height, types::TxHeight tx2Height, const TxArgs& tx1Args, const TxArgs& tx2Args) {
  if (code1.empty() && code2.empty()) return false;
  uint16_t v1 = 0, v2 = 0;
  if (!code1.empty()) {
    auto v = getVersionFromCode(code1);
    if (!v.ok()) return Error::Text(Sprintf("code1 fail to check version: %s", v.error().text()));
    v1 = *v;
  }
  if (!code2.empty()) {
    auto v = getVersionFromCode(code2);
    if (!v.ok()) return Error::Text(Sprintf("code2 fail to check version: %s", v.error().text()));
    v2 = *v;
  }
  // One engine runs both codes, the second on the stack the first left, so two present codes must
  // name the same version.
  if (!code1.empty() && !code2.empty() && v1 != v2) return Error::Text("code1 & code2 version mismatch");
  // An absent code leaves its version at 0, so the number must come from a code that is present.
  auto engine = engineOf(code2.empty() ? v1 : v2);
  if (!engine) return errInvalidVersion();
  return engine->Run(code1, code2, tx1Round, tx2Round, tx1Height, tx2Height, tx1Args, tx2Args);
}

Result<uint16_t> CheckCoreScript(types::ByteView code, int numArgs) {
  if (code.empty()) {
    if (numArgs == 0) return uint16_t{0};
    return Error::Text("code is nil but has args");
  }
  auto v = getVersionFromCode(code);
  if (!v.ok()) return Error::Text(Sprintf("fail to check version: %s", v.error().text()));
  auto engine = engineOf(*v);
  if (!engine) return errInvalidVersion();
  // The limits belong to the version, so the engine must be known first; version 1 allows 32 bytes
  // and 4 arguments.
  if (code.size() > static_cast<size_t>(engine->GetMaxCoreScriptSize())) return Error::Text("too big code");
  if (numArgs > engine->GetNumOfTxArg()) return Error::Text("too many args");
  return *v;
}

}  // namespace qc::ledger::corescript
