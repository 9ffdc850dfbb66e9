/*
 * Runs a become-guest request through a fixed chain of checks and stops at the first one that
 * fails. The key checks, the outer signature and the round match decline with no text, while the
 * other failures carry one. A second function turns a request into the proof bytes and their
 * paired digest, without running the checks itself.
 */
#include "node/txprocess/guest/becomeguestcheck.h"

#include "ledger/directory/directory.h"

namespace qc::node::txprocess::guest {

namespace {

BecomeGuestCheck bgDecline(Error err = {}) { return {true, std::move(err)}; }

bool bgKeyUsable(const std::optional<types::VPublicKey>& k) { return k && *k != types::BlankVPublicKey; }

}  // namespace

BecomeGuestCheck CheckBecomeGuestRequest(const MsgRequestCreateBecomeGuest& req, const BecomeGuestCheckView& view) {
  if (!view.TargetKeyInfo || !bgKeyUsable(view.TargetKeyInfo->Vpkey)) return bgDecline();
  const types::VPublicKey& vpk = *view.TargetKeyInfo->Vpkey;
  if (!req.VerifySign(vpk)) return bgDecline();
  // The claimed key must equal the view's key, because the claimed key information is what gets
  // hashed into the directory leaf below.
  if (!req.HostKeyInfo || !bgKeyUsable(req.HostKeyInfo->Vpkey) || *req.HostKeyInfo->Vpkey != vpk) return bgDecline();
  if (!req.DirProof) return bgDecline(Error::Text("dir proof is nil"));
  // Only a proof against the latest validated state counts, even when the
  // holder knows an older one.
  if (!view.TargetHomeRS || view.TargetHomeRS->first != req.DirProofRound) return bgDecline();
  const ledger::directory::ShardRoundPair ws{req.HostWorkingShard, req.HostWorkingShardRound};
  if (!ledger::directory::DirectoryInfo::VerifyDirectoryProof(req.Target, &ws, *req.HostKeyInfo, 0, *req.DirProof,
                                                              view.TargetHomeRS->second))
    return bgDecline(Error::Text("failed to verify dir proof"));
  if (!req.Proof().VerifyReqSign(vpk)) return bgDecline(Error::Text("sign for proof is invalid"));
  // A lag of one round passes: at CurrentRound 80, 79 is accepted and 78 is declined. Adding on
  // the left avoids unsigned wraparound at round 0.
  if (!view.TargetShardNextRound || *view.TargetShardNextRound + 1 < view.CurrentRound)
    return bgDecline(Error::Text("unstable target shard"));
  return {};
}

Result<std::pair<types::Bytes, types::Digest>> MakeRequesterProof(const MsgRequestCreateBecomeGuest& req) {
  const auto proof = req.Proof();
  const types::Bytes c = proof.Serialize();
  // Without this test a failed write would yield the digest of no bytes.
  if (c.empty()) return Error::Text("failed to write the requester proof");
  types::Buffer d;
  if (Error e = proof.Marshal(d)) return e;
  return std::make_pair(d.Take(), types::GetDigest(c));
}

}  // namespace qc::node::txprocess::guest
