/*
 * Joins the nodes that run a VM engine into a network channel and makes and checks the signed
 * proofs of membership. InitChannelProtocols comes first: it sets the node, network facade and
 * engine id that the rest works with, and registers the join handler. JoinVmeChannel then asks for
 * a ticket and hands over callbacks for proofs and expiry, and an expired ticket leads to a new
 * join. Join requests from peers pass through the held joins to receiveJoin. Callbacks hold a weak
 * pointer to life_, so one that arrives late notices that the context is gone before it touches
 * it.
 */
#include "vmengine/evmengine/vmprotocol/channel.h"

#include <any>

#include "network/message.h"
#include "types/core/digest.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"

namespace qc::vmengine::evmengine::vmprotocol {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

namespace {

// Compared with the codes of returned errors: pending does not fail a join in JoinVmeChannel, and
// not selected and observer are dropped in receiveJoin.
constexpr int chErrNoHost = 44;
constexpr int chErrNotSelected = 50;
constexpr int chErrObserver = 51;
constexpr int chErrPending = 58;

// The contract log of the channel, with the engine's host and round.
template <class... A>
void chLog(INodeChannel* node, std::string_view format, const A&... args) {
  // Tested first, so with the log off neither host nor round is asked for.
  if (!types::contractlog::EnableLog.load()) return;
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  types::contractlog::Printf("VmeChannel", node ? node->GetRound() : 0, host ? &*host : nullptr, nullptr, format,
                            args...);
}

}  // namespace

// The body is owner, tag and key. The tag takes its two bytes only under TF_USE_MSG_TAG, so proofs
// from builds that differ in it have different lengths.
size_t VmeMemberProofBodySize() { return types::AddressSize + (types::TF_USE_MSG_TAG ? 2 : 0) + types::VPublicKeySize; }

Bytes encodeVmeChannelEnvProof(RoundNum round, const Address& vmeId) {
  types::Buffer b(VmeChannelEnvProofSize);
  (void)types::BinaryWrites(b, round, vmeId);
  return b.Take();
}

std::tuple<RoundNum, Address, Error> decodeVmeChannelEnvProof(ByteView b) {
  types::BytesReader r(b);
  RoundNum round = 0;
  Address id{};
  if (Error err = types::BinaryReads(r, round, id)) return {0, Address{}, err};
  return {round, id, Error{}};
}

Bytes encodeVmeChannelMemberProofBody(const Address& owner, uint16_t tag, const VPublicKey& key) {
  // Sized for the signature too, which makeVmeChannelMemberProof appends to the returned bytes.
  types::Buffer b(VmeMemberProofBodySize() + VmeMemberProofSignSize);
  (void)b.Write(ByteView(owner));
  (void)types::MsgTag{tag}.Writev(b);
  (void)b.Write(key.Bytes());
  return b.Take();
}

// Signer and verifier both build their digest here. Context string, engine id and member id go in
// before the body, so a signature made for one engine or member id does not verify for another.
Digest vmeMemberProofDigest(const Address& vmeId, ChMemberID dna, ByteView body) {
  types::Buffer b;
  const std::string_view ctx(VmeMemberProofContext);
  (void)b.Write(ByteView(reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size()));
  (void)types::BinaryWrites(b, vmeId, dna);
  (void)b.Write(body);
  return types::GetDigest(b.View());
}

Result<VmeMemberProof> decodeVmeChannelMemberProof(ByteView b) {
  // The exact length is required up front; callers rely on it when they cut the body off the front
  // of a decoded proof.
  if (b.size() != VmeMemberProofBodySize() + VmeMemberProofSignSize)
    return Error::Text(util::strfmt::Sprintf("member proof of %d bytes", b.size()));
  types::BytesReader r(b);
  VmeMemberProof p;
  if (Error err = types::ReadFull(r, p.owner)) return err;
  if (Error err = p.tag.Read(r)) return err;
  if (Error err = types::ReadFull(r, p.key)) return err;
  if (Error err = types::ReadFull(r, p.sign)) return err;
  return p;
}

// Names the channel by the first two bytes of the engine id: ab and 03 give "ab03". An env proof
// that does not decode gives an empty name.
std::string vmeChannelToString(const TicketID&, ChMemberID, const Bytes& envProof, const Bytes&) {
  auto [round, id, err] = decodeVmeChannelEnvProof(envProof);
  (void)round;
  if (err) return {};
  return util::strfmt::Sprintf("%02x%02x", id[0], id[1]);
}

// ---------------------------------------------------------------- query destination

Error VmQueryDest::SendAnswer(const ReplyKey& key, const IMarshal* msg) { return Net->SendAnswer(key, msg); }
Error VmQueryDest::SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  return Net->SendQuery(id, msg, std::move(onReturn), std::move(onExpire));
}
Error VmQueryDest::SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  return Net->SendReply(key, msg, std::move(onReturn), std::move(onExpire));
}
// Without a node facade there is nobody to tell, so the error goes back to the caller.
Error VmQueryDest::SkipReply(const ReplyKey& key, Error err) {
  if (auto* n = Net->NodeFacade()) return n->SkipReply(key, std::move(err));
  return err;
}

