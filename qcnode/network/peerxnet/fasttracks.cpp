// The adapter's fast-track operations: request data, transit preparation,
// the guest's binding, sends and deliveries by ticket, and the ticket
// callbacks it installs on the node.
#include <optional>

#include "network/netsub/prober/utils/utils.h"
#include "network/netsub/pxstat/pxstat.h"
#include "network/peerxnet/krypto/krypto.h"
#include "network/peerxnet/peerxnet.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::network::peerxnet {

namespace {
namespace tklog = netsub::prober::utils;
namespace tkflags = netsub::prober::utils::DEBUG_PRINT_FLAGS;
using fast_track::TicketTrack;
using fast_track::TicketTrackPtr;
using netsub::prober::peer::Endpoint2;

// Returned or passed on together with an error, when there is no ticket to name.
const TicketID kEmptyTicket{};

bool sameBytes(const types::Bytes& a, const types::Bytes& b) { return a.size() == b.size() && a == b; }

// The message statistics of a message received by ticket (while they are
// collected).
void countReceived(pxnet::CNode& node, const Chunk& msg, netsub::pxstat::StatKind kind) {
  // Checked first, so that messages are not decoded while statistics are off.
  if (!netsub::pxstat::INVESTIGATESTATMESSAGE.load()) return;
  std::vector<Chunk> one{msg};
  auto [cls, name, size] = DebugDecodeMessage(DataSlice(std::move(one)), node.Self().SID);
  netsub::pxstat::InvestigateStatMessage(node.GetNodeID().ToHex(), cls, int32_t(size), name, kind);
}
}  // namespace

// The guest's first step. With encryption on, it makes a key pair and keeps the secret half in the
// temporary track under a random id. That id travels as the request's Random field, the host
// copies it into the transit data, and BindTransitAtDeparture uses it to find the secret key
// again. With encryption off, PK is empty, Random is 32 zero bytes and nothing is stored.
Result<RequestData> PeerxNetwork::MakeRequestDataAtDeparture() {
  auto node = Node();
  if (!node) return Error::Text("no running node");
  const Endpoint2 own = static_cast<const Endpoint2&>(node->Self());
  types::Bytes pk;
  types::Bytes random(32, 0);
  if (types::TF_ENC_FAST_TRACK) {
    auto [publicKey, secretKey] = netsub::nodeid::PostQuantumMakeKeyPair();
    auto rid = netsub::nodeid::NewRandomID();
    if (!rid.ok()) return rid.error();
    auto t = std::make_shared<TicketTrack>();
    t->TicketID = *rid;
    t->EP = own;
    // Copied here because the original is moved into the request below.
    t->PK = publicKey;
    t->SK = std::move(secretKey);
    t->InputTime = types::GetNow();
    // Stored before the request bytes are returned, so the entry is there by the time an answer
    // can arrive.
    node->TicketTracksTemp()->Put(*rid, t);
    pk = std::move(publicKey);
    random.assign(rid->begin(), rid->end());
  }
  auto ep = fast_track::WriteEndpoint(own);
  if (!ep.ok()) {
    tklog::PrintError("MakeRequestDataAtDeparture error=[%v]\n", ep.error());
    return ep.error();
  }
  auto out = fast_track::WriteRequestData({*ep, pk, random});
  if (!out.ok()) tklog::PrintError("MakeRequestDataAtDeparture error=[%v]\n", out.error());
  return out;
}

