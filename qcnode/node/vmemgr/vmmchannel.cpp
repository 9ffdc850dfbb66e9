/*
 * Keeps the node in the channel that engine managers share, and keeps track of which shards have a
 * member or a proxy there. OnTimer drives it: it joins or rejoins, recounts the shards from the
 * member list, and asks uncovered shards to send a proxy. Joins from peers pass through the held
 * joins, which wait for validation keys, to receiveJoin and the member proof check. Callbacks
 * handed to the node or network hold a weak reference to the context and do nothing, or answer no,
 * once it is gone.
 */
#include "node/vmemgr/vmmchannel.h"

#include <algorithm>

#include "network/protocol/joinchannelctx.h"
#include "util/cerrors/cerrors.h"
#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::vmemgr {

namespace {

constexpr int64_t vmmSecondNs = 1'000'000'000;
constexpr const char* vmmChLogType = "VmeChannel";

// Gone means either that the shared cell was released or that the pointer in it was cleared. The
// lock holds the cell, not the context, so the returned pointer is for immediate use and must not
// be stored.
VmmChContext* vmmChAlive(const std::weak_ptr<VmmChContext*>& w, const char* what) {
  if (auto p = w.lock(); p && *p) return *p;
  util::clog::Printf(util::clog::CL_Channel, util::clog::L_MINOR_INFO, false, "%s: VMM channel is gone\n", what);
  return nullptr;
}

// The engine type of an environment proof without its zero bytes at both
// ends.
std::string vmmTrimmedEngineType(ByteView env) {
  if (env.size() < VmmEnvProofSize) return {};
  // The type is the eight bytes from offset 4. With "vmemgr" and two zero bytes after it, the
  // first and last non-zero positions are 0 and 5, which gives six characters.
  std::string t(reinterpret_cast<const char*>(env.data()) + 4, 8);
  size_t b = t.find_first_not_of('\0');
  // All eight bytes are zero; without this return the arithmetic below would run on npos.
  if (b == std::string::npos) return {};
  size_t e = t.find_last_not_of('\0');
  return t.substr(b, e - b + 1);
}

// Lends a message to the network's marshal interface without copying it, so the message must live
// until the send call is done with it.
struct vmmCarryMsg final : network::IMarshal {
  const vmengine::msgCarryVmBroadcast* m = nullptr;
  Error Marshal(types::Writer& w) const override { return m->Write(w); }
};

struct vmmAskMsg final : network::IMarshal {
  const msgAskProxyUpdaterJoinVmmChannel* m = nullptr;
  Error Marshal(types::Writer& w) const override { return m->Write(w); }
};

}  // namespace

std::string VmmChannelDebugText(const TicketID& ticket, const Bytes& memberProof) {
  vmmChMemberProof p;
  types::BytesReader r(memberProof);
  // A proof that cannot be read counts as a plain member here, since this is just text for logs.
  // For example, 0xab as the second ticket byte gives "ab", and "abx" for a proxy.
  bool proxy = !p.Read(r) && p.proxy;
  return util::strfmt::Sprintf("%x%s", static_cast<unsigned>(ticket[1]), proxy ? "x" : "");
}

