// The requester proof of a become-guest transaction, checked before the
// push: the holder's signed request, its directory entry proved against the
// latest validated round state of the target's home shard, and a working
// shard that is not behind.
#include "ledger/directory/directory.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_rsview.h"
#include "node/txprocess/guest/becomeguestmsg.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::resolver {

namespace {

// Decides whether a become-guest transaction carries a valid request from its target host, and
// returns a copy without the proof. The checks run from cheap to costly: the request's bytes and
// hash, its age and addresses, the directory proof, the signature, and last the state of the
// working shard. A shard the world does not know yields the pending code, on which the push gate
// parks the transaction; every other refusal is a plain text error made by the helper here.
Error guestProofError(const char* why) { return Error::Text(std::string("failed to verify requester proof: ") + why); }

}  // namespace

Result<types::TxPtr> DetachBecomeGuestTxRequesterProof(ledger::world::WorldInfo& wi, const types::TxPtr& tx,
                                                       const types::Address& owner) {
  const auto* bg = tx && tx->Type == types::TX_BECOME_GUEST ? dynamic_cast<const types::TxBecomeGuest*>(tx.get())
                                                             : nullptr;
  if (!bg || bg->RequesterProof.empty()) return guestProofError("empty requester proof");
  guest::MsgRequestCreateBecomeGuestForProof req;
  types::BytesReader r(types::ByteView(bg->RequesterProof.data(), bg->RequesterProof.size()));
  if (req.Unmarshal(r)) return guestProofError("unmarshal");
  if (req.ProofHash() != bg->RequesterProofHash) return guestProofError("invalid requester proof");
  // A request of round 24 serves transactions up to round 27; round 28 is refused.
  if (static_cast<uint64_t>(tx->Round) > static_cast<uint64_t>(req.Round) + 3)
    return guestProofError("too old requester proof");
  if (bg->TargetHost != req.Target || req.Addr != owner) return guestProofError("invalid target host");
  ledger::world::WorldInfoShardRSView view(wi);
  const types::ShardNum home = wi.GetHomeShard(&req.Target);
  if (!view.HasShard(home)) return util::cerrors::New(util::cerrors::E_PendingRequest);
  std::shared_ptr<ledger::roundstate::RoundState> latest = view.GetLatestValidatedRoundState(home);
  if (!latest) return guestProofError("invalid target dir proof");
  std::shared_ptr<ledger::roundstate::RoundState> rs = latest;
  if (req.DirProofRound < latest->Core.NextRound) rs = view.SearchValidatedRoundState(home, req.DirProofRound);
  // The proof must match the latest validated state exactly: with its NextRound at 20, a proof for
  // 19 is refused even when the search finds that older state.
  if (!rs || req.DirProofRound != rs->Core.NextRound || req.DirProofRound != latest->Core.NextRound)
    return guestProofError("invalid target dir proof");
  if (!req.HostKeyInfo || !req.DirProof) return guestProofError("dir proof verification");
  const ledger::directory::ShardRoundPair ws{req.HostWorkingShard, req.HostWorkingShardRound};
  if (!ledger::directory::DirectoryInfo::VerifyDirectoryProof(req.Target, &ws, *req.HostKeyInfo, 0, *req.DirProof,
                                                              rs->Core.DirHash))
    return guestProofError("dir proof verification");
  // The key comes from the request itself, so it means something only after the directory proof
  // above has tied it to the target.
  if (!req.HostKeyInfo->Vpkey || !req.VerifyReqSign(*req.HostKeyInfo->Vpkey)) return guestProofError("vpkey verification");
  if (!view.HasShard(req.HostWorkingShard)) return util::cerrors::New(util::cerrors::E_PendingRequest);
  std::shared_ptr<ledger::roundstate::RoundState> dest = view.GetLatestValidatedRoundState(req.HostWorkingShard);
  const uint64_t destNext = dest ? dest->Core.NextRound : 0;
  // In round 25 a NextRound of 24 still passes and 23 does not. A missing round state counts as 0.
  if (destNext + 1 < wi.GetRound()) return guestProofError("unstable dest shard");
  // The caller's transaction keeps its proof, since the gate may still park it. The copy's cached
  // hashes go because its content changed.
  types::TxPtr copy = tx->Clone();
  static_cast<types::TxBecomeGuest*>(copy.get())->RequesterProof.clear();
  copy->ClearHashCache();
  return copy;
}

}  // namespace qc::node::txprocess::resolver
