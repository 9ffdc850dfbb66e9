// The embedded web UI: a read-only table of Brotli-compressed files (made by
// the build step velt-embed-assets from the UI's build output) and the
// answering of requests of the shell's asset scheme: fallbacks to the single
// page, MIME types, and the content security policy of HTML pages.
//
// Tables are immutable and shared; every request decompresses into its own
// buffer, so all functions are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"

namespace velt::app {

struct AssetEntry {
  const char* key;  // path with a leading "/"
  const unsigned char* data;
  size_t size;
};

struct ScriptHash {
  const char* page;  // the page key, or "" for the global script hashes
  const char* hash;  // "'sha256-BASE64'"
};

struct AssetTable {
  const AssetEntry* entries;  // sorted by key
  size_t count;
  const ScriptHash* hashes;
  size_t hash_count;
};

// The plain bytes of the asset under `key`, or none.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

// Brotli decompression of a whole stream into a new buffer.
Res<std::string> brotli_decompress(const unsigned char* data, size_t size);

// The script hashes for a page: the global ones, then the page's own inline
// scripts.
std::vector<std::string> script_hashes(const AssetTable& table, std::string_view page_key, bool global = true);

struct ServedAsset {
  std::string key;  // the asset that answered
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;
};

// Decodes percent-escapes ("%2D" -> "-"); a broken escape stays as it is.
std::string percent_decode(std::string_view s);

// MIME type of an asset: from the content's signature unless the path ends
// in ".svg", else from the extension ("text/html" for an unknown one).
std::string asset_mime_type(std::string_view path, std::string_view bytes);

// Answers a request for `path` (the URL path under the asset scheme): the
// asset, else key + ".html", key + "/index.html", then "/index.html".
// `csp` (when not empty) becomes the policy of HTML pages, with the page's
// inline-script hashes added to its script-src. `debug` receives one line
// per failed step.
Res<ServedAsset> serve_asset(const AssetTable& table, std::string_view path, const std::string& csp = {},
                             void (*debug)(const std::string&) = nullptr);

// The policy with `hashes` added to its script-src directive (one is added
// when the policy has none).
std::string policy_with_hashes(const std::string& csp, const std::vector<std::string>& hashes);

}  // namespace velt::app
