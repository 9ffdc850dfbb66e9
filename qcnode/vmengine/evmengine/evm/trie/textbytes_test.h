// Test support: the bytes of a text, for keys and values written as strings.
#pragma once

#include <string>

#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {

inline Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace qc::vmengine::evmengine::evm::trie
