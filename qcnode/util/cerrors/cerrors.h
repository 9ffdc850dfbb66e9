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

// The codes in order with their texts: a code's number is its place in this
// list, and numbers are what peers and stored records carry, so a new code
// goes at the end and none is removed or moved.
// clang-format off
#define QC_ERROR_CODES(X) \
  X(E_NoError,                    "no error") \
  X(E_AddrNotExist,               "addr not exist") \
  X(E_AlreadyDeleted,             "already deleted") \
  X(E_AlreadyProposedOpenAccount, "already proposed OpenAccount") \
  X(E_ChannelNotReady,            "channel not ready") \
  X(E_CompatibleWRS,              "compatible wrs") \
  X(E_ConflictingRS,              "conflicting rs") \
  X(E_ConflictingTx,              "conflicting tx") \
  X(E_ConflictingWRS,             "conflicting wrs") \
  X(E_ConsensusLockedRound,       "consensus locked round") \
  X(E_DB_NotFound,                "not found in db") \
  X(E_DuplicatedWRS,              "duplicated wrs") \
  X(E_ExistingAccount,            "existing account") \
  X(E_ExpressTxRefHashMismatch,   "express tx ref hash mismatch") \
  X(E_GuestAddrDoesNotExist,      "guest addr does not exist") \
  X(E_HomeShardMismatch,          "home shard mismatch") \
  X(E_InternalError,              "internal error") \
  X(E_InvalidAccount,             "invalid account") \
  X(E_InvalidAddr,                "invalid addr") \
  X(E_InvalidArgument,            "invalid argument") \
  X(E_InvalidAssetHash,           "invalid asset hash") \
  X(E_InvalidHeight,              "invalid height") \
  X(E_InvalidKeyAlgorithm,        "invalid key algorithm") \
  X(E_InvalidReprAddress,         "invalid repr address") \
  X(E_InvalidRewardCount,         "invalid reward count") \
  X(E_InvalidRound,               "invalid round") \
  X(E_InvalidShard,               "invalid shard") \
  X(E_InvalidTicketId,            "invalid ticket id") \
  X(E_InvalidTokenId,             "invalid token id") \
  X(E_InvalidTx,                  "invalid tx") \
  X(E_InvalidTxType,              "invalid tx type") \
  X(E_InvalidVmeId,               "invalid vme id") \
  X(E_InvalidVtx,                 "invalid vtx") \
  X(E_JumpLinkProofFailed,        "jump link proof failed") \
  X(E_LockedBlockExists,          "locked block exists") \
  X(E_NegativeAmount,             "negative amount") \
  X(E_NetworkIsNotResponding,     "network is not responding") \
  X(E_NoAccount,                  "no account") \
  X(E_NoChannel,                  "no channel") \
  X(E_NoContext,                  "no context") \
  X(E_NoContractAccount,          "no contract account") \
  X(E_NoContractInfo,             "no contract info") \
  X(E_NodeNotReady,               "node not ready") \
  X(E_NoHandler,                  "no handler") \
  X(E_NoHost,                     "no host") \
  X(E_NoMessage,                  "no message") \
  X(E_NoPivotState,               "no pivot state") \
  X(E_NoRS,                       "no rs") \
  X(E_NoTxToReceive,              "no tx to receive") \
  X(E_NotFoundVmEngineBlock,      "not found vm engine block") \
  X(E_NotSelectedByTNS,           "not selected by TNS") \
  X(E_NotSupportedByObserver,     "not supported by observer") \
  X(E_NoVmEngineAccount,          "no vme account") \
  X(E_NoVtx,                      "no vtx") \
  X(E_NoWRS,                      "no wrs") \
  X(E_OldRS,                      "old rs") \
  X(E_OldWRS,                     "old wrs") \
  X(E_OutdatedRS,                 "outdated rs") \
  X(E_PendingRequest,             "pending request") \
  X(E_PrevLinkMismatched,         "prev link mismatched") \
  X(E_PrevRSNotExist,             "prevRS not exist") \
  X(E_PushTx_AlreadyValidated,    "pushTx: already validated") \
  X(E_PushTx_CollidingTx,         "pushTx: colliding") \
  X(E_PushTx_InvalidAccount,      "pushTx: invalid account") \
  X(E_PushTx_InvalidParent,       "pushTx: invalid parent") \
  X(E_PushTx_NoParentTx,          "pushTx: no parent tx") \
  X(E_PushTx_RecvListNotReady,    "pushTx: recv list is not ready") \
  X(E_PushTx_SameTx,              "pushTx: same tx") \
  X(E_RecvHashMismatch,           "recv hash mismatch") \
  X(E_RedundantRequest,           "redundant request") \
  X(E_RejectedRefTx,              "rejected refTx") \
  X(E_ShardCountMismatch,         "shard count mismatch") \
  X(E_StateHashMismatch,          "state hash mismatch") \
  X(E_SynthAddrNotExist,          "synthAddr not exist") \
  X(E_TimedOut,                   "timed out") \
  X(E_TxShouldExist,              "tx should exist") \
  X(E_UnknownTxType,              "unknown tx type") \
  X(E_VerifyError,                "nkey verify error") \
  X(E_VerifyErrorV,               "vkey verify error") \
  X(E_VerifyTimeoutProofFailed,   "verifyTimeoutProof failed") \
  X(E_VmPreviewHashMismatch,      "vm preview hash mismatch") \
  X(E_VoterNotExist,              "voter not exist") \
  X(E_VoterWeightMismatch,        "voter weight mismatched") \
  X(E_WrongPosition,              "wrong position") \
  X(E_WrongRefTxType,             "wrong refTx type") \
  X(E_WrongSyncRound,             "wrong sync round")
// clang-format on

enum Code : int {
#define QC_ERROR_CODE_ENUM(name, text) name,
  QC_ERROR_CODES(QC_ERROR_CODE_ENUM)
#undef QC_ERROR_CODE_ENUM
  End  // number of codes
};
static_assert(E_DB_NotFound == 10 && E_InvalidAssetHash == 20 && E_InvalidTxType == 30 &&
                  E_NoContractAccount == 40 && E_NotSelectedByTNS == 50 && E_PrevRSNotExist == 60 &&
                  E_RejectedRefTx == 70 && E_VmPreviewHashMismatch == 80 && E_WrongSyncRound == 85,
              "codes keep their numbers");

// The shared error value of `code` (0..End-1), the same value on every call.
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
