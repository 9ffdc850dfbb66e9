// Outside bytes as the path of a request under the asset scheme (the page
// can ask for any), answered from a small fixture table, and as content for
// the MIME sniffer and as a security policy. No crash; a request is answered
// by one of its four candidate assets with that asset's bytes; percent
// decoding only shortens and leaves text without "%" alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/assets.h"

namespace velt::app {
const AssetTable& fixture_assets();
}

using namespace velt::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const AssetTable& table = fixture_assets();

  const std::string dec = percent_decode(in);
  if (dec.size() > in.size()) std::abort();
  if (in.find('%') == std::string_view::npos && dec != in) std::abort();

  auto served = serve_asset(table, in, "default-src 'self'; script-src 'self'");
  if (served) {
    auto bytes = lookup_asset(table, served->key);
    if (!bytes || *bytes != served->bytes) std::abort();
  }
  (void)asset_mime_type(in, in);
  (void)policy_with_hashes(std::string(in), {"'sha256-AAAA'"});
  return 0;
}
