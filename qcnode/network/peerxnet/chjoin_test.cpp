#include "network/peerxnet/chjoin.h"

#include <gtest/gtest.h>

#include <string>

#include "network/peerxnet/krypto/krypto.h"
#include "types/core/switches.h"

namespace qc::network::peerxnet {
namespace {

TicketID joinTestTicket(uint8_t b) {
  TicketID t{};
  t.fill(b);
  t[0] = 2;
  return t;
}

TEST(ChannelJoinData, RequestFormAndRecognition) {
  const krypto::P256KeyPair kp = krypto::GenerateKeyPair(std::string(32, 'x'));
  ASSERT_EQ(kp.pk.size(), 65u);
  const Bytes req = encodeJoinReqData(kp.pk);
  ASSERT_EQ(req.size(), 71u);
  EXPECT_EQ(std::string(req.begin(), req.begin() + 4), "jhsf");
  EXPECT_EQ(req[4], 0x00);
  EXPECT_EQ(req[5], 0x41);
  auto d = decodeJoinReqData(req);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->EncPK, kp.pk);
  EXPECT_FALSE(d->Proof.has_value());

  const struct {
    Bytes data;
    bool join;
  } cases[] = {
      {Bytes{'j', 'h', 's'}, false},  // shorter than the header: channel data
      {Bytes{'j', 'h', 's', 'g', 0, 1, 7}, false},
      {Bytes{'j', 'h', 's', 'f'}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isJoinReqData(c.data), c.join) << c.data.size();
  // A join request whose key does not read gives the read error.
  EXPECT_FALSE(decodeJoinReqData(Bytes{'j', 'h', 's', 'f', 0x00, 0x41, 1}).ok());
}

TEST(ChannelJoinData, ProofIsCheckedBeforeAnswering) {
  const TicketID tid = joinTestTicket(0x33);
  const auto keys = netsub::nodeid::MakeNodeKeyPair(Bytes{1, 2, 3});
  const netsub::nodeid::NodeID nid = netsub::nodeid::MakeNodeId(keys.first);
  const ChMemberID dna = netsub::nodeid::MakeDna(nid, tid);
  const Bytes encPk = krypto::GenerateKeyPair(std::string(tid.begin(), tid.end())).pk;
  auto good = encodeJoinReqDataWithProof(encPk, tid, dna, Bytes{9, 9}, keys.first, keys.second);
  ASSERT_TRUE(good.ok());
  // Readers of the key alone still find it.
  EXPECT_EQ(Bytes(good->begin(), good->begin() + 71), encodeJoinReqData(encPk));

  auto mutate = [&](size_t at) {
    Bytes b = *good;
    b[at] ^= 1;
    return b;
  };
  const auto otherKeys = netsub::nodeid::MakeNodeKeyPair(Bytes{7});
  const struct {
    const char* name;
    Bytes data;
    TicketID tid;
    const char* want;  // empty: accepted
  } cases[] = {
      {"good", *good, tid, ""},
      {"no proof", encodeJoinReqData(encPk), tid, "join request without member proof"},
      {"another ticket", *good, joinTestTicket(0x44), "invalid join request signature"},
      {"changed key", mutate(10), tid, "invalid join request signature"},
      {"changed DNA", mutate(71), tid, "invalid join request signature"},
      {"DNA of another node",
       *encodeJoinReqDataWithProof(encPk, tid, dna, Bytes{9, 9}, otherKeys.first, otherKeys.second), tid,
       "invalid join request DNA"},
  };
  for (const auto& c : cases) {
    auto d = decodeJoinReqData(c.data);
    ASSERT_TRUE(d.ok()) << c.name;
    const Error err = verifyJoinProof(*d, c.tid);
    EXPECT_EQ(err.text(), std::string(c.want)) << c.name;
  }
  // A proof part cut short is an error, not a request without proof.
  EXPECT_FALSE(decodeJoinReqData(Bytes(good->begin(), good->end() - 3)).ok());
}

TEST(ChannelJoinData, ChannelDataRoundTripAndFailures) {
  const TicketID tid = joinTestTicket(0x55);
  const krypto::P256KeyPair kp = krypto::GenerateKeyPair(std::string(tid.begin(), tid.end()));
  ChannelDataPlain d;
  d.EncPK = kp.pk;
  d.Members.AppendIfMissing(5, Bytes{1});
  d.Members.AppendIfMissing(3, Bytes{2, 2});
  d.Kind = CHKIND_TEST;
  d.Dna = 0xA0B0C0D0;
  netsub::prober::peer::Endpoint2 ep;
  ep.Endpoint = {"127.0.0.9", 4321};
  d.Endpoint = ep;

  auto enc = encodeChannelData(d, kp.pk);
  ASSERT_TRUE(enc.ok());
  auto [back, err] = decodeChannelData(&*enc, kp.sk);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back.EncPK, d.EncPK);
  EXPECT_EQ(back.Members, d.Members);
  EXPECT_EQ(back.Kind, d.Kind);
  EXPECT_EQ(back.Dna, d.Dna);
  ASSERT_TRUE(back.Endpoint.has_value());
  EXPECT_EQ(back.Endpoint->Endpoint.Port, 4321);