// The host's step. It reads the guest's request, reserves a ticket, derives the shared key and
// asks the node for a transit. The result holds the ticket id, a flag that is true only for a self
// call, and an error. Failures found before the node is asked are reported by the return value
// alone; cb is not called for them. Once the node is asked, the outcome reaches cb through the
// ready callback.
std::tuple<TicketID, bool, Error> PeerxNetwork::PrepareTransitAtArrival(const RequestData& req,
                                                                        FnAsyncOnTransitReady cb) {
  if (req.empty()) return {kEmptyTicket, false, Error::Text("reqData is nil")};
  auto parts = fast_track::ReadRequestData(req);
  if (!parts.ok()) {
    tklog::PrintError("PrepareTransitAtArrival error=[%v]\n", parts.error());
    return {kEmptyTicket, false, parts.error()};
  }
  const types::Bytes& epBytes = parts->EP;
  const types::Bytes& pk = parts->PK;
  const types::Bytes& random = parts->Random;
  if (epBytes.empty()) return {kEmptyTicket, false, Error::Text("empty endpoint")};
  auto guestEp = fast_track::ReadEndpoint(epBytes);
  if (!guestEp.ok()) {
    tklog::PrintError("PrepareTransitAtArrival error=[%v]\n", guestEp.error());
    return {kEmptyTicket, false, guestEp.error()};
  }
  // Tested before a ticket is reserved, so a call to oneself leaves nothing behind in the maps.
  if (guestEp->NodeID && *guestEp->NodeID == GetID()) return {kEmptyTicket, true, Error::Text("self call")};
  auto node = Node();
  if (!node) return {kEmptyTicket, false, Error::Text("no running node")};
  fast_track::TripTrack* tracks = node->TicketTracks();
  TicketTrackPtr ticket = node->ReserveTicketAtArrival();
  const TicketID tid = ticket->TicketID;
  // The id must be new in both the ticket map and the airport map, as the entries made below would
  // otherwise replace live ones.
  if (tracks->Get(tid)) return {kEmptyTicket, false, Error::Text("ticket is already exist")};
  if (tracks->GetAirport(tid)) return {kEmptyTicket, false, Error::Text("airport is already exist")};
  tklog::Print(tkflags::PF_TRACE, "", "PrepareTransitAtArrival ticket:%s ep:[%s:%d] random[%.4x]\n", ticket->String(),
               guestEp->Endpoint.IP, guestEp->Endpoint.Port, random);
  // Kept so that the transit data can return it; the guest compares it with the key it sent.
  ticket->PK = pk;
  if (types::TF_ENC_FAST_TRACK) {
    // One step yields both halves: the key stays in the host's ticket, while the cipher text goes
    // to the guest, who recovers the same key from it with its secret key.
    auto [key, cipherText] = netsub::nodeid::PostQuantumPrepareKeyExchangeMessage(pk);
    // A key that does not encapsulate gives the guest nothing to bind: the
    // request is refused here rather than after a transit was asked.
    if (key.empty() || cipherText.empty()) return {kEmptyTicket, false, Error::Text("invalid public key")};
    ticket->SymmetricKey = std::move(key);
    ticket->EncMsg = std::move(cipherText);
    ticket->AesNewCipher = krypto::AesNewCipher(ticket->SymmetricKey);
  }
  ticket->EP = *guestEp;
  // Must be stored before the node is asked below: the ready callback looks the ticket up by this
  // id and reports an error if it finds none.
  tracks->Put(tid, ticket);
  fast_track::AirportTrack airport;
  airport.Expire = fast_track::NewTicketExpire();
  tracks->SetAirport(tid, airport);

  // Held weakly, so a pending request does not keep the node alive; if the node is gone, cb gets
  // an error.
  std::weak_ptr<pxnet::CNode> weak = node;
  // The id and the random bytes are captured by value, since the locals they come from may be gone
  // when the answer arrives.
  auto ready = [weak, tid, random = types::Bytes(random), cb](TicketTrackPtr answer, pxenv::ThreadRunMode mode) {
    const bool inCall = pxenv::IsInCallThread(mode);
    auto n = weak.lock();
    if (!n) {
      cb(inCall, kEmptyTicket, {}, Error::Text("ticket does not exist"));
      return;
    }
    fast_track::TripTrack* tr = n->TicketTracks();
    // No answer means no transit, so the ticket stored for it is removed again.
    if (!answer) {
      tr->Delete(tid);
      cb(inCall, kEmptyTicket, {}, Error::Text("ticket does not exist"));
      return;
    }
    // PK and EncMsg are taken from the stored ticket, which may have been removed while the
    // request was pending.
    TicketTrackPtr host = tr->Get(tid);
    if (!host) {
      tklog::PrintError("PrepareTransitAtArrival ticketId=[%.4x] ticketInfo is nil\n", tid);
      cb(inCall, kEmptyTicket, {}, Error::Text("ticket does not exist"));
      return;
    }
    // The guest is sent the transit's endpoint from the answer, not the host's own.
    auto transitEp = fast_track::WriteEndpoint(answer->EP);
    auto out = transitEp.ok() ? fast_track::WriteTransitData({*transitEp, host->PK, host->EncMsg, random})
                              : Result<types::Bytes>(transitEp.error());
    if (!out.ok()) {
      tklog::PrintError("PrepareTransitAtArrival error=[%v]\n", out.error());
      cb(inCall, kEmptyTicket, {}, out.error());
      return;
    }
    (void)tr->Modify(answer->TicketID, [&](const TicketTrackPtr& t) {
      // From here the host sends to the transit endpoint instead of the guest's. The change is
      // made inside Modify, under the map's lock, so sendMessageByTicket, which copies the record
      // under that lock, cannot see a half-written endpoint.
      t->EP = answer->EP;
      return t;
    });
    cb(inCall, answer->TicketID, *out, {});
  };
  node->PrepareTransitAtArrival(*ticket, std::move(ready));
  return {tid, false, {}};
}

