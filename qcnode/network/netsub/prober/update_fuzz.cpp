// The peer-record updates that the tables take from remote input: a
// discovery reply read from outside bytes goes through the boot intake, the
// updates, shard changes and a lookup answer; the tables must keep their
// invariants and bounds, and the clean-up must leave them consistent.
#include <cstddef>
#include <cstdint>

#include "network/netsub/prober/prober.h"

using namespace qc::network::netsub::prober;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  DiscoveredNodes d;
  (void)d.Read(r);  // a partial read leaves what was read: take it as it is
  if (d.Peers.size() > 4096) return 0;

  Peer me;
  me.ID[0] = 0x80;
  me.NodeID = me.ID;
  me.SID = size % 3 == 0 ? -1 : 1;
  me.LocalEpStr = "192.168.1.7:30803";
  auto self = std::make_shared<SelfRecord>(me);
  auto p = NewProber(self);
  p->SetMaxShardNum(static_cast<ShardNum>(size % 8));

  p->AppendLookupNodesFromBoot(d);
  for (const auto& q : d.Peers) {
    (void)p->Update(q);
    (void)p->UpdateEndpoint(q.ID, q.BootViewAddr);
    (void)p->UpdateCredit(q.ID, q.Credit);
    (void)p->ChangePeerShardIfDiff(q.ID, q.TnsBaseClass);
    p->Timer()->ResetAliveTime(q.ID.AsBinStr(), q.SID);
    if (q.Credit & 1) p->Timer()->BanAliveTime(q.ID.AsBinStr(), q.SID);
  }
  Peer demander = d.Sender;
  (void)p->GetLookupNodes(demander);
  (void)p->Closest();
  (void)p->ClosestPeers(d.Sender, ClosestPeerSize{8, 8}, ClosestConfig{}.SetShuffle(true).SetCollectEa(2));
  (void)p->GetClosestRelayPeers(d.Sender.ID);
  (void)p->GetRandomSelectedNodes(static_cast<int64_t>(size % 20), (size & 1) != 0);
  if (qc::Error err = p->Debug_CheckTables()) __builtin_trap();
  p->ChangeMyShard(d.Sender.SID);
  if (qc::Error err = p->Debug_CheckTables()) __builtin_trap();
  p->Timer()->ExpireAliveTime(d.Sender.ID.AsBinStr());
  size_t closed = 0;
  (void)p->CleanUpTable([&](const NodeID&) { ++closed; });
  if (qc::Error err = p->Debug_CheckTables()) __builtin_trap();
  if (static_cast<int64_t>(p->PeerCount()) > prenv::MaxPeerPoolSize) __builtin_trap();
  (void)p->Debug_GetPeersInTablesAll();
  return 0;
}
