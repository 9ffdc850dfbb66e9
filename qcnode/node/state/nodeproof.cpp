/*
 * Builds and checks proofs that tie an account's transactions or its latest stored data to the
 * root hash of a validated world round state. To build one, the code takes the latest such state,
 * works out the shard's round in it, has the ledger make the account's part at that round, lets
 * the world info extend it to the world root, and stamps the check round plus one. The two checks
 * start from that stamp: zero marks a relative proof, which the transaction check resolves through
 * the ledger and the stored-data check refuses. The functions keep no state between calls apart
 * from one constant transaction.
 */
#include "node/state/nodeproof.h"

#include <cstdint>
#include <limits>

#include "ledger/account/storeddata.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"

namespace qc::node::state {

namespace {

using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;

// What the world info's check takes for a proof that has no anchor.
const types::TxData& nodeproofNoAnchor() {
  // A function-local static, so the returned reference stays valid after the call.
  static const types::TxTransferCoin none;
  return none;
}

// A null transaction counts as not post-data, so callers may pass an unchecked pointer.
bool nodeproofIsPostData(const types::TxData* tx) {
  return tx && (tx->Type == types::TX_POST_DATA || tx->Type == types::TX_POST_DATA_FEE);
}

Result<Digest> nodeproofLink(const TxPtr& tx) {
  if (!tx) return Error::Text("no tx");
  return types::CalculateLinkHash(tx.get());
}

// The latest transactions: none of kind 10 or 11 after the first, each
// linked to the one before.
Error nodeproofCheckLatestChain(const ledger::store::TxList& txs) {
  // Starting at 1 leaves the first entry's kind to the caller, and a list of zero or one entries
  // passes without being looked at. A null first entry of a longer list surfaces below as a broken
  // link.
  for (size_t i = 1; i < txs.size(); ++i) {
    if (!txs[i]) return Error::Text("latest txs hash link broken");
    if (nodeproofIsPostData(txs[i].get())) return Error::Text("TxPostData found in the middle of latestTxs");
    Result<Digest> prev = nodeproofLink(txs[i - 1]);
    if (!prev.ok() || *prev != txs[i]->PrevLink) return Error::Text("latest txs hash link broken");
  }
  return {};
}

}  // namespace

// With a next round of 22 and a difference of 2 the shard is at round 20; a negative difference
// gives 23.
RoundNum ShardRoundInWRS(const ledger::world::WorldRoundState& wrs, ShardNum shard) {
  const int diff = wrs.GetRoundDiff(shard);
  if (diff < 0) return wrs.Core.NextRound + 1;
  return wrs.Core.NextRound - static_cast<RoundNum>(diff);
}

Result<ledger::store::TxListWithProof> generateTxWorldProof(ledger::Ledger& l, ledger::world::WorldInfo& wi,
                                                            ShardNum shard, const Address& addr,
                                                            const std::vector<TxPtr>& savedTxs, TxHeight base,
                                                            int count) {
  const ledger::world::WorldRoundStatePtr& wrs = wi.GetLatestValidatedWorldRoundState();
  if (!wrs) return Error::Text("invalid latest validated wrs");
  const RoundNum shardRound = ShardRoundInWRS(*wrs, shard);
  Result<ledger::store::TxListWithProof> p = l.GenerateTxProof(addr, savedTxs, base, count, shardRound, shardRound);
  if (!p.ok()) return p.error();
  // The ledger's proof ends at the shard's own root. The world info takes it as the base and
  // returns the longer path, which must replace it before the proof goes out.
  std::optional<types::MerkleProof> joined = wi.GenerateShardProof(&p->Proof, shard);
  if (!joined) return Error::Text("invalid shard");
  p->Proof = std::move(*joined);
  // Stored one higher so that 0 stays free to mean a relative proof: next round 22 is written as
  // 23.
  p->CheckRoundP1 = wrs->Core.NextRound + 1;
  return p;
}

std::pair<bool, Error> verifyTxWorldProof(ledger::Ledger* l, ledger::world::WorldInfo& wi,
                                          const ledger::store::TxListWithProof& p) {
  // The ledger is not touched on this path, so l may be null for a proof with a check round.
  if (p.CheckRoundP1 != 0) return wi.VerifyTxWorldProof(p, nodeproofNoAnchor());
  // A relative proof needs its anchor: the transaction the proof's path
  // ends in, which only a run of transactions can name.
  if (p.Txs.empty() || !p.Txs.front()) return {false, Error::Text("no tx")};
  if (!l) return {false, Error::Text("invalid anchor")};
  // The last transaction of the run sits at first height + size - 1, and each sibling leads one
  // transaction further. First height 2 with 3 transactions and 4 siblings gives 2 + 3 + 4 - 1 =
  // 8. The sum is made in 64 bits so that it can be range-checked before it is narrowed to a
  // height.
  const int64_t anchor = int64_t{p.Txs.front()->Height} + static_cast<int64_t>(p.Txs.size()) +
                         static_cast<int64_t>(p.Proof.GetCount()) - 1;
  if (anchor < 0 || anchor > std::numeric_limits<TxHeight>::max()) return {false, Error::Text("invalid anchor")};
  Result<TxPtr> tx = l->GetAccountTx(p.Addr, static_cast<TxHeight>(anchor));
  if (!tx.ok()) return {false, tx.error()};
  if (!*tx) return {false, Error::Text("invalid anchor")};
  return wi.VerifyTxWorldProof(p, **tx);
}

Result<ledger::store::LatestStoredDataProof> generateLatestStoredDataProof(ledger::Ledger& l,
                                                                           ledger::world::WorldInfo& wi, ShardNum shard,
                                                                           const Address& addr, TxHeight height,
                                                                           TxHeight label, TxHeight prevHeight) {
  const ledger::world::WorldRoundStatePtr& wrs = wi.GetLatestValidatedWorldRoundState();
  if (!wrs) return Error::Text("invalid latest validated wrs");
  const RoundNum shardRound = ShardRoundInWRS(*wrs, shard);
  auto [kase, latest, count, serr] = l.SelectLatestStoredDataProof(addr, shardRound);
  if (serr) return serr;
  // Only a starting value: each handled case overwrites it.
  Result<ledger::store::LatestStoredDataProof> p = Error::Text("invalid proof case");
  switch (kase) {
    case 1:
      p = l.GenerateStoredDataHashProofFromLedger(addr, latest, static_cast<int>(count), shardRound);
      break;
    case 2:
      p = l.GenerateStoredDataHashProofFromSummary(addr, latest, static_cast<int>(count), shardRound);
      break;
    case 3:
      p = l.GenerateStoredDataHashProofFromSummaryNoTx(addr, latest, shardRound);
      break;
    default:
      return Error::Text("invalid proof case");
  }
  if (!p.ok()) return p.error();
  // Only LatestTxsProof is carried up to the world root. LatestProof, added below, is checked
  // against the stored-data root instead, so it is not joined.
  std::optional<types::MerkleProof> joined = wi.GenerateShardProof(&p->LatestTxsProof, shard);
  if (!joined) return Error::Text("invalid shard");
  p->LatestTxsProof = std::move(*joined);
  Result<types::MerkleProofMulti> latestProof = l.GenerateLatestStoredDataProof(addr, height, label, prevHeight);
  if (!latestProof.ok()) return latestProof.error();
  p->LatestProof = std::move(*latestProof);
  p->Addr = addr;
  p->CheckRoundP1 = wrs->Core.NextRound + 1;
  return p;
}

Result<ledger::store::LatestStoredDataProof> GenerateLatestStoredDataProof(ledger::Ledger& l,
                                                                           ledger::world::WorldInfo& wi, ShardNum shard,
                                                                           const Address& addr, TxHeight height,
                                                                           TxHeight label, TxHeight prevHeight) {
  // No saved transactions are passed, so the one at height has to come from the ledger.
  Result<ledger::store::TxListWithProof> txProof = generateTxWorldProof(l, wi, shard, addr, {}, height, 1);
  if (!txProof.ok()) return txProof.error();
  if (txProof->Txs.size() != 1 || !txProof->Txs.front()) return Error::Text("tx not found");
  if (!nodeproofIsPostData(txProof->Txs.front().get())) return Error::Text("tx is not a TxPostData");
  Result<ledger::store::LatestStoredDataProof> p =
      generateLatestStoredDataProof(l, wi, shard, addr, height, label, prevHeight);
  if (!p.ok()) return p.error();
  // Both halves read the latest validated state on their own, and it may have moved on between the
  // two calls. The proof has a single CheckRoundP1 for both paths, so halves of different rounds
  // cannot be combined.
  if (p->CheckRoundP1 != txProof->CheckRoundP1) return Error::Text("check round mismatch");
  p->Tx = txProof->Txs.front();
  p->TxProof = std::move(txProof->Proof);
  return p;
}

// Checks in order the age of the proof, the transaction's own world path, the data root by way of
// LatestTxs, and last that the transaction's data lies under that root. A mismatch can come back
// as false with an empty error, so callers must test the bool.
std::pair<bool, Error> verifyLatestStoredDataProof(ledger::world::WorldInfo& wi, RoundNum validity,
                                                   const ledger::store::LatestStoredDataProof& p) {
  if (p.CheckRoundP1 == 0) return {false, Error::Text("stored data proof not support relative path")};
  const ledger::world::WorldRoundStatePtr& latest = wi.GetLatestValidatedWorldRoundState();
  if (!latest) return {false, Error::Text("cannot get latest validated wrs")};
  const RoundNum L = latest->Core.NextRound;
  const RoundNum C = p.CheckRoundP1 - 1;
  // Refusing L < C first keeps the subtraction below from going under zero. With C = 100 and
  // validity 10, L = 110 still passes and L = 111 is too old.
  if (L < C) return {false, Error::Text("invalid check round")};
  if (L - C > validity) return {false, Error::Text("validity round over")};
  if (!nodeproofIsPostData(p.Tx.get())) return {false, Error::Text("tx is not TxPostData")};
  {
    // Wraps the single transaction as a list proof so that it goes through the same world check as
    // a run. CheckRoundP1 is known to be nonzero here, so no anchor is needed.
    ledger::store::TxListWithProof txp;
    txp.Addr = p.Addr;
    txp.Txs = {p.Tx};
    txp.Proof = p.TxProof;
    txp.CheckRoundP1 = p.CheckRoundP1;
    auto [ok, err] = wi.VerifyTxWorldProof(txp, nodeproofNoAnchor());
    if (err || !ok) return {false, err};
  }
  const types::Digest blank{};
  Digest dataRoot{};
  const int siblings = p.LatestTxsProof.GetCount();
  // Both summary fields set means the data root comes from a summary; both blank means it comes
  // from the first of LatestTxs. Just one of them set is refused in the other branch.
  if (p.SummaryDataHash != blank && p.SummaryTxLink != blank) {
    // Siblings 0 and 4 are read below, so fewer than five would be read past the end.
    if (siblings < 5) return {false, Error::Text("too short siblings of latestTxsProof")};
    // Without later transactions the chain starts and ends at the summary's link, so siblings 0
    // and 4 must both equal it. Otherwise they must be the first transaction's PrevLink and the
    // last one's link hash.
    Digest start = p.SummaryTxLink, end = p.SummaryTxLink;
    if (!p.LatestTxs.empty()) {
      if (!p.LatestTxs.front() || !p.LatestTxs.back()) return {false, Error::Text("latest txs hash link broken")};
      start = p.LatestTxs.front()->PrevLink;
      Result<Digest> last = nodeproofLink(p.LatestTxs.back());
      if (!last.ok()) return {false, last.error()};
      end = *last;
    }
    if (p.LatestTxsProof.Siblings[0] != start) return {false, Error::Text("latest txs link hash mismatch")};
    // The chain check skips the first entry's kind, but here not even the first may be post-data,
    // as it would be newer than the summary's data hash. Null entries pass this loop and are
    // caught by the chain check.
    for (const TxPtr& tx : p.LatestTxs)
      if (nodeproofIsPostData(tx.get())) return {false, Error::Text("TxPostData found in the middle of latestTxs")};
    if (Error err = nodeproofCheckLatestChain(p.LatestTxs)) return {false, err};
    if (p.LatestTxsProof.Siblings[4] != end) return {false, Error::Text("latest txs link hash mismatch")};
    auto [ok, err] = wi.VerifySummaryStoredDataHashProof(p.CheckRoundP1, p.LatestTxsProof, p.SummaryDataHash);
    if (err || !ok) return {false, err};
    dataRoot = p.SummaryDataHash;
  } else {
    if (siblings < 2) return {false, Error::Text("too short siblings of latestTxsProof")};
    if (p.LatestTxs.empty()) return {false, Error::Text("latest txs is nil")};
    if (p.SummaryDataHash != blank || p.SummaryTxLink != blank)
      return {false, Error::Text("summary data hash or tx link is broken")};
    const types::Digest* firstData = types::GetStoredDataHashFromTx(p.LatestTxs.front().get());
    if (!nodeproofIsPostData(p.LatestTxs.front().get()) || !firstData)
      return {false, Error::Text("latestTx is not TxPostData")};
    // The first entry is post-data and no later one may be, which makes its data hash the latest
    // within the run.
    if (Error err = nodeproofCheckLatestChain(p.LatestTxs)) return {false, err};
    Result<Digest> last = nodeproofLink(p.LatestTxs.back());
    if (!last.ok() || p.LatestTxsProof.Siblings[1] != *last)
      return {false, Error::Text("latest txs link hash mismatch")};
    // The root must be that of the proof's check round, not of the latest state, whose root may
    // have changed since.
    ledger::world::WorldRoundStatePtr atC = wi.GetValidatedWorldRoundState(C);
    if (!atC) return {false, Error::Text("invalid check round")};
    if (!p.LatestTxsProof.VerifyProof(p.Addr.GetDigest(), atC->Core.RootHash, false))
      return {false, Error::Text("addr does not match to shard RS")};
    dataRoot = *firstData;
  }
  // The leaf is rebuilt from the label and previous height in the proven transaction itself, so
  // the result depends on that transaction and not on values sent beside it.
  const types::StoredDataView sd = types::GetStoredDataInfoFromTx(p.Tx.get());
  types::StoredDataInfo info;
  info.Label = sd.label;
  info.PrevHeight = sd.prev;
  types::MerkleProofMulti latestProof = p.LatestProof;
  return {latestProof.VerifyProof({ledger::account::MakeStoredDataHash(info)}, dataRoot, true, true), {}};
}

Result<ledger::store::TxListWithProof> MakeTxProof(ledger::Ledger& l, ledger::world::WorldInfo& wi, ShardNum shard,
                                                   const Address& addr, const std::vector<TxPtr>& txs, int count) {
  // The order matters: front() may be read only once the list is known not to be empty, and its
  // height becomes the base below.
  if (count <= 0 || txs.empty() || !txs.front()) return Error::Text("transactions should be provided");
  return generateTxWorldProof(l, wi, shard, addr, txs, txs.front()->Height, count);
}

}  // namespace qc::node::state
