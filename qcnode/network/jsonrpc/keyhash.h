// The hash of the keys of the JSON objects that the RPC servers read from
// their clients: SipHash-2-4 (libsodium's crypto_shorthash_siphash24) under
// a key drawn at random once per process. The standard library's string
// hash has collisions that hold whatever its seed, so a client could send an
// object whose keys all fall in one bucket of an index and make every lookup
// search them all; without the key, no client can choose keys that collide.
#pragma once

#include <cstddef>
#include <string_view>

namespace qc::network::jsonrpc {

struct KeyHash {
  // Not noexcept: the hash tables that use it keep each key's hash beside it.
  size_t operator()(std::string_view key) const;
};

}  // namespace qc::network::jsonrpc
