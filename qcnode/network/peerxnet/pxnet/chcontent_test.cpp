/*
 * Tests the channel contents by building them with fixed-seed signers and then changing one thing
 * at a time. Signed ask-connects and member claims run through tables of cases that name the exact
 * error text expected, with an empty text for acceptance. The inform-enter tests also write or
 * read the fields by hand, to show that a reader which stops earlier in the content still gets the
 * same leading fields. Truncated and extended contents show where damage is an error and where it
 * is ignored.
 */
#include "network/peerxnet/pxnet/chcontent.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::network::peerxnet::pxnet {
namespace {

// A node made from a one-byte seed: its key pair, node id and DNA. The ticket is the same for each
// signer, so two of them with different seeds stand for two members of one channel.
struct ContentSigner {
  netsub::nodeid::TicketID tid{};
  types::Bytes pk, sk;
  netsub::nodeid::NodeID id{};
  ChMemberID dna = 0;
  explicit ContentSigner(uint8_t seed) {
    tid.fill(0x21);
    tid[0] = 2;
    std::tie(pk, sk) = netsub::nodeid::MakeNodeKeyPair(types::Bytes{seed});
    id = netsub::nodeid::MakeNodeId(pk);
    dna = netsub::nodeid::MakeDna(id, tid);
  }
  // The sender fields all agree with each other, so a test can break one of them and know which
  // check it hits.
  contentAskConnect ask(ChMemberID receiver) const {
    contentAskConnect c;
    c.Sender = dna;
    c.SenderNodeID = id;
    c.PK = pk;
    c.Endpoint.NodeID = id;
    c.Endpoint.Endpoint = {"127.0.0.5", 30803};
    c.Receiver = receiver;
    return c;
  }
};

TEST(ChannelSignedContent, ChecksInOrder) {
  const ContentSigner a(1), b(2);
  const auto good = encodeSignedFastChannelContent(a.ask(77), a.sk);
  ASSERT_TRUE(good.ok());

  contentAskConnect otherDna = a.ask(77);
  // This record is later signed with the right key, so the DNA that no longer fits the node id is
  // its sole defect.
  otherDna.Sender ^= 1;
  // It is signed with b.sk below, so the signature does fit the key it carries, and the mismatch
  // between key and node id has to be what refuses it.
  contentAskConnect foreignKey = a.ask(77);
  foreignKey.PK = b.pk;  // a key that does not hash to the claimed id
  types::Bytes tampered = *good;
  // An Ed25519 signature has 64 bytes, so 70 from the end lies before it. Flipping one bit there
  // is expected to leave the record readable, which makes the signature check and not the reader
  // refuse it.
  tampered[tampered.size() - 70] ^= 0x40;  // inside the signed part

  const struct {
    const char* name;
    types::Bytes data;
    const char* want;
  } cases[] = {
      {"good", *good, ""},
      {"sender DNA of another node", *encodeSignedFastChannelContent(otherDna, a.sk), "invalid sender dna"},
      {"key of another node", *encodeSignedFastChannelContent(foreignKey, b.sk), "sign verification failure"},
      {"signed by another key", *encodeSignedFastChannelContent(a.ask(77), b.sk),
       "sign verification failure"},
      {"changed after signing", tampered, "sign verification failure"},
  };
  for (const auto& c : cases) {
    auto got = decodeSignedFastChannelContent<contentAskConnect>(c.data, a.tid);
    // An accepted content is mapped to the empty string, so the same comparison covers success and
    // the error texts.
    EXPECT_EQ(got.ok() ? std::string() : got.error().text(), std::string(c.want)) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->Receiver, 77u);
      EXPECT_EQ(got->Endpoint.Endpoint.Port, 30803);
    }
  }
  // Cut short anywhere: a read error, never accepted.
  for (size_t n : {size_t{0}, size_t{3}, good->size() / 2, good->size() - 1}) {
    // At size - 1 only the last byte of the signature is missing, and the outer record already
    // fails to read before any check of the sender.
    EXPECT_FALSE((decodeSignedFastChannelContent<contentAskConnect>(types::ByteView(good->data(), n), a.tid).ok()))
        << n;
  }
}

