// Fast tracks: the per-node bookkeeping of tickets that carry a guest's and a
// host's messages through a transit node.
//
// TicketTrack is one ticket (id, endpoint, the guest's Kyber512 key pair,
// the ciphertext and the shared AES-256 key); only its id and endpoint are
// ever written. AirportTrack holds the connections of one ticket toward the
// guest, the transit and the host, with an expiry shared by all copies.
// TripTrack is the node's container of both, with the callbacks the adapter
// installs; the steps of the three roles (reserve and prepare at the host,
// bind at the transit, bind at the guest) are free functions over the
// node's view ICNode.
//
// Who may use a transit's airport: the host is the node whose connection
// asked first (its authenticated id is kept, and no other node can rebind
// the ticket); the guest is the node named in the ticket's endpoint: a
// connection whose authenticated id is another one never takes the guest's
// place, and at the guest and the host only the transit's connection feeds
// the ticket.
//
// Locks: the airport map and the two callbacks sit under one mutex m; the
// ticket map has its own. onTicketTimeout runs while m is held (it may use
// the ticket map and CloseSessions, nothing else of the track), onReceive
// after m is released; m is never taken while the ticket map's mutex is
// held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/netsub/prober/prober.h"
#include "network/netsub/prober/ptimer/ptimer.h"
#include "network/peerxnet/fast_track/tickets.h"
#include "network/peerxnet/krypto/krypto.h"
#include "network/peerxnet/protocolback/protocolback.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/udpx/udpx.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::fast_track {

using netsub::nodeid::NodeID;
using netsub::prober::peer::Endpoint2;
using pxenv::ThreadRunMode;
using udpx::ConnPtr;
using PtimerLite = netsub::prober::ptimer::PtimerLite;

// One fast-track ticket.
struct TicketTrack {
  netsub::nodeid::TicketID TicketID{};
  Endpoint2 EP;                 // own, guest's or transit's endpoint (by stage)
  types::Bytes PK;              // the guest's Kyber512 public key
  types::Bytes SK;              // the guest's secret key (guest only)
  types::Bytes EncMsg;          // the Kyber512 ciphertext
  types::Bytes SymmetricKey;    // the 32-byte shared key
  krypto::Cipher AesNewCipher;  // AES-256 of SymmetricKey, once made
  types::WallTime InputTime{};  // when the guest made its temporary ticket

  // The id's 32 bytes, then EP; nothing else travels.
  Error Write(types::Writer& w) const;
  // Fills TicketID and EP only.
  Error Read(types::ByteReader& r);
  // Id, endpoint and the heads of the public key and the ciphertext (never
  // a secret).
  std::string String() const;
};
using TicketTrackPtr = std::shared_ptr<TicketTrack>;
std::string TicketString(const TicketTrack* t);

// The connections of one ticket and its expiry.
struct AirportTrack {
  ConnPtr Guest, Transit, Host;
  // checkpoint: last use (node clock); interval: TICKET_TIMEOUT. Shared by
  // every copy of the record.
  std::shared_ptr<PtimerLite> Expire;
  // At a transit: the authenticated ids the guest's and the host's
  // connections must have.
  std::optional<NodeID> GuestID, HostID;
  // "G[%s][%.4s] T[%s][%.4s] H[%s][%.4s]": address and id head of each
  // connection, "nil" for an absent one.
  std::string String() const;
};
// "nil" for an absent record.
std::string AirportString(const AirportTrack* a);
// A new expiry: checkpoint now, interval TICKET_TIMEOUT.
std::shared_ptr<PtimerLite> NewTicketExpire();

// True when both connections are the same one, or lead to the same
// authenticated peer.
bool SameConnPeer(const ConnPtr& a, const ConnPtr& b);
// True when the connection's authenticated peer id is `id`.
bool ConnIsPeer(const ConnPtr& c, const NodeID& id);