// Resets the channel state and then hooks up the handlers. It has to run before the other methods,
// which use node without checking it.
void VmmChContext::InitChannelProtocols(IVmmChannelNet* n, network::NetFacade* facade) {
  node = n;
  chJoinShard = -1;
  vmmChannel = TicketID{};
  chMemberShards = util::bitset::CreateBitset(VmmShardSetSize);
  chProxyShards = util::bitset::CreateBitset(VmmShardSetSize);
  chConnectCount = 0;
  const std::weak_ptr<VmmChContext*> w = life_;
  network::protocol::HeldJoins::Hooks hooks;
  hooks.ask = [w](const Address& a, RoundNum r, network::protocol::HeldJoins::FnKey fn) -> Error {
    VmmChContext* c = vmmChAlive(w, "VMM channel key lookup");
    return c ? c->node->RequestAccountValidateKey(a, r, std::move(fn)) : Error::Text("channel context gone");
  };
  // Requests that waited for a key come back through receiveJoin and not onReceiveJoinVmmChannel,
  // which would hand them to the held joins again.
  hooks.pass = [w](const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) -> Error {
    VmmChContext* c = vmmChAlive(w, "VMM channel join");
    return c ? c->receiveJoin(key, peer, m) : Error{};
  };
  hooks.sleep = [w](int64_t ns, std::function<void()> fn) {
    if (VmmChContext* c = vmmChAlive(w, "VMM channel held join")) c->node->AddSleepCallback(ns, std::move(fn));
  };
  hooks.round = [w]() -> RoundNum {
    VmmChContext* c = vmmChAlive(w, "VMM channel round");
    return c ? c->node->GetRound() : 0;
  };
  hooks.onExpired = [](const Error& err) {
    util::clog::Printf(util::clog::CL_Channel, 5, false, "CHL: K[VMENGINE] : held join : %s\n", err.text());
  };
  held = std::make_unique<network::protocol::HeldJoins>(std::move(hooks), (20 * types::TimeSecond).Nanoseconds());
  // Without a facade the state and held joins are ready, but no message handler is registered.
  if (!facade) return;
  facade->SetPowSurveyHandler(
      MSG_JOIN_VMM_CHANNEL, 20 * types::TimeSecond, 0, false, nullptr, 0, 0, 0,
      [](const network::Message& m, int offset, const network::PrecheckInfo& info) {
        return network::protocol::DefPrecheckMsgJoinChannel(m, offset, info);
      },
      [w](const network::ReplyKey& key, const network::PeerRef& peer, ByteView body) -> Error {
        VmmChContext* c = vmmChAlive(w, "VMM channel join");
        return c ? c->onReceiveJoinVmmChannel(key, peer, body) : Error{};
      });
  facade->SetMessageHandler(MSG_ASK_PROXY_UPDATER_JOIN_VMM_CHANNEL, 0, false, true,
                            [w](const network::MessagePtr& m) -> Error {
                              VmmChContext* c = vmmChAlive(w, "VMM channel proxy ask");
                              return c ? c->onReceiveAskProxyUpdaterJoinVmmChannel(m->Data.View()) : Error{};
                            });
  facade->SetChannelKindTrait(network::CHKIND_VMENGINE_MANAGER, VmmChannelExpirySeconds * types::TimeSecond,
                              [w](ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                  network::FnVerifyAnswer answer) {
                                if (VmmChContext* c = vmmChAlive(w, "VMM channel member check")) {
                                  c->verifyVmmChannelMemberProof(dna, proof, envProof, answer);
                                } else if (answer) {
                                  // The asker is still owed an answer when the context is gone,
                                  // and the answer then is a refusal.
                                  answer(false);
                                }
                              });
  // This map is shared beyond the context, so the formatter captures nothing from it.
  network::DebugChannelToStringMap()[network::CHKIND_VMENGINE_MANAGER] =
      [](const TicketID& ticket, ChMemberID, const Bytes&, const Bytes& memberProof) {
        return VmmChannelDebugText(ticket, memberProof);
      };
}

int VmmChContext::channelStateOf(const std::shared_ptr<const network::ExtChannelState>& s) const {
  return s ? s->State : VmmChannelNone;
}

// None also covers a member whose channel state the node does not know, so it does not prove that
// no ticket is held.
int VmmChContext::GetChannelState() {
  if (!IsChannelMember()) return VmmChannelNone;
  return channelStateOf(node->GetChannelState(vmmChannel));
}

// The round put in here decides later at which round a member's runner status is judged, and
// bounds the round at which its key is asked for.
Bytes VmmChContext::makeVmmChannelEnvProof() {
  vmmChEnvProof p;
  p.round = node->GetRound();
  return p.Marshal();
}

