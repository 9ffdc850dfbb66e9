// Field rules of RLP records: which fields of a record take part in its
// encoding, with which options ("-", "optional", "tail", "nil", "nilString",
// "nilList"), and the checks on those options.
//
// The codec describes every record type once, at run time, as a list of
// `Field`s with a `Type` description each; ProcessFields checks the option
// words and the order rules and returns the fields that take part. Pure
// functions over immutable descriptions; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qc::vmengine::evmengine::evm::rlp::internal::rlpstruct {

// The kind of a described type.
enum class TypeKind : uint8_t { Bool, Uint, String, Array, Slice, Ptr, Struct, Interface, Other };

// What the field rules need to know of a type.
struct Type {
  std::string Name;
  TypeKind Kind = TypeKind::Other;
  int Bits = 0;  // width of an unsigned integer kind
  bool IsEncoder = false;
  bool IsDecoder = false;
  std::shared_ptr<const Type> Elem;  // element of pointers, arrays and slices

  // The nil kind a null reference to this type has without options.
  uint8_t DefaultNilValue() const;
  bool IsByte() const { return Kind == TypeKind::Uint && Bits == 8; }
};

using NilKind = uint8_t;
inline constexpr NilKind NilKindString = 0x80;
inline constexpr NilKind NilKindList = 0xC0;

// The parsed options of one field.
struct Tags {
  uint8_t NilKind = 0;  // NilKindString or NilKindList
  bool NilOK = false;
  bool Optional = false;
  bool Tail = false;
  bool Ignored = false;
  bool operator==(const Tags&) const = default;
};

using TypePtr = std::shared_ptr<const Type>;

// One declared field of a record.
struct Field {
  std::string Name;
  int64_t Index = 0;
  bool Exported = true;
  TypePtr Type;
  std::string Tag;  // the option text, e.g. "optional" or "nil"
};

// An invalid field option.
struct TagError {
  std::string StructType;
  std::string Field;
  std::string Tag;
  std::string Err;
  // "rlp: invalid struct tag %q for %s (%s)".
  std::string Error() const;
};

struct Processed {
  std::vector<Field> fields;
  std::vector<Tags> tags;
  std::optional<TagError> err;
};

// The fields that take part, in order, with their options. `structName` is the
// record's display name, filled into a TagError.
Processed ProcessFields(const std::vector<Field>& allFields, const std::string& structName);

}  // namespace qc::vmengine::evmengine::evm::rlp::internal::rlpstruct
