#include "vmengine/evmengine/evm/core/vm/contract.h"

#include <cstring>

#include "vmengine/evmengine/evm/common/lru/lru.h"
#include "vmengine/evmengine/evm/core/vm/arena.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::vm {

Hash codeAndHash::Hash_() {
  if (hash == Hash{}) hash = crypto::Keccak256Hash(std::span<const uint8_t>(code));
  return hash;
}

bitvec codeBitmap(std::span<const uint8_t> code) {
  bitvec bits(code.size() / 8 + 5, 0);
  const size_t n = code.size();
  size_t pc = 0;
  while (pc < n) {
    uint8_t op = code[pc++];
    if (op < PUSH1 || op > PUSH32) continue;
    size_t num = op - PUSH1 + 1;
    // Mark pc .. pc+num-1 as data; the spare bytes take marks past the end.
    size_t pos = pc;
    size_t left = num;
    while (left >= 8 && pos % 8 == 0) {
      bits[pos / 8] = 0xff;
      pos += 8;
      left -= 8;
    }
    for (; left > 0; --left, ++pos) bits[pos / 8] |= uint8_t(1u << (pos % 8));
    pc += num;
  }
  return bits;
}

std::shared_ptr<const std::vector<uint8_t>> PadCode(std::vector<uint8_t> code) {
  code.resize(code.size() + kCodePadding, STOP);
  return std::make_shared<const std::vector<uint8_t>>(std::move(code));
}

Contract& Contract::AsDelegate() {
  if (parent) {
    CallerAddress = parent->CallerAddress;
    value = parent->value;
    valueWord = parent->valueWord;
  }
  return *this;
}

namespace {

// Analyses by code hash across call trees. A bitmap is used only for code of
// its length (code.size()/8 + 5 bytes), so a hash given with other code
// cannot lend it a wrong analysis of another size.
constexpr int64_t kSharedAnalyses = 4096;

common::lru::Cache<Hash, std::shared_ptr<const bitvec>, HashHasher>& sharedAnalyses() {
  static auto* c = new common::lru::Cache<Hash, std::shared_ptr<const bitvec>, HashHasher>(kSharedAnalyses);
  return *c;  // lives to the end of the process
}

}  // namespace

void Contract::loadAnalysis() {
  const size_t want = Code.size() / 8 + 5;
  if (!IsZeroHash(CodeHash)) {
    FrameArena& arena = FrameArena::ThisThread();
    if (const auto* kept = arena.FindAnalysis(CodeHash, want)) {
      analysis = *kept;
    } else {
      auto [shared, ok] = sharedAnalyses().Get(CodeHash);
      if (!ok || shared->size() != want) {
        shared = std::make_shared<const bitvec>(codeBitmap(Code));
        sharedAnalyses().Add(CodeHash, shared);
      }
      analysis = arena.KeepAnalysis(CodeHash, std::move(shared));
    }
  } else {
    analysis = std::make_shared<const bitvec>(codeBitmap(Code));
  }
  analysisBits_ = analysis->data();
}

void InitContract(Contract& c, ContractRef& caller, const Address& object, const BigInt& value, uint64_t gas) {
  c.CallerAddress = caller.address();
  c.caller = &caller;
  c.self = object;
  c.parent = caller.frame();
  c.Gas = gas;
  c.value = value;
  c.valueWord = AmountWordU256(value);
}

std::unique_ptr<Contract> NewContract(ContractRef& caller, const Address& object, const BigInt& value, uint64_t gas) {
  auto c = std::make_unique<Contract>();
  InitContract(*c, caller, object, value, gas);
  return c;
}

std::unique_ptr<Contract> NewContractToken(ContractRef& caller, const Address& object, const BigInt& value, uint64_t gas,
                                           const std::optional<Address>& tokenAddress,
                                           const std::optional<BigInt>& tokenValue) {
  auto c = NewContract(caller, object, value, gas);
  c->TokenAddress = tokenAddress;
  c->TokenValue = tokenValue;
  return c;
}

Word AmountWord(const BigInt& v) {
  auto b = common::math::BigBytes(v);
  std::span<const uint8_t> s(b);
  if (s.size() > 32) s = s.subspan(s.size() - 32);
  return Word::FromBytes(s);
}

Word AmountWordU256(const BigInt& v) {
  // Amounts of one limb (zero above all: most calls carry none) need no bytes.
  static_assert(sizeof(unsigned long) == sizeof(uint64_t));
  if (common::math::Sign(v) >= 0 && mpz_fits_ulong_p(v.get_mpz_t())) return Word(mpz_get_ui(v.get_mpz_t()));
  if (common::math::Sign(v) >= 0 && common::math::BitLen(v) <= 256) return AmountWord(v);
  BigInt x = v;
  common::math::U256(x);
  return AmountWord(x);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
