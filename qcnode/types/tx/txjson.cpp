// The JSON forms of the transaction records: the transaction (header and
// body at one level), the bodies' field lists (types/tx/txlayout.h), the
// reference of a lead transaction and the VM transaction states. The one file
// of the package whose transaction code reads nlohmann-json.

#include "types/tx/txjson.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/tx/txlayout.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/cerrors.h"

namespace qc::types::inline tx {

namespace txjson {

// Scans the raw text for brackets outside strings, so ParseObject can refuse deep nesting before
// any tree is built. With a limit of 2, [{"a":"[["}] passes because the brackets in the string do
// not count, while [[[ fails at its third character. Whether brackets match is left to the parser.
bool DepthWithin(std::string_view data, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : data) {
    if (inString) {
      // The character after a backslash is skipped whatever it is. An escaped quote thus does not
      // end the string, while a quote after an escaped backslash does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

using Json = nlohmann::ordered_json;

// Chosen by the presence of the method, so a type gains its own text form in To just by having a
// MarshalJSON that returns a string.
template <class T>
concept HasMarshal = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
};
// The return type must be exactly Error; a type whose UnmarshalJSON returns something else is not
// matched and falls to the other branches of From.
template <class T>
concept HasUnmarshal = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<Error>;
};

template <class T>
struct IsVec : std::false_type {};
template <class E, class A>
struct IsVec<std::vector<E, A>> : std::true_type {};
// Shared pointers, unique pointers and optionals form one group because all three can be tested
// for a value and dereferenced, which is all that To needs.
template <class T>
struct IsPtr : std::false_type {};
template <class E>
struct IsPtr<std::shared_ptr<E>> : std::true_type {};
template <class E>
struct IsPtr<std::unique_ptr<E>> : std::true_type {};
template <class E>
struct IsPtr<std::optional<E>> : std::true_type {};

// The parse reports failure through a discarded value instead of an exception. Text that is not
// JSON becomes a JSON string: "ab" with its quotes and a bare ab both end up as the string ab,
// while 12 becomes a number.
Json parseOwn(const std::string& s) {
  Json j = Json::parse(s, nullptr, false);
  return j.is_discarded() ? Json(s) : j;
}

// A value with MarshalJSON/UnmarshalJSON keeps its own text form; integers and
// booleans are JSON numbers and booleans; lists are arrays; an absent
// optional value is null.
template <class T>
Json To(const T& v) {
  // The order of the branches matters. A type's own form comes first, so it wins even for a type
  // that would match a later branch, and bool comes before the integers because it counts as an
  // integral type and would otherwise be written as 0 or 1.
  if constexpr (HasMarshal<T>) {
    return parseOwn(v.MarshalJSON());
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<int64_t>(v));
  } else if constexpr (IsPtr<T>::value) {
    if (!v) return Json(nullptr);
    return To(*v);
  } else if constexpr (IsVec<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(To(e));
    return a;
  } else {
    // The condition depends on T, so the assertion fires only when To is used with an unsupported
    // type and not whenever this template is compiled.
    static_assert(!sizeof(T*), "no JSON form");
  }
}

// Declared ahead because From and the FromNew overloads call each other.
template <class T>
Error From(const Json& j, T& v);

// Null clears the pointer. Otherwise the new value is read in full before it replaces the old one,
// so a failed read leaves v as it was. The overloads for unique pointers and optionals keep the
// same rule and differ in how they create the value.
template <class E>
Error FromNew(const Json& j, std::shared_ptr<E>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  auto p = std::make_shared<E>();
  if (Error err = From(j, *p)) return err;
  v = std::move(p);
  return {};
}
template <class E>
Error FromNew(const Json& j, std::unique_ptr<E>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  auto p = std::make_unique<E>();
  if (Error err = From(j, *p)) return err;
  v = std::move(p);
  return {};
}
template <class E>
Error FromNew(const Json& j, std::optional<E>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  // Value-initialised, since reading may leave parts untouched: a null for a type with its own
  // text form returns without setting anything.
  E e{};
  if (Error err = From(j, e)) return err;
  v = std::move(e);
  return {};
}

// Null means different things by type: it leaves a value with its own text form unchanged, empties
// a list, clears an optional value, and is an error for a boolean or an integer.
template <class T>
Error From(const Json& j, T& v) {
  if constexpr (HasUnmarshal<T>) {
    if (j.is_null()) return {};
    // UnmarshalJSON takes JSON text, so the parsed value is turned back into text first; a string
    // arrives there with its quotes and escapes.
    return v.UnmarshalJSON(j.dump());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Error::Text("JSON: expected a boolean");
    v = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    // Floating-point numbers are refused even when their value is whole, so 1.0 is an error where
    // 1 is accepted.
    if (!j.is_number_integer()) return Error::Text("JSON: expected an integer");
    // The parser keeps non-negative integers as unsigned and negative ones as signed, hence two
    // range checks. For an 8-bit signed field, 200 fails here because it exceeds 127, and -129
    // fails in the other branch because it is below -128. For an unsigned field any negative
    // number is below the minimum of 0.
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Error::Text("JSON: integer out of range");
      v = static_cast<T>(u);
    } else {
      const auto s = j.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return Error::Text("JSON: integer out of range");
      v = static_cast<T>(s);
    }
    return {};
  } else if constexpr (IsPtr<T>::value) {
    return FromNew(j, v);
  } else if constexpr (IsVec<T>::value) {
    // The list is built aside and moved into v at the end, so one bad element leaves the old list
    // untouched.
    T out;
    if (j.is_null()) {
      v = std::move(out);
      return {};
    }
    if (!j.is_array()) return Error::Text("JSON: expected an array");
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i)
      if (Error err = From(j[i], out[i])) return err;
    v = std::move(out);
    return {};
  } else {
    static_assert(!sizeof(T*), "no JSON form");
  }
}