TEST(ChannelInformEnter, HashDataLeavesOutTheSender) {
  contentInformFastChannelEnter a;
  a.Sender = 1;
  a.EnvProof = types::Bytes{5, 5};
  a.Members.AppendIfMissing(9, types::Bytes{1});
  a.Dna = 9;
  netsub::prober::peer::Endpoint2 ep;
  ep.Endpoint = {"127.0.0.1", 1000};
  a.Endpoint = ep;
  // The copy is taken once the other fields are set, so the two contents differ in Sender alone.
  contentInformFastChannelEnter b = a;
  b.Sender = 2;
  const auto ea = encodeContentInformFastChannelEnter(a);
  const auto eb = encodeContentInformFastChannelEnter(b);
  ASSERT_TRUE(ea.ok() && eb.ok());
  // Were the full contents equal, the comparison of the hash data below would prove nothing.
  EXPECT_NE(*ea, *eb);
  const types::ByteView ha = informEnterHashData(*ea), hb = informEnterHashData(*eb);
  EXPECT_TRUE(std::equal(ha.begin(), ha.end(), hb.begin(), hb.end()));
  auto back = decodeContentInformFastChannelEnter(*ea);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Members, a.Members);
  ASSERT_TRUE(back->Endpoint.has_value());
  EXPECT_EQ(back->Endpoint->Endpoint.Port, 1000);
  // With no mark, claim or reports the endpoint is the last field, so one missing byte cuts into
  // it. That is a read error, whereas damage after the mark is tolerated.
  EXPECT_FALSE(decodeContentInformFastChannelEnter(types::ByteView(ea->data(), ea->size() - 1)).ok());
  // Three bytes are fewer than the 4 that are skipped for the sender.
  EXPECT_TRUE(informEnterHashData(types::ByteView(ea->data(), 3)).empty());
}

TEST(ChannelInformEnter, AWholeListReadsAsAnAnnouncementToOldReaders) {
  contentInformFastChannelEnter a;
  a.Sender = 1;
  a.EnvProof = types::Bytes{5};
  a.Members.AppendIfMissing(9, types::Bytes{1});
  a.Members.AppendIfMissing(4, types::Bytes{2});
  // Without the mark the content is what it always was.
  types::Buffer old;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asserts that the write
  // succeeded. The fields are written one by one to pin the layout independently of Write.
  ASSERT_FALSE(types::BinaryWrites(old, a.Sender, a.EnvProof, a.Members, a.Dna));
  ASSERT_FALSE(types::BinaryWriteOptionalPtr(old, a.Endpoint));
  EXPECT_EQ(*encodeContentInformFastChannelEnter(a), old.Data());
  auto plain = decodeContentInformFastChannelEnter(old.View());
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->WholeList);
  // With it, one byte more; a reader that stops after the endpoint takes
  // the same fields.
  a.WholeList = true;
  const auto whole = encodeContentInformFastChannelEnter(a);
  ASSERT_TRUE(whole.ok());
  // With no claim and no reports Write returns right after the mark, hence exactly one byte more.
  EXPECT_EQ(whole->size(), old.Len() + 1);
  // Plays a reader that knows nothing of the mark: it takes the fields up to the endpoint and
  // stops.
  types::BytesReader r(*whole);
  contentInformFastChannelEnter o;
  ASSERT_FALSE(types::BinaryReads(r, o.Sender, o.EnvProof, o.Members, o.Dna));
  ASSERT_FALSE(types::BinaryReadOptionalPtr(r, o.Endpoint));
  EXPECT_EQ(o.Members, a.Members);
  EXPECT_FALSE(o.Endpoint.has_value());
  auto back = decodeContentInformFastChannelEnter(*whole);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->WholeList);
  EXPECT_EQ(back->Members, a.Members);
  // Bytes after the mark, or another byte in its place, are left alone.
  types::Bytes longer = *whole;
  // One stray byte cannot be read as a claim and a report list, so the reader drops it and keeps
  // the mark it already has.
  longer.push_back(0x33);
  EXPECT_TRUE(decodeContentInformFastChannelEnter(longer)->WholeList);
  // Index size - 1 of the shorter content is where the mark sits; 7 is not 1, so the list counts
  // as an announcement.
  longer[whole->size() - 1] = 7;
  EXPECT_FALSE(decodeContentInformFastChannelEnter(longer)->WholeList);
  // The mark is part of the hash: a whole list is no repeat of an
  // announcement of the same members.
  const types::ByteView hw = informEnterHashData(*whole), ho = informEnterHashData(old.View());
  // The four-iterator form of std::equal also compares lengths, and these two differ by the mark
  // byte.
  EXPECT_FALSE(std::equal(hw.begin(), hw.end(), ho.begin(), ho.end()));
}