// The guest's last step: it checks the transit data against the request it made, recovers the
// shared key and stores the finished ticket before the node binds it. Any failed check returns
// before the ticket map is touched.
Error PeerxNetwork::BindTransitAtDeparture(const TicketID& tid, const EndpointData& transitData) {
  auto node = Node();
  if (!node) return Error::Text("no running node");
  const NodeID own = GetID();
  if (!tid.IsFasttrack()) return Error::Text("non-fasttrack ticket type");
  auto t = std::make_shared<TicketTrack>();
  t->TicketID = tid;
  // Empty transit data is accepted only with encryption off; the ticket then has a cleared
  // endpoint. With encryption on there would be no way to get the key.
  if (transitData.empty()) {
    t->EP.Clear();
    if (types::TF_ENC_FAST_TRACK) return Error::Text("transitEPData is nil");
  } else {
    auto parts = fast_track::ReadTransitData(transitData);
    if (!parts.ok()) {
      tklog::PrintError("[%.4x]BindTransitAtDeparture ticketId=[%.4x] error=[%v]\n", own, tid, parts.error());
      return parts.error();
    }
    const types::Bytes& epBytes = parts->EP;
    const types::Bytes& pk = parts->PK;
    const types::Bytes& encMsg = parts->EncMsg;
    const types::Bytes& random = parts->Random;
    if (types::TF_ENC_FAST_TRACK) {
      // The lookup id is built from exactly 32 bytes, so a shorter value would be read past its
      // end.
      if (random.size() < 32) {
        tklog::PrintError("[%.4x]BindTransitAtDeparture ticketId=[%.4x] random value too short\n", own, tid);
        return Error::Text("random value is too short");
      }
      const TicketID tempId = netsub::nodeid::BinStrToTicketID(
          std::string_view(reinterpret_cast<const char*>(random.data()), 32));
      TicketTrackPtr temp = node->TicketTracksTemp()->Get(tempId);
      if (!temp) {
        tklog::PrintError("[%.4x]BindTransitAtDeparture ticketId=[%.4x] ticketPtr is nil randomTicket=%.4x\n", own,
                          tid, tempId);
        return Error::Text("ticketPtr is nil");
      }
      *t = *temp;
      // Comes after the copy, so the ticket being bound keeps its keys even if its temporary entry
      // is cleared now.
      node->TicketTracksTemp()->ClearTimeOutTickets();
      // The transit data must return the public key made for this request; otherwise the secret
      // key found by the random id does not belong to it.
      if (!sameBytes(pk, t->PK)) {
        tklog::PrintError("[%.4x]BindTransitAtDeparture ticketId=[%.4x] ticket.PK != pk\n", own, tid);
        return Error::Text("ticket.PK != pk");
      }
      // The copy above also brought the temporary random id, which has to give way to the real
      // ticket id.
      t->TicketID = tid;
      t->PK = pk;
      t->EncMsg = encMsg;
      if (t->EncMsg.empty()) {
        tklog::PrintError("[%.4x]BindTransitAtDeparture ticketId=[%.4x] encMsg is nil\n", own, tid);
        return Error::Text("encMsg is nil");
      }
      // Uses the secret key copied from the temporary ticket. An empty result means that no key
      // was recovered.
      types::Bytes key = netsub::nodeid::PostQuantumReceiveKeyExchangeMessage(t->EncMsg, t->SK);
      if (key.empty()) {
        tklog::PrintError("[%.4x]BindTransitAtDeparture ticketId=[%.4x] symKey is nil\n", own, tid);
        return Error::Text("symKey is nil");
      }
      t->SymmetricKey = std::move(key);
      t->AesNewCipher = krypto::AesNewCipher(t->SymmetricKey);
    }
    auto ep = fast_track::ReadEndpoint(epBytes);
    if (!ep.ok()) {
      tklog::PrintError("[%.4x]BindTransitAtDeparture ticketId=[%.4x] error=[%v]\n", own, tid, ep.error());
      return ep.error();
    }
    // Replaces the guest's own endpoint, copied from the temporary ticket, with the transit's.
    t->EP = *ep;
  }
  // Stored before binding, because deliverByTicket drops messages whose ticket is not in the map.
  node->TicketTracks()->Put(tid, t);
  return node->BindTransitAtDeparture(t);
}

