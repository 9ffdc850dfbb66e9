// Outside bytes as the charge service's answer body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nodeext/riruveruv/charger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = qc::nodeext::riruveruv::ParseChargeResult(body);
  if (r.ok() && r->Data) (void)r->Data->SecondRemaininglConfirm;
  (void)qc::nodeext::riruveruv::RedactURL(std::string(body));
  return 0;
}
