/*
 * Checks the stack trie by what it writes, what it refuses and what it restores. A recording write
 * function copies each node into a vector, so the tests can compare the count, order, path and
 * hash of the writes after every key. The serialisation tests go both ways: a real trie is saved
 * and restored, and hand-built records feed the reader shapes that it must accept or refuse. An
 * Error converts to true when it is set, so ASSERT_FALSE around a call means that the call
 * succeeded.
 */
#include "vmengine/evmengine/evm/trie/stacktrie.h"

#include <gtest/gtest.h>

#include <map>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {

struct written {
  Bytes path;
  Hash hash;
  Bytes blob;
};

// The lambda holds out by reference, so the vector must outlive every trie given this function.
// Path and blob are copied because both arrive as views.
NodeWriteFunc recorder(std::vector<written>& out) {
  return [&out](const Hash&, ByteView path, const Hash& h, ByteView blob) {
    out.push_back({Bytes(path.begin(), path.end()), h, Bytes(blob.begin(), blob.end())});
  };
}

// key32(0x10, 1) is 0x10 followed by 31 bytes of 0x01, so two keys with the same fill part within
// their first two nibbles.
Bytes key32(uint8_t first, uint8_t fill) {
  Bytes k(32, fill);
  k[0] = first;
  return k;
}

TEST(StackTrie, EmptyAndShortRoots) {
  std::vector<written> w;
  StackTrie empty(recorder(w));
  EXPECT_EQ(empty.HashRoot(), emptyRoot());
  StackTrie empty2(recorder(w));
  EXPECT_EQ(*empty2.Commit(), emptyRoot());
  EXPECT_TRUE(w.empty());

  StackTrie plain;
  EXPECT_EQ(plain.Commit().error().text(), "no database for committing");

  StackTrie small(recorder(w));
  ASSERT_FALSE(small.TryUpdate(Bytes{1}, Bytes{2}));
  Hash root = *small.Commit();
  ASSERT_EQ(w.size(), 1u);  // the short root is written once, with no path
  EXPECT_TRUE(w[0].path.empty());
  // A node this small would be embedded in its parent; a root has none, so it is hashed and
  // written all the same.
  EXPECT_LT(w[0].blob.size(), 32u);
  EXPECT_EQ(root, crypto::Keccak256Hash(w[0].blob));
  StackTrie small2;
  ASSERT_FALSE(small2.TryUpdate(Bytes{1}, Bytes{2}));
  // Without a write function the root is the same: writing is a side effect of hashing and not an
  // input to it.
  EXPECT_EQ(small2.HashRoot(), root);
}

TEST(StackTrie, SettledSubtreeIsWrittenBeforeTheNextKey) {
  std::vector<written> w;
  StackTrie st(recorder(w));
  // The key tail and this value bring every leaf above 32 bytes, so each one is stored separately
  // and shows up as a write.
  Bytes val(40, 0xaa);
  ASSERT_FALSE(st.TryUpdate(key32(0x10, 1), val));
  ASSERT_FALSE(st.TryUpdate(key32(0x11, 1), val));
  EXPECT_TRUE(w.size() == 1u);  // the first leaf, settled when the second arrived
  ASSERT_FALSE(st.TryUpdate(key32(0x20, 1), val));
  // The subtree under nibble 1 is hashed at once: its second leaf and its branch.
  ASSERT_EQ(w.size(), 3u);
  // Paths are nibbles, not bytes: key 0x11... puts its leaf at {1, 1} and the branch over both
  // leaves at {1}. The leaf comes first because a branch needs its children's hashes.
  EXPECT_EQ(w[2].path, Bytes{1});
  EXPECT_EQ(w[1].path, (Bytes{1, 1}));
  Hash root = st.HashRoot();
  ASSERT_EQ(w.size(), 5u);  // the new leaf and the root
  EXPECT_TRUE(w.back().path.empty());
  EXPECT_EQ(w.back().hash, root);
  // Every write is a valid node under its hash.
  for (const auto& x : w) {
    EXPECT_EQ(crypto::Keccak256Hash(x.blob), x.hash);
    EXPECT_TRUE(decodeNode(x.hash, x.blob).ok());
  }
}

TEST(StackTrie, RefusedKeys) {
  struct Case {
    std::vector<Bytes> keys;
    std::string want;
  } cases[] = {
      {{{1, 2}, {1, 2}}, "Trying to insert into existing key"},
      {{{0x10, 1}, {0x20, 1}, {0x10, 2}}, "trying to insert into hash"},
      {{{1, 2}, {1, 2, 3}}, "stack trie: key length differs from earlier keys"},
      {{{1, 2, 3}, {1, 2}}, "stack trie: key length differs from earlier keys"},
      {{{1, 2, 3}, {1, 2, 4}, {1, 2}}, "stack trie: key length differs from earlier keys"},
      {{{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 3}}, "stack trie: key length differs from earlier keys"},
  };
  // Only the error of the last key is compared, so the offending key has to come last in its case.
  // In the second case 0x20 closes the subtree under nibble 1, and going back to 0x10 meets a node
  // that is already hashed.
  for (const auto& c : cases) {
    StackTrie st;
    Error last;
    for (const auto& k : c.keys) last = st.TryUpdate(k, Bytes{9});
    EXPECT_EQ(last.text(), c.want);
  }
  StackTrie st;
  EXPECT_EQ(st.TryUpdate(Bytes{1}, {}).text(), "deletion not supported");
}

