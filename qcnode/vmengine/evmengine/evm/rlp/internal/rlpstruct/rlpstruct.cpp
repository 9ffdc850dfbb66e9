/*
 * Decides which fields of a record are encoded and rejects option texts that clash with the
 * field's type or position. ProcessFields first finds the last exported index, then has parseTag
 * check each exported field by itself, and at the end checks the order of optional fields among
 * those kept. The first error ends the work and empties both result lists, so fields and tags stay
 * parallel.
 */
#include "vmengine/evmengine/evm/rlp/internal/rlpstruct/rlpstruct.h"

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::rlp::internal::rlpstruct {

uint8_t Type::DefaultNilValue() const {
  switch (Kind) {
    case TypeKind::Uint:
    case TypeKind::Bool:
    case TypeKind::String:
      return NilKindString;
    case TypeKind::Array:
    case TypeKind::Slice:
      // Plain byte elements give the string form 0x80; a byte type with IsEncoder set gets the
      // list form 0xC0, as other element types do.
      if (Elem && Elem->IsByte() && !Elem->IsEncoder) return NilKindString;
      return NilKindList;
    default:
      return NilKindList;
  }
}

std::string TagError::Error() const {
  std::string field = "field " + Field;
  if (!StructType.empty()) field = StructType + "." + Field;
  return util::strfmt::Sprintf("rlp: invalid struct tag %q for %s (%s)", Tag, field, Err);
}

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\v' ||
                   s[e - 1] == '\f'))
    --e;
  return s.substr(b, e - b);
}

std::optional<TagError> parseTag(const Field& field, int64_t lastPublic, Tags& ts) {
  ts = Tags{};
  size_t start = 0;
  const std::string& tag = field.Tag;
  while (true) {
    size_t comma = tag.find(',', start);
    std::string word = Trim(tag.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    auto fail = [&](const char* why) { return TagError{"", field.Name, word, why}; };
    // Empty words are skipped, so an empty option text and a doubled or trailing comma pass.
    if (word.empty()) {
    } else if (word == "-") {
      // Parsing goes on after this, so a later unknown word still fails an ignored field.
      ts.Ignored = true;
    } else if (word == "nil" || word == "nilString" || word == "nilList") {
      ts.NilOK = true;
      // The pointer check must precede the "nil" case, which reads through Elem.
      if (field.Type->Kind != TypeKind::Ptr) return fail("field is not a pointer");
      if (word == "nil") {
        ts.NilKind = field.Type->Elem->DefaultNilValue();
      } else if (word == "nilString") {
        ts.NilKind = NilKindString;
      } else {
        ts.NilKind = NilKindList;
      }
    } else if (word == "optional") {
      ts.Optional = true;
      // Tested here and under "tail" because the words may come in either order: "tail,optional"
      // fails here, "optional,tail" there.
      if (ts.Tail) return fail("also has \"tail\" tag");
    } else if (word == "tail") {
      ts.Tail = true;
      if (field.Index != lastPublic) return fail("must be on last field");
      if (ts.Optional) return fail("also has \"optional\" tag");
      if (field.Type->Kind != TypeKind::Slice) return fail("field type is not slice");
    } else {
      return fail("unknown tag");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

Processed ProcessFields(const std::vector<Field>& allFields, const std::string& structName) {
  Processed out;
  int64_t lastPublic = 0;
  // Fields marked "-" count too: when the last exported field is ignored, "tail" on the one before
  // it fails.
  for (const auto& f : allFields)
    if (f.Exported) lastPublic = f.Index;
  for (const auto& f : allFields) {
    if (!f.Exported) continue;
    Tags ts;
    if (auto e = parseTag(f, lastPublic, ts)) {
      e->StructType = structName;
      out.err = e;
      out.fields.clear();
      out.tags.clear();
      return out;
    }
    if (ts.Ignored) continue;
    out.fields.push_back(f);
    out.tags.push_back(ts);
  }
  // Once a field is optional or tail, every later one must be too.
  const Field* firstOptional = nullptr;
  // out.fields no longer grows here, so firstOptional stays valid, and the message takes its name
  // before the lists are cleared.
  for (size_t i = 0; i < out.fields.size(); ++i) {
    const Tags& ts = out.tags[i];
    if (firstOptional) {
      if (!ts.Optional && !ts.Tail) {
        out.err = TagError{structName, out.fields[i].Name, "",
                           util::strfmt::Sprintf("must be optional because preceding field %q is optional",
                                                 firstOptional->Name)};
        out.fields.clear();
        out.tags.clear();
        return out;
      }
    } else if (ts.Optional || ts.Tail) {
      firstOptional = &out.fields[i];
    }
  }
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::rlp::internal::rlpstruct
