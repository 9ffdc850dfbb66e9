/*
 * Turns the JSON text of RPC parameters into typed arguments: block selectors, addresses, log
 * filters, transaction arguments and plain strings, bools and byte lists. The object decoders
 * parse the text once, find members without regard to key case, and write each typed member back
 * to JSON text so that the member's own UnmarshalJSON can read it. They fill a local value and
 * move it into place only when everything has decoded, so a failure leaves the target as it was.
 * Errors come back as values, and an empty Error means success. AddressBytes and AddressText go
 * the other way and choose the short or full form of an address for answers.
 */
#include "vmengine/evmengine/evxrpc/argtypes.h"

#include <nlohmann/json.hpp>

#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/jsontext.h"
#include "types/core/addresscodec.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {

using Json = nlohmann::ordered_json;
using util::strfmt::Sprintf;

// Read as the server reads request bodies: in one pass, nesting bounded.
Result<Json> parseArg(std::string_view text) { return network::jsonrpc::ReadJsonText<Json>(text); }

// A value's JSON text as the library writes it; a string through the
// server's text writer, which escapes it as the library does and copies one
// that needs no escape (a hex text of megabytes) as it stands.
std::string textOf(const Json& j) {
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    network::jsonrpc::JsonTextWriter w(s.size() + 2);
    return w.String(s).Take();
  }
  // The replace handler matters: by default dump throws on a string that is not valid UTF-8, and
  // here an object or array may hold one. With it the bad bytes become U+FFFD.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The casts to unsigned char are needed because std::tolower is undefined for negative char