TEST(StackTrie, MarshalRoundTripAndReset) {
  StackTrie st;
  // First bytes 0, 7, 14 up to 133 ascend as required and leave hashed subtrees behind the latest
  // key, so the saved form mixes several node types.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(st.TryUpdate(key32(uint8_t(i * 7), uint8_t(i)), Bytes(1 + i, uint8_t(i))));
  auto enc = st.MarshalBinary();
  ASSERT_TRUE(enc.ok());
  StackTrie copy;
  ASSERT_FALSE(copy.UnmarshalBinary(*enc));
  // The form was taken before this hashing, which collapses st; the copy must reach the same root
  // from the unfinished state.
  EXPECT_EQ(copy.HashRoot(), st.HashRoot());
  Bytes cut(enc->begin(), enc->begin() + enc->size() / 2);
  StackTrie broken;
  EXPECT_TRUE(broken.UnmarshalBinary(cut));
  st.Reset();
  EXPECT_EQ(st.HashRoot(), emptyRoot());
}

// One serialised record: the RLP list [owner, type, value, key], then a
// marker per child slot (0 absent, 1 followed by the child's records).
Bytes str(const Bytes& b) {
  // RLP writes a single byte below 0x80 as itself: {7} gives 07, an empty string 80, and {1, 2}
  // gives 82 01 02.
  if (b.size() == 1 && b[0] < 0x80) return b;
  Bytes out{static_cast<uint8_t>(0x80 + b.size())};  // short strings only
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes record(uint8_t type, const Bytes& val, const Bytes& key, const std::map<int, Bytes>& kids = {}) {
  Bytes body = str(Bytes(32, 0));
  for (const Bytes& f : {type ? Bytes{type} : Bytes{}, val, key}) {
    Bytes e = str(f);
    body.insert(body.end(), e.begin(), e.end());
  }
  // A leaf with value {7} and key {1, 2} has a body of 33 + 1 + 1 + 3 = 38 bytes and the header
  // E6. A hashed record has 33 + 1 + 33 + 1 = 68 bytes and needs the long header F8 44, whose
  // single length byte limits a body to 255.
  Bytes out = body.size() < 56 ? Bytes{static_cast<uint8_t>(0xC0 + body.size())}
                                : Bytes{0xF8, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  for (int i = 0; i < 16; ++i) {
    auto it = kids.find(i);
    out.push_back(it == kids.end() ? 0 : 1);
    if (it != kids.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

TEST(StackTrie, UnmarshalRefusesShapesInsertionCannotMake) {
  enum : uint8_t { empty = 0, branch = 1, ext = 2, leaf = 3, hashed = 4 };
  const Bytes leafRec = record(leaf, {7}, {1, 2});
  const Bytes branchRec = record(branch, {}, {}, {{3, leafRec}});
  struct Case {
    const char* what;
    Bytes form;
    bool ok;
  };
  const Case cases[] = {
      {"leaf", leafRec, true},
      {"extension over a branch", record(ext, {}, {5}, {{0, branchRec}}), true},
      {"hashed", record(hashed, Bytes(32, 9), {}), true},
      {"empty", record(empty, {}, {}), true},
      {"key byte above a nibble", record(leaf, {7}, {1, 71}), false},
      {"extension without child", record(ext, {}, {5}), false},
      {"extension over a leaf", record(ext, {}, {5}, {{0, leafRec}}), false},
      {"extension child off slot 0", record(ext, {}, {5}, {{4, branchRec}}), false},
      {"extension without key", record(ext, {}, {}, {{0, branchRec}}), false},
      {"leaf without value", record(leaf, {}, {1}), false},
      {"leaf with a child", record(leaf, {7}, {1}, {{2, leafRec}}), false},
      {"branch with a value", record(branch, {1}, {}, {{3, leafRec}}), false},
      {"branch with a key", record(branch, {}, {4}, {{3, leafRec}}), false},
      {"hashed without hash", record(hashed, {}, {}), false},
      {"hashed longer than a hash", record(hashed, Bytes(33, 9), {}), false},
      {"hashed with a child", record(hashed, Bytes(32, 9), {}, {{1, leafRec}}), false},
      {"empty with a key", record(empty, {}, {1}), false},
  };
  for (const Case& c : cases) {
    StackTrie st;
    Error err = st.UnmarshalBinary(c.form);
    EXPECT_EQ(!err, c.ok) << c.what << ": " << err.text();
    // An accepted form must also stand hashing and a further key. The key's result is dropped
    // because a refusal is fine here.
    if (c.ok) {
      (void)st.HashRoot();
      (void)st.TryUpdate(key32(0xF0, 1), Bytes{1});
    } else {
      EXPECT_EQ(err.text(), "stack trie: invalid record") << c.what;
    }
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
