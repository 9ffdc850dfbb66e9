#include "util/cerrors/cerrors.h"

#include <array>

namespace qc::util::cerrors {
namespace {

constexpr std::array<const char*, End> kDesc = {
#define QC_ERROR_CODE_TEXT(name, text) text,
    QC_ERROR_CODES(QC_ERROR_CODE_TEXT)
#undef QC_ERROR_CODE_TEXT
};

struct Table {
  std::array<std::string, End> desc;
  std::array<Error, End> objects;
  Table() {
    for (int i = 0; i < End; ++i) {
      desc[i] = kDesc[i];
      objects[i] = Error::Coded(i, desc[i]);
    }
  }
};

const Table& table() {
  static const Table t;  // built once, on first use, thread-safe
  return t;
}

}  // namespace

const Error& New(int code) {
  if (code < 0 || code >= End) {
    // Callers pass only the named constants; a stray number still yields a
    // failure rather than success or a crash.
    static const Error bad = Error::Coded(E_InternalError, "unknown error code");
    return bad;
  }
  return table().objects[code];
}

const std::string& getDesc(int code) {
  static const std::string empty;
  if (code < 0 || code >= End) return empty;
  return table().desc[code];
}

}  // namespace qc::util::cerrors
