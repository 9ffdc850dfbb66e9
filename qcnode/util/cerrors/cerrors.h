// The node library's table of numbered errors with fixed English texts.
//
// New(code) gives the shared error value of a code: the very same value on
// every call. Newf(code, format, ...) gives a fresh value with the code and a
// text of its own. ErrCode(err) gives the number (-1 for a plain error and for
// success). The table is read-only and safe to read from any thread.
#pragma once

#include <string>

#include "util/cerrors/error.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::cerrors {

enum Code : int {
  E_NoError = 0,
  E_AddrNotExist,
  E_AlreadyDeleted,
  E_AlreadyProposedOpenAccount,
  E_ChannelNotReady,
  E_CompatibleWRS,
  E_ConflictingRS,
  E_ConflictingTx,
  E_ConflictingWRS,
  E_ConsensusLockedRound,
  E_DB_NotFound,  // 10
  E_DuplicatedWRS,
  E_ExistingAccount,
  E_ExpressTxRefHashMismatch,
  E_GuestAddrDoesNotExist,
  E_HomeShardMismatch,
  E_InternalError,
  E_InvalidAccount,
  E_InvalidAddr,
  E_InvalidArgument,
  E_InvalidAssetHash,  // 20
  E_InvalidHeight,
  E_InvalidKeyAlgorithm,
  E_InvalidReprAddress,
  E_InvalidRewardCount,
  E_InvalidRound,
  E_InvalidShard,
  E_InvalidTicketId,
  E_InvalidTokenId,
  E_InvalidTx,
  E_InvalidTxType,  // 30
  E_InvalidVmeId,
  E_InvalidVtx,
  E_JumpLinkProofFailed,
  E_LockedBlockExists,
  E_NegativeAmount,
  E_NetworkIsNotResponding,
  E_NoAccount,
  E_NoChannel,
  E_NoContext,
  E_NoContractAccount,  // 40
  E_NoContractInfo,
  E_NodeNotReady,
  E_NoHandler,
  E_NoHost,
  E_NoMessage,
  E_NoPivotState,
  E_NoRS,
  E_NoTxToReceive,
  E_NotFoundVmEngineBlock,
  E_NotSelectedByTNS,  // 50
  E_NotSupportedByObserver,
  E_NoVmEngineAccount,
  E_NoVtx,
  E_NoWRS,
  E_OldRS,
  E_OldWRS,
  E_OutdatedRS,
  E_PendingRequest,
  E_PrevLinkMismatched,
  E_PrevRSNotExist,  // 60
  E_PushTx_AlreadyValidated,
  E_PushTx_CollidingTx,
  E_PushTx_InvalidAccount,
  E_PushTx_InvalidParent,
  E_PushTx_NoParentTx,
  E_PushTx_RecvListNotReady,
  E_PushTx_SameTx,
  E_RecvHashMismatch,
  E_RedundantRequest,
  E_RejectedRefTx,  // 70
  E_ShardCountMismatch,
  E_StateHashMismatch,
  E_SynthAddrNotExist,
  E_TimedOut,
  E_TxShouldExist,
  E_UnknownTxType,
  E_VerifyError,
  E_VerifyErrorV,
  E_VerifyTimeoutProofFailed,
  E_VmPreviewHashMismatch,  // 80
  E_VoterNotExist,
  E_VoterWeightMismatch,
  E_WrongPosition,
  E_WrongRefTxType,
  E_WrongSyncRound,  // 85
  End                // number of codes
};

// The shared error value of `code` (0..85), the same value on every call.
// A code outside the table gives a fresh internal error that names it.
const Error& New(int code);

// The table text of `code`; empty outside the table.
const std::string& getDesc(int code);

// A fresh error with `code` and a text formatted from `format` and `args`.
template <class... A>
Error Newf(int code, std::string_view format, const A&... args) {
  return Error::Coded(code, util::strfmt::Sprintf(format, args...));
}

using qc::ErrCode;

}  // namespace qc::util::cerrors
