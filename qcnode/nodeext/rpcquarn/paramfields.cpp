/*
 * Turns the text fields of a parameter record into typed values: an address, an amount, raw bytes
 * or a signature. Each reader gets its text through one shared helper and passes on that helper's
 * error, then settles the empty text itself, and only then calls the type's decoder. Empty text is
 * an error for an address alone; the other readers answer it with a default value and succeed.
 */
#include "nodeext/rpcquarn/paramfields.h"

#include "types/addresscodec.h"

namespace qc::nodeext::rpcquarn {

namespace {

qc::Result<std::string> fieldText(const RpcValue& rec, std::string_view field) {
  auto t = rec.GetText(field);
  if (!t) return qc::Error::Text("invalid " + std::string(field) + ": not a text");
  return *t;
}

}  // namespace

qc::Result<types::Address> ReadAddressField(const RpcValue& rec, std::string_view field) {
  auto t = fieldText(rec, field);
  if (!t.ok()) return t.error();
  if (t->empty()) return qc::Error::Text("invalid " + std::string(field) + ": empty address");
  types::Address a{};
  if (qc::Error e = a.DecodeFromString(*t)) return e;
  return a;
}

qc::Result<types::Currency> ReadAmountField(const RpcValue& rec, std::string_view field) {
  auto t = fieldText(rec, field);
  if (!t.ok()) return t.error();
  types::Currency c;
  if (t->empty()) return c;
  if (qc::Error e = c.SetString(*t)) return e;
  return c;
}

qc::Result<std::vector<uint8_t>> ReadBase64Field(const RpcValue& rec, std::string_view field) {
  auto t = fieldText(rec, field);
  if (!t.ok()) return t.error();
  if (t->empty()) return std::vector<uint8_t>{};
  // Quotes are dropped wherever they stand, so aGVsbG8 still wrapped in quotes decodes to the five
  // bytes of hello.
  std::string clean;
  for (char ch : *t)
    if (ch != '"') clean.push_back(ch);
  auto b = types::DecodeBase64Raw(clean);
  if (!b.ok()) return b.error();
  return std::vector<uint8_t>(b->begin(), b->end());
}

qc::Result<types::FlexSignature> ReadSignatureField(const RpcValue& rec, std::string_view field) {
  auto t = fieldText(rec, field);
  if (!t.ok()) return t.error();
  types::FlexSignature s{};
  // Success here does not mean a signature was given: a caller that needs one must check for the
  // blank value.
  if (t->empty()) return s;
  if (qc::Error e = s.DecodeFromString(*t)) return qc::Error::Text("invalid sign: " + e.text());
  // A text that decodes to no signature bytes would pass on as "no
  // signature" and fail much later with a ledger text.
  if (s.v.empty()) return qc::Error::Text("invalid sign: the signature holds no bytes");
  return s;
}

}  // namespace qc::nodeext::rpcquarn
