/*
 * Turns the body of each transaction kind into bytes and JSON and back from one table of fields
 * per kind. A table is a tuple of small descriptors, each tying a JSON name to a member and
 * knowing how to write, read and convert it. Generated methods run through the tuple in order and
 * stop at the first error, then add the signature slots in JSON only. A flag passed down the write
 * path separates the stored form from the hash form, and reading handles only the stored form. Two
 * kinds that do not fit a plain table have their methods written by hand at the end.
 */
#include "types/txbody.h"

#include <tuple>
#include <type_traits>

#include "types/addresscodec.h"
#include "types/txjson.h"
#include "types/txkinds.h"

namespace qc::types {

using txjson::Json;

// ---------------------------------------------------------------------------
// JSON of the field types that have no text form of their own.

namespace {

// These overloads of J and FromJ come as pairs. HasCustomJson finds them by name and picks them
// over the general txjson conversion, so a new type needs both.
Json J(const TokenValuePair& v) { return Json{{"T", txjson::To(v.TokenID)}, {"V", txjson::To(v.TokenValue)}}; }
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

// The object's own encoder gives text, which is parsed again so that it nests as a JSON value and
// not as a quoted string. An object that cannot be encoded becomes null.
Json J(const AssetObject& v) {
  auto s = v.EncodeJSON();
  if (!s.ok()) return Json(nullptr);
  return txjson::parseOwn(*s);
}
Error FromJ(const Json& j, AssetObject& v) {
  // Null leaves v as it was and is no error. Callers that must tell an absent object from a blank
  // one have to test for null first, as objectFrom does.
  if (j.is_null()) return {};
  return v.DecodeJSON(j.dump());
}

// An empty list is written as an empty array, not as null; FromJ accepts both as empty.
Json J(const std::vector<AssetObjectInfo>& l) {
  Json a = Json::array();
  for (const auto& e : l) a.push_back(Json{{"ObjectId", txjson::To(e.ObjectId)}, {"Amount", txjson::To(e.Amount)}});
  return a;
}
// The list is emptied first, so nothing from an earlier value remains. On an error the entries
// before the bad one stay in it.
Error FromJ(const Json& j, std::vector<AssetObjectInfo>& l) {
  l.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error::Text("invalid asset object list JSON");
  for (const auto& e : j) {
    if (!e.is_object()) return Error::Text("invalid asset object JSON");
    // Filled on the side and appended only when complete, so no half-read entry enters the list.
    AssetObjectInfo i;
    if (Error err = txjson::Get(e, "ObjectId", i.ObjectId)) return err;
    if (Error err = txjson::Get(e, "Amount", i.Amount)) return err;
    l.push_back(std::move(i));
  }
  return {};
}

Json objectOrNull(const std::shared_ptr<AssetObject>& o) { return o ? J(*o) : Json(nullptr); }
Error objectFrom(const Json& j, std::shared_ptr<AssetObject>& o) {
  // Null has to be caught here, because FromJ would accept it and leave a default object where
  // none was meant.
  if (j.is_null()) {
    o.reset();
    return {};
  }
  auto n = std::make_shared<AssetObject>();
  if (Error err = FromJ(j, *n)) return err;
  // Assigned only after a full decode; on an error the old pointer stays.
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
// Missing keys are allowed and leave that part of the transfer at its default, while an entry that
// is not an object is refused. As with the object list, the target is emptied before anything is
// read.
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

// Absent objects are written as null entries, so the positions of the others are kept across a
// round trip.
Json J(const AssetProofObjects& v) {
  Json objs = Json::array();
  for (const auto& o : v.Objects) objs.push_back(objectOrNull(o));
  return Json{{"Objects", std::move(objs)}, {"AssetProof", txjson::To(v.AssetProof)}};
}
Error FromJ(const Json& j, AssetProofObjects& v) {
  // Starting from a fresh value drops old objects and an old proof, even when the JSON is null.
  v = AssetProofObjects{};
  if (j.is_null()) return {};
  if (!j.is_object()) return Error::Text("invalid asset proof objects JSON");
  // A missing or null list both mean no objects; any other value that is not an array is an error.
  if (auto it = j.find("Objects"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error::Text("invalid asset proof objects JSON");
    for (const auto& e : *it) {
      std::shared_ptr<AssetObject> o;
      if (Error err = objectFrom(e, o)) return err;
      v.Objects.push_back(std::move(o));
    }
  }
  return txjson::Get(j, "AssetProof", v.AssetProof);
}

// Both directions must exist with exactly these return types. A type with only one of the two
// falls back to txjson for reading and writing alike, so the pair cannot be split between two
// formats.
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
// More specialised than the overload above, so shared pointers come here. An absent value is
// written as null and the key stays present.
template <class T>
Json toJ(const std::shared_ptr<T>& v) {
  return v ? toJ(*v) : Json(nullptr);
}
template <class T>
Error fromJ(const Json& j, T& v) {
  if constexpr (HasCustomJson<T>) return FromJ(j, v);
  else return txjson::From(j, v);
}
// Null clears the pointer. Otherwise a new object is filled and swapped in on success, so an
// object shared with another holder is never changed in place.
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
// A missing key is no error and leaves the field at its current value. That differs from a null,
// which for shared pointers and the lists above clears it.
template <class T>
Error getJ(const Json& o, const char* key, T& v) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  return fromJ(*it, v);
}

// ---------------------------------------------------------------------------
// Field descriptors. Each knows how to write (stored or hash form), read
// (stored form) and move one field, or one group of fields, to and from JSON.

// A value written by the codec; storedOnly fields are left out of the hash form.
template <class C, class M>
struct Plain {
  // Kept as a bare pointer, so it must outlive the descriptor. The layouts below pass string
  // literals, which suits their static tuples.
  const char* name;
  // A pointer to member: the descriptor holds no record and is applied to whichever one is passed
  // in, which allows one table to serve all records of a kind.
  M C::*p;
  bool storedOnly = false;
  Error write(const C& c, Writer& w, bool readable) const {
    // readable is true for the stored form and false for the hash form. A field marked storedOnly
    // leaves no trace in the hash form, not even a placeholder.
    if (storedOnly && !readable) return {};
    return BinaryWrites(w, c.*p);
  }
  // Takes no flag because only the stored form is read back, and that form has every field.
  Error read(C& c, ByteReader& r) const { return BinaryReads(r, c.*p); }
  void toJson(const C& c, Json& o) const { o[name] = toJ(c.*p); }
  Error fromJson(C& c, const Json& o) const { return getJ(o, name, c.*p); }
};

// An optional value behind a presence byte.
template <class C, class M>
struct Opt {
  const char* name;
  std::shared_ptr<M> C::*p;
  bool storedOnly = false;
  Error write(const C& c, Writer& w, bool readable) const {
    // The presence byte is left out together with the value, so the hash form does not even show
    // whether the value was there.
    if (storedOnly && !readable) return {};
    return BinaryWriteOptional(w, c.*p, BWriteFn);
  }
  Error read(C& c, ByteReader& r) const { return BinaryReadOptional(r, c.*p, BReadFn); }
  void toJson(const C& c, Json& o) const { o[name] = toJ(c.*p); }
  Error fromJson(C& c, const Json& o) const { return getJ(o, name, c.*p); }
};

// A list of heights: Count7 count, then 4 bytes each.
template <class C>
struct Heights {
  const char* name;
  std::vector<TxHeight> C::*p;
  // The flag is ignored because the list is part of both forms.
  Error write(const C& c, Writer& w, bool) const { return BinaryWriteFlatSlice(w, c.*p); }
  Error read(C& c, ByteReader& r) const { return BinaryReadFlatSlice(r, c.*p); }
  void toJson(const C& c, Json& o) const { o[name] = toJ(c.*p); }
  Error fromJson(C& c, const Json& o) const { return getJ(o, name, c.*p); }
};

// The token group: flag byte, then list, TokenHash and TokenProof as flagged.
template <class C, class L>
struct Tokens {
  // Names only the list. The hash and proof always use the keys TokenHash and TokenProof, so a
  // record can hold just one such group; a second would overwrite those keys.
  const char* name;
  L C::*list;
  std::optional<Digest> C::*hash;
  std::shared_ptr<MerkleProofMulti> C::*proof;
  Error write(const C& c, Writer& w, bool) const {
    return WriteTxTokenValues(w, c.*list, c.*hash, (c.*proof).get());
  }
  Error read(C& c, ByteReader& r) const {
    (c.*list).clear();
    // ReadTxTokenValues fills a unique_ptr while the record holds a shared_ptr, so the proof is
    // read into a local and handed over.
    std::unique_ptr<MerkleProofMulti> pr;
    Error err = ReadTxTokenValues(r, c.*list, c.*hash, pr);
    // Done before the error is returned, so the record does not keep a proof from an earlier value
    // after a failed read.
    c.*proof = std::move(pr);
    return err;
  }
  void toJson(const C& c, Json& o) const {
    o[name] = toJ(c.*list);
    o["TokenHash"] = toJ(c.*hash);
    o["TokenProof"] = toJ(c.*proof);
  }
  Error fromJson(C& c, const Json& o) const {
    if (Error err = getJ(o, name, c.*list)) return err;
    if (Error err = getJ(o, "TokenHash", c.*hash)) return err;
    return getJ(o, "TokenProof", c.*proof);
  }
};

// An asset object in its transaction form.
template <class C>
struct Object {
  const char* name;
  AssetObject C::*p;
  // The flag is handed on, and the object itself decides how its two forms differ. That is why
  // this descriptor has no storedOnly of its own.
  Error write(const C& c, Writer& w, bool readable) const { return (c.*p).TxWrite(w, readable); }
  Error read(C& c, ByteReader& r) const { return (c.*p).TxRead(r); }
  void toJson(const C& c, Json& o) const { o[name] = toJ(c.*p); }
  Error fromJson(C& c, const Json& o) const { return getJ(o, name, c.*p); }
};

template <class C>
struct TransferList {
  const char* name;
  AssetTransferList C::*p;
  Error write(const C& c, Writer& w, bool) const { return (c.*p).write(w); }
  Error read(C& c, ByteReader& r) const { return (c.*p).read(r); }
  void toJson(const C& c, Json& o) const { o[name] = toJ(c.*p); }
  Error fromJson(C& c, const Json& o) const { return getJ(o, name, c.*p); }
};

// A proof that is always written (a record without one is refused) and
// always read into a new value.
template <class C>
struct Proof {
  const char* name;
  std::shared_ptr<MerkleProofMulti> C::*p;
  Error write(const C& c, Writer& w, bool) const {
    // Applies to both forms, so a record without its proof can be neither stored nor hashed. There
    // is no presence byte that could express its absence.
    if (!(c.*p)) return ErrNilValue("AssetProof");
    return (c.*p)->Write(w);
  }
  Error read(C& c, ByteReader& r) const {
    // A new object is made because the old one may be shared with another record, which reading in
    // place would change.
    c.*p = std::make_shared<MerkleProofMulti>();
    return (c.*p)->Read(r);
  }
  void toJson(const C& c, Json& o) const { o[name] = toJ(c.*p); }
  // JSON is more lenient than the codec: a null or missing proof is accepted here, and the record
  // is refused only when it is written.
  Error fromJson(C& c, const Json& o) const { return getJ(o, name, c.*p); }
};

// The short makers let the layouts name just the member, with the class and value types deduced
// from it. This one makes a field that belongs to both forms.
template <class C, class M>
Plain<C, M> F(const char* name, M C::*p) {
  return {name, p, false};
}
// A field for the stored form only. Changing F to S, or back, alters the hash of every record of
// that kind.
template <class C, class M>
Plain<C, M> S(const char* name, M C::*p) {
  return {name, p, true};
}
// An optional value in both forms; its presence byte is hashed too.
template <class C, class M>
Opt<C, M> O(const char* name, std::shared_ptr<M> C::*p) {
  return {name, p, false};
}
// An optional value in the stored form only, used for data that the hash form covers in another
// way or not at all.
template <class C, class M>
Opt<C, M> OS(const char* name, std::shared_ptr<M> C::*p) {
  return {name, p, true};
}
template <class C, class L>
Tokens<C, L> TG(const char* name, L C::*list, std::optional<Digest> C::*hash,
                std::shared_ptr<MerkleProofMulti> C::*proof) {
  return {name, list, hash, proof};
}
// The member name doubles as the JSON key. QC_TG(R, TokenBalances) gives a group with the key
// "TokenBalances" over R's TokenBalances, TokenHash and TokenProof, so the class must have members
// with those last two names.
#define QC_TG(C, List) TG(#List, &C::List, &C::TokenHash, &C::TokenProof)

template <class C, class T>
Error writeFields(const C& c, Writer& w, bool readable, const T& fs) {
  Error err;
  // The fold over && runs the descriptors from left to right and stops once one sets err, which is
  // then returned. Bytes of the fields before it are already in the writer, so a caller must not
  // use the buffer after an error.
  std::apply([&](const auto&... f) { (void)((err = f.write(c, w, readable), !err) && ...); }, fs);
  return err;
}
template <class C, class T>
Error readFields(C& c, ByteReader& r, const T& fs) {
  Error err;
  // Stops like writeFields. The order of the tuple decides which bytes go to which field, and
  // fields read before an error keep their new values.
  std::apply([&](const auto&... f) { (void)((err = f.read(c, r), !err) && ...); }, fs);
  return err;
}
template <class C, class T>
void fieldsToJson(const C& c, Json& o, const T& fs) {
  // Conversion to JSON reports no errors, so a plain comma fold visits every field.
  std::apply([&](const auto&... f) { (f.toJson(c, o), ...); }, fs);
}
template <class C, class T>
Error fieldsFromJson(C& c, const Json& o, const T& fs) {
  Error err;
  // Order does not affect the result here, since fields are found by key; it only decides which
  // error is reported first.
  std::apply([&](const auto&... f) { (void)((err = f.fromJson(c, o), !err) && ...); }, fs);
  return err;
}

// Signatures are added outside the layouts, so they appear in the JSON but not in what writeFields
// produces. The slot is chosen at compile time from the base class, and a kind with neither base
// gets no key.
template <class C>
void holderToJson(const C& c, Json& o) {
  // Tested first because this kind carries both slots, while each of the base class branches below
  // handles one.
  if constexpr (std::is_same_v<C, TxAcceptScript>) {
    o["Signature"] = toJ(c.Signature);
    o["VSignature"] = toJ(c.VSignature);
  } else if constexpr (std::is_base_of_v<TxSignature, C>) {
    o["Signature"] = toJ(c.Signature);
  } else if constexpr (std::is_base_of_v<TxVSignature, C>) {
    o["VSignature"] = toJ(c.VSignature);
  }
}
// Must choose the same branches as holderToJson, or a signature would be written and then not read
// back.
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

// ---------------------------------------------------------------------------
// The field lists, in wire order.

template <class C>
struct Layout;

// Each use defines the layout of one kind. R is an alias for the kind, so the arguments can say
// &R::Field. The macro is variadic because the field list contains commas, also inside braces. The
// tuple is built on first use and shared from then on. The general template has no body, so a kind
// without a layout fails to compile.
#define QC_LAYOUT(C, ...)                            \
  template <>                                        \
  struct Layout<C> {                                 \
    static const auto& fields() {                    \
      using R = C;                                   \
      static const auto f = std::make_tuple(__VA_ARGS__); \
      return f;                                      \
    }                                                \
  };

// The order of the entries below fixes the bytes, so moving, adding or removing one changes stored
// records and hashes, whereas a renamed string changes only the JSON. Stored-only entries have a
// partner that is hashed: KeyBind stands beside KeyBindHash, and RequesterProof beside
// RequesterProofHash. Such a large value can thus be left out of the hash form while its hash
// field stays in it.
QC_LAYOUT(TxGenesisAccount, F("Balance", &R::Balance), F("Addr", &R::Addr), F("Key", &R::Key),
          F("ValidateKey", &R::ValidateKey), F("KeyBindHash", &R::KeyBindHash), OS("KeyBind", &R::KeyBind))
QC_LAYOUT(TxOpenAccount, F("RefLink", &R::RefLink), F("Balance", &R::Balance), F("Addr", &R::Addr),
          F("Host", &R::Host), F("Key", &R::Key), F("ValidateKey", &R::ValidateKey),
          F("KeyBindHash", &R::KeyBindHash), F("TokenBalances", &R::TokenBalances), F("TokenHash", &R::TokenHash),
          F("Args", &R::Args), OS("KeyBind", &R::KeyBind))
QC_LAYOUT(TxBecomeHost, F("Balance", &R::Balance), F("PrevHost", &R::PrevHost), F("ValidateKey", &R::ValidateKey))
QC_LAYOUT(TxBecomeGuest, F("TargetHost", &R::TargetHost), F("Balance", &R::Balance), F("PrevHost", &R::PrevHost),
          F("RequesterProofHash", &R::RequesterProofHash), S("RequesterProof", &R::RequesterProof),
          O("PrevVPKey", &R::PrevVPKey))
QC_LAYOUT(TxTransferCoin, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance))
QC_LAYOUT(TxTransferCoinExpress, F("Source", &R::Source), F("Target", &R::Target), F("Amount", &R::Amount))
QC_LAYOUT(TxActivateCoin, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          Heights<R>{"Spent", &R::Spent})
QC_LAYOUT(TxActivateIncentive, F("EarnedShard", &R::EarnedShard), F("EarnedRound", &R::EarnedRound),
          F("Amount", &R::Amount), F("Balance", &R::Balance), F("VoteCastCount", &R::VoteCastCount),
          F("PivotHash", &R::PivotHash), F("Proof", &R::Proof))
QC_LAYOUT(TxChangeKeypair, F("NewKey", &R::NewKey), F("Balance", &R::Balance), F("KeyBindHash", &R::KeyBindHash),
          OS("KeyBind", &R::KeyBind))
QC_LAYOUT(TxPostData, F("Balance", &R::Balance), F("Label", &R::Label), F("Data", &R::Data),
          F("DataProof", &R::DataProof), F("DataHash", &R::DataHash), F("PrevStoredData", &R::PrevStoredData))
QC_LAYOUT(TxCreateToken, F("Balance", &R::Balance), F("TokenBalance", &R::TokenBalance),
          F("TokenProof", &R::TokenProof), F("TokenHash", &R::TokenHash), F("LockupAmount", &R::LockupAmount))
QC_LAYOUT(TxBurnToken, F("Amount", &R::Amount), F("Balance", &R::Balance), F("Token", &R::Token),
          F("TokenProof", &R::TokenProof), F("TokenHash", &R::TokenHash))
QC_LAYOUT(TxTransferToken, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance),
          QC_TG(R, Tokens))
QC_LAYOUT(TxActivateToken, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          QC_TG(R, Tokens))
QC_LAYOUT(TxCreateAssetObject, F("Balance", &R::Balance), F("AssetHash", &R::AssetHash),
          F("AssetProof", &R::AssetProof), F("LockupAmount", &R::LockupAmount), Object<R>{"Object", &R::Object})
QC_LAYOUT(TxTransferAssetObject, F("Balance", &R::Balance), F("Target", &R::Target), F("AssetHash", &R::AssetHash),
          TransferList<R>{"AssetObjects", &R::AssetObjects}, Proof<R>{"AssetProof", &R::AssetProof})
QC_LAYOUT(TxActivateAssetObject, F("RefLink", &R::RefLink), F("Balance", &R::Balance),
          F("AssetHash", &R::AssetHash), TransferList<R>{"AssetObjects", &R::AssetObjects},
          Proof<R>{"AssetProof", &R::AssetProof})
QC_LAYOUT(TxBurnAssetObject, F("Balance", &R::Balance), F("Target", &R::Target), F("AssetHash", &R::AssetHash),
          TransferList<R>{"AssetObjects", &R::AssetObjects}, Proof<R>{"AssetProof", &R::AssetProof})
QC_LAYOUT(TxRevoke, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          QC_TG(R, TokenBalances), O("Optional", &R::Optional))
QC_LAYOUT(TxCloseAccount, F("Target", &R::Target), F("Amount", &R::Amount), F("TokenAmounts", &R::TokenAmounts),
          F("AssetProofObjects", &R::AssetProofObjects))
QC_LAYOUT(TxActivateAllAssets, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("AssetProofObjects", &R::AssetProofObjects), O("AssetHash", &R::AssetHash), QC_TG(R, Tokens))
QC_LAYOUT(TxProvideScript, F("Target", &R::Target), F("TargetAfterTimeLock", &R::TargetAfterTimeLock),
          F("Amount", &R::Amount), F("Balance", &R::Balance), F("TimeLock", &R::TimeLock), F("Args", &R::Args),
          F("ScriptProvide", &R::ScriptProvide), F("ScriptAccept", &R::ScriptAccept), QC_TG(R, Tokens))
QC_LAYOUT(TxAcceptScript, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("Args", &R::Args), F("SignTypeN", &R::SignTypeN), QC_TG(R, TokenBalances))
QC_LAYOUT(TxAcceptScriptAfterTimeLock, F("RefLink", &R::RefLink), F("Amount", &R::Amount),
          F("Balance", &R::Balance), QC_TG(R, TokenBalances))
QC_LAYOUT(TxCreateSynthAccount, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance))
QC_LAYOUT(TxActivateOpenSynthAccount, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("Addr", &R::Addr))
QC_LAYOUT(TxPostDataSynthAccount, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("Label", &R::Label), F("Data", &R::Data))
QC_LAYOUT(TxActivateDataSynthAccount, F("RefLink", &R::RefLink), F("Amount", &R::Amount),
          F("Balance", &R::Balance), F("Label", &R::Label), F("PrevStoredData", &R::PrevStoredData),
          F("Data", &R::Data))
