// The world committee channel of the world round-state consensus: joining
// it each round, answering other nodes' joins and decoy requests, making
// this node's member proof and checking those of others.
//
// Member proof, ring form (TF_USE_WRS_RINGSIGN on): the ring signature as a
// byte string (Count15 length), then the committee list (Count7 + 24-byte
// addresses). Owner form: the signature (64) and the signer's address (24).
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/protocol/joinchannelctx.h"
#include "node/worldproc/world.h"
#include "node/worldproc/wrscommitteechannel.h"
#include "node/worldproc/wrsconsensus.h"
#include "types/keys/ringkey_gmp.h"

namespace qc::node::worldproc {

namespace {

// Codes that the join and decoy handlers below treat as ordinary outcomes, not as failures to pass
// on.
constexpr int kErrPendingRequest = 58;
constexpr int kErrNotSelectedByTNS = 50;
constexpr int kErrNotSupportedByObserver = 51;

types::Bytes seedBytes() {
  const std::string s = WRS_COMMITTEE_CHANNEL_SEED;
  return types::Bytes(s.begin(), s.end());
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04. These four bytes are the message a
// member proof signs, and the verifier rebuilds them from the id, so changing the order on one
// side makes every proof fail.
std::array<uint8_t, 4> memberIdBytes(network::ChMemberID dna) {
  return {static_cast<uint8_t>(dna >> 24), static_cast<uint8_t>(dna >> 16), static_cast<uint8_t>(dna >> 8),
          static_cast<uint8_t>(dna)};
}

}  // namespace

// Reads back what WRSChannelEnvProof writes; both the maker and the checker of a member proof take
// their round from here.
Result<RoundNum> ReadWRSChannelEnvProof(types::ByteView envProof) {
  types::BytesReader r(envProof);
  RoundNum round = 0;
  if (Error err = types::BinaryReads(r, round)) return err;
  return round;
}

// The write order, signature first and then the list, must match the read order in
// decodeWRSCommitteeChannelMemberProof.
Result<types::Bytes> encodeWRSCommitteeChannelMemberProof(const types::VRingSign& ringSign,
                                                          const std::vector<Address>& committee) {
  types::Buffer b;
  if (Error err = types::BinaryWriteByteSlice(b, ringSign)) return err;
  if (Error err = types::BinaryWriteFlatSlice(b, committee)) return err;
  return b.Take();
}

// The list is read straight into the caller's vector, while ringSign is set after both reads
// succeed. After an error neither output should be used.
Error decodeWRSCommitteeChannelMemberProof(types::ByteView proof, types::VRingSign& ringSign,
                                           std::vector<Address>& committee) {
  types::BytesReader r(proof);
  types::Bytes sig;
  if (Error err = types::BinaryReadByteSlice(r, sig)) return err;
  if (Error err = types::BinaryReadFlatSlice(r, committee)) return err;
  ringSign = types::VRingSign(sig.begin(), sig.end());
  return {};
}

types::Bytes WRSChannelEnvProof(RoundNum round) {
  types::Buffer b;
  (void)types::BinaryWrites(b, round);
  return b.Take();
}

// ---------------------------------------------------------------- set-up

void WRSConsensus::initChannelProtocols() {
  committeeChannelTicket = ticketRoundPair{};
  network::NetFacade* f = net();
  if (!f) return;
  // The handlers stay with the network layer, so they hold a weak reference and look the consensus
  // object up on each call; a raw this could outlive the object.
  const std::weak_ptr<WRSConsensus*> w = life_;
  f->SetPowSurveyHandler(MSG_JOIN_CHANNEL_FOR_WRS_COMMITTEE, 20 * types::TimeSecond, 0, false, nullptr, 0, 0,
                         TimeDuration{0}, network::protocol::DefPrecheckMsgJoinChannel,
                         [w](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data) {
                           return WithWRSConsensus(w, MSG_JOIN_CHANNEL_FOR_WRS_COMMITTEE, [&](WRSConsensus& c) {
                             return c.onReceiveJoinWorldCommitteeChannel(key, peer, data);
                           });
                         });
  f->SetPeerMessageHandler(MSG_ASK_DECOY_JOIN_FOR_WRS_COMMITTEE, 0, true,
                           [w](const network::PeerRef& peer, const network::MessagePtr& m, NetworkTime arrival) {
                             return WithWRSConsensus(w, MSG_ASK_DECOY_JOIN_FOR_WRS_COMMITTEE, [&](WRSConsensus& c) {
                               return c.onReceiveAskDecoyJoinWorldCommitteeChannel(peer, m, arrival);
                             });
                           });
  // Proof checks for this kind of channel end in verifyWorldCommitteeChannelMemberProof. If the
  // consensus object is gone the answer is false, so the asker is not left without a reply.
  f->SetChannelKindTrait(WRS_COMMITTEE_CHANNEL_KIND, TimeDuration{0},
                         [w](network::ChMemberID dna, const types::Bytes& proof, const types::Bytes& envProof,
                             network::FnVerifyAnswer answer) {
                           std::shared_ptr<WRSConsensus*> s = w.lock();
                           if (s && *s) {
                             (*s)->verifyWorldCommitteeChannelMemberProof(dna, proof, envProof, answer);
                           } else if (answer) {
                             answer(false);
                           }
                         });
}

types::Bytes WRSConsensus::makeCommitteeChannelEnvProof(RoundNum round) { return WRSChannelEnvProof(round); }

// ---------------------------------------------------------------- joining

Error WRSConsensus::joinWorldCommitteeChannel(RoundNum round) {
  const std::optional<Address> host = node->GetHost();
  if (!host || host->IsObserverAddress() || round < node->GetRound()) return {};
  ledger::world::WorldInfo* wi = world();
  // With shard pivot state still to be synced, the join is put off: a sync is started unless shard
  // sync replies are blocked, and this call returns without a ticket.
  if (wi && wi->ShouldSyncShardPivotState(round)) {
    if (!node->IsBlockedSyncReply(network::protocol::SeShards)) {
      print(util::clog::CL_Consensus.value(), 9,
            "found invalid shard pivot states during the opening committee channel, round:%d\n", round);
      node->StartSync(network::protocol::SeShards);
    }
    if (node->IsInSync()) {
      const std::weak_ptr<WRSConsensus*> w = life_;
      // Runs this method again for the same round once the sync completes. If the node has moved
      // past that round by then, the round test at the top ends the retry quietly. The round is
      // part of the callback's name, so different rounds get different names.
      node->AddSyncCompleteCallback(util::strfmt::Sprintf("joinWorldCommitteeChannel:%d", round), [w, round]() {
        (void)WithWRSConsensus(w, "joinWorldCommitteeChannel",
                               [&](WRSConsensus& c) { return c.joinWorldCommitteeChannel(round); });
      });
    }
    return {};
  }
  std::shared_ptr<network::protocol::JoinChannelContext> jc = node->GetJoinChannelContext();
  network::NetFacade* f = net();
  if (!jc || !f) return {};
  const std::weak_ptr<WRSConsensus*> w = life_;
  // The environment proof carries the round, and the member-proof callback receives an environment
  // proof to read the round from, so the proof follows that round and not the node's current one.
  auto [ticket, err] = jc->JoinChannel(
      seedBytes(), f, nullptr, MSG_JOIN_CHANNEL_FOR_WRS_COMMITTEE, MSG_ASK_DECOY_JOIN_FOR_WRS_COMMITTEE,
      WRS_COMMITTEE_CHANNEL_KIND, false, types::Bytes{}, makeCommitteeChannelEnvProof(round),
      [w](const network::TicketID& t, network::ChMemberID dna, const types::Bytes& env,
          const types::Bytes& old) -> std::pair<types::Bytes, Error> {
        std::shared_ptr<WRSConsensus*> s = w.lock();
        if (!s || !*s) return {types::Bytes{}, Error::Text("world consensus is gone")};
        return (*s)->makeCommitteeChannelMemberProof(t, dna, env, old);
      },
      [w](const network::TicketID& t, network::WaitEvent) {
        // Clears the stored ticket only if it is still the one this event is about. If a join for
        // round 10 stored ticket A and round 11 replaced it with B, a late event for A must leave
        // B in place.
        std::shared_ptr<WRSConsensus*> s = w.lock();
        if (s && *s && (*s)->committeeChannelTicket.Ticket == t) (*s)->committeeChannelTicket.Ticket = {};
      },
      nullptr);
  // A pending request is not a failure here: the returned ticket and the round are stored as after
  // a fresh join.
  if (err && err.code() != kErrPendingRequest) return err;
  committeeChannelTicket.Ticket = ticket;
  committeeChannelTicket.EnterRound = round;
  return {};
}

Error WRSConsensus::onReceiveJoinWorldCommitteeChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                                       types::ByteView data) {
  std::shared_ptr<network::protocol::JoinChannelContext> jc = node->GetJoinChannelContext();
  network::NetFacade* f = net();
  if (!jc || !f) return {};
  // Another node's join is handled against this node's own current round, not against a round
  // taken from the sender.
  auto [res, err] = jc->ReceiveJoinChannel(key, f, peer, nullptr, data, makeCommitteeChannelEnvProof(node->GetRound()));
  (void)res;
  // These two refusals are normal results of the selection, so the sender's message is not
  // reported as an error.
  if (err && (err.code() == kErrNotSelectedByTNS || err.code() == kErrNotSupportedByObserver)) return {};
  return err;
}

Error WRSConsensus::onReceiveAskDecoyJoinWorldCommitteeChannel(const network::PeerRef& peer,
                                                               const network::MessagePtr& m, NetworkTime) {
  std::shared_ptr<network::protocol::JoinChannelContext> jc = node->GetJoinChannelContext();
  network::NetFacade* f = net();
  if (!jc || !f || !m) return {};
  const std::weak_ptr<WRSConsensus*> w = life_;
  auto [ticket, err] = jc->ReceiveAskDecoyJoin(
      f, peer, m->Data.View(),
      [w]() -> std::optional<types::Bytes> {
        std::shared_ptr<WRSConsensus*> s = w.lock();
        if (!s || !*s) return std::nullopt;
        // The round is read when the callback runs, so the proof carries the node's round at that
        // moment, not the one at which the message arrived.
        return (*s)->makeCommitteeChannelEnvProof((*s)->node->GetRound());
      },
      nullptr);
  (void)ticket;
  if (err && err.code() == kErrNotSupportedByObserver) return {};
  return err;
}

// ---------------------------------------------------------------- sending

Error WRSConsensus::broadcastToCommittee(MsgType id, const network::IMarshal* msg) {
  network::NetFacade* f = net();
  if (!f) return Error::Text("no network");
  // Without a ticket the message is delivered to this node alone, so its own handler still sees it
  // while no channel is joined.
  if (committeeChannelTicket.HasTicket()) return f->BroadcastByTicketIM(committeeChannelTicket.Ticket, id, msg);
  return f->CallSelfIM(id, msg, false);
}

Error WRSConsensus::queryToCommittee(MsgType id, const network::IMarshal* msg, network::FnOnReturn onReturn,
                                     network::FnOnExpire onExpire) {
  network::NetFacade* f = net();
  if (!f) return Error::Text("no network");
  // Unlike a broadcast, a query without a ticket goes out to the world rather than back to this
  // node.
  if (committeeChannelTicket.HasTicket())
    return f->SendQueryByTicket(committeeChannelTicket.Ticket, id, msg, std::move(onReturn), std::move(onExpire));
  return f->SendQueryToWorld(id, msg, std::move(onReturn), std::move(onExpire));
}

// ---------------------------------------------------------------- member proofs

std::pair<types::Bytes, Error> WRSConsensus::makeCommitteeChannelMemberProof(const network::TicketID&,
                                                                             network::ChMemberID dna,
                                                                             const types::Bytes& envProof,
                                                                             const types::Bytes& oldProof) {
  // An id of zero gets an empty proof and no error, before the host or the round is looked at.
  if (dna == 0) return {types::Bytes{}, {}};
  const std::optional<Address> host = node->GetHost();
  if (!host) return {types::Bytes{}, Error::Coded(44, "no host")};
  Result<RoundNum> round = ReadWRSChannelEnvProof(envProof);
  if (!round.ok()) return {types::Bytes{}, Error::Text("no qualification")};
  IWorldCommittee* c = committee();
  const std::array<uint8_t, 4> msg = memberIdBytes(dna);
  // Only a host with weight in this round's committee signs a new proof. Which form it takes is
  // decided by the same constant that the verifier tests, so both sides must be built with the
  // same setting.
  if (c && c->GetWorldCommitteeWeightFor(*host, *round, false) > 0) {
    if (!types::TF_USE_WRS_RINGSIGN) {
      Result<types::VSign> sig = types::SignByValidationKey(node->GetHostValidateSecretKey(), msg);
      if (!sig.ok()) return {types::Bytes{}, sig.error()};
      // Signature first, then address: 64 + 24 = 88 bytes, the minimum the verifier accepts.
      types::Bytes out(sig->begin(), sig->end());
      out.insert(out.end(), host->begin(), host->end());
      return {out, {}};
    }
    // The index must point at the host's own public key in keys, because the ring signature is
    // made with the host's secret key at that position. The address list goes into the proof so
    // that the verifier can gather the same keys in the same order.
    auto [list, keys, hostIndex, err] = getNewCommitteeInfoWithHost(*round, *host);
    if (err) return {types::Bytes{}, err};
    if (hostIndex < 0) return {types::Bytes{}, Error::Text("host is not in committee")};
    Result<types::RingSignResult> rs = types::RingSignByValidationKey(node->GetHostValidateSecretKey(), hostIndex, keys, {}, msg);
    if (!rs.ok()) return {types::Bytes{}, rs.error()};
    Result<types::Bytes> enc = encodeWRSCommitteeChannelMemberProof(rs->rSign, list);
    if (!enc.ok()) return {types::Bytes{}, enc.error()};
    return {*enc, {}};
  }
  if (!oldProof.empty()) {
    bool answeredTrue = false;
    verifyWorldCommitteeChannelMemberProof(dna, oldProof, envProof, [&answeredTrue](bool ok) { answeredTrue = ok; });
    if (answeredTrue) return {oldProof, {}};
  }
  return {types::Bytes{}, Error::Text("no qualification")};
}

// Gives the ring for a proof: addresses, their validation keys and the host's position. The
// committee lookup also returns the round whose keys are to be used, and that round, not the
// requested one, is the cache key.
std::tuple<std::vector<Address>, std::vector<types::VPublicKey>, int, Error> WRSConsensus::getNewCommitteeInfoWithHost(
    RoundNum round, const Address& host) {
  IWorldCommittee* c = committee();
  if (!c) return {{}, {}, -1, Error::Text("no memberproof")};
  Error err;
  std::pair<std::vector<Address>, RoundNum> listed = c->GetNewWorldCommitteeListFor(host, round, err);
  if (err) return {{}, {}, -1, err};
  const std::vector<Address>& members = listed.first;
  const RoundNum signRound = listed.second;
  auto [cached, cerr] = memberProofCache.GetLRUCachedValue(
      4, signRound, false, [&](RoundNum r) -> util::LRUcache::Fetched<wrsMemberProofInfo> {
        util::LRUcache::Fetched<wrsMemberProofInfo> f;
        wrsMemberProofInfo info;
        // With no members listed, the ring is the host alone, which gives one key and index 0 when
        // the lookup finds it.
        info.addrList = members.empty() ? std::vector<Address>{host} : members;
        std::vector<types::VPublicKey> keys;
        int index = -1;
        // A failed lookup, or a list without the host, returns a result that is not marked valid
        // and carries no ring.
        if (localLedger().FindVpkList(r, info.addrList, host, keys, index) || index < 0) return f;
        info.vpkList = std::move(keys);
        info.hostIndex = index;
        f.value = std::move(info);
        f.valid = true;
        return f;
      });
  if (cerr || cached.hostIndex < 0 || cached.addrList.empty()) return {{}, {}, -1, Error::Text("no memberproof")};
  // All three parts come from the same cached record, so address i, key i and the host's index
  // refer to one ordering.
  return {cached.addrList, cached.vpkList, cached.hostIndex, {}};
}

// Accepts weight in the round itself or in either neighbour, so a proof still passes when the
// signer sits in the committee just before or after. For round 10 it tries 10, 11 and 9; for round
// 1 it tries 1 and 2, since round 0 is not asked about.
bool WRSConsensus::isNearWorldCommittee(const Address& addr, RoundNum round) {
  IWorldCommittee* c = committee();
  if (!c) return false;
  if (c->GetWorldCommitteeWeightFor(addr, round, false) > 0) return true;
  if (c->GetWorldCommitteeWeightFor(addr, round + 1, false) > 0) return true;
  return round > 1 && c->GetWorldCommitteeWeightFor(addr, round - 1, false) > 0;
}

// Checks a proof in the form set by TF_USE_WRS_RINGSIGN and reports through result, possibly after
// this function has returned, because the validation keys are requested by callback. The cheap
// tests on length, decoding and committee weight come first, so a proof that fails them causes no
// key requests.
void WRSConsensus::verifyWorldCommitteeChannelMemberProof(network::ChMemberID dna, const types::Bytes& memberProof,
                                                          const types::Bytes& envProof, network::FnVerifyAnswer result) {
  if (!result) return;
  Result<RoundNum> round = ReadWRSChannelEnvProof(envProof);
  if (!round.ok()) {
    result(false);
    return;
  }
  const RoundNum r = *round;
  const std::array<uint8_t, 4> msg = memberIdBytes(dna);
  // Every copy of once shares this holder. The first call takes the function out and empties it
  // before running it, so later calls do nothing and the asker hears one answer, even if a request
  // both reports an error and calls back.
  auto answer = std::make_shared<network::FnVerifyAnswer>(std::move(result));
  auto once = [answer](bool ok) {
    if (!*answer) return;
    network::FnVerifyAnswer a = std::move(*answer);
    *answer = nullptr;
    a(ok);
  };

  if (!types::TF_USE_WRS_RINGSIGN) {
    // Both fields are copied from fixed offsets, the signature from 0 and the address from 64, so
    // a shorter proof has to be refused before the copies.
    if (memberProof.size() < 88) return once(false);
    types::VSign sig{};
    std::copy_n(memberProof.begin(), sig.size(), sig.begin());
    Address signer{};
    std::copy_n(memberProof.begin() + 64, signer.size(), signer.begin());
    if (!isNearWorldCommittee(signer, r)) return once(false);
    // The closure keeps its own copies of the signature and message, since the key may arrive
    // after these locals are gone. A null key answers false.
    Error err = bcTraits.ReqAccountValidateKey(signer, r, [once, sig, msg](const types::VPublicKey* key) -> Error {
      once(key && types::VerifyByValidationKey(key, msg, &sig));
      return {};
    });
    if (err) once(false);
    return;
  }

  types::VRingSign ringSign;
  std::vector<Address> list;
  if (decodeWRSCommitteeChannelMemberProof(memberProof, ringSign, list)) return once(false);
  // An empty ring proves no membership.
  if (list.empty()) return once(false);
  // One listed address outside the neighbouring committees fails the whole proof. Otherwise an
  // outsider could put its own key in the ring and sign with it.
  for (const Address& a : list)
    if (!isNearWorldCommittee(a, r)) return once(false);
  struct ringCheck {
    std::vector<types::VPublicKey> keys;
    size_t pending = 0;
    bool failed = false;
  };
  // State shared by the key callbacks of this one proof. The key slots and the pending count are
  // set before the first request, so answers that arrive during the loop find both ready.
  auto check = std::make_shared<ringCheck>();
  check->keys.resize(list.size());
  check->pending = list.size();
  auto sigBytes = std::make_shared<types::VRingSign>(std::move(ringSign));
  for (size_t i = 0; i < list.size(); ++i) {
    Error err = bcTraits.ReqAccountValidateKey(list[i], r, [check, i, once, sigBytes, msg](const types::VPublicKey* key) -> Error {
      // After a failure the answer has been given, so keys that come in later are dropped and the
      // ring check is not run.
      if (check->failed) return {};
      if (!key) {
        check->failed = true;
        once(false);
        return {};
      }
      // Stored by list position, not by arrival. Keys of a three-member ring arriving as 2, 0, 1
      // still land in the order the signer used, which the ring check depends on.
      check->keys[i] = *key;
      // The last key to arrive runs the check: with three members, pending goes 3, 2, 1, 0, and
      // the signature is verified once, at 0.
      if (--check->pending == 0) {
        auto [ok, points] = types::VerifyRingSignByValidationKey(*sigBytes, check->keys, {}, msg);
        (void)points;
        once(ok);
      }
      return {};
    });
    // A request that cannot be started ends the check at once. Setting failed silences callbacks
    // still due from earlier requests, and the remaining members are not asked.
    if (err) {
      check->failed = true;
      once(false);
      return;
    }
  }
}

}  // namespace qc::node::worldproc
