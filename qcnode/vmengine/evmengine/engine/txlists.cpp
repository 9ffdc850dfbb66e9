/*
 * Builds, sends and checks the signed transaction lists that the engines running a contract
 * exchange: confirmed, unconfirmed, revoked and proposed. Each message type pairs Marshal with an
 * Unmarshal that reads the same field order, and its SigningBytes must give identical bytes on
 * sender and receiver. The Put methods of Context fill a message, sign it with the host's
 * validation key and broadcast it. The receive handlers parse the payload first and then run their
 * checks; where a signature is verified, that happens in a callback given the sender's key.
 * Accepted confirmed lists merge into recvTxList, and executedTxList keeps references already
 * handled from entering again.
 */
#include <algorithm>

#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/vmtypes/vmtx.h"

namespace qc::vmengine::evmengine::engine {

namespace clog = util::clog;
namespace strfmt = util::strfmt;

namespace {

// Smallest written entry of a proposal: the has-proof byte and a record of
// at least one byte.
constexpr int64_t tlProposeEntryMinSize = 2;

}  // namespace

// For each account, writes the address and then the sign key of each of its transactions. Two
// accounts with three transactions in total give 2 * 24 + 3 * 8 = 72 bytes. Signer and verifier
// each rebuild these bytes from their own TxList, so the visiting order must not differ between
// nodes.
Result<Bytes> txListSigningBytes(const TxList& list) {
  types::Buffer b;
  Error err = list.Enum(true, [&](const types::Address& addr, const std::vector<types::TxPtr>& txs) -> Error {
    if (Error e = b.Write(ByteView(addr))) return e;
    for (const auto& tx : txs) {
      if (!tx) return types::ErrNilValue("TxData");
      auto key = types::GetTxSignKey(*tx);
      if (!key.ok()) return key.error();
      if (Error e = b.Write(ByteView(*key))) return e;
    }
    return Error{};
  });
  // A null transaction or a failed key ends the enumeration and surfaces here, so a partly filled
  // buffer is never signed.
  if (err) return err;
  return b.Take();
}

// ---------------------------------------------------------------- 601

Error msgPutRecvTxList::Marshal(types::Writer& w) const {
  // The round goes first as four bytes, high byte first: 0x01020304 is written as 1, 2, 3, 4. The
  // sender goes last because Unmarshal accepts a payload that ends before it.
  if (Error err = types::BinaryWrites(w, recvRound)) return err;
  if (Error err = w.Write(ByteView(sign))) return err;
  if (Error err = recvTxs.Write(w)) return err;
  return w.Write(ByteView(sender));
}

Error msgPutRecvTxList::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, recvRound)) return err;
  if (Error err = types::ReadFull(r, sign)) return err;
  if (Error err = recvTxs.Read(r)) return err;
  // Cleared first so that a reused message can't keep an earlier sender. With fewer than 24 bytes
  // left it stays all zero, which checkListSender later refuses with "no sender".
  sender = types::Address{};
  if (r.Len() >= static_cast<int64_t>(types::AddressSize))
    if (Error err = types::ReadFull(r, sender)) return err;
  return {};
}

Result<Bytes> msgPutRecvTxList::SigningBytes() const {
  auto body = txListSigningBytes(recvTxs);
  if (!body.ok()) return body.error();
  // Four bytes for the round plus the list: a 72-byte list body gives 76 signed bytes. Because the
  // round is signed, the receiver can rely on it when choosing the key round.
  types::Buffer b(4 + body->size());
  (void)types::BinaryWrites(b, recvRound);
  (void)b.Write(*body);
  return b.Take();
}

// ---------------------------------------------------------------- 602

Error msgPutUnconfirmedTxList::Marshal(types::Writer& w) const {
  if (Error err = recvTxs.Write(w)) return err;
  if (Error err = w.Write(ByteView(sender))) return err;
  return w.Write(ByteView(sign));
}