QC_LAYOUT(TxLockStakeForVme, F("VmeId", &R::VmeId), F("LockAmount", &R::LockAmount),
          F("LockBalance", &R::LockBalance), F("Balance", &R::Balance))
QC_LAYOUT(TxUnlockStake, F("VmeId", &R::VmeId), F("UnlockAmount", &R::UnlockAmount),
          F("LockBalance", &R::LockBalance), F("Balance", &R::Balance))
QC_LAYOUT(TxCreateVmEngine, F("Balance", &R::Balance), F("SysId", &R::SysId), F("SysType", &R::SysType),
          F("LockAmount", &R::LockAmount), F("LockBalance", &R::LockBalance))
QC_LAYOUT(TxActivateOpenVmEngine, F("RefLink", &R::RefLink), F("SysType", &R::SysType), F("SysId", &R::SysId))
QC_LAYOUT(TxVmEngineBlock, F("Block", &R::Block))
QC_LAYOUT(TxCreateContract, F("Target", &R::Target), F("FuelLimit", &R::FuelLimit), F("Amount", &R::Amount),
          F("Balance", &R::Balance), F("Until", &R::Until), F("SysId", &R::SysId), F("SysType", &R::SysType),
          F("Code", &R::Code), QC_TG(R, Tokens))
QC_LAYOUT(TxCallContract, F("Target", &R::Target), F("FuelLimit", &R::FuelLimit), F("Amount", &R::Amount),
          F("Balance", &R::Balance), F("Func", &R::Func), F("ArgData", &R::ArgData), QC_TG(R, Tokens))
