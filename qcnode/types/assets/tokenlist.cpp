/*
 * Reads, writes, compares and combines token lists kept sorted by key, and handles the token
 * block. Binary reads pass through readOrdered, which refuses keys out of order, and JSON reads
 * through unmarshalList, which fills a separate list first. Adding and setting ask for the slot of
 * each entry in the merged list and then fill a result of that size; subtracting looks up matching
 * positions instead. Indexed lists hold 16-bit positions into an id table the caller passes in, so
 * an entry has a token id only together with that table.
 */
#include "types/assets/tokenlist.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace qc::types::inline assets {

// Mixes the first 24 bytes of the id as three 64-bit words. The multipliers make a word's place
// count: without them, two equal words would cancel out in the xor. The words are read in the
// machine's byte order, so the value suits in-memory tables and not stored data.
size_t TokenIDHash::operator()(const TokenID& t) const noexcept {
  uint64_t a, b, c;
  std::memcpy(&a, t.data(), 8);
  std::memcpy(&b, t.data() + 8, 8);
  std::memcpy(&c, t.data() + 16, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull) ^ (c * 0xC2B2AE3D27D4EB4Full));
}

namespace {

const Error& errNotAscending() {
  static const Error e = Error::Text("token list is not in ascending order");
  return e;
}

template <class L>
bool equalLists(const L& a, const L& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].Equal(b[i])) return false;
  return true;
}

// Reads a list and checks that each key is strictly greater than the one before.
template <class L, class Key>
Error readOrdered(ByteReader& r, L& list, uint64_t minSize, Key key) {
  Error err = BinaryReadSlice(r, list, minSize, IReadFn);
  if (err) return err;
  for (size_t i = 1; i < list.size(); ++i) {
    // Strictly ascending also rules out duplicates: keys 3, 5, 5 fail at the third entry. Lists of
    // zero or one entry have nothing to compare and pass.
    if (!(key(list[i - 1]) < key(list[i]))) {
      // Emptied so that a caller who gets the error isn't left with a filled, unordered list.
      list.clear();
      return errNotAscending();
    }
  }
  return {};
}

// JSON helpers: a JSON value's raw text goes to the core types' readers.
template <class T>
Error fromJSONText(T& v, const nlohmann::json& j) {
  // A JSON string is passed on without its quotes and other values as their JSON text, so 12 and
  // "12" both reach the reader as the same two characters.
  return v.UnmarshalJSON(j.is_string() ? j.get<std::string>() : j.dump());
}

template <class L, class Elem>
Error unmarshalList(L& list, std::string_view data, Elem elem) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is reported as an Error.
  nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return Error::Text("invalid JSON for a token list");
  // Entries collect here and move into list at the end, so an error in a later entry leaves the
  // caller's list as it was. JSON null counts as an empty list.
  L out;
  if (j.is_null()) {
    list = std::move(out);
    return {};
  }
  if (!j.is_array()) return Error::Text("a token list must be a JSON array");
  for (const auto& e : j) {
    if (!e.is_object()) return Error::Text("a token list entry must be a JSON object");
    typename L::value_type v;
    if (Error err = elem(v, e)) return err;
    out.push_back(std::move(v));
  }
  list = std::move(out);
  return {};
}

// On success out points into e, so it may be used just as long as the parsed document lives.
Error field(const nlohmann::json& e, const char* key, const nlohmann::json*& out) {
  auto it = e.find(key);
  if (it == e.end()) return Error::Text(std::string("missing key ") + key);
  out = &*it;
  return {};
}

}  // namespace

// --- TokenValues

Error TokenValues::Write(Writer& w) const { return BinaryWriteSlice(w, *this, IWriteFn); }

Error TokenValues::Read(ByteReader& r) {
  return readOrdered(r, *this, TokenValuePairMinSize, [](const TokenValuePair& p) { return p.TokenID; });
}

bool TokenValues::Equal(const TokenValues& t) const { return equalLists(*this, t); }

void TokenValues::Enum(const TokenEnumFn& cb) const {
  // A callback that returns true ends the walk; the Enum functions of the other lists follow the
  // same rule.
  for (const auto& p : *this)
    if (cb(p.TokenID, p.TokenValue)) return;
}

TokenValueABs TokenValues::ToTabs() const {
  TokenValueABs out;
  out.reserve(size());
  for (const auto& p : *this) out.push_back(TokenValueAB{p.TokenID, p.TokenValue, p.TokenValue});
  return out;
}

