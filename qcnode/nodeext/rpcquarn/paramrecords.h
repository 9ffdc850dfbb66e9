// The one list of the parameter records that the node's RPC methods take,
// each with its fields and their JSON kinds. A method's row of
// QC_RPC_METHODS (rpcmethods.h) names its parameter record by its entry, and
// the server's schema (paramschema.cpp) is made from it, so a record's name
// is written here only: a row naming a record the list does not hold does not
// compile, and neither does a record listed twice. The kinds, as the schema
// checks them: Text, Bool, I32, U32, I64, U64 (numbers of that width),
// TextList, I32List, TokenPairs (a list of {TokenID, AmountToken} records,
// both texts) and SourceRecord ({Owner text, Height 32-bit signed}).
#pragma once

namespace qc::nodeext::rpcquarn {

// X(record, fields): fields are F(field, kind) in the record's order.
// clang-format off
#define QC_RPC_PARAMS(X, F) \
  X(InputParamsDataTransfer, F(Account, Text) F(Label, I32) F(Data, Text) F(Sig, Text) F(FeeType, I64)) \
  X(ParamCreateVme, F(Account, Text) F(SysId, Text) F(SysType, Text) F(LockAmount, Text) F(Sig, Text)) \
  X(ParamStr, F(Msg, Text)) \
  X(ParamsAcceptScript, F(Acceptor, Text) F(Provider, Text) F(Index, I32) F(Args, TextList) F(Sig, Text)) \
  X(ParamsAccount, F(Account, Text)) \
  X(ParamsAccountAndIndex, F(Account, Text) F(Height, I32)) \
  X(ParamsAccountHeights, F(Account, Text)) \
  X(ParamsAccountHistory, F(Account, Text) F(Height, I32) F(Count, I64)) \
  X(ParamsAccounts, F(Accounts, TextList)) \
  X(ParamsBecomeGuest, F(Account, Text) F(Sig, Text)) \
  X(ParamsBecomeHost, F(Account, Text) F(Sig, Text)) \
  X(ParamsCalculateSpentByExpress, F(Account, Text) F(Sender, Text) F(SentHeight, I32)) \
  X(ParamsCallContract, F(CallerAccount, Text) F(ContractAccount, Text) F(FuelLimit, Text) F(Amount, Text) \
    F(TokenAmounts, TokenPairs) F(Func, Text) F(ArgData, Text) F(Sig, Text) F(FeeType, I64)) \
  X(ParamsChangeKey, F(Account, Text) F(MasterPkey, Text) F(NewNormalPkey, Text) F(SignByMasterKey, Text) \
    F(Sig, Text)) \
  X(ParamsCheckAddressExist, F(KeyAddr, Text)) \
  X(ParamsCloseAccount, F(From, Text) F(To, Text) F(Sig, Text)) \
  X(ParamsContractLog, F(ContractAccount, Text) F(FromRound, U64) F(ToRound, U64) F(Topics, Text)) \
  X(ParamsCreateAssetObject, F(Account, Text) F(AssetType, Text) F(Amount, Text) F(Operator, Text) F(MetaData, Text) \
    F(Sig, Text) F(FeeType, I64)) \
  X(ParamsCreateContract, F(Account, Text) F(ContractAccount, Text) F(FuelLimit, Text) F(Until, U32) F(Amount, Text) \
    F(TokenAmounts, TokenPairs) F(SysId, Text) F(SysType, Text) F(Code, Text) F(Sig, Text) F(FeeType, I64)) \
  X(ParamsCreateNode, F(NumNodes, I64) F(CreateHost, Bool)) \
  X(ParamsCreateSynthAccount, F(Account, Text) F(SynthAccount, Text) F(Amount, Text) F(Sig, Text) F(FeeType, I64)) \
  X(ParamsCreateToken, F(Account, Text) F(TokenBalance, Text) F(Sig, Text) F(FeeType, I64)) \
  X(ParamsDownloadAccountTxs, F(Account, Text) F(Heights, I32List)) \
  X(ParamsFindDuplicateSubscriber, F(Published, Text)) \
  X(ParamsGenerateLatestStoredDataProof, F(Account, Text) F(Height, I32)) \
  X(ParamsGetAssetList, F(Account, Text) F(MaxCount, I64)) \
  X(ParamsGetAssetObjects, F(Account, Text) F(AssetId, TextList)) \
  X(ParamsGetHomeShard, F(Account, Text)) \
  X(ParamsGetImportAccount, F(Account, Text)) \
  X(ParamsImportAccount, F(Account, Text) F(Password, Text) F(Storage, Text) F(UnsignTx, Bool)) \
  X(ParamsInitReliableNodes, F(MaxShardCount, I64) F(CreateTokenBalance, Text) F(SendTokenBalance, Text)) \
  X(ParamsLatestStoredDataProof, F(ValidityRound, U32) F(Account, Text) F(CheckRoundP1, U32) F(Tx, Text) \
    F(LatestTxs, TextList) F(SummaryDataHash, Text) F(SummaryTxLink, Text)) \
  X(ParamsLockStake, F(Account, Text) F(VmeId, Text) F(LockAmount, Text) F(Sig, Text)) \
  X(ParamsOpenAccount, F(Account, Text) F(Sender, Text) F(Index, I32) F(Args, TextList) F(Pk, Text) F(KeySign, Text) \
    F(Mpk, Text) F(Sig, Text)) \
  X(ParamsPostDataToSynthAccount, F(Account, Text) F(SynthAccount, Text) F(Label, I32) F(Data, Text) F(Amount, Text) \
    F(Tag, Text) F(Sig, Text) F(FeeType, I64)) \
  X(ParamsProvideScript, F(Provider, Text) F(Target, Text) F(TargetAfterTimeLock, Text) F(TimeLock, U32) \
    F(Args, TextList) F(ScriptProvide, Text) F(ScriptAccept, Text) F(Amount, Text) F(TokenAmounts, TokenPairs) \
    F(Sig, Text)) \
  X(ParamsQueryAddress, F(Addr, Text)) \
  X(ParamsRS, F(Round, I64) F(Count, I64)) \
  X(ParamsReadTxList, F(Account, Text) F(BaseHeight, I32) F(Count, U32)) \
  X(ParamsRequestDataTrade, F(Requester, Text) F(DataType, I64) F(ReqHash, Text) F(Reward, Text) F(Key, Text) \
    F(Trader, Text) F(Sig, Text)) \
  X(ParamsRequestVme, F(VmeId, Text) F(Message, Text)) \
  X(ParamsRiruVeruvCmd, F(Uid, Text) F(Cmd, Text)) \
  X(ParamsRound, F(Round, I64)) \
  X(ParamsRoundList, F(Round, I64) F(Count, I64)) \
  X(ParamsSendRawTransaction, F(Account, Text) F(Tx, Text)) \
  X(ParamsSetHost, F(Account, Text) F(OTP, Text)) \
  X(ParamsSetImportAccountTx, F(Account, Text) F(Tx, Text) F(Sig, Text)) \
  X(ParamsSetReliableNode, F(ReliableAccount, Text) F(SendTokenBalance, Text)) \
  X(ParamsSubscribeAddress, F(Published, Text) F(Add, Bool)) \
  X(ParamsTransfer, F(From, Text) F(To, Text) F(TokenID, Text) F(Amount, Text) F(Sig, Text) F(FeeType, I64) \
    F(Source, SourceRecord)) \
  X(ParamsTransferAssetObject, F(From, Text) F(To, Text) F(AssetId, Text) F(Amount, Text) F(Sig, Text) \
    F(FeeType, I64)) \
  X(ParamsTransferTokens, F(From, Text) F(To, Text) F(Amount, Text) F(TokenAmounts, TokenPairs) F(Sig, Text) \
    F(FeeType, I64) F(Source, SourceRecord)) \
  X(ParamsTxList, F(Account, Text) F(Txs, TextList) F(Count, I32)) \
  X(ParamsTxListWithProof, F(Account, Text) F(Txs, TextList) F(CheckRoundP1, U32)) \
  X(ParamsUnlockStake, F(Account, Text) F(VmeId, Text) F(UnlockAmount, Text) F(Sig, Text)) \
  X(ParamsUploadAccountTxs, F(Account, Text) F(Txs, TextList))
// clang-format on

// The parameter of a method: its record's name (par::ParamsTransfer), or
// par::none for none and par::text for a plain text.
namespace par {
#define QC_RPC_PARAM_NAME(record, fields) inline constexpr const char* record = #record;
#define QC_RPC_PARAM_NO_FIELD(field, kind)
QC_RPC_PARAMS(QC_RPC_PARAM_NAME, QC_RPC_PARAM_NO_FIELD)
#undef QC_RPC_PARAM_NO_FIELD
#undef QC_RPC_PARAM_NAME
inline constexpr const char* none = "";
inline constexpr const char* text = "text";
}  // namespace par

inline constexpr const char* kRpcParamRecords[] = {
#define QC_RPC_PARAM_ROW(record, fields) par::record,
#define QC_RPC_PARAM_NO_FIELD(field, kind)
    QC_RPC_PARAMS(QC_RPC_PARAM_ROW, QC_RPC_PARAM_NO_FIELD)
#undef QC_RPC_PARAM_NO_FIELD
#undef QC_RPC_PARAM_ROW
};

}  // namespace qc::nodeext::rpcquarn
