/*
 * Checks the key conversions, the node decoder and the debug texts against literal hex encodings.
 * fromHex turns the literals into bytes, fullWith builds a branch around one chosen child, and
 * decodeErr reduces a decode to its error text. The decoder cases sit on both sides of its limits,
 * such as embedded children of 31, 32 and 33 bytes, and compare whole messages, so a change of
 * wording or of the decode path fails them.
 */
#include "vmengine/evmengine/evm/trie/node.h"

#include <gtest/gtest.h>

namespace qc::vmengine::evmengine::evm::trie {
namespace {

// Reads two digits at a time; an odd last digit is dropped without notice.
Bytes fromHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(TrieKeys, HexCompactTable) {
  struct Case {
    Bytes hex;
    std::string compact;
  } cases[] = {
      {{}, "00"},
      {{16}, "20"},
      {{1, 2, 3, 4, 5}, "112345"},
      {{0, 1, 2, 3, 4, 5}, "00012345"},
      {{15, 1, 12, 11, 8, 16}, "3f1cb8"},
      {{0, 15, 1, 12, 11, 8, 16}, "200f1cb8"},
  };
  // Each row is checked in both directions, so the compact strings must be the exact form that
  // hexToCompact produces.
  for (const auto& c : cases) {
    EXPECT_EQ(hexOf(hexToCompact(c.hex)), c.compact);
    EXPECT_EQ(compactToHex(fromHex(c.compact)), c.hex) << c.compact;
  }
  // Flag nibbles beyond the leaf and odd bits are ignored.
  EXPECT_EQ(compactToHex({}), Bytes{});
  // Flag 1 is odd without a terminator: {1, 0, 16} loses the 16 and then one nibble, leaving {0}.
  EXPECT_EQ(compactToHex(fromHex("10")), Bytes{0});
  // Flag 4 is even and at least 2, so the terminator is kept and both nibbles of the byte are
  // chopped.
  EXPECT_EQ(compactToHex(fromHex("4a")), Bytes{16});
}

TEST(TrieKeys, KeybytesRoundTrip) {
  Bytes key = {0x12, 0xab, 0x00, 0xff};
  Bytes hex = keybytesToHex(key);
  EXPECT_EQ(hex, (Bytes{1, 2, 10, 11, 0, 0, 15, 15, 16}));
  bool ok = false;
  EXPECT_EQ(hexToKeybytes(hex, &ok), key);
  EXPECT_TRUE(ok);
  // Three nibbles remain once the terminator is dropped, and these cannot form whole bytes.
  hexToKeybytes(Bytes{1, 2, 3, 16}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(keybytesToHex({}), Bytes{16});
}

// An empty result means that the input decoded, so comparing with "" below asserts success.
std::string decodeErr(const std::string& hex) {
  auto r = decodeNode({}, fromHex(hex));
  return r.ok() ? "" : r.error().text();
}

// child must be the hex of one complete RLP item. With a 33-byte child the payload is 33 + 16 = 49
// bytes and the header 0xc0 + 49 = 0xf1. From 56 bytes on, the header is f8 and one length byte,
// enough for payloads up to 255.
std::string fullWith(int slot, const std::string& child) {
  // 17 items: empty strings except `slot`.
  std::string payload;
  for (int i = 0; i < 17; ++i) payload += i == slot ? child : "80";
  size_t n = payload.size() / 2;
  char head[8];
  if (n < 56) {
    snprintf(head, sizeof head, "%02x", unsigned(0xc0 + n));
  } else {
    snprintf(head, sizeof head, "f8%02x", unsigned(n));
  }
  return head + payload;
}

TEST(TrieNodeDecode, Errors) {
  std::string hash32 = "a0" + std::string(64, '1');
  EXPECT_EQ(decodeErr(""), "unexpected EOF");
  EXPECT_EQ(decodeErr("c3010203"), "invalid number of list elements: 3");
  EXPECT_EQ(decodeErr("05"), "decode error: rlp: expected List");
  // A 31-byte string where a reference is expected.
  EXPECT_EQ(decodeErr(fullWith(2, "9f" + std::string(62, '1'))),
            "invalid RLP string size 31 (want 0 or 32) (decode path: [2]<-full)");
  EXPECT_EQ(decodeErr(fullWith(0, hash32)), "");
  // Embedded list children: 31 bytes decode (as a leaf), 32 and 33 do not.
  std::string leaf31 = "de" + std::string("20") + "9c" + std::string(56, '2');
  // 62 digits are 31 bytes: list header, key, string header and 28 value bytes.
  ASSERT_EQ(leaf31.size(), 62u);
  EXPECT_EQ(decodeErr(fullWith(5, leaf31)), "");
  std::string leaf32 = "df" + std::string("20") + "9d" + std::string(58, '2');
  // The path stops at the slot, with no "short" in it, because the size is refused before the
  // child itself is decoded.
  EXPECT_EQ(decodeErr(fullWith(5, leaf32)),
            "oversized embedded node (size is 32 bytes, want size < 32) (decode path: [5]<-full)");
  std::string leaf33 = "e0" + std::string("20") + "9e" + std::string(60, '2');
  EXPECT_EQ(decodeErr(fullWith(5, leaf33)),
            "oversized embedded node (size is 33 bytes, want size < 32) (decode path: [5]<-full)");
  // A bad value reference inside an embedded extension in slot 3.
  EXPECT_EQ(decodeErr(fullWith(3, "c40082" "0102")),
            "invalid RLP string size 2 (want 0 or 32) (decode path: val<-short<-[3]<-full)");
}

TEST(TrieNodeDecode, LeafAndExtensionByFlag) {
  std::string hash32 = "a0" + std::string(64, 'a');
  // key flag 2 or 3 -> leaf with any string value (even empty).
  for (std::string key : {"20", "31"}) {
    auto r = decodeNode({}, fromHex("c2" + key + "80"));
    ASSERT_TRUE(r.ok()) << key;
    ASSERT_EQ((*r)->kind, NodeKind::Short);
    EXPECT_TRUE(hasTerm(as<shortNode>(*r).Key));
    // An empty leaf value still gets a value node, unlike the empty slot 16 of a branch checked
    // below.
    ASSERT_TRUE(as<shortNode>(*r).Val);
    EXPECT_EQ(as<shortNode>(*r).Val->kind, NodeKind::Value);
    EXPECT_TRUE(as<valueNode>(as<shortNode>(*r).Val).data.empty());
  }
  // flag 0 or 1 -> extension, the second item must be a reference.
  for (std::string key : {"00", "11"}) {
    // 05 is a one-byte string, neither empty nor 32 bytes long, so it is no reference.
    auto bad = decodeNode({}, fromHex("c2" + key + "05"));
    EXPECT_FALSE(bad.ok()) << key;
    // The header is 0xc0 + 34: one key byte and 33 bytes of hash reference.
    auto good = decodeNode({}, fromHex("e2" + key + hash32));
    ASSERT_TRUE(good.ok()) << key;
    EXPECT_EQ(as<shortNode>(*good).Val->kind, NodeKind::Hash);
  }
  // A branch with an empty slot 16 leaves it empty.
  auto br = decodeNode(fromHex(std::string(64, 'b')), fromHex(fullWith(0, hash32)));
  ASSERT_TRUE(br.ok());
  EXPECT_FALSE(as<fullNode>(*br).Children[16]);
  EXPECT_EQ(as<fullNode>(*br).flags.hash, fromHex(std::string(64, 'b')));
  EXPECT_FALSE(as<fullNode>(*br).flags.dirty);
}

TEST(TrieNodeDecode, ReencodeOfCollapsedNode) {
  std::string hash32 = "a0" + std::string(64, 'c');
  // The child is a leaf with compact key 0x31 and value aabb; it decodes to the hex key {1, 16}.
  Bytes enc = fromHex(fullWith(7, "c4" "3182aabb"));
  auto r = decodeNode({}, enc);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Give the decoded (hex-key) nodes compact keys again and re-encode.
  auto full = std::make_shared<fullNode>(as<fullNode>(*r));
  const auto& leaf = as<shortNode>(full->Children[7]);
  // Decoded nodes are shared as const, so the leaf is replaced in a copy of the branch. The old
  // leaf stays alive through r while its key and value are read.
  full->Children[7] = std::make_shared<shortNode>(hexToCompact(leaf.Key), leaf.Val, nodeFlag{});
  EXPECT_EQ(nodeToBytes(full), enc);
}

TEST(TrieNode, TextForms) {
  MissingNodeError e;
  e.NodeHash[0] = 0xab;
  e.Path = {1, 2};
  // With neither owner nor inner error set, the owner part is absent and the error prints as
  // <nil>.
  EXPECT_EQ(e.Text(), "missing trie node ab" + std::string(62, '0') + " (path 0102) <nil>");
  e.Owner[31] = 1;
  e.err = Error::Text("x");
  EXPECT_EQ(e.Text(), "missing trie node ab" + std::string(62, '0') + " (owner " + std::string(63, '0') +
                          "1) (path 0102) x");
  // The kind of error is recognised by its code, which ToError attaches, not by its text.
  EXPECT_TRUE(IsMissingNodeError(e.ToError()));
  Node leaf = std::make_shared<shortNode>(Bytes{1, 16}, std::make_shared<valueNode>(Bytes{0xaa}), nodeFlag{});
  EXPECT_EQ(nodeString(leaf), "{0110: aa } ");
  auto full = std::make_shared<fullNode>();
  full->Children[1] = std::make_shared<hashNode>(Bytes{0x01});
  std::string s = nodeString(full);
  EXPECT_EQ(s.substr(0, 4), "[\n  ");
  // Empty slots are printed too, each under its index.
  EXPECT_NE(s.find("0: <nil> 1: <01> 2: <nil> "), std::string::npos);
  EXPECT_NE(s.find("[17]: <nil> \n] "), std::string::npos);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
