// The contents of the channel commands that the node writes and reads.
//
// Inform-enter (CMD_FC_INFORM_ENTER): the sender's DNA, its channel's
// environment proof, a member list, the DNA of the member whose entry is
// announced (0 for none), that member's endpoint (presence byte), then, only
// when one of them is there, a mark byte (1: the list is the sender's whole
// member set, a list sent to one peer to mend its view; 0: not) and, only
// when one of them is there, the announced member's own claim (presence
// byte) and the signed leave reports of members that left (Count7, then
// each as a byte string). Readers that stop after the endpoint take the
// content as an announcement of those members, readers that stop after the
// mark leave the rest unread; so does this reader when what follows the mark
// does not read as the claim and the reports. Its broadcast hash is taken over the content
// without the sender's DNA, so the same announcement made by different
// members is one broadcast.
//
// Ask-connect (CMD_FC_ASK_CONNECT) is signed: an outer record of two byte
// strings, the signed part and its Ed25519 signature by the sender's network
// key (health changes, signed the same way, are the channel package's). After
// the outer record the sender may add its own claim; readers that stop after
// the outer record leave it unread.
//
// A member claim is a member's own word that it holds its member proof in
// the channel at a time: its network key, that time (its clock,
// nanoseconds), the member proof and the Ed25519 signature by the key over
// a domain text, the ticket, the member's DNA, the time and the proof. The
// DNA must be that of the key's node id in the ticket: a node makes claims
// for itself only, and a copy is good only within its time window.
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
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/fast_channel/members.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxnet {

using netsub::nodeid::ChMemberID;

// How old a claim may be when it is checked, and how far ahead of the
// checker's clock.
inline constexpr int64_t CHANNEL_CLAIM_MAX_AGE = 100'000'000'000;
inline constexpr int64_t CHANNEL_CLAIM_LEAD = 10'000'000'000;
// How long a node sends the same claim: messages made again within it are
// the same bytes, so that a repeat (an ask-connect answered with an
// ask-connect) is known as one.
inline constexpr int64_t CHANNEL_CLAIM_REUSE_TIME = 30'000'000'000;

struct memberClaim {
  types::BinData NodePk;
  int64_t Time = 0;
  types::BinData MemberProof;
  types::BinData Sign;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, NodePk, Time, MemberProof, Sign); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, NodePk, Time, MemberProof, Sign); }
  bool operator==(const memberClaim&) const = default;
};

// The node's claim for its DNA in the ticket at `time`; "sign failure" when
// signing gives no signature.
Result<memberClaim> makeMemberClaim(const netsub::nodeid::TicketID& tid, ChMemberID dna, types::ByteView memberProof,
                                    types::ByteView nodePk, types::ByteView nodeSk, int64_t time);
// "invalid member claim" when the key's node id does not give the DNA in
// the ticket or the signature fails; "stale member claim" when its time is
// more than CHANNEL_CLAIM_MAX_AGE before `now` or CHANNEL_CLAIM_LEAD after.
Error verifyMemberClaim(const memberClaim& c, const netsub::nodeid::TicketID& tid, ChMemberID dna, int64_t now);

struct contentInformFastChannelEnter {
  ChMemberID Sender = 0;
  types::BinData EnvProof;
  fast_channel::MemberInfos Members;
  ChMemberID Dna = 0;
  std::optional<netsub::prober::peer::Endpoint2> Endpoint;
  bool WholeList = false;
  std::optional<memberClaim> Claim;         // the announced member's own
  std::vector<types::BinData> LeaveReports;  // signed leave reports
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

// The claim written after a signed content's outer record (an ask-connect's,
// a health change's), none when the content ends there or what follows does
// not read as one.
std::optional<memberClaim> claimAfterSignedContent(types::ByteView b);
// The signed content with the claim after it.
Result<types::Bytes> appendClaim(types::Bytes content, const memberClaim& c);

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