std::string TokenValues::MarshalJSON() const {
  std::string s = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) s += ",";
    s += "{\"T\":" + (*this)[i].TokenID.MarshalJSON() + ",\"V\":" + (*this)[i].TokenValue.MarshalJSON() + "}";
  }
  return s + "]";
}

Error TokenValues::UnmarshalJSON(std::string_view data) {
  return unmarshalList(*this, data, [](TokenValuePair& v, const nlohmann::json& e) -> Error {
    const nlohmann::json *t, *val;
    // Both keys are looked up before either value is converted, so a missing key is reported ahead
    // of a malformed value.
    if (Error err = field(e, "T", t)) return err;
    if (Error err = field(e, "V", val)) return err;
    if (Error err = fromJSONText(v.TokenID, *t)) return err;
    return fromJSONText(v.TokenValue, *val);
  });
}

// --- IndexedTokenValues

TokenID IndexedTokenValues::GetTokenIdAt(int i, const std::vector<TokenID>& idTable) const {
  // Two ranges are checked, i against this list and then the stored index against the table. A
  // miss in either gives a default id: an entry with index 3 and a table of three ids yields
  // TokenID{}.
  if (i < 0 || static_cast<size_t>(i) >= size()) return TokenID{};
  const uint16_t ix = (*this)[i].Index;
  if (ix >= idTable.size()) return TokenID{};
  return idTable[ix];
}

Error IndexedTokenValues::Write(Writer& w) const { return BinaryWriteSlice(w, *this, IWriteFn); }

Error IndexedTokenValues::Read(ByteReader& r) {
  return readOrdered(r, *this, IndexValuePairMinSize, [](const IndexValuePair& p) { return p.Index; });
}

bool IndexedTokenValues::Equal(const IndexedTokenValues& t) const { return equalLists(*this, t); }

void IndexedTokenValues::Enum(const std::vector<TokenID>& idTable, const TokenEnumFn& cb) const {
  for (const auto& p : *this) {
    // An entry whose index lies outside the table is passed over here, whereas ToTokenValues keeps
    // it under the default id.
    if (p.Index >= idTable.size()) continue;
    if (cb(idTable[p.Index], p.TokenValue)) return;
  }
}

// Keeps length and positions. The entries come out in table order, so the result is sorted by
// token id when idTable is.
TokenValues IndexedTokenValues::ToTokenValues(const std::vector<TokenID>& idTable) const {
  TokenValues out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i)
    out.push_back(TokenValuePair{GetTokenIdAt(static_cast<int>(i), idTable), (*this)[i].TokenValue});
  return out;
}

bool IndexedTokenValues::EqualTo(const TokenValues& t, const std::vector<TokenID>& idTable) const {
  if (size() != t.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    // Compares position by position, with no search, so the same tokens in another order count as
    // unequal.
    if (GetTokenIdAt(static_cast<int>(i), idTable) != t[i].TokenID) return false;
    if ((*this)[i].TokenValue.Cmp(t[i].TokenValue) != 0) return false;
  }
  return true;
}

std::string IndexedTokenValues::MarshalJSON() const {
  std::string s = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) s += ",";
    s += "{\"Index\":" + std::to_string((*this)[i].Index) + ",\"TokenValue\":" + (*this)[i].TokenValue.MarshalJSON() +
         "}";
  }
  return s + "]";
}

Error IndexedTokenValues::UnmarshalJSON(std::string_view data) {
  return unmarshalList(*this, data, [](IndexValuePair& v, const nlohmann::json& e) -> Error {
    const nlohmann::json *ix, *val;
    if (Error err = field(e, "Index", ix)) return err;
    if (Error err = field(e, "TokenValue", val)) return err;
    // Tested before the cast below: 65535 passes, while 65536 would be cut to 0 and name another
    // token. Negative numbers, fractions and strings fail the type test.
    if (!ix->is_number_unsigned() || ix->get<uint64_t>() > 0xFFFF) return Error::Text("invalid token index");
    v.Index = static_cast<uint16_t>(ix->get<uint64_t>());
    return fromJSONText(v.TokenValue, *val);
  });
}

// --- TokenValueABs

Error TokenValueABs::Write(Writer& w) const { return BinaryWriteSlice(w, *this, IWriteFn); }

