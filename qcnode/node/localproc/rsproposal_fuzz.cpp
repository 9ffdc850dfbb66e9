// Reads peer bytes as the two records of a shard round-state proposal: the
// propose info (core and the previous round state's votes and
// sub-proposers) and the proposer's sortition proof. A record that reads
// must write back to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/rsrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  const qc::types::ByteView in(data, size);
  qc::Result<RSCandStatePtr> s = ReadProposeInfo(qc::types::Address{}, in);
  if (s.ok()) {
    qc::Result<qc::types::Bytes> w = WriteProposeInfo(*(*s)->Core, (*s)->PrevVotes, (*s)->PrevSubProposers);
    if (!w.ok() || w->size() > size || !std::equal(w->begin(), w->end(), data)) std::abort();
  }
  qc::types::BytesReader r(in);
  ProposerProof p;
  if (!p.Read(r)) {
    qc::types::Buffer w;
    if (p.Write(w) || w.Len() != r.Offset() || !std::equal(w.Data().begin(), w.Data().end(), data)) std::abort();
  }
  return 0;
}
