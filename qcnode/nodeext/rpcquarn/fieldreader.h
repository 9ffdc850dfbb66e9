// The one reader of parameter records for every RPC handler. A handler
// makes a FieldReader over its record and reads each field by name (matched
// without regard to letter case) and type; the reader keeps the first
// failure, which is the handler's answer:
//
//   FieldReader r(*p);
//   Address from = r.NeedAddress("From", "invalid sender address");
//   Currency amount = r.OptAmount("Amount", "invalid amount");
//   std::optional<FlexSignature> sig = r.OptSignature("Sig");
//   if (Error e = r.Failure()) return fail(e);
//
// Need... reads fail on a field that is absent, null or an empty text (with
// OnFail::Prefix or Decoder the empty text goes to the decoder, which says
// why); Opt... reads give their default for it (none, zero, "", no bytes). Texts, numbers
// and truth values read as "", 0 and false when absent or null. After a
// failure (under Rule::InOrder) a read gives its type's empty value without
// looking at the record, so that nothing after the answer is decoded.
//
// A failure has a reason: a value of another kind than the read's (a number
// for a text, a number beyond the read's width, a list for a record), an
// absent or empty value a Need... read cannot do without, or a text that does
// not decode. OnFail says what each answers; by default the reader's own
// words ("invalid Account: not a text", "invalid Account: empty address",
// "invalid Height", "invalid Args: not a list") and the decoder's error.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nodeext/rpcquarn/rpclayer.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/assets/tokenlist.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

// What the failures of one field answer.
class OnFail {
 public:
  // The reader's own words and the decoder's error.
  OnFail() = default;
  // Every failure of the field answers `e` (a value of another kind answers
  // the reader's error for that kind when the reader has one).
  OnFail(qc::Error e);  // NOLINT: implicit by design
  OnFail(const char* text) : OnFail(qc::Error::Text(text)) {}  // NOLINT: implicit by design
  // `prefix` and the decoder's text; the empty text is decoded too, and a
  // value of another kind is `prefix` "not a text".
  static OnFail Prefix(std::string prefix);
  // The decoder's own error; the empty text is decoded too.
  static OnFail Decoder();
  // This OnFail, but a value of another kind answers `e`, before the
  // reader's error for that kind.
  OnFail WrongKind(qc::Error e) const;

 private:
  friend class FieldReader;
  enum class Form { Own, Whole, Prefix, Decoder };
  Form form_ = Form::Own;
  qc::Error err_;
  std::string prefix_;
  qc::Error kind_;
};

// Whether the amounts of token pairs must be given.
enum class Presence { Need, Opt };

// How the kinds of a list's records are checked.
enum class EntryKinds {
  // An entry that is no record has no fields; a field of another kind in
  // an entry fails with that field's own error.
  Loose,
  // An entry that is no record (null too), or a field of another kind in
  // one, is a value of another kind in the outer record.
  Strict,
};

class FieldReader {
 public:
  enum class Rule {
    // The first failure in reading order answers.
    InOrder,
    // A value of another kind anywhere in the record answers before a text
    // that does not decode (the first of each); reads after a text that did
    // not decode still look at the kinds.
    KindsFirst,
    // Nothing fails: a field that does not read gives its default.
    Lenient,
  };

  // A reader of `record`'s fields; a record that is no object has none.
  // `wrongKind` is what a value of another kind answers (none: each
  // field's OnFail says).
  explicit FieldReader(const RpcValue& record, qc::Error wrongKind = {}, Rule rule = Rule::InOrder);
  // The same over `record` or, when it is null, a record without fields.
  explicit FieldReader(const RpcValue* record, qc::Error wrongKind = {}, Rule rule = Rule::InOrder);
  // The reader keeps a pointer to the record, which must outlive it.
  FieldReader(RpcValue&&, qc::Error = {}, Rule = Rule::InOrder) = delete;
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  // The answer so far: none while every read has read.
  const qc::Error& Failure() const;
  bool ok() const { return !Failure(); }
  // A failure of the handler's own between two reads (an account that
  // already exists): it counts like the failure of a field read there.
  void Fail(qc::Error e);
  // The outcome of `step` (a callable giving qc::Result<T>) when every read
  // so far has read, else T's empty value without running it; its error
  // counts like Fail's.
  template <class Step>
  auto Then(Step&& step) -> std::decay_t<decltype(step().value())>;