// Member `key` of object o into v; a missing member leaves v as it is.
template <class T>
Error Get(const Json& o, const char* key, T& v) {
  // A missing member is no error and keeps the default that the caller's object holds. A member
  // that is present but null goes to From, where its type decides.
  auto it = o.find(key);
  if (it == o.end()) return {};
  return From(*it, v);
}

// Parses an object; "invalid JSON object" for anything else.
inline Error ParseObject(std::string_view data, Json& out) {
  // The depth check has to come before the parse, and it applies to every reader that starts here,
  // the whole transaction as well as the nested records.
  if (!DepthWithin(data, MaxJsonDepth)) return Error::Text("JSON nested too deeply");
  out = Json::parse(data.begin(), data.end(), nullptr, false);
  if (out.is_discarded() || !out.is_object()) return Error::Text("invalid JSON object");
  return {};
}

}  // namespace

}  // namespace txjson

namespace cerrors = util::cerrors;
using txjson::Json;

// The object behind the bodies' JSON calls (types/tx/txbase.h).
struct TxJsonObject {
  // Defined in this file, so code that passes it by reference needs just its name and not the JSON
  // library.
  Json o;
};

// ---------------------------------------------------------------------------
// The transaction.

namespace {

// Type is the one header member that must be present, because it decides which record is created.
// The others keep the defaults of TxBase when they are missing.
Error headerFromJson(const Json& o, TxBase& b) {
  auto it = o.find("Type");
  if (it == o.end()) return cerrors::New(cerrors::E_UnknownTxType);
  if (Error err = TxTypeUnmarshalJSON(it->dump(), b.Type)) return err;
  // An Error counts as true when it is set, so the chain stops at the first member that fails and
  // err still holds that failure; after a full pass err is empty. The cast to void only marks the
  // chain's result as unused.
  Error err;
  (void)((err = txjson::Get(o, "Height", b.Height)) || (err = txjson::Get(o, "PrevLink", b.PrevLink)) ||
         (err = txjson::Get(o, "JumpDist", b.JumpDist)) || (err = txjson::Get(o, "JumpLink", b.JumpLink)) ||
         (err = txjson::Get(o, "Round", b.Round)) || (err = txjson::Get(o, "TimeStamp", b.TimeStamp)));
  return err;
}

}  // namespace

