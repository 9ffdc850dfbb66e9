#include "vmengine/evmengine/evm/core/vm/opcodes.h"

#include <array>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {

// Each row of the list at its byte: the list's n-th entry is byte n (-1 for
// a byte without an opcode), so no two opcodes share a byte and the tables
// made from the list by position index by byte.
constexpr int kListedBytes[] = {
#define QC_EVM_OPCODE_BYTE(NAME, BYTE, ...) BYTE,
#define QC_EVM_NO_OPCODE_BYTE -1,
    QC_EVM_OPCODES(QC_EVM_OPCODE_BYTE, QC_EVM_NO_OPCODE_BYTE)
#undef QC_EVM_OPCODE_BYTE
#undef QC_EVM_NO_OPCODE_BYTE
};
static_assert(std::size(kListedBytes) == 256, "QC_EVM_OPCODES lists every byte once");
constexpr bool opcodesInPlace() {
  for (int i = 0; i < 256; ++i) {
    if (kListedBytes[i] != i && kListedBytes[i] != -1) return false;
  }
  return true;
}
static_assert(opcodesInPlace(), "every QC_EVM_OPCODES row stands at its byte");

// The mnemonics by byte. TPVSS has none: String gives it the missing-opcode
// text, as the name table always has.
constexpr std::array<const char*, 256> kNames = [] {
  std::array<const char*, 256> names = {
#define QC_EVM_OPCODE_NAME(NAME, ...) #NAME,
#define QC_EVM_NO_OPCODE_NAME nullptr,
      QC_EVM_OPCODES(QC_EVM_OPCODE_NAME, QC_EVM_NO_OPCODE_NAME)
#undef QC_EVM_OPCODE_NAME
#undef QC_EVM_NO_OPCODE_NAME
  };
  names[TPVSS] = nullptr;
  return names;
}();

}  // namespace

std::string String(OpCode op) {
  if (const char* n = kNames[op]) return n;
  return util::strfmt::Sprintf("Missing opcode 0x%x", static_cast<int>(op));
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
