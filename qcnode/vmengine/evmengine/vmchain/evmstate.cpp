/*
 * Hands each call of the EVM's state interface to the world state held by reference, with the
 * arguments in the same order and the result unchanged. Nothing is cached or checked on the way:
 * balances, storage, refunds, logs, access lists and snapshots live in the StateDB alone. A change
 * made directly on that object is therefore seen by the next call here, and what happens for an
 * unknown account or a bad value is decided there.
 */
#include "vmengine/evmengine/vmchain/evmstate.h"

#include "vmengine/evmengine/evm/core/state/statedb.h"

namespace qc::vmengine::evmengine::vmchain {

void EvmState::AddAddressToAccessList(const Address& addr) { s_.AddAddressToAccessList(addr); }
void EvmState::AddBalance(const Address& addr, const BigInt& amount) { s_.AddBalance(addr, amount); }
void EvmState::AddLog(std::shared_ptr<evm::core::types::Log> log) { s_.AddLog(std::move(log)); }
// The span only borrows the caller's bytes, which must stay valid until the call returns.
void EvmState::AddPreimage(const Hash& hash, std::span<const uint8_t> preimage) { s_.AddPreimage(hash, preimage); }
void EvmState::AddRefund(uint64_t gas) { s_.AddRefund(gas); }
void EvmState::AddSlotToAccessList(const Address& addr, const Hash& slot) { s_.AddSlotToAccessList(addr, slot); }
bool EvmState::AddressInAccessList(const Address& addr) const { return s_.AddressInAccessList(addr); }
void EvmState::CreateAccount(const Address& addr) { s_.CreateAccount(addr); }
bool EvmState::Empty(const Address& addr) { return s_.Empty(addr); }
bool EvmState::Exist(const Address& addr) { return s_.Exist(addr); }
// The callback goes on by reference and the error comes back as it is, so a caller has to look at
// the result to learn of a failed walk.
Error EvmState::ForEachStorage(const Address& addr, const std::function<bool(const Hash&, const Hash&)>& cb) { return s_.ForEachStorage(addr, cb); }
BigInt EvmState::GetBalance(const Address& addr) { return s_.GetBalance(addr); }
std::vector<uint8_t> EvmState::GetCode(const Address& addr) { return s_.GetCode(addr); }
Hash EvmState::GetCodeHash(const Address& addr) { return s_.GetCodeHash(addr); }
int EvmState::GetCodeSize(const Address& addr) { return s_.GetCodeSize(addr); }
Hash EvmState::GetCommittedState(const Address& addr, const Hash& key) { return s_.GetCommittedState(addr, key); }
uint64_t EvmState::GetNonce(const Address& addr) { return s_.GetNonce(addr); }
uint64_t EvmState::GetRefund() const { return s_.GetRefund(); }
Hash EvmState::GetState(const Address& addr, const Hash& key) { return s_.GetState(addr, key); }
Hash EvmState::GetTransientState(const Address& addr, const Hash& key) const { return s_.GetTransientState(addr, key); }
bool EvmState::HasSuicided(const Address& addr) { return s_.HasSuicided(addr); }
void EvmState::IncAccessReadCount() { s_.IncAccessReadCount(); }
void EvmState::IncAccessWriteCount() { s_.IncAccessWriteCount(); }
// sender and coinbase have the same type, so swapping them would compile unnoticed; keep the order
// in step with the StateDB's own parameters.
void EvmState::Prepare(const evm::params::Rules& rules, const Address& sender, const Address& coinbase, const std::optional<Address>& dest, const std::vector<Address>& precompiles, const evm::core::types::AccessList& txAccesses) { s_.Prepare(rules, sender, coinbase, dest, precompiles, txAccesses); }
// revid is passed on untranslated, so it has to be an id that Snapshot gave for this same world
// state, whether taken here or on the StateDB itself.
void EvmState::RevertToSnapshot(int revid) { s_.RevertToSnapshot(revid); }
// The code arrives by value and is moved on, which spares a second copy of the bytes.
void EvmState::SetCode(const Address& addr, std::vector<uint8_t> code) { s_.SetCode(addr, std::move(code)); }
void EvmState::SetNonce(const Address& addr, uint64_t nonce) { s_.SetNonce(addr, nonce); }
// Key and value are both Hash, so here too the compiler would not catch a swap.
void EvmState::SetState(const Address& addr, const Hash& key, const Hash& value) { s_.SetState(addr, key, value); }
void EvmState::SetTransientState(const Address& addr, const Hash& key, const Hash& value) { s_.SetTransientState(addr, key, value); }
std::pair<bool, bool> EvmState::SlotInAccessList(const Address& addr, const Hash& slot) const { return s_.SlotInAccessList(addr, slot); }
int EvmState::Snapshot() { return s_.Snapshot(); }
void EvmState::SubBalance(const Address& addr, const BigInt& amount) { s_.SubBalance(addr, amount); }
void EvmState::SubRefund(uint64_t gas) { s_.SubRefund(gas); }
bool EvmState::Suicide(const Address& addr) { return s_.Suicide(addr); }

}  // namespace qc::vmengine::evmengine::vmchain
