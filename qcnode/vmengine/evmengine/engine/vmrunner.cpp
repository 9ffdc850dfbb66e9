// Runner registration and authorisation (messages 609 and 610).
#include "vmengine/evmengine/engine/vmrunner.h"

#include <any>

#include "network/channelstate.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine::engine {

namespace clog = util::clog;

// ---------------------------------------------------------------- records

Error msgRegisterVmRunner::Marshal(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, addr, vpkey, enterRound)) return err;
  // The raw signature follows the fields that SigningBytes covers, so the first 61 bytes on the
  // wire are exactly what was signed.
  return w.Write(ByteView(sign));
}

// Fails on input shorter than fields plus signature, possibly with some fields already filled, so
// callers drop the record on error. Bytes beyond the signature stay unread.
Error msgRegisterVmRunner::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, addr, vpkey, enterRound)) return err;
  return types::ReadFull(r, sign);
}

// Must write the same fields in the same order as Marshal; a field added to one alone would change
// what the receiver verifies.
Bytes msgRegisterVmRunner::SigningBytes() const {
  types::Buffer b(RegisterVmRunnerBodySize);
  (void)types::BinaryWrites(b, addr, vpkey, enterRound);
  return b.Take();
}

Error msgAuthorizeVmRunner::Marshal(types::Writer& w) const {
  return types::BinaryWrites(w, sender, addr, vpkey, enterRound, sign);
}

Error msgAuthorizeVmRunner::Unmarshal(types::ByteReader& r) {
  return types::BinaryReads(r, sender, addr, vpkey, enterRound, sign);
}

types::RoundNum RegisterRoundMargin(int64_t roundIntervalNs) {
  // Keeps a zero or negative interval out of the division.
  if (roundIntervalNs <= 0) return 1;
  // Integer division rounds down: 7 s gives 4, 10 s gives 3, and 40 s gives 0, which the next line
  // raises to 1.
  const int64_t m = 30'000'000'000 / roundIntervalNs;
  return m < 1 ? 1 : static_cast<types::RoundNum>(m);
}

// ---------------------------------------------------------------- protocol

void Context::initRunnerProtocol() {
  // The handlers capture a raw this and can be called after the engine is destroyed; the weak
  // pointer tells them so before they touch a member.
  std::weak_ptr<int> w = life_;
  net->SetMessageHandler(VMSG_REGISTER_VM_RUNNER, vmprotocol::VmSuspendSync,
                         [this, w](const network::Message& m) -> Error {
                           if (!w.lock()) return Error::Text("engine gone");
                           return onReceiveRegisterVmRunner(m);
                         });
  net->SetMessageHandler(VMSG_AUTHORIZE_VM_RUNNER, vmprotocol::VmSuspendSync,
                         [this, w](const network::Message& m) -> Error {
                           if (!w.lock()) return Error::Text("engine gone");
                           return onReceiveAuthorizeVmRunner(m);
                         });
  initiateRegisterProcess(0);
}

// One attempt, numbered n: it either schedules the announcement or schedules attempt n + 1, both
// VmRegisterDelay later. Alone in VM round 30, attempts 0 and 1 only wait and attempt 2 announces.
void Context::initiateRegisterProcess(int n) {
  const int tag = Tag ? *Tag : 0;
  clog::Printf(clog::CL_VmSync, 7, false, "VTEST: N[%d] initiateRegisterProcess(%d) in round %d\n", tag, n, vmRound);
  const int8_t state = net->GetVmeChannelState()->State;
  std::weak_ptr<int> w = life_;
  // Doubles as the decision: it stays null when this attempt must be retried.
  const char* line = nullptr;
  // A runner other than the creator announces itself only once the creator
  // founded the committee as this engine sees it: before that no member
  // could count a vote for it, and votes refused then are never sent again.
  const std::optional<types::Address> host = node ? node->GetHost() : std::nullopt;
  // False for the creator itself, which must not wait for its own founding, and when the host or
  // first member is unknown; the channel state then decides.
  const bool beforeFounder = vmCstate->committee.empty() && vmCstate->firstMember && host && *host != *vmCstate->firstMember;
  if (beforeFounder) {
    // retried below
  } else if (state == network::CHSTATE_CONNECTED) {
    line = "VTEST: N[%d] registerVmRunner in round %d\n";
  } else if (state == network::CHSTATE_ALONE && (vmRound < 2 || n > 1)) {
    line = "VTEST: N[%d] registerVmRunner extra in round %d\n";
  }
  if (!line) {
    net->AddSleepCallback("evmeRegister", TimeDuration(VmRegisterDelay), std::any(n),
                          [this, w, n](const std::any&) -> Error {
                            if (w.lock()) initiateRegisterProcess(n + 1);
                            return {};
                          });
    return;
  }
  // Round, host and key are read when the callback runs, so the announcement carries the round of
  // sending. This ends the chain of attempts; later repeats come from reannounceIfLeftOut.
  net->AddSleepCallback({}, TimeDuration(VmRegisterDelay), std::any(n), [this, w, line](const std::any&) -> Error {
    if (!w.lock() || !node) return {};
    clog::Printf(clog::CL_VmSync, 7, false, line, Tag ? *Tag : 0, vmRound);
    const std::optional<types::Address> host = node->GetHost();
    if (!host) return Error::Text("no host");
    return registerVmRunner(*host, node->GetHostValidatePublicKey());
  });
}

