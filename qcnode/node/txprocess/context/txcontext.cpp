/*
 * Carries the steps that the proposals by kind share: checking the sender, finding the lead to
 * activate, and handing the built transaction on. A client's transaction goes through
 * subProposeSignedTx, which answers by callback with a hash to sign or with the result of
 * proposing; an activation goes through subProposeActivatedTx, which signs with the host's
 * validation key. Init must run first, because most steps use the node pointer without testing it.
 * Openings kept in openRequestedAccounts are taken up again by ClearOpenRequestedAccounts when a
 * round state arrives.
 */
#include "node/txprocess/context/txcontext.h"

#include <algorithm>
#include <cstring>

#include "ledger/directory/directory.h"
#include "ledger/ledger.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldglobalinfo.h"
#include "network/protocol/qrra.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/countedline.h"

namespace qc::node::txprocess::context {

namespace cerrors = util::cerrors;
namespace clog = util::clog;
using util::strfmt::Sprintf;

// Mixes the first eight bytes of the owner with the height, so that one owner's transactions
// spread out. At height 0 the second term is 0 and the owner's bytes stand alone. The cast to 32
// bits keeps a negative height from extending its sign: -1 counts as 0xFFFFFFFF.
size_t TxKeyHashFn::operator()(const types::TxKey& k) const noexcept {
  uint64_t h = 0;
  std::memcpy(&h, k.Owner.data(), sizeof(h));
  return static_cast<size_t>(h ^ (static_cast<uint64_t>(static_cast<uint32_t>(k.Height)) * 0x9E3779B97F4A7C15ULL));
}

// Addresses that agree in their first eight bytes collide; the map's equality test still tells
// them apart.
size_t AddressHashFn::operator()(const Address& a) const noexcept {
  uint64_t h = 0;
  std::memcpy(&h, a.data(), sizeof(h));
  return static_cast<size_t>(h);
}

// The books are emptied even when there is no facade; only the registration is skipped then.
void ProcessTxContext::Init(nodeview::INodeT* node) {
  node_ = node;
  m2a_.n = node;
  openRequestedAccounts.clear();
  revokeHistory.clear();
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return;
  // The handler holds a raw this, so it also takes a weak reference to life_ and returns without
  // touching the context once that has expired.
  std::weak_ptr<int> life = life_;
  net->SetQueryHandler(MSG_REQUEST_CREATE_TX, 10 * types::TimeSecond, 0, false, nullptr, &precheckMsgReqCreateTx,
                       [this, life](const network::ReplyKey& key, const network::PeerRef& peer,
                                    types::ByteView payload) -> Error {
                         if (life.expired()) return {};
                         return onReceiveRequestCreateTx(key, peer, payload);
                       });
}

std::optional<ledger::world::PowIdentifier> ProcessTxContext::makePowIdentifier(bool latest, RoundNum round) {
  ledger::world::WorldInfo* w = node_ ? node_->GetWorldInfo() : nullptr;
  if (!w) return std::nullopt;
  return w->MakePowIdentifier(latest, round);
}

Error ProcessTxContext::skipReply(const network::ReplyKey& key, Error err) {
  network::NetFacade* net = node_->GetNetFacade();
  if (!net) return err;
  return net->SkipReply(key, std::move(err));
}

// Without a facade the time passed on is 0, so the answer then depends on what the node makes of
// that.
bool ProcessTxContext::curRoundHasEnded() {
  network::NetFacade* net = node_->GetNetFacade();
  return node_->CalculateTimeStampFromNetworkTime(net ? net->GetNetworkTime() : 0).second >= types::MaxTimeStamp;
}

Error ProcessTxContext::noHostAccount(const Address& sender) {
  const Address host = node_->GetHost();
  if (host == Address{})
    return Error::Text("no host account: this node has none (start it with -createhost, or set one)");
  std::string text = Sprintf(
      "no host account: the host account %s of this node has no validation key in force yet (a genesis node's is "
      "from its first validated round state on, a joined node's once its host account is open)",
      host.EncodeToString());
  // The sender is mentioned only if it is neither the host nor held here, since otherwise the
  // host's key is the sole obstacle.
  if (sender != host && !node_->IsHoldingAccount(sender).first)
    text += Sprintf("; the sender %s is not held by this node either", sender.EncodeToString());
  return Error::Text(text);
}

bool ProposalRefusalLineDue(std::string_view what, std::string_view text) {
  // Being static, the counter is shared by all contexts of the process, and refusals in one can
  // hold back the line of another.
  static clog::CountedLines refusals(clog::CL_Node, 5);
  return refusals.Note(Sprintf("%s: %s", what, clog::ErrorKind(text)));
}

// The first failing check decides the error, and a missing host key comes before anything about
// the receiver. A null receiver skips the self and closed checks; holdingSender false lets an
// account not held here pass.
Error ProcessTxContext::checkProposeTxSender(const Address& sender, const Address* receiver, bool holdingSender,
                                             std::string_view logName) {
  if (!node_->IsHostValidateKeyNormal()) return noHostAccount(sender);
  if (receiver && *receiver == sender) return Error::Text("cannot send to self");
  if (receiver) {
    ledger::world::WorldGlobalInfo* g = node_->GetWorldGlobalInfo();
    if (g && g->IsClosedAccount(*receiver)) return Error::Text("cannot send to closed account");
  }
  if (Error err = node_->IsNodeBlockedSendTx()) {
    // Only the log line is limited; the caller gets the blocking error either way.
    if (!ProposalRefusalLineDue(Sprintf("%s blocked", logName), err.text())) return err;
    if (receiver)
      logf(clog::CL_Node, 5, "%s to %.2x blocked : %s\n", logName, *receiver, err.text());
    else
      logf(clog::CL_Node, 5, "%s blocked : %s\n", logName, err.text());
    return err;
  }
  if (holdingSender && !node_->IsHoldingAccount(sender).first)
    return Error::Text(Sprintf("cannot propose %s from non-holding node", logName));
  return {};
}

std::tuple<TxPtr, RoundNum, Error> ProcessTxContext::checkActivateTxRef(const Address& receiver,
                                                                        const Address& sender, TxHeight leadHeight,
                                                                        bool timeoutList, std::string_view) {
  if (Error err = node_->IsNodeBlockedSendTx()) return {nullptr, 0, err};
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {nullptr, 0, cerrors::New(cerrors::E_NoContext)};
  if (timeoutList) return l->GetTimeoutRefTx(sender, leadHeight, receiver, node_->GetRound());
  return l->GetRefTx(sender, leadHeight, receiver, node_->GetRound());
}

// Each path calls cb once and returns its result. A creation error wins over the general
// invalid-transaction one. With a signature the transaction is handed back even if ProposeTx
// fails, so a caller must look at the error and not at whether tx is set.
Error ProcessTxContext::subProposeSignedTx(const Address& addr, const TxPtr& tx,
                                           const types::HSMT::JumpLinkProof* jumpLinkProof, Error createErr,
                                           const FlexSignature* signature, const CreateTxCallback& cb) {
  if (createErr || !tx) return cb(nullptr, nullptr, createErr ? createErr : cerrors::New(cerrors::E_InvalidTx));
  if (signature) {
    Error err = node_->ProposeTx(addr, tx, jumpLinkProof, nullptr, 0);
    return cb(nullptr, tx, err);
  }
  auto h = types::calculateTxHash(*tx, false);
  if (!h.ok()) return cb(nullptr, nullptr, h.error());
  return cb(&*h, tx, {});
}

// Has no callback: errors go straight back to the caller. A transaction without a validation
// signature field is proposed as it is.
Error ProcessTxContext::subProposeActivatedTx(const Address& addr, const TxPtr& tx,
                                              const types::HSMT::JumpLinkProof* jumpLinkProof,
                                              const ledger::TxProofInfo* refProof, RoundNum refConfirmedRound,
                                              Error createErr) {
  if (createErr) return createErr;
  if (!tx) return cerrors::New(cerrors::E_InvalidTx);
  if (types::VSign* vs = tx->GetVSignature()) {
    auto h = types::calculateTxHash(*tx, false);
    if (!h.ok()) return h.error();
    auto sig = types::SignByValidationKey(node_->GetHostValidateSecretKey(), *h);
    if (!sig.ok()) return sig.error();
    *vs = *sig;
    // The hash was computed before the signature was written, so anything cached from then must go
    // before the transaction is proposed.
    tx->ClearHashCache();
  }
  return node_->ProposeTx(addr, tx, jumpLinkProof, refProof, refConfirmedRound);
}

void ProcessTxContext::ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs) {
  if (node_->IsInSync()) {
    std::weak_ptr<int> life = life_;
    // The callback runs after this call has returned, when the caller's round state may be gone,
    // so it keeps its own copy.
    auto copy = std::make_shared<ledger::roundstate::RoundState>(rs);
    node_->AddSyncCompleteCallback(Sprintf("ClearOpenReq%d", rs.Core.NextRound), [this, life, copy] {
      if (life.expired()) return;
      ClearOpenRequestedAccounts(*copy);
    });
    return;
  }
  if (rs.IsBlank()) return;
  if (openRequestedAccounts.empty()) return;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  const RoundNum next = rs.Core.NextRound;
  std::vector<Address> addrs;
  addrs.reserve(openRequestedAccounts.size());
  for (const auto& [a, tx] : openRequestedAccounts) addrs.push_back(a);
  // The map has no fixed order; sorting makes the proposals go out in address order.
  std::sort(addrs.begin(), addrs.end());
  std::vector<Address> opened;
  for (const Address& a : addrs) {
    const std::shared_ptr<types::TxOpenAccount> tx = openRequestedAccounts[a];
    bool known = l->HasAccountAtRound(a, next).has_value();
    // An account missing from the local ledger may still be known to the directory, which also
    // counts as opened.
    if (!known) {
      ledger::directory::DirectoryInfo* dir = node_->GetDirectory();
      if (dir) {
        auto [view, err] = dir->GetAccountDirectory(a, next, false, false);
        known = !err && view.keyInfo != nullptr;
      }
    }
    if (known) {
      opened.push_back(a);
      continue;
    }
    // Only openings of earlier rounds are repeated: with next at 61, one made in round 60 is
    // proposed again and one of round 61 waits.
    if (!tx || tx->Round >= next) continue;
    if (Error err = node_->ProposeTx(a, tx, nullptr, nullptr, 0)) {
      logf(clog::CL_LedgerSync, 1, "failed to re-propose OpenAccountTx for %.2x, err:%v\n", a, err.text());
    } else if (tx->KeyBind) {
      node_->SetKeyBindInfo(a, *tx->KeyBind);
    }
  }
  // Entries are removed after the walk, and only for opened accounts; the rest stay for the next
  // round state, including those whose proposal just failed.
  for (const Address& a : opened) openRequestedAccounts.erase(a);
}

}  // namespace qc::node::txprocess::context