QC_LAYOUT(TxActivateOpenContract, F("VmResult", &R::VmResult), F("FuelLimit", &R::FuelLimit),
          F("Amount", &R::Amount), F("TokenAmounts", &R::TokenAmounts), F("TokenHash", &R::TokenHash),
          F("Gathered", &R::Gathered), F("Addr", &R::Addr), F("SysId", &R::SysId), F("SysType", &R::SysType),
          F("Code", &R::Code))
QC_LAYOUT(TxActivateCallContract, F("VmResult", &R::VmResult), F("FuelLimit", &R::FuelLimit),
          F("Amount", &R::Amount), F("Func", &R::Func), F("ArgData", &R::ArgData), F("Gathered", &R::Gathered),
          QC_TG(R, TokenAmounts))
QC_LAYOUT(TxActivateContractTransfer, F("Contract", &R::Contract), F("RefVmResult", &R::RefVmResult),
          F("Amount", &R::Amount), F("Balance", &R::Balance), QC_TG(R, TokenBalances))
QC_LAYOUT(TxContractTransferReward, F("Target", &R::Target), F("RewardAmount", &R::RewardAmount),
          F("Gathered", &R::Gathered), F("RefHeight", &R::RefHeight))
QC_LAYOUT(TxActivateContractReward, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance))
QC_LAYOUT(TxLeadVtx, F("Contract", &R::Contract), F("Target", &R::Target), F("Amount", &R::Amount),
          F("TokenAmount", &R::TokenAmount))