Error Context::registerVmRunner(const types::Address& host, const VPublicKey& vpk) {
  msgRegisterVmRunner m;
  m.addr = host;
  m.vpkey = vpk;
  m.enterRound = vmRound;
  const types::VSecretKey sk = node ? node->GetHostValidateSecretKey() : types::VSecretKey{};
  auto sign = types::SignByValidationKey(&sk, m.SigningBytes());
  if (!sign.ok()) return sign.error();
  m.sign = *sign;
  // Set before sending, so a failed broadcast also counts as an announcement and is repeated only
  // after VmReannounceRounds.
  announcedRound = vmRound;
  return net->BroadcastToContractRunners(VMSG_REGISTER_VM_RUNNER, &m);
}

// Does nothing until a first announcement was made. Announced in round 30, the host repeats in 33,
// which moves announcedRound there, and then in 36.
void Context::reannounceIfLeftOut() {
  if (!announcedRound || !node) return;
  const std::optional<types::Address> host = node->GetHost();
  if (!host || vmCstate->committee.count(*host)) return;
  if (vmRound < *announcedRound + VmReannounceRounds) return;
  (void)registerVmRunner(*host, node->GetHostValidatePublicKey());
}

Error Context::onReceiveRegisterVmRunner(const network::Message& msg) {
  msgRegisterVmRunner m;
  types::BytesReader r(msg.Data.View());
  if (Error err = m.Unmarshal(r)) return err;
  const types::RoundNum margin = RegisterRoundMargin(roundInterval.Nanoseconds());
  // The first test keeps the unsigned subtraction from wrapping. With margin 1 in round 30, enter
  // rounds 29 and 30 pass, 28 and 31 fail.
  if (vmRound < m.enterRound || vmRound - m.enterRound > margin)
    return util::cerrors::Newf(util::cerrors::E_InvalidRound, "invalid round");
  if (!node) return {};
  // Only the candidate itself announces: its key as the node knows it must
  // be the announced one and must have signed the announcement.
  std::weak_ptr<int> w = life_;
  // The answer may come through the callback later, so the message is captured by value and the
  // engine's life checked again. An unknown key, a different key or a bad signature drops the
  // announcement without an error.
  return reqKeyAtVmRound(m.addr, vmRound, [this, w, m](const VPublicKey* key) -> Error {
    if (!w.lock() || !key || *key != m.vpkey) return {};
    if (!types::VerifyByValidationKey(key, m.SigningBytes(), &m.sign)) return {};
    (void)vmCstate->RegisterCandidate(m.enterRound, m.addr, m.vpkey);
    const std::optional<types::Address> host = node ? node->GetHost() : std::nullopt;
    if (!host) return {};
    return authorizeVmRunner(*host, node->GetHostValidateSecretKey(), m.addr, m.enterRound);
  });
}

Error Context::authorizeVmRunner(const types::Address& host, const types::VSecretKey& sk, const types::Address& addr,
                                 types::RoundNum round) {
  // A candidate that RegisterCandidate did not record gets no vote.
  auto it = vmCstate->candidates.find(addr);
  if (it == vmCstate->candidates.end()) return {};
  msgAuthorizeVmRunner m;
  m.sender = host;
  m.addr = addr;
  m.vpkey = it->second.runner.vpkey;
  m.enterRound = round;
  // The signature covers the runner record, not this message; foundHostCommittee signs the same
  // form for the host.
  auto sign = types::SignByValidationKey(&sk, vmledger::SerializeVmRunnerInfo(addr, m.vpkey));
  if (!sign.ok()) return sign.error();
  m.sign = *sign;
  // The broadcast also reaches this engine's own handler, which is where the host's own vote is
  // recorded.
  return net->BroadcastToContractRunners(VMSG_AUTHORIZE_VM_RUNNER, &m);
}

// Makes the host the first member locally, without a broadcast. Acts only on an empty committee,
// where a vote of weight 0 is enough to admit.
Error Context::foundHostCommittee() {
  if (!node) return {};
  const std::optional<types::Address> host = node->GetHost();
  if (!host || vmCstate->committee.count(*host) || !vmCstate->committee.empty()) return {};
  const VPublicKey pk = node->GetHostValidatePublicKey();
  if (Error err = vmCstate->RegisterCandidate(vmRound, *host, pk)) return err;
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  auto sign = types::SignByValidationKey(&sk, vmledger::SerializeVmRunnerInfo(*host, pk));
  if (!sign.ok()) return sign.error();
  // The host is both candidate and voter, and the current round serves as its enter round.
  return vmCstate->AddVoteToCandidate(vmRound, *host, pk, vmRound, *host, pk, *sign);
}

Error Context::onReceiveAuthorizeVmRunner(const network::Message& msg) {
  msgAuthorizeVmRunner m;
  types::BytesReader r(msg.Data.View());
  if (Error err = m.Unmarshal(r)) return err;
  // Votes still arrive after enough others have admitted the candidate; they are ignored, not
  // refused.
  if (vmCstate->committee.count(m.addr)) return {};
  // The voter's key comes from the committee or the node, never from the message. The host may
  // vote before it is a member, which lets the first runner in.
  VPublicKey voterKey{};
  auto member = vmCstate->committee.find(m.sender);
  const std::optional<types::Address> host = node ? node->GetHost() : std::nullopt;
  if (member != vmCstate->committee.end()) {
    voterKey = member->second.runner.vpkey;
  } else if (host && *host == m.sender) {
    voterKey = node->GetHostValidatePublicKey();
  } else {
    return Error::Text("sender is not in committee");
  }
  // The current round sets the voters' weight: a member that entered in round 0 weighs 30 in round
  // 30, one that entered in 30 weighs 0.
  return vmCstate->AddVoteToCandidate(vmRound, m.addr, m.vpkey, m.enterRound, m.sender, voterKey, m.sign);
}

}  // namespace qc::vmengine::evmengine::engine