// ---------------------------------------------------------------- set-up and join

const NodeID& ChContext::getNodeID() { return net ? net->GetID() : network::EmptyNodeID; }

// The node, the facade and the id are kept as pointers, not copied, so they must stay valid while
// this context uses them. The engine id in particular is read again for each proof.
void ChContext::InitChannelProtocols(INodeChannel* n, VmNetFacade* facade, MsgType joinChannelMsg,
                                     const Address* id, const std::string& msgDesc, FnOnReceiveByTicket onReceive) {
  node = n;
  net = facade;
  vmeId = id;
  msgId = joinChannelMsg;
  onReceiveByTicket = std::move(onReceive);
  vmChannel = TicketID{};
  (void)network::DebugBindString(joinChannelMsg, msgDesc);
  std::weak_ptr<int> w = life_;
  net->setQueryHandler(joinChannelMsg, TimeDuration(VmeJoinExpireTime), 0, false, false,
                       [this, w](const ReplyKey& key, const PeerRef& peer, ByteView m) -> Error {
                         // The lock is tested before any member is used, since the handler can
                         // outlive the context that this points to.
                         if (!w.lock()) return Error::Text("channel context gone");
                         return onReceiveJoinVmeChannel(key, peer, m);
                       });
  if (auto* nf = net->NodeFacade()) nf->SetChannelKindTrait(VmeChannelKind, TimeDuration(VmeChannelExpireTime), nullptr);
  network::DebugChannelToStringMap()[VmeChannelKind] = vmeChannelToString;
  network::protocol::HeldJoins::Hooks hooks;
  hooks.ask = [this, w](const Address& a, RoundNum r, network::protocol::HeldJoins::FnKey fn) -> Error {
    if (!w.lock() || !node) return Error::Text("no node");
    return node->ReqAccountValidateKey(a, r, std::move(fn));
  };
  // Runs the real join for a message that the held joins let through. The error is logged here as
  // well as returned.
  hooks.pass = [this, w](const ReplyKey& key, const PeerRef& peer, ByteView m) -> Error {
    if (!w.lock()) return Error::Text("channel context gone");
    Error err = receiveJoin(key, peer, m);
    if (err)
      clog::Printf(clog::CL_Channel, 5, false, "CHL: K[%s] : N[%.2x] : join request : %s\n", "USER___", getNodeID(),
                   err.text());
    return err;
  };
  // Wraps fn in a network sleep callback. If the context is gone, fn is dropped without being run.
  hooks.sleep = [this, w](int64_t ns, std::function<void()> fn) {
    if (!w.lock()) return;
    net->AddSleepCallback({}, TimeDuration(ns), std::any{}, [fn = std::move(fn)](const std::any&) -> Error {
      fn();
      return {};
    });
  };
  // Round 0 stands for no context or no node.
  hooks.round = [this, w]() -> RoundNum { return w.lock() && node ? node->GetRound() : 0; };
  hooks.onExpired = [this, w](const Error& err) {
    if (!w.lock()) return;
    chLog(node, "%s", err.text());
    clog::Printf(clog::CL_Channel, 5, false, "CHL: K[%s] : N[%.2x] : held join : %s\n", "USER___", getNodeID(),
                 err.text());
  };
  // Created last, after the join handler is registered; onReceiveJoinVmeChannel copes with held
  // still being empty.
  held = std::make_unique<network::protocol::HeldJoins>(std::move(hooks), VmeJoinExpireTime);
}

Bytes ChContext::makeVmeChannelEnvProof() {
  return encodeVmeChannelEnvProof(node ? node->GetRound() : 0, vmeId ? *vmeId : Address{});
}

