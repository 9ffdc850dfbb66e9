/*
 * Serves the embedded UI files from a table of brotli-compressed entries. serve_asset turns a
 * request path into a key, tries a few fallbacks through lookup_asset, then works out the MIME
 * type from the unpacked bytes or the file name. HTML pages also get the content security policy,
 * extended with the script hashes recorded for that page. The table is only read, and each request
 * unpacks its own copy.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace velt::app {

namespace {

bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Binary search, so the entries must be sorted by key in ascending byte order; in an unsorted
// table existing keys could be missed.
const AssetEntry* find_entry(const AssetTable& t, std::string_view key) {
  const AssetEntry* end = t.entries + t.count;
  const AssetEntry* it =
      std::lower_bound(t.entries, end, key, [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == end || std::string_view(it->key) != key) return nullptr;
  return it;
}

// Type by content signature; empty when the signature names none.
std::string sniff(std::string_view b) {
  auto starts = [&](std::string_view sig, size_t at = 0) { return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // The explicit length is needed because the signature starts with NUL bytes, at which a plain
  // literal would end.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts("wOF2") || starts("wOFF")) return "application/font-woff";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("%PDF-")) return "application/pdf";
  // HTML: optional white space (and a byte-order mark), then a doctype or an
  // html/head/body tag, compared without regard to case.
  size_t i = starts("\xef\xbb\xbf") ? 3 : 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  std::string head;
  // 14 is the length of "<!doctype html", the longest tag compared below, so no more of the file
  // is copied.
  for (size_t k = i; k < b.size() && head.size() < 14; ++k)
    head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(b[k]))));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body"})
    if (head.rfind(tag, 0) == 0) return "text/html";
  return "";
}

std::string by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  // A path without a dot is compared whole. The comparison respects case, and unknown extensions
  // fall through to "text/html".
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct M {
    const char* ext;
    const char* mime;
  };
  static const M table[] = {
      {"bin", "application/octet-stream"}, {"csv", "text/csv"}, {"css", "text/css"}, {"less", "text/css"},
      {"sass", "text/css"}, {"styl", "text/css"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"png", "image/png"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"}, {"webp", "image/webp"}, {"woff2", "application/font-woff"},
  };
  for (const auto& m : table)
    if (ext == m.ext) return m.mime;
  return "text/html";
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The output size is not known beforehand, so the buffer starts at the input size, at least 64
// bytes, and doubles whenever the decoder runs out of room. With 100 bytes of input it grows to
// 200, then 400, and is cut to the produced length at the end.
Res<std::string> brotli_decompress(const unsigned char* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("brotli: out of memory");
  std::string out;
  out.resize(std::max<size_t>(size, 64));
  size_t avail_in = size;
  const uint8_t* next_in = data;
  size_t produced = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - produced;
    // Recomputed on each round because resize may move the buffer.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  // Freed before the result is examined, so success and failure both release the decoder. A stream
  // that still wants input counts as truncated, since all of it was handed over at the start.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: corrupt or truncated stream");
  out.resize(produced);
  return out;
}

// A corrupt entry gives the same empty result as a missing key, so serve_asset moves on to its
// next fallback.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find_entry(table, key);
  if (!e) return std::nullopt;
  auto plain = brotli_decompress(e->data, e->size);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// An empty page marks a hash as global. Global hashes come first and only when asked for, followed
// by those of the given page.
std::vector<std::string> script_hashes(const AssetTable& table, std::string_view page_key, bool global) {
  std::vector<std::string> out;
  for (size_t i = 0; i < table.hash_count; ++i)
    if (global && table.hashes[i].page[0] == '\0') out.push_back(table.hashes[i].hash);
  for (size_t i = 0; i < table.hash_count; ++i)
    if (table.hashes[i].page[0] != '\0' && page_key == table.hashes[i].page) out.push_back(table.hashes[i].hash);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. "%41" becomes "A", while "%4" and "%zz" are kept as
    // they are.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string asset_mime_type(std::string_view path, std::string_view bytes) {
  // SVG goes by its name alone; other files are typed by content first and by extension only when
  // no signature matches.
  if (!ends_with(path, ".svg")) {
    std::string t = sniff(bytes);
    if (!t.empty() && t != "text/plain") return t;
  }
  return by_extension(path);
}

// Hashes go at the end of the existing script-src directive: "script-src 'self'; img-src *"
// becomes "script-src 'self' HASH; img-src *". Without such a directive, one allowing 'self' and
// the hashes is appended.
std::string policy_with_hashes(const std::string& csp, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return csp;
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  auto p = csp.find("script-src");
  if (p == std::string::npos) return csp + "; script-src 'self'" + extra;
  auto end = csp.find(';', p);
  if (end == std::string::npos) end = csp.size();
  std::string out = csp;
  out.insert(end, extra);
  return out;
}

Res<ServedAsset> serve_asset(const AssetTable& table, std::string_view path, const std::string& csp,
                             void (*debug)(const std::string&)) {
  std::string_view p = path;
  // One trailing slash is removed before decoding, so "/" becomes empty and maps to "/index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string decoded = percent_decode(p);
  std::string key;
  if (decoded.empty()) key = "/index.html";
  else key = "/" + (decoded[0] == '/' ? decoded.substr(1) : decoded);

  // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The
  // last one lets paths that name no file still load the main page.
  const std::string tries[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (size_t i = 0; i < 4; ++i) {
    if (auto bytes = lookup_asset(table, tries[i])) {
      ServedAsset s;
      s.key = tries[i];
      // Type and hashes follow the key that was found, not the requested path. Both are settled
      // before the bytes are moved into the result, because the type is read from them.
      s.mime = asset_mime_type(s.key, *bytes);
      if (!csp.empty() && s.mime == "text/html") s.csp = policy_with_hashes(csp, script_hashes(table, s.key, false));
      s.bytes = std::move(*bytes);
      return s;
    }
    if (debug && i + 1 < 4) debug("asset " + std::string(path) + " not found; trying " + tries[i + 1]);
  }
  // Reached only when "/index.html" itself is missing or cannot be unpacked.
  return fail("asset not found: " + std::string(path));
}

}  // namespace velt::app
