// The survey that checks a notified transaction in its sender's shard, and
// the verified pending list it fills.
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/core/digest.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::TxPtr;

namespace {

// Asks a shard's nodes whether they hold a given transaction, and turns their signed answers into
// either a pending record or a conflict report. RequestVerifyShardTxInfo sends the query and
// checks each answer, while OnReceiveRequestVerifyShardTx and MakeVerifyShardTxAnswer produce the
// answers on the other side. Accepted answers gather in one tally per query, which is reported
// once, when it has enough or when the query closes. The report fills verifiedPending_, which
// GetPendingTxState reads and PruneVerifiedPendingTx empties as rounds are confirmed.
types::Digest vfHash(types::ByteView b) { return types::GetDigest(b); }

// An answer whose hash is all zero claims no transaction at the height, so its result stays
// Missing.
bool vfBlank(const types::Digest& d) {
  for (uint8_t c : d)
    if (c) return false;
  return true;
}

// Shared by every callback of one query through a shared_ptr, so it outlives the call that sent
// it. Once reported is set, later answers and the closing callback do nothing.
struct VfSurvey {
  ShardTxVerifyTally tally;
  bool reported = false;
};

}  // namespace

Error InterShardTx::RequestVerifyShardTxInfo(types::ShardNum shard, const Address& sender, const TxPtr& tx) {
  if (!tx) return Error::Text("invalid tx");
  Result<types::Digest> link = types::CalculateLinkHash(tx.get());
  if (!link.ok()) return link.error();
  MsgRequestVerifyShardTx req;
  req.Key = types::TxKey{sender, tx->Height};
  // Only the digest of the link hash is sent. An answer claiming to hold the transaction must
  // return the link hash itself, which is then hashed and compared.
  req.Hash2 = vfHash(*link);
  const types::TxKey key = req.Key;
  const types::Digest hash2 = req.Hash2;
  auto survey = std::make_shared<VfSurvey>();
  PayloadOf<MsgRequestVerifyShardTx> p(req);
  return SendQueryToShard(
      shard, MSG_REQUEST_VERIFY_SHARD_TX, &p,
      [this, survey, key, tx, hash2](const network::ReplyKey&, const network::PeerRef&, types::ByteView payload,
                                     WaitEvent) -> Error {
        if (survey->reported) return {};
        auto ans = std::make_shared<MsgReplyVerifyShardTx>();
        types::BytesReader r(payload);
        if (Error err = ans->Unmarshal(r)) return err;
        ShardTxVerifyTally::Result result = ShardTxVerifyTally::Missing;
        // Exist with a matching hash gives Exists, no Exist and a zero hash gives Missing, and no
        // Exist with a nonzero hash gives Other if the enclosed transaction passes the checks.
        if (ans->Exist) {
          if (vfHash(ans->Hash) != hash2) return Error::Text("hash mismatch");
          result = ShardTxVerifyTally::Exists;
        } else if (!vfBlank(ans->Hash)) {
          // Another transaction at the height counts only when it is one:
          // the answer's hash is its link hash and it stands at that height.
          Result<types::Digest> cl =
              ans->ConflictingTx ? types::CalculateLinkHash(ans->ConflictingTx.get()) : Result<types::Digest>(types::Digest{});
          // The last condition turns down a "conflicting" transaction that is in fact the one
          // being asked about.
          if (!ans->ConflictingTx || ans->ConflictingTx->Height != key.Height || !cl.ok() || *cl != ans->Hash ||
              vfHash(*cl) == hash2)
            return Error::Text("invalid conflicting tx");
          result = ShardTxVerifyTally::Other;
        }
        const auto rounds = node_->CalculateTimeStampFromNetworkTime(facade() ? facade()->GetNetworkTime() : 0);
        return node_->RequestAccountKeyInfo(
            ans->Sender, rounds.first, true,
            [this, survey, key, tx, ans, result](const ledger::directory::AccountDirKeyInfo* keyInfo, bool,
                                                 WaitEvent) -> Error {
              // The flag is tested again because another answer may have completed the survey
              // while this key lookup was under way. An answer without a usable key is left
              // uncounted, with no error.
              if (survey->reported || !keyInfo || !keyInfo->Vpkey) return {};
              // The answerer signs before Sign is set and the check here runs after, so Serialize
              // must give the same bytes whatever Sign holds.
              const types::Bytes signedBytes = ans->Serialize();
              if (!types::VerifyByValidationKey(&*keyInfo->Vpkey, signedBytes, &ans->Sign)) return {};
              if (Error err = survey->tally.Add(ans->Sender, result, ans->ConflictingTx)) return err;
              if (survey->tally.HasEnough()) {
                survey->reported = true;
                ReportShardTxInfoVerificationResult(key, tx, survey->tally);
              }
              return {};
            },
            nullptr);
      },
      [this, survey, key, tx](int, int, WaitEvent) {
        // When the query closes before the tally has enough, whatever was gathered is reported,
        // even an empty tally.
        if (survey->reported) return;
        survey->reported = true;
        ReportShardTxInfoVerificationResult(key, tx, survey->tally);
      });
}

