// Reads peer bytes as the subscription records: the change notice (552), the
// user message (553) and the duplicate-subscriber query and answer (551). A
// record that reads must write, read back and write again to the same bytes;
// a notice's owner indexes must name entries of its address table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/subscribe/subscribemsg.h"

namespace {

template <class M>
bool fuzzSubscribeRecord(qc::types::ByteView in, M& m) {
  qc::types::BytesReader r(in);
  if (m.Unmarshal(r)) return false;
  qc::types::Buffer w;
  if (m.Marshal(w)) std::abort();
  qc::types::BytesReader r2(w.View());
  M back;
  if (back.Unmarshal(r2) || r2.Len() != 0) std::abort();
  qc::types::Buffer w2;
  if (back.Marshal(w2) || w2.Data() != w.Data()) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess::subscribe;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      MsgNotifySubscribers m;
      if (fuzzSubscribeRecord(in, m)) {
        const auto ev = m.ToEvents();
        for (const auto& k : ev.RecvTx)
          if (k.Owner < 0 || static_cast<size_t>(k.Owner) >= ev.AddrTable.size()) std::abort();
        for (const auto& k : ev.ActvTx)
          if (k.Key.Owner < 0 || static_cast<size_t>(k.Key.Owner) >= ev.AddrTable.size()) std::abort();
        for (const auto& k : ev.UnRecvTx)
          if (k.Key.Owner < 0 || static_cast<size_t>(k.Key.Owner) >= ev.AddrTable.size()) std::abort();
      }
      break;
    }
    case 1: {
      MsgNotifySubscriberUserMsg m;
      (void)fuzzSubscribeRecord(in, m);
      break;
    }
    case 2: {
      MsgReqFindDupSubscriber m;
      (void)fuzzSubscribeRecord(in, m);
      break;
    }
    default: {
      MsgReplyFindDupSubscriber m;
      (void)fuzzSubscribeRecord(in, m);
      break;
    }
  }
  return 0;
}
