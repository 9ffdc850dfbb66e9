// The byte packer under the state-sync wire format: big-endian integers,
// length-prefixed byte strings and texts written or read at a cursor. The
// first failure sticks: once an error is recorded every further operation
// does nothing and every read yields zero, false or empty.
//
// A packer is a writer over a growing buffer (MaxSize bounds the growth), a
// writer over a preallocated buffer (MaxSize 0: writes stay inside it) or a
// reader over received bytes. Reads copy what they return, so nothing
// returned refers to the packer's buffer. A packer belongs to one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::sync::utils::wrappers {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr int ByteLen = 1;
inline constexpr int BoolLen = 1;
inline constexpr int ShortLen = 2;
inline constexpr int IntLen = 4;
inline constexpr int LongLen = 8;
inline constexpr int MaxStringLen = 65535;

extern const Error errInsufficientLength;  // "packer has insufficient length for input"
extern const Error errNegativeOffset;      // "negative offset"
extern const Error errInvalidInput;        // "input does not match expected format"
extern const Error errBadBool;             // "unexpected value when unpacking bool"
extern const Error errOversized;           // "size is larger than limit"

// Keeps the first failure handed to it.
struct Errs {
  Error Err;
  bool Errored() const { return static_cast<bool>(Err); }
  void Add(std::initializer_list<Error> errs) {
    for (const Error& e : errs) {
      if (Err) return;
      if (e) Err = e;
    }
  }
  void Add(const Error& e) {
    if (!Err && e) Err = e;
  }
};

struct Packer : Errs {
  int64_t MaxSize = 0;
  Bytes Bytes_;
  int64_t Offset = 0;

  Packer() = default;
  // A reader over bytes (copied).
  static Packer Reader(ByteView b) {
    Packer p;
    p.Bytes_.assign(b.begin(), b.end());
    return p;
  }

  void PackByte(uint8_t v);
  uint8_t UnpackByte();
  void PackBool(bool v) { PackByte(v ? 1 : 0); }
  bool UnpackBool();
  void PackShort(uint16_t v);
  uint16_t UnpackShort();
  void PackInt(uint32_t v);
  uint32_t UnpackInt();
  void PackLong(uint64_t v);
  uint64_t UnpackLong();
  void PackFixedBytes(ByteView b);
  Bytes UnpackFixedBytes(int64_t n);
  // Reads n bytes into out (which must hold n); false when they are not there.
  bool UnpackFixedInto(uint8_t* out, int64_t n);
  void PackBytes(ByteView b);
  Bytes UnpackBytes();
  Bytes UnpackLimitedBytes(uint32_t limit);
  void PackStr(const std::string& s);
  std::string UnpackStr();
  std::string UnpackLimitedStr(uint16_t limit);

  // Bytes left between the cursor and the end (0 when failed).
  int64_t Remaining() const;

 private:
  // Makes room for n more bytes at Offset; false when failed.
  bool expand(int64_t n);
  // Checks that n bytes can be read at Offset; false when failed.
  bool checkSpace(int64_t n);
};

}  // namespace qc::vmengine::evmengine::evm::sync::utils::wrappers