// What the session transport needs of the node's fast-track airports.
class IFastTrackTable {
 public:
  virtual ~IFastTrackTable() = default;
  virtual void MarkTicketAsExpired(const netsub::nodeid::TicketID& tid) = 0;
  // A copy of the ticket's airport (its expiry refreshed), or none.
  virtual std::optional<AirportTrack> GetAirport(const netsub::nodeid::TicketID& tid) = 0;
  virtual void SetAirport(const netsub::nodeid::TicketID& tid, const AirportTrack& a) = 0;
  // At a transit without a guest connection yet: takes `conn` as the
  // guest's when its authenticated id is the ticket's guest id; the
  // airport afterwards, or none when the connection was refused.
  virtual std::optional<AirportTrack> AdmitGuest(const netsub::nodeid::TicketID& tid, const ConnPtr& conn) = 0;
  virtual void DoCallbacksForReceiving(const netsub::nodeid::TicketID& tid) = 0;
};

// Where a ticket frame that reached a node goes, by its airport.
enum class TicketRoute {
  Local,    // taken in here (guest, host, or a transit that is the guest)
  Forward,  // passed on to `to`
  Refuse,   // dropped: it came from a connection that has no place here
};
struct TicketHop {
  TicketRoute route = TicketRoute::Refuse;
  ConnPtr to;
};
// The route of a ticket frame from `from` at node `own`; `table` learns
// the guest's connection at a transit (AdmitGuest).
TicketHop RouteTicketFrame(IFastTrackTable& table, const netsub::nodeid::TicketID& tid, const AirportTrack& ap,
                           const ConnPtr& from, const NodeID& own);

// True when a ticket message from `from` is for node `own` itself (the
// route of its frames is Local).
bool TakesTicketFrom(const AirportTrack& ap, const ConnPtr& from, const NodeID& own);

using TicketCallback = std::function<void(const netsub::nodeid::TicketID&)>;

class TripTrack : public Tickets<TicketTrack>, public IFastTrackTable {
 public:
  // Empties the ticket and the airport maps.
  void Init();

  std::optional<AirportTrack> GetAirport(const netsub::nodeid::TicketID& tid) override;
  // Stores the record (its expiry moved to now; one is made when missing).
  void SetAirport(const netsub::nodeid::TicketID& tid, const AirportTrack& a) override;
  std::optional<AirportTrack> AdmitGuest(const netsub::nodeid::TicketID& tid, const ConnPtr& conn) override;
  // Sets the stored airport's guest connection (BindTicketAtTransit);
  // false without an airport.
  bool SetGuestConn(const netsub::nodeid::TicketID& tid, const ConnPtr& conn);
  // Closes the ticket's session on each connection of its airport. Takes no
  // lock: it is called from onTicketTimeout, while m is held.
  void CloseSessions(const netsub::nodeid::TicketID& tid);

  void SetCallbackForTimeoutTicket(TicketCallback cb);
  void SetCallbacksForReceiving(TicketCallback cb);

  // With an airport: onTicketTimeout(id), then the airport goes.
  void MarkTicketAsExpired(const netsub::nodeid::TicketID& tid) override;
  // Ends every airport unused for TICKET_TIMEOUT or more (callback first).
  void CleanupTimeoutTicket(const NodeID& ownId);
  // Removes the ticket's airport, then onTicketTimeout(id).
  void ExpireTicket(const TicketTrack& t);
  // Removes every airport, each followed by onTicketTimeout(id); the
  // tickets stay.
  void ClearAllObjTrip();
  // Removes the tickets made more than 10 s ago (wall clock).
  void ClearTimeOutTickets();
  void DoCallbacksForReceiving(const netsub::nodeid::TicketID& tid) override;
  std::vector<netsub::nodeid::TicketID> GetAllTicketIds();
  // Moves the airport's last use to `at` (node time); false without one.
  bool SetLastUse(const netsub::nodeid::TicketID& tid, types::TimeDuration at);
  // Airports in all, and those whose host is `host`.
  size_t AirportCount();
  size_t CountHostedBy(const NodeID& host);

  // The ticket's AES cipher, made from its shared key on first use under
  // the ticket map's mutex; none without a ticket or a usable key.
  krypto::Cipher CipherOf(const netsub::nodeid::TicketID& tid, bool* found = nullptr);

 private:
  std::mutex m_;
  std::unordered_map<netsub::nodeid::TicketID, AirportTrack, TicketIDHash> airport_;
  TicketCallback onReceive_;
  TicketCallback onTicketTimeout_;
};

