/*
 * Checks signing hash, sender recovery, wrapper accessors, address texts and the wrapper's RLP
 * form. The signing hash is compared with the EVM base layer's own signer, and recovery is tried
 * with signatures of both recovery ids under right and wrong V values. The RLP test sends good
 * records through a round trip, then one with a false sender and one with a false hash, and
 * expects a different error for each.
 */
#include "vmengine/evmengine/vmtypes/ethtx.h"

#include <gtest/gtest.h>
#include <optional>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "vmengine/evmengine/evm/core/types/signer.h"
#include "vmengine/evmengine/evm/core/types/transaction.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::vmtypes {
namespace {

using testing::SignedEthTx;

TEST(EthTx, SigningHashIsEip155WithChainId8) {
  // Without To the 20- and 24-byte address forms encode alike, so the EVM
  // base layer's signer must give the same signing hash.
  EthLegacyTx tx = testing::UnsignedEthTx(3);
  tx.To.reset();
  evm::core::types::LegacyTx base;
  base.Nonce = tx.Nonce;
  base.GasPrice = tx.GasPrice;
  base.Gas = tx.Gas;
  base.Value = tx.Value;
  base.Data = tx.Data;
  auto signer = evm::core::types::NewEIP155Signer(BigInt(8));
  EXPECT_EQ(signerHash(tx), signer->SigHash(*evm::core::types::Transaction::NewTx(base)));
}

TEST(EthTx, SenderRecoveryAcceptsOnlyChain8Values) {
  // One signature of each recovery id: V 51 (id 0) and V 52 (id 1).
  struct Signed {
    EthLegacyTx tx;
    EthAddress signer{};
  };
  std::optional<Signed> byId[2];
  // The recovery id follows from the signature and cannot be chosen, so nonces are tried until
  // both ids have turned up; each slot keeps its first hit.
  for (uint64_t nonce = 0; nonce < 64 && !(byId[0] && byId[1]); ++nonce) {
    Signed s;
    s.tx = SignedEthTx(nonce, 11, &s.signer);
    ASSERT_TRUE(*s.tx.V == 51 || *s.tx.V == 52) << nonce;
    auto& slot = byId[*s.tx.V == 51 ? 0 : 1];
    if (!slot) slot = s;
  }
  ASSERT_TRUE(byId[0] && byId[1]) << "64 nonces signed with one recovery id only";

  for (int id : {0, 1}) {
    const auto& [tx, signer] = *byId[id];
    SCOPED_TRACE(::testing::Message() << "V " << 51 + id);
    auto from = TxSender(tx);
    ASSERT_TRUE(from.ok()) << from.error().text();
    EXPECT_EQ(*from, signer);
    // The other chain-8 V names another key, or none: never the signer.
    EthLegacyTx flipped = tx;
    // 52 - id swaps the two values: id 0 gets V 52 and id 1 gets V 51.
    flipped.V = BigInt(52 - id);
    auto other = TxSender(flipped);
    EXPECT_TRUE(!other.ok() || *other != signer);
    // The same signature under V values of other chains, unprotected or out
    // of range.
    for (int v : {27, 28, 37, 38, 53, 0, 300}) {
      // TxSender subtracts 24 and recoverPlain accepts only 27 or 28 after that. V 37 becomes 13
      // and V 53 becomes 29, which both miss; V 0 becomes negative; V 300 becomes 276, which needs
      // 9 bits.
      EthLegacyTx t = tx;
      t.V = BigInt(v);
      auto r = TxSender(t);
      ASSERT_FALSE(r.ok()) << v;
      EXPECT_EQ(r.error().text(), "invalid transaction v, r, s values") << v;
    }
    EthLegacyTx high = tx;
    // For a signature with S, the curve order minus S also satisfies the curve equation. The
    // homestead rule accepts only the lower half, so that one transaction cannot circulate under
    // two hashes.
    high.S = evm::crypto::Secp256k1N() - *tx.S;  // the upper-half twin is refused
    EXPECT_EQ(TxSender(high).error().text(), "invalid transaction v, r, s values");
  }
}

TEST(EthTx, WrapperAccessors) {
  EthLegacyTx tx = testing::UnsignedEthTx(0);
  tx.GasPrice = BigInt(2);
  tx.Gas = 21000;
  tx.Value = BigInt(5);
  // A nonce just above 32 bits shows the truncation: the low half is 5, the Height expected below.
  tx.Nonce = (uint64_t{1} << 32) + 5;
  EthAddress from{};
  from[0] = 9;
  auto w = NewVmeTransaction(tx, from);
  // 2 * 21000 + 5.
  EXPECT_EQ(w->Cost(), 42005);
  EXPECT_EQ(w->Height, 5);
  EXPECT_EQ(w->Type, TX_VME_TRANSACTION);
  EXPECT_EQ(w->Hash(), EthTxHash(tx));
  EXPECT_EQ(w->Target(), tx.To->ToAddress());
  EXPECT_EQ(w->GasFeeCapIntCmp(BigInt(3)), -1);
  EXPECT_EQ(w->GetSignature(), nullptr);
  rlp::CountingWriter cw;
  ASSERT_FALSE(rlp::Encode(cw, tx));
  // With Type 127 no extra byte is added, so Size is the plain RLP length.
  EXPECT_EQ(w->Size(), cw.n);

  struct VCase {
    int v;
    int chain;
    bool prot;
  } cases[] = {{51, 8, true}, {52, 8, true}, {27, 0, false}, {28, 0, false}, {37, 1, true}, {0, 0, false}, {1, 0, false}};
  for (const auto& c : cases) {
    EthLegacyTx t = tx;
    t.V = BigInt(c.v);
    auto x = NewVmeTransaction(t, from);
    EXPECT_EQ(x->Protected(), c.prot) << c.v;
    // The chain id is compared only from V 27 up; the 0 listed for V 0 and 1 is a filler that is
    // not checked.
    if (c.v >= 27) {
      EXPECT_EQ(x->ChainId(), c.chain) << c.v;
    }
  }
  EthLegacyTx noV = tx;
  noV.V.reset();
  // With no V at all, Protected is false without isProtectedV being asked.
  EXPECT_FALSE(NewVmeTransaction(noV, from)->Protected());

  EthLegacyTx create = tx;
  create.To.reset();
  EXPECT_EQ(NewVmeTransaction(create, from)->Target(), types::Address{});
}

TEST(EthTx, AddressTexts) {
  EthAddress a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string text = a.MarshalText();
  EXPECT_EQ(text.size(), 42u);
  EXPECT_EQ(text.substr(0, 4), "0xa0");
  EthAddress b{};
  ASSERT_FALSE(b.UnmarshalText(text));
  EXPECT_EQ(a, b);
  ASSERT_FALSE(b.UnmarshalJSON("\"" + text + "\""));
  EXPECT_EQ(a, b);
  // In turn: no prefix, 39 digits, 41 digits, and the prefix alone.
  for (const std::string& bad : {text.substr(2), text.substr(0, 41), text + "0", std::string("0x")}) {
    EthAddress c = a;
    EXPECT_TRUE(c.UnmarshalText(bad)) << bad;
    // A refused text leaves the earlier address in place.
    EXPECT_EQ(c, a);
  }
  types::Address q = a.ToQuarnAddress();
  // The OR is zero only when all four leading bytes are zero.
  EXPECT_EQ(q[0] | q[1] | q[2] | q[3], 0);
  EXPECT_EQ(AddrQuarnToEth(q), a);
  EXPECT_EQ(QuarnAddrFromEth(std::nullopt), types::Address{});
}

TEST(EthTx, RlpRoundTripChecksHashAndSender) {
  for (bool withTo : {true, false}) {
    EthAddress from{};
    EthLegacyTx tx = SignedEthTx(4, 21, &from, withTo);
    auto w = NewVmeTransaction(tx, from);
    types::Address target{};
    // This target differs from the one derived from To, so the round trip shows that the stored
    // target is carried and not derived again.
    target[23] = 2;
    target[5] = 0x44;
    w->SetTarget(target);
    // Sets header fields that the four items do not carry, so the checks on back can show that
    // they are lost.
    w->SetTimeStamp(77, 88);
    auto bytes = testing::EncodeItems(*w);
    ASSERT_TRUE(bytes.ok());
    auto n = rlp::CountValues(*bytes);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 4);
    VmeTransaction back;
    ASSERT_FALSE(testing::DecodeItems(*bytes, back));
    EXPECT_EQ(back.Inner(), tx);
    EXPECT_EQ(back.Inner().To.has_value(), withTo);
    EXPECT_EQ(back.Hash(), w->Hash());
    EXPECT_EQ(back.From(), from);
    EXPECT_EQ(back.Target(), target);
    EXPECT_EQ(back.Round, 0u);  // only Type and Height survive
    EXPECT_EQ(back.TimeStamp, 0);
    EXPECT_EQ(back.Height, 4);
  }

  // A peer's record with a wrong hash or a sender that did not sign it.
  EthAddress from{};
  EthLegacyTx tx = SignedEthTx(1, 5, &from);
  EthAddress liar = from;
  liar[0] ^= 1;
  // NewVmeTransaction accepts the altered sender and computes a correct hash, so decoding passes
  // the hash check and fails on the sender.
  auto forged = NewVmeTransaction(tx, liar);
  VmeTransaction out;
  EXPECT_EQ(testing::DecodeItems(*testing::EncodeItems(*forged), out).text(), ErrTxSenderMismatch.text());
  auto good = *testing::EncodeItems(*NewVmeTransaction(tx, from));
  // The hash item follows the transaction list: flip its last byte.
  auto split = rlp::Split(good);
  ASSERT_FALSE(split.err);
  // The size without rest is the end of the transaction list. The hash item adds one prefix byte
  // and 32 bytes, 33 in all, so hashEnd is one past its last byte.
  const size_t hashEnd = good.size() - split.rest.size() + 33;
  good[hashEnd - 1] ^= 1;
  EXPECT_EQ(testing::DecodeItems(good, out).text(), ErrTxHashMismatch.text());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmtypes
