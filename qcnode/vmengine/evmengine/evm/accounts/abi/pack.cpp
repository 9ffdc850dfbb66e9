// Call-data encoding: the head-and-tail layout, 32-byte words, addresses as
// 8 zero bytes and the 24 address bytes.
#include <algorithm>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {

using util::strfmt::Sprintf;

namespace {

Error typeErr(const std::string& given, const std::string& expected) {
  return Error::Text(Sprintf("abi: cannot use %v as type %v as argument", given, expected));
}

// Falls back to the Invalid kind when the value has no host type or the type has no element, so an
// error message can be built for such a value.
std::string elemKindName(const ArgValue& v) {
  const HostTypeRef& t = v.Type();
  return (t && t->elem) ? KindName(t->elem->kind) : KindName(ValueKind::Invalid);
}

bool isListOrArray(ValueKind k) { return k == ValueKind::List || k == ValueKind::FixedArray; }

// Compares the shape of a value with the ABI type before any typed accessor runs. The checks go
// from outside in: a value must exist, then be a sequence, then have the declared length, and only
// then is its element type examined.
Error typeCheck(const Type& t, const ArgValue& value) {
  if (!value.IsValid()) return Error::Text("abi: absent value as argument");
  if (t.T == SliceTy || t.T == ArrayTy) {
    if (!isListOrArray(value.Kind())) return typeErr(value.Type()->String(), Sprintf("[%d]%v", t.Size, KindName(t.Kind)));
    if (t.T == ArrayTy && static_cast<int64_t>(value.Len()) != t.Size) {
      return typeErr(Sprintf("[%d]%v", value.Len(), elemKindName(value)), Sprintf("[%d]%v", t.Size, KindName(t.Elem->Kind)));
    }
    // Looking at the first element is enough here, because pack calls typeCheck again for every
    // element as it descends. An empty sequence has no element to look at, so it falls through to
    // the comparison of element kinds below.
    if ((t.Elem->T == SliceTy || t.Elem->T == ArrayTy) && value.Len() > 0) return typeCheck(*t.Elem, value.At(0));
    const HostTypeRef& vt = value.Type();
    if (!vt->elem || vt->elem->kind != t.Elem->Kind) {
      return typeErr(vt->String(), Sprintf("[%d]%v", t.Size, KindName(t.Elem->Kind)));
    }
    return Error();
  }
  if (value.Kind() != t.Kind) return typeErr(KindName(value.Kind()), KindName(t.Kind));
  if (t.T == FixedBytesTy && static_cast<int64_t>(value.Len()) != t.Size) return typeErr(value.Type()->String(), t.Host->String());
  // Fixed arrays for addresses, fixed bytes and function references must
  // hold bytes.
  if ((t.T == AddressTy || t.T == FixedBytesTy || t.T == FunctionTy) && !value.HoldsBytes()) {
    return typeErr(value.Type()->String(), t.Host->String());
  }
  return Error();
}

Bytes word() { return Bytes(32, 0); }

Bytes leftPad(const Bytes& b) {
  if (b.size() >= 32) return b;
  Bytes out(32 - b.size(), 0);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes rightPad(const Bytes& b) {
  if (b.size() >= 32) return b;
  Bytes out = b;
  out.resize(32, 0);
  return out;
}

// Writes big-endian from the last byte backwards: for 0x0102, w[31] becomes 02 and w[30] becomes
// 01, and the upper 24 bytes stay zero.
Bytes uintWord(uint64_t v) {
  Bytes w = word();
  for (int i = 0; i < 8; ++i) w[31 - static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

Bytes packNum(const ArgValue& v) {
  switch (v.Kind()) {
    case ValueKind::Int8: case ValueKind::Int16: case ValueKind::Int32: case ValueKind::Int64: {
      const int64_t x = v.AsInt();
      // Fills with the sign first, so the 24 bytes above the 64-bit value extend it in two's
      // complement: -2 becomes 31 bytes of FF and a final FE.
      Bytes w(32, x < 0 ? 0xFF : 0x00);
      for (int i = 0; i < 8; ++i) w[31 - static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * i));
      return w;
    }
    case ValueKind::BigInt: {
      BigInt n = v.AsBig();  // the caller's integer stays as given
      return U256(n);
    }
    default:
      return uintWord(v.AsUint());
  }
}

Bytes packBytesSlice(const Bytes& b) {
  Bytes out = uintWord(b.size());
  out.insert(out.end(), b.begin(), b.end());
  // Without the remainder test, a length that is an exact multiple of 32 would gain a whole extra
  // zero word. For 33 bytes the result is 32 for the length, 33 of data and 31 of padding, 96 in
  // all.
  if (b.size() % 32) out.resize(out.size() + 32 - b.size() % 32, 0);
  return out;
}

Bytes packElement(const Type& t, const ArgValue& v) {
  switch (t.T) {
    case IntTy:
    case UintTy:
      return packNum(v);
    case BoolTy:
      return uintWord(v.AsBool() ? 1 : 0);
    case StringTy: {
      const std::string& s = v.AsString();
      return packBytesSlice(Bytes(s.begin(), s.end()));
    }
    case BytesTy:
      return packBytesSlice(v.AsBytes());
    case AddressTy:
      return leftPad(v.AsBytes());
    default:  // FixedBytesTy, FunctionTy
      return rightPad(v.AsBytes());
  }
}

// Encodes one value recursively and stops at the first element that fails, returning its error
// instead of partial output.
Result<Bytes> pack(const Type& t, const ArgValue& v) {
  if (Error e = typeCheck(t, v)) return e;
  if (t.T == SliceTy || t.T == ArrayTy) {
    Bytes out;
    // Only a slice carries its element count, since an array's length is already part of its type.
    // An empty slice therefore encodes as one zero word, and an empty array as no bytes.
    if (t.T == SliceTy) out = uintWord(v.Len());
    for (size_t i = 0; i < v.Len(); ++i) {
      auto e = pack(*t.Elem, v.At(i));
      if (!e.ok()) return e.error();
      out.insert(out.end(), e->begin(), e->end());
    }
    return out;
  }
  return packElement(t, v);
}

}  // namespace

// Takes n by non-const reference and passes it on that way, so a caller that must keep its integer
// passes a copy, as packNum does.
Bytes U256(BigInt& n) {
  common::math::U256(n);
  return common::math::PaddedBigBytes(n, 32);
}

Result<Bytes> Arguments::Pack(const std::vector<ArgValue>& values) const {
  if (values.size() != size()) return Error::Text(Sprintf("argument count mismatch: %d for %d", values.size(), size()));
  // The full head size has to be known before the first offset is written, so it is summed in a
  // separate pass.
  uint64_t headSize = 0;
  for (const Argument& a : *this) {
    // A fixed array sits in the head with one word per flattened element: uint256[2][3] takes 6
    // words, or 192 bytes.
    const uint64_t words = a.Type.T == ArrayTy ? getArraySize(a.Type) : 1;
    // Tests by division so that neither the product nor the sum can wrap. A count that
    // getArraySize capped at UINT64_MAX also ends here.
    if (words > (UINT64_MAX - headSize) / 32) return Error::Text("abi: argument list too large to encode");
    headSize += 32 * words;
  }
  Bytes head, tail;
  for (size_t i = 0; i < size(); ++i) {
    const Type& t = (*this)[i].Type;
    auto packed = pack(t, values[i]);
    if (!packed.ok()) return packed.error();
    if (t.requiresLengthPrefix()) {
      // The offset is taken before this value joins the tail, so it points at the value's own
      // start. For (string "abc", string "de") the head is 64 bytes: the first offset is 64, its
      // data takes 64 bytes, and the second offset is 128.
      Bytes off = uintWord(headSize + tail.size());
      head.insert(head.end(), off.begin(), off.end());
      tail.insert(tail.end(), packed->begin(), packed->end());
    } else {
      head.insert(head.end(), packed->begin(), packed->end());
    }
  }
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Result<Bytes> ABI::Pack(const std::string& name, const std::vector<ArgValue>& values) const {
  // An empty name selects the constructor, whose arguments are returned with no method id in
  // front.
  if (name.empty()) return Constructor.Inputs.Pack(values);
  auto it = Methods.find(name);
  if (it == Methods.end()) return Error::Text(Sprintf("method '%s' not found", name));
  auto args = it->second.Inputs.Pack(values);
  if (!args.ok()) return args.error();
  // The id goes in front after the arguments are encoded. Their offsets count from the start of
  // the argument block, so the prefix doesn't change them.
  Bytes out = it->second.Id();
  out.insert(out.end(), args->begin(), args->end());
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::accounts::abi
