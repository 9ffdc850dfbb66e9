// One running EVM frame (Contract): who called, whose account it acts for
// (self), which code it runs, its gas, value and the native token it was
// entered with; and the jump-destination analysis of its code. The analysis
// bitmaps are kept by code hash in the running thread's frame arena
// (arena.h), and behind it in a process-wide cache (locked, shared by all
// threads) bounded in entries and in bytes, so a code with a known hash is
// analysed once while it stays in the cache. The code hash is the state's
// Keccak-256 of a deployed code; a frame without one (init code: CREATE's
// and CREATE2's frames) keeps its analysis to itself, so that init codes,
// which a view can make distinct at will, leave nothing behind. A Contract
// is used by the one thread that runs the call tree.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/vm/opcodes.h"
#include "vmengine/evmengine/evm/core/vm/stack.h"

namespace qc::vmengine::evmengine::evm::core::vm {

using common::Address;
using common::BigInt;
using common::Hash;

// Something with an address: an account (AccountRef) or a running frame.
class Contract;

class ContractRef {
 public:
  virtual ~ContractRef() = default;
  virtual Address address() const = 0;
  // The running frame this is, or nullptr for an account.
  virtual Contract* frame() { return nullptr; }
};

class AccountRef final : public ContractRef {
 public:
  AccountRef() = default;
  explicit AccountRef(const Address& a) : addr_(a) {}
  Address address() const override { return addr_; }

 private:
  Address addr_{};
};

// A bit per code byte, set for bytes of push data.
using bitvec = std::vector<uint8_t>;

inline bool bitvecIsCode(const bitvec& b, uint64_t pos) { return ((b[pos / 8] >> (pos % 8)) & 1) == 0; }

// The analysis of code: code.size()/8 + 5 bytes.
bitvec codeBitmap(std::span<const uint8_t> code);

struct HashHasher {
  size_t operator()(const Hash& h) const noexcept {
    size_t v;
    static_assert(sizeof(v) <= sizeof(Hash));
    std::memcpy(&v, h.data(), sizeof(v));
    return v;
  }
};
// Hash equality word by word (std::array's operator== calls memcmp, which
// the frame set-up pays for on every lookup and check of a code hash).
inline bool SameHash(const Hash& a, const Hash& b) {
  uint64_t x[4], y[4];
  std::memcpy(x, a.data(), sizeof(x));
  std::memcpy(y, b.data(), sizeof(y));
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}
inline bool IsZeroHash(const Hash& h) { return SameHash(h, Hash{}); }
struct HashEq {
  bool operator()(const Hash& a, const Hash& b) const noexcept { return SameHash(a, b); }
};
using JumpDestMap = std::unordered_map<Hash, std::shared_ptr<const bitvec>, HashHasher, HashEq>;

// The process-wide cache of analyses keeps at most kSharedAnalyses of them
// and kSharedAnalysisBytes bytes of bitmaps (the least recently used go
// first), and no analysis over kMaxSharedAnalysis bytes (code over 8 MiB):
// such a frame analyses its code for itself. What it refuses and drops is
// counted and logged (at most a line every 10 s of each).
inline constexpr int64_t kSharedAnalyses = 4096;
inline constexpr uint64_t kSharedAnalysisBytes = uint64_t(16) << 20;
inline constexpr uint64_t kMaxSharedAnalysis = kSharedAnalysisBytes / 16;
struct SharedAnalysisUse {
  int64_t entries = 0;
  uint64_t bytes = 0;    // of the bitmaps held
  uint64_t refused = 0;  // analyses over kMaxSharedAnalysis, so far
  uint64_t dropped = 0;  // analyses dropped for room, so far
};
SharedAnalysisUse SharedAnalysisUsage();

// The zero bytes kept after a frame's code.
inline constexpr size_t kCodePadding = 33;
// code followed by kCodePadding zero bytes.
std::shared_ptr<const std::vector<uint8_t>> PadCode(std::vector<uint8_t> code);

// Code and its Keccak-256 hash, computed when first asked for.
struct codeAndHash {
  std::vector<uint8_t> code;
  Hash hash{};
  Hash Hash_();
};

class Contract final : public ContractRef {
 public:
  Address CallerAddress{};
  ContractRef* caller = nullptr;  // not owned; outlives the frame
  Address self{};                 // the account whose storage and balance the frame uses
  std::shared_ptr<const bitvec> analysis;
  // The frame's code: a view of the first bytes of a padded copy the frame
  // holds (shared with the thread's code cache, so a call copies no code),
  // set by SetCode or SetCallCode.
  std::span<const uint8_t> Code;
  Hash CodeHash{};
  std::optional<Address> CodeAddr;
  std::span<const uint8_t> Input;
  uint64_t Gas = 0;
  BigInt value;
  Word valueWord;  // value reduced to 256 bits, for CALLVALUE
  std::optional<Address> TokenAddress;
  std::optional<BigInt> TokenValue;