Error ChContext::JoinVmeChannel(RoundNum round) {
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  // Having no host is logged but is no error to the caller, who sees the join as done. From here
  // on node is known to be set, because a host can come only from it.
  if (!host) {
    clog::Printf(clog::CL_Channel, 5, false, "CHL: K[%s] : N[%.2x] : JoinVmeChannel : %s\n", "USER___", getNodeID(),
                 cerrors::New(chErrNoHost).text());
    return {};
  }
  // Byte 23 is the account class; observers do not join, and this too counts as success.
  if ((*host)[23] == types::AccountClass_Observer) return {};
  auto* nf = net->NodeFacade();
  auto* jc = node->GetJoinChannelContext();
  if (!nf || !jc) return Error::Text("no channel join context");
  const Bytes env = makeVmeChannelEnvProof();
  std::weak_ptr<int> w = life_;
  auto dest = std::make_shared<VmQueryDest>(net);
  // The three callbacks make this node's proof, react to the ticket's expiry and check the proofs
  // of others. They may run long after this method has returned, hence the weak pointer in each.
  auto [ticket, err] = jc->JoinChannel(
      Bytes(vmeId->begin(), vmeId->end()), nf, dest, msgId, 0, VmeChannelKind, true, Bytes{}, env,
      [this, w](const TicketID& t, ChMemberID dna, const Bytes& envProof, const Bytes& old) -> std::pair<Bytes, Error> {
        if (!w.lock()) return {Bytes{}, Error::Text("channel context gone")};
        return makeVmeChannelMemberProof(t, dna, envProof, old);
      },
      [this, w](const TicketID& t, WaitEvent wev) {
        if (w.lock()) onExpireVmeChannelTicket(t, wev);
      },
      [this, w](ChMemberID dna, const Bytes& proof, const Bytes& envProof, network::FnVerifyAnswer ret) {
        // The asker still gets an answer, false, so it is not left waiting for a context that no
        // longer exists.
        if (!w.lock()) {
          if (ret) ret(false);
          return;
        }
        verifyVmeChannelMemberProof(dna, proof, envProof, std::move(ret));
      });
  // A pending join is no failure: the ticket that came with it is kept, and may be empty.
  if (err && util::cerrors::ErrCode(err) != chErrPending) {
    chLog(node, "ContractChannel Open Error : %s", err.text());
    return err;
  }
  chLog(node, "ContractChannel Ticket(%.2x)", ByteView(ticket.data(), ticket.size()));
  vmChannel = ticket;
  vmChannelRound = round;
  // Messages on the channel reach onReceiveByTicket through this binding; an empty ticket has
  // nothing to bind to.
  if (!vmChannel.IsEmpty()) (void)nf->SetChannelHandler(vmChannel, onReceiveByTicket, nullptr);
  return {};
}

void ChContext::onExpireVmeChannelTicket(const TicketID& ticket, WaitEvent) {
  chLog(node, "onExpireVmeChannelTicket Ticket(%.2x)", ByteView(ticket.data(), ticket.size()));
  vmChannel = TicketID{};
  RejoinVmeChannel();
}

void ChContext::RejoinVmeChannel() {
  chLog(node, "Ticket(%.4s)->EmptyTicketID", ByteView(vmChannel.data(), vmChannel.size()));
  // Cleared before the host is looked up, so that without a host the context is left with no
  // ticket and not with an outdated one.
  vmChannel = TicketID{};
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (!host) return;
  const RoundNum r = node->GetRound();
  if (isVMEngineRunnerNode(*host, r)) (void)JoinVmeChannel(r);
}

// ---------------------------------------------------------------- proofs

std::pair<Bytes, Error> ChContext::makeVmeChannelMemberProof(const TicketID&, ChMemberID dna, const Bytes& envProof,
                                                             const Bytes& oldMemberProof) {
  // Member id 0 gets an empty proof and no error.
  if (dna == 0) return {Bytes{}, Error{}};
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (!host) return {Bytes{}, cerrors::New(chErrNoHost)};
  auto [round, id, derr] = decodeVmeChannelEnvProof(envProof);
  if (derr || !isVMEngineRunnerNode(*host, round)) return {Bytes{}, Error::Text("no qualification")};
  if (!vmeId || *vmeId != id) return {Bytes{}, Error::Text("vme id does not match")};
  // An old proof made by this host for the same member id serves again.
  if (!oldMemberProof.empty()) {
    auto old = decodeVmeChannelMemberProof(oldMemberProof);
    // The old proof must carry the host's present key, and its signature must fit the digest for
    // this dna. The digest leaves out the round, so a proof can serve over many rounds; a new key
    // or another dna fails here and a new proof is signed below.
    if (old.ok() && old->owner == *host && old->key == node->GetHostValidatePublicKey()) {
      const size_t bodyLen = VmeMemberProofBodySize();
      const Digest d = vmeMemberProofDigest(*vmeId, dna, ByteView(oldMemberProof).first(bodyLen));
      if (types::VerifyByValidationKey(&old->key, d, &old->sign)) return {oldMemberProof, Error{}};
    }
  }
  const VPublicKey pk = node->GetHostValidatePublicKey();
  // Without a Tag the field is written as 0. The digest is taken over these bytes before the
  // signature is added, the same part that the verifier cuts out.
  Bytes body = encodeVmeChannelMemberProofBody(*host, static_cast<uint16_t>(Tag ? *Tag : 0), pk);
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  auto sig = types::SignByValidationKey(&sk, vmeMemberProofDigest(*vmeId, dna, body));
  if (!sig.ok()) return {Bytes{}, sig.error()};
  body.insert(body.end(), sig->Bytes().begin(), sig->Bytes().end());
  return {std::move(body), Error{}};
}

