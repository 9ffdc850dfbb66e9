// The EVM's state interface over a world state: every call goes to the
// same operation of the state::StateDB. The world state must outlive it.
#pragma once

#include "vmengine/evmengine/evm/core/vm/interface.h"

namespace qc::vmengine::evmengine::evm::core::state {
// A forward declaration is enough, since the class below holds only a reference; the source file
// includes the full definition for the calls.
class StateDB;
}

namespace qc::vmengine::evmengine::vmchain {

namespace vm = evm::core::vm;
using evm::common::Address;
using evm::common::BigInt;
using evm::common::Hash;

// Two types are called StateDB here: the base is the interface the EVM calls, the member the world
// state that does the work. Copies of an object refer to one and the same world state, and the
// reference member rules out assignment.
class EvmState final : public vm::StateDB {
 public:
  // explicit keeps a world state from turning into an adapter unasked, and the non-const reference
  // refuses a temporary.
  explicit EvmState(evm::core::state::StateDB& state) : s_(state) {}
  // For callers that need operations outside the EVM interface. It is the same object, so changes
  // made through it show in later calls here.
  evm::core::state::StateDB& World() { return s_; }

  void AddAddressToAccessList(const Address& addr) override;
  void AddBalance(const Address& addr, const BigInt& amount) override;
  void AddLog(std::shared_ptr<evm::core::types::Log> log) override;
  void AddPreimage(const Hash& hash, std::span<const uint8_t> preimage) override;
  void AddRefund(uint64_t gas) override;
  void AddSlotToAccessList(const Address& addr, const Hash& slot) override;
  bool AddressInAccessList(const Address& addr) const override;
  void CreateAccount(const Address& addr) override;
  // Many reads are not const because override must match the base exactly; code holding a const
  // EvmState can call only the few that are.
  bool Empty(const Address& addr) override;
  bool Exist(const Address& addr) override;
  Error ForEachStorage(const Address& addr, const std::function<bool(const Hash&, const Hash&)>& cb) override;
  BigInt GetBalance(const Address& addr) override;
  std::vector<uint8_t> GetCode(const Address& addr) override;
  Hash GetCodeHash(const Address& addr) override;
  int GetCodeSize(const Address& addr) override;
  Hash GetCommittedState(const Address& addr, const Hash& key) override;
  uint64_t GetNonce(const Address& addr) override;
  uint64_t GetRefund() const override;
  Hash GetState(const Address& addr, const Hash& key) override;
  Hash GetTransientState(const Address& addr, const Hash& key) const override;
  bool HasSuicided(const Address& addr) override;
  void IncAccessReadCount() override;
  void IncAccessWriteCount() override;
  void Prepare(const evm::params::Rules& rules, const Address& sender, const Address& coinbase,
               const std::optional<Address>& dest, const std::vector<Address>& precompiles,
               const evm::core::types::AccessList& txAccesses) override;
  void RevertToSnapshot(int revid) override;
  void SetCode(const Address& addr, std::vector<uint8_t> code) override;
  void SetNonce(const Address& addr, uint64_t nonce) override;
  void SetState(const Address& addr, const Hash& key, const Hash& value) override;
  void SetTransientState(const Address& addr, const Hash& key, const Hash& value) override;
  std::pair<bool, bool> SlotInAccessList(const Address& addr, const Hash& slot) const override;
  // The id is what RevertToSnapshot takes.
  int Snapshot() override;
  void SubBalance(const Address& addr, const BigInt& amount) override;
  void SubRefund(uint64_t gas) override;
  bool Suicide(const Address& addr) override;

 private:
  // Borrowed, not owned: destroying the adapter leaves the world state and its changes in place.
  evm::core::state::StateDB& s_;
};

}  // namespace qc::vmengine::evmengine::vmchain