  Address address() const override { return self; }
  Contract* frame() override { return this; }
  Address Address_() const { return self; }
  const Address& Caller() const { return CallerAddress; }
  const BigInt& Value() const { return value; }

  OpCode GetOp(uint64_t n) const { return n < Code.size() ? static_cast<OpCode>(Code[n]) : STOP; }
  bool UseGas(uint64_t gas) {
    if (Gas < gas) return false;
    Gas -= gas;
    return true;
  }
  // Copies the parent frame's caller and value (delegate call); token fields stay absent.
  Contract& AsDelegate();
  // The code (kept padded: see PaddedCode); hash and address unchanged.
  void SetCode(std::vector<uint8_t> code) {
    const size_t n = code.size();
    holdCode(PadCode(std::move(code)), n);
  }
  void SetCallCode(const Address& addr, const Hash& hash, std::vector<uint8_t> code) {
    CodeAddr = addr;
    CodeHash = hash;
    SetCode(std::move(code));
  }
  // The same with code already padded (PadCode): no copy.
  void SetCallCode(const Address& addr, const Hash& hash, std::shared_ptr<const std::vector<uint8_t>> padded) {
    CodeAddr = addr;
    CodeHash = hash;
    const size_t n = padded->size() - kCodePadding;
    holdCode(std::move(padded), n);
  }
  void SetCodeOptionalHash(const Address& addr, const codeAndHash& c) {
    CodeAddr = addr;
    CodeHash = c.hash;
    SetCode(c.code);
  }
  // Code followed by kCodePadding zero bytes (STOP, and the bytes a PUSH
  // reads past the end), so the interpreter's loop checks no code bound.
  const uint8_t* PaddedCode() const { return Code.data(); }
  size_t PaddedSize() const { return Code.size() + kCodePadding; }
  // Whether Code is the view SetCode or SetCallCode made (not assigned
  // directly), so that PaddedCode holds the padding.
  bool Padded() const {
    return codeHold_ && Code.data() == codeHold_->data() && codeHold_->size() == Code.size() + kCodePadding;
  }
  bool validJumpdest(const Word& dest) {
    if (!dest.IsUint64()) return false;
    const uint64_t udest = dest.Uint64();
    if (udest >= Code.size() || Code[udest] != JUMPDEST) return false;
    return isCode(udest);
  }
  // Whether the byte at udest (inside the code) is an opcode, not push data.
  bool isCode(uint64_t udest) {
    if (!analysisBits_) loadAnalysis();
    return ((analysisBits_[udest / 8] >> (udest % 8)) & 1) == 0;
  }

  // Set when this frame was made by a call from another frame.
  Contract* parent = nullptr;

 private:
  void loadAnalysis();  // sets analysis and analysisBits_
  void holdCode(std::shared_ptr<const std::vector<uint8_t>> padded, size_t n) {
    codeHold_ = std::move(padded);
    Code = std::span<const uint8_t>(codeHold_->data(), n);
    analysis.reset();
    analysisBits_ = nullptr;
  }
  std::shared_ptr<const std::vector<uint8_t>> codeHold_;  // Code and its padding
  const uint8_t* analysisBits_ = nullptr;  // analysis->data() once loaded
};

// Sets up c, a fresh Contract, as a frame for object called by caller. The
// caller must outlive it.
void InitContract(Contract& c, ContractRef& caller, const Address& object, const BigInt& value, uint64_t gas);
// A new frame for object, called by caller. The caller must outlive it.
std::unique_ptr<Contract> NewContract(ContractRef& caller, const Address& object, const BigInt& value, uint64_t gas);
std::unique_ptr<Contract> NewContractToken(ContractRef& caller, const Address& object, const BigInt& value, uint64_t gas,
                                           const std::optional<Address>& tokenAddress,
                                           const std::optional<BigInt>& tokenValue);

// A word's address: its low 192 bits, bytes 8..31 of the 32-byte form.
inline Address Bytes24(const Word& w) {
  Address a;
  auto b = w.Bytes32();
  std::memcpy(a.data(), b.data() + 8, 24);
  return a;
}
// An address as a word: the 24 bytes big-endian, top 8 bytes zero.
inline Word AddressWord(const Address& a) {
  auto rd = [&](int i) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | a[i + k];
    return v;
  };
  return Word(rd(16), rd(8), rd(0), 0);
}
// A hash's 32 bytes as a big-endian word, and back.
inline Word HashWord(const Hash& h) { return Word::FromBytes(h); }
inline Hash WordHash(const Word& w) {
  Hash h;
  w.WriteBytes32(h.data());
  return h;
}
// A non-negative amount below 2^256 as a word (the last 32 magnitude bytes).
Word AmountWord(const BigInt& v);
// The low 256 bits of an amount, two's complement for a negative one.
Word AmountWordU256(const BigInt& v);
inline BigInt WordAmount(const Word& w) { return w.ToBig(); }

}  // namespace qc::vmengine::evmengine::evm::core::vm