// Channel ids take the channel path and any other kind takes the ticket path, where an id not in
// the map is an error. Statistics are counted only after a successful send, and on the message as
// given, before sealing.
Error PeerxNetwork::SendByTicket(const TicketID& tid, const DataSlice& message) {
  const bool channel = tid.IsChannel();
  Error err = channel ? sendMessageByChannel(tid, message) : sendMessageByTicket(tid, message);
  if (err) {
    tklog::PrintError("[%.4x]SendByTicket error=[%v]\n", tid, err);
    return err;
  }
  if (netsub::pxstat::INVESTIGATESTATMESSAGE.load()) {
    auto node = Node();
    // The node is fetched anew and may be gone by now; -1 then stands in for the shard.
    const ShardNum shard = node ? node->Self().SID : -1;
    auto [kind, name, size] = DebugDecodeMessage(message, shard);
    netsub::pxstat::InvestigateStatMessage(GetID().ToHex(), kind, int32_t(size), name,
                                           channel ? netsub::pxstat::ST_OUTGOING_CHANNEL
                                                   : netsub::pxstat::ST_OUTGOING_TRACK);
  }
  return {};
}

Error PeerxNetwork::sendMessageByTicket(const TicketID& tid, const DataSlice& message) {
  auto node = Node();
  // A copy taken under the map's lock: the host's ticket gets its transit
  // endpoint while sends may already run.
  std::optional<TicketTrack> t;
  if (node) {
    (void)node->TicketTracks()->Modify(tid, [&](const TicketTrackPtr& p) {
      t = *p;
      return p;
    });
  }
  // Empty both when there is no node and when the id is unknown; the caller gets the same error.
  // Past this check node is not null, since the copy was made through it.
  if (!t) {
    tklog::PrintError("sendMessageByTicket ticket not exist [%.4x]\n", tid);
    return Error::Text("ticket does not exist");
  }
  DataSlice data = message;
  if (types::TF_ENC_FAST_TRACK) {
    if (t->SymmetricKey.empty()) {
      tklog::PrintError("sendMessageByTicket ticket.SymmetricKey is nil\n");
      return Error::Text("ticket.Symmetric is nil");
    }
    // Taken from the track by id, not from the copy; having none is reported as a key size error.
    krypto::Cipher cipher = node->TicketTracks()->CipherOf(tid);
    if (!cipher) {
      tklog::PrintError("sendMessageByTicket error=[%v]\n", "invalid key size");
      return Error::Text("invalid key size");
    }
    auto sealed = fast_track::SealTicketMessage(*cipher, message);
    if (!sealed.ok()) {
      tklog::PrintError("sendMessageByTicket error=[%v]\n", sealed.error());
      return sealed.error();
    }
    data = DataSlice::FromBytes(std::move(sealed).value());
  }
  if (Error err = node->SendByTicket(*t, std::move(data))) {
    tklog::PrintError("sendMessageByTicket ticketId=[%.4x] error=[%v]\n", tid, err);
    return err;
  }
  return {};
}

