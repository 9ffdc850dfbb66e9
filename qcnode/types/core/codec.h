// The node's binary codec as the core types use it: the codec of util/codec
// (its layout, writers, readers and the kinds of value; see there), named in
// this namespace, and the two kinds of value the core types add:
//   - BinData, a byte string written with a Count15 length;
//   - MsgTag, a 16-bit message tag written only while TF_USE_MSG_TAG is on
//     (read at each call).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "types/core/switches.h"
#include "util/cerrors/error.h"
#include "util/codec/codec.h"

namespace qc::types::inline core {

using util::codec::ByteReader;
using util::codec::Bytes;
using util::codec::BytesReader;
using util::codec::ByteView;
using util::codec::Buffer;
using util::codec::byteCopyReader;
using util::codec::IWriteList;
using util::codec::MaxCount15;
using util::codec::MinByteSliceSize;
using util::codec::TF_DEBUG_BINARYWRITES;
using util::codec::Writer;

using util::codec::ErrEndOfData;
using util::codec::ErrListReadOverflow;
using util::codec::ErrNilValue;
using util::codec::ErrReadOverflow;
using util::codec::ErrUnexpectedEnd;
using util::codec::ErrUnsupportedKind;

using util::codec::CheckListCount;
using util::codec::ReadCount15;
using util::codec::ReadCount7;
using util::codec::ReadFull;
using util::codec::WriteCount15;
using util::codec::WriteCount7;

using util::codec::FixedSize;
using util::codec::IRead;
using util::codec::IWriteRef;
using util::codec::IWriteValue;
using util::codec::LengthPrefixedBytes;
using util::codec::SizeOf;

using util::codec::BinaryReadByteSlice;
using util::codec::BinaryReadByteSliceSlice;
using util::codec::BinaryReadFlatSlice;
using util::codec::BinaryReadOptional;
using util::codec::BinaryReadOptional2;
using util::codec::BinaryReadOptionalPtr;
using util::codec::BinaryReadPtrSlice;
using util::codec::BinaryReads;
using util::codec::BinaryReadSlice;
using util::codec::BinaryReadSlice2;
using util::codec::BinaryReadStringSlice;
using util::codec::BinaryReadText;
using util::codec::BinaryWriteByteSlice;
using util::codec::BinaryWriteByteSliceSlice;
using util::codec::BinaryWriteFlatSlice;
using util::codec::BinaryWriteOptional;
using util::codec::BinaryWriteOptionalPtr;
using util::codec::BinaryWritePtrSlice;
using util::codec::BinaryWrites;
using util::codec::BinaryWriteSlice;
using util::codec::BinaryWriteStringSlice;
using util::codec::BinaryWriteText;

using util::codec::BReadFn;
using util::codec::BReadFnT;
using util::codec::BWriteFn;
using util::codec::BWriteFnT;
using util::codec::InitNewPtrFn;
using util::codec::InitNewPtrFnT;
using util::codec::IReadFn;
using util::codec::IReadFnT;
using util::codec::IReadPtrFn;
using util::codec::IReadPtrFnT;
using util::codec::IWriteFn;
using util::codec::IWriteFnT;
using util::codec::IWritePtrFn;
using util::codec::IWritePtrFnT;

// A byte string written with a Count15 length.
struct BinData : Bytes {
  using CodecLengthPrefixed = void;  // written as a length-prefixed byte string
  using Bytes::Bytes;
  BinData() = default;
  BinData(const Bytes& b) : Bytes(b) {}             // NOLINT: implicit by design
  BinData(Bytes&& b) : Bytes(std::move(b)) {}       // NOLINT: implicit by design
  explicit BinData(ByteView v) : Bytes(v.begin(), v.end()) {}

  // Text form: unpadded standard base64. Decoding failures leave it empty.
  std::string EncodeToString() const;
  Error DecodeFromString(std::string_view s);
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
};

// MsgTag: a 16-bit message tag that occupies two bytes only while
// TF_USE_MSG_TAG is on, and none otherwise.
struct MsgTag {
  uint16_t v = 0;
  Error Writev(Writer& w) const;
  Error Read(ByteReader& r);
  bool operator==(const MsgTag&) const = default;
};

}  // namespace qc::types::core
