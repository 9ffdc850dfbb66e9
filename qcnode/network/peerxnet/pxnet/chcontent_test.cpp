#include "network/peerxnet/pxnet/chcontent.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::network::peerxnet::pxnet {
namespace {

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
  otherDna.Sender ^= 1;
  contentAskConnect foreignKey = a.ask(77);
  foreignKey.PK = b.pk;  // a key that does not hash to the claimed id
  types::Bytes tampered = *good;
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
    EXPECT_EQ(got.ok() ? std::string() : got.error().text(), std::string(c.want)) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->Receiver, 77u);
      EXPECT_EQ(got->Endpoint.Endpoint.Port, 30803);
    }
  }
  // Cut short anywhere: a read error, never accepted.
  for (size_t n : {size_t{0}, size_t{3}, good->size() / 2, good->size() - 1}) {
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
  contentInformFastChannelEnter b = a;
  b.Sender = 2;
  const auto ea = encodeContentInformFastChannelEnter(a);
  const auto eb = encodeContentInformFastChannelEnter(b);
  ASSERT_TRUE(ea.ok() && eb.ok());
  EXPECT_NE(*ea, *eb);
  const types::ByteView ha = informEnterHashData(*ea), hb = informEnterHashData(*eb);
  EXPECT_TRUE(std::equal(ha.begin(), ha.end(), hb.begin(), hb.end()));
  auto back = decodeContentInformFastChannelEnter(*ea);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Members, a.Members);
  ASSERT_TRUE(back->Endpoint.has_value());
  EXPECT_EQ(back->Endpoint->Endpoint.Port, 1000);
  EXPECT_FALSE(decodeContentInformFastChannelEnter(types::ByteView(ea->data(), ea->size() - 1)).ok());
  EXPECT_TRUE(informEnterHashData(types::ByteView(ea->data(), 3)).empty());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
