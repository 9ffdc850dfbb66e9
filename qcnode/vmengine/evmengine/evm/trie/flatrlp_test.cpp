#include "vmengine/evmengine/evm/trie/flatrlp.h"

#include <gtest/gtest.h>

#include <vector>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/evm/trie/memreader_test.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {

// The plain RLP coder's encoding of one byte string.
Bytes plainString(ByteView s) {
  auto b = rlp::NewEncoderBuffer(nullptr);
  b.WriteBytes(s);
  return b.ToBytes();
}

// The plain coder's encoding of a list whose items are the already encoded
// bytes `payload`.
Bytes plainList(ByteView payload) {
  auto b = rlp::NewEncoderBuffer(nullptr);
  const size_t l = b.List();
  b.Write(payload);
  b.ListEnd(l);
  return b.ToBytes();
}

Bytes patterned(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + 7 * i);
  return out;
}

// RLP headers switch to the long form at a payload of 56 bytes: 55 still
// takes the one-byte head, 56 and 57 a length byte after it. Each piece the
// node encoders write flat must give the plain coder's bytes on both sides
// of that line, and so must the node hashes built from them.
TEST(FlatRlp, HeadersAtTheLongFormBoundaryMatchThePlainCoder) {
  for (size_t n : {size_t{55}, size_t{56}, size_t{57}}) {
    SCOPED_TRACE(n);
    const Bytes s = patterned(n, 0x81);

    const Bytes wantString = plainString(s);
    EXPECT_EQ(flatrlp::stringSize(s), wantString.size());
    Bytes got(flatrlp::stringSize(s));
    EXPECT_EQ(flatrlp::putString(got.data(), s), got.data() + got.size());
    EXPECT_EQ(got, wantString);

    const Bytes wantList = plainList(s);
    EXPECT_EQ(flatrlp::listSize(n), wantList.size());
    got.assign(flatrlp::listSize(n), 0);
    uint8_t* end = flatrlp::putListHead(got.data(), n);
    ASSERT_EQ(static_cast<size_t>(end - got.data()) + n, got.size());
    std::copy(s.begin(), s.end(), end);
    EXPECT_EQ(got, wantList);

    // A key whose compact form is n bytes: n - 1 key bytes, as nibbles with
    // the terminator; and one of an odd nibble count giving the same length.
    for (bool odd : {false, true}) {
      Bytes hex = keybytesToHex(patterned(n - 1, 0x13));
      if (odd) hex.erase(hex.begin());
      const Bytes wantCompact = plainString(hexToCompact(hex));
      EXPECT_EQ(flatrlp::compactStringSize(hex), wantCompact.size()) << "odd " << odd;
      got.assign(flatrlp::compactStringSize(hex), 0);
      EXPECT_EQ(flatrlp::putCompactString(got.data(), hex), got.data() + got.size());
      EXPECT_EQ(got, wantCompact) << "odd " << odd;
    }
  }

  // A trie of one leaf is the node [compact(key), value]: a 4-byte key (a
  // compact string of 6 bytes) and a value of 48, 49 or 50 bytes make its
  // list payload 55, 56 or 57 bytes. Both encoders of nodes hash it as the
  // plain coder writes it; so do keys whose compact strings give those
  // payloads, a 56-byte value and a 56-byte compact key (long strings).
  struct leafCase {
    size_t keyBytes, valueBytes, payload;
  };
  for (const leafCase& c : {leafCase{4, 48, 55}, leafCase{4, 49, 56}, leafCase{4, 50, 57}, leafCase{1, 56, 61},
                            leafCase{51, 1, 55}, leafCase{52, 1, 56}, leafCase{53, 1, 57}, leafCase{55, 1, 60}}) {
    SCOPED_TRACE(testing::Message() << "key " << c.keyBytes << " value " << c.valueBytes);
    const Bytes key = patterned(c.keyBytes, 0x21);
    const Bytes value = patterned(c.valueBytes, 0x99);
    Bytes payload = plainString(hexToCompact(keybytesToHex(key)));
    const Bytes v = plainString(value);
    payload.insert(payload.end(), v.begin(), v.end());
    ASSERT_EQ(payload.size(), c.payload);
    const Hash want = crypto::Keccak256Hash(plainList(payload));

    memReader db;
    auto t = Trie::New(ID{}, &db).value();
    ASSERT_FALSE(t->Update(key, value));
    EXPECT_EQ(t->HashRoot(), want);

    StackTrie st;
    ASSERT_FALSE(st.TryUpdate(key, value));
    EXPECT_EQ(st.HashRoot(), want);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