// Takes a message that arrived under a ticket, opens it if it came by an encrypted fast track, and
// passes it to the receiver. Failures are logged and the message dropped, as there is no caller to
// return an error to. Without a receiver the message is still counted.
void PeerxNetwork::deliverByTicket(pxnet::CNode& node, const TicketID& tid, const Chunk& msg) {
  // Loaded once, so the null check and the call below use the same pointer even if the receiver is
  // changed meanwhile.
  IFacadeTicketReceiver* rcv = ticketReceiver_.load();
  auto unprocessed = [] {
    qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, 3, true, "error:Unprocessed message !!!\n");
  };
  if (tid.IsFasttrack()) {
    if (!types::TF_ENC_FAST_TRACK) {
      countReceived(node, msg, netsub::pxstat::ST_INCOMING_TRACK);
      if (rcv) (void)rcv->OnReceiveByTicket(msg, tid);
      return;
    }
    tklog::Print(tkflags::PF_TRACE, "", "processReceive TicketID:%.4x\n", tid);
    bool known = false;
    krypto::Cipher cipher = node.TicketTracks()->CipherOf(tid, &known);
    // A ticket that is unknown and one that has no cipher end the same way: the message cannot be
    // opened.
    if (!known || !cipher) {
      unprocessed();
      return;
    }
    if (msg.empty()) {
      tklog::PrintError("%s Data1 is nil\n", node.String());
      return;
    }
    auto plain = fast_track::OpenTicketMessage(msg.View(), *cipher);
    if (!plain.ok()) {
      tklog::PrintError("%s AesDecrypt error:%s\n", node.String(), plain.error());
      return;
    }
    Chunk opened(std::move(plain).value());
    // Counts the opened message, as the sealed bytes could not be decoded; the sending side
    // likewise counts the plain form.
    countReceived(node, opened, netsub::pxstat::ST_INCOMING_TRACK);
    if (rcv) (void)rcv->OnReceiveByTicket(opened, tid);
    return;
  }
  // Channel messages are handed on as they came, with no opening at this level.
  if (tid.IsChannel()) {
    countReceived(node, msg, netsub::pxstat::ST_INCOMING_CHANNEL);
    if (rcv) (void)rcv->OnReceiveByTicket(msg, tid);
    return;
  }
  unprocessed();
}

// Both track callbacks capture this adapter by plain pointer, so it must outlive their use. The
// receiver is loaded at each call, which lets it be set or changed after installation.
void PeerxNetwork::installTicketCallbacks(const std::shared_ptr<pxnet::CNode>& node) {
  fast_track::TripTrack* tracks = node->TicketTracks();
  // Runs while the track's lock is held: it uses only the ticket map and
  // CloseSessions.
  tracks->SetCallbackForTimeoutTicket([this, tracks](const TicketID& tid) {
    // Sessions are closed by id while the ticket is still in the map, then the ticket is removed.
    // The receiver hears of it last, when a lookup of that id no longer finds the ticket.
    tracks->CloseSessions(tid);
    tracks->Delete(tid);
    if (IFacadeTicketReceiver* rcv = ticketReceiver_.load()) (void)rcv->OnTicketExpired(tid);
  });
  tracks->SetCallbacksForReceiving([this](const TicketID& tid) {
    if (IFacadeTicketReceiver* rcv = ticketReceiver_.load()) (void)rcv->OnIncomingByTicket(tid);
  });
  // The adapter does nothing when a transit expires.
  node->SetCallbacksIfTransitExpired([](const TicketID&) {});
}

}  // namespace qc::network::peerxnet
