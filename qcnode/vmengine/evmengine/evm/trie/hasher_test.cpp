#include "vmengine/evmengine/evm/trie/hasher.h"

#include <gtest/gtest.h>

namespace qc::vmengine::evmengine::evm::trie {
namespace {

// A leaf under a branch slot whose collapsed encoding has exactly `size` bytes.
Node leafOfSize(size_t size) {
  // list header (1) + key 0x20 (1) + value header (1) + value
  return std::make_shared<shortNode>(Bytes{16}, std::make_shared<valueNode>(Bytes(size - 3, 0x42)), nodeFlag{{}, true});
}

TEST(Hasher, EmbeddedBelow32BytesHashedFrom32) {
  for (size_t size : {31u, 32u}) {
    auto br = std::make_shared<fullNode>();
    br->flags.dirty = true;
    br->Children[3] = leafOfSize(size);
    br->Children[9] = leafOfSize(10);
    pooledHasher h(false);
    auto [hashed, cached] = h->hash(br, true);
    ASSERT_EQ(hashed->kind, NodeKind::Hash);
    const auto& c = as<fullNode>(cached);
    EXPECT_EQ(as<hashNode>(hashed).data, c.flags.hash);
    EXPECT_EQ(nodeCache(c.Children[3]).hash->empty(), size == 31) << size;
    // The collapsed form: empty slots are 0x80, the small child is inline.
    auto [collapsed, _] = h->proofHash(br);
    Bytes enc = nodeToBytes(collapsed);
    auto back = decodeNode({}, enc);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(as<fullNode>(*back).Children[3]->kind, size == 31 ? NodeKind::Short : NodeKind::Hash);
    EXPECT_FALSE(as<fullNode>(*back).Children[0]);
  }
}

TEST(Hasher, CommitCollectsChildrenFirstAndOnlyOwnHashes) {
  auto br = std::make_shared<fullNode>();
  br->flags.dirty = true;
  br->Children[1] = leafOfSize(40);
  br->Children[2] = leafOfSize(8);
  Node root = std::make_shared<shortNode>(Bytes{5}, br, nodeFlag{{}, true});
  pooledHasher h(false);
  auto [hashed, cached] = h->hash(root, true);
  committer c(Hash{}, true);
  auto r = c.Commit(cached);
  ASSERT_TRUE(r.ok());
  const NodeSet& set = *r->second;
  EXPECT_EQ(set.Size(), std::make_pair(3, 0));  // big leaf, branch, root; the small leaf is embedded
  EXPECT_EQ(set.updates.order, (std::vector<std::string>{std::string("\x05\x01", 2), std::string("\x05"), ""}));
  EXPECT_EQ(set.updates.nodes.at("").node.hash, common::BytesToHash(as<hashNode>(hashed).data));
  ASSERT_EQ(set.leaves.size(), 1u);
  EXPECT_EQ(set.leaves[0]->blob, Bytes(37, 0x42));
  EXPECT_EQ(set.Hashes().size(), 3u);
  EXPECT_NE(set.Summary().find("nodeset owner: 0x"), std::string::npos);
  // A memory node's raw form encodes to the bytes that hash to its key.
  for (const auto& [path, n] : set.updates.nodes) {
    EXPECT_EQ(common::BytesToHash(as<hashNode>(h->hashData(nodeToBytes(n.node.node))).data), n.node.hash);
  }
}

TEST(NodeSets, MergeRefusesDuplicateOwner) {
  Hash a{}, s1{}, s2{};
  s1[31] = 1;
  s2[31] = 2;
  auto merged = NewWithNodeSet(NewNodeSet(a));
  EXPECT_FALSE(merged->Merge(NewNodeSet(s1)));
  EXPECT_FALSE(merged->Merge(NewNodeSet(s2)));
  auto first = merged->sets.at(s1);
  Error err = merged->Merge(NewNodeSet(s1));
  EXPECT_EQ(err.text(), "duplicate trie for owner 0x" + std::string(63, '0') + "1");
  EXPECT_EQ(merged->sets.at(s1), first);
  EXPECT_EQ(merged->sets.size(), 3u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
