// The records of the node query messages 50 to 56 (55 uses the node
// protocol's download-server records).
//
// Every request starts with the asking node's host validation public key
// (33 bytes raw) and an account (24 bytes raw): the asking host for 50, 51,
// 52 and 54, the account a call is made for with 53 and 56. Fixed-size
// arrays carry no length prefix; byte strings are BinData (Count15 length);
// lists are Count7 counts. Readers check every count against the bytes left
// before they allocate and produce fresh values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ledger/vmpreview/contract_preview.h"
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfodef.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/ledgerproof.h"
#include "network/message.h"
#include "network/msgids.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"

namespace qc::node::state {

QC_MSGS_NODE_QUERY(QC_MSG_USING)  // the ids: network/msgids.h

// The smallest written conflicting transaction: its sender and a 44-byte
// transaction header.
inline constexpr uint64_t ConflictingTxMinSize = types::AddressSize + ledger::store::TxMinSize;

// ---- 50: transactions of an account with their proof

struct msgRequestTxDataWithProof final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Address sender{};
  types::Address addr{};
  types::TxHeight base = 0;
  types::TxHeight count = 0;
  bool isAscendingOrder = false;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// addrProof is on the wire only when checkRoundP1 is not 0.
struct msgReplyTxDataWithProof final : network::IMarshal {
  types::ShardNum checkShard = 0;
  types::RoundNum checkRoundP1 = 0;
  ledger::store::TxList txs;
  types::MerkleProof txsProof;
  types::MerkleProof addrProof;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// ---- 52 and 54: the same request

struct msgRequestAccountDetail final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Address sender{};
  types::Address addr{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};
struct msgRequestAccountRecvList final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Address sender{};
  types::Address addr{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The account detail's written form: Repr, Bal, UnactBal, Grant, NPubKey,
// TxChainHeight, TxChainLink.
Error WriteAccountDetail(types::Writer& w, const ledger::AccountDetail& d);
Error ReadAccountDetail(types::ByteReader& r, ledger::AccountDetail& d);

struct msgReplyAccountDetail final : network::IMarshal {
  types::ShardNum checkShard = 0;
  ledger::AccountDetail detail;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyAccountRecvList final : network::IMarshal {
  types::ShardNum shard = 0;
  types::RoundNum round = 0;
  types::NetworkTime curTime = 0;
  ledger::recvinfo::TxRecvInfos txRecvInfos;
  std::vector<ledger::roundstate::ConflictingTx> conflictingTx;
  ledger::recvinfo::TxRecvInfos txTimeoutRecvInfos;
  // Written as an empty result list of no account when absent.
  ledger::AccountVmPreviewResultPtr contractResults;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// ---- 51: the proof of a VM engine block transaction

struct msgRequestVmEngineBlockProof final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Address sender{};
  types::Address vmId{};
  types::VmEngineBlock block;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyVmEngineBlockProof final : network::IMarshal {
  types::ShardNum shard = 0;
  ledger::store::TxListWithShardProof proof;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// ---- 53 and 56: contract views and engine RPC

struct msgRequestViewContract final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Address sender{};
  types::Address contract{};
  types::BinData funcName;
  types::BinData data;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgRequestVmeRpc final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Address sender{};
  types::Address vmeId{};  // all zero: any engine of the answering node
  types::BinData data;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The reply of 53 and of 56: the result bytes and the engine's error text
// (empty when there was none).
struct msgReplyVmeCall final : network::IMarshal {
  types::BinData retData;
  types::BinData error;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};
using msgReplyViewContract = msgReplyVmeCall;
using msgReplyVmeRpc = msgReplyVmeCall;

}  // namespace qc::node::state
