/*
 * Checks PaCache for recency order, eviction, key separation and ownership of its data. Keys and
 * values are written as short strings and converted by small helpers, and the getter returns a
 * fixed value, so a result that differs from it must have come from the cache. Each test carries
 * one cache through a series of calls, and every expected order depends on the calls before it.
 */
#include "util/LRUcache/pacache.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::util::LRUcache {
namespace {

using Bytes = PaCache::Bytes;
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::vector<Bytes> L(std::initializer_list<const char*> v) {
  std::vector<Bytes> out;
  for (const char* s : v) out.push_back(B(s));
  return out;
}
// The key is ignored. Passing false for valid makes a getter whose value is handed back but must
// not be stored.
PaCache::Getter valueOf(const std::string& v, bool valid = true) {
  return [v, valid](const Bytes&) { return std::make_pair(B(v), valid); };
}

TEST(PaCache, LimitTwoOrder) {
  PaCache c;
  c.GetLRUCachedValue(2, B("b"), false, valueOf("vb"));
  c.GetLRUCachedValue(2, B("a"), false, valueOf("va"));
  EXPECT_EQ(c.KeysByRecency(), L({"a", "b"}));
  // The cache is full with a and b, so adding c drops b, the least recent.
  EXPECT_EQ(c.GetLRUCachedValue(2, B("c"), false, valueOf("vc")), B("vc"));
  EXPECT_EQ(c.KeysByRecency(), L({"c", "a"}));
  // Replacing a value does not count as use, so a stays behind c until the lookup below.
  c.PutValue(2, B("a"), B("va2"), false);
  EXPECT_EQ(c.KeysByRecency(), L({"c", "a"}));
  EXPECT_EQ(c.GetLRUCachedValue(2, B("a"), false, valueOf("unused")), B("va2"));
  EXPECT_EQ(c.KeysByRecency(), L({"a", "c"}));
  // A hit with forceUpdate takes the getter's value when valid.
  EXPECT_EQ(c.GetLRUCachedValue(2, B("c"), true, valueOf("vc2")), B("vc2"));
  // A refresh that is not valid keeps and returns the stored value, not "x".
  EXPECT_EQ(c.GetLRUCachedValue(2, B("c"), true, valueOf("x", false)), B("vc2"));

  PaCache zero;
  EXPECT_EQ(zero.GetLRUCachedValue(0, B("k"), false, valueOf("v")), B("v"));
  EXPECT_EQ(zero.Count(), 0u);
  // A getter result that is not valid is returned but not cached.
  EXPECT_EQ(c.GetLRUCachedValue(2, B("z"), false, valueOf("vz", false)), B("vz"));
  // The cache was full when z was asked for, so this also shows that a value that is not valid
  // evicts nothing.
  EXPECT_EQ(c.KeysByRecency(), L({"c", "a"}));
}

TEST(PaCache, KeysOfDifferentLengthsStayApart) {
  PaCache c;
  const char* keys[] = {"ROOT_9", "ROOT_99", "DIFF_1", "DIFF_12", "", "\x00", "\x00\x00"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    // The last two keys consist of zero bytes, and a C string would end at the first of them. They
    // are built by length instead: index 5 gives one zero byte, index 6 gives two.
    Bytes k = (i >= 5) ? Bytes(i - 4, 0) : B(keys[i]);
    c.PutValue(256, k, B("v" + std::to_string(i)), true);
  }
  EXPECT_EQ(c.Count(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) {
    Bytes k = (i >= 5) ? Bytes(i - 4, 0) : B(keys[i]);
    EXPECT_EQ(c.GetLRUCachedValue(256, k, false, valueOf("miss")), B("v" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(c.DelValue(B("ROOT_9")));
  EXPECT_FALSE(c.DelValue(B("ROOT_9")));
  // Its neighbour "ROOT_9" shares six leading characters, and deleting that one must leave this
  // entry intact.
  EXPECT_EQ(c.GetLRUCachedValue(256, B("ROOT_99"), false, valueOf("miss")), B("v1"));
}

TEST(PaCache, OwnsCopiesAndDeletesByCondition) {
  PaCache c;
  {
    Bytes k = B("key"), v = B("value");
    c.PutValue(4, k, v, true);
    // Changes the caller's buffers after the insert. The lookup below still finds the old key and
    // value, because the cache holds copies.
    k[0] = 'X';
    v[0] = 'X';
  }
  EXPECT_EQ(c.GetLRUCachedValue(4, B("key"), false, valueOf("miss")), B("value"));
  c.PutValue(4, B("k2"), B("drop"), true);
  c.PutValue(4, B("k3"), B("keep"), true);
  // An absent key without forceInsert is ignored, so it does not appear in the order below.
  c.PutValue(4, B("nothere"), B("x"), false);
  // The order here is k3, k2, key, so the removed block sits in the middle and both neighbours
  // must be joined.
  c.DelValuesIf([](const Bytes&, const Bytes& v) { return v == B("drop"); });
  EXPECT_EQ(c.KeysByRecency(), L({"k3", "key"}));
  // Limit shrinks on the next call that can add.
  c.GetLRUCachedValue(1, B("k3"), false, valueOf("miss"));
  EXPECT_EQ(c.KeysByRecency(), L({"k3"}));
  c.Clear();
  EXPECT_EQ(c.Count(), 0u);
}

}  // namespace
}  // namespace qc::util::LRUcache
