// Decoding of return data and event data. Every position, offset and count
// read from the data is checked against the bytes present before anything
// is read or allocated.
#include <set>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {

using util::strfmt::Sprintf;
using Data = std::span<const uint8_t>;

namespace {

// a + b and a * b, saturating at UINT64_MAX.
uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mulSat(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }

// The caller must have checked that p + 32 does not exceed data.size(), because subspan does no
// bounds check of its own. toNativeType does this for the head word before either of its branches
// gets here.
Data wordAt(Data data, uint64_t p) { return data.subspan(static_cast<size_t>(p), 32); }

// Folds the bytes big-endian. A span of more than 8 bytes would shift its leading bytes out of v,
// so readInteger hands over at most 8.
uint64_t beUint(Data b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// Integers are right-aligned in the word, so a narrow kind is read from its last 1, 2, 4 or 8
// bytes. For signed kinds the narrowing cast supplies the sign: a last byte of 0xff gives tail
// 255, and the cast to int8_t makes it -1. Widths without a native kind fall to the default case
// and become a BigInt.
ArgValue readInteger(const Type& t, Data w) {
  auto tail = [&](size_t n) { return beUint(w.subspan(32 - n)); };
  switch (t.Kind) {
    case ValueKind::Uint8: return ArgValue::Uint(t.Kind, tail(1));
    case ValueKind::Uint16: return ArgValue::Uint(t.Kind, tail(2));
    case ValueKind::Uint32: return ArgValue::Uint(t.Kind, tail(4));
    case ValueKind::Uint64: return ArgValue::Uint(t.Kind, tail(8));
    case ValueKind::Int8: return ArgValue::Int(t.Kind, static_cast<int8_t>(tail(1)));
    case ValueKind::Int16: return ArgValue::Int(t.Kind, static_cast<int16_t>(tail(2)));
    case ValueKind::Int32: return ArgValue::Int(t.Kind, static_cast<int32_t>(tail(4)));
    case ValueKind::Int64: return ArgValue::Int(t.Kind, static_cast<int64_t>(tail(8)));
    default: {
      BigInt n = common::math::BigFromBytes(w);
      // BigFromBytes yields an unsigned value, so a set top bit in a signed type has to be turned
      // into two's complement by hand. A word of 32 bytes 0xff reads as 2^256 - 1 and becomes -1
      // here; for a UintTy it stays 2^256 - 1.
      if (t.T == IntTy && (w[0] & 0x80)) {
        BigInt two256 = 1;
        two256 <<= 256;
        n -= two256;
      }
      return ArgValue::Big(std::move(n));
    }
  }
}

// Accepts exactly two words, numeric 0 and numeric 1. Any other bit set is an error rather than
// being taken as true.
Result<ArgValue> readBool(Data w) {
  for (size_t i = 0; i < 31; ++i)
    if (w[i] != 0) return Error::Text("abi: improperly encoded boolean value");
  if (w[31] > 1) return Error::Text("abi: improperly encoded boolean value");
  return ArgValue::Bool(w[31] == 1);
}

// The value is left-aligned, unlike integers and addresses: the first 24 bytes are kept and the
// last 8 must be zero padding.
Result<ArgValue> readFunctionType(Data w) {
  for (size_t i = 24; i < 32; ++i) {
    if (w[i] != 0) return Error::Text(Sprintf("abi: got improperly encoded function type, got %v", Bytes(w.begin(), w.end())));
  }
  return ArgValue::ByteArray(Bytes(w.begin(), w.begin() + 24));
}

// Where a dynamic value's payload lies. start is an absolute position in the data, just past the
// length word; length counts bytes for strings and byte lists but elements for SliceTy.
struct content {
  uint64_t start;
  uint64_t length;
};

// Follows the offset word at index, which is measured from the start of data, to the length word
// and returns what comes after it. With offset 32 and a length word of 5, offsetEnd is 64 and
// total is 69, so data must have at least 69 bytes and the result is {64, 5}. For lists the length
// is an element count, so forEachUnpack must still check 32 bytes per element.
Result<content> lengthPrefixPointsTo(uint64_t index, Data data) {
  Data w = wordAt(data, index);
  // Offset and length are full 256-bit numbers from the data. Adding them as BigInt keeps a huge
  // offset from wrapping round to a small one that would pass the comparison below.
  BigInt offsetEnd = common::math::BigFromBytes(w) + 32;
  if (offsetEnd > BigInt(static_cast<unsigned long>(data.size()))) {
    return Error::Text(Sprintf("abi: cannot marshal into host slice: offset %v would go over slice boundary (len=%d)",
                               common::math::BigDec(offsetEnd), data.size()));
  }
  // Narrowing is exact here because offsetEnd was just bounded by data.size(). It is also at least
  // 32, so end - 32 cannot underflow.
  const uint64_t end = common::math::BigLow64(offsetEnd);
  BigInt length = common::math::BigFromBytes(data.subspan(static_cast<size_t>(end - 32), 32));
  BigInt total = offsetEnd + length;
  if (common::math::BitLen(total) > 63) return Error::Text("abi length larger than int64: " + common::math::BigDec(total));
  if (total > BigInt(static_cast<unsigned long>(data.size()))) {
    return Error::Text(Sprintf("abi: cannot marshal into host type: length insufficient %d require %v", data.size(),
                               common::math::BigDec(total)));
  }
  return content{end, common::math::BigLow64(length)};
}

// 32 bytes times the Size of every nested fixed-array element level.
uint64_t getFullElemSize(const Type& elem) {
  // An element that is not a fixed array takes one word, either its value or its offset. For
  // uint256[2][3] the element is uint256[2], so the stride is 32 * 2 = 64 bytes.
  uint64_t size = 32;
  for (const Type* e = &elem; e && e->T == ArrayTy; e = e->Elem.get()) size = mulSat(size, static_cast<uint64_t>(e->Size < 0 ? 0 : e->Size));
  return size;
}

// Decodes size consecutive elements beginning at byte start, calling back into toNativeType, which
// may recurse here for nested lists and arrays. The first failing element ends the decoding and
// the partial list is dropped.
Result<ArgValue> forEachUnpack(const Type& t, Data data, uint64_t start, uint64_t size) {
  // One word per element is the least they can need, and checking it first limits the reserve
  // below to data.size() / 32 entries. Elements that are fixed arrays need more, which is caught
  // when each one is decoded.
  const uint64_t need = addSat(start, mulSat(32, size));
  if (need > data.size()) {
    return Error::Text(Sprintf("abi: cannot marshal into host array: offset %d would go over slice boundary (len=%d)", need, data.size()));
  }
  const uint64_t stride = getFullElemSize(*t.Elem);
  std::vector<ArgValue> elems;
  elems.reserve(static_cast<size_t>(size));
  for (uint64_t j = 0; j < size; ++j) {
    // The whole data is passed down, not a slice of it, so positions stay absolute. With start 64
    // and stride 64 the elements are read at 64, 128, 192 and so on.
    auto v = toNativeType(addSat(start, mulSat(j, stride)), *t.Elem, data);
    if (!v.ok()) return v.error();
    elems.push_back(std::move(*v));
  }
  return t.T == SliceTy ? ArgValue::List(t.Elem->Host, std::move(elems)) : ArgValue::Array(t.Elem->Host, std::move(elems));
}

// Turns an argument name into the record field name it is matched with: "_value" and "value" both
// give "Value", and "__" gives an empty string.
std::string capitalise(const std::string& in) {
  size_t i = 0;
  while (i < in.size() && in[i] == '_') ++i;
  std::string s = in.substr(i);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Distinct argument names can collapse into one field, for example "_to" and "to", and the later
// value would then overwrite the earlier. Unpack passes its full argument list, so indexed
// arguments count as well.
Error requireUniqueStructFieldNames(const Arguments& args) {
  std::set<std::string> seen;
  for (const Argument& a : args) {
    const std::string field = capitalise(a.Name);
    if (field.empty()) return Error::Text("abi: purely underscored output cannot unpack to struct");
    if (!seen.insert(field).second) return Error::Text(Sprintf("abi: multiple outputs mapping to the same struct field '%s'", field));
  }
  return Error();
}

std::string valueTypeName(const ArgValue& v) { return v.Type() ? v.Type()->String() : "<nil>"; }

// Writes one decoded value into a leaf place. A Typed place takes it only if the host types are
// equal, with no conversion between widths, so it must already hold a typed value; a Holder takes
// whatever comes. Records and lists end in the error at the bottom.
Error set(Place* dst, const ArgValue& v) {
  if (!dst) return Error::Text("abi: cannot unmarshal into a null place");
  switch (dst->kind()) {
    case Place::Kind::Typed:
      if (!dst->value()) return Error::Text("abi: cannot unmarshal into a null place");
      if (dst->value()->Type() && v.Type() && *dst->value()->Type() == *v.Type()) {
        *dst->value() = v;
        return Error();
      }
      break;
    case Place::Kind::Holder:
      if (!dst->value()) return Error::Text("abi: cannot unmarshal into a null place");
      *dst->value() = v;
      return Error();
    default:
      break;
  }
  return Error::Text(Sprintf("abi: cannot unmarshal %v in to %v", valueTypeName(v), dst->TypeName()));
}

// An argument without a matching field is skipped without an error. The loop does not stop at the
// first match, so fields sharing a name all receive the value.
Error unpackStruct(Place* record, const ArgValue& v, const Argument& arg) {
  const std::string name = capitalise(arg.Name);
  for (const Place::Field& f : record->fields()) {
    if (f.name != name) continue;
    if (Error e = set(f.place, v)) return e;
  }
  return Error();
}

}  // namespace

std::string Place::TypeName() const {
  switch (kind_) {
    case Kind::Typed: return value_ && value_->Type() ? value_->Type()->String() : "<nil>";
    case Kind::Holder: return "interface {}";
    case Kind::Record: return "struct";
    default: return Sprintf("[%d]place", elems_.size());
  }
}

// Decodes the value whose head word is at byte index. Dynamic types go through their offset first,
// while the rest are read in place.
Result<ArgValue> toNativeType(uint64_t index, const Type& t, Data data) {
  // This check is what permits the wordAt calls in both branches below, including the one inside
  // lengthPrefixPointsTo.
  if (addSat(index, 32) > data.size()) {
    return Error::Text(Sprintf("abi: cannot marshal into host type: length insufficient %d require %d", data.size(), addSat(index, 32)));
  }
  content c{0, 0};
  Data w;
  if (t.requiresLengthPrefix()) {
    auto r = lengthPrefixPointsTo(index, data);
    if (!r.ok()) return r.error();
    c = *r;
  } else {
    w = wordAt(data, index);
  }
  switch (t.T) {
    case SliceTy:
      return forEachUnpack(t, data, c.start, c.length);
    case ArrayTy:
      // A fixed array has no offset or length word: its elements start at index itself and the
      // count comes from the type.
      return forEachUnpack(t, data, index, static_cast<uint64_t>(t.Size < 0 ? 0 : t.Size));
    case StringTy: {
      // lengthPrefixPointsTo has already shown that start + length lies within data, so this
      // subspan stays in range.
      Data s = data.subspan(static_cast<size_t>(c.start), static_cast<size_t>(c.length));
      return ArgValue::String(std::string(s.begin(), s.end()));
    }
    case IntTy:
    case UintTy:
      return readInteger(t, w);
    case BoolTy:
      return readBool(w);
    case AddressTy: {
      common::Address a{};
      // The address is 24 bytes and right-aligned, so the copy skips the first 8 bytes of the
      // word.
      std::copy(w.begin() + 8, w.end(), a.begin());
      return ArgValue::Addr(a);
    }
    case BytesTy: {
      Data s = data.subspan(static_cast<size_t>(c.start), static_cast<size_t>(c.length));
      return ArgValue::ByteList(Bytes(s.begin(), s.end()));
    }
    case FixedBytesTy:
      // The copy below runs Size bytes from the start of a 32-byte word and would pass its end for
      // a larger Size.
      if (t.Size > 32) return Error::Text(Sprintf("abi: fixed bytes of %d bytes do not fit a word", t.Size));
      return ArgValue::ByteArray(Bytes(w.begin(), w.begin() + t.Size));
    case FunctionTy:
      return readFunctionType(w);
    default:
      return Error::Text(Sprintf("abi: unknown type %v", t.T));
  }
}

// Returns the values of the non-indexed arguments in declaration order, so result i belongs to
// NonIndexed()[i]. index counts those arguments, and virtualArgs the extra head words used by
// inline arrays before them.
Result<std::vector<ArgValue>> Arguments::UnpackValues(Data data) const {
  std::vector<ArgValue> out;
  uint64_t virtualArgs = 0;
  size_t index = 0;
  for (const Argument& a : *this) {
    if (a.Indexed) continue;
    auto v = toNativeType(mulSat(addSat(index, virtualArgs), 32), a.Type, data);
    if (!v.ok()) return v.error();
    // For (uint256[3], uint256) the array fills words 0 to 2. getArraySize gives 3, virtualArgs
    // becomes 2, and the second argument is read at (1 + 2) * 32 = 96.
    if (a.Type.T == ArrayTy) virtualArgs = addSat(virtualArgs, getArraySize(a.Type) - 1);
    out.push_back(std::move(*v));
    ++index;
  }
  return out;
}

// Decoding finishes before a place is written, so malformed data leaves the target as it was. A
// failure while storing can still leave earlier places filled.
Error Arguments::Unpack(Place* target, Data data) const {
  if (!target) return Error::Text("abi: Unpack(non-pointer <nil>)");
  auto values = UnpackValues(data);
  if (!values.ok()) return values.error();
  if (isTuple()) {
    // unpackTuple
    const Arguments nonIndexed = NonIndexed();
    if (target->kind() == Place::Kind::Record) {
      if (Error e = requireUniqueStructFieldNames(*this)) return e;
    } else if (target->kind() == Place::Kind::List) {
      // A longer list is accepted and its surplus places stay untouched; a shorter one is refused
      // before the loop indexes elems().
      if (target->elems().size() < LengthNonIndexed()) {
        return Error::Text(Sprintf("abi: insufficient number of elements in the list/array for unpack, want %d, got %d",
                                   LengthNonIndexed(), target->elems().size()));
      }
    } else {
      return Error::Text(Sprintf("abi: cannot unmarshal tuple into %v", target->TypeName()));
    }
    for (size_t i = 0; i < values->size(); ++i) {
      const ArgValue& v = (*values)[i];
      if (target->kind() == Place::Kind::Record) {
        if (Error e = unpackStruct(target, v, nonIndexed[i])) return e;
        continue;
      }
      Place* elem = target->elems()[i];
      // List entries must be leaves. Nested records and lists are refused here.
      if (!elem || (elem->kind() != Place::Kind::Typed && elem->kind() != Place::Kind::Holder)) {
        return Error::Text(Sprintf("abi: cannot unmarshal %v into %v", valueTypeName(v), elem ? elem->TypeName() : "<nil>"));
      }
      if (Error e = set(elem, v)) return e;
    }
    return Error();
  }
  // unpackAtomic
  if (values->size() != 1) return Error::Text(Sprintf("abi: wrong length, expected single value, got %d", values->size()));
  // A single value going into a record is still matched by argument name, so the naming rules for
  // tuples apply to it too.
  if (target->kind() == Place::Kind::Record) {
    if (Error e = requireUniqueStructFieldNames(*this)) return e;
    return unpackStruct(target, (*values)[0], NonIndexed()[0]);
  }
  return set(target, (*values)[0]);
}

// Methods are looked up before events, so a method hides an event of the same name. Empty data is
// an error for both, but only method output must be a whole number of 32-byte words.
Error ABI::Unpack(Place* target, const std::string& name, Data data) const {
  if (data.empty()) return Error::Text("abi: unmarshalling empty output");
  if (auto m = Methods.find(name); m != Methods.end()) {
    if (data.size() % 32 != 0) return Error::Text("abi: improperly formatted output");
    return m->second.Outputs.Unpack(target, data);
  }
  if (auto e = Events.find(name); e != Events.end()) return e->second.Inputs.Unpack(target, data);
  return Error::Text("abi: could not locate named method or event");
}

}  // namespace qc::vmengine::evmengine::evm::accounts::abi
