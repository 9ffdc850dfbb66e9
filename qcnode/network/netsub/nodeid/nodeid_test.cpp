/*
 * Pins the observable rules of ids, tickets, member proofs and both key exchanges. Small id and
 * peer builders supply the inputs, and tables of named cases cover the distance, the binding and
 * the saved-identity checks. Seeded keys and tickets are repeatable, while new identities,
 * ephemeral keys and unseeded tickets are random; those tests therefore compare sizes and
 * relations, not fixed bytes. The failure cases usually start from a valid value and change one
 * thing, so that a single check is responsible for the refusal.
 */
#include "network/netsub/nodeid/nodeid.h"

#include <gtest/gtest.h>

#include "types/core/digest.h"

namespace qc::network::netsub::nodeid {
namespace {

// An `at` of 0 means no second byte, so v is then ignored and byte 0 keeps b0.
NodeID idWith(uint8_t b0, size_t at = 0, uint8_t v = 0) {
  NodeID id{};
  id[0] = b0;
  if (at) id[at] = v;
  return id;
}

TEST(NodeID, CalcDistanceTable) {
  // The rows that differ only in byte 31 or byte 1 expect 16, since only byte 0 is searched for a
  // differing bit. 0x40 against 0x00 expects 1, the second bit from the top.
  struct Case {
    NodeID a, b;
    int want;
  } cases[] = {
      {idWith(5), idWith(5), -1},
      {idWith(1, 31, 1), idWith(1, 31, 2), 16},
      {idWith(0x80), idWith(0x00), 0},
      {idWith(0x01), idWith(0x00), 7},
      {idWith(0x10, 1, 1), idWith(0x10, 1, 2), 16},
      {idWith(0x40), idWith(0x00), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.CalcDistance(c.b), c.want);
}

TEST(NodeID, ZeroIdTextForms) {
  NodeID z{};
  EXPECT_TRUE(z.IsEmpty());
  EXPECT_EQ(z.AsBinStr(), "");
  EXPECT_EQ(z.ToHex(), "");
  NodeID a = idWith(0xAB, 31, 0xCD);
  EXPECT_TRUE(a.Xor(a).IsEmpty());
  EXPECT_EQ(a.ToHex().size(), 64u);
  // Only the first four bytes are shown, so the 0xCD in byte 31 does not appear.
  EXPECT_EQ(a.toShortHex(), "ab000000");
  EXPECT_EQ(a.AsBinStr().size(), 32u);
  EXPECT_EQ(BinStrToNodeID(a.AsBinStr()), a);
  // A text of two bytes fills the front of the id and leaves the other 30 bytes zero.
  EXPECT_EQ(BinStrToNodeID("\x01\x02"), idWith(1, 1, 2));
}

TEST(NodeID, HexToNodeID) {
  EXPECT_TRUE(HexToNodeID("").IsEmpty());
  EXPECT_TRUE(HexToNodeID("zz").IsEmpty());
  EXPECT_TRUE(HexToNodeID("abc").IsEmpty());
  // 40 digits make 20 bytes; the last 12 bytes of the id stay zero.
  NodeID twenty = HexToNodeID(std::string(40, 'f'));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(twenty[i], 0xFF);
  for (int i = 20; i < 32; ++i) EXPECT_EQ(twenty[i], 0);
  // Builds 40 digit pairs, pair i being "0" and the digit of i % 16, so byte i reads back as i %
  // 16. Only 32 of the 40 bytes fit and the last 8 are dropped.
  std::string h40;
  for (int i = 0; i < 40; ++i) h40 += "0" + std::string(1, "0123456789abcdef"[i % 16]);
  NodeID forty = HexToNodeID(h40);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(forty[i], i % 16);
  EXPECT_EQ(HexToNodeID(forty.ToHex()), forty);
  // Upper-case digits are accepted on input, but the output is lower case.
  EXPECT_EQ(HexToNodeID("ABcd").toShortHex(), "abcd0000");
}

TEST(NodeID, PointerComparisons) {
  // a2 equals a but is another object, so comparing them reaches the bytes and not the
  // same-pointer shortcut.
  NodeID a = idWith(1), b = idWith(2), a2 = idWith(1);
  EXPECT_TRUE(NodeIDEqual(nullptr, nullptr));
  EXPECT_FALSE(NodeIDEqual(&a, nullptr));
  EXPECT_TRUE(NodeIDEqual(&a, &a2));
  EXPECT_FALSE(NodeIDEqual(&a, &b));
  EXPECT_EQ(NodeIDCompare(&a, &b), -1);
  EXPECT_EQ(NodeIDCompare(&b, &a), 1);
  EXPECT_EQ(NodeIDCompare(&a, &a2), 0);
  EXPECT_TRUE(NodeIDLess(&a, &b));
  EXPECT_TRUE(a.Less(b));
}

TEST(TicketID, KindsAndTexts) {
  TicketID t{};
  // Byte 0 alone decides whether a ticket is empty, so a set byte 5 changes nothing and the text
  // forms stay empty.
  t[5] = 9;
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.AsBinStr(), "");
  EXPECT_EQ(t.ToHex(), "");
  EXPECT_EQ(IDToShortHex(&t), "<empty>");
  EXPECT_EQ(IDToShortHex(static_cast<const TicketID*>(nullptr)), "<nil>");
  EXPECT_EQ(IDToShortHex(static_cast<const NodeID*>(nullptr)), "<nil>");
  EXPECT_EQ(TicketToHex(nullptr), "nil");
  // The kind tests look at single bits: 3 has both bit 0 and bit 1 set, so the ticket answers to
  // both kinds.
  t[0] = 3;
  EXPECT_TRUE(t.IsFasttrack());
  EXPECT_TRUE(t.IsChannel());
  EXPECT_EQ(IDToShortHex(&t), "03000000");
  t[0] = 1;
  EXPECT_TRUE(t.IsFasttrack());
  EXPECT_FALSE(t.IsChannel());
  TicketID u = t;
  u[1] = 1;
  EXPECT_EQ(TicketIDCompare(t, u), -1);
  EXPECT_TRUE(TicketIDLess(t, u));
}

TEST(TicketID, NewTicketIDAndChannelTickets) {
  const Bytes seed = {1, 2, 3};
  auto ft = NewTicketID(seed, false), ch = NewTicketID(seed, true), ft2 = NewTicketID(seed, false);
  ASSERT_TRUE(ft.ok() && ch.ok() && ft2.ok());
  EXPECT_EQ(*ft, *ft2);
  EXPECT_EQ((*ft)[0], 1);
  EXPECT_EQ((*ch)[0], 2);
  // Byte 0 holds the kind, so the comparisons with the digest and between the two kinds start at
  // byte 1.
  EXPECT_TRUE(std::equal(ft->begin() + 1, ft->end(), ch->begin() + 1));
  const types::Digest d = types::GetDigest(seed);
  EXPECT_TRUE(std::equal(d.begin() + 1, d.end(), ft->begin() + 1));
  // An empty seed is still a seed: the ticket comes from the digest of no bytes, not from the
  // random source as with nullopt.
  auto empty = NewTicketID(Bytes{}, false);
  const types::Digest de = types::GetDigest(types::ByteView{});
  EXPECT_TRUE(std::equal(de.begin() + 1, de.end(), empty->begin() + 1));
  auto r1 = NewTicketID(std::nullopt, true), r2 = NewTicketID(std::nullopt, true);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ((*r1)[0], 2);
  // Byte 0 is fixed at 2, so the other 31 random bytes must make the difference.
  EXPECT_NE(*r1, *r2);
  auto rnd = NewRandomID();
  ASSERT_TRUE(rnd.ok());

  NodeID me = idWith(7), other = idWith(8);
  auto [zt, zdna] = MakeChannelTicket(me, std::nullopt);
  EXPECT_TRUE(zt.IsEmpty());
  EXPECT_EQ(zt, TicketID{});
  EXPECT_EQ(zdna, 0u);
  auto [tk, dna] = MakeChannelTicket(me, seed);
  EXPECT_EQ(tk, *ch);
  EXPECT_EQ(dna, MakeDna(me, tk));
  EXPECT_TRUE(VerifyDna(dna, me, tk));
  EXPECT_FALSE(VerifyDna(dna, other, tk));
  // ft and tk differ only in their kind byte, which is enough to change the DNA because the whole
  // ticket is hashed.
  EXPECT_FALSE(VerifyDna(dna, me, *ft));
  EXPECT_EQ(ChMemberIDBytes(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(TicketID, AKindsChannelTicketIsItsSeedWithTheKind) {
  const Bytes seed = {1, 2, 3};
  // The kind goes in high byte first: 0x0207 appends 2 and then 7. Swapped bytes would give
  // another ticket for the same channel.
  EXPECT_EQ(ChannelTicketOfKind(seed, 0x0207), *NewTicketID(Bytes{1, 2, 3, 2, 7}, true));
  EXPECT_NE(ChannelTicketOfKind(seed, 7), ChannelTicketOfKind(seed, 2));
}

// A member proof bound to its member: the proof stays its first bytes; the
// binding holds for the DNA of the signing key's node in the ticket only.
TEST(MemberProofBinding, HoldsForItsMemberOnly) {
  auto a = NewNodeID(), b = NewNodeID();
  ASSERT_TRUE(a.ok() && b.ok());
  const TicketID tid = ChannelTicketOfKind(Bytes{9}, 2), other = ChannelTicketOfKind(Bytes{8}, 2);
  const ChMemberID dna = MakeDna(a->id, tid);
  const Bytes proof = {0x10, 0x20, 0x30};
  auto bound = BindMemberProof(proof, tid, dna, a->pk, a->sk);
  ASSERT_TRUE(bound.ok());
  ASSERT_GT(bound->size(), proof.size());
  EXPECT_TRUE(std::equal(proof.begin(), proof.end(), bound->begin()));
  Bytes otherProof = *bound;
  // The change falls in the proof's own bytes and leaves key and signature as they were, so the
  // key still gives the DNA and only the signature check fails.
  otherProof[0] ^= 1;
  Bytes longer = *bound;
  longer.push_back(0);
  // `want` separates three outcomes: true, false, and none for a proof with nothing behind it. In
  // the last row b's key and signature fit each other, but b's node id does not give a's DNA.
  const struct {
    const char* name;
    Bytes proof;
    TicketID tid;
    ChMemberID dna;
    std::optional<bool> want;
  } cases[] = {
      {"bound, its member", *bound, tid, dna, true},
      {"unbound", proof, tid, dna, std::nullopt},
      {"another DNA", *bound, tid, dna ^ 1, false},
      {"another channel", *bound, other, dna, false},
      {"the proof changed", otherProof, tid, dna, false},
      {"bytes after the binding", longer, tid, dna, false},
      {"cut short", Bytes(bound->begin(), bound->end() - 1), tid, dna, false},
      {"signed by another node for this DNA", *BindMemberProof(proof, tid, dna, b->pk, b->sk), tid, dna, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMemberProofBinding(c.proof, proof.size(), c.tid, c.dna), c.want) << c.name;
}

TEST(NodeKeys, DerivedFromTheSeedAndChecked) {
  auto [pk, sk] = MakeNodeKeyPair(Bytes{9, 9});
  auto [pk2, sk2] = MakeNodeKeyPair(Bytes{9, 9});
  EXPECT_EQ(pk.size(), 32u);
  EXPECT_EQ(sk.size(), 64u);
  EXPECT_EQ(pk, pk2);
  EXPECT_EQ(sk, sk2);
  const NodeID id = MakeNodeId(pk);
  const Bytes data = {1, 2, 3};
  const Bytes sig = SignByNodeSk(sk, data);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifyByNodePk(id, pk, data, sig));
  EXPECT_FALSE(VerifyByNodePk(idWith(1), pk, data, sig));
  EXPECT_FALSE(VerifyByNodePk(id, pk, Bytes{1, 2, 4}, sig));
  // A secret key of the wrong length is reported as an empty signature.
  EXPECT_TRUE(SignByNodeSk(Bytes{}, data).empty());

  auto k = NewNodeID();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->id, MakeNodeId(k->pk));
  EXPECT_FALSE(k->id.IsEmpty());
}

// A saved identity fits when its keys are one pair and its id is the public
// key's: another node's private key, a secret whose tail is another key, or
// another node's id does not.
TEST(NodeKeys, ASavedIdentityFitsOnlyWhenItsKeysPairAndItsIdIsThePublicKeys) {
  auto mine = NewNodeID();
  auto other = NewNodeID();
  ASSERT_TRUE(mine.ok() && other.ok());
  // The seed half stays intact, so it still makes mine's public key; only the comparison of the
  // full 64 bytes can notice the foreign tail.
  Bytes tailSwapped = mine->sk;
  std::copy(other->pk.begin(), other->pk.end(), tailSwapped.begin() + 32);
  struct row {
    const char* name;
    NodeID id;
    Bytes pk, sk;
    NodeKeysFit want;
  };
  // The rows follow the order of the checks. The length rows have an id that fits, and the id rows
  // have keys that pair, so each answer comes from the check it names.
  const row rows[] = {
      {"its own", mine->id, mine->pk, mine->sk, NodeKeysFit::Fit},
      {"a public key of 31 bytes", mine->id, Bytes(mine->pk.begin(), mine->pk.end() - 1), mine->sk,
       NodeKeysFit::BadPublicKey},
      {"a secret key of 32 bytes", mine->id, mine->pk, Bytes(mine->sk.begin(), mine->sk.begin() + 32),
       NodeKeysFit::BadSecretKey},
      {"another node's private key", mine->id, mine->pk, other->sk, NodeKeysFit::NotAPair},
      {"its seed with another key behind it", mine->id, mine->pk, tailSwapped, NodeKeysFit::NotAPair},
      {"another node's id", other->id, mine->pk, mine->sk, NodeKeysFit::IdNotOfKey},
      {"the zero id", NodeID{}, mine->pk, mine->sk, NodeKeysFit::IdNotOfKey},
  };
  for (const row& r : rows) EXPECT_EQ(CheckNodeKeys(r.id, r.pk, r.sk), r.want) << r.name;
}

// One peer of the exchange. Its node keys and id repeat for the same seed, but esk and msg come
// from a fresh ephemeral pair, so two sides with one seed still hold different messages.
struct Side {
  NodeID id;
  Bytes pk, sk, esk, msg;
  explicit Side(uint8_t seed) {
    auto kp = MakeNodeKeyPair(Bytes{seed});
    pk = kp.first;
    sk = kp.second;
    id = MakeNodeId(pk);
    auto m = DH_PrepareKeyExchangeMessage(sk);
    esk = m.first;
    msg = m.second;
  }
};

TEST(KeyExchange, BothSidesDeriveTheSameKey) {
  Side a(1), b(2);
  // Each field has a two-byte length in front: 2 + 65 + 2 + 64 = 133. The first length is 0x0041 =
  // 65, the second starts at 2 + 65 = 67 and is 0x0040 = 64, and the 0x04 at offset 2 marks an
  // uncompressed point.
  ASSERT_EQ(a.msg.size(), 133u);
  EXPECT_EQ(a.msg[0], 0x00);
  EXPECT_EQ(a.msg[1], 0x41);
  EXPECT_EQ(a.msg[2], 0x04);
  EXPECT_EQ(a.msg[67], 0x00);
  EXPECT_EQ(a.msg[68], 0x40);
  EXPECT_EQ(a.esk.size(), 32u);
  EXPECT_TRUE(DH_VerifyKeyExchangeMessage(b.msg, b.pk, b.id));
  // Each side joins its own ephemeral secret with the other's message, and checks that message
  // against the sender's key and id, not its own.
  const Bytes kab = DH_ReceiveKeyExchangeMessage(a.esk, b.msg, b.pk, b.id);
  const Bytes kba = DH_ReceiveKeyExchangeMessage(b.esk, a.msg, a.pk, a.id);
  ASSERT_EQ(kab.size(), 32u);
  EXPECT_EQ(kab, kba);
}

TEST(KeyExchange, WrongIdsCutMessagesAndBadKeysFail) {
  Side a(1), b(2), c(3);
  // b's message and b's key, claimed for c's id: the key does not hash to it.
  EXPECT_FALSE(DH_VerifyKeyExchangeMessage(b.msg, b.pk, c.id));
  EXPECT_TRUE(DH_ReceiveKeyExchangeMessage(a.esk, b.msg, b.pk, c.id).empty());
  // c's key and id with b's message: the signature does not verify.
  EXPECT_FALSE(DH_VerifyKeyExchangeMessage(b.msg, c.pk, c.id));
  // Cut inside the second field.
  Bytes cut(b.msg.begin(), b.msg.end() - 10);
  EXPECT_FALSE(DH_VerifyKeyExchangeMessage(cut, b.pk, b.id));
  // Extra bytes after the two fields are ignored.
  Bytes extra = b.msg;
  extra.insert(extra.end(), {1, 2, 3});
  EXPECT_TRUE(DH_VerifyKeyExchangeMessage(extra, b.pk, b.id));
  EXPECT_EQ(DH_ReceiveKeyExchangeMessage(a.esk, extra, b.pk, b.id), DH_ReceiveKeyExchangeMessage(a.esk, b.msg, b.pk, b.id));
  // A bad own scalar gives no key.
  EXPECT_TRUE(DH_ReceiveKeyExchangeMessage(Bytes(32, 0), b.msg, b.pk, b.id).empty());
  // An epk off the curve, signed by its owner, gives no key.
  KeyExchangeMessage m;
  types::BytesReader r(b.msg);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the read succeeded.
  ASSERT_FALSE(m.Read(r));
  // Byte 64 is the last byte of the Y coordinate, and an X has at most two matching Y values.
  // Signing again afterwards keeps the signature valid, so verification passes and only the
  // shared-point step refuses.
  m.epk[64] ^= 1;
  m.sign = types::BinData(SignByNodeSk(b.sk, m.epk));
  types::Buffer w;
  ASSERT_FALSE(m.Write(w));
  EXPECT_TRUE(DH_VerifyKeyExchangeMessage(w.Data(), b.pk, b.id));
  EXPECT_TRUE(DH_ReceiveKeyExchangeMessage(a.esk, w.Data(), b.pk, b.id).empty());
  // An empty signature is refused.
  m.sign.clear();
  types::Buffer w2;
  ASSERT_FALSE(m.Write(w2));
  EXPECT_FALSE(DH_VerifyKeyExchangeMessage(w2.Data(), b.pk, b.id));
}

TEST(PostQuantum, RoundTripAndFailures) {
  auto [pk, sk] = PostQuantumMakeKeyPair();
  ASSERT_EQ(pk.size(), 800u);
  ASSERT_EQ(sk.size(), 1632u);
  auto [ss, ct] = PostQuantumPrepareKeyExchangeMessage(pk);
  ASSERT_EQ(ss.size(), 32u);
  ASSERT_EQ(ct.size(), 768u);
  EXPECT_EQ(PostQuantumReceiveKeyExchangeMessage(ct, sk), ss);
  Bytes bad = ct;
  // The length stays right, so decapsulation gives a full 32-byte key that merely differs from the
  // sender's. Wrong lengths, tried below, are what produce an empty result.
  bad[10] ^= 0x80;
  const Bytes other = PostQuantumReceiveKeyExchangeMessage(bad, sk);
  EXPECT_EQ(other.size(), 32u);
  EXPECT_NE(other, ss);
  EXPECT_TRUE(PostQuantumReceiveKeyExchangeMessage(Bytes(10), sk).empty());
  EXPECT_TRUE(PostQuantumReceiveKeyExchangeMessage(ct, Bytes(100)).empty());
  // One byte short of the 800-byte public key; neither a shared key nor a ciphertext may come
  // back.
  auto none = PostQuantumPrepareKeyExchangeMessage(Bytes(799));
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

}  // namespace
}  // namespace qc::network::netsub::nodeid
