// The contents of the channel commands that the node writes and reads.
//
// Inform-enter (CMD_FC_INFORM_ENTER): the sender's DNA, its channel's
// environment proof, a member list, the DNA of the member whose entry is
// announced (0 for none), that member's endpoint (presence byte) and, only
// when set, a byte 1 saying that the list is the sender's whole member set
// (a list sent to one peer to mend its view; readers that stop after the
// endpoint take it as an announcement of those members). Its broadcast hash
// is taken over the content without the sender's DNA, so the same
// announcement made by different members is one broadcast.
//
// Ask-connect (CMD_FC_ASK_CONNECT) is signed: an outer record of two byte
// strings, the signed part and its Ed25519 signature by the sender's network
// key (health changes, signed the same way, are the channel package's).
//
// A signed content is accepted when its signed part reads whole, the sender
// DNA belongs to the sender node id in the channel's ticket, the public key
// hashes to the node id and the signature holds ("invalid sender dna",
// "sign verification failure", or the read error).
//
// Pure records and functions; no locks.
#pragma once

#include <cstdint>
#include <optional>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/fast_channel/members.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxnet {

using netsub::nodeid::ChMemberID;

struct contentInformFastChannelEnter {
  ChMemberID Sender = 0;
  types::BinData EnvProof;
  fast_channel::MemberInfos Members;
  ChMemberID Dna = 0;
  std::optional<netsub::prober::peer::Endpoint2> Endpoint;
  bool WholeList = false;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

// The outer record of a signed content.
struct signedFastChannelContent {
  types::BinData Signed;
  types::BinData Sign;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, Signed, Sign); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, Signed, Sign); }
};

struct contentAskConnect {
  ChMemberID Sender = 0;
  netsub::nodeid::NodeID SenderNodeID{};
  types::BinData PK;
  netsub::prober::peer::Endpoint2 Endpoint;
  ChMemberID Receiver = 0;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, Sender, SenderNodeID, PK, Endpoint, Receiver); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, Sender, SenderNodeID, PK, Endpoint, Receiver); }
};

// The written content; the encoder's error.
Result<types::Bytes> encodeContentInformFastChannelEnter(const contentInformFastChannelEnter& c);
// The content read from the bytes (a fresh record).
Result<contentInformFastChannelEnter> decodeContentInformFastChannelEnter(types::ByteView b);
// The bytes an inform-enter's broadcast hash is taken over (all but the
// first 4); empty for shorter contents.
types::ByteView informEnterHashData(types::ByteView content);

// Writes the signed part and signs it with the node's secret key; "sign
// failure" when signing gives no signature.
template <class T>
Result<types::Bytes> encodeSignedFastChannelContent(const T& part, types::ByteView nodeSk);
// Reads the outer record and the signed part, and checks the sender against
// the ticket, its key and the signature.
template <class T>
Result<T> decodeSignedFastChannelContent(types::ByteView b, const netsub::nodeid::TicketID& tid);

}  // namespace qc::network::peerxnet::pxnet