Error msgPutUnconfirmedTxList::Unmarshal(types::ByteReader& r) {
  // Unlike the 601 form, the sender is not optional here: a payload that ends before the sender or
  // the signature is an error.
  if (Error err = recvTxs.Read(r)) return err;
  if (Error err = types::ReadFull(r, sender)) return err;
  return types::ReadFull(r, sign);
}

Result<Bytes> msgPutUnconfirmedTxList::SigningBytes() const {
  auto body = txListSigningBytes(recvTxs);
  if (!body.ok()) return body.error();
  // The sender is part of the signed bytes, so it must be set before signing, and changing it
  // afterwards breaks the signature. It also means a successful result is never empty.
  Bytes out = std::move(*body);
  out.insert(out.end(), sender.begin(), sender.end());
  return out;
}

// ---------------------------------------------------------------- 603

Error msgPutRevokeTxList::Marshal(types::Writer& w) const {
  if (Error err = Txs.Write(w)) return err;
  // The unsigned form is the bare list. No flag is written; the reader tells the two forms apart
  // by the bytes that remain.
  if (!signedList) return {};
  if (Error err = w.Write(ByteView(sender))) return err;
  return w.Write(ByteView(sign));
}

Error msgPutRevokeTxList::Unmarshal(types::ByteReader& r) {
  if (Error err = Txs.Read(r)) return err;
  // Reset all three so that a reused message holds nothing from an earlier signed list when this
  // one turns out to be unsigned.
  signedList = false;
  sender = types::Address{};
  sign = VSign{};
  // Address and signature take 24 + 64 = 88 bytes. With 87 left the list counts as unsigned and
  // the read still succeeds; with 88 both fields are read.
  if (r.Len() < static_cast<int64_t>(types::AddressSize + sign.size())) return {};
  if (Error err = types::ReadFull(r, sender)) return err;
  if (Error err = types::ReadFull(r, sign)) return err;
  // Set only once both fields are in, so a true flag means sender and sign were read from this
  // payload.
  signedList = true;
  return {};
}

// The whole written list (a revoke's own signature is not checked here, so
// its fields must be covered), set apart from the 602 form by a tag.
Result<Bytes> msgPutRevokeTxList::SigningBytes() const {
  static constexpr std::string_view tag = "RevokeTxList";
  types::Buffer b;
  if (Error err = b.Write(ByteView(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()))) return err;
  if (Error err = Txs.Write(b)) return err;
  if (Error err = b.Write(ByteView(sender))) return err;
  return b.Take();
}

// ---------------------------------------------------------------- 604

Error msgProposeVmTxList::Marshal(types::Writer& w) const {
  // The count is written as 16 bits: 65535 entries fit, while 65536 would wrap to 0 and the reader
  // would miss them all.
  if (txs.size() > 0xFFFF) return Error::Text("too many transactions to propose");
  if (Error err = w.Write(ByteView(ca))) return err;
  if (Error err = w.Write(ByteView(sender))) return err;
  if (Error err = w.Write(ByteView(sign))) return err;
  if (Error err = types::BinaryWrites(w, static_cast<uint16_t>(txs.size()))) return err;
  for (const auto& e : txs) {
    // An error at this point leaves the header and earlier entries already in w, so the caller
    // must drop what was written.
    if (!e.tx) return types::ErrNilValue("VmTxData");
    const uint8_t has = e.jumpLinkProof ? 1 : 0;
    if (Error err = types::BinaryWrites(w, has)) return err;
    if (e.jumpLinkProof)
      if (Error err = e.jumpLinkProof->Write(w)) return err;
    if (Error err = vmtypes::WriteVmTx(*e.tx, w)) return err;
  }
  return {};
}

