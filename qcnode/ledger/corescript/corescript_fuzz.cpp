// Fuzzes the core-script decoder and interpreter: random byte codes (and
// the listing, summary and compiler over the same bytes) with random
// argument lists. No crash; every run failure is one of the interpreter's
// texts, prefixed by the code it came from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ledger/corescript/corescript.h"
#include "ledger/corescript/corescriptV1/corescriptv1.h"

using namespace qc;
using namespace qc::ledger::corescript;

namespace {

bool knownRunError(std::string_view t) {
  for (std::string_view p : {"code1: ", "code2: "})
    if (t.substr(0, p.size()) == p) return true;
  for (std::string_view e : {"too big code", "too many txArgs", "code1 & code2 version mismatch", "invalid version",
                             "code1 fail to check version: ", "code2 fail to check version: "})
    if (t.substr(0, e.size()) == e) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Layout: n1, n2, nargs, then code1 (n1 bytes), code2 (n2 bytes) and
  // arguments of one length byte each.
  const size_t n1 = data[0] % 34, n2 = data[1] % 34, nargs = data[2] % 6;
  size_t pos = 3;
  auto take = [&](size_t n) {
    n = std::min(n, size - pos);
    types::ByteView v(data + pos, n);
    pos += n;
    return v;
  };
  // Most inputs start with a valid header so that the interpreter runs.
  auto v1 = take(n1);
  auto v2 = take(n2);
  types::Bytes code1(v1.begin(), v1.end()), code2(v2.begin(), v2.end());
  if ((data[2] & 0x80) && code1.size() >= 3) code1[0] = 200, code1[1] = 0, code1[2] = 1;
  if ((data[2] & 0x40) && code2.size() >= 3) code2[0] = 200, code2[1] = 0, code2[2] = 1;
  TxArgs args1, args2;
  for (size_t i = 0; i < nargs && pos < size; ++i) {
    const size_t len = data[pos++] % 48;
    auto v = take(len);
    (i % 2 ? args2 : args1).push_back(types::BinData(v));
  }
  auto r = Run(code1, code2, 7, 9, 3, 4, args1, args2);
  if (!r.ok() && !knownRunError(r.error().text())) std::abort();
  (void)CheckCoreScript(code1, static_cast<int>(args1.size()));
  (void)corescriptV1::disCompile(code1);
  (void)corescriptV1::getDef(code2);
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  (void)Compile(text);
  return 0;
}
