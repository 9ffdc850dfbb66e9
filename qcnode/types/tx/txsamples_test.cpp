/*
 * Makes a filled and signed sample transaction for each kind it has a case for. SampleTx calls
 * build, whose case gets a record with its base fields from rec, sets the body fields and hands
 * the record back to be signed. Where one value depends on another, as a digest does on its data,
 * the data is set first. Some samples go together, one repeating the address or amounts of
 * another. A kind without a case gives null.
 */
#include "types/tx/txsamples_test.h"

namespace qc::types::testutil {

namespace {

// Makes the record through CreateTxData, with base fields derived from the number so that samples
// of different kinds differ. Kind 7 gives Height 107, Round 1007, TimeStamp 17 * 7 = 119 and,
// since 7 % 5 is 2, a jump link. R must be the class CreateTxData makes for the kind: the cast
// gives null for an unrelated class, and build uses the result untested.
template <class R>
std::shared_ptr<R> rec(int kind) {
  TxBase b;
  b.Type = static_cast<TxType>(kind);
  b.Height = 100 + kind;
  b.PrevLink = D(static_cast<uint8_t>(kind));
  b.Round = 1000 + kind;
  b.TimeStamp = static_cast<uint16_t>(17 * kind);
  if (kind % 5 == 2) {
    b.JumpDist = 3;
    b.JumpLink = std::make_shared<Digest>(D(200));
  }
  auto r = std::dynamic_pointer_cast<R>(CreateTxData(b));
  return r;
}

// Works for records whose list member is called Tokens; those with TokenBalances or TokenAmounts
// are filled in their own cases. A part not asked for stays unset, and the calls below give the
// list alone, with a hash, and with hash and proof.
template <class R>
void tokens(R& r, bool hash, bool proof) {
  r.Tokens = Tabs();
  if (hash) r.TokenHash = D(77);
  if (proof) r.TokenProof = Multi(78);
}

// A fee kind shares the case of its plain kind, so the two samples differ in their base fields
// alone, except for the token transfer, whose fee kind also has a proof.
TxPtr build(int k) {
  const auto& keys = SampleKeys::Get();
  switch (k) {
    case TX_GENESIS_ACCOUNT: {
      auto r = rec<TxGenesisAccount>(k);
      r->Balance = C(1000000);
      r->Addr = MasterAddress();
      r->Key = keys.sign.pk;
      r->ValidateKey = VK(1);
      // Bind takes r->Key, so the key is set before it, and the hash is then taken from the
      // finished binding. KeyBind is not in the hash form, so KeyBindHash is what ties it to the
      // transaction.
      r->KeyBind = Bind(keys.master.pk, keys.master.sk, r->Key);
      r->KeyBindHash = r->KeyBind->CalculateHash();
      return r;
    }
    case TX_OPEN_ACCOUNT: {
      auto r = rec<TxOpenAccount>(k);
      r->RefLink = Ref(1);
      r->Balance = C(500);
      r->Addr = MasterAddress();
      r->Host = A(3);
      r->Key = keys.sign.pk;
      r->ValidateKey = VK(2);
      r->TokenBalances = Tvs();
      r->TokenHash = D(5);
      r->Args = {B("a1"), B("arg2")};
      r->KeyBind = Bind(keys.master.pk, keys.master.sk, r->Key);
      r->KeyBindHash = r->KeyBind->CalculateHash();
      return r;
    }
    case TX_BECOME_HOST: {
      auto r = rec<TxBecomeHost>(k);
      r->Balance = C(9);
      r->PrevHost = A(4);
      r->ValidateKey = VK(3);
      return r;
    }
    case TX_BECOME_GUEST: {
      auto r = rec<TxBecomeGuest>(k);
      r->TargetHost = A(5);
      r->Balance = C(8);
      r->PrevHost = A(6);
      r->RequesterProof = B("requester proof bytes");
      // Taken from the proof just set, since the hash form has this digest and not the proof.
      r->RequesterProofHash = GetDigest(r->RequesterProof);
      r->PrevVPKey = std::make_shared<VPublicKey>(VK(4));
      return r;
    }
    case TX_TRANSFER_COIN:
    case TX_TRANSFER_COIN_FEE: {
      auto r = rec<TxTransferCoin>(k);
      r->Target = A(7);
      r->Amount = C(123);
      r->Balance = C(877);
      return r;
    }
    case TX_TRANSFER_COIN_EXPRESS: {
      auto r = rec<TxTransferCoinExpress>(k);
      r->Source = Ref(2);
      r->Target = A(8);
      r->Amount = C(44);
      return r;
    }
    case TX_ACTIVATE_COIN: {
      auto r = rec<TxActivateCoin>(k);
      r->RefLink = Ref(3);
      r->Amount = C(123);
      r->Balance = C(223);
      // The negative entry brings a signed height into the samples. The entries take 3 * 4 = 12
      // bytes after the count.
      r->Spent = {7, 9, -1};
      return r;
    }
    case TX_ACTIVATE_INCENTIVE: {
      auto r = rec<TxActivateIncentive>(k);
      r->EarnedShard = 3;
      r->EarnedRound = 77;
      r->Amount = C(5);
      r->Balance = C(55);
      r->VoteCastCount = 12;
      r->PivotHash = D(9);
      r->Proof = Proof1(10);
      return r;
    }
    case TX_CHANGE_KEYPAIR: {
      auto r = rec<TxChangeKeypair>(k);
      r->NewKey = keys.sign.pk;
      r->Balance = C(66);
      r->KeyBind = Bind(keys.master.pk, keys.master.sk, r->NewKey);
      r->KeyBindHash = r->KeyBind->CalculateHash();
      return r;
    }
    case TX_POST_DATA:
    case TX_POST_DATA_FEE: {
      auto r = rec<TxPostData>(k);
      r->Balance = C(70);
      r->Label = 4;
      r->Data = B("posted data");
      // DataProof is held by value, so the proof is copied out of the pointer Multi returns.
      r->DataProof = *Multi(11);
      r->DataHash = GetDigest(r->Data);
      r->PrevStoredData = 3;
      return r;
    }
    case TX_CREATE_TOKEN:
    case TX_CREATE_TOKEN_FEE: {
      auto r = rec<TxCreateToken>(k);
      r->Balance = C(71);
      r->TokenBalance = {T(5), C(1000)};
      r->TokenProof = *Multi(12);
      r->TokenHash = D(13);
      r->LockupAmount = C(10);
      return r;
    }
    case TX_BURN_TOKEN: {
      auto r = rec<TxBurnToken>(k);
      r->Amount = C(1);
      r->Balance = C(72);
      // Goes with the create-token sample: the same T(5), where 10 and 990 add up to the 1000
      // given there.
      r->Token = {T(5), C(10), C(990)};
      r->TokenProof = *Multi(14);
      r->TokenHash = D(15);
      return r;
    }
    case TX_TRANSFER_TOKEN:
    case TX_TRANSFER_TOKEN_FEE: {
      auto r = rec<TxTransferToken>(k);
      r->Target = A(9);
      r->Amount = C(2);
      r->Balance = C(73);
      // The proof is given to the fee kind alone, so one record class is sampled with and without
      // it.
      tokens(*r, true, k == TX_TRANSFER_TOKEN_FEE);
      return r;
    }
    case TX_ACTIVATE_TOKEN: {
      auto r = rec<TxActivateToken>(k);
      r->RefLink = Ref(4);
      r->Amount = C(2);
      r->Balance = C(74);
      tokens(*r, true, false);
      return r;
    }
    case TX_CREATE_ASSETOBJECT:
    case TX_CREATE_ASSETOBJECT_FEE: {
      auto r = rec<TxCreateAssetObject>(k);
      r->Balance = C(75);
      r->AssetHash = D(16);
      r->AssetProof = Proof1(17);
      r->LockupAmount = C(3);
      r->Object = Obj(1);
      return r;
    }
    case TX_TRANSFER_ASSETOBJECT:
    case TX_TRANSFER_ASSETOBJECT_FEE: {
      auto r = rec<TxTransferAssetObject>(k);
      r->Balance = C(76);
      r->Target = A(10);
      r->AssetHash = D(18);
      r->AssetObjects = Transfers(2);
      // Cannot be left out: the record's Proof descriptor refuses to write a null proof. The same
      // holds for the activation and the burn below.
      r->AssetProof = Multi(19);
      return r;
    }
    case TX_ACTIVATE_ASSETOBJECT: {
      auto r = rec<TxActivateAssetObject>(k);
      r->RefLink = Ref(5);
      r->Balance = C(77);
      r->AssetHash = D(20);
      r->AssetObjects = Transfers(3);
      r->AssetProof = Multi(21);
      return r;
    }
    case TX_BURN_ASSETOBJECT: {
      auto r = rec<TxBurnAssetObject>(k);
      r->Balance = C(78);
      r->Target = A(11);
      r->AssetHash = D(22);
      r->AssetObjects = Transfers(4);
      r->AssetProof = Multi(23);
      return r;
    }
    case TX_REVOKE: {
      auto r = rec<TxRevoke>(k);
      r->RefLink = Ref(6);
      r->Amount = C(3);
      r->Balance = C(79);
      // No TokenHash or TokenProof is set, so the token group holds the list alone.
      r->TokenBalances = Tabs();
      r->Optional = std::make_shared<VmeLockBalance>(VmeLockBalance{A(12, 3), C(40)});
      return r;
    }
    case TX_CLOSE_ACCOUNT: {
      auto r = rec<TxCloseAccount>(k);
      r->Target = A(13);
      r->Amount = C(80);
      r->TokenAmounts = Tvs();
      r->AssetProofObjects.Objects.push_back(std::make_shared<AssetObject>(Obj(5)));
      r->AssetProofObjects.AssetProof = Multi(24);
      return r;
    }
    case TX_ACTIVATE_ALL_ASSETS: {
      auto r = rec<TxActivateAllAssets>(k);
      r->RefLink = Ref(7);
      r->Amount = C(80);
      r->Balance = C(81);
      // No AssetProof is set in this group, unlike in the close-account sample, so both shapes
      // occur.
      r->AssetProofObjects.Objects.push_back(std::make_shared<AssetObject>(Obj(6)));
      r->AssetHash = std::make_shared<Digest>(D(25));
      tokens(*r, true, true);
      return r;
    }
    case TX_PROVIDE_SCRIPT: {
      auto r = rec<TxProvideScript>(k);
      r->Target = A(14);
      r->TargetAfterTimeLock = A(15);
      r->Amount = C(4);
      r->Balance = C(82);
      r->TimeLock = 10;
      r->Args = {B("x"), B("yz")};
      r->ScriptProvide = B("provide script");
      r->ScriptAccept = B("accept");
      tokens(*r, true, false);
      return r;
    }
    case TX_ACCEPT_SCRIPT: {
      auto r = rec<TxAcceptScript>(k);
      r->RefLink = Ref(8);
      r->Amount = C(4);
      r->Balance = C(83);
      r->Args = {B("sig-arg")};
      r->SignTypeN = true;
      r->TokenBalances = Tabs();
      return r;
    }
    case TX_ACCEPT_SCRIPT_AFTER_TIMELOCK: {
      auto r = rec<TxAcceptScriptAfterTimeLock>(k);
      r->RefLink = Ref(9);
      r->Amount = C(4);
      r->Balance = C(84);
      r->TokenBalances = Tabs();
      return r;
    }
    case TX_CREATE_SA:
    case TX_CREATE_SA_FEE: {
      auto r = rec<TxCreateSynthAccount>(k);
      r->Target = A(16, 1);
      r->Amount = C(5);
      r->Balance = C(85);
      return r;
    }
    case TX_ACTIVATE_OPEN_SA: {
      auto r = rec<TxActivateOpenSynthAccount>(k);
      r->RefLink = Ref(10);
      r->Amount = C(5);
      r->Balance = C(5);
      // The same address as the Target of the sample that creates the synthetic account.
      r->Addr = A(16, 1);
      return r;
    }
    case TX_POST_DATA_SA:
    case TX_POST_DATA_SA_FEE: {
      auto r = rec<TxPostDataSynthAccount>(k);
      r->Target = A(17, 1);
      r->Amount = C(6);
      r->Balance = C(86);
      r->Label = 2;
      r->Data = B("data for a synthetic account");
      return r;
    }
    case TX_ACTIVATE_DATA_SA: {
      auto r = rec<TxActivateDataSynthAccount>(k);
      r->RefLink = Ref(11);
      r->Amount = C(6);
      r->Balance = C(6);
      r->Label = 2;
      r->Data = B("data");
      r->PrevStoredData = 1;
      return r;
    }
    case TX_LOCK_STAKE_FOR_VME: {
      auto r = rec<TxLockStakeForVme>(k);
      r->VmeId = A(18, 3);
      r->LockAmount = C(10);
      r->LockBalance = C(30);
      r->Balance = C(87);
      return r;
    }
    case TX_UNLOCK_STAKE: {
      auto r = rec<TxUnlockStake>(k);
      r->VmeId = A(18, 3);
      // Follows on from the lock sample for the same engine: unlocking 10 takes LockBalance from
      // 30 to 20 and Balance from 87 to 97.
      r->UnlockAmount = C(10);
      r->LockBalance = C(20);
      r->Balance = C(97);
      return r;
    }
    case TX_CREATE_VME: {
      auto r = rec<TxCreateVmEngine>(k);
      r->Balance = C(88);
      r->SysId = A(19, 3);
      r->SysType = B("evm");
      r->LockAmount = C(50);
      r->LockBalance = C(50);
      return r;
    }
    case TX_ACTIVATE_OPEN_VME: {
      auto r = rec<TxActivateOpenVmEngine>(k);
      r->RefLink = Ref(12);
      r->SysType = B("evm");
      r->SysId = A(19, 3);
      return r;
    }
    case TX_VME_BLOCK: {
      auto r = rec<TxVmEngineBlock>(k);
      r->Block.Height = 33;
      r->Block.RootHash = D(26);
      r->Block.VmRound = 5;
      r->Block.PrevVmRound = 4;
      r->Block.Rewards = {{A(20), 3}, {A(21), 1}};
      return r;
    }
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE: {
      auto r = rec<TxCreateContract>(k);
      r->Target = A(22, 3);
      r->FuelLimit = C(1000);
      r->Amount = C(7);
      r->Balance = C(89);
      r->Until = 2000;
      r->SysId = A(23, 2);
      r->SysType = B("evm");
      // Holds a byte above 0x7f, so a form that carried the code as ASCII text would not bring it
      // back.
      r->Code = B("\x60\x80\x60\x40");
      tokens(*r, false, false);
      return r;
    }
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE: {
      auto r = rec<TxCallContract>(k);
      r->Target = A(23, 2);
      r->FuelLimit = C(500);
      r->Amount = C(8);
      r->Balance = C(90);
      r->Func = B("transfer");
      r->ArgData = B("args");
      tokens(*r, true, false);
      return r;
    }
    case TX_ACTIVATE_OPEN_CONTRACT: {
      auto r = rec<TxActivateOpenContract>(k);
      r->VmResult = State(13);
      // Set after the line above, which replaces the whole VmResult and would undo it.
      r->VmResult.ExecIndex = 2;
      r->FuelLimit = C(1000);
      r->Amount = C(7);
      r->TokenAmounts = Tvs();
      r->TokenHash = D(27);
      r->Gathered = C(12);
      r->Addr = A(23, 2);
      r->SysId = A(22, 3);
      r->SysType = B("evm");
      r->Code = B("code");
      return r;
    }
    case TX_ACTIVATE_CALL_CONTRACT: {
      auto r = rec<TxActivateCallContract>(k);
      r->VmResult = State(14);
      r->FuelLimit = C(500);
      r->Amount = C(8);
      r->Func = B("transfer");
      r->ArgData = B("args");
      r->Gathered = C(13);
      // This record's list is named TokenAmounts, so tokens() does not fit and the group is filled
      // by hand, with a hash and no proof.
      r->TokenAmounts = Tvs();
      r->TokenHash = D(28);
      return r;
    }
    case TX_ACTIVATE_CONTRACT_TRANSFER: {
      auto r = rec<TxActivateContractTransfer>(k);
      r->Contract = A(23, 2);
      // One state gives the height, the link and the hash, so that the three belong together.
      const VmTxState s = State(15);
      r->RefVmResult = {s.Height, s.RefLink, *s.CalculateHash()};
      r->Amount = C(9);
      r->Balance = C(91);
      r->TokenBalances = Tabs();
      return r;
    }
    case TX_ACTIVATE_CONTRACT_RESULT: {
      auto r = rec<TxActivateContractResult>(k);
      r->Contract = A(23, 2);
      r->CallIndex = 6;
      r->Balance = C(92);
      // Comes first because RefVmResult and Amount are taken from it; an Amount chosen apart could
      // contradict the state. None of the three is in the record's field list in txlayout.h.
      r->VmResult = std::make_shared<VmTxState>(State(16));
      r->RefVmResult = {r->VmResult->Height, r->VmResult->RefLink, *r->VmResult->CalculateHash()};
      r->Amount = r->VmResult->RetAmount;
      r->TokenBalances = Tabs();
      return r;
    }
    case TX_CONTRACT_TRANSFER_REWARD: {
      auto r = rec<TxContractTransferReward>(k);
      r->Target = A(24);
      r->RewardAmount = C(10);
      r->Gathered = C(2);
      // Equal to Block.Height in the engine block sample.
      r->RefHeight = 33;
      return r;
    }
    case TX_ACTIVATE_CONTRACT_REWARD: {
      auto r = rec<TxActivateContractReward>(k);
      r->RefLink = Ref(13);
      r->Amount = C(10);
      r->Balance = C(93);
      return r;
    }
    case TX_LEAD_VTX: {
      auto r = rec<TxLeadVtx>(k);
      r->Contract = A(23, 2);
      r->Target = A(25);
      r->Amount = C(11);
      r->TokenAmount = Tvs();
      return r;
    }
    case TX_FINALIZE: {
      auto r = rec<TxFinalize>(k);
      r->Target = A(26);
      r->Amount = C(12);
      return r;
    }
    // Null and no error, so a caller can run through a range of numbers and skip those without a
    // sample.
    default: return nullptr;
  }
}

}  // namespace

TxPtr SampleTx(int kind) {
  TxPtr tx = build(kind);
  // Signing comes last: a signature made before the fields were filled would not match the
  // finished record. The test keeps null from being dereferenced for an unknown kind.
  if (tx) SignSample(*tx);
  return tx;
}

}  // namespace qc::types::testutil
