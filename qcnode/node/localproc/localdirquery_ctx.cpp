// The account directory queries as methods of the local context: the
// context's node, ledger and world view as the queries see them.
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/localproc/localproc.h"

namespace qc::node::localproc {

namespace {

// The local context's node as the directory queries see it. The context
// owns it and outlives it.
class localDirQueryNode final : public dir::IDirQueryNode {
 public:
  // Keeps only the context pointer and reads c_->node anew on each call, so a node set by a later
  // Init is followed without rebuilding this object. The methods below use c_->node unchecked: a
  // query must not start before Init has set it.
  explicit localDirQueryNode(LocalContext* c) : c_(c) {}

  // A fresh view each time: the view holds the ledger only while a request
  // runs, and callbacks keep no more than its weak owner.
  dir::DirLedgerPtr GetLocalDirLedger() override { return dir::MakeDirLedger(c_->node->GetLocalLedger()); }
  ShardNum GetLocalShard() override { return c_->node->GetLocalShard(); }
  RoundNum GetRound() override { return c_->node->GetRound(); }
  network::NetFacade* GetNetFacade() override { return c_->node->GetNetFacade(); }
  std::optional<Address> GetHost() override { return c_->node->GetHost(); }
  types::VPublicKey GetHostValidatePublicKey() override { return c_->node->GetHostValidatePublicKey(); }
  bool IsAccountsBlocked() override { return c_->node->IsBlockedSyncReply(network::protocol::SeAccounts.v); }
  bool IsDirectoryBlocked() override { return c_->node->IsBlockedSyncReply(network::protocol::SeDirectory.v); }
  bool IsHeldAccount(const Address& addr) override {
    // A node without a held-account chain counts as holding no account.
    ledger::HoldTxChain* h = c_->node->GetHoldTxChain();
    return h && h->Holds(addr);
  }
  ShardNum GetTotalShardCount() override {
    ledger::world::WorldInfo* w = c_->node->GetWorldInfo();
    // Without a world view the count is 1, so the queries see a single shard instead of a count of
    // zero.
    return w ? w->GetTotalShardCount() : 1;
  }
  bool HasShardInfo(ShardNum shard) override {
    ledger::world::WorldInfo* w = c_->node->GetWorldInfo();
    // False has two causes: there is no world view at all, or the view has no entry for this
    // shard.
    return w && w->GetShardInfo(shard) != nullptr;
  }
  RoundNum GetShardBaseRound(ShardNum shard) override {
    ledger::world::WorldInfo* w = c_->node->GetWorldInfo();
    // Round 0 stands in for the base round while there is no world view.
    return w ? dir::DirShardBaseRound(*w, shard) : 0;
  }
  std::optional<dir::DirRoundState> LatestValidatedRoundState(ShardNum shard) override {
    ledger::world::WorldInfo* w = c_->node->GetWorldInfo();
    // An empty result covers both a missing world view and a lookup that finds nothing, so the
    // queries can't tell the two apart.
    return w ? dir::DirLatestValidatedRoundState(*w, shard) : std::nullopt;
  }
  std::optional<dir::DirRoundState> SearchValidatedRoundState(ShardNum shard, RoundNum round) override {
    ledger::world::WorldInfo* w = c_->node->GetWorldInfo();
    return w ? dir::DirSearchValidatedRoundState(*w, shard, round) : std::nullopt;
  }
  Error SkipReply(const ReplyKey& key, Error err) override { return c_->skipReply(key, std::move(err)); }
  void Print(util::clog::Bits category, unsigned level, const std::string& line) override {
    // The line goes in as an argument of "%s" and not as the format itself, so a percent sign
    // inside it is printed as it stands.
    c_->print(category, level, "%s", line);
  }

