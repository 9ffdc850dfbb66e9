// The one list of the node's RPC methods and the one list of the records
// they answer. Each method row: command number, namespace, method name,
// parameter (its record's entry of QC_RPC_PARAMS in paramrecords.h, `none`
// for none, `text` for a plain text), the record the node thread answers (its
// entry of QC_RPC_RECORDS, `none` for no record), how the method unpacks the
// answer, the field it unpacks (or ""), the detail of its log line ("-"
// none, "~" no log line at all, a field name, or "format|Field,Field") and
// when its handler answers (Answered: `now`, while it runs on the node
// thread, or `later`, when it may wait for other nodes first). The
// namespaces register their methods from it and the node's dispatcher
// builds its numbered table from it. Command -1: answered without the node
// thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "nodeext/rpcquarn/paramrecords.h"

namespace qc::nodeext::rpcquarn {

// The records the node thread answers, each name once. A method's row names
// the record it answers by its entry, and the handlers name the records they
// make by the constants made from it (rec::RpcCreateTxResult), so a name is
// written here only: a row or a handler naming a record the list does not
// hold does not compile, and neither does a name listed twice.
// clang-format off
#define QC_RPC_RECORDS(X) \
  X(RpcGetSyncStateResult) \
  X(RpcGetGenesisAccountResult) \
  X(RpcCreateTxResult) \
  X(RpcCalculateSpentByExpressResult) \
  X(RpcGetTxResult) \
  X(RpcGetAccountsHeightsResult) \
  X(RpcGetAccountHistoryResult) \
  X(RpcGetAccountDetailResult) \
  X(RpcGetWorldRoundStatesListResult) \
  X(RpcGetWorldRoundStateResult) \
  X(RpcGetInactiveTxListResult) \
  X(RpcGetMontInfoListResult) \
  X(RpcGetAccountTokenListResult) \
  X(RpcGetAccountTokenListExResult) \
  X(RpcHasSystemTokenResult) \
  X(RpcGetAccountAssetListResult) \
  X(RpcGetAccountAssetObjectResult) \
  X(RpcGetAccountAssetObjectExResult) \
  X(RpcSendRawTransactionResult) \
  X(RpcReadTxListWithProofResult) \
  X(RpcBoolResult) \
  X(RpcGenerateLatestStoredDataProofResult) \
  X(RpcDataTradeResult) \
  X(RpcGetConciseNodeStatusResult) \
  X(RpcSubscribeAddressResult) \
  X(RpcFindDuplicateSubscriberResult) \
  X(RpcQueryAddressResult) \
  X(RpcCheckAddressExistResult) \
  X(BalancesResult) \
  X(RpcGetShardOfAccountResult) \
  X(RsListResult) \
  X(RoundStateDetail) \
  X(HeightsResult) \
  X(DownloadAccountTxsResult) \
  X(UploadAccountTxsResult) \
  X(SetHostResult) \
  X(RpcNodeCmdResult) \
  X(RpcGetNodeStatusResult) \
  X(RpcGetNodeBlocksResult) \
  X(RpcGetKeysResult) \
  X(RpcGetAccountsBalancesResult) \
  X(RpcCallContractResult) \
  X(RpcCreateSynthAccountResult) \
  X(RpcPostDataToSynthAccountResult) \
  X(RpcGetContractLogResult) \
  X(RpcViewContractResult) \
  X(RpcCreateNodeResult) \
  X(RpcCreateAccountResult) \
  X(AllHeightsResult) \
  X(RpcGetGuestsInfoResult) \
  X(RpcGetPeersInfoResult) \
  X(ResultDumpAccounts) \
  X(PeerPoolResult) \
  X(RpcRequestVmeResult) \
  X(RpcImportAccountResult) \
  X(RpcGetImportAccountResult) \
  X(RpcSetImportAccountTxResult) \
  X(RpcRiruVeruvCmdResult) \
  X(RpcGetHomeShardResult)
// clang-format on

namespace rec {
#define QC_RPC_RECORD_NAME(name) inline constexpr const char* name = #name;
QC_RPC_RECORDS(QC_RPC_RECORD_NAME)
#undef QC_RPC_RECORD_NAME
// The answer of a method that answers no record.
inline constexpr const char* none = "";
}  // namespace rec

inline constexpr const char* kRpcRecords[] = {
#define QC_RPC_RECORD_ROW(name) rec::name,
    QC_RPC_RECORDS(QC_RPC_RECORD_ROW)
#undef QC_RPC_RECORD_ROW
};

enum class Unpack {
  Record,     // the answered record as it is
  Field,      // one field of the answered record, with the record's error
  Copy,       // named fields of the answered record
  Echo,       // quarn_echo
  NullField,  // one field, or null on any failure, never an error
  NullRecord, // the record, or null on any failure, never an error
  ClientMsg,  // nothing, or the answered error
  SetHost,    // true, after the one-time password check
  LocalEcho,  // debug_echo, without the node thread
  Nothing,    // debug_noArgsRets
  TextList,   // a list of texts, or null
  StrictField // one field; anything but the record is "unknown result"
};

// When a method's handler answers: while it runs on the node thread, or
// possibly later, from what other nodes answer it (a peer's reply, a query
// of another shard or of the account's holder), so that the server's
// thread may wait for that answer after the call ran.
enum class Answered { now, later };

// clang-format off
#define QC_RPC_METHODS(X) \
  X(0,  quarn, Echo, text, none, Echo, "", "~", now) \
  X(1,  quarn, GetSyncState, none, RpcGetSyncStateResult, Record, "", "-", now) \
  X(2,  quarn, GetGenesisAccount, none, RpcGetGenesisAccountResult, Record, "", "-", now) \
  X(3,  quarn, OpenAccount, ParamsOpenAccount, RpcCreateTxResult, Record, "", "Account", later) \
  X(4,  quarn, BecomeHost, ParamsBecomeHost, RpcCreateTxResult, Record, "", "Account", later) \
  X(5,  quarn, BecomeGuest, ParamsBecomeGuest, RpcCreateTxResult, Record, "", "Account", later) \
  X(6,  quarn, ChangeKey, ParamsChangeKey, RpcCreateTxResult, Record, "", "Account", later) \
  X(7,  quarn, CloseAccount, ParamsCloseAccount, RpcCreateTxResult, Record, "", "%v to %v|From,To", later) \
  X(8,  quarn, TransferCoin, ParamsTransfer, RpcCreateTxResult, Record, "", "%v to %v|From,To", later) \
  X(9,  quarn, TransferCoinExpress, ParamsTransfer, RpcCreateTxResult, Record, "", "%v to %v|From,To", later) \
  X(10, quarn, CalculateSpentByExpress, ParamsCalculateSpentByExpress, RpcCalculateSpentByExpressResult, Record, "", "%s[%s:%d]|Account,Sender,SentHeight", now) \
  X(11, quarn, GetTx, ParamsAccountAndIndex, RpcGetTxResult, Record, "", "Account", later) \
  X(12, quarn, GetAccountsHeights, ParamsAccounts, RpcGetAccountsHeightsResult, Record, "", "-", now) \
  X(13, quarn, GetAccountHistory, ParamsAccountHistory, RpcGetAccountHistoryResult, Record, "", "Account", later) \
  X(14, quarn, GetAccountDetail, ParamsAccount, RpcGetAccountDetailResult, Record, "", "Account", later) \
  X(15, quarn, GetWorldRoundStatesList, ParamsRoundList, RpcGetWorldRoundStatesListResult, Record, "", "-", now) \
  X(16, quarn, GetWorldRoundState, ParamsRound, RpcGetWorldRoundStateResult, Record, "", "-", now) \
  X(17, quarn, GetInactiveTxList, ParamsAccount, RpcGetInactiveTxListResult, Record, "", "Account", later) \
  X(18, quarn, GetMontInfoList, ParamsAccount, RpcGetMontInfoListResult, Record, "", "Account", now) \
  X(19, quarn, CreateToken, ParamsCreateToken, RpcCreateTxResult, Record, "", "Account", later) \
  X(20, quarn, TransferToken, ParamsTransferTokens, RpcCreateTxResult, Record, "", "To", later) \
  X(21, quarn, GetAccountTokenList, ParamsAccount, RpcGetAccountTokenListResult, Record, "", "Account", now) \
  X(22, quarn, GetAccountTokenListEx, ParamsAccount, RpcGetAccountTokenListExResult, Record, "", "Account", now) \
  X(23, quarn, HasSystemToken, ParamsAccount, RpcHasSystemTokenResult, Record, "", "Account", now) \
  X(24, quarn, CreateAssetObject, ParamsCreateAssetObject, RpcCreateTxResult, Record, "", "Account", later) \
  X(25, quarn, TransferAssetObject, ParamsTransferAssetObject, RpcCreateTxResult, Record, "", "To", later) \
  X(26, quarn, GetAccountAssetList, ParamsGetAssetList, RpcGetAccountAssetListResult, Record, "", "Account", now) \
  X(27, quarn, GetAccountAssetObject, ParamsGetAssetObjects, RpcGetAccountAssetObjectResult, Record, "", "Account", now) \
  X(28, quarn, GetAccountAssetListEx, ParamsGetAssetList, RpcGetAccountAssetListResult, Record, "", "Account", now) \
  X(29, quarn, GetAccountAssetObjectEx, ParamsGetAssetObjects, RpcGetAccountAssetObjectExResult, Record, "", "Account", now) \
  X(30, quarn, SendRawTransaction, ParamsSendRawTransaction, RpcSendRawTransactionResult, Record, "", "Account", now) \
  X(31, quarn, ReadTxListWithProof, ParamsReadTxList, RpcReadTxListWithProofResult, Record, "", "Account", now) \
  X(32, quarn, VerifyTxListWithProof, ParamsTxListWithProof, RpcBoolResult, Field, "Result", "Account", now) \
  X(33, quarn, GenerateLatestStoredDataProof, ParamsGenerateLatestStoredDataProof, RpcGenerateLatestStoredDataProofResult, Record, "", "Account", now) \
  X(34, quarn, VerifyLatestStoredDataProof, ParamsLatestStoredDataProof, RpcBoolResult, Field, "Result", "Account", now) \
  X(35, quarn, LockStake, ParamsLockStake, RpcCreateTxResult, Record, "", "Account", later) \
  X(36, quarn, UnlockStake, ParamsUnlockStake, RpcCreateTxResult, Record, "", "Account", later) \
  X(37, quarn, ProvideScript, ParamsProvideScript, RpcCreateTxResult, Record, "", "Provider", later) \
  X(38, quarn, AcceptScript, ParamsAcceptScript, RpcCreateTxResult, Record, "", "Acceptor", later) \
  X(39, quarn, RequestDataTrade, ParamsRequestDataTrade, RpcDataTradeResult, Record, "", "Requester", later) \
  X(40, quarn, GetConciseNodeStatus, none, RpcGetConciseNodeStatusResult, Record, "", "-", now) \
  X(41, quarn, SubscribeAddress, ParamsSubscribeAddress, RpcSubscribeAddressResult, Record, "", "-", now) \
  X(42, quarn, FindDuplicateSubscriber, ParamsFindDuplicateSubscriber, RpcFindDuplicateSubscriberResult, Record, "", "-", later) \
  X(43, quarn, QueryAddress, ParamsQueryAddress, RpcQueryAddressResult, Record, "", "-", later) \
  X(44, quarn, CheckAddressExist, ParamsCheckAddressExist, RpcCheckAddressExistResult, Record, "", "-", later) \
  X(60, quarn, GetOwnerBalance, none, BalancesResult, NullField, "Balances", "~", now) \
  X(61, quarn, GetShardOfAccount, ParamsAccount, RpcGetShardOfAccountResult, Record, "", "-", now) \
  X(62, quarn, GetRoundStatesList, ParamsRS, RsListResult, NullField, "RoundStates", "~", now) \
  X(63, quarn, GetRoundState, ParamsRound, RoundStateDetail, NullRecord, "", "~", now) \
  X(64, quarn, PostDataTransaction, InputParamsDataTransfer, RpcCreateTxResult, Copy, "Hash,Tx,Success", "Account", later) \
  X(64, quarn, PostData, InputParamsDataTransfer, RpcCreateTxResult, Copy, "Hash,Tx,Success", "Account", later) \
  X(65, quarn, AccountHeightsToDownload, ParamsAccountHeights, HeightsResult, Field, "HeightChunks", "Account", now) \
  X(66, quarn, AccountHeightsToUpload, ParamsAccountHeights, HeightsResult, Field, "HeightChunks", "Account", now) \
  X(67, quarn, DownloadAccountTxs, ParamsDownloadAccountTxs, DownloadAccountTxsResult, Copy, "Heights,Txs", "Account", now) \
  X(68, quarn, UploadAccountTxs, ParamsUploadAccountTxs, UploadAccountTxsResult, Field, "FailedHeights", "Account", now) \
  X(69, quarn, MakeTxProof, ParamsTxList, RpcReadTxListWithProofResult, Record, "", "Account", now) \
  X(70, quarn, ClientMessage, ParamStr, none, ClientMsg, "", "~", now) \
  X(71, quarn, SetHost, ParamsSetHost, SetHostResult, SetHost, "", "-", now) \
  X(78, quarn, CreateVme, ParamCreateVme, RpcCreateTxResult, Record, "", "Account", later) \
  X(-1, debug, Echo, text, none, LocalEcho, "", "~", now) \
  X(-1, debug, NoArgsRets, none, none, Nothing, "", "~", now) \
  X(45, debug, NodeCmd, text, RpcNodeCmdResult, Record, "", "-", now) \
  X(46, debug, GetNodeStatus, none, RpcGetNodeStatusResult, Record, "", "-", now) \
  X(47, debug, GetNodeBlocks, none, RpcGetNodeBlocksResult, Record, "", "-", now) \
  X(48, debug, GetKeys, ParamsAccount, RpcGetKeysResult, Record, "", "-", now) \
  X(49, debug, GetAccountsBalances, ParamsAccounts, RpcGetAccountsBalancesResult, Record, "", "-", now) \
  X(50, debug, CreateContract, ParamsCreateContract, RpcCreateTxResult, Record, "", "Account", later) \
  X(51, debug, CallContract, ParamsCallContract, RpcCallContractResult, Record, "", "CallerAccount", later) \
  X(52, debug, InitReliableNodes, ParamsInitReliableNodes, RpcBoolResult, Record, "", "-", now) \
  X(53, debug, SetReliableNode, ParamsSetReliableNode, RpcBoolResult, Record, "", "-", now) \
  X(54, debug, CreateSynthAccount, ParamsCreateSynthAccount, RpcCreateSynthAccountResult, Record, "", "Account", later) \
  X(55, debug, PostDataToSynthAccount, ParamsPostDataToSynthAccount, RpcPostDataToSynthAccountResult, Record, "", "Account", later) \
  X(56, debug, GetContractLog, ParamsContractLog, RpcGetContractLogResult, Record, "", "-", now) \
  X(57, debug, ViewContract, ParamsCallContract, RpcViewContractResult, Record, "", "-", later) \
  X(58, debug, CreateNode, ParamsCreateNode, RpcCreateNodeResult, Record, "", "-", now) \
  X(59, debug, CreateAccount, none, RpcCreateAccountResult, Record, "", "-", now) \
  X(72, debug, BalanceGrantList, none, none, TextList, "", "~", now) \
  X(72, debug, BalanceList, none, none, TextList, "", "~", now) \
  X(73, debug, AllHeights, none, AllHeightsResult, StrictField, "Heights", "~", now) \
  X(74, debug, GetGuestsInfo, none, RpcGetGuestsInfoResult, Record, "", "-", now) \
  X(75, debug, GetPeersInfo, none, RpcGetPeersInfoResult, Field, "PeersInfo", "-", now) \
  X(76, debug, DumpAllAccounts, none, ResultDumpAccounts, Record, "", "-", now) \
  X(77, debug, GetPeerPool, none, PeerPoolResult, StrictField, "IPs", "~", now) \
  X(79, debug, RequestVme, ParamsRequestVme, RpcRequestVmeResult, Record, "", "-", later) \
  X(80, debug, ImportAccount, ParamsImportAccount, RpcImportAccountResult, Record, "", "-", now) \
  X(81, debug, GetImportAccount, ParamsGetImportAccount, RpcGetImportAccountResult, Record, "", "-", now) \
  X(82, debug, GetImportAccountLog, ParamsGetImportAccount, RpcImportAccountResult, Record, "", "-", now) \
  X(83, debug, SetImportAccountTx, ParamsSetImportAccountTx, RpcSetImportAccountTxResult, Record, "", "-", now) \
  X(84, debug, RiruVeruvCmd, ParamsRiruVeruvCmd, RpcRiruVeruvCmdResult, Record, "", "-", now) \
  X(85, debug, GetHomeShard, ParamsGetHomeShard, RpcGetHomeShardResult, Record, "", "-", now)
// clang-format on

struct RpcMethodRow {
  int command;
  const char* ns;
  const char* method;
  const char* param;
  const char* result;
  Unpack unpack;
  const char* field;
  const char* detail;
  Answered answered;
};

inline constexpr RpcMethodRow kRpcMethods[] = {
#define QC_RPC_METHOD_ROW(no, ns, method, param, result, unpack, field, detail, answered) \
  {no, #ns, #method, par::param, rec::result, Unpack::unpack, field, detail, Answered::answered},
    QC_RPC_METHODS(QC_RPC_METHOD_ROW)
#undef QC_RPC_METHOD_ROW
};

// Each method's command number by its namespace and name, e.g.
// cmd::quarn_TransferCoin; the node's handlers are bound by these names.
namespace cmd {
#define QC_RPC_METHOD_CMD(no, ns, method, param, result, unpack, field, detail, answered) \
  inline constexpr int ns##_##method = no;
QC_RPC_METHODS(QC_RPC_METHOD_CMD)
#undef QC_RPC_METHOD_CMD
}  // namespace cmd

// The commands answered through the account importer's extension rows, not
// the fixed table (debug_importAccount .. debug_setImportAccountTx).
inline constexpr bool IsExtensionCommand(int command) {
  return command >= cmd::debug_ImportAccount && command <= cmd::debug_SetImportAccountTx;
}

// The record that command `command` answers by the list (rec::none for a
// command that answers none or that the list does not hold).
constexpr const char* ListedRecordOf(int command) {
  for (const RpcMethodRow& m : kRpcMethods)
    if (m.command == command) return m.result;
  return rec::none;
}

// Whether command `command`'s handler may answer after it ran (its rows'
// Answered::later); false for a command the list does not hold.
constexpr bool AnswersLater(int command) {
  for (const RpcMethodRow& m : kRpcMethods)
    if (m.command == command) return m.answered == Answered::later;
  return false;
}

// Whether every name of `names` stands in the column `column` of some
// method's row: every listed record is the answer of some method (none
// stands in the list unused), and every listed parameter record the
// parameter of some method.
template <std::size_t N>
constexpr bool RpcListedNamesUsed(const char* const (&names)[N], const char* RpcMethodRow::*column) {
  for (const char* n : names) {
    bool used = false;
    for (const RpcMethodRow& m : kRpcMethods) used = used || std::string_view(m.*column) == n;
    if (!used) return false;
  }
  return true;
}
static_assert(RpcListedNamesUsed(kRpcRecords, &RpcMethodRow::result),
              "QC_RPC_RECORDS holds a record that no method of QC_RPC_METHODS answers");
static_assert(RpcListedNamesUsed(kRpcParamRecords, &RpcMethodRow::param),
              "QC_RPC_PARAMS holds a record that no method of QC_RPC_METHODS takes");

// Whether the methods that share a command number (answered through the node
// thread) take the same parameter, answer the same record and unpack it
// alike: the node's table holds one handler a number.
constexpr bool RpcSharedCommandsAgree() {
  for (std::size_t i = 0; i < std::size(kRpcMethods); ++i) {
    for (std::size_t j = i + 1; j < std::size(kRpcMethods); ++j) {
      const RpcMethodRow& a = kRpcMethods[i];
      const RpcMethodRow& b = kRpcMethods[j];
      if (a.command < 0 || a.command != b.command) continue;
      if (std::string_view(a.param) != b.param || std::string_view(a.result) != b.result || a.unpack != b.unpack ||
          a.answered != b.answered)
        return false;
    }
  }
  return true;
}
static_assert(RpcSharedCommandsAgree(),
              "two methods of one command number differ in parameter, record, unpacking or when they answer");

// Highest command number of the list: the size of the node's fixed table.
inline constexpr int kRpcMaxCommand = [] {
  int most = 0;
  for (const RpcMethodRow& r : kRpcMethods) most = r.command > most ? r.command : most;
  return most;
}();

}  // namespace qc::nodeext::rpcquarn