// The node as these steps see it (implemented by the peer-network node).
class ICNode {
 public:
  virtual ~ICNode() = default;
  virtual udpx::ISessionMgr* GetISessionMgr() = 0;
  virtual NodeID GetNodeID() const = 0;
  virtual std::shared_ptr<netsub::prober::Prober> GetProber() const = 0;
  virtual protocolback::Protocolback& ProtocolCB() = 0;
  virtual netsub::prober::peer::Peer Self() const = 0;
  virtual std::string String() const = 0;
  virtual TripTrack* TicketTracks() = 0;
  // The live connection to a connected peer, or none.
  virtual ConnPtr LivePeerConn(const NodeID& id) {
    (void)id;
    return nullptr;
  }
};

// The most airports a transit keeps for other nodes, in all and for one
// host: requests beyond them are refused until airports expire.
inline constexpr size_t MAX_TRANSIT_AIRPORTS = 4096;
inline constexpr size_t MAX_TRANSIT_AIRPORTS_PER_HOST = 64;

// (answer ticket or none, run mode).
using AskTransitCallback = std::function<void(TicketTrackPtr, ThreadRunMode)>;

// A new ticket with a fresh fast-track id and the node's own endpoint; not
// stored.
TicketTrackPtr ReserveTicketAtArrival(ICNode& c);
// Starts the wait for the transit's answer about the ticket: 0 (callback
// never called) when the ticket has no airport, else the wait's index. An
// answer counts only from the bound peer.
int32_t PrepareTransitAtArrival(ICNode& c, const TicketTrack& ticket, AskTransitCallback cb,
                                protocolback::Binding bind = {});
int32_t setOnResponseAskTransit(ICNode& c, const netsub::nodeid::TicketID& asked, AskTransitCallback cb,
                                protocolback::Binding bind = {});
// Sets the airport's transit connection; false without an airport.
bool UpdateAirportWithTransit(ICNode& c, const TicketTrack& ticket, const ConnPtr& conn);
// (host, transit, guest) of the ticket's airport; all absent without one.
std::tuple<ConnPtr, ConnPtr, ConnPtr> GetConns(ICNode& c, const TicketTrack& ticket);
// At the transit: binds the host (the asking connection) and the guest (a
// connection to the ticket's endpoint). False, and nothing changed, when the
// ticket is bound to another host or guest already, or a new airport would
// pass the limits above.
bool BindTicketAtTransit(ICNode& c, const TicketTrack& ticket, const ConnPtr& asking);
// At the guest: binds the transit connection (none: the transit is this
// node).
void BindTransitAtDeparture(ICNode& c, const TicketTrack& ticket, const ConnPtr& transit);

// ---- the data the facade carries between guest and host ----

// The guest's request: its written endpoint, its Kyber512 public key and
// the random key of its temporary ticket, each a byte string.
struct RequestParts {
  types::BinData EP, PK, Random;
};
Result<types::Bytes> WriteRequestData(const RequestParts& p);
Result<RequestParts> ReadRequestData(types::ByteView data);

// The host's transit data: the transit's written endpoint, the guest's
// public key as received, the ciphertext and the request's random value.
struct TransitParts {
  types::BinData EP, PK, EncMsg, Random;
};
Result<types::Bytes> WriteTransitData(const TransitParts& p);
Result<TransitParts> ReadTransitData(types::ByteView data);

// A written endpoint and back.
Result<types::Bytes> WriteEndpoint(const Endpoint2& ep);
Result<Endpoint2> ReadEndpoint(types::ByteView data);

// A ticket message sealed under the ticket's cipher: the pad count, the IV
// and the AES-CBC body of the joined chunks (17 bytes plus the message
// rounded up to 16), and opened again.
Result<types::Bytes> SealTicketMessage(const krypto::AesCipher& c, const netsub::datatrain::DataSlice& msg);
Result<types::Bytes> OpenTicketMessage(types::ByteView sealed, const krypto::AesCipher& c);

// True when the endpoint names the node (its id is the node's own).
bool NamesNode(const Endpoint2& ep, const NodeID& own);

}  // namespace qc::network::peerxnet::fast_track