TEST(ChannelMemberClaim, HoldsForItsOwnNodeDnaAndTimeOnly) {
  const ContentSigner a(1), b(2);
  // Far enough from zero that the cases can step back by the allowed lead: the "ahead" case checks
  // at 4'989'999'999'999, where the claim lies 10'000'000'001 ns in the future.
  const int64_t now = 5'000'000'000'000;
  const types::Bytes proof{1, 2};
  auto good = makeMemberClaim(a.tid, a.dna, proof, a.pk, a.sk, now);
  ASSERT_TRUE(good.ok());
  memberClaim otherProof = *good;
  // The proof is replaced after signing, and the signature covers it.
  otherProof.MemberProof = types::Bytes{9};
  memberClaim otherKey = *good;
  // The node id is derived from this key, so the DNA no longer matches even before the signature
  // is tried.
  otherKey.NodePk = b.pk;
  netsub::nodeid::TicketID otherTicket = a.tid;
  // One changed bit in the ticket is enough: both the DNA check and the signed bytes depend on it.
  otherTicket[5] ^= 1;
  const struct {
    const char* name;
    memberClaim claim;
    netsub::nodeid::TicketID tid;
    ChMemberID dna;
    int64_t at;
    const char* want;
  } cases[] = {
      {"good", *good, a.tid, a.dna, now, ""},
      {"good, nearly as old as allowed", *good, a.tid, a.dna, now + CHANNEL_CLAIM_MAX_AGE, ""},
      {"for another DNA", *good, a.tid, b.dna, now, "invalid member claim"},
      {"in another channel", *good, otherTicket, a.dna, now, "invalid member claim"},
      {"another proof", otherProof, a.tid, a.dna, now, "invalid member claim"},
      {"another node's key", otherKey, a.tid, a.dna, now, "invalid member claim"},
      {"made by another node for its own DNA", *makeMemberClaim(a.tid, b.dna, proof, b.pk, b.sk, now), a.tid,
       a.dna, now, "invalid member claim"},
      {"too old", *good, a.tid, a.dna, now + CHANNEL_CLAIM_MAX_AGE + 1, "stale member claim"},
      {"ahead", *good, a.tid, a.dna, now - CHANNEL_CLAIM_LEAD - 1, "stale member claim"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyMemberClaim(c.claim, c.tid, c.dna, c.at).text(), std::string(c.want)) << c.name;
  }
  // After a signed content, for readers that know it; readers that stop
  // after the outer record read the content as ever.
  const auto ask = encodeSignedFastChannelContent(a.ask(77), a.sk);
  ASSERT_TRUE(ask.ok());
  EXPECT_FALSE(claimAfterSignedContent(*ask).has_value());
  auto with = appendClaim(*ask, *good);
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(claimAfterSignedContent(*with).has_value());
  EXPECT_EQ(*claimAfterSignedContent(*with), *good);
  // Decoding the signed content stops at the outer record, so the claim behind it does not disturb
  // it.
  EXPECT_TRUE((decodeSignedFastChannelContent<contentAskConnect>(*with, a.tid).ok()));
  types::Bytes cut = *with;
  // The lost byte belongs to the claim's signature, the last field written, so no claim is
  // returned instead of a partly filled one.
  cut.pop_back();
  EXPECT_FALSE(claimAfterSignedContent(cut).has_value());
}

TEST(ChannelInformEnter, AClaimAndLeaveReportsFollowTheMark) {
  const ContentSigner a(3);
  contentInformFastChannelEnter ie;
  ie.Sender = 1;
  ie.EnvProof = types::Bytes{5};
  ie.Members.AppendIfMissing(a.dna, types::Bytes{1});
  ie.Dna = a.dna;
  // The time of 77 need not be near any clock, since decoding an inform-enter does not verify the
  // claim.
  ie.Claim = *makeMemberClaim(a.tid, a.dna, types::Bytes{1}, a.pk, a.sk, 77);
  ie.LeaveReports = {types::BinData(types::Bytes{1, 2, 3}), types::BinData(types::Bytes{4})};
  const auto bytes = encodeContentInformFastChannelEnter(ie);
  ASSERT_TRUE(bytes.ok());
  auto back = decodeContentInformFastChannelEnter(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->WholeList);
  EXPECT_EQ(back->Claim, ie.Claim);
  EXPECT_EQ(back->LeaveReports, ie.LeaveReports);
  // A reader that stops after the mark takes an announcement of the same
  // members, not a whole list.
  types::BytesReader r(*bytes);
  contentInformFastChannelEnter old;
  ASSERT_FALSE(types::BinaryReads(r, old.Sender, old.EnvProof, old.Members, old.Dna));
  ASSERT_FALSE(types::BinaryReadOptionalPtr(r, old.Endpoint));
  // Starts at a value the writer would not produce here, so the 0 below must have come from the
  // content.
  uint8_t mark = 9;
  ASSERT_FALSE(types::BinaryReads(r, mark));
  EXPECT_EQ(mark, 0);
  EXPECT_EQ(old.Members, ie.Members);
  // Whole, with reports only.
  ie.WholeList = true;
  // The claim goes but the reports stay, so the reader has to get past an absent claim to reach
  // them.
  ie.Claim.reset();
  back = decodeContentInformFastChannelEnter(*encodeContentInformFastChannelEnter(ie));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->WholeList);
  EXPECT_FALSE(back->Claim.has_value());
  EXPECT_EQ(back->LeaveReports.size(), 2u);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
