// The byte forms a channel join exchanges between nodes through the facade.
//
// Join request data: the header "jhsf", the sender's channel public key
// (Count15 length, then the key: 71 bytes for a 65-byte key), then the
// join proof: the joiner's DNA, its member proof, its network public key
// and an Ed25519 signature by its network key over the ticket id followed by
// every byte before the signature. Readers that know only the key stop after
// it. A request is answered only when its proof holds: the signature, the key
// hashing to the node id whose DNA in the ticket is the claimed one, and the
// member proof passing the facade's verifier. Data counts as a join request
// exactly when it is at least 4 bytes long and begins with the header.
//
// The channel key pair is derived from the ticket id, so every holder of the
// id has it; the encryption of channel data hides it only from those who do
// not know the ticket. Members rely on that key, so it stays as it is.
//
// Channel data: the sender's channel public key, the member list, the channel
// kind (2 bytes), the sender's DNA and an optional endpoint (presence byte),
// then, only when one of them is there, the sender's own member claim
// (presence byte; chcontent.h) and the endpoints of members the sender
// reaches (Count7, then each member's DNA and endpoint), all encrypted
// (ECIES over P-256, AES-256-GCM) for the receiver's channel key while
// TF_ENCRYPT_JOINCHANNEL_MSG is on. Readers that stop after the endpoint
// leave the rest unread. The endpoints let a joiner reach the members it was
// told of even when the member that answered it is gone before announcing
// it; each names the node whose DNA it goes with, which the receiver checks.
//
// Pure functions; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "network/channelstate.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/fast_channel/members.h"
#include "network/peerxnet/pxnet/chcontent.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet {

using netsub::nodeid::ChMemberID;
using netsub::nodeid::TicketID;
using types::ByteView;
using types::Bytes;

inline constexpr std::array<uint8_t, 4> joinReqHeader = {'j', 'h', 's', 'f'};

// The proof a joiner attaches to its request.
struct JoinProof {
  ChMemberID Dna = 0;
  Bytes MemberProof;
  Bytes NodePk;  // the joiner's network key (Ed25519)
  Bytes Sign;
};

struct JoinReqData {
  Bytes EncPK;
  std::optional<JoinProof> Proof;  // absent in a request that ends after the key
};

// True for data of at least 4 bytes that begins with the header.
bool isJoinReqData(ByteView data);
// The request without a proof.
Bytes encodeJoinReqData(ByteView encPk);
// The request with the joiner's proof, signed with its network secret key;
// "sign failure" when signing fails.
Result<Bytes> encodeJoinReqDataWithProof(ByteView encPk, const TicketID& tid, ChMemberID dna, ByteView memberProof,
                                         ByteView nodePk, ByteView nodeSk);
// The key read after the header (its read error otherwise) and the proof
// when the data goes on; a proof part that does not read fully is an error.
Result<JoinReqData> decodeJoinReqData(ByteView data);
// The signature, the key and the DNA of the request's proof; "join request
// without member proof", "invalid join request signature" or "invalid join
// request DNA". The member proof itself is the facade's to check.
Error verifyJoinProof(const JoinReqData& req, const TicketID& tid);

// A member's endpoint in channel data.
struct memberEndpoint {
  ChMemberID Dna = 0;
  netsub::prober::peer::Endpoint2 Ep;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, Dna, Ep); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, Dna, Ep); }
  bool operator==(const memberEndpoint&) const = default;
};
// The endpoints channel data carries at most.
inline constexpr size_t MAX_CHANNEL_DATA_ENDPOINTS = 16;

struct ChannelDataPlain {
  Bytes EncPK;
  fast_channel::MemberInfos Members;
  ChannelKind Kind = 0;
  ChMemberID Dna = 0;
  std::optional<netsub::prober::peer::Endpoint2> Endpoint;
  std::optional<pxnet::memberClaim> Claim;
  std::vector<memberEndpoint> Endpoints;
};

// The written plain form, encrypted for the receiver's channel key while
// the switch is on; the encryption's error otherwise.
Result<Bytes> encodeChannelData(const ChannelDataPlain& d, ByteView receiverPk);
// Absent data: an empty result and no error. A decryption error with empty
// fields; "illegal ticket binary(k)" when one of the first four fields does
// not read; the endpoint's read error together with the fields read. A claim
// or endpoint list that does not read is left out (no error).
std::pair<ChannelDataPlain, Error> decodeChannelData(const Bytes* data, ByteView decSk);

}  // namespace qc::network::peerxnet
