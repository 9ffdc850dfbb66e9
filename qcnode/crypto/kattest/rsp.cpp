/*
 * Reads known-answer text into records of named strings and decodes their values on demand.
 * ReadSignatureKats builds on ReadRsp, which loads the file and hands it to ParseRsp; the typed
 * fields then come from Record::Bytes and Record::Number. The first error ends the whole read, so
 * a caller gets either all records or none.
 */
#include "crypto/kattest/rsp.h"

#include <fstream>
#include <sstream>

namespace qc::crypto::kattest {
namespace {

// '\r' is cut at the end only, which makes lines ended by CR LF read like those ended by LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::vector<uint8_t>> Record::Bytes(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return Error::Text("kattest: no field " + name);
  const std::string& s = it->second;
  if (s.size() % 2 != 0) return Error::Text("kattest: odd hex length in " + name);
  // An empty value has even length and decodes to an empty vector, which is how a zero-length
  // message reads.
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::Text("kattest: bad hex digit in " + name);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<size_t> Record::Number(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return Error::Text("kattest: no field " + name);
  const std::string& s = it->second;
  // Eighteen digits reach at most 10^18 - 1, which a 64-bit size_t holds, so the sum below cannot
  // overflow there.
  if (s.empty() || s.size() > 18) return Error::Text("kattest: bad number in " + name);
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error::Text("kattest: bad number in " + name);
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

Result<std::vector<Record>> ParseRsp(std::string_view text) {
  std::vector<Record> out;
  Record cur;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // Without a final newline nl is npos, and the rest of the text is the last line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    lineNo++;
    if (line.empty()) {
      // Blank lines in a row add no record, because cur is already empty at the second one.
      if (!cur.fields.empty()) out.push_back(std::move(cur));
      // A moved-from map has unspecified content, so cur is set anew.
      cur = Record{};
      continue;
    }
    if (line.front() == '#') continue;
    // Only the first '=' splits the line; a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error::Text("kattest: line " + std::to_string(lineNo) + " has no '='");
    std::string name(trim(line.substr(0, eq)));
    if (cur.Has(name)) return Error::Text("kattest: line " + std::to_string(lineNo) + " repeats " + name);
    cur.fields[name] = std::string(trim(line.substr(eq + 1)));
  }
  if (!cur.fields.empty()) out.push_back(std::move(cur));
  return out;
}

Result<std::vector<Record>> ReadRsp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Text("kattest: cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  // The records own copies of their text, so the temporary string may end with this statement.
  return ParseRsp(ss.str());
}

Result<std::vector<SignatureKat>> ReadSignatureKats(const std::string& path) {
  auto recs = ReadRsp(path);
  if (!recs.ok()) return recs.error();
  std::vector<SignatureKat> out;
  for (const Record& r : *recs) {
    SignatureKat k;
    auto count = r.Number("count"), mlen = r.Number("mlen"), smlen = r.Number("smlen");
    // Errors come back in the order count, mlen, smlen, then the byte fields, whatever the order
    // in the file.
    if (!count.ok()) return count.error();
    if (!mlen.ok()) return mlen.error();
    if (!smlen.ok()) return smlen.error();
    k.count = *count;
    for (auto [name, field] : {std::pair{"seed", &k.seed}, {"msg", &k.msg}, {"pk", &k.pk}, {"sk", &k.sk}, {"sm", &k.sm}}) {
      auto b = r.Bytes(name);
      if (!b.ok()) return b.error();
      *field = std::move(*b);
    }
    // The lengths count decoded bytes, not hex digits: sm = BBAA needs smlen = 2.
    if (k.msg.size() != *mlen || k.sm.size() != *smlen) {
      return Error::Text("kattest: record " + std::to_string(k.count) + ": mlen or smlen disagrees with its value");
    }
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace qc::crypto::kattest
