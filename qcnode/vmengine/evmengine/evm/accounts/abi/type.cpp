/*
 * Parses ABI type strings into Type trees and wraps host values in ArgValue, a variant paired with
 * a descriptor of its host type. NewType peels one bracket pair per call and builds the matching
 * HostType alongside each Type, which lets the encoder compare a value's descriptor with the
 * expected one. The ArgValue factories set descriptor and content together, and they store uint8
 * sequences as Bytes, so Len and At handle two sequence forms. The scalar descriptors, the address
 * descriptor and the regular expression are built once on first use and then shared.
 */
#include "vmengine/evmengine/evm/accounts/abi/type.h"

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {

using util::strfmt::Sprintf;

std::string KindName(ValueKind k) {
  switch (k) {
    case ValueKind::Bool: return "bool";
    case ValueKind::Int8: return "int8";
    case ValueKind::Int16: return "int16";
    case ValueKind::Int32: return "int32";
    case ValueKind::Int64: return "int64";
    case ValueKind::Uint8: return "uint8";
    case ValueKind::Uint16: return "uint16";
    case ValueKind::Uint32: return "uint32";
    case ValueKind::Uint64: return "uint64";
    // Kinds name only the outer form, so a big integer is "ptr" here, while HostType::String gives
    // "*big.Int".
    case ValueKind::BigInt: return "ptr";
    case ValueKind::String: return "string";
    case ValueKind::List: return "slice";
    case ValueKind::FixedArray: return "array";
    default: return "invalid";
  }
}

std::string HostType::String() const {
  // Has to come before the switch: an address has the kind FixedArray and would otherwise print as
  // an array of uint8.
  if (address) return "common.Address";
  switch (kind) {
    case ValueKind::BigInt: return "*big.Int";
    case ValueKind::List: return "[]" + (elem ? elem->String() : std::string("?"));
    case ValueKind::FixedArray: return "[" + std::to_string(len) + "]" + (elem ? elem->String() : std::string("?"));
    default: return KindName(kind);
  }
}

// Compares structure, not pointers, so two separately built descriptors of the same type are
// equal. The address flag keeps an address distinct from a plain byte array of the same length.
bool HostType::operator==(const HostType& o) const {
  if (kind != o.kind || len != o.len || address != o.address) return false;
  // If either element is missing, the types match only when both are. This also protects the
  // dereference below.
  if (!elem || !o.elem) return !elem && !o.elem;
  return *elem == *o.elem;
}

// The table is indexed by the enum's numeric value and ends at FixedArray, so a kind placed after
// that one needs a new loop bound. The List and FixedArray entries have no element type; ListOf
// and ArrayOf build complete ones.
HostTypeRef HostOf(ValueKind k) {
  static const auto table = [] {
    std::vector<HostTypeRef> t;
    for (int i = 0; i <= static_cast<int>(ValueKind::FixedArray); ++i) {
      auto h = std::make_shared<HostType>();
      h->kind = static_cast<ValueKind>(i);
      t.push_back(h);
    }
    return t;
  }();
  return table[static_cast<size_t>(k)];
}
HostTypeRef ListOf(HostTypeRef elem) {
  auto h = std::make_shared<HostType>();
  h->kind = ValueKind::List;
  h->elem = std::move(elem);
  return h;
}
HostTypeRef ArrayOf(HostTypeRef elem, int64_t len) {
  auto h = std::make_shared<HostType>();
  h->kind = ValueKind::FixedArray;
  h->elem = std::move(elem);
  h->len = len;
  return h;
}
HostTypeRef AddressHost() {
  static const HostTypeRef a = [] {
    auto h = std::make_shared<HostType>();
    h->kind = ValueKind::FixedArray;
    h->elem = HostOf(ValueKind::Uint8);
    h->len = static_cast<int64_t>(common::AddressLength);
    h->address = true;
    return HostTypeRef(h);
  }();
  return a;
}

ArgValue ArgValue::Bool(bool b) {
  ArgValue v;
  v.type_ = HostOf(ValueKind::Bool);
  v.v_ = b;
  return v;
}
// Every signed width is stored as int64_t and only k records the width. packNum chooses between
// AsInt and AsUint by kind, so k must be a signed kind here and an unsigned one in Uint.
ArgValue ArgValue::Int(ValueKind k, int64_t x) {
  ArgValue v;
  v.type_ = HostOf(k);
  v.v_ = x;
  return v;
}
ArgValue ArgValue::Uint(ValueKind k, uint64_t x) {
  ArgValue v;
  v.type_ = HostOf(k);
  v.v_ = x;
  return v;
}
ArgValue ArgValue::Big(BigInt x) {
  ArgValue v;
  v.type_ = HostOf(ValueKind::BigInt);
  v.v_ = std::move(x);
  return v;
}
ArgValue ArgValue::String(std::string s) {
  ArgValue v;
  v.type_ = HostOf(ValueKind::String);
  v.v_ = std::move(s);
  return v;
}
ArgValue ArgValue::ByteList(Bytes b) {
  // One descriptor serves every byte list, because the length is not part of a list's type.
  // ByteArray needs a new one per call, since its length is.
  static const HostTypeRef t = ListOf(HostOf(ValueKind::Uint8));
  ArgValue v;
  v.type_ = t;
  v.v_ = std::move(b);
  return v;
}
ArgValue ArgValue::ByteArray(Bytes b) {
  ArgValue v;
  v.type_ = ArrayOf(HostOf(ValueKind::Uint8), static_cast<int64_t>(b.size()));
  v.v_ = std::move(b);
  return v;
}
ArgValue ArgValue::Addr(const common::Address& a) {
  ArgValue v;
  v.type_ = AddressHost();
  v.v_ = Bytes(a.begin(), a.end());
  return v;
}
ArgValue ArgValue::List(HostTypeRef elem, std::vector<ArgValue> elems) {
  ArgValue v;
  // Collapses uint8 elements into Bytes, the same form ByteList produces, so values from both
  // factories compare equal when their bytes match.
  if (elem && elem->kind == ValueKind::Uint8) {
    Bytes b;
    b.reserve(elems.size());
    for (const auto& e : elems) b.push_back(static_cast<uint8_t>(e.AsUint()));
    v.type_ = ListOf(std::move(elem));
    v.v_ = std::move(b);
    return v;
  }
  v.type_ = ListOf(std::move(elem));
  v.v_ = std::move(elems);
  return v;
}
ArgValue ArgValue::Array(HostTypeRef elem, std::vector<ArgValue> elems) {
  ArgValue v;
  // The count is taken before elems is moved from, and it becomes part of the array's type.
  const auto n = static_cast<int64_t>(elems.size());
  if (elem && elem->kind == ValueKind::Uint8) {
    Bytes b;
    b.reserve(elems.size());
    for (const auto& e : elems) b.push_back(static_cast<uint8_t>(e.AsUint()));
    v.type_ = ArrayOf(std::move(elem), n);
    v.v_ = std::move(b);
    return v;
  }
  v.type_ = ArrayOf(std::move(elem), n);
  v.v_ = std::move(elems);
  return v;
}

// Builds the default value for a descriptor, recursing through nested arrays. A null descriptor
// yields an ArgValue without a type, and lists start empty because their type gives no length.
ArgValue ArgValue::Zero(HostTypeRef t) {
  ArgValue v;
  if (!t) return v;
  switch (t->kind) {
    case ValueKind::Bool: v.v_ = false; break;
    case ValueKind::Int8: case ValueKind::Int16: case ValueKind::Int32: case ValueKind::Int64: v.v_ = int64_t{0}; break;
    case ValueKind::Uint8: case ValueKind::Uint16: case ValueKind::Uint32: case ValueKind::Uint64: v.v_ = uint64_t{0}; break;
    case ValueKind::BigInt: v.v_ = BigInt(0); break;
    case ValueKind::String: v.v_ = std::string(); break;
    case ValueKind::List:
      if (t->elem && t->elem->kind == ValueKind::Uint8) v.v_ = Bytes();
      else v.v_ = std::vector<ArgValue>();
      break;
    case ValueKind::FixedArray:
      // Addresses take this branch too, as their descriptor is a FixedArray of uint8, and so
      // become zero bytes of the descriptor's length.
      if (t->elem && t->elem->kind == ValueKind::Uint8) {
        v.v_ = Bytes(static_cast<size_t>(t->len));
      } else {
        std::vector<ArgValue> elems;
        for (int64_t i = 0; i < t->len; ++i) elems.push_back(Zero(t->elem));
        v.v_ = std::move(elems);
      }
      break;
    default: break;
  }
  // Moved last, since the switch above still reads t.
  v.type_ = std::move(t);
  return v;
}

common::Address ArgValue::AsAddress() const {
  common::Address a{};
  const Bytes& b = AsBytes();
  a.SetBytes(b);
  return a;
}

// Counts elements of sequences only; scalars give 0, and so do strings, whatever their length.
size_t ArgValue::Len() const {
  if (auto b = std::get_if<Bytes>(&v_)) return b->size();
  if (auto l = std::get_if<std::vector<ArgValue>>(&v_)) return l->size();
  return 0;
}

// Returns by value because a byte sequence holds no ArgValue elements: each call wraps the byte in
// a new Uint8 value. The index must be below Len(), and a value that is no sequence makes std::get
// throw.
ArgValue ArgValue::At(size_t i) const {
  if (auto b = std::get_if<Bytes>(&v_)) return Uint(ValueKind::Uint8, (*b)[i]);
  return std::get<std::vector<ArgValue>>(v_)[i];
}

bool ArgValue::Equal(const ArgValue& o) const {
  // Two values without a type are equal, and one without never equals one with. The dereferences
  // below depend on this test.
  if (!type_ || !o.type_) return !type_ && !o.type_;
  return *type_ == *o.type_ && v_ == o.v_;
}

namespace {

// The message of a failed decimal parse, in the number parser's words.
Result<int64_t> parseInt(const std::string& s) {
  if (s.empty()) return Error::Text("strconv.ParseInt: parsing \"\": invalid syntax");
  // strtoll would accept leading spaces, a sign or trailing text, so anything but digits is
  // refused first.
  for (char c : s) {
    if (c < '0' || c > '9') return Error::Text("strconv.ParseInt: parsing \"" + s + "\": invalid syntax");
  }
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise look like an overflow
  // of this number.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return Error::Text("strconv.ParseInt: parsing \"" + s + "\": value out of range");
  return static_cast<int64_t>(v);
}

// Group 1 is the letters, group 2 the whole size, group 3 its first number and group 5 the number
// after an "x". For "uint256" groups 2 and 3 are both "256".
const std::regex& typeRegex() {
  static const std::regex r("([a-zA-Z]+)(([0-9]+)(x([0-9]+))?)?");
  return r;
}

Type basic(uint8_t code, ValueKind kind, HostTypeRef host, int64_t size, const std::string& text) {
  Type t;
  t.T = code;
  t.Kind = kind;
  t.Host = std::move(host);
  t.Size = size;
  t.stringKind = text;
  return t;
}

}  // namespace

// Multiplies the lengths of directly nested arrays and stops at the first type that is not an
// array. For uint8[3][][2] the walk sees the outer 2, then a slice, and returns 2.
uint64_t getArraySize(const Type& t) {
  if (t.T != ArrayTy) return 1;
  uint64_t n = 1;
  for (const Type* e = &t; e && e->T == ArrayTy; e = e->Elem.get()) {
    const uint64_t s = static_cast<uint64_t>(e->Size < 0 ? 0 : e->Size);
    // Divides before multiplying to detect overflow, with zero excluded as a divisor. The capped
    // result is one that Arguments::Pack rejects.
    if (s != 0 && n > UINT64_MAX / s) return UINT64_MAX;
    n *= s;
  }
  return n;
}

Result<Type> NewType(const std::string& t) {
  size_t open = 0, close = 0;
  for (char c : t) {
    open += c == '[';
    close += c == ']';
  }
  if (open != close) return Error::Text("invalid arg type in abi");
  // Interface files come from outside: the nesting (and with it the depth of
  // parsing, encoding and decoding) is bounded.
  if (open > static_cast<size_t>(kMaxTypeNesting)) return Error::Text(Sprintf("abi: type nested deeper than %d levels", kMaxTypeNesting));
  if (open > 0) {
    // The last bracket is the outermost dimension: "uint8[2][3]" splits into "uint8[2]" and "[3]",
    // an array of three arrays of two.
    const size_t i = t.rfind('[');
    auto embedded = NewType(t.substr(0, i));
    if (!embedded.ok()) return embedded.error();
    auto elem = std::make_shared<const Type>(std::move(*embedded));
    // The runs of digits in the bracket part.
    std::vector<std::string> runs;
    std::string cur;
    for (size_t j = i; j < t.size(); ++j) {
      if (t[j] >= '0' && t[j] <= '9') {
        cur.push_back(t[j]);
      } else if (!cur.empty()) {
        runs.push_back(cur);
        cur.clear();
      }
    }
    // A run is closed by a non-digit, so one that reaches the end of the text must be added here.
    // That is how "uint8[3]4" yields two runs and is refused below.
    if (!cur.empty()) runs.push_back(cur);
    Type out;
    out.Elem = elem;
    out.stringKind = t;
    // No digits, as in "[]", means a slice; one run gives the array length; "[2x3]" has two runs
    // and is an error.
    if (runs.empty()) {
      out.T = SliceTy;
      out.Kind = ValueKind::List;
      out.Host = ListOf(elem->Host);
      out.Size = 0;
      return out;
    }
    if (runs.size() > 1) return Error::Text("invalid formatting of array type");
    auto n = parseInt(runs[0]);
    if (!n.ok()) return Error::Text("abi: error parsing variable size: " + n.error().text());
    out.T = ArrayTy;
    out.Kind = ValueKind::FixedArray;
    out.Host = ArrayOf(elem->Host, *n);
    out.Size = *n;
    return out;
  }
  std::smatch m;
  // Fails when the text has no letter at all, as with an empty string or "123".
  if (!std::regex_search(t, m, typeRegex())) return Error::Text(Sprintf("unsupported arg type: %s", t));
  int64_t varSize = 0;
  if (m[3].matched && m[3].length() > 0) {
    // Parses group 2, not group 3, so a size with two parts such as "128x18" fails on the "x"
    // instead of being read as 128.
    auto n = parseInt(m[2].str());
    if (!n.ok()) return Error::Text("abi: error parsing variable size: " + n.error().text());
    varSize = *n;
  } else if (m[0].str() == "int" || m[0].str() == "uint") {
    return Error::Text(Sprintf("unsupported arg type: %s", t));
  }
  const std::string base = m[1].str();
  if (base == "int" || base == "uint") {
    const bool sign = base == "int";
    const uint8_t code = sign ? IntTy : UintTy;
    // Only widths 8, 16, 32 and 64 have a native host kind. Any other, such as 24 or 256, stays
    // BigInt, while varSize still keeps the declared width.
    ValueKind k = ValueKind::BigInt;
    switch (varSize) {
      case 8: k = sign ? ValueKind::Int8 : ValueKind::Uint8; break;
      case 16: k = sign ? ValueKind::Int16 : ValueKind::Uint16; break;
      case 32: k = sign ? ValueKind::Int32 : ValueKind::Uint32; break;
      case 64: k = sign ? ValueKind::Int64 : ValueKind::Uint64; break;
      default: break;
    }
    return basic(code, k, HostOf(k), varSize, t);
  }
  if (base == "bool") return basic(BoolTy, ValueKind::Bool, HostOf(ValueKind::Bool), 0, t);
  if (base == "address") return basic(AddressTy, ValueKind::FixedArray, AddressHost(), 20, t);
  if (base == "string") return basic(StringTy, ValueKind::String, HostOf(ValueKind::String), 0, t);
  if (base == "bytes") {
    // varSize is still 0 when no digits followed the name, so "bytes" becomes the dynamic type and
    // "bytes32" a fixed array of 32.
    if (varSize == 0) return basic(BytesTy, ValueKind::List, ListOf(HostOf(ValueKind::Uint8)), 0, t);
    return basic(FixedBytesTy, ValueKind::FixedArray, ArrayOf(HostOf(ValueKind::Uint8), varSize), varSize, t);
  }
  if (base == "function") {
    return basic(FunctionTy, ValueKind::FixedArray, ArrayOf(HostOf(ValueKind::Uint8), 24), 24, t);
  }
  return Error::Text(Sprintf("unsupported arg type: %s", t));
}

}  // namespace qc::vmengine::evmengine::evm::accounts::abi