Error msgProposeVmTxList::Unmarshal(types::ByteReader& r) {
  uint16_t n = 0;
  if (Error err = types::ReadFull(r, ca)) return err;
  if (Error err = types::ReadFull(r, sender)) return err;
  if (Error err = types::ReadFull(r, sign)) return err;
  if (Error err = types::BinaryReads(r, n)) return err;
  // Refuses an impossible count before the loop starts: 3 entries need at least 6 bytes, so a
  // remainder of 5 fails at once. A count of 0 passes and gives an empty list.
  if (static_cast<int64_t>(n) * tlProposeEntryMinSize > r.Len())
    return types::ErrReadOverflow(static_cast<uint64_t>(n) * tlProposeEntryMinSize, r.Len());
  txs.clear();
  for (uint16_t i = 0; i < n; ++i) {
    vmTxInfoToPropose e;
    uint8_t has = 0;
    if (Error err = types::BinaryReads(r, has)) return err;
    // Only 0 and 1 are accepted, which leaves one written form for each of the two cases.
    if (has > 1) return Error::Text("invalid proof flag");
    if (has) {
      types::HSMT::JumpLinkProof p;
      if (Error err = p.Read(r)) return err;
      e.jumpLinkProof = std::move(p);
    }
    auto [tx, err] = vmtypes::ReadVmTx(r);
    if (err) return err;
    // Rejecting a null record here lets onReceiveProposeContractTxList dereference e.tx without a
    // check of its own.
    if (!tx) return Error::Text("invalid vm tx");
    e.tx = std::move(tx);
    txs.push_back(std::move(e));
  }
  return {};
}

Bytes msgProposeVmTxList::SigningBytes() const {
  // Two 24-byte addresses, then 8 bytes per record, so two records give 48 + 16 = 64 bytes.
  // Records are covered by the first 8 bytes of their link hash, in list order, so reordering them
  // changes the signed bytes.
  types::Buffer b(48 + 8 * txs.size());
  (void)b.Write(ByteView(ca));
  (void)b.Write(ByteView(sender));
  for (const auto& e : txs) {
    if (!e.tx) continue;
    const types::Digest h = vmtypes::CalculateVmTxLinkHash(e.tx);
    (void)b.Write(ByteView(h).first(8));
  }
  return b.Take();
}

// ---------------------------------------------------------------- sending

void Context::PutContractTxList(types::RoundNum confirmedRound, TxList txList) {
  // Without a node there is no key to sign with, so nothing is sent. The broadcast also comes back
  // to this engine, which takes the list through the same checked path as the other runners.
  if (txList.Empty() || !node) return;
  msgPutRecvTxList msg;
  msg.recvTxs = std::move(txList);
  msg.recvRound = confirmedRound;
  if (auto host = node->GetHost()) msg.sender = *host;
  auto sb = msg.SigningBytes();
  if (!sb.ok()) return;
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  auto sig = types::SignByValidationKey(&sk, *sb);
  if (!sig.ok()) return;
  msg.sign = *sig;
  (void)net->BroadcastToContractRunners(VMSG_PUT_RECVTXLIST, &msg);
}

void Context::PutUnconfirmedContractTxList(TxList txList) {
  if (txList.Empty() || !node) return;
  msgPutUnconfirmedTxList msg;
  msg.recvTxs = std::move(txList);
  // Must come before SigningBytes, which includes the sender for this message.
  if (auto host = node->GetHost()) msg.sender = *host;
  auto sb = msg.SigningBytes();
  if (!sb.ok() || sb->empty()) {
    util::assert::Should(false, "putRecvUnconfirmedTxList : no signing bytes");
    return;
  }
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  auto sig = types::SignByValidationKey(&sk, *sb);
  if (!sig.ok()) return;
  msg.sign = *sig;
  (void)net->BroadcastToContractRunners(VMSG_PUT_RECVUNCONFIRMEDTXLIST, &msg);
}

