// Feeds arbitrary bytes as the stored root record (and as the record of one
// child) of a trie and walks it: no crash, no hang, errors only.
#include "util/extmpt/testtraits_test.h"
#include "util/storage/memstorage.h"

using namespace qc::util::extmpt;
using namespace qc::util::extmpt::testing;

// Splits the input between the root record and two child ids of round 1 in a memory store, adds a
// well-formed root state and round index, then opens a trie on it and runs reads, a proof and one
// round of changes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::assert::SetQuietMode(true);
  auto st = std::make_shared<qc::util::storage::MemDataStorage>();
  if (st->Open("fuzz-trie", 0)) return 0;
  // An odd byte goes to the child: size 5 gives 2 and 3, size 1 an empty root record.
  size_t half = size / 2;
  Bytes rootRec(data, data + half), childRec(data + half, data + size);
  RoundNodeId rootId{1, 0, {}, true};
  (void)st->Write(encodeNodeId(rootId), rootRec);
  (void)st->Write(encodeNodeId({1, 1, Bytes{0x10}, true}), childRec);
  (void)st->Write(encodeNodeId({1, kLeafBranch, Bytes(32, 0x10), true}), childRec);
  (void)st->Write(getRootStateRoundKey(1), *qc::util::rlp::EncodeToBytes(mptRootState{1, rootId, {}, {}, 3}));
  // The index must name round 1, whose root state was just written, for the trie to load that
  // root.
  qc::util::codec::Buffer b;
  qc::util::chunklist::ChunkList<R> idx;
  idx.InsertPos(1);
  (void)idx.Write(b);
  (void)st->Write(getRoundIndexKey(), b.Data());
  // The trie gets a raw store pointer; declared after st, it is destroyed first.
  auto t = Trie::NewRoundTrie(TestArg{st.get()});
  (void)t->GetRootHash();
  (void)t->Enum([](const Key&, const std::optional<Bytes>&) { return qc::Error(); });
  // First segment 1, so the path heads for the child stored under 0x10.
  Key k{};
  k[0] = 0x10;
  (void)t->Get(k);
  (void)t->BuildMerkleProof(k, [](int, int, int, const Digest*) { return qc::Error(); });
  (void)t->SetCommitRound(2);
  (void)t->Insert(k, Bytes{1});
  (void)t->Remove(k);
  (void)t->Commit();
  return 0;
}
