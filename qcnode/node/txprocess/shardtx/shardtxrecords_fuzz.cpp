// Reads peer bytes as each record carried between shards. A record that
// reads must write, read back from its written form and write again to the
// same bytes; reference lists that read are checked against their
// transaction without failing hard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/shardtx/shardtxmsg.h"

namespace {

template <class M>
bool stfRoundTrip(qc::types::ByteView in, M& m) {
  qc::types::BytesReader r(in);
  if (m.Unmarshal(r)) return false;
  qc::types::Buffer w;
  if (m.Marshal(w)) return false;  // a record without its required parts is refused on writing
  qc::types::BytesReader r2(w.View());
  M back;
  if (back.Unmarshal(r2)) std::abort();
  qc::types::Buffer w2;
  if (back.Marshal(w2) || w2.Data() != w.Data()) std::abort();
  return true;
}

template <class M>
void stfRecord(qc::types::ByteView in) {
  M m;
  (void)stfRoundTrip(in, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess::shardtx;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 16) {
    case 0: {
      MsgNotifyTxToShard m;
      if (stfRoundTrip(in, m)) (void)m.Refs.VerifyRefList(*m.Tx);
      break;
    }
    case 1:
      stfRecord<MsgNotifyTxTimeoutToShard>(in);
      break;
    case 2:
      stfRecord<MsgNotifyConflictToShard>(in);
      break;
    case 3:
      stfRecord<MsgRequestShardTxProof>(in);
      break;
    case 4:
      stfRecord<MsgReplyShardTxProof>(in);
      break;
    case 5:
      stfRecord<MsgNotifyLeadTxProof>(in);
      break;
    case 6: {
      MsgNotifyTxWithProofToShard m;
      if (stfRoundTrip(in, m)) (void)m.Refs.VerifyRefList(*m.Tx);
      break;
    }
    case 7:
      stfRecord<MsgNotifyTxConfirmed>(in);
      break;
    case 8:
      stfRecord<MsgNotifyTxCanceledToShard>(in);
      break;
    case 9:
      stfRecord<MsgPropagateShardTxProof>(in);
      break;
    case 10:
      stfRecord<MsgRequestVerifyShardTx>(in);
      break;
    case 11: {
      MsgReplyVerifyShardTx m;
      if (stfRoundTrip(in, m) && m.Serialize().size() != 57) std::abort();
      break;
    }
    case 12:
      stfRecord<MsgNotifyVtxToReceiverShard>(in);
      break;
    case 13:
      stfRecord<MsgRequestContractRecvInfoProof>(in);
      break;
    case 14: {
      MsgProposeContractTxList m;
      if (stfRoundTrip(in, m)) (void)m.Serialize();
      break;
    }
    default:
      stfRecord<MsgReplyLeadVtx>(in);
      stfRecord<MsgRequestLeadVtx>(in);
      stfRecord<qc::ledger::recvinfo::MsgRecvInfoProof>(in);
      break;
  }
  return 0;
}
