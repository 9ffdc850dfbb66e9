/*
 * Builds a Message and checks that its getters return what the constructor was given, with the
 * shared values still the same objects after construction and after a copy.
 */
#include "vmengine/evmengine/evm/core/message.h"

#include <gtest/gtest.h>

namespace qc::vmengine::evmengine::evm::core {
namespace {

TEST(Message, CreationAndTokenlessForms) {
  // A zero address behind a non-null pointer is not the same as a null callee: To() must keep the
  // pointer. The zero token below follows the same rule.
  auto zeroTo = std::make_shared<const Address>();
  Address from{};
  from[23] = 7;
  auto amount = std::make_shared<const BigInt>(5);
  auto gas = std::make_shared<const BigInt>(21000);
  auto noToken = std::make_shared<const Address>();
  auto noAmount = std::make_shared<const BigInt>(0);
  types::AccessList al;
  Message m(zeroTo, from, 3, amount, std::make_shared<const BigInt>(0), gas, {1, 2}, false, al, noToken, noAmount);
  ASSERT_NE(m.To(), nullptr);
  EXPECT_EQ(*m.To(), Address{});
  EXPECT_EQ(m.From(), from);
  EXPECT_EQ(m.Nonce(), 3u);
  EXPECT_EQ(*m.Value(), BigInt(5));
  EXPECT_EQ(m.Value().get(), amount.get());  // shared with the executor, not copied
  EXPECT_EQ(*m.Gas(), BigInt(21000));
  EXPECT_EQ(*m.GasPrice(), BigInt(0));
  // The outer parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(m.Data(), (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(m.CheckNonce());
  EXPECT_TRUE(m.AccessList().empty());
  ASSERT_NE(m.TokenID(), nullptr);
  EXPECT_EQ(*m.TokenID(), Address{});
  EXPECT_EQ(*m.TokenValue(), BigInt(0));
  Message copy = m;
  EXPECT_EQ(copy.TokenValue().get(), m.TokenValue().get());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core
