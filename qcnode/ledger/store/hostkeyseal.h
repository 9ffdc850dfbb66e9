// Protection of the host's validation secret key at rest.
//
// The host table never holds the 32 secret-key bytes in the clear: they are
// sealed with AES-256-GCM under the node's sealing key, with the host address
// and validation public key as authenticated data, so a sealed key moved to
// another record does not open. Sealed form (61 bytes): the format byte 1,
// the 12-byte nonce (fresh secure random bytes per seal), the 32-byte
// ciphertext and the 16-byte tag.
//
// The sealing key is the setting given with SetHostKeySealingKey; when none
// is set it is read from the key file (SetHostKeyFile, by default
// "$XDG_CONFIG_HOME/qcnode/hostkey.seal", or "$HOME/.config/qcnode/
// hostkey.seal" without XDG_CONFIG_HOME), which a seal creates with 32 secure
// random bytes and mode 0600 when absent. An unseal never creates it: a key
// made then could open nothing sealed before, so a missing key file is the
// unseal's error ("cannot open sealing key file <path>: ..."). The key file
// lies in the user's configuration folder, never in a database folder, so a
// copy of the database does not carry the means to open it.
//
// The settings are process-wide, set at start-up (or by tests); the file is
// read on each seal or unseal.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "types/core/codec.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::ledger::store {

inline constexpr size_t SealedHostKeySize = 61;
inline constexpr uint8_t SealedHostKeyFormat = 1;

using SealingKey = std::array<uint8_t, 32>;

// The sealing key setting; none: use the key file.
void SetHostKeySealingKey(const std::optional<SealingKey>& key);
// The key file; an empty path restores the default.
void SetHostKeyFile(const std::string& path);
std::string GetHostKeyFile();

// The sealing key in force: the setting, else the key file (created when
// absent and `create`).
Result<SealingKey> LoadHostKeySealingKey(bool create = true);
// What holds that key, for messages: "the host-key seal file <path>", or
// "the host-key sealing key set in this process".
std::string HostKeySealSource();

// Any secret bytes sealed the same way: the format byte, the nonce, the
// ciphertext (as long as `plain`) and the tag.
Result<types::Bytes> SealHostBytes(types::ByteView plain, types::ByteView aad);
// "invalid sealed host key" for a value too short or of another format;
// "cipher: message authentication failed" for a wrong key or changed bytes.
// The plain bytes are the caller's to wipe.
Result<types::Bytes> UnsealHostBytes(types::ByteView sealed, types::ByteView aad);

Result<types::Bytes> SealHostSecretKey(const types::VSecretKey& vsk, types::ByteView aad);
// "invalid sealed host key" for a value of another size or format;
// "cipher: message authentication failed" for a wrong key or changed bytes.
Result<types::VSecretKey> UnsealHostSecretKey(types::ByteView sealed, types::ByteView aad);

}  // namespace qc::ledger::store
