// The become-host record (etc table, sync) and eviction events (move-shard
// table): the readers must refuse or accept any bytes without crashing;
// what they accept writes back, reads again and writes the same bytes. The
// hemisphere test takes any address, trial and plane.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ledger/world/evicted.h"

namespace {

using namespace qc::ledger::world;

using namespace qc::ledger::roundstate;
namespace types = qc::types;

void evictedFuzzBecomeHost(types::ByteView in) {
  types::BytesReader r(in);
  auto [first, err] = unmarshalBecomeHostRecord(r);
  if (err) return;
  types::Buffer b1;
  if (marshalBecomeHostRecord(b1, first)) __builtin_trap();
  types::BytesReader r2(b1.View());
  auto [second, err2] = unmarshalBecomeHostRecord(r2);
  if (err2 || r2.Len() != 0 || second != first) __builtin_trap();
}

void evictedFuzzEvent(types::ByteView in) {
  types::BytesReader r(in);
  EvictionEvent first;
  if (first.Read(r)) return;
  types::Buffer b1;
  if (first.Write(b1)) __builtin_trap();
  types::BytesReader r2(b1.View());
  EvictionEvent second;
  if (second.Read(r2) || r2.Len() != 0 || !(second == first)) __builtin_trap();
}

void evictedFuzzHemisphere(types::ByteView in) {
  if (in.size() < 24 + 1 + 32) return;
  types::Address a{};
  std::memcpy(a.data(), in.data(), 24);
  types::BytesReader r(in.subspan(25));
  Point4 plane;
  if (plane.Read(r)) return;
  (void)IsOnNewHemisphereOfSphere(a, in[24], plane);
  (void)ReliableHostGoesToNewShard(a, static_cast<types::ShardNum>(in[24]) << (in[25] % 24));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const types::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      evictedFuzzBecomeHost(in);
      break;
    case 1:
      evictedFuzzEvent(in);
      break;
    default:
      evictedFuzzHemisphere(in);
      break;
  }
  return 0;
}