// The header is read first because CreateTxData needs its Type to make the right record; that
// record then reads its own fields from the same object. On any error the half-filled record is
// dropped and the pointer returned is null.
std::pair<TxPtr, Error> UnmarshalJsonToTx(std::string_view b) {
  try {
    TxJsonObject obj;
    if (Error err = txjson::ParseObject(b, obj.o)) return {nullptr, err};
    TxBase base;
    if (Error err = headerFromJson(obj.o, base)) return {nullptr, err};
    TxPtr tx = CreateTxData(base);
    if (!tx) return {nullptr, Error::Text("unmarshal TxData failed")};
    if (Error err = tx->bodyFromJson(obj)) return {nullptr, err};
    return {tx, Error()};
  } catch (const std::exception& e) {
    // Parsing is done without exceptions, but other library calls, such as writing a value back to
    // text, can still throw. They are caught here so callers see failures only as an Error.
    return {nullptr, Error::Text(std::string("invalid transaction JSON: ") + e.what())};
  }
}

// The JSON type keeps keys in the order they are inserted, so the output has the header first and
// then the body in its layout order. Changing the order of the assignments changes the text.
Result<std::string> MarshalTxJSON(const TxData& tx) {
  try {
    TxJsonObject obj{Json::object()};
    Json& o = obj.o;
    o["Type"] = TxTypeString(tx.Type);
    o["Height"] = tx.Height;
    o["PrevLink"] = txjson::To(tx.PrevLink);
    o["JumpDist"] = tx.JumpDist;
    o["JumpLink"] = txjson::To(tx.JumpLink);
    o["Round"] = tx.Round;
    o["TimeStamp"] = tx.TimeStamp;
    // The body writes into the same object as the header. A body field named like a header key
    // would overwrite that key, so the names must stay distinct.
    tx.bodyToJson(obj);
    return o.dump();
  } catch (const std::exception& e) {
    return Error::Text(std::string("transaction JSON: ") + e.what());
  }
}

