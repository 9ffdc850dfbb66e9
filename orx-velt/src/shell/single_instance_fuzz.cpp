// Outside bytes as a hand-over message of a second start (anyone who can
// reach the socket may send one). No crash; an accepted message encodes and
// decodes back to the same arguments and folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/single_instance.h"

using namespace velt::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > SingleInstance::kMaxMessage) return 0;
  auto h = decode_hand_over(std::string(reinterpret_cast<const char*>(data), size));
  if (!h) return 0;
  auto again = decode_hand_over(encode_hand_over(*h));
  if (!again || again->args != h->args || again->cwd != h->cwd) std::abort();
  return 0;
}