std::optional<MsgReplyVerifyShardTx> InterShardTx::MakeVerifyShardTxAnswer(const MsgRequestVerifyShardTx& req) {
  auto host = node_->GetHost();
  auto l = ledger();
  if (!host || !l) return std::nullopt;
  MsgReplyVerifyShardTx ans;
  ans.Sender = *host;
  Result<TxPtr> found = l->GetAccountTx(req.Key.Owner, req.Key.Height);
  // Finding nothing is still an answer: it is signed and sent with Exist unset and no conflicting
  // transaction.
  if (found.ok() && *found) {
    Result<types::Digest> link = types::CalculateLinkHash(found->get());
    if (!link.ok()) return std::nullopt;
    ans.Hash = *link;
    if (vfHash(*link) == req.Hash2)
      ans.Exist = true;
    else
      ans.ConflictingTx = *found;
  }
  // Signing comes last because the signature covers the fields filled in above; a field changed
  // after this would break the check at the asker.
  const types::VSecretKey* sk = node_->GetHostValidateSecretKey();
  if (!sk) return std::nullopt;
  Result<types::VSign> sig = types::SignByValidationKey(sk, ans.Serialize());
  if (!sig.ok()) return std::nullopt;
  ans.Sign = *sig;
  return ans;
}

Error InterShardTx::OnReceiveRequestVerifyShardTx(const network::ReplyKey& key, const network::PeerRef&,
                                                  types::ByteView payload) {
  network::NetFacade* f = facade();
  if (!f) return {};
  MsgRequestVerifyShardTx req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return f->SkipReply(key, err);
  // A node not selected for this digest bows out here, before the ledger lookup and the signing.
  if (!selectedFor(types::ByteView(req.Hash2.data(), req.Hash2.size()), 8)) return f->SkipReply(key, {});
  std::optional<MsgReplyVerifyShardTx> ans = MakeVerifyShardTxAnswer(req);
  if (!ans) return f->SkipReply(key, Error::Text("cannot sign"));
  PayloadOf<MsgReplyVerifyShardTx> p(*ans);
  return f->SendAnswer(key, &p);
}

void InterShardTx::ReportShardTxInfoVerificationResult(const types::TxKey& key, const TxPtr& tx,
                                                       const ShardTxVerifyTally& tally) {
  if (!tx) return;
  // A conflict takes precedence: the function returns from this branch, so the notified
  // transaction is not filed as pending.
  if (TxPtr other = tally.Conflicting()) {
    // The reported transaction goes to the conflict handling only once its
    // owner's signature holds.
    const Address owner = key.Owner;
    (void)node_->RequestAccountKeyInfo(
        owner, other->Round, true,
        [this, owner, tx, other](const ledger::directory::AccountDirKeyInfo* keyInfo, bool, WaitEvent) -> Error {
          if (Error err = VerifyTxSignWithKeyInfo(owner, *other, keyInfo)) return err;
          if (onConflict_) onConflict_(owner, tx, other);
          return {};
        },
        nullptr);
    return;
  }
  // At the limit a new key is dropped, but a key already held may still be overwritten with its
  // newer transaction and popularity.
  if (verifiedPending_.size() >= MaxVerifiedPending && !verifiedPending_.count(key)) return;
  verifiedPending_[key] = VerifiedPending{tx, tally.IsPopular()};
}

void InterShardTx::PruneVerifiedPendingTx(ledger::Ledger& l, types::RoundNum confirmed) {
  for (auto it = verifiedPending_.begin(); it != verifiedPending_.end();) {
    auto [same, info] = l.GetReceiveList().GetTxRecvInfoFromReceiveList(it->first.Owner, it->second.tx);
    (void)same;
    // An entry goes when the receive list no longer knows it or when either lead is confirmed by
    // the given round. With confirmed at 100, a lead confirmed at 98 removes it, while one at 101,
    // or at 0 for not yet confirmed, does not.
    const bool gone = !info ||
                      (info->TxiLead && info->TxiLead->ConfirmedRound != 0 &&
                       info->TxiLead->ConfirmedRound <= confirmed) ||
                      (info->VtxiLead && info->VtxiLead->ConfirmedRound != 0 &&
                       info->VtxiLead->ConfirmedRound <= confirmed);
    // Erasing invalidates the iterator, so the loop header does not advance it and the next
    // position comes from erase or std::next.
    it = gone ? verifiedPending_.erase(it) : std::next(it);
  }
}

// The first value is popularity and the second is presence, so {false, true} means held but not
// popular, and {false, false} means not held.
std::pair<bool, bool> InterShardTx::GetPendingTxState(const types::TxKey& key) const {
  auto it = verifiedPending_.find(key);
  if (it == verifiedPending_.end()) return {false, false};
  return {it->second.popular, true};
}

}  // namespace qc::node::txprocess::shardtx
