// Accounts sync of the engine's catch-up (sync element 4): the member sends
// a histogram of its accounts at the goal round, one other member answers
// with the difference to its own accounts, and the member applies it.
//
// VM message 633, a fast-track query answered by the first member that
// offers. Request: sender's validation key (33), the goal round state's
// Hash (32, the accounts root to reach), the goal's NextRound (u32). Detail
// (to the selected member only): the requester's AccountsHistogram. Reply,
// in wire order: the AccountsHistogramDiff without its kept jump links, the
// answering ledger's latest executed reference (address 24, height i32,
// link 8), the answering engine's receive list (TxList), and then, only when
// there are any, the diff's kept jump links (the diff's own trailing part,
// which ends the record: inside it, the diff could not tell its jump links
// from the fields that follow).
//
// The received difference, the latest executed reference and the receive
// list are taken only together and only when the accounts then match the
// goal: the difference and the reference are one journalled step of the VM
// ledger, kept only when InspectSyncedAccounts passes for the goal round, and
// the receive list is merged only after that step was kept. A reply that
// does not apply, or applies to other accounts than the goal's, leaves the
// ledger, the reference and the receive list as they were.
//
// bindAccountsSync installs the element operation in the sync context and
// binds the 633 handler (40-s expiry) on the engine's VM message layer.
// Everything runs on the node's processing thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/message.h"
#include "util/chunklist/chunklist.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"
#include "vmengine/evmengine/sync/vmsyncprotocol.h"
#include "vmengine/vmengine.h"

namespace qc::vmengine::evmengine::sync {

inline constexpr int64_t VmAccountsSyncExpire = 40'000'000'000;
inline constexpr size_t msgRequestAccountsSyncSize = 33 + 32 + 4;

struct msgRequestAccountsSync final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Digest hash{};
  types::RoundNum hashRound = 0;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgRequestAccountsSyncDetail final : network::IMarshal {
  vmledger::AccountsHistogram info;
  Error Marshal(types::Writer& w) const override { return info.Write(w); }
  Error Unmarshal(types::ByteReader& r) { return info.Read(r); }
};

struct msgReplyAccountsSync final : network::IMarshal {
  vmledger::AccountsHistogramDiff info;
  TxList recvTx;
  types::RefTxInfo latestExecutedTxLink;
  Error Marshal(types::Writer& w) const override;
  // Starts from an empty transaction map.
  Error Unmarshal(types::ByteReader& r);
};

struct VmAccountsSyncDoneResult {
  std::vector<types::Address> TxCancelAddrs;
  std::map<types::Address, std::vector<vmledger::VmTxPtr>> TxCancelEvents;
  std::map<types::Address, util::chunklist::ChunkList<types::TxHeight>> NewAccountHeights;
  bool ResyncNeeded = false;
  Error Err;
};

// "<msg> (<cause text>)" with the cause's number.
Error AccountSyncFailedError(const Error& cause, const std::string& msg);

inline const char* const AccountsSyncVerifyFailed = "hash verification failed after account sync is complete";

class VmAccountsSync final : public std::enable_shared_from_this<VmAccountsSync> {
 public:
  using SyncDoneFn = std::function<void(VmAccountsSyncDoneResult)>;
  VmAccountsSync(engine::Context* ct, VmEngineSyncContext* sc) : ct_(ct), sc_(sc) {}

  // The element operation of element 4.
  Error requestAccountsSync();
  Error RequestAccountsSync(const vmledger::VmRoundStatePtr& goal, SyncDoneFn syncDone, std::function<void()> syncExpire);
  // The query handler of 633.
  Error onReceiveRequestAccountsSync(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView m);
  // Applies a received reply against the histogram sent for round r.
  VmAccountsSyncDoneResult applyReply(types::RoundNum r, const vmledger::AccountsHistogram& sent,
                                      const msgReplyAccountsSync& reply);

  // Consecutive expiries, shared with the chain and consensus-state requests.
  int& ledgerSyncExpireCount() { return sc_->ledgerSyncExpireCount; }

 private:
  engine::Context* ct_;
  VmEngineSyncContext* sc_;
};

// Installs element 4 in `sc` and binds 633 on the engine's message layer.
std::shared_ptr<VmAccountsSync> bindAccountsSync(engine::Context& ct, VmEngineSyncContext& sc);

}  // namespace qc::vmengine::evmengine::sync