// Success does not always mean joined: an observer returns without an error and without a ticket.
// The new ticket and join data are stored only after the request was accepted.
Error VmmChContext::JoinVmmChannel(RoundNum round) {
  const std::optional<Address> host = node->GetHost();
  if (!host) {
    const Error& err = util::cerrors::New(util::cerrors::E_NoHost);
    types::contractlog::Printf(vmmChLogType, node->GetRound(), nullptr, nullptr, "VmeManagerChannel Open error : %s",
                              err.text());
    return err;
  }
  if (host->IsObserverAddress()) return {};
  const Bytes seed(VmmChannelSeed.begin(), VmmChannelSeed.end());
  const std::weak_ptr<VmmChContext*> w = life_;
  auto [ticket, err] = node->JoinChannel(
      seed, network::CHKIND_VMENGINE_MANAGER, MSG_JOIN_VMM_CHANNEL, 0, makeVmmChannelEnvProof(),
      [w](const TicketID& t, ChMemberID dna, const Bytes& env, const Bytes& old) -> std::pair<Bytes, Error> {
        VmmChContext* c = vmmChAlive(w, "VMM channel member proof");
        if (!c) return {Bytes{}, Error::Text("VMM channel is gone")};
        return c->makeVmmChannelMemberProof(t, dna, env, old);
      },
      [w](const TicketID& t) {
        if (VmmChContext* c = vmmChAlive(w, "VMM channel expiry")) c->onExpireVmmTicket(t);
      });
  // A pending request that already has a ticket counts as joined, since the channel is being
  // opened; any other error leaves the stored state as it was.
  if (err && !(ErrCode(err) == ErrCodeVmmPendingRequest && !ticket.IsEmpty())) {
    types::contractlog::Printf(vmmChLogType, node->GetRound(), &*host, nullptr, "VmeManagerChannel Open Error : %s",
                              err.text());
    return err;
  }
  types::contractlog::Printf(vmmChLogType, node->GetRound(), &*host, nullptr, "VmeManagerChannel Ticket(%.2x)",
                            Bytes(ticket.begin(), ticket.end()));
  vmmChannel = ticket;
  chJoinRound = round;
  chJoinShard = node->GetLocalShard();
  chJoinAsProxy = !node->IsContractRunnerNode(*host, round);
  // The first shard count waits six seconds for members to show up, unless a count is already
  // planned.
  if (chShardRecalcTime == 0) chShardRecalcTime = node->GetLocalTime() + 6 * vmmSecondNs;
  // A new join gets the full number of open checks again.
  chConnectCount = 0;
  return {};
}

void VmmChContext::askInProgressWhenOpen() {
  WaitForVmmChannelOpen([w = std::weak_ptr<VmmChContext*>(life_)]() {
    VmmChContext* c = vmmChAlive(w, "VMM channel open wait");
    // The wait also ends when its checks run out, so the state is tested again before anything is
    // requested.
    if (c && c->GetChannelState() == VmmChannelOpen) c->node->RequestInProgressVmeResults();
  });
}

// A failed join is not reported from here; OnTimer comes round again and retries while its
// conditions hold.
void VmmChContext::rejoinVmmChannel() {
  const std::optional<Address> host = node->GetHost();
  const RoundNum round = node->GetRound();
  // A host that is no runner is needed only as a proxy. Once a real member covers its shard it
  // leaves and stays out; a shard covered by another proxy does not count.
  if (host && !node->IsContractRunnerNode(*host, round) && HasShardBit(chMemberShards, node->GetLocalShard())) {
    if (IsChannelMember()) (void)node->LeaveChannel(vmmChannel);
    vmmChannel = TicketID{};
    return;
  }
  (void)JoinVmmChannel(round);
  askInProgressWhenOpen();
}

void VmmChContext::onExpireVmmTicket(const TicketID& ticket) {
  types::contractlog::Printf(vmmChLogType, node->GetRound(), nullptr, nullptr, "onExpireVmmTicket Ticket(%.2x)",
                            Bytes(ticket.begin(), ticket.end()));
  // The expired ticket is dropped first so that the rejoin does not start from it.
  vmmChannel = TicketID{};
  rejoinVmmChannel();
}

void VmmChContext::WaitForVmmChannelOpen(std::function<void()> fn) { waitForOpen(std::move(fn)); }

// Runs fn at once when the channel is open and drops it when there is no channel. While the
// channel is opening it checks again after a pause.
void VmmChContext::waitForOpen(std::function<void()> fn) {
  const int state = GetChannelState();
  if (state == VmmChannelOpen) {
    fn();
    return;
  }
  if (state != VmmChannelOpening) return;
  // After the last allowed check fn runs although the channel is not open, so callers that need it
  // open must look for themselves. The counter belongs to the context, so waits running side by
  // side share it.
  if (chConnectCount >= VmmChannelMaxConnectChecks) {
    fn();
    return;
  }
  ++chConnectCount;
  node->AddSleepCallback(VmmChannelConnectCheckNs, [w = std::weak_ptr<VmmChContext*>(life_), fn = std::move(fn)]() {
    if (VmmChContext* c = vmmChAlive(w, "VMM channel open re-check")) c->waitForOpen(fn);
  });
}