  // ---- texts, numbers, truth values ----
  std::string OptText(std::string_view field, const OnFail& f = {});
  // An integer that fits I (an integral JSON number); beyond I it is of
  // another kind.
  template <class I>
  I OptInt(std::string_view field, const OnFail& f = {});
  bool OptBool(std::string_view field, const OnFail& f = {});

  // ---- decoded texts ----
  types::Address NeedAddress(std::string_view field, const OnFail& f = {});
  std::optional<types::Address> OptAddress(std::string_view field, const OnFail& f = {});
  // A decimal integer text of the smallest unit.
  types::Currency NeedAmount(std::string_view field, const OnFail& f = {});
  types::Currency OptAmount(std::string_view field, const OnFail& f = {});
  // Standard base64, unpadded, of exactly 32 bytes.
  types::Digest NeedDigest(std::string_view field, const OnFail& f = {});
  types::FlexPublicKey NeedPublicKey(std::string_view field, const OnFail& f = {});
  // A signature that holds bytes; its failure is, in the reader's own
  // words, "invalid sign: " and the decoder's text.
  std::optional<types::FlexSignature> OptSignature(std::string_view field, const OnFail& f = {});
  // Standard base64, unpadded, quotes dropped.
  types::Bytes OptBase64(std::string_view field, const OnFail& f = {});
  // A text decoded by `decode` (std::string_view -> qc::Result<T>).
  template <class T, class Decode>
  T Need(std::string_view field, Decode&& decode, const OnFail& f = {});
  template <class T, class Decode>
  std::optional<T> Opt(std::string_view field, Decode&& decode, const OnFail& f = {});
  // A field of any kind decoded by `decode` (const RpcValue*: the value as
  // given, null values too; none when absent -> qc::Result<T>); its failure
  // is the decoder's error.
  template <class T, class Decode>
  T Value(std::string_view field, Decode&& decode);

  // ---- lists and records ----
  // Absent or null: no entries.
  const RpcList& OptList(std::string_view field, const OnFail& f = {});
  // Each entry of `list` (list field `field`) a text decoded by `decode`; an
  // entry of another kind (null too) fails as of another kind than a text.
  template <class T, class Decode>
  std::vector<T> Texts(const RpcList& list, std::string_view field, Decode&& decode, const OnFail& f = {});
  // A record field as a reader whose failures count as this reader's (it
  // answers no reader error of its own for a value of another kind); absent
  // or null: a record without fields.
  FieldReader OptRecord(std::string_view field, const OnFail& f = {});
  // A list entry the same way; an entry that is no object has no fields.
  FieldReader Entry(const RpcValue& entry);
  // The {TokenID, AmountToken} pairs of a list field, in order: a token id
  // that does not read is the numbered "invalid token id", an amount "invalid
  // amount token"; `amounts` says whether an amount may be left out.
  types::TokenValues OptTokenAmounts(std::string_view field, Presence amounts, EntryKinds kinds = EntryKinds::Loose,
                                     const OnFail& f = {});

 private:
  enum class Reason { WrongKind, Missing, Malformed };
  struct State {
    Rule rule = Rule::InOrder;
    qc::Error first;      // the first failure
    qc::Error firstKind;  // the first of another kind (Rule::KindsFirst)
  };
  FieldReader(const RpcValue* record, State* shared);