Error TokenValueABs::Read(ByteReader& r) {
  return readOrdered(r, *this, TokenValueABMinSize, [](const TokenValueAB& p) { return p.TokenID; });
}

bool TokenValueABs::Equal(const TokenValueABs& t) const { return equalLists(*this, t); }

void TokenValueABs::EnumA(const TokenEnumFn& cb) const {
  for (const auto& p : *this)
    if (cb(p.TokenID, p.TokenValueA)) return;
}

void TokenValueABs::EnumB(const TokenEnumFn& cb) const {
  for (const auto& p : *this)
    if (cb(p.TokenID, p.TokenValueB)) return;
}

TokenValues TokenValueABs::ExtractAs() const {
  TokenValues out;
  for (const auto& p : *this) out.push_back(TokenValuePair{p.TokenID, p.TokenValueA});
  return out;
}

TokenValues TokenValueABs::ExtractBs() const {
  TokenValues out;
  for (const auto& p : *this) out.push_back(TokenValuePair{p.TokenID, p.TokenValueB});
  return out;
}

namespace {
// Walks both lists merged by token. A negative index marks the side that lacks the token, and any
// error from the callback makes the result false, so the error texts never leave this function. A
// token on one side only is a difference even if its amount is zero.
bool sameAmounts(const TokenValueABs& s, const TokenValues& t, bool useA) {
  auto [n, err] = EnumMergedOrderedTokenLists(s, t, static_cast<int>(s.size()), static_cast<int>(t.size()),
                                              [&](int i, int j, int) -> Error {
                                                if (i < 0 || j < 0) return Error::Text("token on one side only");
                                                const Currency& v = useA ? s[i].TokenValueA : s[i].TokenValueB;
                                                if (v.Cmp(t[j].TokenValue) != 0) return Error::Text("amounts differ");
                                                return {};
                                              });
  return !err;
}
}  // namespace

bool TokenValueABs::IsAsEqualTo(const TokenValues& t) const { return sameAmounts(*this, t, true); }
bool TokenValueABs::IsBsEqualTo(const TokenValues& t) const { return sameAmounts(*this, t, false); }

std::string TokenValueABs::MarshalJSON() const {
  std::string s = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) s += ",";
    const auto& e = (*this)[i];
    s += "{\"T\":" + e.TokenID.MarshalJSON() + ",\"A\":" + e.TokenValueA.MarshalJSON() +
         ",\"B\":" + e.TokenValueB.MarshalJSON() + "}";
  }
  return s + "]";
}

Error TokenValueABs::UnmarshalJSON(std::string_view data) {
  return unmarshalList(*this, data, [](TokenValueAB& v, const nlohmann::json& e) -> Error {
    const nlohmann::json *t, *a, *b;
    if (Error err = field(e, "T", t)) return err;
    if (Error err = field(e, "A", a)) return err;
    if (Error err = field(e, "B", b)) return err;
    if (Error err = fromJSONText(v.TokenID, *t)) return err;
    if (Error err = fromJSONText(v.TokenValueA, *a)) return err;
    return fromJSONText(v.TokenValueB, *b);
  });
}

// --- Combining

namespace {

// Adds two lists through their union. With s = {A:1, C:2} and t = {B:5, C:3}, the slots are is =
// {0, 2} and it = {1, 2} and n is 3, so the result is {A:1, B:5, C:5}. resolve(j) supplies the id
// and amount of entry j of t.
template <class T, class Resolve>
TokenValues addGeneric(const TokenValues& s, const T& t, Resolve resolve) {
  std::vector<int> is(s.size()), it(static_cast<size_t>(t.Len()));
  const int n = getUnionIndexes(s, is, t, it);
  TokenValues r(static_cast<size_t>(n));
  // s must be copied in first, because the next loop adds to what the slot holds. A slot found in
  // t alone still has its default amount, which has to act as zero.
  for (size_t i = 0; i < s.size(); ++i) r[is[i]] = s[i];
  for (size_t j = 0; j < it.size(); ++j) {
    auto [id, amount] = resolve(static_cast<int>(j));
    TokenValuePair& e = r[it[j]];
    e.TokenID = id;
    e.TokenValue = e.TokenValue.Add(amount);
  }
  return r;
}

}  // namespace

TokenValues AddTokenValues(const TokenValues& s, const TokenValues& t) {
  return addGeneric(s, t, [&](int j) { return std::make_pair(t[j].TokenID, t[j].TokenValue); });
}