QC_LAYOUT(TxFinalize, F("Target", &R::Target), F("Amount", &R::Amount))

// TxActivateContractResult: fields around its branch.
QC_LAYOUT(TxActivateContractResult, F("Contract", &R::Contract), F("CallIndex", &R::CallIndex),
          F("Balance", &R::Balance))

}  // namespace

// Defines the four body methods of a kind from its layout. The JSON methods take an untyped
// pointer that is cast straight to Json, so callers must pass a Json object and nothing else.
// bodyToJson adds keys to the object it is given, and bodyFromJson can leave the record partly
// filled when it returns an error.
#define QC_TX_DEFINE(C)                                                                                   \
  Error C::write(Writer& w, bool readable) const { return writeFields(*this, w, readable, Layout<C>::fields()); } \
  Error C::read(ByteReader& r) { return readFields(*this, r, Layout<C>::fields()); }                    \
  void C::bodyToJson(void* obj) const {                                                                   \
    Json& o = *static_cast<Json*>(obj);                                                                   \
    fieldsToJson(*this, o, Layout<C>::fields());                                                          \
    holderToJson(*this, o);                                                                               \
  }                                                                                                       \
  Error C::bodyFromJson(const void* obj) {                                                                \
    const Json& o = *static_cast<const Json*>(obj);                                                       \
    if (Error err = fieldsFromJson(*this, o, Layout<C>::fields())) return err;                            \
    return holderFromJson(*this, o);                                                                      \
  }