void Context::PutRevokeTxList(TxList txList) {
  if (txList.Empty()) return;
  msgPutRevokeTxList msg;
  msg.Txs = std::move(txList);
  // Signing is optional for revokes: without a node, or when signing fails, the list still goes
  // out in its unsigned form.
  if (node) {
    if (auto host = node->GetHost()) msg.sender = *host;
    auto sb = msg.SigningBytes();
    const types::VSecretKey sk = node->GetHostValidateSecretKey();
    if (sb.ok())
      if (auto sig = types::SignByValidationKey(&sk, *sb); sig.ok()) {
        // The signature and the flag are set together, since Marshal writes sender and sign only
        // when signedList is true.
        msg.sign = *sig;
        msg.signedList = true;
      }
  }
  (void)net->BroadcastToContractRunners(VMSG_PUT_RECVREVOKETXLIST, &msg);
}

// Local entry that skips broadcast and signature. An outer exVmeContext takes the list if there is
// one; otherwise it is merged without the isExecutableTx filter, and recvTxRound stays as it was.
Error Context::PutTransactionToRecvList(TxList txList) {
  if (txList.Empty()) return {};
  if (exVmeContext) return exVmeContext->PutTransactionToRecvList(txList);
  return recvTxList.Merge(txList, nullptr);
}

// ---------------------------------------------------------------- receiving

bool Context::isExecutableTx(const types::Address& owner, const types::TxPtr& tx) {
  // Filter for merging received lists. With heights 1, 2 and 3 from one owner and the reference of
  // height 2 in executedTxList, only 1 and 3 enter. A transaction whose reference can't be built
  // is dropped too.
  if (!tx) return false;
  auto ref = types::MakeRefTxInfo(owner, *tx);
  if (!ref.ok()) return false;
  return executedTxList.find(*ref) == executedTxList.end() && !isOpenedContractTx(*tx);
}

bool Context::isOpenedContractTx(const types::TxData& tx) const {
  // The cast is null for every other kind of transaction, so only a contract creation whose target
  // already has an account in the ledger counts as opened.
  const auto* open = dynamic_cast<const types::TxCreateContract*>(&tx);
  return open && vmLedger && vmLedger->getRawAccount(open->Target) != nullptr;
}

bool Context::IsCommitteeMember(const types::Address& addr, types::RoundNum round) const {
  // Uses find because indexing the map would add the address as a member.
  auto it = vmCstate->committee.find(addr);
  return it != vmCstate->committee.end() && it->second.isValidAt(round);
}

bool Context::IsContractRunnerNode(const types::Address& addr, types::RoundNum round) const {
  if (IsCommitteeMember(addr, round)) return true;
  // Candidates count whatever the round; only committee membership is tied to it.
  return vmCstate->candidates.count(addr) != 0;
}

Error Context::onReceivePutRecvTxList(const network::Message& m) {
  if (exVmeContext) {
    auto [goOn, err] = exVmeContext->OnReceivePutRecvTxList(m);
    // When the outer context says not to go on, its result is final, and that may be success with
    // nothing merged here.
    if (!goOn) return err;
  }
  return verifyPutRecvTxList(m, [this](const msgPutRecvTxList& msg) {
    putRecvTxListChecked(msg);
    return Error{};
  });
}

// Checks the sender before asking for its key, and calls onVerified only after the signature
// holds. Both lookups use the same capped round: with validated round 3, a list of round 4 is
// checked at 3 and a list of round 2 at 2.
Error Context::verifyPutRecvTxList(const network::Message& m,
                                   std::function<Error(const msgPutRecvTxList&)> onVerified) {
  auto msg = std::make_shared<msgPutRecvTxList>();
  types::BytesReader r(m.Data.View());
  if (Error err = msg->Unmarshal(r)) return err;
  // Only a runner of this engine that signed the list with its validation
  // key may fill the receive lists every runner executes.
  if (Error err = checkListSender(msg->sender, keyRoundAt(msg->recvRound))) return err;
  if (!node) return Error::Text("no node");
  // The callback runs onVerified, which uses the engine through a raw this. The weak pointer lets
  // it stop first if the engine is gone by then.
  std::weak_ptr<int> w = life_;
  // The key is asked for at the native round the list was confirmed in (the
  // signed recvRound), capped at the latest round this node validated: the
  // node proves keys only at its validated native rounds, which the engine's
  // VM round, three per native round, is not.
  return node->ReqAccountValidateKey(msg->sender, keyRoundAt(msg->recvRound),
                                     [w, msg, onVerified = std::move(onVerified)](const VPublicKey* pk) -> Error {
    if (!w.lock()) return Error::Text("engine gone");
    if (!pk) return Error::Text("sender key not found");
    auto sb = msg->SigningBytes();
    if (!sb.ok()) return sb.error();
    if (!types::VerifyByValidationKey(pk, *sb, &msg->sign)) return Error::Text("signature verification failed");
    return onVerified(*msg);
  });
}