  // Under Rule::InOrder after a failure, or under KindsFirst after one of
  // another kind: reads give their empty values.
  bool stopped() const;
  // Whether texts are decoded: no failure yet that stops decoding.
  bool decoding() const;
  void failed(Reason why, std::string_view field, const OnFail& f, const qc::Error& decoderErr,
              std::string_view what, std::string_view ownPrefix = {});
  // The text of `v` (absent or null: "" when `nullIsEmpty`) for a read that
  // decodes; none when the read is skipped or `v` is of another kind (a
  // failure).
  const std::string* textAt(const RpcValue* v, bool nullIsEmpty, std::string_view field, const OnFail& f);
  // The text a Need... read decodes; none: skipped, failed or missing (a
  // failure).
  const std::string* needText(std::string_view field, const OnFail& f, std::string_view what);
  // The text an Opt... read decodes; none: skipped, failed, or nothing given.
  const std::string* optText(std::string_view field, const OnFail& f);
  // Need and Opt with the noun of an empty value ("address") and the prefix
  // of the reader's own words for a text that does not decode.
  template <class T, class Decode>
  T needAs(std::string_view field, Decode&& decode, const OnFail& f, std::string_view noun,
           std::string_view ownPrefix = {});
  template <class T, class Decode>
  std::optional<T> optAs(std::string_view field, Decode&& decode, const OnFail& f, std::string_view ownPrefix = {});
  std::optional<int64_t> signedOf(std::string_view field, const OnFail& f, int64_t lo, int64_t hi);
  std::optional<uint64_t> unsignedOf(std::string_view field, const OnFail& f);

  const RpcValue* rec_;
  State own_;
  State* st_;
  qc::Error wrongKind_;
};

// ---- templates ----

template <class Step>
auto FieldReader::Then(Step&& step) -> std::decay_t<decltype(step().value())> {
  using T = std::decay_t<decltype(step().value())>;
  if (!ok()) return T{};
  auto r = step();
  if (!r.ok()) {
    Fail(r.error());
    return T{};
  }
  return std::move(r).value();
}

template <class I>
I FieldReader::OptInt(std::string_view field, const OnFail& f) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  if constexpr (std::is_same_v<I, uint64_t>) {
    return unsignedOf(field, f).value_or(0);
  } else {
    static_assert(sizeof(I) < 8 || std::is_signed_v<I>);
    return static_cast<I>(
        signedOf(field, f, std::numeric_limits<I>::min(), static_cast<int64_t>(std::numeric_limits<I>::max()))
            .value_or(0));
  }
}

template <class T, class Decode>
T FieldReader::needAs(std::string_view field, Decode&& decode, const OnFail& f, std::string_view noun,
                      std::string_view ownPrefix) {
  const std::string* t = needText(field, f, noun);
  if (!t) return T{};
  qc::Result<T> r = decode(std::string_view(*t));
  if (!r.ok()) {
    failed(Reason::Malformed, field, f, r.error(), noun, ownPrefix);
    return T{};
  }
  return std::move(r).value();
}

template <class T, class Decode>
std::optional<T> FieldReader::optAs(std::string_view field, Decode&& decode, const OnFail& f,
                                    std::string_view ownPrefix) {
  const std::string* t = optText(field, f);
  if (!t) return std::nullopt;
  qc::Result<T> r = decode(std::string_view(*t));
  if (!r.ok()) {
    failed(Reason::Malformed, field, f, r.error(), "value", ownPrefix);
    return std::nullopt;
  }
  return std::move(r).value();
}

template <class T, class Decode>
T FieldReader::Need(std::string_view field, Decode&& decode, const OnFail& f) {
  return needAs<T>(field, std::forward<Decode>(decode), f, "value");
}

template <class T, class Decode>
std::optional<T> FieldReader::Opt(std::string_view field, Decode&& decode, const OnFail& f) {
  return optAs<T>(field, std::forward<Decode>(decode), f);
}

template <class T, class Decode>
T FieldReader::Value(std::string_view field, Decode&& decode) {
  if (stopped() || !decoding()) return T{};
  const RpcValue* v = rec_->Get(field);
  qc::Result<T> r = decode(v);
  if (!r.ok()) {
    failed(Reason::Malformed, field, OnFail::Decoder(), r.error(), "value");
    return T{};
  }
  return std::move(r).value();
}

template <class T, class Decode>
std::vector<T> FieldReader::Texts(const RpcList& list, std::string_view field, Decode&& decode, const OnFail& f) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const RpcValue& e : list) {
    const std::string* t = textAt(&e, false, field, f);
    if (stopped()) break;
    if (!t) continue;
    qc::Result<T> r = decode(std::string_view(*t));
    if (!r.ok()) {
      failed(Reason::Malformed, field, f, r.error(), "value");
      continue;
    }
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace qc::nodeext::rpcquarn