// A kind needs both a layout above and a line here. TxActivateContractResult has a layout but no
// line, because its methods are written out below.
QC_TX_DEFINE(TxGenesisAccount)
QC_TX_DEFINE(TxOpenAccount)
QC_TX_DEFINE(TxBecomeHost)
QC_TX_DEFINE(TxBecomeGuest)
QC_TX_DEFINE(TxTransferCoin)
QC_TX_DEFINE(TxTransferCoinExpress)
QC_TX_DEFINE(TxActivateCoin)
QC_TX_DEFINE(TxActivateIncentive)
QC_TX_DEFINE(TxChangeKeypair)
QC_TX_DEFINE(TxPostData)
QC_TX_DEFINE(TxCreateToken)
QC_TX_DEFINE(TxBurnToken)
QC_TX_DEFINE(TxTransferToken)
QC_TX_DEFINE(TxActivateToken)
QC_TX_DEFINE(TxCreateAssetObject)
QC_TX_DEFINE(TxTransferAssetObject)
QC_TX_DEFINE(TxActivateAssetObject)
QC_TX_DEFINE(TxBurnAssetObject)
QC_TX_DEFINE(TxRevoke)
QC_TX_DEFINE(TxCloseAccount)
QC_TX_DEFINE(TxActivateAllAssets)
QC_TX_DEFINE(TxProvideScript)
QC_TX_DEFINE(TxAcceptScript)
QC_TX_DEFINE(TxAcceptScriptAfterTimeLock)
QC_TX_DEFINE(TxCreateSynthAccount)
QC_TX_DEFINE(TxActivateOpenSynthAccount)
QC_TX_DEFINE(TxPostDataSynthAccount)
QC_TX_DEFINE(TxActivateDataSynthAccount)
QC_TX_DEFINE(TxLockStakeForVme)
QC_TX_DEFINE(TxUnlockStake)
QC_TX_DEFINE(TxCreateVmEngine)
QC_TX_DEFINE(TxActivateOpenVmEngine)
QC_TX_DEFINE(TxVmEngineBlock)
QC_TX_DEFINE(TxCreateContract)
QC_TX_DEFINE(TxCallContract)
QC_TX_DEFINE(TxActivateOpenContract)
QC_TX_DEFINE(TxActivateCallContract)
QC_TX_DEFINE(TxActivateContractTransfer)
QC_TX_DEFINE(TxContractTransferReward)
QC_TX_DEFINE(TxActivateContractReward)
QC_TX_DEFINE(TxLeadVtx)
QC_TX_DEFINE(TxFinalize)