// Does its work at most once a second, however often it is called.
void VmmChContext::OnTimer(types::NetworkTime, bool hasVme) {
  const network::LocalTime curTime = node->GetLocalTime();
  if (curTime < nextProcessTime) return;
  nextProcessTime = curTime + vmmSecondNs;
  if (IsChannelMember()) {
    const RoundNum round = node->GetRound();
    // The first two rounds after a join are a grace period. Joined in round 10, the node rejoins
    // in rounds 10 and 11 only if its shard changed; from 12 on, any state but open makes it
    // rejoin.
    if (static_cast<uint32_t>(round) < static_cast<uint32_t>(chJoinRound) + 2) {
      if (node->GetLocalShard() != chJoinShard) rejoinVmmChannel();
    } else if (GetChannelState() != VmmChannelOpen) {
      rejoinVmmChannel();
    }
    // Membership is asked again because the rejoin above may have left the channel. A recount time
    // that is already set is not overwritten.
    if (IsChannelMember() && chShardRecalcTime == 0) {
      if (isCoveringAllShards()) {
        auto s = node->GetChannelState(vmmChannel);
        // With all shards covered, a recount is due only when members were removed since the last
        // one, and it waits three seconds so that several removals are counted together.
        if (s && s->MemberRemoveCount != chLastRmvCnt) chShardRecalcTime = curTime + 3 * vmmSecondNs;
      } else {
        // Due at once, so the block below runs in this same call. While a shard stays uncovered
        // this repeats, and with it the request for proxies.
        chShardRecalcTime = curTime;
      }
    }
  } else if (hasVme) {
    rejoinVmmChannel();
  }
  if (chShardRecalcTime != 0 && curTime >= chShardRecalcTime) {
    updateVmmChannelShardFlags();
    // Zero stands for no recount planned and lets a later tick plan one.
    chShardRecalcTime = 0;
  }
}

bool VmmChContext::isCoveringAllShards() const {
  util::bitset::Bitset joined = chMemberShards.Or(chProxyShards);
  const types::ShardNum count = node->GetShardCount();
  // With no shard count there is nothing to compare against, and true keeps the node from asking
  // for proxies.
  if (count <= 0) return true;
  const int bits = std::min<int>(count, VmmShardSetSize);
  // With four shards, members in 0 and 2 and a proxy in 1, bit 3 is missing and the answer is
  // false.
  for (int i = 0; i < bits; ++i)
    if (!joined.IsSetAt(i)) return false;
  return true;
}

// Counts afresh from the member list and replaces both sets, which also drops flags of members
// that have left since.
void VmmChContext::updateVmmChannelShardFlags() {
  util::bitset::Bitset members = util::bitset::CreateBitset(VmmShardSetSize);
  util::bitset::Bitset proxies = util::bitset::CreateBitset(VmmShardSetSize);
  auto state = node->GetChannelState(vmmChannel);
  if (state && state->EnumMembers) {
    (void)state->EnumMembers([&](ChMemberID dna, const network::ChMemberInfo& info, bool) {
      vmmChMemberProof p;
      const Bytes proof = info.GetMemberProof();
      types::BytesReader r(proof);
      // An unreadable proof is skipped; returning false lets the enumeration go on to the next
      // member.
      if (p.Read(r)) return false;
      // For its own entry the node uses the shard it is in now, as its proof may still name the
      // one it joined from.
      const types::ShardNum shard = dna == state->DNA ? node->GetLocalShard() : p.shard;
      SetShardBit(p.proxy ? proxies : members, shard);
      return false;
    });
  }
  chMemberShards = std::move(members);
  chProxyShards = std::move(proxies);
  // Remembered so that OnTimer can tell whether members were removed after this count.
  chLastRmvCnt = state ? state->MemberRemoveCount : 0;
  if (!isCoveringAllShards()) (void)askProxyUpdaterJoinVmmChannel();
}