void Context::putRecvTxListChecked(const msgPutRecvTxList& msg) {
  (void)recvTxList.Merge(msg.recvTxs,
                         [this](const types::Address& owner, const types::TxPtr& tx) { return isExecutableTx(owner, tx); });
  // Takes the round of the latest accepted list, not the highest: round 7 followed by round 5
  // leaves 5. It is set even if the filter dropped every transaction.
  recvTxRound = msg.recvRound;
}

Error Context::checkListSender(const types::Address& sender, types::RoundNum keyRound) const {
  if (sender == types::Address{}) return Error::Text("no sender");
  const std::optional<types::Address> host = node ? node->GetHost() : std::nullopt;
  // The host's own lists come back through the broadcast and pass without the runner check; their
  // signature is still verified afterwards.
  if (host && *host == sender) return {};
  // The runner's stake lock is checked at the same native round as its key.
  if (!(node && node->IsValidVmRunnerHost(sender, keyRound))) return Error::Text("sender is not a vm runner");
  return {};
}

Error Context::checkUnconfirmedListSender(const types::Address& sender) const {
  // Needed before GetRound is called on the node in the next step.
  if (!node) return Error::Text("no node");
  return checkListSender(sender, keyRoundAt(node->GetRound()));
}

Error Context::onReceivePutUnconfirmedTxList(const network::Message& m) {
  if (exVmeContext) {
    auto [goOn, err] = exVmeContext->OnReceivePutUnconfirmedTxList(m);
    if (!goOn) return err;
  }
  // Shared so that the callback keeps the message alive. The callback touches no engine member, so
  // it needs no life_ check, unlike verifyPutRecvTxList.
  auto msg = std::make_shared<msgPutUnconfirmedTxList>();
  types::BytesReader r(m.Data.View());
  if (Error err = msg->Unmarshal(r)) return err;
  if (Error err = checkUnconfirmedListSender(msg->sender)) return err;
  // An unconfirmed list carries no round: the key is the one proven at the
  // latest native round this node validated (never the VM round).
  return node->ReqAccountValidateKey(msg->sender, keyRoundAt(node->GetRound()), [msg](const VPublicKey* pk) -> Error {
    if (!pk) return Error::Text("sender key not found");
    auto sb = msg->SigningBytes();
    if (!sb.ok()) return sb.error();
    if (!types::VerifyByValidationKey(pk, *sb, &msg->sign)) return Error::Text("signature verification failed");
    return Error{};
  });
}

