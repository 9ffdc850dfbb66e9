// The updater: asks the update endpoint whether a newer release exists,
// downloads its package and installs it only when the package's minisign
// signature verifies under the configured public key. On Linux the package
// is the new program file, which replaces the running one (the UI then asks
// for a restart). The functions block; call them off the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace velt::shell {

struct Release {
  std::string version, notes, pub_date, url, signature;
  std::string raw_json;
};

// The release record of an endpoint answer for `platform_key`
// ("linux-x86_64"): `platforms.<key>.url/signature` or top-level
// url/signature.
Res<Release> parse_release(std::string_view body, const std::string& platform_key);

// Checks the endpoint: none for 204 or a release that is not newer than
// `current_version`; the failure texts are the updater's own.
Res<std::optional<Release>> check_for_update(const std::string& endpoint, const std::string& current_version,
                                             const std::string& platform_key,
                                             const std::function<void(const std::string&)>& log);

// Verifies a minisign signature: `pubkey_b64` is the Base64 of the public
// key file's text, `signature_b64` the Base64 of the signature file's text.
Status verify_minisign(const std::string& pubkey_b64, const std::string& signature_b64, std::string_view data);

// Downloads the release's package (progress: content length once, then each
// chunk's length), verifies it and writes it over `target` atomically,
// keeping it executable.
Status download_and_install(const Release& r, const std::string& pubkey_b64, const std::string& target,
                            const std::function<void(std::optional<uint64_t> content_length)>& started,
                            const std::function<void(size_t chunk)>& progress);

// This build's platform key: "linux-x86_64" and the like.
std::string platform_key();

}  // namespace velt::shell
