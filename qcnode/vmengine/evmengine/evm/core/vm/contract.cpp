/*
 * Sets up EVM call frames and works out which bytes of their code are push data. InitContract
 * fills a frame from its caller, and the code is attached afterwards. The first jump whose target
 * byte is a JUMPDEST makes isCode call loadAnalysis, which tries the thread's arena, then the
 * shared cache, and only then scans the code. Bitmaps are immutable and held by shared_ptr, so
 * frames on several threads can read one while the cache drops it.
 */
#include "vmengine/evmengine/evm/core/vm/contract.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "vmengine/evmengine/evm/common/lru/lru.h"
#include "vmengine/evmengine/evm/core/vm/arena.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::evm::core::vm {

// An all-zero hash means not computed yet. SetCodeOptionalHash copies the field without calling
// this, so the frame's CodeHash stays zero unless Hash_ ran before.
Hash codeAndHash::Hash_() {
  if (hash == Hash{}) hash = crypto::Keccak256Hash(std::span<const uint8_t>(code));
  return hash;
}

bitvec codeBitmap(std::span<const uint8_t> code) {
  // The 5 spare bytes fit the worst case: a lone PUSH32 marks positions 1 to 32, and 32 / 8 = 4 is
  // the last index of 1 / 8 + 5 = 5 bytes.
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
    // Whole bytes are written only from an aligned start: PUSH32 at 7 fills four bytes from
    // position 8, while at 0 it starts at 1 and goes bit by bit below.
    while (left >= 8 && pos % 8 == 0) {
      bits[pos / 8] = 0xff;
      pos += 8;
      left -= 8;
    }
    for (; left > 0; --left, ++pos) bits[pos / 8] |= uint8_t(1u << (pos % 8));
    // Skipping the data keeps a push-like value inside it from being read as an opcode. PUSH2 at 0
    // marks 1 and 2 (0x06) and the scan resumes at 3.
    pc += num;
  }
  return bits;
}

std::shared_ptr<const std::vector<uint8_t>> PadCode(std::vector<uint8_t> code) {
  code.resize(code.size() + kCodePadding, STOP);
  return std::make_shared<const std::vector<uint8_t>>(std::move(code));
}

// Needs InitContract first, which sets parent. A frame called by an account has none and keeps its
// own caller and value.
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
class sharedAnalysisCache {
 public:
  std::shared_ptr<const bitvec> Get(const Hash& hash) {
    std::lock_guard g(mu_);
    auto [bits, ok] = lru_.Get(hash);
    return ok ? std::move(bits) : nullptr;
  }
  // Keeps bits for hash, in place of what it held for it; false when they
  // are too large to keep.
  bool Add(const Hash& hash, std::shared_ptr<const bitvec> bits) {
    const uint64_t size = bits->size();
    // The limit is 1 MiB of bitmap, so the longest code kept has 8388575 bytes (1048571 + 5).
    if (size > kMaxSharedAnalysis) {
      if (auto due = refused_.Note())
        util::clog::Printf(util::clog::CL_Contract, util::clog::L_NORMAL_INFO, false,
                           "EVM code analysis of %d bytes not kept: over the shared cache's %d bytes for one code (%d "
                           "since the last line, %d in all)\n",
                           size, kMaxSharedAnalysis, due->sinceLine, due->total);
      return false;
    }
    uint64_t dropped = 0;
    {
      std::lock_guard g(mu_);
      // Another thread may have added the same hash meanwhile, or the entry may be of another
      // size. Its bytes come off first so that bytes_ stays the sum of the bitmaps held.
      if (auto [old, ok] = lru_.Peek(hash); ok) {
        bytes_ -= old->size();
        lru_.Remove(hash);
      }
      // Ends at the latest with an empty list, as size is at most a sixteenth of the byte bound.
      while (lru_.Len() > 0 && (lru_.Len() >= kSharedAnalyses || bytes_ + size > kSharedAnalysisBytes)) {
        auto oldest = lru_.RemoveOldest();
        bytes_ -= oldest.value->size();
        ++dropped;
      }
      lru_.Add(hash, std::move(bits));
      bytes_ += size;
    }
    std::optional<util::clog::CountedLine::Due> due;
    // Counted and logged after the lock is released, so logging does not hold up other threads'
    // lookups.
    for (uint64_t i = 0; i < dropped; ++i) {
      if (auto d = dropped_.Note()) due = d;
    }
    if (due)
      util::clog::Printf(util::clog::CL_Contract, util::clog::L_MINOR_INFO, false,
                         "EVM code analyses dropped from the shared cache at its bound of %d codes and %d bytes (%d "
                         "since the last line, %d in all)\n",
                         kSharedAnalyses, kSharedAnalysisBytes, due->sinceLine, due->total);
    return true;
  }
  SharedAnalysisUse Use() {
    SharedAnalysisUse u;
    {
      std::lock_guard g(mu_);
      u.entries = lru_.Len();
      u.bytes = bytes_;
    }
    u.refused = refused_.Total();
    u.dropped = dropped_.Total();
    return u;
  }

 private:
  std::mutex mu_;
  // Bounded here in entries and bytes: the list's own bound is never reached.
  common::lru::BasicLRU<Hash, std::shared_ptr<const bitvec>, HashHasher> lru_{kSharedAnalyses + 1};
  uint64_t bytes_ = 0;
  util::clog::CountedLine refused_, dropped_;
};

sharedAnalysisCache& sharedAnalyses() {
  static auto* c = new sharedAnalysisCache();
  return *c;  // lives to the end of the process
}

}  // namespace

SharedAnalysisUse SharedAnalysisUsage() { return sharedAnalyses().Use(); }

void Contract::loadAnalysis() {
  // Must stay the same formula as in codeBitmap, or every cached bitmap would count as a miss.
  const size_t want = Code.size() / 8 + 5;
  if (!IsZeroHash(CodeHash)) {
    FrameArena& arena = FrameArena::ThisThread();
    if (const auto* kept = arena.FindAnalysis(CodeHash, want)) {
      analysis = *kept;
    } else {
      std::shared_ptr<const bitvec> shared = sharedAnalyses().Get(CodeHash);
      bool keep = shared && shared->size() == want;
      if (!keep) {
        shared = std::make_shared<const bitvec>(codeBitmap(Code));
        keep = sharedAnalyses().Add(CodeHash, shared);
      }
      analysis = shared;
      // A bitmap the shared cache refused stays with this frame alone.
      if (keep) arena.KeepAnalysis(CodeHash, std::move(shared));
    }
  } else {
    analysis = std::make_shared<const bitvec>(codeBitmap(Code));
  }
  // Valid while analysis holds the bitmap; holdCode clears both together.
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
  // U256 reduces in place, hence the copy: -1 becomes 2^256 - 1, and 2^256 + 5 becomes 5.
  BigInt x = v;
  common::math::U256(x);
  return AmountWord(x);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