Error Context::onReceiveRevokeTxList(const network::Message& m) {
  if (exVmeContext) {
    auto [goOn, err] = exVmeContext->OnReceiveRevokeTxList(m);
    if (!goOn) return err;
  }
  msgPutRevokeTxList msg;
  types::BytesReader r(m.Data.View());
  if (Error err = msg.Unmarshal(r)) return err;
  std::string text;
  Error err = msg.Txs.Enum(false, [&](const types::Address& owner, const std::vector<types::TxPtr>& txs) -> Error {
    for (const auto& tx : txs) {
      // The kind is decided by the object's class, not by its Type field. One transaction of
      // another kind refuses the whole list, and since the text is logged only after the loop,
      // nothing is logged for it.
      auto* rv = dynamic_cast<const types::TxRevoke*>(tx.get());
      if (!rv) return Error::Text(strfmt::Sprintf("not a revoke transaction : %s", types::GetTxTypeString(tx.get())));
      text += strfmt::Sprintf("\n%.4x\t%s\th%d\tr%d\trefH%d", ByteView(owner), types::GetTxTypeString(tx.get()),
                              tx->Height, tx->Round, rv->RefLink.RefIndex);
    }
    return Error{};
  });
  if (err) return err;
  clog::Printf(clog::CL_Contract, 1, false, "N%02d onReceiveRevokeTxList >>>>> %s\n", Tag ? *Tag : 0, text);
  return {};
}

Error Context::proposeContractTx(const types::Address& ca, const vmledger::VmTxPtr& tx,
                                 std::optional<types::HSMT::JumpLinkProof> proof) {
  // The ledger comes first: a record it refuses with an error is never queued for proposal. The
  // pushed flag is not consulted, so a record accepted without being newly pushed is still queued
  // when the switch is on.
  auto [pushed, err] = vmLedger->PushVmAccountTx(ca, tx);
  (void)pushed;
  if (err) return err;
  if (types::TF_PROPOSE_VME_TX) vmTxListToPropose[ca].push_back(vmTxInfoToPropose{tx, std::move(proof)});
  return {};
}

Error Context::onReceiveProposeContractTxList(const network::Message& m) {
  auto msg = std::make_shared<msgProposeVmTxList>();
  types::BytesReader r(m.Data.View());
  if (Error err = msg->Unmarshal(r)) return err;
  const std::optional<types::Address> host = node ? node->GetHost() : std::nullopt;
  // The node's own proposal is ignored without an error, before any committee or signature check.
  if (host && *host == msg->sender) return {};
  if (!IsCommitteeMember(msg->sender, vmRound)) return Error::Text("sender is not a committee member");
  // Every record that carries a jump link must come with a proof of it.
  for (const auto& e : msg->txs) {
    // A missing or wrong proof refuses the whole proposal before any record reaches the ledger.
    const bool hasJump = e.tx->GetBaseInfo().GetJumpLink() != nullptr;
    if (hasJump && (!e.jumpLinkProof || !vmledger::VmTxChain::VerifyObjJumpLink(e.tx, &*e.jumpLinkProof)))
      return Error::Text("invalid jump-link proof");
  }
  if (!node) return Error::Text("no node");
  std::weak_ptr<int> w = life_;
  return node->ReqAccountValidateKey(msg->sender, vmRound, [this, w, msg](const VPublicKey* pk) -> Error {
    if (!w.lock()) return Error::Text("engine gone");
    if (!pk) return Error::Text("no sender key");
    if (!types::VerifyByValidationKey(pk, msg->SigningBytes(), &msg->sign)) return Error::Text("invalid signature");
    for (const auto& e : msg->txs) {
      // Records are pushed in list order because a later one may build on an earlier one. An error
      // stops the loop, but records before it stay pushed and marked.
      auto [pushed, err] = vmLedger->PushVmAccountTx(msg->ca, e.tx);
      (void)pushed;
      if (err) return err;
      const types::VmTxState& core = e.tx->GetCore();
      contractLog(msg->ca, strfmt::Sprintf("Receive ActivateContractTx : Addr[%.4X] TxKey[%.4X] TxHeight(%d)",
                                           ByteView(core.RefLink.RefAddr), ByteView(core.RefLink.RefLink),
                                           core.RefLink.RefIndex));
      // Reached even when pushed is false without an error, as for a record that meets a locked
      // one at its height. The mark makes isExecutableTx drop the referenced transaction from
      // later lists; the stored value is the record's timeout limit.
      executedTxList[core.RefLink] = core.RefTimeoutLimit;
    }
    return Error{};
  });
}

}  // namespace qc::vmengine::evmengine::engine