Error VmmChContext::askProxyUpdaterJoinVmmChannel() {
  msgAskProxyUpdaterJoinVmmChannel msg;
  msg.round = node->GetRound();
  msg.coveredList = chMemberShards.Or(chProxyShards);
  util::bitset::Bitset dest = msg.coveredList.Not();
  const types::ShardNum count = node->GetShardCount();
  // Inverting the set also turns on bits past the last real shard. Without the resize those would
  // keep dest from being empty and would be asked too.
  if (count > 0) dest.ChangeSizeTo(count, 1);
  if (dest.IsEmpty()) return {};
  vmmAskMsg payload;
  payload.m = &msg;
  return node->BroadcastToShardSetIM(dest, MSG_ASK_PROXY_UPDATER_JOIN_VMM_CHANNEL, &payload);
}

// Only an unreadable message gives an error. A node that is already a member, out of the round
// window, in a covered shard or not selected ends quietly.
Error VmmChContext::onReceiveAskProxyUpdaterJoinVmmChannel(ByteView payload) {
  if (IsChannelMember()) return {};
  msgAskProxyUpdaterJoinVmmChannel msg;
  types::BytesReader r(payload);
  if (Error err = msg.Read(r)) return err;
  // Widened to 64 bits so that adding the allowed age to the sent round cannot wrap around.
  const uint64_t round = static_cast<uint32_t>(node->GetRound());
  const uint64_t sent = static_cast<uint32_t>(msg.round);
  // Requests from a round this node has not reached are dropped as well as old ones.
  if (round < sent || round > sent + VmmAskProxyMaxAgeRounds) return {};
  if (HasShardBit(msg.coveredList, node->GetLocalShard())) return {};
  if (!node->IsSelectedForTask(payload, 16, false)) return {};
  (void)JoinVmmChannel(node->GetRound());
  askInProgressWhenOpen();
  return {};
}

Error VmmChContext::onReceiveJoinVmmChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                            ByteView msg) {
  // Before InitChannelProtocols has made the held joins, a request is handled directly.
  return held ? held->Receive(key, peer, msg) : receiveJoin(key, peer, msg);
}

Error VmmChContext::receiveJoin(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg) {
  Error err = node->ReceiveJoinChannel(key, peer, msg, makeVmmChannelEnvProof());
  const int code = ErrCode(err);
  // These two refusals are ordinary outcomes of a join and are not passed on as failures.
  if (code == ErrCodeVmmNotSelectedByTNS || code == ErrCodeVmmNotSupportedByObserver) return {};
  return err;
}

// Reuses the old proof if it still passes the check at the current round, and otherwise signs a
// new one. Errors mean that no proof could be made.
std::pair<Bytes, Error> VmmChContext::makeVmmChannelMemberProof(const TicketID&, ChMemberID dna,
                                                                const Bytes& envProof, const Bytes& oldMemberProof) {
  // A member id of zero gets an empty proof without an error, before host and key are looked at.
  if (dna == 0) return {Bytes{}, {}};
  const std::optional<Address> host = node->GetHost();
  if (!host) return {Bytes{}, util::cerrors::New(util::cerrors::E_NoHost)};
  const types::ShardNum local = node->GetLocalShard();
  if (!oldMemberProof.empty()) {
    vmmChMemberProof old;
    types::BytesReader r(oldMemberProof);
    if (!old.Read(r) && r.Len() == 0) {
      const bool changed = old.shard != local;
      // The shard can be replaced without signing again because the signature covers just the text
      // made from the member id.
      old.shard = local;
      vmmChEnvProof env;
      env.round = node->GetRound();
      bool verified = false;
      bool answered = false;
      checkMemberProof(dna, old, env, [&](bool ok) {
        answered = true;
        verified = ok;
      });
      // A check that waits for a key lookup counts as failed here.
      if (answered && verified) {
        if (!changed) return {oldMemberProof, {}};
        types::Buffer b;
        if (Error err = old.Write(b)) return {Bytes{}, err};
        return {b.Take(), {}};
      }
    }
  }
  vmmChEnvProof env;
  if (env.Unmarshal(envProof)) return {Bytes{}, Error::Text("no qualification")};
  auto sk = node->GetHostValidateSecretKey();
  if (!sk) return {Bytes{}, Error::Text("no validation key")};
  const Bytes text = MemberIdSignText(dna);
  auto sign = types::SignByValidationKey(&*sk, text);
  if (!sign.ok()) return {Bytes{}, sign.error()};
  vmmChMemberProof p;
  p.vsign = *sign;
  p.proofOwner = *host;
  p.shard = local;
  // Judged at the round of the given environment proof, the same round checkMemberProof uses, so
  // both sides look at the same runner list.
  p.proxy = !node->IsContractRunnerNode(*host, env.round);
  p.tag = Tag ? static_cast<uint16_t>(*Tag) : 0;
  types::Buffer b;
  if (Error err = p.Write(b)) return {Bytes{}, err};
  return {b.Take(), {}};
}

