// The directory queries' view of a shard ledger.
#include <utility>

#include "ledger/ledger.h"
#include "node/localproc/dir/localdirquery.h"

namespace qc::node::localproc::dir {

namespace {

// Adapts a shard ledger to the interface of the directory queries by forwarding each call and
// reshaping the results, so that absence becomes an empty optional; it shares ownership, so the
// ledger lives at least as long as the view.
class ledgerDirView final : public IDirLedger {
 public:
  explicit ledgerDirView(std::shared_ptr<ledger::Ledger> l) : l_(std::move(l)) {}
  ShardNum GetShard() override { return l_->GetShard(); }
  std::optional<ledger::account::OnOffState> AliveStateAt(const Address& addr, RoundNum round) override {
    std::optional<ledger::account::AliveFlagEvent> ev = l_->GetAccountAliveFlag(addr, round);
    if (!ev) return std::nullopt;
    return ev->On;
  }
  std::optional<RoundNum> HasAccountAtRound(const Address& addr, RoundNum round) override {
    return l_->HasAccountAtRound(addr, round);
  }
  bool HasAccount(const Address& addr) override { return l_->HasAccount(addr); }
  Result<AccountDirKeyInfo> GetAccountKeyInfo(const Address& addr, RoundNum round) override {
    Result<ledger::AccountKeyInfoResult> r = l_->GetAccountKeyInfo(addr, round);
    if (!r.ok()) return r.error();
    return r->keyInfo;
  }
  std::optional<Address> LookupAddress(const types::KeyAddress& kaddr) override {
    // The address means something only when the flag is set, so it is dropped otherwise.
    auto [a, ok] = l_->LookupAddress(kaddr);
    if (!ok) return std::nullopt;
    return a;
  }
  RoundNum GetLatestValidatedRound() override { return l_->GetLatestValidatedRound(); }
  std::optional<DirRoundState> NextValidatedRoundStateAfter(RoundNum round) override {
    ledger::roundstate::RoundStatePtr rs = l_->getNextValidatedRoundStateAfter(round);
    if (!rs) return std::nullopt;
    // Round and hash are stored by value, so the result does not depend on the round state staying
    // alive.
    return DirRoundState{rs->GetRound(), rs->GetDirHash()};
  }
  ledger::directory::DirectoryInfo& GetDirectory() override { return l_->GetDirectory(); }
  // Refers to the ledger, not to this view: two views of one ledger compare as the same owner, and
  // a holder does not keep the ledger alive.
  std::weak_ptr<const void> Owner() const override { return l_; }

 private:
  std::shared_ptr<ledger::Ledger> l_;
};

}  // namespace

DirLedgerPtr MakeDirLedger(std::shared_ptr<ledger::Ledger> l) {
  // A null ledger gives a null view, which callers must test for; the view's methods dereference
  // the ledger unchecked.
  if (!l) return nullptr;
  return std::make_shared<ledgerDirView>(std::move(l));
}

}  // namespace qc::node::localproc::dir
