// The balance-only mode "NVM": contract creations and calls sent to the
// engine execute no code; the amount each carries is credited to a balance
// kept per sending address in a Merkle-Patricia trie (the balance trie),
// whose root is the mode's state hash.
//
// The mode keeps its own timer (execution 90 s and consensus start 1 s into
// each VM round), follows unconfirmed transactions (602 lists, signed by
// their sender) with per-sender unconfirmed totals and revokes them on a
// signed 603 list or when they are more than 5 VM rounds old. A signed 603
// list may also take back the amount of an executed transaction, once.
// A balance its store fails to read is that failure, never 0: a pass that
// would credit it runs none of its transactions (they wait for the next),
// a revoke of it takes nothing back and answers the failure. So does a
// commit the store refuses (a full disk): the pass counts none of its
// transactions as run (they wait and run again once the store takes
// writes), a revoke takes nothing back and answers the refusal.
//
// The balance trie lies in the engine's contract database: every commit
// writes its nodes, then the root under nvmBalanceRootKey, so a reopened
// engine finds the old or the new balances, never a mix. A root that does
// not read at the start (or whose trie does not open), like a store refused
// at its open, refuses the store: the engine runs no transaction, writes
// nothing there and answers its views with the refusal.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine {
namespace evm::trie {
class Trie;
class Database;
}  // namespace evm::trie
namespace evm::ethdb {
class KeyValueStore;
}
}  // namespace qc::vmengine::evmengine

namespace qc::vmengine::evmengine::modes {

// The key of the committed balance-trie root in the contract database.
inline constexpr std::string_view nvmBalanceRootKey = "NvmBalanceTrieRoot";
// Rounds after which an activated transaction would time out, and the age
// (VM rounds) past which an unconfirmed one is revoked.
inline constexpr types::RoundNum nvmTimeoutRounds = 5;
inline constexpr int64_t nvmUnconfirmedMaxAge = 5;
inline constexpr int64_t nvmExecuteOffset = 90'000'000'000;
inline constexpr int64_t nvmConsensusOffset = 1'000'000'000;

using RefTxDataMap = std::map<types::RefTxInfo, types::TxPtr, engine::RefTxInfoLess>;

class NonVMContext final : public engine::ExVmeContext {
 public:
  NonVMContext();
  ~NonVMContext() override;
  void Init(engine::Context* ct) override;
  bool IsSingleMode() override { return true; }
  bool OnChangeVmRound(types::RoundNum) override { return true; }
  bool OnConfirmQuarnRoundState(types::RoundNum) override { return false; }
  std::pair<bool, std::function<void()>> OnExecuteRecvTxList(types::RoundNum) override { return {true, nullptr}; }
  std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message&) override { return {true, {}}; }
  std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message& m) override;
  std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message& m) override;
  bool OnTimer(types::NetworkTime curTime) override;
  Error PutTransactionToRecvList(const TxList& txList) override;
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const types::Address& contract, const types::Address& sender,
                                                       const types::Bytes& callFunc, const types::Bytes& arg) override;

  // One execution pass over the receive list at round r; true when
  // something was executed.
  bool executeRecvTxList(types::RoundNum r);
  // Revokes the unconfirmed transactions more than 5 VM rounds old.
  void revokeTxListByTimeout();

  // ---- state seen by tests
  // The committed balance of an address (zero when absent).
  types::Currency TrieBalance(const types::Address& addr);
  // The root of the balance trie as committed last.
  types::Digest StateRoot() const { return root; }
  const std::map<types::Address, types::Currency>& BalanceUnconfirmed() const { return balanceUnconfirmed; }
  const RefTxDataMap& UnconfirmedTxList() const { return unconfirmedTxList; }
  const RefTxDataMap& RevokedTxList() const { return revokedTxList; }
  types::RoundNum LocalRound() const { return localRound; }

 private:
  // A transaction a pass took up: its key (marked executed), and whether
  // it carries an amount whose unconfirmed total leaves once the pass is
  // committed.
  struct settledTx {
    types::Address from;
    types::RefTxInfo key;
    types::TxPtr tx;
    bool counted = false;
  };
  // Takes up one transaction of a pass; what it took is added to settled.
  bool activateTx(const types::Address& to, const types::Address& from, const types::TxPtr& refTx,
                  std::vector<settledTx>& settled);
  Error activatedTxAmount(const types::Address& from, const types::RefTxInfo& key, const types::TxData& tx);
  std::pair<types::Digest, Error> commitBalanceToTrie();
  // Writes a balance into the (uncommitted) trie.
  Error writeBalance(const types::Address& addr, const types::Currency& balance);
  // Runs apply once the sender's signature checks out: its error is the
  // answer.
  Error whenSigned(const types::Address& sender, Result<types::Bytes> signing, const types::VSign& sign,
                   std::function<Error()> apply);
  void putUnconfirmed(const TxList& list);
  Error applyRevokeList(const TxList& list);
  void revokeTxList(const std::vector<types::RefTxInfo>& keys);
  Error revokeExecutedTxList(const RefTxDataMap& revokes);
  // The balances of the senders whose transactions of the pass carry an
  // amount, into passBalances; the first one its store fails to read is
  // the error (balanceUnread).
  Error readPassBalances(const vmledger::ExecuteTxList& list);
  // A commit of the balances the store refused: the store, the root it
  // keeps, and the store's error.
  Error commitRefused(const Error& err) const;
  // A balance that does not read: the store, the address, its record and
  // the trie's root, and the store's error.
  Error balanceUnread(const types::Address& addr, const Error& err) const;
  // The balances' trie at the root the store records (empty without one);
  // the store's refusal, naming it and the record, when the root does not
  // read or its trie does not open.
  Error openBalanceTrie();
  // An empty balances' trie over `db`.
  void openEmptyTrie(std::shared_ptr<evm::ethdb::KeyValueStore> db);
  void log(const std::string& text);

  engine::Context* context = nullptr;
  network::LocalTime lastCallTime = 0;
  std::map<types::Address, types::Currency> balanceCache;
  // The balances a pass read before it ran (readPassBalances).
  std::map<types::Address, types::Currency> passBalances;
  std::map<types::Address, types::Currency> balanceUnconfirmed;
  RefTxDataMap receivedUnconfirmTxList;
  RefTxDataMap unconfirmedTxList;
  RefTxDataMap revokedTxList;
  types::RoundNum localRound = 0;
  std::shared_ptr<evm::ethdb::KeyValueStore> diskDB;
  std::shared_ptr<evm::trie::Database> trieDB;
  std::unique_ptr<evm::trie::Trie> balanceTrie;
  types::Digest root{};
  // The store refused at the start (at its open, or as its balances did not
  // read): nothing runs, nothing is written, every view answers it.
  Error refused;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::vmengine::evmengine::modes
