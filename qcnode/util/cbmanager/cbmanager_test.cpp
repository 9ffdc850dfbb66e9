/*
 * Checks duplicate keys, running order, registering from inside a callback and clearing, with
 * callbacks leaving their mark in a local variable.
 */
#include "util/cbmanager/cbmanager.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::util::cbmanager {
namespace {

TEST(KeyedCallbackList, KeysDeduplicateAndOrderHolds) {
  KeyedCallbackList l;
  std::string ran;
  l.Call();  // empty: nothing
  l.Add("a", [&] { ran += "f"; });
  l.Add("a", [&] { ran += "g"; });
  l.Add("", [&] { ran += "e"; });
  l.Add("", [&] { ran += "e"; });
  l.Add("b", [&] { ran += "b"; });
  l.Call();
  // No g, since the second a was refused; both callbacks with an empty key ran.
  EXPECT_EQ(ran, "feeb");
  EXPECT_EQ(l.Len(), 0u);
  l.Call();
  EXPECT_EQ(ran, "feeb");  // ran once only
}

TEST(KeyedCallbackList, ReRegisterDuringCallRunsNextTime) {
  KeyedCallbackList l;
  std::string ran;
  l.Add("a", [&] {
    ran += "f";
    // Accepted although a is still running, since Call drops the keys before it runs anything.
    l.Add("a", [&] { ran += "h"; });
  });
  l.Call();
  EXPECT_EQ(ran, "f");
  l.Call();
  EXPECT_EQ(ran, "fh");
}

TEST(KeyedCallbackList, ClearAbandonsAndFreesKeys) {
  KeyedCallbackList l;
  bool ran = false;
  l.Add("a", [&] { ran = true; });
  l.Clear();
  l.Call();
  EXPECT_FALSE(ran);
  l.Add("a", [&] { ran = true; });
  l.Call();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qc::util::cbmanager