  auto [none, noneErr] = decodeChannelData(nullptr, kp.sk);
  EXPECT_FALSE(noneErr);
  EXPECT_EQ(none.Dna, 0u);
  const Bytes garbage(40, 7);
  EXPECT_TRUE(decodeChannelData(&garbage, kp.sk).second);

  // Plain forms (switch off): fields cut short.
  types::TF_ENCRYPT_JOINCHANNEL_MSG = false;
  auto plain = encodeChannelData(d, kp.pk);
  ASSERT_TRUE(plain.ok());
  const Bytes cutInFields(plain->begin(), plain->begin() + 70);
  EXPECT_EQ(decodeChannelData(&cutInFields, kp.sk).second.text(), "illegal ticket binary(k)");
  const Bytes cutInEndpoint(plain->begin(), plain->end() - 2);
  auto [partial, epErr] = decodeChannelData(&cutInEndpoint, kp.sk);
  EXPECT_TRUE(epErr);
  EXPECT_EQ(partial.Dna, d.Dna);  // the fields read so far come with the error
  types::TF_ENCRYPT_JOINCHANNEL_MSG = true;
}

// Channel data with the sender's claim and the endpoints of members it
// reaches: read back whole; a reader that stops after the endpoint reads
// the fields it always did; what follows the endpoint and does not read as
// those is left out.
TEST(ChannelJoinData, ChannelDataCarriesAClaimAndEndpointsOlderReadersSkip) {
  const TicketID tid = joinTestTicket(0x56);
  const krypto::P256KeyPair kp = krypto::GenerateKeyPair(std::string(tid.begin(), tid.end()));
  auto keys = netsub::nodeid::NewNodeID();
  ASSERT_TRUE(keys.ok());
  ChannelDataPlain d;
  d.EncPK = kp.pk;
  d.Members.AppendIfMissing(5, Bytes{1});
  d.Kind = CHKIND_TEST;
  d.Dna = netsub::nodeid::MakeDna(keys->id, tid);
  netsub::prober::peer::Endpoint2 ep;
  ep.NodeID = keys->id;
  ep.Endpoint = {"127.0.0.9", 4321};
  d.Endpoint = ep;
  auto claim = pxnet::makeMemberClaim(tid, d.Dna, Bytes{1}, keys->pk, keys->sk, types::GetCurrentTime());
  ASSERT_TRUE(claim.ok());
  d.Claim = *claim;
  netsub::prober::peer::Endpoint2 other;
  other.Endpoint = {"127.0.0.10", 4322};
  d.Endpoints.push_back({5, other});

  types::TF_ENCRYPT_JOINCHANNEL_MSG = false;
  auto plain = encodeChannelData(d, kp.pk);
  types::TF_ENCRYPT_JOINCHANNEL_MSG = true;
  ASSERT_TRUE(plain.ok());
  auto enc = encodeChannelData(d, kp.pk);
  ASSERT_TRUE(enc.ok());
  auto [back, err] = decodeChannelData(&*enc, kp.sk);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(back.Claim.has_value());
  EXPECT_EQ(*back.Claim, *claim);
  EXPECT_FALSE(pxnet::verifyMemberClaim(*back.Claim, tid, d.Dna, types::GetCurrentTime()));
  EXPECT_EQ(back.Endpoints, d.Endpoints);

  // Read as an older reader does: the same first fields, the rest unread.
  {
    types::BytesReader r(*plain);
    types::BinData pk;
    ChannelDataPlain old;
    ASSERT_FALSE(types::BinaryReads(r, pk, old.Members, old.Kind, old.Dna));
    ASSERT_FALSE(types::BinaryReadOptionalPtr(r, old.Endpoint));
    EXPECT_EQ(old.Members, d.Members);
    EXPECT_EQ(old.Dna, d.Dna);
    EXPECT_EQ(old.Endpoint, d.Endpoint);
    EXPECT_GT(r.Len(), 0);
  }
  // Without a claim and endpoints the form is what it always was.
  ChannelDataPlain bare = d;
  bare.Claim.reset();
  bare.Endpoints.clear();
  types::TF_ENCRYPT_JOINCHANNEL_MSG = false;
  auto bareForm = encodeChannelData(bare, kp.pk);
  types::TF_ENCRYPT_JOINCHANNEL_MSG = true;
  ASSERT_TRUE(bareForm.ok());
  EXPECT_EQ(Bytes(plain->begin(), plain->begin() + static_cast<std::ptrdiff_t>(bareForm->size())), *bareForm);
  // Bytes after the endpoint that are no claim and endpoints: left out.
  Bytes trailing = *bareForm;
  trailing.push_back(0x33);
  types::TF_ENCRYPT_JOINCHANNEL_MSG = false;
  auto [odd, oddErr] = decodeChannelData(&trailing, kp.sk);
  types::TF_ENCRYPT_JOINCHANNEL_MSG = true;
  EXPECT_FALSE(oddErr);
  EXPECT_EQ(odd.Dna, d.Dna);
  EXPECT_FALSE(odd.Claim.has_value());
  EXPECT_TRUE(odd.Endpoints.empty());
}

}  // namespace
}  // namespace qc::network::peerxnet