void ChContext::verifyVmeChannelMemberProof(ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                            std::function<void(bool)> ret) {
  // Holds ret by reference and is used only while this method runs; the key callback further down
  // takes its own copy, as it may be called later.
  auto answer = [&ret](bool ok) {
    if (ret) ret(ok);
  };
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (!host || !isVMEngineRunnerNode(*host, node->GetRound())) return answer(false);
  auto [R, id, derr] = decodeVmeChannelEnvProof(envProof);
  if (derr || !vmeId || id != *vmeId) return answer(false);
  auto p = decodeVmeChannelMemberProof(proof);
  if (!p.ok()) return answer(false);
  // The owner may be a runner in a round next to the one in the env proof, as nodes need not be at
  // the same round. With R = 10 the rounds 9, 10 and 11 are tried in that order, with R = 1 only 1
  // and 2; the first match decides for which round the key is fetched.
  RoundNum at = R;
  if (R > 1 && isVMEngineRunnerNode(p->owner, R - 1)) {
    at = R - 1;
  } else if (isVMEngineRunnerNode(p->owner, R)) {
    at = R;
  } else if (isVMEngineRunnerNode(p->owner, R + 1)) {
    at = R + 1;
  } else {
    return answer(false);
  }
  const Digest d = vmeMemberProofDigest(*vmeId, dna, ByteView(proof).first(VmeMemberProofBodySize()));
  const VPublicKey carried = p->key;
  const types::VSign sign = p->sign;
  std::weak_ptr<int> w = life_;
  // The key in the proof is not enough by itself: it must equal the one found for the owner at
  // that round, and the signature must verify under it. No known key means false.
  Error err = getRunnerValidateKey(p->owner, at, [w, carried, sign, d, ret](const VPublicKey* known) {
    bool ok = w.lock() && known && *known == carried && types::VerifyByValidationKey(known, d, &sign);
    if (ret) ret(ok);
  });
  // An error is taken to mean that the key callback will not run, so the refusal is given here.
  if (err) answer(false);
}

// The host's own address counts as a runner in every round, without asking further. For others the
// contract state is asked first and then the node, and one yes is enough.
bool ChContext::isVMEngineRunnerNode(const Address& addr, RoundNum round) {
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (host && *host == addr) return true;
  if (vmCstate && vmCstate->IsContractRunnerNode(addr, round)) return true;
  return node && vmeId && node->IsVMEngineRunnerNode(addr, round, *vmeId);
}

// Looks for the key where it is at hand first: the host's own, then the committee's, then the
// candidates'. In those cases fn runs before this returns, with a pointer to a local copy that is
// valid only during the call.
Error ChContext::getRunnerValidateKey(const Address& addr, RoundNum round, INodeChannel::FnKey fn) {
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (host && *host == addr) {
    const VPublicKey pk = node->GetHostValidatePublicKey();
    fn(&pk);
    return {};
  }
  if (vmCstate) {
    if (auto k = vmCstate->GetCommitteeVPublicKey(round, addr)) {
      fn(&*k);
      return {};
    }
    if (auto k = vmCstate->GetCandidateVPublicKey(round, addr)) {
      fn(&*k);
      return {};
    }
  }
  // Keys not known locally are asked for through the held joins, or straight from the node before
  // InitChannelProtocols has created them.
  if (held) return held->Key(addr, round, std::move(fn));
  if (!node) return Error::Text("no node");
  return node->ReqAccountValidateKey(addr, round, std::move(fn));
}

Error ChContext::receiveJoin(const ReplyKey& key, const PeerRef& peer, ByteView message) {
  auto* nf = net->NodeFacade();
  auto* jc = node ? node->GetJoinChannelContext() : nullptr;
  if (!nf || !jc) return Error::Text("no channel join context");
  auto dest = std::make_shared<VmQueryDest>(net);
  auto [res, err] = jc->ReceiveJoinChannel(key, nf, peer, dest, message, makeVmeChannelEnvProof());
  (void)res;
  if (err) {
    const int code = util::cerrors::ErrCode(err);
    // Not being selected and being an observer are ordinary outcomes of a join, so they are not
    // passed on and the pass hook does not log them.
    if (code == chErrNotSelected || code == chErrObserver) return {};
  }
  return err;
}

// The held joins take the message first and come back to receiveJoin through their pass hook.
Error ChContext::onReceiveJoinVmeChannel(const ReplyKey& key, const PeerRef& peer, ByteView message) {
  if (!held) return receiveJoin(key, peer, message);
  return held->Receive(key, peer, message);
}

}  // namespace qc::vmengine::evmengine::vmprotocol
