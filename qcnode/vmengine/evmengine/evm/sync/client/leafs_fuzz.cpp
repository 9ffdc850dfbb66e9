// A LeafsResponse with its proof from arbitrary bytes, checked against the
// root of a small trie as a reply to requests with and without a start key:
// every input is accepted or refused with an error, never a fault.
#include <cstddef>
#include <cstdint>

#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/sync/client/client.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

using namespace qc::vmengine::evmengine::evm;

namespace {
common::Hash rootOfSmallTrie() {
  trie::StackTrie t;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> k(32, static_cast<uint8_t>(i * 5));
    k[31] = static_cast<uint8_t>(i);
    (void)t.TryUpdate(k, std::vector<uint8_t>{static_cast<uint8_t>(i + 1)});
  }
  return t.HashRoot();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const common::Hash root = rootOfSmallTrie();
  const std::vector<uint8_t> reply(data, data + size);
  sync::message::LeafsRequest req;
  req.Root = root;
  req.Limit = 16;
  req.NodeType = sync::message::StateTrieNode;
  (void)sync::client::parseLeafsResponse(sync::message::Codec(), req, reply);
  req.Start.assign(32, 0x40);
  req.End.assign(32, 0x90);
  (void)sync::client::parseLeafsResponse(sync::message::Codec(), req, reply);
  sync::message::CodeRequest code;
  code.Hashes.resize(2);
  (void)sync::client::parseCode(sync::message::Codec(), code, reply);
  return 0;
}