 private:
  LocalContext* c_;
};

// Returned by the request methods below while node is null. They return before any query starts,
// so neither of the caller's callbacks is run and the returned error is the sole signal.
Error dqNotInitialised() { return Error::Text("local context not initialised"); }

}  // namespace

// Built on first use and then kept, so later calls share one DirQueries and whatever state it
// holds. The node view is made first because DirQueries gets its bare pointer; dirNode_ must
// therefore stay in place as long as dirQueries_ is in use.
dir::DirQueries& LocalContext::dirQueries() {
  if (!dirQueries_) {
    dirNode_ = std::make_unique<localDirQueryNode>(this);
    dirQueries_ = std::make_unique<dir::DirQueries>(dirNode_.get());
  }
  return *dirQueries_;
}

Error LocalContext::RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                               network::protocol::FnOnWorkingShard onReturn,
                                               network::protocol::FnOnWorkingShardExpire onExpire) {
  // The check has to come before dirQueries(), whose node view dereferences c_->node without
  // looking. The other request methods follow the same pattern.
  if (!node) return dqNotInitialised();
  return dirQueries().RequestAccountWorkingShard(addr, round, includeLedger, std::move(onReturn), std::move(onExpire));
}

Error LocalContext::RequestAccountKeyInfo(const Address& addr, RoundNum round, bool includeLedger, dir::FnOnKeyInfo onReturn,
                                          dir::FnOnDirExpire onExpire) {
  if (!node) return dqNotInitialised();
  return dirQueries().RequestAccountKeyInfo(addr, round, includeLedger, std::move(onReturn), std::move(onExpire));
}

Error LocalContext::RequestAccountValidationKey(const Address& addr, RoundNum round, dir::FnOnValidationKey onReturn,
                                                dir::FnOnDirExpire onExpire) {
  if (!node) return dqNotInitialised();
  return dirQueries().RequestAccountValidationKey(addr, round, std::move(onReturn), std::move(onExpire));
}

Error LocalContext::RequestAccountAddress(const types::KeyAddress& kaddr, bool includeLedger,
                                          dir::FnOnAccountAddress onReturn, dir::FnOnDirExpire onExpire) {
  if (!node) return dqNotInitialised();
  return dirQueries().RequestAccountAddress(kaddr, includeLedger, std::move(onReturn), std::move(onExpire));
}

Error LocalContext::RequestAccountExistence(const types::KeyAddress& kaddr, bool includeLedger,
                                            dir::FnOnAccountExistence onReturn, dir::FnOnDirExpire onExpire) {
  if (!node) return dqNotInitialised();
  return dirQueries().RequestAccountExistence(kaddr, includeLedger, std::move(onReturn), std::move(onExpire));
}

Error LocalContext::RequestAccountDirectory(const Address& addr, RoundNum round, dir::FnOnAccountDirectory onReturn,
                                            dir::FnOnDirExpire onExpire) {
  if (!node) return dqNotInitialised();
  return dirQueries().RequestAccountDirectory(addr, round, std::move(onReturn), std::move(onExpire));
}

// Answered by the consensus object csc, not by the directory queries, and so without the node
// check used around it.
bool LocalContext::VerifyProposerQualification(const Address& addr, const types::VPublicKey& vpkey, RoundNum round,
                                               ByteView proofData) {
  return csc.VerifyProposerQualification(addr, vpkey, round, proofData);
}

std::pair<bool, bool> LocalContext::checkDirectoryProof(const Address& addr, RoundNum checkRound,
                                                        const ledger::directory::ShardRoundPair* workingShard,
                                                        const AccountDirKeyInfo& keyInfo, RoundNum disableRound,
                                                        const types::MerkleProof* proof) {
  // The first flag means verified and the second still pending, for example {false, true} while
  // the round state that carries the directory hash has not arrived. Without a node the answer is
  // neither, so a caller doesn't wait for a proof that can't be checked.
  if (!node) return {false, false};
  return dirQueries().checkDirectoryProof(addr, checkRound, workingShard, keyInfo, disableRound, proof);
}

// Has no node check of its own: Init registers this handler only after node is set. The same holds
// for the existence handler below.
Error LocalContext::onReceiveRequestAccountDirectory(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  return dirQueries().onReceiveRequestAccountDirectory(key, peer, payload);
}

Error LocalContext::onReceiveRequestAccountExistence(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  return dirQueries().onReceiveRequestAccountExistence(key, peer, payload);
}

}  // namespace qc::node::localproc
