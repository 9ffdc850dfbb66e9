// The proof records of the transaction-list and stored-data handlers as the
// RPC carries them, both ways: proofs as the base64 text of their written
// form, digests in their text form (unpadded standard base64), transactions
// as their JSON texts. What the generating handler writes the verifying
// handler reads back to the same record.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>

#include "ledger/store/ledgerproof.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "util/cerrors/error.h"

namespace qc::node::rpc::rpctok {

using nodeext::rpcquarn::RpcObject;
using nodeext::rpcquarn::RpcValue;

// The fields Account (the client's text as given), Txs, Proof and
// CheckRoundP1 of a read transaction list. A transaction that cannot be
// written ends the filling with "Marshalling error : " and the writer's
// error; the fields filled before stay in `out`.
Error WriteTxListWithProof(std::string_view account, const ledger::store::TxListWithProof& p, RpcObject& out);
// The record of the fields Account, Txs, Proof and CheckRoundP1 ("invalid
// account  address", "this address is contract address", "Unmarshalling
// error : " and the reader's error, or the field that does not read).
Result<ledger::store::TxListWithProof> ReadTxListWithProof(const RpcValue& params);

// The fields Account, CheckRoundP1, Tx, TxProof, LatestProof, LatestTxs,
// LatestTxsProof, SummaryDataHash and SummaryTxLink of a stored-data proof;
// a transaction that cannot be written stops as above.
Error WriteLatestStoredDataProof(std::string_view account, const ledger::store::LatestStoredDataProof& p,
                                 RpcObject& out);
// The record of those fields (every field but ValidityRound), checked in
// their order: the account, then Tx ("Unmarshalling error : ...", "not
// TxPostData", "invalid TxPostData"), the proofs and LatestTxs, then
// "invalid SummaryDataHash" and "invalid SummaryTxLink".
Result<ledger::store::LatestStoredDataProof> ReadLatestStoredDataProof(const RpcValue& params);

}  // namespace qc::node::rpc::rpctok
