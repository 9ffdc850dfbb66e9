// The world sync's record readers from peer bytes (with the move-completion
// notice and the integrity channel's proofs). The first byte picks the
// reader; whatever reads is written, read again and written again to the
// same bytes, and goes through the value checks. Nothing may crash or
// allocate without bound.
#include <cstddef>
#include <cstdint>

#include "node/worldproc/integritychannel_node.h"
#include "node/worldproc/integritychannelrules.h"
#include "node/worldproc/worldsyncmsg.h"

using namespace qc::node::worldproc;
using qc::types::Buffer;
using qc::types::BytesReader;
using qc::types::ByteView;

namespace {

// Returns whether the input could be read, and leaves the decoded values in first for the caller's
// value checks. True also covers a record that reads but cannot be written. Bytes left over in the
// input are allowed, whereas the record's own output must be consumed to the end.
template <class M>
bool wsfRoundTrip(ByteView in, M& first) {
  BytesReader r(in);
  if (first.Unmarshal(r)) return false;
  Buffer once;
  if (first.Marshal(once)) return true;  // e.g. a chain answer with an unwritable state
  M second;
  BytesReader r2(once.View());
  // From here on the bytes are the writer's own, so a refusal means that reader and writer
  // disagree; the trap ends the process so that the fuzzer reports it.
  if (second.Unmarshal(r2)) __builtin_trap();
  if (r2.Len() != 0) __builtin_trap();
  Buffer twice;
  if (second.Marshal(twice)) __builtin_trap();
  // Compares the two outputs rather than output and input, since the input may hold extra bytes
  // after the record.
  if (once.Data() != twice.Data()) __builtin_trap();
  return true;
}

// For records whose values are not checked here.
template <class M>
void wsfPlain(ByteView in) {
  M m;
  (void)wsfRoundTrip(in, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  worldSyncAnchor anchor;
  // The top bit selects the anchor but still counts in the remainder: 0x80 is 128, and 128 % 18 =
  // 2 gives case 2 with an address. Every case can be reached with and without one.
  if (data[0] & 0x80) anchor.genesisAddr = qc::types::Address{};
  switch (data[0] % 18) {
    case 0: {
      basisInfoSyncData d;
      if (wsfRoundTrip(in, d)) {
        // Tests again what a passed check promises.
        if (!checkBasisInfoSyncData(d, anchor) &&
            (d.shardCount < 1 || d.shardBaseInfos.size() != static_cast<size_t>(d.shardCount - 1) ||
             d.round0StartTime <= 0))
          __builtin_trap();
        (void)d.CalculateHash();
      }
      break;
    }
    case 1: wsfPlain<latestWRSSyncArg>(in); break;
    case 2: {
      latestWRSSyncData d;
      if (wsfRoundTrip(in, d) && !checkLatestWRSSyncData(d) && d.shardCount < 1) __builtin_trap();
      break;
    }
    case 3: wsfPlain<msgRequestShardsSync>(in); break;
    case 4: {
      msgReplyShardsSync d;
      // The cast is sound because the reader has already refused negative counts.
      if (wsfRoundTrip(in, d) && d.infos.size() != static_cast<size_t>(d.shardCount)) __builtin_trap();
      break;
    }
    case 5: wsfPlain<msgRequestWRSChainSync>(in); break;
    case 6: wsfPlain<msgReplyWRSChainSync>(in); break;
    case 7: wsfPlain<msgRequestWorldGlobalInfoSync>(in); break;
    case 8: {
      msgReplyWorldGlobalInfoSync d;
      // The result is ignored because the snapshot must be set after a failed read too.
      BytesReader r(in);
      (void)d.Unmarshal(r);
      if (!d.snapshot) __builtin_trap();
      msgReplyWorldGlobalInfoSync again;
      (void)wsfRoundTrip(in, again);
      break;
    }
    case 9: wsfPlain<msgRequestShardRSSync>(in); break;
    case 10: wsfPlain<msgReplyShardRSSync>(in); break;
    case 11: wsfPlain<msgRequestWorkingShardPeer>(in); break;
    case 12: wsfPlain<msgReplyWorkingShardPeer>(in); break;
    case 13: wsfPlain<msgRequestGenesis0Info>(in); break;
    case 14: {
      msgReplyGenesis0Info d;
      // Without an anchor address no genesis answer may pass.
      if (wsfRoundTrip(in, d) && !checkGenesis0Info(d, anchor) && !anchor.genesisAddr) __builtin_trap();
      break;
    }
    case 15: wsfPlain<msgNotifyCompleteMoveShard>(in); break;
    case 16: {
      auto round = decodeIntegrityChannelEnvProof(in);
      // The four bytes are copied only after round.ok() holds.
      if (round.ok() && makeIntegrityChannelEnvProof(*round) != qc::types::Bytes(in.begin(), in.begin() + 4))
        __builtin_trap();
      auto addr = decodeIntegrityChannelMemberProof(in);
      if (addr.ok() && encodeIntegrityChannelMemberProof(*addr).size() != 24) __builtin_trap();
      break;
    }
    // Only remainder 17 comes here.
    default: {
      // The survey answers arrive inside a survey reply's data.
      basisInfoSyncData d;
      BytesReader r(in);
      if (!d.Unmarshal(r)) (void)checkBasisInfoSyncData(d, anchor);
      break;
    }
  }
  return 0;
}