// ---------------------------------------------------------------------------
// TxActivateContractResult.

namespace {
// Kept apart from the layout because the token group follows the branch on the wire, and a single
// tuple could not have the branch in its middle.
const auto& resultTokens() {
  static const auto t = std::make_tuple(QC_TG(TxActivateContractResult, TokenBalances));
  return t;
}
}  // namespace

// Writes the common fields, then a flag byte with one of two branches, then the token group. Only
// the stored form of a record that holds its state embeds that state in full. The hash form takes
// the short branch in every case, so a record hashes the same with the state attached or with only
// the reference.
Error TxActivateContractResult::write(Writer& w, bool readable) const {
  if (Error err = writeFields(*this, w, readable, Layout<TxActivateContractResult>::fields())) return err;
  if (readable && VmResult) {
    if (Error err = BinaryWrites(w, true, *VmResult)) return err;
  } else {
    // The short branch writes RefVmResult and Amount as they stand. When VmResult is set as well,
    // they must already agree with it, since nothing here derives them.
    if (Error err = BinaryWrites(w, false, RefVmResult, Amount)) return err;
  }
  return writeFields(*this, w, readable, resultTokens());
}

Error TxActivateContractResult::read(ByteReader& r) {
  if (Error err = readFields(*this, r, Layout<TxActivateContractResult>::fields())) return err;
  bool hasResult = false;
  if (Error err = BinaryReads(r, hasResult)) return err;
  if (hasResult) {
    auto s = std::make_shared<VmTxState>();
    // Set before the state is read, so after a failed read the record holds a partly filled state.
    VmResult = s;
    if (Error err = s->Read(r)) return err;
    // The embedded form carries neither the reference nor the amount, so both are rebuilt from the
    // state. The record can then be hashed through the short branch. CalculateHash leaves
    // ExecIndex out, so the link does not depend on it.
    auto h = s->CalculateHash();
    if (!h.ok()) return h.error();
    RefVmResult.Height = s->Height;
    RefVmResult.RefTxLink = s->RefLink;
    RefVmResult.VtxLinkHash = *h;
    Amount = s->RetAmount;
  } else {
    // Clears a state left from an earlier read, which would otherwise make write choose the
    // embedded branch.
    VmResult.reset();
    if (Error err = BinaryReads(r, RefVmResult, Amount)) return err;
  }
  return readFields(*this, r, resultTokens());
}

