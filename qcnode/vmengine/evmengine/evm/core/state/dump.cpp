/*
 * Walks the account trie and hands the accounts it can load to a collector, which gathers them in
 * memory or writes them out one by one as JSON. DumpToCollector is the single walk behind the
 * public entry points: it calls OnRoot first, then OnAccount per account, and returns the hashed
 * key where a limited walk can resume. RawDump and IteratorDump fill a map, IterativeDump streams
 * through a JSONEncoder, and Dump turns the result of RawDump into text. JSON is built compact,
 * then escaped, then indented, the last two as plain text passes.
 */
#include "vmengine/evmengine/evm/core/state/dump.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/rlp/raw.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/iterator.h"

namespace qc::vmengine::evmengine::evm::core::state {

namespace {

using json = nlohmann::ordered_json;

std::string hexOf(std::span<const uint8_t> b) { return util::strfmt::Sprintf("%x", b); }
std::string hex0x(std::span<const uint8_t> b) { return "0x" + hexOf(b); }

// Standard base64 with padding. The 32 bytes of a hashed key make ten full groups and two bytes
// over, so 44 characters with one = at the end.
std::string base64(std::span<const uint8_t> b) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(tbl[(v >> s) & 63]);
  }
  if (i + 1 == b.size()) {
    // One byte left: 4d becomes 4d0000, whose top two 6-bit groups are 19 and 16, giving TQ==.
    const uint32_t v = uint32_t(b[i]) << 16;
    out += {tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += {tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the fields
// in the output. Code, storage, address and key are left out when empty.
json accountJSON(const DumpAccount& a) {
  json j = json::object();
  j["balance"] = a.Balance;
  j["nonce"] = a.Nonce;
  j["root"] = hex0x(a.Root);
  j["codeHash"] = hex0x(a.CodeHash);
  if (!a.Code.empty()) j["code"] = hex0x(a.Code);
  if (!a.Storage.empty()) {
    json s = json::object();
    for (const auto& [k, v] : a.Storage) s[hex0x(k)] = v;  // ascending key text
    j["storage"] = std::move(s);
  }
  if (a.Address) j["address"] = hex0x(*a.Address);
  if (!a.SecureKey.empty()) j["key"] = hex0x(a.SecureKey);
  return j;
}

json accountsJSON(const std::map<common::Address, DumpAccount>& accounts) {
  json j = json::object();
  for (const auto& [addr, a] : accounts) j[hex0x(addr)] = accountJSON(a);
  return j;
}

std::string elapsedText(std::chrono::steady_clock::duration d) {
  return util::strfmt::Sprintf("%.3fms", std::chrono::duration<double, std::milli>(d).count());
}

// Escapes <, > and & and the line separators U+2028 and U+2029, which take three bytes each in
// UTF-8. In valid JSON these occur only inside strings, so replacing them without parsing keeps
// the text valid.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the separator; the loop itself steps over the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Dump::OnRoot(const common::Hash& root) { Root = hexOf(root); }
void Dump::OnAccount(const common::Address& addr, const DumpAccount& account) {
  DumpAccount a = account;
  // The address is already the map key, so the field is cleared and no "address" member is printed
  // inside the account.
  a.Address.reset();
  Accounts[addr] = std::move(a);
}
void IteratorDump::OnRoot(const common::Hash& root) { Root = hexOf(root); }
void IteratorDump::OnAccount(const common::Address& addr, const DumpAccount& account) {
  DumpAccount a = account;
  a.Address.reset();
  Accounts[addr] = std::move(a);
}

std::string ToJSON(const DumpAccount& a) { return accountJSON(a).dump(); }

std::string ToJSON(const Dump& d) {
  json j = json::object();
  j["root"] = d.Root;
  j["accounts"] = accountsJSON(d.Accounts);
  return j.dump();
}

std::string ToJSON(const IteratorDump& d) {
  json j = json::object();
  j["root"] = d.Root;
  j["accounts"] = accountsJSON(d.Accounts);
  // The resume key is written only when the walk stopped early; a reader can take its absence as
  // the end.
  if (!d.Next.empty()) j["next"] = base64(d.Next);
  return j.dump();
}

// Lays out JSON one character at a time without building a tree. With a four-space indent,
// {"a":[]} becomes an opening brace, an indented line "a": [] and a closing brace on its own line.
// The input must be valid JSON, as nothing here checks it.
std::string IndentJSON(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  int depth = 0;
  bool inString = false, escaped = false, needIndent = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out += prefix;
    for (int i = 0; i < d; ++i) out += indent;
  };
  for (char c : src) {
    // Text inside strings is copied untouched, so braces and commas there have no effect. The
    // escaped flag keeps a quote after a backslash from ending the string, and a doubled backslash
    // clears it again.
    if (inString) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits until the next character shows that the object
    // or array is not empty; only then does depth grow.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        needIndent = true;  // an empty object or array stays on one line
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // needIndent still set means that nothing followed the opening bracket: depth was never
        // raised, so it must not be lowered.
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      case '"':
        inString = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

qc::Error JSONEncoder::EncodeJSON(std::string_view compact) {
  std::string text = escapeHTML_ ? escapeHTML(compact) : std::string(compact);
  // Escaping comes before indenting, so the prefix and indent texts go out as given.
  if (!prefix_.empty() || !indent_.empty()) text = IndentJSON(text, prefix_, indent_);
  text.push_back('\n');
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream keeps its failed state, so after one failed write later calls report an error too,
  // until the owner clears it.
  if (!out_) return qc::Error::Text("json: write failed");
  return {};
}

// Writes the root as an object of its own, with 0x in front; the collected dumps store it without.
void iterativeDump::OnRoot(const common::Hash& root) {
  json j = json::object();
  j["root"] = hex0x(root);
  if (qc::Error e = enc_.EncodeJSON(j.dump()); e && !err_) err_ = e;
}

void iterativeDump::OnAccount(const common::Address& addr, const DumpAccount& account) {
  DumpAccount a = account;
  // A zero address stands for an account whose address could not be recovered; the field is then
  // omitted and "key" still identifies the account.
  if (addr != common::Address{}) a.Address = addr;
  else a.Address.reset();
  // OnAccount cannot return an error, so the first one is kept for IterativeDump to return after
  // the walk; later ones do not replace it.
  if (qc::Error e = enc_.Encode(a); e && !err_) err_ = e;
}

// ---------------------------------------------------------------- the walk

Result<Bytes> StateDB::DumpToCollector(DumpCollector& c, const DumpConfig* conf) {
  static const DumpConfig none;
  const DumpConfig& cfg = conf ? *conf : none;
  const auto start = std::chrono::steady_clock::now();
  auto logged = start;
  // In nanoseconds, so a progress line appears at most every eight seconds, checked after each
  // delivered account.
  const uint64_t interval = 8000000000ULL;

  const Hash root = trie->Hash();
  log::Root().Info("Trie dumping started", {"root", root});
  c.OnRoot(root);

  uint64_t accounts = 0, missingPreimages = 0;
  Bytes nextKey;
  trie::Iterator it(trie->NodeIterator(cfg.Start));
  bool stoppedAtMax = false;
  while (it.Next()) {
    StateAccount data;
    if (qc::Error e = rlp::DecodeBytes(it.Value, &data)) {
      // The account trie holds only what this code wrote: a record that does
      // not decode means the store is damaged. The walk stops with the error.
      return qc::Error::Text(util::strfmt::Sprintf("invalid account encountered during dump: %v", e.text()));
    }
    DumpAccount account;
    account.Balance = data.Balance ? common::math::BigDec(*data.Balance) : "<nil>";
    account.Nonce = data.Nonce;
    account.Root.assign(data.Root.begin(), data.Root.end());
    account.CodeHash = data.CodeHash;
    account.SecureKey = it.Key;

    // The trie is keyed by the address hash, so the address itself is known only if its preimage
    // was recorded.
    const Bytes preimage = trie->GetKey(it.Key);
    if (preimage.empty()) {
      ++missingPreimages;
      // An account skipped here still counts as missing in the final warning but not towards Max.
      if (cfg.OnlyWithAddresses) continue;
    }
    const Address address = common::BytesToAddress(preimage);
    ObjectPtr obj = newObject(this, address, data);
    if (!cfg.SkipCode) {
      const auto& code = obj->Code(*db_);
      if (code) account.Code = *code;
    }
    if (!cfg.SkipStorage) {
      auto tr = obj->getTrie(*db_);
      if (!tr.ok()) {
        log::Root().Error("Failed to load storage trie", {"err", tr.error()});
        // An account whose storage cannot be opened is logged and left out, and the walk goes on;
        // only an account record that does not decode ends it.
        continue;
      }
      trie::Iterator sit((*tr)->NodeIterator({}));
      while (sit.Next()) {
        rlp::SplitResult item = rlp::Split(sit.Value);
        if (item.err) {
          log::Root().Error("Failed to decode the value returned by iterator", {"error", item.err});
          continue;
        }
        // Slot keys are turned back through the preimages of the account trie object. The value
        // loses its RLP header and is stored as hex without 0x.
        account.Storage[common::BytesToHash(trie->GetKey(sit.Key))] = hexOf(item.content);
      }
      if (sit.Err) {
        // A storage walk cut short by a failed node load is an unloadable
        // storage trie: the account is left out rather than dumped partly.
        log::Root().Error("Failed to load storage trie", {"err", sit.Err});
        continue;
      }
    }
    c.OnAccount(address, account);
    ++accounts;
    const auto now = std::chrono::steady_clock::now();
    if (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - logged).count()) > interval) {
      log::Root().Info("Trie dumping in progress",
                       {"at", hexOf(it.Key), "accounts", accounts, "elapsed", elapsedText(now - start)});
      logged = now;
    }
    if (cfg.Max > 0 && accounts >= cfg.Max) {
      // Steps once more to learn where to resume: with Max 2 and five loadable accounts, two are
      // delivered and the hashed key of the third is returned, to be passed as Start. If nothing
      // follows, the key stays empty.
      if (it.Next()) nextKey = it.Key;
      stoppedAtMax = true;
      break;
    }
  }
  // A walk that ended on a failed node load is not a complete dump.
  if (!stoppedAtMax && it.Err) return it.Err;
  if (missingPreimages > 0) log::Root().Warn("Dump incomplete due to missing preimages", {"missing", missingPreimages});
  log::Root().Info("Trie dumping complete",
                   {"accounts", accounts, "elapsed", elapsedText(std::chrono::steady_clock::now() - start)});
  return nextKey;
}

Result<state::Dump> StateDB::RawDump(const DumpConfig* opts) {
  state::Dump d;
  auto r = DumpToCollector(d, opts);
  if (!r.ok()) return r.error();
  return d;
}

Result<Bytes> StateDB::Dump(const DumpConfig* opts) {
  auto d = RawDump(opts);
  if (!d.ok()) return d.error();
  std::string text;
  try {
    // Strings built here are hex or decimal, and four spaces is the fixed indent of this form.
    text = IndentJSON(escapeHTML(ToJSON(*d)), "", "    ");
  } catch (const std::exception& e) {
    std::printf("Dump err %s\n", e.what());
    // A failure while making the text gives empty bytes and no error. A finished dump is never
    // empty, since it has at least the root and accounts members.
    return Bytes{};
  }
  return Bytes(text.begin(), text.end());
}

qc::Error StateDB::IterativeDump(const DumpConfig* opts, JSONEncoder& output) {
  iterativeDump collector(output);
  auto r = DumpToCollector(collector, opts);
  if (!r.ok()) return r.error();
  // The walk can succeed while writing failed, so the collector's own error has to be returned as
  // well.
  return collector.Err();
}

Result<state::IteratorDump> StateDB::IteratorDump(const DumpConfig* opts) {
  state::IteratorDump d;
  auto r = DumpToCollector(d, opts);
  if (!r.ok()) return r.error();
  // Only this form passes the resume key on; RawDump and IterativeDump drop it, so a caller who
  // sets Max there cannot tell from the result where to continue.
  d.Next = std::move(*r);
  return d;
}

}  // namespace qc::vmengine::evmengine::evm::core::state
