// The jump-link proof dump and the side-by-side dump of an account's last
// transactions in the held-account chain and in the ledger, logged when a
// held account's jump link cannot be proven.
#include <string>

#include "ledger/debug/ledger_debug.h"
#include "ledger/debug/ledgerdump.h"
#include "types/tx/tx.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::debug {

namespace {

using util::strfmt::Sprintf;

// The start and end banners: the title between runs of '>' or '<'.
std::string hcdBanner(char c, std::size_t before, std::string_view title, std::size_t after) {
  return std::string(before, c) + std::string(title) + std::string(after, c) + "\n";
}

// "<n>th height <side> tx > LinkHash:<64 digits>, round:<r>" of one
// transaction; nothing when the side has none at the height.
std::string hcdTxLine(const char* side, const Result<TxPtr>& tx) {
  if (!tx.ok() || !*tx) return {};
  const Result<Digest> link = types::CalculateLinkHash(tx->get());
  const Digest d = link.ok() ? *link : Digest{};
  return Sprintf("%dth height %s tx > LinkHash:%x, round:%d\n", (*tx)->Height, side, d, (*tx)->Round);
}

}  // namespace

std::string DebugDumpJumpLinkProof(const types::HSMT::JumpLinkProof* jumpLinkProof) {
  if (!jumpLinkProof) return {};
  std::string s = hcdBanner('>', 48, " JumpLinkProof start ", 48);
  for (std::size_t i = 0; i < jumpLinkProof->HeightProof.size(); ++i)
    s += Sprintf("%dth height proof:%x\n", i, jumpLinkProof->HeightProof[i]);
  const types::MerkleProof& lp = jumpLinkProof->LinkProof;
  for (std::size_t i = 0; i < lp.Siblings.size(); ++i) {
    // A proof read from a peer may carry fewer position words than siblings.
    const std::size_t word = i / 16;
    const int bit = word < lp.Positions.size() ? (lp.Positions[word] >> (i % 16)) & 1 : 0;
    s += Sprintf("%dth link proof:(%d, &%x)\n", i, bit, lp.Siblings[i]);
  }
  return s + hcdBanner('<', 48, " JumpLinkProof end ", 50);
}

std::string LedgerDebug::DebugDumpHoldTxChain(const Address& addr) {
  if (!holdTxChain || !holdTxChain->Holds(addr)) return {};
  auto [acc, found] = getAccount(addr);
  if (!found || !acc) return {};
  const auto h = static_cast<int32_t>(acc->getTxChainHeight());
  store::AccountsStorage& st = getAccountsStorage();
  std::string s = hcdBanner('>', 48, " HoldTxChain start ", 48);
  for (int32_t i = 0; i < 10 && i <= h - 1; ++i) {
    const auto p = static_cast<TxHeight>(h - 1 - i);
    s += hcdTxLine("hold", holdTxChain->GetAccountTx(addr, p));
    s += hcdTxLine("ledger", acc->getTx(p, st));
  }
  return s + hcdBanner('<', 48, " HoldTxChain end ", 50);
}

}  // namespace qc::ledger::debug