// Finds the kind without creating a record, though the whole text must still parse as an object. A
// missing Type gives a text error, whereas a Type that names no kind gives E_UnknownTxType.
Result<TxType> TxJsonKind(std::string_view text) {
  try {
    Json o;
    if (Error err = txjson::ParseObject(text, o)) return err;
    auto it = o.find("Type");
    if (it == o.end()) return Error::Text("type not found");
    // Only the text of a kind's name names a kind; any other value (a
    // number, an object, a text with quotes inside) names none.
    if (!it->is_string()) return cerrors::New(cerrors::E_UnknownTxType);
    const std::string name = it->get<std::string>();
    if (name.find('"') != std::string::npos) return cerrors::New(cerrors::E_UnknownTxType);
    TxType t = 0;
    // The specific error is replaced, so all values that name no kind look the same to the caller.
    if (TxTypeUnmarshalJSON(name, t)) return cerrors::New(cerrors::E_UnknownTxType);
    return t;
  } catch (const std::exception& e) {
    return Error::Text(std::string("invalid transaction JSON: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// JSON of the field types that have no text form of their own.

namespace {

Json J(const TokenValuePair& v) { return Json{{"T", txjson::To(v.TokenID)}, {"V", txjson::To(v.TokenValue)}}; }
// Null is not an object and is refused here, while a missing "T" or "V" leaves the member at the
// value it had.
Error FromJ(const Json& j, TokenValuePair& v) {
  if (!j.is_object()) return Error::Text("invalid token value JSON");
  if (Error err = txjson::Get(j, "T", v.TokenID)) return err;
  return txjson::Get(j, "V", v.TokenValue);
}

Json J(const TokenValueAB& v) {
  return Json{{"T", txjson::To(v.TokenID)}, {"A", txjson::To(v.TokenValueA)}, {"B", txjson::To(v.TokenValueB)}};
}
Error FromJ(const Json& j, TokenValueAB& v) {
  if (!j.is_object()) return Error::Text("invalid token value JSON");
  if (Error err = txjson::Get(j, "T", v.TokenID)) return err;
  if (Error err = txjson::Get(j, "A", v.TokenValueA)) return err;
  return txjson::Get(j, "B", v.TokenValueB);
}

Json J(const KeyBindInfo& v) { return Json{{"Mpkey", txjson::To(v.Mpkey)}, {"Sign", txjson::To(v.Sign)}}; }
Error FromJ(const Json& j, KeyBindInfo& v) {
  if (!j.is_object()) return Error::Text("invalid key bind JSON");
  if (Error err = txjson::Get(j, "Mpkey", v.Mpkey)) return err;
  return txjson::Get(j, "Sign", v.Sign);
}

Json J(const AssetObject& v) {
  auto s = v.EncodeJSON();
  if (!s.ok()) return Json(nullptr);
  return txjson::parseOwn(*s);
}
Error FromJ(const Json& j, AssetObject& v) {
  // Null leaves the object as it is. objectFrom handles null before it gets here, because there it
  // must clear the pointer instead.
  if (j.is_null()) return {};
  return v.DecodeJSON(j.dump());
}

Json J(const std::vector<AssetObjectInfo>& l) {
  Json a = Json::array();
  for (const auto& e : l) a.push_back(Json{{"ObjectId", txjson::To(e.ObjectId)}, {"Amount", txjson::To(e.Amount)}});
  return a;
}
Error FromJ(const Json& j, std::vector<AssetObjectInfo>& l) {
  // Cleared first, so reading never appends to old entries. Entries are then added straight to the
  // caller's list, so after an error it holds those read so far and must not be used.
  l.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error::Text("invalid asset object list JSON");
  for (const auto& e : j) {
    if (!e.is_object()) return Error::Text("invalid asset object JSON");
    AssetObjectInfo i;
    if (Error err = txjson::Get(e, "ObjectId", i.ObjectId)) return err;
    if (Error err = txjson::Get(e, "Amount", i.Amount)) return err;
    l.push_back(std::move(i));
  }
  return {};
}

// An absent object becomes null instead of being left out, which keeps its place in an array and
// its key in a transfer.
Json objectOrNull(const std::shared_ptr<AssetObject>& o) { return o ? J(*o) : Json(nullptr); }
Error objectFrom(const Json& j, std::shared_ptr<AssetObject>& o) {
  if (j.is_null()) {
    o.reset();
    return {};
  }
  auto n = std::make_shared<AssetObject>();
  if (Error err = FromJ(j, *n)) return err;
  o = std::move(n);
  return {};
}

Json J(const AssetTransferList& l) {
  Json a = Json::array();
  for (const auto& t : l)
    a.push_back(Json{{"TargetObject", objectOrNull(t.TargetObject)},
                     {"InsertObjects", J(t.InsertObjects)},
                     {"RemoveObjects", J(t.RemoveObjects)}});
  return a;
}
// Any of the three members may be missing: the target then stays null and the lists stay empty. As
// with the object list, an error leaves the transfers read before it in l.
Error FromJ(const Json& j, AssetTransferList& l) {
  l.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error::Text("invalid asset transfer list JSON");
  for (const auto& e : j) {
    if (!e.is_object()) return Error::Text("invalid asset transfer JSON");
    AssetTransferInfo t;
    if (auto it = e.find("TargetObject"); it != e.end())
      if (Error err = objectFrom(*it, t.TargetObject)) return err;
    if (auto it = e.find("InsertObjects"); it != e.end())
      if (Error err = FromJ(*it, t.InsertObjects)) return err;
    if (auto it = e.find("RemoveObjects"); it != e.end())
      if (Error err = FromJ(*it, t.RemoveObjects)) return err;
    l.push_back(std::move(t));
  }
  return {};
}

Json J(const AssetProofObjects& v) {
  Json objs = Json::array();
  for (const auto& o : v.Objects) objs.push_back(objectOrNull(o));
  return Json{{"Objects", std::move(objs)}, {"AssetProof", txjson::To(v.AssetProof)}};
}
Error FromJ(const Json& j, AssetProofObjects& v) {
  // Starts from a blank value, so members missing from the input do not keep what v held before.
  v = AssetProofObjects{};
  if (j.is_null()) return {};
  if (!j.is_object()) return Error::Text("invalid asset proof objects JSON");
  if (auto it = j.find("Objects"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error::Text("invalid asset proof objects JSON");
    // Null entries are kept as null pointers, so the objects keep their count and positions:
    // [null, {...}] gives two entries with the first one empty.
    for (const auto& e : *it) {
      std::shared_ptr<AssetObject> o;
      if (Error err = objectFrom(e, o)) return err;
      v.Objects.push_back(std::move(o));
    }
  }
  return txjson::Get(j, "AssetProof", v.AssetProof);
}

// Both directions must exist with exactly these return types. A type that has only one of the pair
// is not matched and goes through txjson::To and txjson::From in both directions.
template <class T>
concept HasCustomJson = requires(const T& v, const Json& j, T& m) {
  { J(v) } -> std::same_as<Json>;
  { FromJ(j, m) } -> std::same_as<Error>;
};

template <class T>
Json toJ(const T& v) {
  if constexpr (HasCustomJson<T>) return J(v);
  else return txjson::To(v);
}
// More specialised than the overload above, so it wins for shared pointers. It is needed because
// txjson::To would follow the pointer without knowing the J functions of this namespace.
template <class T>
Json toJ(const std::shared_ptr<T>& v) {
  return v ? toJ(*v) : Json(nullptr);
}
template <class T>
Error fromJ(const Json& j, T& v) {
  if constexpr (HasCustomJson<T>) return FromJ(j, v);
  else return txjson::From(j, v);
}
// The reading side of the same split: null clears the pointer, and a failed read leaves the old
// one in place.
template <class T>
Error fromJ(const Json& j, std::shared_ptr<T>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  auto n = std::make_shared<T>();
  if (Error err = fromJ(j, *n)) return err;
  v = std::move(n);
  return {};
}
// Follows the missing-member rule of txjson::Get but reads through fromJ, so the field types with
// a J and FromJ pair are covered too.
template <class T>
Error getJ(const Json& o, const char* key, T& v) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  return fromJ(*it, v);
}

// A descriptor's field by its name; the token group as its list, TokenHash
// and TokenProof.
template <class D, class C>
void fieldToJson(const D& f, const C& c, Json& o) {
  // f.p is a pointer to member, so a single function serves fields of every type; the field's type
  // then selects the toJ overload.
  o[f.name] = toJ(c.*(f.p));
}
template <class D, class C>
Error fieldFromJson(const D& f, C& c, const Json& o) {
  return getJ(o, f.name, c.*(f.p));
}
// Partial ordering prefers this overload for a token group, which has three member pointers
// instead of one. Its second and third keys are fixed, so two token groups in one record would
// overwrite each other's hash and proof.
template <class C, class L>
void fieldToJson(const txlayout::Tokens<C, L>& f, const C& c, Json& o) {
  o[f.name] = toJ(c.*(f.list));
  o["TokenHash"] = toJ(c.*(f.hash));
  o["TokenProof"] = toJ(c.*(f.proof));
}
template <class C, class L>
Error fieldFromJson(const txlayout::Tokens<C, L>& f, C& c, const Json& o) {
  if (Error err = getJ(o, f.name, c.*(f.list))) return err;
  if (Error err = getJ(o, "TokenHash", c.*(f.hash))) return err;
  return getJ(o, "TokenProof", c.*(f.proof));
}

template <class C, class T>
void fieldsToJson(const C& c, Json& o, const T& fs) {
  // The fold over the comma runs from left to right, so the keys appear in the order of the layout
  // tuple.
  std::apply([&](const auto&... f) { (fieldToJson(f, c, o), ...); }, fs);
}
template <class C, class T>
Error fieldsFromJson(C& c, const Json& o, const T& fs) {
  Error err;
  // Each step stores its result in err and continues only if that is empty. If the second of three
  // fields fails, the third is not read and err keeps the second's error; an empty tuple gives no
  // error.
  std::apply([&](const auto&... f) { (void)((err = fieldFromJson(f, c, o), !err) && ...); }, fs);
  return err;
}

// TxAcceptScript is tested first because it has both signatures, while each later branch writes a
// single one. A record that matches no branch gets no signature key.
template <class C>
void holderToJson(const C& c, Json& o) {
  if constexpr (std::is_same_v<C, TxAcceptScript>) {
    o["Signature"] = toJ(c.Signature);
    o["VSignature"] = toJ(c.VSignature);
  } else if constexpr (std::is_base_of_v<TxSignature, C>) {
    o["Signature"] = toJ(c.Signature);
  } else if constexpr (std::is_base_of_v<TxVSignature, C>) {
    o["VSignature"] = toJ(c.VSignature);
  }
}
// Must take the same branches as holderToJson, so that a signature written for a record is also
// the one looked up when reading.
template <class C>
Error holderFromJson(C& c, const Json& o) {
  if constexpr (std::is_same_v<C, TxAcceptScript>) {
    if (Error err = getJ(o, "Signature", c.Signature)) return err;
    return getJ(o, "VSignature", c.VSignature);
  } else if constexpr (std::is_base_of_v<TxSignature, C>) {
    return getJ(o, "Signature", c.Signature);
  } else if constexpr (std::is_base_of_v<TxVSignature, C>) {
    return getJ(o, "VSignature", c.VSignature);
  } else {
    return {};
  }
}

}  // namespace

// Both directions use the same field tuple, so a field added to a record's layout is written and
// read under one name without a change here. The signatures follow the fields in both.
#define QC_TX_DEFINE_JSON(C)                                                                  \
  void C::bodyToJson(TxJsonObject& obj) const {                                               \
    fieldsToJson(*this, obj.o, txlayout::Layout<C>::fields());                                \
    holderToJson(*this, obj.o);                                                               \
  }                                                                                           \
  Error C::bodyFromJson(const TxJsonObject& obj) {                                            \
    if (Error err = fieldsFromJson(*this, obj.o, txlayout::Layout<C>::fields())) return err;  \
    return holderFromJson(*this, obj.o);                                                      \
  }

// Defines the two body methods for each record on this list. TxActivateContractResult and TxDummy
// have theirs written out below.
QC_TX_LAID_OUT(QC_TX_DEFINE_JSON)
#undef QC_TX_DEFINE_JSON

void TxActivateContractResult::bodyToJson(TxJsonObject& obj) const {
  // Written out by hand because the two results and the amount stand between the layout fields and
  // the token group, and the token group comes from a tuple of its own. The order of these calls
  // is the order of the keys.
  Json& o = obj.o;
  fieldsToJson(*this, o, txlayout::Layout<TxActivateContractResult>::fields());
  o["VmResult"] = toJ(VmResult);
  o["RefVmResult"] = toJ(RefVmResult);
  o["Amount"] = toJ(Amount);
  fieldsToJson(*this, o, txlayout::resultTokens());
  holderToJson(*this, o);
}

Error TxActivateContractResult::bodyFromJson(const TxJsonObject& obj) {
  const Json& o = obj.o;
  // Members are found by key, so their order in the input does not matter; the order of the calls
  // only decides which error is returned when several members are bad.
  if (Error err = fieldsFromJson(*this, o, txlayout::Layout<TxActivateContractResult>::fields())) return err;
  if (Error err = getJ(o, "VmResult", VmResult)) return err;
  if (Error err = getJ(o, "RefVmResult", RefVmResult)) return err;
  if (Error err = getJ(o, "Amount", Amount)) return err;
  if (Error err = fieldsFromJson(*this, o, txlayout::resultTokens())) return err;
  return holderFromJson(*this, o);
}

// ---------------------------------------------------------------------------
// TxDummy.

void TxDummy::bodyToJson(TxJsonObject& obj) const {
  Json& o = obj.o;
  // The inner header sits under a key of its own. At the top level its Type, Height and the rest
  // would overwrite the transaction's own header keys.
  o["Dummy"] = Json{{"Type", txjson::parseOwn(TxTypeMarshalJSON(Dummy.Type))},
                    {"Height", Dummy.Height},
                    {"PrevLink", toJ(Dummy.PrevLink)},
                    {"Round", Dummy.Round},
                    {"TimeStamp", Dummy.TimeStamp}};
  holderToJson(*this, o);
}
Error TxDummy::bodyFromJson(const TxJsonObject& obj) { return holderFromJson(*this, obj.o); }

// ---------------------------------------------------------------------------
// The reference of a lead transaction.

std::string RefTxInfo::MarshalJSON() const {
  // Joined as text, which gives valid JSON only because each MarshalJSON part is itself JSON, with
  // its quotes where it is a string.
  return "{\"Addr\":" + RefAddr.MarshalJSON() + ",\"Index\":" + std::to_string(RefIndex) +
         ",\"Link\":" + RefLink.MarshalJSON() + "}";
}

Error RefTxInfo::UnmarshalJSON(std::string_view data) {
  txjson::Json j;
  if (Error err = txjson::ParseObject(data, j)) return err;
  // Read into a fresh value and assigned at the end. A failure leaves this object unchanged, and a
  // member that is missing or null ends up at its default, not at its earlier value.
  RefTxInfo v;
  if (auto it = j.find("Addr"); it != j.end() && !it->is_null())
    if (Error err = v.RefAddr.UnmarshalJSON(it->dump())) return err;
  if (auto it = j.find("Index"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::Text("invalid RefTxInfo Index");
    v.RefIndex = it->get<TxHeight>();
  }
  if (auto it = j.find("Link"); it != j.end() && !it->is_null())
    if (Error err = v.RefLink.UnmarshalJSON(it->dump())) return err;
  *this = v;
  return {};
}

// ---------------------------------------------------------------------------
// The VM transaction states and their records.

// JSON: one key per field, named as the field.
namespace {
Json transferJson(const TransferInfo& t) {
  Json o = Json::object();
  o["Target"] = txjson::To(t.Target);
  o["Amount"] = txjson::To(t.Amount);
  o["Tokens"] = txjson::To(t.Tokens);
  return o;
}
// An entry that is not an object, null included, is an error, while any member missing from an
// object keeps its default.
Error transferFromJson(const Json& o, TransferInfo& t) {
  if (!o.is_object()) return Error::Text("invalid TransferInfo JSON");
  if (Error err = txjson::Get(o, "Target", t.Target)) return err;
  if (Error err = txjson::Get(o, "Amount", t.Amount)) return err;
  return txjson::Get(o, "Tokens", t.Tokens);
}
}  // namespace

std::string VmTxState::MarshalJSON() const {
  try {
    Json o = Json::object();
    o["RefLink"] = txjson::To(RefLink);
    o["RefTxRound"] = RefTxRound;
    o["RefTimeoutLimit"] = RefTimeoutLimit;
    o["TokenIdTable"] = txjson::To(TokenIdTable);
    o["VmRound"] = VmRound;
    o["AccessType"] = AccessType;
    o["Height"] = Height;
    o["VMStateHash"] = txjson::To(VMStateHash);
    o["Balance"] = txjson::To(Balance);
    o["TokenBalances"] = txjson::To(TokenBalances);
    o["NewTokens"] = txjson::To(NewTokens);
    Json ts = Json::array();
    for (const auto& t : Transfers) ts.push_back(transferJson(t));
    o["Transfers"] = std::move(ts);
    o["RetFuel"] = txjson::To(RetFuel);
    o["RetAmount"] = txjson::To(RetAmount);
    o["RetTokens"] = txjson::To(RetTokens);
    o["Result"] = txjson::To(Result);
    // The one key that differs from its member's name, which carries an underscore because Error
    // is already the error type.
    o["Error"] = txjson::To(Error_);
    o["ExecIndex"] = ExecIndex;
    return o.dump();
  } catch (const std::exception&) {
    // The method returns plain text and cannot report an error, so a failure becomes "null".
    // UnmarshalJSON refuses that text because it is not an object.
    return "null";
  }
}

Error VmTxState::UnmarshalJSON(std::string_view data) {
  Json o;
  if (Error err = txjson::ParseObject(data, o)) return err;
  // Everything is collected in v, and this state is replaced only after the transfers have been
  // read too, so a late error cannot leave a mix of old and new fields.
  VmTxState v;
  Error err;
  (void)((err = txjson::Get(o, "RefLink", v.RefLink)) || (err = txjson::Get(o, "RefTxRound", v.RefTxRound)) ||
         (err = txjson::Get(o, "RefTimeoutLimit", v.RefTimeoutLimit)) ||
         (err = txjson::Get(o, "TokenIdTable", v.TokenIdTable)) || (err = txjson::Get(o, "VmRound", v.VmRound)) ||
         (err = txjson::Get(o, "AccessType", v.AccessType)) || (err = txjson::Get(o, "Height", v.Height)) ||
         (err = txjson::Get(o, "VMStateHash", v.VMStateHash)) || (err = txjson::Get(o, "Balance", v.Balance)) ||
         (err = txjson::Get(o, "TokenBalances", v.TokenBalances)) ||
         (err = txjson::Get(o, "NewTokens", v.NewTokens)) || (err = txjson::Get(o, "RetFuel", v.RetFuel)) ||
         (err = txjson::Get(o, "RetAmount", v.RetAmount)) || (err = txjson::Get(o, "RetTokens", v.RetTokens)) ||
         (err = txjson::Get(o, "Result", v.Result)) || (err = txjson::Get(o, "Error", v.Error_)) ||
         (err = txjson::Get(o, "ExecIndex", v.ExecIndex)));
  if (err) return err;
  // Transfers have their own reader and are handled after the chain. When the key is missing or
  // null the list stays empty, because v is new.
  if (auto it = o.find("Transfers"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return Error::Text("invalid Transfers JSON");
    v.Transfers.resize(it->size());
    for (size_t i = 0; i < it->size(); ++i)
      if (Error e = transferFromJson((*it)[i], v.Transfers[i])) return e;
  }
  *this = std::move(v);
  return {};
}

std::string RefVtx::MarshalJSON() const {
  return "{\"Height\":" + std::to_string(Height) + ",\"RefTxLink\":" + RefTxLink.MarshalJSON() +
         ",\"VtxLinkHash\":" + VtxLinkHash.MarshalJSON() + "}";
}

Error RefVtx::UnmarshalJSON(std::string_view data) {
  Json o;
  if (Error err = txjson::ParseObject(data, o)) return err;
  // A fresh value again: an error leaves this reference as it was, and missing members take their
  // defaults.
  RefVtx v;
  Error err;
  (void)((err = txjson::Get(o, "Height", v.Height)) || (err = txjson::Get(o, "RefTxLink", v.RefTxLink)) ||
         (err = txjson::Get(o, "VtxLinkHash", v.VtxLinkHash)));
  if (err) return err;
  *this = v;
  return {};
}

std::string VmEngineBlock::MarshalJSON() const {
  Json o = Json::object();
  o["Height"] = Height;
  o["RootHash"] = txjson::To(RootHash);
  o["VmRound"] = VmRound;
  o["PrevVmRound"] = PrevVmRound;
  Json rs = Json::array();
  // The rewards keep their order in the array, with the receiver in its own text form and the
  // weight as a plain number.
  for (const auto& rw : Rewards) rs.push_back(Json{{"Receiver", txjson::To(rw.Receiver)}, {"Weight", rw.Weight}});
  o["Rewards"] = std::move(rs);
  return o.dump();
}

Error VmEngineBlock::UnmarshalJSON(std::string_view data) {
  Json o;
  if (Error err = txjson::ParseObject(data, o)) return err;
  VmEngineBlock v;
  Error err;
  (void)((err = txjson::Get(o, "Height", v.Height)) || (err = txjson::Get(o, "RootHash", v.RootHash)) ||
         (err = txjson::Get(o, "VmRound", v.VmRound)) || (err = txjson::Get(o, "PrevVmRound", v.PrevVmRound)));
  if (err) return err;
  if (auto it = o.find("Rewards"); it != o.end() && !it->is_null()) {
    // The count is checked before any reward is read, and exactly MaxVmRewardCount entries are
    // still accepted. A value that is not an array gives the same error as too many entries.
    if (!it->is_array() || it->size() > static_cast<size_t>(MaxVmRewardCount))
      return cerrors::New(cerrors::E_InvalidRewardCount);
    for (const auto& e : *it) {
      if (!e.is_object()) return Error::Text("invalid VmReward JSON");
      VmReward rw;
      if (Error e1 = txjson::Get(e, "Receiver", rw.Receiver)) return e1;
      if (Error e2 = txjson::Get(e, "Weight", rw.Weight)) return e2;
      v.Rewards.push_back(rw);
    }
  }
  *this = std::move(v);
  return {};
}

std::string VmeLockBalance::MarshalJSON() const {
  return "{\"SysId\":" + SysId.MarshalJSON() + ",\"LockBalance\":" + LockBalance.MarshalJSON() + "}";
}

Error VmeLockBalance::UnmarshalJSON(std::string_view data) {
  Json o;
  if (Error err = txjson::ParseObject(data, o)) return err;
  // Both members are read into a new value first, so a bad LockBalance does not leave this object
  // with a new SysId and the old balance.
  VmeLockBalance v;
  if (Error err = txjson::Get(o, "SysId", v.SysId)) return err;
  if (Error err = txjson::Get(o, "LockBalance", v.LockBalance)) return err;
  *this = std::move(v);
  return {};
}

}  // namespace qc::types::tx
