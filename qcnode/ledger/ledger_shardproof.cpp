// The shard ledger's answers to the monitoring holder: the source chain of
// an express transfer and the shard proof of a sent transaction.
#include "ledger/ledger.h"

namespace qc::ledger {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using roundstate::RoundStatePtr;
using store::AccountsStorage;
using store::TxListWithShardProof;

// The node's own shard is answered from its round states, another shard from the world's validated
// ones; with no worldInfo rs stays null and the answer is nullopt.
std::optional<Digest> Ledger::GetShardAcctHash(ShardNum s, RoundNum round) {
  RoundStatePtr rs;
  if (s == shard) {
    rs = roundStates.GetRoundState(round);
  } else if (worldInfo) {
    rs = worldInfo->GetValidatedRoundState(s, round);
  }
  if (!rs || rs->GetRound() != round || rs->Core.AcctHash == types::BlankDigest) return std::nullopt;
  return rs->Core.AcctHash;
}

std::vector<types::AddrTxPair> Ledger::CollectAllSourceTxs(const Address& owner, const TxPtr& expressTx) {
  if (!expressTxs) return {};
  return expressTxs->CollectAllSourceTxs(owner, expressTx);
}

// The proof has two parts: from the account up to the account hash of the round, and from the last
// listed transaction up to the last one of that round. The round used is hashRound, derived from
// checkRound, and CheckRound hands it back.
Result<TxListWithShardProof> Ledger::GenerateTxShardProof(const Address& addr, TxHeight baseHeight, int count,
                                                          RoundNum checkRound) {
  const RoundNum hashRound = GetAccountConfirmingHashRound(addr, checkRound);
  if (hashRound < prunedRound) return Error::Text("invalid hash round");
  std::shared_ptr<AccountMPTSnapshot> snap = GetAccountsSnapshot(hashRound);
  if (!snap) return Error::Text("invalid round or account MPT is not available");
  RoundStatePtr rs = roundStates.GetRoundState(hashRound);
  // Verification goes against the account hash of the round state, so a snapshot with another root
  // would give a proof that cannot hold.
  if (!rs || rs->Core.AcctHash != snap->GetRootHash()) return Error::Text("invalid snapshot");

  AccountPtr account = snap->GetAccountAtRound(addr, hashRound);
  if (!account) return Error::Text("invalid addr proof");
  AccountsStorage& st = getAccountsStorage();
  auto [addrProof, perr] = account->generateProofFromAddress(types::MerkleProof{}, hashRound, st);
  // GenerateProof extends the proof the account began, so it must run second.
  if (perr || snap->GenerateProof(addrProof, addr)) return Error::Text("invalid addr proof");

  TxListWithShardProof out;
  out.Addr = addr;
  out.AddrProof = std::move(addrProof);
  out.CheckRound = hashRound;
  auto [height, herr] = GetAccountRoundTxHeight(addr, hashRound);
  if (herr) return herr;
  // With height 3, base 2 and count 1 still fit (2 + 1 = 3); base 3 needs 4 and is refused.
  if (count <= 0 || baseHeight < 0 || baseHeight + count > height) return Error::Text("invalid base");
  for (TxHeight h = baseHeight; h < baseHeight + count; ++h) {
    Result<TxPtr> tx = account->getTx(h, st);
    if (!tx.ok()) return tx.error();
    out.Txs.push_back(*tx);
  }
  Result<std::optional<types::MerkleProof>> txsProof =
      account->generateTxProof(nullptr, out.Txs, baseHeight + count - 1, height - 1, st);
  if (!txsProof.ok()) return txsProof.error();
  if (*txsProof) out.TxsProof = **txsProof;
  return out;
}

}  // namespace qc::ledger