void VmmChContext::checkMemberProof(ChMemberID dna, const vmmChMemberProof& p, const vmmChEnvProof& env,
                                    std::function<void(bool)> ret) {
  // A proof that does not claim to be a proxy must come from a runner of that round; a proxy needs
  // just the valid signature below.
  if (!p.proxy && !node->IsContractRunnerNode(p.proofOwner, env.round)) {
    ret(false);
    return;
  }
  // Copied because the key may arrive after the caller's proof is gone.
  const types::VSign sign = p.vsign;
  const Bytes text = MemberIdSignText(dna);
  const types::ShardNum shard = p.shard;
  const bool proxy = p.proxy;
  // The key is asked for at the proof's round, but never above the latest
  // round this node has validated: the node proves keys only there, and the
  // peer network wants the answer at once (a round still open would always
  // answer no).
  const RoundNum validated = node->GetLatestValidatedRound();
  // With 37 validated, a proof of round 40 is checked with the key of round 37 and one of round 30
  // with that of round 30.
  const RoundNum keyRound = env.round < validated ? env.round : validated;
  // Both the key callback and the error path below can answer; the shared flag makes sure that ret
  // is called no more than once.
  auto once = std::make_shared<bool>(false);
  // A key the directory gives later counts as none now; its answer takes
  // the join request being received again.
  auto onKey = [w = std::weak_ptr<VmmChContext*>(life_), sign, text, shard, proxy, ret, once](const types::VPublicKey* pk) {
        if (*once) return;
        *once = true;
        const bool ok = pk && types::VerifyByValidationKey(pk, text, &sign);
        if (ok) {
          if (VmmChContext* c = vmmChAlive(w, "VMM channel member key")) {
            // Marks the shard as covered right away instead of waiting for the next recount. A
            // lost context skips this step but not the answer.
            SetShardBit(proxy ? c->chProxyShards : c->chMemberShards, shard);
          }
        }
        ret(ok);
      };
  Error err = held ? held->Key(p.proofOwner, keyRound, std::move(onKey))
                   : node->RequestAccountValidateKey(p.proofOwner, keyRound, std::move(onKey));
  // The request failed without giving a key, so the refusal has to be sent from here.
  if (err && !*once) {
    *once = true;
    ret(false);
  }
}

void VmmChContext::verifyVmmChannelMemberProof(ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                               std::function<void(bool)> ret) {
  // An empty callback is replaced so that the paths below can call it without checking.
  if (!ret) ret = [](bool) {};
  vmmChMemberProof p;
  types::BytesReader r(proof);
  // Bytes left over after the proof refuse it too, as does a node that has no host.
  if (p.Read(r) || r.Len() != 0 || !node->GetHost()) {
    ret(false);
    return;
  }
  // The proof must be made for this kind of channel; a proof with another engine type is turned
  // away before its other fields are read.
  if (vmmTrimmedEngineType(envProof) != "vmemgr") {
    ret(false);
    return;
  }
  vmmChEnvProof env;
  if (env.Unmarshal(envProof)) {
    ret(false);
    return;
  }
  checkMemberProof(dna, p, env, std::move(ret));
}

Error VmmChContext::CarryVmBroadcast(const Address& vmId, const types::Bytes& data) {
  vmengine::msgCarryVmBroadcast msg;
  msg.vmId = vmId;
  msg.data = types::BinData(data);
  vmmCarryMsg payload;
  // The payload points at the local message, which stays alive until the broadcast call has
  // returned.
  payload.m = &msg;
  return node->BroadcastByTicketIM(vmmChannel, MSG_CARRY_VME_BROADCAST, &payload);
}

}  // namespace qc::node::vmemgr
