/*
 * Reads typed fields out of a loosely typed record and keeps the error to report, so a caller can
 * read all its fields in a row and look at Failure once at the end. Each read looks up the field,
 * checks its kind, decodes it and, on trouble, passes a reason to failed, which words the error as
 * the OnFail asks. The rule in the shared State decides whether later reads still run. Readers for
 * nested records and list entries point at the state of the reader they came from, which must
 * therefore outlive them.
 */
#include "nodeext/rpcquarn/fieldreader.h"

#include <cmath>

#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"

namespace qc::nodeext::rpcquarn {

namespace {

// Stands in for an absent record, so rec_ is never null and reads simply find no fields. It is
// static because readers keep its address.
const RpcValue& fieldsNone() {
  static const RpcValue none{RpcObject{}};
  return none;
}

// Integral JSON numbers as the records carry them: within about 2^63 either
// way, like RpcValue::GetInt.
constexpr double kFieldsDoubleBound = 9.2e18;

// This and the next two helpers turn decoders that fill an object and return an error into
// functions that return a Result.
qc::Result<types::Address> fieldsAddress(std::string_view t) {
  types::Address a{};
  if (qc::Error e = a.DecodeFromString(t)) return e;
  return a;
}

qc::Result<types::TokenID> fieldsTokenID(std::string_view t) {
  types::TokenID id{};
  if (qc::Error e = id.DecodeFromString(t)) return e;
  return id;
}

qc::Result<types::Currency> fieldsAmount(std::string_view t) {
  types::Currency c;
  if (qc::Error e = c.SetString(t)) return e;
  return c;
}

}  // namespace

// ---- OnFail ----

OnFail::OnFail(qc::Error e) : form_(Form::Whole), err_(std::move(e)) {}

OnFail OnFail::Prefix(std::string prefix) {
  OnFail f;
  f.form_ = Form::Prefix;
  f.prefix_ = std::move(prefix);
  return f;
}

// Reports the decoder's error unchanged for a malformed text; a wrong kind still gets the reader's
// own wording.
OnFail OnFail::Decoder() {
  OnFail f;
  f.form_ = Form::Decoder;
  return f;
}

// Returns a copy with a separate error for a wrong kind, which goes before the form and the
// reader's general one.
OnFail OnFail::WrongKind(qc::Error e) const {
  OnFail f = *this;
  f.kind_ = std::move(e);
  return f;
}

// ---- the reader ----

FieldReader::FieldReader(const RpcValue& record, qc::Error wrongKind, Rule rule)
    : FieldReader(&record, std::move(wrongKind), rule) {}

// A top-level reader owns its state; st_ points into the object itself.
FieldReader::FieldReader(const RpcValue* record, qc::Error wrongKind, Rule rule)
    : rec_(record ? record : &fieldsNone()), st_(&own_), wrongKind_(std::move(wrongKind)) {
  own_.rule = rule;
}

// A nested reader leaves wrongKind_ unset, so its parent's general error does not carry over
// unless it is copied, as OptTokenAmounts does.
FieldReader::FieldReader(const RpcValue* record, State* shared) : rec_(record ? record : &fieldsNone()), st_(shared) {}

// A wrong kind outranks an earlier content error. Under KindsFirst, a malformed address followed
// by a number where text belongs reports the number; under InOrder reading stops at the address
// and that is reported.
const qc::Error& FieldReader::Failure() const { return st_->firstKind ? st_->firstKind : st_->first; }

// Lets the caller add a failure of its own. It is kept only as a content error, so under
// KindsFirst a later wrong kind still goes before it.
void FieldReader::Fail(qc::Error e) {
  if (st_->rule == Rule::Lenient || !e) return;
  if (!st_->first) st_->first = std::move(e);
}

// KindsFirst goes on after a content error, because a later field may have the wrong kind.
bool FieldReader::stopped() const {
  switch (st_->rule) {
    case Rule::InOrder: return static_cast<bool>(st_->first);
    case Rule::KindsFirst: return static_cast<bool>(st_->firstKind);
    case Rule::Lenient: return false;
  }
  return false;
}

// Once something has failed, KindsFirst still checks kinds but no longer decodes contents, as a
// second content error could not be reported.
bool FieldReader::decoding() const { return st_->rule == Rule::Lenient || !st_->first; }

// Records nothing under Lenient, so there a bad field shows only as its fallback value. The
// argument what names the expected thing and is empty for numbers and booleans: a wrong kind in a
// field X reads "invalid X: not a text" for text and just "invalid X" for a number.
void FieldReader::failed(Reason why, std::string_view field, const OnFail& f, const qc::Error& decoderErr,
                         std::string_view what, std::string_view ownPrefix) {
  if (st_->rule == Rule::Lenient) return;
  const std::string name(field);
  qc::Error e;
  switch (why) {
    // The most specific error wins: the field's, then the reader's, then one made from the form.
    case Reason::WrongKind:
      if (f.kind_) e = f.kind_;
      else if (wrongKind_) e = wrongKind_;
      else if (f.form_ == OnFail::Form::Whole) e = f.err_;
      else if (f.form_ == OnFail::Form::Prefix) e = qc::Error::Text(f.prefix_ + "not a " + std::string(what));
      else if (what.empty()) e = qc::Error::Text("invalid " + name);
      else e = qc::Error::Text("invalid " + name + ": not a " + std::string(what));
      break;
    case Reason::Missing:
      e = f.form_ == OnFail::Form::Whole ? f.err_ : qc::Error::Text("invalid " + name + ": empty " + std::string(what));
      break;
    case Reason::Malformed:
      switch (f.form_) {
        case OnFail::Form::Whole: e = f.err_; break;
        case OnFail::Form::Prefix: e = qc::Error::Text(f.prefix_ + decoderErr.text()); break;
        case OnFail::Form::Decoder: e = decoderErr; break;
        case OnFail::Form::Own:
          // The decoder's text stands alone unless the reading method brings its own prefix.
          e = ownPrefix.empty() ? decoderErr : qc::Error::Text(std::string(ownPrefix) + decoderErr.text());
          break;
      }
      break;
  }
  // Must come before the next line, which moves e away.
  if (why == Reason::WrongKind && st_->rule == Rule::KindsFirst && !st_->firstKind) st_->firstKind = e;
  if (!st_->first) st_->first = std::move(e);
}

// Null means the caller should not go on, either because of a failure or because contents are no
// longer decoded. An absent field gives a pointer to a static empty text instead. Otherwise the
// pointer leads into the record and is valid only as long as the record is.
const std::string* FieldReader::textAt(const RpcValue* v, bool nullIsEmpty, std::string_view field,
                                       const OnFail& f) {
  static const std::string none;
  if (stopped()) return nullptr;
  if (!v || v->IsNull()) {
    if (nullIsEmpty) return decoding() ? &none : nullptr;
    failed(Reason::WrongKind, field, f, {}, "text");
    return nullptr;
  }
  // The kind is checked before decoding() is asked, so a wrong kind is still found after an
  // earlier content error.
  if (const std::string* s = v->Text()) return decoding() ? s : nullptr;
  failed(Reason::WrongKind, field, f, {}, "text");
  return nullptr;
}

// An empty text counts as missing just like an absent field: for a field X that needs an amount,
// the default wording is "invalid X: empty amount".
const std::string* FieldReader::needText(std::string_view field, const OnFail& f, std::string_view what) {
  const std::string* t = textAt(rec_->Get(field), true, field, f);
  if (!t) return nullptr;
  // With Prefix or Decoder the decoder says what is wrong with nothing.
  if (t->empty() && (f.form_ == OnFail::Form::Own || f.form_ == OnFail::Form::Whole)) {
    failed(Reason::Missing, field, f, {}, what);
    return nullptr;
  }
  return t;
}

// Treats an empty text as absent, so it is never handed on for decoding.
const std::string* FieldReader::optText(std::string_view field, const OnFail& f) {
  const std::string* t = textAt(rec_->Get(field), true, field, f);
  return t && !t->empty() ? t : nullptr;
}

// An absent or null field is 0, without a look at lo and hi. Every other refusal, out of range
// included, counts as a wrong kind and so takes precedence under KindsFirst.
std::optional<int64_t> FieldReader::signedOf(std::string_view field, const OnFail& f, int64_t lo, int64_t hi) {
  if (stopped()) return std::nullopt;
  const RpcValue* v = rec_->Get(field);
  if (!v || v->IsNull()) return int64_t{0};
  std::optional<int64_t> x;
  if (const auto* i = std::get_if<int64_t>(&v->v)) {
    x = *i;
  } else if (const auto* u = std::get_if<uint64_t>(&v->v)) {
    // A larger value would turn negative in the cast; x stays empty and is refused below.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) x = static_cast<int64_t>(*u);
  } else if (const auto* d = std::get_if<double>(&v->v)) {
    // 3.0 is taken as 3, while 3.5, NaN and infinities are refused. The bound lies just under
    // 2^63, about 9.223e18, because casting a double outside the int64_t range is undefined.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kFieldsDoubleBound && *d <= kFieldsDoubleBound)
      x = static_cast<int64_t>(*d);
  }
  if (!x || *x < lo || *x > hi) {
    failed(Reason::WrongKind, field, f, {}, "");
    return std::nullopt;
  }
  return x;
}

std::optional<uint64_t> FieldReader::unsignedOf(std::string_view field, const OnFail& f) {
  if (stopped()) return std::nullopt;
  const RpcValue* v = rec_->Get(field);
  if (!v || v->IsNull()) return uint64_t{0};
  // Taken as it is, so values above the int64_t maximum pass here although signedOf would refuse
  // them.
  if (const auto* u = std::get_if<uint64_t>(&v->v)) return *u;
  // The other number forms share the signed path, with a lower bound of 0 that refuses -1.
  std::optional<int64_t> x = signedOf(field, f, 0, std::numeric_limits<int64_t>::max());
  if (!x) return std::nullopt;
  return static_cast<uint64_t>(*x);
}

std::string FieldReader::OptText(std::string_view field, const OnFail& f) {
  const std::string* t = textAt(rec_->Get(field), true, field, f);
  return t ? *t : std::string();
}

// Only a real boolean counts; the number 1 or the text "true" is a wrong kind. A refused field
// also returns false, so Failure has to be consulted to tell the two apart.
bool FieldReader::OptBool(std::string_view field, const OnFail& f) {
  if (stopped()) return false;
  const RpcValue* v = rec_->Get(field);
  if (!v || v->IsNull()) return false;
  if (const auto* b = std::get_if<bool>(&v->v)) return *b;
  failed(Reason::WrongKind, field, f, {}, "");
  return false;
}

types::Address FieldReader::NeedAddress(std::string_view field, const OnFail& f) {
  return needAs<types::Address>(field, fieldsAddress, f, "address");
}

std::optional<types::Address> FieldReader::OptAddress(std::string_view field, const OnFail& f) {
  return optAs<types::Address>(field, fieldsAddress, f);
}

types::Currency FieldReader::NeedAmount(std::string_view field, const OnFail& f) {
  return needAs<types::Currency>(field, fieldsAmount, f, "amount");
}

types::Currency FieldReader::OptAmount(std::string_view field, const OnFail& f) {
  return optAs<types::Currency>(field, fieldsAmount, f).value_or(types::Currency{});
}

types::Digest FieldReader::NeedDigest(std::string_view field, const OnFail& f) {
  auto decode = [](std::string_view t) -> qc::Result<types::Digest> {
    qc::Result<types::Bytes> b = types::BytesFromBase64(t);
    if (!b.ok()) return b.error();
    types::Digest d{};
    // A longer text (the hexadecimal form) would otherwise be cut to
    // another digest.
    if (b->size() != d.size()) return qc::Error::Text("not the 32 bytes of a digest");
    // The size check keeps this copy inside d. The 64 characters of a hexadecimal digest are all
    // valid base64 and would decode to 48 bytes.
    std::copy(b->begin(), b->end(), d.begin());
    return d;
  };
  return needAs<types::Digest>(field, decode, f, "digest");
}

types::FlexPublicKey FieldReader::NeedPublicKey(std::string_view field, const OnFail& f) {
  auto decode = [](std::string_view t) -> qc::Result<types::FlexPublicKey> {
    types::FlexPublicKey k{};
    if (qc::Error e = k.DecodeFromString(t)) return e;
    return k;
  };
  return needAs<types::FlexPublicKey>(field, decode, f, "key");
}

std::optional<types::FlexSignature> FieldReader::OptSignature(std::string_view field, const OnFail& f) {
  auto decode = [](std::string_view t) -> qc::Result<types::FlexSignature> {
    types::FlexSignature s{};
    if (qc::Error e = s.DecodeFromString(t)) return e;
    // A text that decodes to no signature bytes would pass on as a
    // signature and fail much later with a ledger text.
    if (s.v.empty()) return qc::Error::Text("the signature holds no bytes");
    return s;
  };
  return optAs<types::FlexSignature>(field, decode, f, "invalid sign: ");
}

types::Bytes FieldReader::OptBase64(std::string_view field, const OnFail& f) {
  return optAs<types::Bytes>(field, types::BytesFromBase64, f).value_or(types::Bytes{});
}

// Returns a reference into the record or to a static empty list, so callers can loop over it
// without a check.
const RpcList& FieldReader::OptList(std::string_view field, const OnFail& f) {
  static const RpcList none;
  if (stopped()) return none;
  const RpcValue* v = rec_->Get(field);
  if (!v || v->IsNull()) return none;
  if (const RpcList* l = v->List()) return *l;
  failed(Reason::WrongKind, field, f, {}, "list");
  return none;
}

// An absent, null or wrongly typed field gives a reader over the empty record. Optional reads on
// it yield defaults and a needed text fails as missing, into the same shared state.
FieldReader FieldReader::OptRecord(std::string_view field, const OnFail& f) {
  const RpcValue* v = stopped() ? nullptr : rec_->Get(field);
  if (v && !v->IsNull() && !v->IsObject()) {
    failed(Reason::WrongKind, field, f, {}, "record");
    v = nullptr;
  }
  return FieldReader(v && !v->IsNull() ? v : nullptr, st_);
}

// Makes no check that the entry is a record; OptTokenAmounts does that itself when kinds are
// Strict.
FieldReader FieldReader::Entry(const RpcValue& entry) { return FieldReader(&entry, st_); }

types::TokenValues FieldReader::OptTokenAmounts(std::string_view field, Presence amounts, EntryKinds kinds,
                                                const OnFail& f) {
  namespace cerrors = util::cerrors;
  types::TokenValues out;
  const RpcList& list = OptList(field, f);
  out.reserve(list.size());
  const OnFail badId(cerrors::New(cerrors::E_InvalidTokenId));
  const OnFail badAmount("invalid amount token");
  for (const RpcValue& e : list) {
    if (stopped()) break;
    if (kinds == EntryKinds::Strict && !e.IsObject()) {
      failed(Reason::WrongKind, field, f, {}, "record");
      // Only Lenient gets past this to a further entry, since the other rules are stopped by now.
      // A Lenient list of a record, the number 5 and a record gives two pairs.
      continue;
    }
    FieldReader pair = Entry(e);
    if (kinds == EntryKinds::Strict) pair.wrongKind_ = wrongKind_;
    types::TokenValuePair v;
    // The id is read before the amount, so under InOrder an entry with both wrong reports the id.
    v.TokenID = pair.needAs<types::TokenID>("TokenID", fieldsTokenID, badId, "id");
    v.TokenValue = amounts == Presence::Need ? pair.NeedAmount("AmountToken", badAmount)
                                             : pair.OptAmount("AmountToken", badAmount);
    // The pair is added even when one of its reads failed, so the result is complete only if
    // Failure holds no error.
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace qc::nodeext::rpcquarn
