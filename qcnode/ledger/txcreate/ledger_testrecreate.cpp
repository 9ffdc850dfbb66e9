// A cancelled transaction of an account whose keys the node keeps, made
// again on top of the account's current chain: same kind and content,
// signed afresh (see TestRecreateCancelledTx in ledger.h).
#include <memory>
#include <string>

#include "ledger/txcreate/txcreate.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"

namespace qc::ledger::txcreate {

namespace {

namespace tt = types;

// The cancelled record as its kind's type; a record of another type under
// the kind never comes out of the codec, so it is refused like a bad kind.
template <class R>
const R* trcAs(const TxPtr& tx) {
  // The pointer is borrowed from tx and is valid only while that record lives. It is null if the
  // type doesn't fit.
  return dynamic_cast<const R*>(tx.get());
}

// The transaction stays null. An empty error passes through as it is, which gives a result with
// neither a transaction nor an error.
CreatedTx trcFail(Error err) {
  CreatedTx c;
  c.err = std::move(err);
  return c;
}

Error trcUnknownKind() { return Error::Text("unknown tx type"); }

// A creator that gives only a transaction: no jump-link proof.
template <class P>
CreatedTx trcNoProof(std::pair<P, Error> made) {
  CreatedTx c;
  c.tx = std::move(made.first);
  c.err = std::move(made.second);
  return c;
}

// The two overloads let trcOn and the lookup helpers take creators of both kinds, those that
// return a CreatedTx and those that return a pair, without a case of their own.
CreatedTx trcCreated(CreatedTx c) { return c; }
template <class P>
CreatedTx trcCreated(std::pair<P, Error> made) {
  return trcNoProof(std::move(made));
}

// The record as its kind's type handed to `make`; any other record is
// refused like an unknown kind.
template <class R, class Make>
CreatedTx trcOn(const TxPtr& tx, Make&& make) {
  const R* t = trcAs<R>(tx);
  if (!t) return trcFail(trcUnknownKind());
  // The callback gets a reference into the cancelled record, so it may pass on addresses of its
  // fields for the length of the call.
  return trcCreated(make(*t));
}

// Accounts at these addresses may have a transaction without a signature slot; the signing step at
// the end asks this.
bool trcIsKeyless(const Address& a) { return a.IsSyntheticAddress() || a.IsContractAddress() || a.IsVmEngineAddress(); }

}  // namespace

// Works in three steps: the kind picks a creator, the creator builds a new record from the old
// one's content at the given round, and the new record is hashed and signed. Old signatures,
// hashes and remaining balances are not handed on, since they belong to the cancelled record's
// place in the chain. Nothing is pushed here; the caller gets the record.
CreatedTx TxCreator::TestRecreateCancelledTx(tt::TxRoundNum round, const Address& addr, const Address& reprAddr,
                                          const tt::FlexSecretKey& sk, const tt::VSecretKey& vsk, const TxPtr& tx) {
  if (!tx) return trcFail(Error::Text("no transaction"));
  const RoundNum r = round;
  // Creators that accept a ready signature get none, as the hash to sign exists only after the
  // record is built.
  const tt::FlexSignature* none = nullptr;
  // The confirmed lead of a receive record of this account (timed-out list
  // for revokes and late accepts), looked up before the creator runs.
  auto ref = [&](const tt::RefTxInfo& link, bool timedOut) -> Result<TxPtr> {
    auto [lead, confirmed, err] = timedOut ? GetTimeoutRefTx(link.RefAddr, link.RefIndex, addr, r)
                                           : GetRefTx(link.RefAddr, link.RefIndex, addr, r);
    (void)confirmed;
    if (err) return err;
    // A lookup can end without an error and still find nothing. Turning that into an error keeps a
    // null lead away from the creators.
    if (!lead) return Error::Text("not found recv info");
    return lead;
  };
  // The same lookup for records that rest on a contract run's outcome: it yields the run's state
  // instead of a lead transaction.
  auto refVtx = [&](const tt::RefTxInfo& link) -> Result<std::shared_ptr<tt::VmTxState>> {
    auto [vtx, confirmed, err] = GetRefVtx(addr, link, r);
    (void)confirmed;
    if (err) return err;
    if (!vtx) return Error::Text("not found recv info");
    return vtx;
  };
  auto withLead = [&](const tt::RefTxInfo& link, bool timedOut, auto&& make) -> CreatedTx {
    Result<TxPtr> lead = ref(link, timedOut);
    // A failed lookup ends here and the creator is not run.
    if (!lead.ok()) return trcFail(lead.error());
    return trcCreated(make(*lead));
  };
  auto withVtx = [&](const tt::RefTxInfo& link, auto&& make) -> CreatedTx {
    Result<std::shared_ptr<tt::VmTxState>> vtx = refVtx(link);
    if (!vtx.ok()) return trcFail(vtx.error());
    return trcCreated(make(*vtx));
  };
  // A kind and its fee form share one record type and one case below, so this flag alone carries
  // the difference. TX_POST_DATA_FEE and TX_POST_DATA both reach CreateTxPostData, the first with
  // true and the second with false.
  const bool fee = tx->Type == tt::TX_TRANSFER_COIN_FEE || tx->Type == tt::TX_POST_DATA_FEE ||
                   tx->Type == tt::TX_CREATE_TOKEN_FEE || tx->Type == tt::TX_TRANSFER_TOKEN_FEE ||
                   tx->Type == tt::TX_CREATE_ASSETOBJECT_FEE || tx->Type == tt::TX_TRANSFER_ASSETOBJECT_FEE ||
                   tx->Type == tt::TX_CREATE_SA_FEE || tx->Type == tt::TX_POST_DATA_SA_FEE ||
                   tx->Type == tt::TX_CREATE_CONTRACT_FEE || tx->Type == tt::TX_CALL_CONTRACT_FEE;

  CreatedTx c;
  switch (tx->Type) {
    case tt::TX_GENESIS_ACCOUNT:
    case tt::TX_CHANGE_KEYPAIR:
      // The result holds neither a transaction nor an error, so a caller must test tx as well as
      // err before using it.
      return c;  // nothing to make, nothing wrong
    case tt::TX_TRANSFER_COIN_EXPRESS:
      return trcFail(Error::Text("can not re-propose express transfer tx"));
    case tt::TX_OPEN_ACCOUNT:
      c = trcOn<tt::TxOpenAccount>(tx, [&](const tt::TxOpenAccount& t) {
        // The master key and its signature are read from the stored key binding, so a record
        // without one can't be rebuilt.
        if (!t.KeyBind) return trcFail(Error::Text("open account without its key bind"));
        Result<TxPtr> lead = ref(t.RefLink, false);
        if (!lead.ok()) return trcFail(lead.error());
        // The pair is wrapped by hand because the lambda's other returns are CreatedTx, and a
        // lambda with a deduced return type needs the same type in each return.
        return trcNoProof(CreateTxOpenAccount(addr, t.Key, t.KeyBind->Sign, t.KeyBind->Mpkey, &t.ValidateKey, t.Host,
                                              t.RefLink.RefAddr, *lead, t.Args, none));
      });
      break;
    case tt::TX_BECOME_HOST:
      c = trcOn<tt::TxBecomeHost>(
          tx, [&](const tt::TxBecomeHost& t) { return CreateTxBecomeHost(r, addr, t.ValidateKey, none, 0); });
      break;
    case tt::TX_BECOME_GUEST:
      c = trcOn<tt::TxBecomeGuest>(tx, [&](const tt::TxBecomeGuest& t) {
        // The requester's proof and its hash are taken over from the old record, not made anew.
        return CreateTxBecomeGuest(r, addr, t.TargetHost, none, 0, t.RequesterProof, t.RequesterProofHash);
      });
      break;
    case tt::TX_TRANSFER_COIN:
    case tt::TX_TRANSFER_COIN_FEE:
      c = trcOn<tt::TxTransferCoin>(tx, [&](const tt::TxTransferCoin& t) {
        return CreateTxTransferCoin(r, addr, t.Target, t.Amount, fee, none, 0);
      });
      break;
    case tt::TX_ACTIVATE_COIN:
      c = trcOn<tt::TxActivateCoin>(tx, [&](const tt::TxActivateCoin& t) {
        return withLead(t.RefLink, false, [&](const TxPtr& lead) {
          return CreateTxActivateCoin(r, addr, t.RefLink.RefAddr, lead, reprAddr);
        });
      });
      break;
    case tt::TX_ACTIVATE_INCENTIVE:
      c = trcOn<tt::TxActivateIncentive>(tx, [&](const tt::TxActivateIncentive& t) {
        // The reward claim is rebuilt from the old record's own round, shard, vote count and
        // proof. Only the transaction's round is new; EarnedRound still names the round the reward
        // is for.
        return RecreateTxActivateIncentive(r, addr, t.EarnedRound, t.EarnedShard, t.VoteCastCount, t.PivotHash, t.Proof,
                                           reprAddr);
      });
      break;
    case tt::TX_POST_DATA:
    case tt::TX_POST_DATA_FEE:
      c = trcOn<tt::TxPostData>(
          tx, [&](const tt::TxPostData& t) { return CreateTxPostData(r, addr, t.Label, t.Data, fee, none, 0); });
      break;
    case tt::TX_CREATE_TOKEN:
    case tt::TX_CREATE_TOKEN_FEE:
      c = trcOn<tt::TxCreateToken>(tx, [&](const tt::TxCreateToken& t) {
        // The token amount to create is the balance stored in the old record.
        return CreateTxCreateToken(r, addr, t.TokenBalance.TokenValue, t.LockupAmount, fee, none, 0);
      });
      break;
    case tt::TX_BURN_TOKEN:
      c = trcOn<tt::TxBurnToken>(tx, [&](const tt::TxBurnToken& t) {
        // TokenValueA is the amount to burn; the balance left over is not passed.
        return CreateTxBurnToken(r, addr, t.Token.TokenID, t.Token.TokenValueA, none, 0);
      });
      break;
    case tt::TX_TRANSFER_TOKEN:
    case tt::TX_TRANSFER_TOKEN_FEE:
      c = trcOn<tt::TxTransferToken>(tx, [&](const tt::TxTransferToken& t) {
        // Only the amounts sent are extracted. The old remaining balances may no longer hold on
        // the current chain, so they stay behind.
        return CreateTxTransferToken(r, addr, t.Target, t.Amount, t.Tokens.ExtractAs(), fee, none, 0);
      });
      break;
    case tt::TX_ACTIVATE_TOKEN:
      c = trcOn<tt::TxActivateToken>(tx, [&](const tt::TxActivateToken& t) {
        return withLead(t.RefLink, false, [&](const TxPtr& lead) {
          return CreateTxActivateToken(r, addr, t.RefLink.RefAddr, lead, reprAddr);
        });
      });
      break;
    case tt::TX_CREATE_ASSETOBJECT:
    case tt::TX_CREATE_ASSETOBJECT_FEE:
      c = trcOn<tt::TxCreateAssetObject>(tx, [&](const tt::TxCreateAssetObject& t) {
        return CreateTxCreateAssetObject(r, addr, t.Object.Type, t.Object.Amount, t.Object.Operator, t.Object.MetaData,
                                         fee, none, 0);
      });
      break;
    case tt::TX_TRANSFER_ASSETOBJECT:
    case tt::TX_TRANSFER_ASSETOBJECT_FEE:
      c = trcOn<tt::TxTransferAssetObject>(tx, [&](const tt::TxTransferAssetObject& t) {
        // As with tokens, only the A side of the list goes to the creator.
        return CreateTxTransferAssetObject(r, addr, t.Target, t.AssetObjects.ExtractAs(), fee, none, 0);
      });
      break;
    case tt::TX_ACTIVATE_ASSETOBJECT:
      c = trcOn<tt::TxActivateAssetObject>(tx, [&](const tt::TxActivateAssetObject& t) {
        return withLead(t.RefLink, false, [&](const TxPtr& lead) {
          return CreateTxActivateAssetObject(r, addr, t.RefLink.RefAddr, lead, reprAddr);
        });
      });
      break;
    case tt::TX_BURN_ASSETOBJECT:
      c = trcOn<tt::TxBurnAssetObject>(tx, [&](const tt::TxBurnAssetObject& t) {
        return CreateTxBurnAssetObject(r, addr, t.AssetObjects.ExtractAs(), none, 0);
      });
      break;
    case tt::TX_REVOKE:
      c = trcOn<tt::TxRevoke>(tx, [&](const tt::TxRevoke& t) {
        // A revoke takes back a transfer whose time has run out, so its lead is looked up in the
        // timed-out list; the ordinary lookup serves receipts still in time.
        return withLead(t.RefLink, true, [&](const TxPtr& lead) { return CreateTxRevoke(r, addr, lead, reprAddr); });
      });
      break;
    case tt::TX_CLOSE_ACCOUNT:
      c = trcOn<tt::TxCloseAccount>(
          tx, [&](const tt::TxCloseAccount& t) { return CreateTxCloseAccount(r, addr, t.Target, none, 0); });
      break;
    case tt::TX_ACTIVATE_ALL_ASSETS:
      c = trcOn<tt::TxActivateAllAssets>(tx, [&](const tt::TxActivateAllAssets& t) {
        return withLead(t.RefLink, false, [&](const TxPtr& lead) {
          return CreateTxActivateAllAssets(r, addr, t.RefLink.RefAddr, lead, reprAddr);
        });
      });
      break;
    case tt::TX_PROVIDE_SCRIPT:
      c = trcOn<tt::TxProvideScript>(tx, [&](const tt::TxProvideScript& t) {
        // Both targets, the time lock and both scripts are carried over, so the new offer has the
        // same terms as the cancelled one.
        return CreateTxProvideScript(r, addr, t.Target, t.TargetAfterTimeLock, t.TimeLock, t.Args, t.ScriptProvide,
                                     t.ScriptAccept, t.Amount, t.Tokens.ExtractAs(), none, 0);
      });
      break;
    case tt::TX_ACCEPT_SCRIPT:
      c = trcOn<tt::TxAcceptScript>(tx, [&](const tt::TxAcceptScript& t) {
        // A record with SignTypeN zero is refused before its lead is looked up.
        if (!t.SignTypeN) return trcFail(Error::Text("CreateTxAcceptScriptVSign"));
        // The lookup is written out instead of using withLead because the check above has to come
        // first and return from the same lambda.
        Result<TxPtr> lead = ref(t.RefLink, false);
        if (!lead.ok()) return trcFail(lead.error());
        return CreateTxAcceptScript(r, addr, t.RefLink.RefAddr, *lead, t.Args, none, 0);
      });
      break;
    case tt::TX_ACCEPT_SCRIPT_AFTER_TIMELOCK:
      c = trcOn<tt::TxAcceptScriptAfterTimeLock>(tx, [&](const tt::TxAcceptScriptAfterTimeLock& t) {
        // The accept after the time lock reads the timed-out list, where the plain accept above
        // reads the ordinary one.
        return withLead(t.RefLink, true, [&](const TxPtr& lead) {
          return CreateTxAcceptScriptAfterTimeLock(r, addr, t.RefLink.RefAddr, lead, reprAddr);
        });
      });
      break;
    case tt::TX_CREATE_SA:
    case tt::TX_CREATE_SA_FEE:
      c = trcOn<tt::TxCreateSynthAccount>(tx, [&](const tt::TxCreateSynthAccount& t) {
        return CreateTxCreateSynthAccount(r, addr, t.Target, t.Amount, fee, none, 0);
      });
      break;
    case tt::TX_ACTIVATE_OPEN_SA:
      c = trcOn<tt::TxActivateOpenSynthAccount>(tx, [&](const tt::TxActivateOpenSynthAccount& t) {
        return withLead(t.RefLink, false, [&](const TxPtr& lead) {
          // This creator returns a pair, so there is no jump-link proof in the result.
          return trcNoProof(CreateTxActivateOpenSynthAccount(r, addr, t.RefLink.RefAddr, lead));
        });
      });
      break;
    case tt::TX_POST_DATA_SA:
    case tt::TX_POST_DATA_SA_FEE:
      c = trcOn<tt::TxPostDataSynthAccount>(tx, [&](const tt::TxPostDataSynthAccount& t) {
        return CreateTxPostDataSynthAccount(r, addr, t.Target, t.Label, t.Data, t.Amount, fee, none, 0);
      });
      break;
    case tt::TX_ACTIVATE_DATA_SA:
      c = trcOn<tt::TxActivateDataSynthAccount>(tx, [&](const tt::TxActivateDataSynthAccount& t) {
        return withLead(t.RefLink, false, [&](const TxPtr& lead) {
          return CreateTxActivateDataSynthAccount(r, addr, t.RefLink.RefAddr, lead);
        });
      });
      break;
    case tt::TX_LOCK_STAKE_FOR_VME:
      c = trcOn<tt::TxLockStakeForVme>(tx, [&](const tt::TxLockStakeForVme& t) {
        return CreateTxLockStakeForVme(r, addr, t.VmeId, t.LockAmount, none, 0);
      });
      break;
    case tt::TX_UNLOCK_STAKE:
      c = trcOn<tt::TxUnlockStake>(tx, [&](const tt::TxUnlockStake& t) {
        return CreateTxUnlockStake(r, addr, t.VmeId, t.UnlockAmount, none, 0);
      });
      break;
    case tt::TX_CREATE_VME:
      c = trcOn<tt::TxCreateVmEngine>(tx, [&](const tt::TxCreateVmEngine& t) {
        // The lock amount goes in by address; it points into the cancelled record, which outlives
        // the call.
        return CreateTxCreateVmEngine(r, addr, t.SysId, t.SysType, &t.LockAmount, none, 0);
      });
      break;
    case tt::TX_CREATE_CONTRACT:
    case tt::TX_CREATE_CONTRACT_FEE:
      c = trcOn<tt::TxCreateContract>(tx, [&](const tt::TxCreateContract& t) {
        return CreateTxCreateContract(r, addr, t.Target, t.Amount, t.Tokens.ExtractAs(), t.SysId, t.SysType, t.Code,
                                      t.FuelLimit, t.Until, fee, none, 0);
      });
      break;
    case tt::TX_CALL_CONTRACT:
    case tt::TX_CALL_CONTRACT_FEE:
      c = trcOn<tt::TxCallContract>(tx, [&](const tt::TxCallContract& t) {
        return CreateTxCallContract(r, addr, t.Target, t.Func, t.ArgData, t.FuelLimit, t.Amount, t.Tokens.ExtractAs(),
                                    fee, none, 0);
      });
      break;
    case tt::TX_ACTIVATE_OPEN_CONTRACT:
      c = trcOn<tt::TxActivateOpenContract>(tx, [&](const tt::TxActivateOpenContract& t) {
        return withLead(t.VmResult.RefLink, false, [&](const TxPtr& lead) {
          // The stored result of the contract run is copied into a new object and used again; the
          // contract is not run here. The lead is found through the link inside that result, as
          // this record has no link of its own in use.
          return trcNoProof(CreateTxActivateOpenContract(r, addr, t.VmResult.RefLink.RefAddr, lead,
                                                         std::make_shared<tt::VmTxState>(t.VmResult)));
        });
      });
      break;
    case tt::TX_ACTIVATE_CALL_CONTRACT:
      c = trcOn<tt::TxActivateCallContract>(tx, [&](const tt::TxActivateCallContract& t) {
        return withLead(t.VmResult.RefLink, false, [&](const TxPtr& lead) {
          return CreateTxActivateCallContract(r, addr, t.VmResult.RefLink.RefAddr, lead,
                                              std::make_shared<tt::VmTxState>(t.VmResult));
        });
      });
      break;
    case tt::TX_ACTIVATE_CONTRACT_TRANSFER:
      c = trcOn<tt::TxActivateContractTransfer>(tx, [&](const tt::TxActivateContractTransfer& t) {
        // The run's state is looked up again through the link, where the two activations above
        // reuse the copy in their record.
        return withVtx(t.RefVmResult.RefTxLink, [&](const std::shared_ptr<tt::VmTxState>& vtx) {
          return CreateTxActivateContractTransfer(r, addr, t.Contract, vtx, reprAddr);
        });
      });
      break;
    case tt::TX_ACTIVATE_CONTRACT_RESULT:
      c = trcOn<tt::TxActivateContractResult>(tx, [&](const tt::TxActivateContractResult& t) {
        return withVtx(t.RefVmResult.RefTxLink, [&](const std::shared_ptr<tt::VmTxState>& vtx) {
          return CreateTxActivateContractResult(r, addr, t.Contract, vtx, reprAddr);
        });
      });
      break;
    case tt::TX_CONTRACT_TRANSFER_REWARD:
      c = trcOn<tt::TxContractTransferReward>(tx, [&](const tt::TxContractTransferReward& t) {
        // RefHeight is kept from the old record, so the reward still refers to the same height,
        // and no lead is needed.
        return CreateTxContractTransferReward(r, addr, t.Target, t.RewardAmount, t.RefHeight);
      });
      break;
    case tt::TX_ACTIVATE_CONTRACT_REWARD:
      // Its creator needs the reward transaction; looked up like the other
      // activations, so that the repeat can succeed.
      c = trcOn<tt::TxActivateContractReward>(tx, [&](const tt::TxActivateContractReward& t) {
        return withLead(t.RefLink, false, [&](const TxPtr& lead) {
          return CreateTxActivateContractReward(r, addr, t.RefLink.RefAddr, lead, reprAddr);
        });
      });
      break;
    default:  // 39, 40, 51, 52 and codes outside the table
      return trcFail(trcUnknownKind());
  }
  // Nothing may be signed without a record, and c.tx is used unchecked from here on. If a creator
  // fails, whatever else it returned is dropped and only its error goes out.
  if (c.err || !c.tx) return trcFail(c.err);

  // The hash is taken once, before the signature is written, and either kind of key signs this
  // same hash.
  Result<Digest> hash = tt::calculateTxHash(*c.tx, false);
  if (!hash.ok()) {
    // Unlike the returns above, a failure in hashing or signing leaves c.tx set beside the error.
    // A filled tx is therefore no sign of success.
    c.err = hash.error();
  } else if (tt::FlexSignature* slot = c.tx->GetSignature()) {
    // The record itself decides which key is used: if it offers a slot for an account signature,
    // sk signs, and only otherwise is a validation slot looked for.
    Result<tt::FlexSignature> sig = sk.Sign(*hash);
    if (sig.ok())
      *slot = *sig;
    else
      c.err = sig.error();
  } else if (tt::VSign* vslot = c.tx->GetVSignature()) {
    // Records with a validation slot are signed with vsk over the bytes of the same hash.
    Result<tt::VSign> sig = tt::SignByValidationKey(&vsk, types::ByteView(hash->data(), hash->size()));
    if (sig.ok())
      *vslot = *sig;
    else
      c.err = sig.error();
  } else if (!trcIsKeyless(addr)) {
    // A record without any signature slot is accepted only for a synthetic, contract or VM engine
    // address. For other accounts it would go out unsigned, so the transaction is dropped and an
    // error returned.
    return trcFail(Error::Text("invalid synthetic tx on non-synthetic account"));
  }
  // The signature was written after hashing, so a hash kept in the record is cleared and the next
  // reader computes it from the finished record.
  c.tx->ClearHashCache();
  return c;
}

}  // namespace qc::ledger::txcreate
