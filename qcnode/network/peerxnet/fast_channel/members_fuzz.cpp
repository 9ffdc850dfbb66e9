// Reads peer bytes as a member list: an accepted list is sorted without
// repeats or DNA 0, reads back from its own encoding, and its surplus over
// itself in a trie is empty.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/fast_channel/members.h"

using qc::network::peerxnet::fast_channel::MemberInfoTrie;
using qc::network::peerxnet::fast_channel::MemberInfos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemberInfos l;
  qc::types::BytesReader r({data, size});
  if (l.Read(r)) return 0;
  for (size_t i = 0; i < l.List.size(); ++i) {
    if (l.List[i].Dna == 0) __builtin_trap();
    if (i > 0 && l.List[i - 1].Dna >= l.List[i].Dna) __builtin_trap();
  }
  qc::types::Buffer w;
  if (l.Write(w)) __builtin_trap();
  MemberInfos back;
  qc::types::BytesReader again(w.View());
  if (back.Read(again) || !(back == l)) __builtin_trap();
  MemberInfoTrie t;
  for (auto& m : l.List) t.Add(m.Dna, m);
  if (t.GetCount() != l.Len()) __builtin_trap();
  if (!SubtractMembers(t, l).empty()) __builtin_trap();
  if (!isTrieHasAllMemberInfos(t, l)) __builtin_trap();
  return 0;
}
