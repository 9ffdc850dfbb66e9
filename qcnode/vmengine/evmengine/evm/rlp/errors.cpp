/*
 * Builds the texts of decode errors and grows a path inside them as the error is passed outward.
 * WrapStreamError turns a shared stream error into a coded one naming the target type, and
 * AddErrorContext then puts path elements into its text. The code gates the path functions, so an
 * error without it keeps its text and identity.
 */
#include "vmengine/evmengine/evm/rlp/errors.h"

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::rlp {

namespace {
constexpr std::string_view kPathSep = ", decoding into ";
}

std::string KindString(Kind k) {
  switch (k) {
    case Kind::Byte:
      return "Byte";
    case Kind::String:
      return "Str";
    case Kind::List:
      return "List";
  }
  return util::strfmt::Sprintf("Unknown(%d)", static_cast<int>(k));
}

Error NewDecodeError(const std::string& msg, const std::string& typeName) {
  return Error::Coded(kDecodeErrorCode, "rlp: " + msg + " for " + typeName);
}

Error AddErrorContext(const Error& e, const std::string& elem) {
  if (!IsDecodeError(e)) return e;
  std::string t = e.text();
  // The first call appends the separator and elem; later calls insert right after the separator,
  // so the innermost element must be added first: ".B" and then ".A" gives ", decoding into .A.B".
  size_t p = t.find(kPathSep);
  if (p == std::string::npos) {
    t += kPathSep;
    t += elem;
  } else {
    t.insert(p + kPathSep.size(), elem);
  }
  return Error::Coded(kDecodeErrorCode, std::move(t));
}

bool HasErrorContext(const Error& e) { return IsDecodeError(e) && e.text().find(kPathSep) != std::string::npos; }

Error WrapStreamError(const Error& e, const std::string& typeName) {
  if (Error::Same(e, ErrCanonInt)) return NewDecodeError("non-canonical integer (leading zero bytes)", typeName);
  if (Error::Same(e, ErrCanonSize)) return NewDecodeError("non-canonical size information", typeName);
  if (Error::Same(e, ErrExpectedList)) return NewDecodeError("expected input list", typeName);
  if (Error::Same(e, ErrExpectedString)) return NewDecodeError("expected input string or byte", typeName);
  if (Error::Same(e, errUintOverflow)) return NewDecodeError("input string too long", typeName);
  if (Error::Same(e, errNotAtEOL)) return NewDecodeError("input list has too many elements", typeName);
  return e;
}

}  // namespace qc::vmengine::evmengine::evm::rlp
