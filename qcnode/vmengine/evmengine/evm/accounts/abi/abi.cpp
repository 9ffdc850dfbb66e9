/*
 * Reads a contract interface from JSON, and computes the signatures, selectors and topics by which
 * its methods and events are known. Both JSON entry points parse first, turn the parser's
 * exceptions into Error values, and hand the tree to fromJSON. That collects the entries through
 * the field readers and NewType, and then fills the tables of the ABI. Selectors and topics are
 * not stored: Id hashes the signature text anew on each call, so it follows the current name and
 * inputs.
 */
#include "vmengine/evmengine/evm/accounts/abi/abi.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {

using util::strfmt::Sprintf;
using json = nlohmann::json;

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of the key matching name without regard to letter case, an exact
// match preferred; none when absent.
const json* field(const json& obj, const std::string& name) {
  auto exact = obj.find(name);
  if (exact != obj.end()) return &*exact;
  // Keys are visited in sorted order, so among several spellings the smallest in byte order wins:
  // asked for "Name", an object with "NAME" and "name" gives the value of "NAME".
  const std::string want = lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

// Reads a text / boolean field; null counts as absent; another kind fails
// in the JSON reader's words.
Error readString(const json& obj, const std::string& name, std::string& out) {
  const json* v = field(obj, name);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return Error::Text("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + name + " of type string");
  out = v->get<std::string>();
  return Error();
}
Error readBool(const json& obj, const std::string& name, bool& out) {
  const json* v = field(obj, name);
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return Error::Text("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + name + " of type bool");
  out = v->get<bool>();
  return Error();
}

// Fills out only after the type text has been accepted, so a failure leaves it as it was. A null
// value, or an object without a type, goes on to NewType with the empty text and fails there.
// NewType's error is passed on without the "argument json err" prefix.
Error readArgument(const json& v, Argument& out) {
  if (!v.is_object() && !v.is_null()) {
    return Error::Text(Sprintf("argument json err: %v", "json: cannot unmarshal " + std::string(v.type_name()) + " into argument"));
  }
  std::string name, type;
  bool indexed = false;
  if (v.is_object()) {
    for (Error e : {readString(v, "Name", name), readString(v, "Type", type), readBool(v, "Indexed", indexed)}) {
      if (e) return Error::Text(Sprintf("argument json err: %v", e.text()));
    }
  }
  auto t = NewType(type);
  if (!t.ok()) return t.error();
  out.Name = std::move(name);
  out.Type = std::move(*t);
  out.Indexed = indexed;
  return Error();
}

// Appends to out, so the arguments read before a bad element stay in it; fromJSON drops them with
// its local entry.
Error readArguments(const json& obj, const std::string& name, Arguments& out) {
  const json* v = field(obj, name);
  if (!v || v->is_null()) return Error();
  if (!v->is_array()) return Error::Text("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + name + " of type abi.Arguments");
  for (const json& e : *v) {
    Argument a;
    if (Error err = readArgument(e, a)) return err;
    out.push_back(std::move(a));
  }
  return Error();
}

// Works in two passes: every entry is read and checked before the tables are cleared, so a bad
// entry leaves abi untouched. Entries of other kinds, such as "fallback", are dropped only in the
// second pass, and a bad argument type in one of them therefore still fails the whole read.
Error fromJSON(const json& j, ABI& abi) {
  struct Entry {
    std::string Type, Name;
    bool Constant = false, Anonymous = false;
    Arguments Inputs, Outputs;
  };
  std::vector<Entry> entries;
  if (!j.is_null()) {
    if (!j.is_array()) return Error::Text("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type []abi.entry");
    for (const json& e : j) {
      Entry en;
      // A null element becomes an entry with the empty type, which the second pass stores as a
      // method under the empty name.
      if (e.is_null()) {
        entries.push_back(std::move(en));
        continue;
      }
      if (!e.is_object()) return Error::Text("json: cannot unmarshal " + std::string(e.type_name()) + " into Go value of type abi.entry");
      for (Error err : {readString(e, "Type", en.Type), readString(e, "Name", en.Name), readBool(e, "Constant", en.Constant),
                        readBool(e, "Anonymous", en.Anonymous)}) {
        if (err) return err;
      }
      if (Error err = readArguments(e, "Inputs", en.Inputs)) return err;
      if (Error err = readArguments(e, "Outputs", en.Outputs)) return err;
      entries.push_back(std::move(en));
    }
  }
  abi.Methods.clear();
  abi.Events.clear();
  for (Entry& e : entries) {
    if (e.Type == "constructor") {
      abi.Constructor = Method{};
      abi.Constructor.Inputs = std::move(e.Inputs);
    } else if (e.Type == "function" || e.Type.empty()) {
      // Assignment through operator[] lets a later entry replace an earlier one of the same name.
      abi.Methods[e.Name] = Method{e.Name, e.Constant, std::move(e.Inputs), std::move(e.Outputs)};
    } else if (e.Type == "event") {
      abi.Events[e.Name] = Event{e.Name, e.Anonymous, std::move(e.Inputs)};
    }
  }
  return Error();
}

// Joins without spaces, because the result is hashed: "address,uint256" and "address, uint256"
// would give different selectors.
std::string joinTypes(const Arguments& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ",";
    s += args[i].Type.String();
  }
  return s;
}

}  // namespace

Error Argument::UnmarshalJSON(std::string_view data) {
  json j;
  try {
    j = json::parse(data);
  } catch (const std::exception& e) {
    return Error::Text(Sprintf("argument json err: %v", e.what()));
  }
  return readArgument(j, *this);
}

Error ABI::UnmarshalJSON(std::string_view data) {
  json j;
  try {
    j = json::parse(data);
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  }
  return fromJSON(j, *this);
}

Result<ABI> JSON(std::istream& reader) {
  json j;
  try {
    reader >> j;
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  }
  ABI abi;
  if (Error e = fromJSON(j, abi)) return e;
  return abi;
}

Arguments Arguments::NonIndexed() const {
  Arguments out;
  for (const Argument& a : *this)
    if (!a.Indexed) out.push_back(a);
  return out;
}

size_t Arguments::LengthNonIndexed() const {
  size_t n = 0;
  for (const Argument& a : *this) n += a.Indexed ? 0 : 1;
  return n;
}

std::string Method::Sig() const { return Sprintf("%v(%v)", Name, joinTypes(Inputs)); }

// The selector is the first 4 of the 32 hash bytes: "transfer(address,uint256)" gives a9059cbb.
Bytes Method::Id() const {
  Bytes h = crypto::Keccak256(Sig());
  h.resize(4);
  return h;
}

std::string Method::String() const {
  std::string in, out;
  for (size_t i = 0; i < Inputs.size(); ++i) {
    if (i) in += ", ";
    in += Sprintf("%v %v", Inputs[i].Name, Inputs[i].Type.String());
  }
  for (size_t i = 0; i < Outputs.size(); ++i) {
    if (i) out += ", ";
    if (!Outputs[i].Name.empty()) out += Sprintf("%v ", Outputs[i].Name);
    out += Outputs[i].Type.String();
  }
  return Sprintf("function %v(%v) %sreturns(%v)", Name, in, Const ? "constant " : "", out);
}

// Keeps the full 32-byte hash. Indexed inputs are part of the hashed text like the others, but the
// word "indexed" is not.
common::Hash Event::Id() const { return crypto::Keccak256Hash(Sprintf("%v(%v)", Name, joinTypes(Inputs))); }

std::string Event::String() const {
  std::string in;
  for (size_t i = 0; i < Inputs.size(); ++i) {
    if (i) in += ", ";
    in += Inputs[i].Indexed ? Sprintf("%v indexed %v", Inputs[i].Name, Inputs[i].Type.String())
                            : Sprintf("%v %v", Inputs[i].Name, Inputs[i].Type.String());
  }
  return Sprintf("event %v(%v)", Name, in);
}

// Hashes the signature of one method after another until one matches. Bytes after the first 4 are
// ignored, so whole call data can be passed.
Result<Method> ABI::MethodById(std::span<const uint8_t> data) const {
  // The size test must come first, since the comparison below reads 4 bytes from data without a
  // bound of its own.
  if (data.size() < 4) return Error::Text(Sprintf("abi: data of %d bytes holds no method id", data.size()));
  for (const auto& [name, m] : Methods) {
    const Bytes id = m.Id();
    if (std::equal(id.begin(), id.end(), data.begin())) return m;
  }
  return Error::Text(Sprintf("no method with id: %#x", Bytes(data.begin(), data.begin() + 4)));
}

}  // namespace qc::vmengine::evmengine::evm::accounts::abi