// JSON has no branch: the state, or null without one, stands next to the reference and the amount.
void TxActivateContractResult::bodyToJson(void* obj) const {
  Json& o = *static_cast<Json*>(obj);
  fieldsToJson(*this, o, Layout<TxActivateContractResult>::fields());
  o["VmResult"] = toJ(VmResult);
  o["RefVmResult"] = toJ(RefVmResult);
  o["Amount"] = toJ(Amount);
  fieldsToJson(*this, o, resultTokens());
  holderToJson(*this, o);
}

// Takes the state, the reference and the amount each from its own key. Unlike read, it does not
// derive the last two from the state, so the JSON has to carry matching values.
Error TxActivateContractResult::bodyFromJson(const void* obj) {
  const Json& o = *static_cast<const Json*>(obj);
  if (Error err = fieldsFromJson(*this, o, Layout<TxActivateContractResult>::fields())) return err;
  if (Error err = getJ(o, "VmResult", VmResult)) return err;
  if (Error err = getJ(o, "RefVmResult", RefVmResult)) return err;
  if (Error err = getJ(o, "Amount", Amount)) return err;
  if (Error err = fieldsFromJson(*this, o, resultTokens())) return err;
  return holderFromJson(*this, o);
}

// ---------------------------------------------------------------------------
// TxDummy: a second header in place of a body.

Error TxDummy::write(Writer& w, bool readable) const { return Dummy.write(w, readable); }
Error TxDummy::read(ByteReader& r) { return Dummy.read(r); }
// The type's own JSON text is parsed first so that it nests as a value instead of being quoted a
// second time.
void TxDummy::bodyToJson(void* obj) const {
  Json& o = *static_cast<Json*>(obj);
  o["Dummy"] = Json{{"Type", txjson::parseOwn(TxTypeMarshalJSON(Dummy.Type))},
                    {"Height", Dummy.Height},
                    {"PrevLink", toJ(Dummy.PrevLink)},
                    {"Round", Dummy.Round},
                    {"TimeStamp", Dummy.TimeStamp}};
  holderToJson(*this, o);
}
Error TxDummy::bodyFromJson(const void* obj) { return holderFromJson(*this, *static_cast<const Json*>(obj)); }

}  // namespace qc::types