// values, which bytes above 0x7f can be.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The member of an object whose key matches without regard to case (the
// last one when several do); none when absent or null.
const Json* member(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  // There is no break, so a later match replaces an earlier one. Null is tested after the loop, so
  // {"to":"0x…","TO":null} counts as having no such member.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (foldEqual(it.key(), key)) found = &it.value();
  if (found && found->is_null()) return nullptr;
  return found;
}

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Strips one pair of quotes without handling escapes. The size test keeps a lone quote character
// from being taken as both the opening and the closing one.
std::string_view unquote(std::string_view s) {
  if (s.size() > 1 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Names match exactly, case included. With withSafe false, "safe" is not a name and goes on to the
// caller's number parse like any other text.
std::optional<int64_t> blockName(std::string_view s, bool withSafe) {
  if (s == "safe" && withSafe) return SafeBlockNumber;
  if (s == "finalized") return FinalizedBlockNumber;
  if (s == "pending") return PendingBlockNumber;
  if (s == "latest") return LatestBlockNumber;
  if (s == "earliest") return EarliestBlockNumber;
  return std::nullopt;
}

// A block number of a filter or of BlockNumber: a name or a hex quantity.
Result<int64_t> decodeBlockNumber(std::string_view input, bool withSafe) {
  // Works on the raw text instead of parsing JSON, so latest with or without its quotes reads the
  // same.
  const std::string_view s = unquote(trimWhite(input));
  if (auto n = blockName(s, withSafe)) return *n;
  auto [v, err] = hexutil::DecodeUint64(s);
  if (err) return err;
  // 0x7fffffffffffffff is the largest number accepted; one more would turn negative in the cast
  // below.
  if (v > static_cast<uint64_t>(INT64_MAX)) return Error::Text("block number larger than int64");
  return static_cast<int64_t>(v);
}

// Hex data of exactly `want` bytes, the length error naming `what`.
template <size_t N>
Error decodeSized(std::string_view text, std::array<uint8_t, N>& out, const char* what) {
  auto [b, err] = hexutil::Decode(text);
  if (err) return err;
  // This check must come before the copy, which writes b.size() bytes into an array of N.
  if (b.size() != N)
    return Error::Text(Sprintf("hex has invalid length %d after decoding; expected %d for %s", b.size(), N, what));
  std::copy(b.begin(), b.end(), out.begin());
  return {};
}

// get<std::string> throws on a value that is not a string, so callers test is_string first.
Error decodeTopic(const Json& j, Hash& out) { return decodeSized(j.get<std::string>(), out, "topic"); }

// True when the top four of the 24 bytes are zero, so that the 20-byte form loses nothing.
bool ethForm(const std::array<uint8_t, types::AddressSize>& a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

// The members' JSON-typed decoders.
template <class T>
Error decodeMember(const Json& obj, std::string_view key, std::optional<T>& out) {
  const Json* v = member(obj, key);
  // An absent or null member is no error and leaves the optional empty; callers tell "not given"
  // from a given zero this way.
  if (!v) return {};
  T t;
  if (Error e = t.UnmarshalJSON(textOf(*v))) return e;
  out = std::move(t);
  return {};
}

}  // namespace

Error BlockNumber::UnmarshalJSON(std::string_view input) {
  auto r = decodeBlockNumber(input, true);
  if (!r.ok()) return r.error();
  value = r.value();
  return {};
}

// Accepts an object with blockNumber or blockHash, or a string holding a block name, a 32-byte
// hash or a hex quantity.
Error BlockNumberOrHash::UnmarshalJSON(std::string_view input) {
  auto j = parseArg(input);
  if (!j.ok()) return j.error();
  const Json& v = j.value();
  if (v.is_object()) {
    // The object form; one that does not decode is read as a string below,
    // which then fails.
    BlockNumberOrHash o;
    // Member errors are kept here and not returned. Once set, the remaining steps are skipped and
    // control falls to the string test, so the caller sees the type error for an object, not the
    // member's own error.
    Error oerr;
    if (const Json* n = member(v, "blockNumber")) {
      evxrpc::BlockNumber bn;
      oerr = bn.UnmarshalJSON(textOf(*n));
      o.BlockNumber = bn;
    }
    if (!oerr) oerr = decodeMember(v, "blockHash", o.BlockHash);
    if (!oerr) {
      if (const Json* rc = member(v, "requireCanonical")) {
        if (rc->is_boolean()) o.RequireCanonical = rc->get<bool>();
        else oerr = hexutil::JSONTypeError(rc->type_name(), "bool");
      }
    }
    if (!oerr) {
      // Unlike a member that fails to decode, naming both or neither is reported directly.
      if (o.BlockNumber && o.BlockHash)
        return Error::Text("cannot specify both BlockHash and BlockNumber, choose one or the other");
      if (!o.BlockNumber && !o.BlockHash) return Error::Text("neither blockNumber nor blockHash specified");
      *this = std::move(o);
      return {};
    }
  }
  if (!v.is_string()) return hexutil::JSONTypeError(v.type_name(), "string");
  const std::string s = v.get<std::string>();
  if (auto n = blockName(s, true)) {
    *this = {};
    // The reset before this drops a hash or RequireCanonical left from an earlier decode, so only
    // one selector is set.
    BlockNumber = evxrpc::BlockNumber{*n};
    return {};
  }
  // 66 characters are "0x" and 64 digits, that is 32 bytes. A uint64 quantity needs at most 18, so
  // the length alone tells a hash from a number.
  if (s.size() == 66) {
    Hash h;
    if (Error e = hexutil::UnmarshalFixedText("Hash", s, h)) return e;
    *this = {};
    BlockHash = h;
    return {};
  }
  auto [n, err] = hexutil::DecodeUint64(s);
  if (err) return err;
  if (n > static_cast<uint64_t>(INT64_MAX)) return Error::Text("blocknumber too high");
  *this = {};
  BlockNumber = evxrpc::BlockNumber{static_cast<int64_t>(n)};
  return {};
}

std::optional<int64_t> BlockNumberOrHash::Number() const {
  if (!BlockNumber) return std::nullopt;
  return BlockNumber->value;
}

// A named block prints as the number of its constant, not as its name.
std::string BlockNumberOrHash::String() const {
  if (BlockNumber) return std::to_string(BlockNumber->value);
  if (BlockHash) return BlockHash->Hex();
  return "nil";
}

// The span points into `a`, so it is valid only as long as that array. For the short form it
// starts at byte 24 - 20 = 4.
std::span<const uint8_t> AddressBytes(const std::array<uint8_t, types::AddressSize>& a) {
  const std::span<const uint8_t> all(a);
  return ethForm(a) ? all.subspan(types::AddressSize - sizeof(EthAddress)) : all;
}

std::string AddressText(const std::array<uint8_t, types::AddressSize>& a) { return hexutil::Encode(AddressBytes(a)); }

// The decoded length picks the form: 24 bytes are copied as they are, 20 go through ToAddress, and
// other lengths are refused with `out` untouched.
Error DecodeAddressText(std::string_view text, types::Address& out) {
  auto [b, err] = hexutil::Decode(text);
  if (err) return err;
  if (b.size() == types::AddressSize) {
    std::copy(b.begin(), b.end(), out.begin());
    return {};
  }
  if (b.size() == sizeof(EthAddress)) {
    EthAddress e;
    std::copy(b.begin(), b.end(), e.begin());
    out = e.ToAddress();
    return {};
  }
  return Error::Text(Sprintf("hex has invalid length %d after decoding; expected %d or %d for address", b.size(),
                             sizeof(EthAddress), types::AddressSize));
}

Error AddressArg::UnmarshalJSON(std::string_view input) {
  auto [text, err] = hexutil::JSONString(trimWhite(input), "Address");
  if (err) return err;
  return DecodeAddressText(text, value);
}

// Unlike AddressArg, takes digits without "0x" and fewer than 40 of them, odd counts included.
Error LenientAddressArg::UnmarshalJSON(std::string_view input) {
  auto [text, err] = hexutil::JSONString(trimWhite(input), "Address");
  if (err) return err;
  const std::string_view digits = hexutil::Has0xPrefix(text) ? text.substr(2) : text;
  // HexToAddress returns an address and no error, so bad digits have to be caught before it is
  // called.
  for (char c : digits)
    if (hexutil::HexValue(c) < 0) return hexutil::ErrSyntax;
  // Up to 40 digits pass, and exactly 48; 41 to 47 and anything longer fail. The message rounds
  // odd counts up, so 41 digits are reported as 21 bytes.
  if (digits.size() > 2 * sizeof(EthAddress) && digits.size() != 2 * types::AddressSize)
    return Error::Text(Sprintf("hex has invalid length %d after decoding; expected %d or %d for address",
                               (digits.size() + 1) / 2, sizeof(EthAddress), types::AddressSize));
  const evm::common::Address a = evm::common::HexToAddress(digits);
  std::copy(a.begin(), a.end(), value.begin());
  return {};
}

// Empty when any of the top four bytes is set, since the 20-byte form would drop them.
std::optional<EthAddress> AddressArg::Eth() const {
  if (!ethForm(value)) return std::nullopt;
  return vmtypes::AddrQuarnToEth(value);
}

Error FilterCriteria::UnmarshalJSON(std::string_view input) {
  auto j = parseArg(input);
  if (!j.ok()) return j.error();
  const Json& v = j.value();
  if (!v.is_object()) return hexutil::JSONTypeError(v.type_name(), "FilterCriteria");
  FilterCriteria f;
  std::optional<Hash> blockHash;
  if (Error e = decodeMember(v, "blockHash", blockHash)) return e;
  std::optional<int64_t> from, to;
  // Both bounds are decoded without the "safe" name, which BlockNumber does accept.
  for (auto [key, slot] : {std::pair{"fromBlock", &from}, std::pair{"toBlock", &to}}) {
    if (const Json* b = member(v, key)) {
      auto r = decodeBlockNumber(textOf(*b), false);
      if (!r.ok()) return r.error();
      *slot = r.value();
    }
  }
  if (blockHash) {
    // Null members count as absent, so a blockHash next to "fromBlock":null is still accepted.
    if (from || to) return Error::Text("cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other");
    f.BlockHash = blockHash;
  } else {
    f.FromBlock = from;
    f.ToBlock = to;
  }
  if (const Json* a = member(v, "address")) {
    if (a->is_string()) {
      types::Address addr{};
      if (Error e = DecodeAddressText(a->get<std::string>(), addr))
        return Error::Text(Sprintf("invalid address: %v", e));
      f.Addresses.push_back(addr);
    } else if (a->is_array()) {
      f.Addresses.reserve(a->size());
      for (size_t i = 0; i < a->size(); ++i) {
        const Json& e = (*a)[i];
        // A null inside the list is refused here too, although a null "address" member means no
        // address filter.
        if (!e.is_string()) return Error::Text(Sprintf("non-string address at index %d", i));
        types::Address addr{};
        if (Error err = DecodeAddressText(e.get<std::string>(), addr))
          return Error::Text(Sprintf("invalid address at index %d: %v", i, err));
        f.Addresses.push_back(addr);
      }
    } else {
      return Error::Text("invalid addresses in query");
    }
  }
  if (const Json* t = member(v, "topics")) {
    if (!t->is_array()) return hexutil::JSONTypeError(t->type_name(), "[]interface {}");
    // Slots keep the positions of the request. A null entry is skipped but still holds its place,
    // so the topics after it stay at their own index.
    f.Topics.resize(t->size());
    for (size_t i = 0; i < t->size(); ++i) {
      const Json& e = (*t)[i];
      if (e.is_null()) continue;
      if (e.is_string()) {
        Hash h;
        if (Error err = decodeTopic(e, h)) return err;
        f.Topics[i] = std::vector<Hash>{h};
      } else if (e.is_array()) {
        std::vector<Hash> hs;
        // A null among the alternatives makes the whole position a wildcard: the hashes gathered
        // so far are dropped and the entries after the null are not checked.
        bool any = false;
        for (const Json& sub : e) {
          if (sub.is_null()) {
            any = true;
            break;
          }
          if (!sub.is_string()) return Error::Text("invalid topic(s)");
          Hash h;
          if (Error err = decodeTopic(sub, h)) return err;
          hs.push_back(h);
        }
        if (!any) f.Topics[i] = std::move(hs);
      } else {
        return Error::Text("invalid topic(s)");
      }
    }
  }
  *this = std::move(f);
  return {};
}

Error TransactionArgs::UnmarshalJSON(std::string_view input) {
  auto j = parseArg(input);
  if (!j.ok()) return j.error();
  const Json& v = j.value();
  // Null is accepted and clears the arguments, whereas FilterCriteria refuses it.
  if (v.is_null()) {
    *this = {};
    return {};
  }
  if (!v.is_object()) return hexutil::JSONTypeError(v.type_name(), "TransactionArgs");
  TransactionArgs a;
  // Decoding stops at the first bad member in this order, which decides the error the client sees.
  // Keys not looked up here are ignored.
  if (Error e = decodeMember(v, "from", a.From)) return e;
  if (Error e = decodeMember(v, "to", a.To)) return e;
  if (Error e = decodeMember(v, "gas", a.Gas)) return e;
  if (Error e = decodeMember(v, "gasPrice", a.GasPrice)) return e;
  if (Error e = decodeMember(v, "maxFeePerGas", a.MaxFeePerGas)) return e;
  if (Error e = decodeMember(v, "maxPriorityFeePerGas", a.MaxPriorityFeePerGas)) return e;
  if (Error e = decodeMember(v, "value", a.Value)) return e;
  if (Error e = decodeMember(v, "nonce", a.Nonce)) return e;
  if (Error e = decodeMember(v, "data", a.Data)) return e;
  if (Error e = decodeMember(v, "input", a.Input)) return e;
  *this = std::move(a);
  return {};
}

// Input wins whenever it is present, even if empty or different from Data. The pointer refers to
// this object's own field, so it must not outlive the object.
const hexutil::Bytes* TransactionArgs::data() const {
  if (Input) return &*Input;
  if (Data) return &*Data;
  return nullptr;
}

// Fields not given keep the defaults of EthLegacyTx. From and the two fee caps are not carried
// over.
vmtypes::EthLegacyTx TransactionArgs::ToTransaction() const {
  vmtypes::EthLegacyTx tx;
  if (To) tx.To = vmtypes::AddrQuarnToEth(To->value);
  if (GasPrice) tx.GasPrice = GasPrice->ToInt();
  if (Value) tx.Value = Value->ToInt();
  if (const hexutil::Bytes* d = data()) tx.Data = d->bytes();
  if (Nonce) tx.Nonce = Nonce->value();
  if (Gas) tx.Gas = Gas->value();
  return tx;
}

// Null is read as an empty string and succeeds.
Error DecodeText(std::string_view input, std::string& out) {
  auto j = parseArg(input);
  if (!j.ok()) return j.error();
  if (j.value().is_null()) {
    out.clear();
    return {};
  }
  if (!j.value().is_string()) return hexutil::JSONTypeError(j.value().type_name(), "string");
  out = j.value().get<std::string>();
  return {};
}

Error DecodeBool(std::string_view input, bool& out) {
  auto j = parseArg(input);
  if (!j.ok()) return j.error();
  if (j.value().is_null()) {
    out = false;
    return {};
  }
  if (!j.value().is_boolean()) return hexutil::JSONTypeError(j.value().type_name(), "bool");
  out = j.value().get<bool>();
  return {};
}

Error DecodeNodeAddress(std::string_view input, types::Address& out) {
  // Null is handled before the address type's own decoder and gives the zero address.
  if (trimWhite(input) == "null") {
    out = {};
    return {};
  }
  return out.UnmarshalJSON(input);
}

// Takes a base64 string or a list of numbers, with null as the empty list.
Error DecodeByteList(std::string_view input, std::vector<uint8_t>& out) {
  auto j = parseArg(input);
  if (!j.ok()) return j.error();
  const Json& v = j.value();
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // Padding is removed because the decoder reads the raw, unpadded form: "AQI=" becomes "AQI"
    // and gives bytes 1 and 2. At most two signs are taken off.
    for (int i = 0; i < 2 && !s.empty() && s.back() == '='; ++i) s.remove_suffix(1);
    auto b = types::DecodeBase64Raw(s);
    if (!b.ok()) return Error::Text(Sprintf("illegal base64 data: %v", b.error()));
    out.assign(b.value().begin(), b.value().end());
    return {};
  }
  if (!v.is_array()) return hexutil::JSONTypeError(v.type_name(), "[]uint8");
  std::vector<uint8_t> bytes;
  bytes.reserve(v.size());
  for (const Json& e : v) {
    // The kind is tested before the value is read, so -1, 1.0 and "1" are refused, as is 256. The
    // error carries the offending value's text in place of a type name.
    if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return hexutil::JSONTypeError(textOf(e), "uint8");
    bytes.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
  }
  out = std::move(bytes);
  return {};
}

}  // namespace qc::vmengine::evmengine::evxrpc
