/*
 * Holds the process-wide derivation lock and adds field paths to derivation errors.
 */
#include "vmengine/evmengine/evm/rlp/typeinfo.h"

namespace qc::vmengine::evmengine::evm::rlp::detail {

std::recursive_mutex& deriveMutex() {
  // Never deleted, so it outlives static destruction; recursive because derivations nest.
  static auto* m = new std::recursive_mutex();
  return *m;
}

Error structFieldError(const Error& err, const std::string& typ, const std::string& field) {
  return Error::Text(util::strfmt::Sprintf("%v (struct field %v.%s)", err.text(), typ, field));
}

}  // namespace qc::vmengine::evmengine::evm::rlp::detail