TokenValues AddTokenValuesWithIndexedTokenValues(const TokenValues& s, const IndexedTokenValues& t,
                                                 const std::vector<TokenID>& idTable) {
  // Lets the union search see the indexed list by token id. It holds pointers to both arguments,
  // so it must not outlive them.
  itv_table_pair tp{&t, &idTable};
  return addGeneric(s, tp, [&](int j) { return std::make_pair(t.GetTokenIdAt(j, idTable), t[j].TokenValue); });
}

std::pair<TokenValues, TokenValues> SubTokenValues(const TokenValues& s, const TokenValues& t, bool returnDeleted) {
  std::vector<int> is(s.size()), it(t.size());
  // Afterwards is[i] is the position in t of the token s[i], or negative if t lacks it. Tokens
  // found in t alone leave no trace in the result.
  getIntersectionCrossIndexes(s, t, is, it);
  TokenValues r, deleted;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is[i] < 0) {
      r.push_back(s[i]);
      continue;
    }
    Currency d = s[i].TokenValue.Sub(t[is[i]].TokenValue);
    if (d.Sign() > 0) {
      r.push_back(TokenValuePair{s[i].TokenID, std::move(d)});
    } else if (returnDeleted) {
      // Records the difference, not the former amount. Subtracting {A:2, B:3, C:1} from {A:5, B:3}
      // leaves {A:3} and reports {B:0} as deleted; without returnDeleted, B just disappears.
      deleted.push_back(TokenValuePair{s[i].TokenID, std::move(d)});
    }
  }
  return {std::move(r), std::move(deleted)};
}

TokenValues SetTokenValuesWithIndexedTokenValues(const TokenValues& s, const IndexedTokenValues& t,
                                                 const std::vector<TokenID>& idTable) {
  itv_table_pair tp{&t, &idTable};
  std::vector<int> is(s.size()), it(t.size());
  const int n = getUnionIndexes(s, is, tp, it);
  TokenValues r(static_cast<size_t>(n));
  // The entries of t go in first and s then fills the slots whose amount is still zero, so the
  // order of the loops decides who wins. Setting {B:7, C:1} over {A:5, B:2} gives {A:5, B:7, C:1}.
  for (size_t j = 0; j < t.size(); ++j)
    r[it[j]] = TokenValuePair{t.GetTokenIdAt(static_cast<int>(j), idTable), t[j].TokenValue};
  for (size_t i = 0; i < s.size(); ++i)
    if (r[is[i]].TokenValue.Sign() == 0) r[is[i]] = s[i];
  return r;
}

// --- Token block

Error WriteTxTokenValues(Writer& w, const IWriteList& tokens, const std::optional<Digest>& tokenHash,
                         const MerkleProofMulti* tokenProof) {
  // The flag byte tells the reader which parts follow. An empty list sets no bit and writes
  // nothing, not even a length.
  uint8_t flag = 0;
  if (tokens.Len() > 0) flag |= flagTokenList;
  if (tokenHash) flag |= flagTokenHash;
  if (tokenProof) flag |= flagTokenProof;
  if (Error err = BinaryWrites(w, flag)) return err;
  if (flag & flagTokenList)
    if (Error err = tokens.Write(w)) return err;
  if (tokenHash)
    if (Error err = BinaryWrites(w, *tokenHash)) return err;
  if (tokenProof)
    if (Error err = tokenProof->Write(w)) return err;
  return {};
}

namespace detail {

// Reads what follows the flag byte and the list, so r must already stand behind both. The hash
// comes before the proof, as in WriteTxTokenValues.
Error readTokenBlockRest(ByteReader& r, uint8_t flag, std::optional<Digest>& tokenHash,
                         std::unique_ptr<MerkleProofMulti>& tokenProof) {
  std::optional<Digest> hash;
  std::unique_ptr<MerkleProofMulti> proof;
  if (flag & flagTokenHash) {
    hash.emplace();
    if (Error err = BinaryReads(r, *hash)) return err;
  }
  if (flag & flagTokenProof) {
    proof = std::make_unique<MerkleProofMulti>();
    if (Error err = proof->Read(r)) return err;
  }
  // The outputs change only after both parts were read, so an error leaves them untouched. On
  // success a part without its flag bit is reset to empty, which clears any earlier value.
  tokenHash = hash;
  tokenProof = std::move(proof);
  return {};
}

}  // namespace detail

}  // namespace qc::types::assets
