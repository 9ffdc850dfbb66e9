// The game chain extension: keeps the host account's keys in a key file,
// opens the host account once the node is in sync and has it funded by the
// charge service, creates the synthetic accounts on the genesis node, turns
// subscription notifications about synthetic accounts into game-data and
// chat records, posts queued outgoing data and chat, keeps a status cache
// for other threads, and owns the command bridge.
//
// The key file is sealed with a secret made at first start and kept in
// "hostAccount.secret" (mode 0600) beside it; both files are written 0600
// through a temporary file and a rename. A key file sealed with an older
// fixed password (GameChainOptions::legacyKeyFilePassword) is read once and
// sealed again with the secret.
//
// The node is reached through IGameNode; the runner connects it to the real
// node and drives the extension through ExtMainProc on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nodeext/riruveruv/charger.h"
#include "nodeext/riruveruv/riruveruvrpc.h"
#include "nodeext/riruveruv/synthque.h"
#include "types/core/round.h"
#include "types/keystore/keystore.h"

namespace qc::nodeext::riruveruv {

using types::keystore::AccountInfo;

inline constexpr int8_t NODE_STATE_IN_INIT = 0;
inline constexpr int8_t NODE_STATE_IN_SYNC = 1;
inline constexpr int8_t NODE_STATE_IN_RESYNC = 2;
inline constexpr int8_t NODE_STATE_SYNC_COMPLETE = 3;
inline constexpr int8_t NODE_STATE_STABLE = 4;
inline constexpr int8_t NODE_STATE_INACTIVE = 5;

inline constexpr std::chrono::seconds HOSTACCOUNT_RECHARGE_TIME{60};
inline constexpr const char* HostKeystoreFile = "hostAccount.keystore";
inline constexpr const char* HostSecretFile = "hostAccount.secret";
inline constexpr const char* SynthAccountFile = "synth_account.inf";

// The charge URL given to the start export ("" when none).
void SetChargeBalanceURL(std::string url);
std::string ChargeBalanceURL();

struct InactiveTxCounts {
  size_t Txs = 0, UnconfirmedTxs = 0, PendingTxs = 0, ConflictedTxs = 0;
};

// A transaction fetched for a notification.
struct FetchedTx {
  bool isPostDataSynth = false;  // a synthetic-account post-data transaction
  Bytes data;                    // its Data
  Digest linkHash{};
};

struct GameNotifyHandlers {
  std::function<void(const Address& synth, const Address& sender, types::TxHeight senderHeight)> received;
  std::function<void(types::TxHeight ownHeight, types::TxHeight senderHeight, const Address& synth,
                     const Address& sender)>
      activated;
  std::function<void(types::TxHeight senderHeight, const Address& synth, const Address& sender,
                     const std::optional<Digest>& hash)>
      unreceived;
  std::function<void(ByteView msg, const Address& synth)> userMsg;
};

// What the game chain uses of the node; called on the node thread.
class IGameNode {
 public:
  virtual ~IGameNode() = default;
  virtual std::optional<Address> HostAddress() = 0;
  virtual int8_t NodeState() = 0;
  virtual types::RoundNum CurrentRound() = 0;
  virtual types::NetworkTime GetNetworkTime() = 0;
  // 64 lower-case hex digits; empty while the network has no id.
  virtual std::string NodeIDHex() = 0;
  // The local ledger knows the account key of `a` at the latest state.
  virtual bool HasAccountKey(const Address& a) = 0;
  // The host's inactive-transaction list; `done` runs now or later on the node thread.
  virtual void GetInactiveTxList(const Address& host, std::function<void(Result<InactiveTxCounts>)> done) = 0;
  // The sign of the owner's balance (-1, 0, 1).
  virtual Result<int> OwnerBalanceSign(const Address& a) = 0;
  virtual Error TestOpenAccount(const Address& addr, const types::FlexSecretKey& nsk, const types::FlexPublicKey& npk,
                                const types::FlexSignature& keySign, const types::FlexPublicKey& mpk) = 0;
  virtual Error TestCreateSynthAccount(const Address& synth, const Address& creator,
                                       const types::FlexSecretKey& creatorKey) = 0;
  // Builds, signs (two-step signing) and proposes the post-data transaction.
  virtual Error PostDataToSynthAccount(const Address& from, const Address& synth, ByteView data,
                                       const types::FlexSecretKey& nsk) = 0;
  // One transaction of `sender` at `height`; absent when it cannot be fetched.
  virtual void RequestTx(const Address& sender, types::TxHeight height,
                         std::function<void(std::optional<FetchedTx>)> done) = 0;
  virtual void SetNotifyHandlers(GameNotifyHandlers handlers) = 0;
  virtual Error NotifySubscriberUserMsg(const Address& synth, ByteView data) = 0;
  virtual void SetRiruVeruvCmdFunc(std::function<RiruVeruvCmdResult(const RiruVeruvCmd&)> fn) = 0;
};

// The runner's interface of an extension proc.
class ExtMainProc {
 public:
  virtual ~ExtMainProc() = default;
  virtual void Close() = 0;
  virtual void Init(IGameNode* node, bool isGenesis, std::mutex* mainMutex) = 0;
  virtual void SetAccountKeystore(const AccountInfo& account) = 0;
  virtual void SetBalanceCharger(const std::string& url) = 0;
  // False asks the runner to end the node.
  virtual bool Update() = 0;
};

struct StatusCache {
  std::string HostAddressBase32;
  std::string NodeID;
  int8_t NodeState = 0;
  types::NetworkTime NetworkTime = 0;
  bool HostAccountOpen = false;
};

// Signalled once by Close; the close export waits on it with a limit.
class CloseLatch {
 public:
  void Signal();
  bool Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct GameChainOptions {
  // The node's working directory; empty: the process's current directory.
  std::string workDir;
  // The fixed password of key files written by older versions; empty: none are read.
  std::string legacyKeyFilePassword;
  BalanceCharger::Timeouts chargeTimeouts;
  // The wall clock of the host-account times; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RiruVeruv final : public ExtMainProc, public RiruVeruvRpcBridge {
 public:
  explicit RiruVeruv(GameChainOptions opts = {});
  ~RiruVeruv() override;

  // ExtMainProc
  void Close() override;
  void Init(IGameNode* node, bool isGenesis, std::mutex* mainMutex) override;
  void SetAccountKeystore(const AccountInfo& account) override;
  void SetBalanceCharger(const std::string& url) override;
  bool Update() override;

  void TryCloseNode(std::shared_ptr<CloseLatch> latch);
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // Safe on any thread: an immutable snapshot.
  std::shared_ptr<const StatusCache> GetStatusCache() const { return statusCache_.load(); }
  int64_t GetUpdateCount() const { return updateCount_.load(); }
  // Made with the extension, bound at the first Update; never replaced.
  RiruVeruvRpc* GetRiruVeruvRpc() { return riruVeruvRpc_.get(); }
  bool HasHostKey() const;
  Address HostKeyAddress() const;
  std::vector<std::string> SynthAccounts() const { return synthAccounts_; }
  BalanceCharger* Charger() { return balanceCharger_.get(); }
  bool HandlersInstalled() const { return isSynthAccountOpend_; }

  // Notification handlers (node thread).
  void onNotifyReceiveTx(const Address& synth, const Address& sender, types::TxHeight senderHeight);
  void onNotifyActivateTx(types::TxHeight ownHeight, types::TxHeight senderHeight, const Address& synth,
                          const Address& sender);
  void onNotifyUnreceiveTx(types::TxHeight senderHeight, const Address& synth, const Address& sender,
                           const std::optional<Digest>& hash);
  void onNotifySendMsg(ByteView msg, const Address& synth);

  // RiruVeruvRpcBridge
  int64_t GetChargingRemainConfirmTime() override;
  int GetRiruVeruvNodeState() override;
  std::string GetNodeIDHex() override;
  std::optional<Address> GetHostAddress() override;
  uint32_t GetNetworkTimeSeconds() override;
  Bytes GetSynthChatMsg(const Address& synth, ReaderPos* pos, int64_t limit) override;
  Bytes GetSynthData(const Address& synth, ReaderPos* pos, int64_t limit) override;
  Error GetSynthLastError() override;
  bool IsAccountOpened() override;
  Error OpenHostAccount() override;
  Error PostDataToSA(const std::optional<Address>& synth, ByteView data) override;
  void PushSynthChatMsg(const std::optional<Address>& synth, ByteView data) override;
  void PushSynthData(const std::optional<Address>& synth, const std::optional<Address>& sender, int32_t index,
                     const std::optional<Digest>& hash, ByteView data, uint8_t kind) override;
  Error SendMessageThroughSA(const std::optional<Address>& synth, ByteView data) override;
  SendQue& SendMsgQue() override { return synthChatMsgSend_; }
  SendQue& SendTxQue() override { return synthDataSend_; }
  void InstallCommandFunction(std::function<RiruVeruvCmdResult(const RiruVeruvCmd&)> fn) override;

  ReceiveQue& DataRecvQue() { return synthDataRecv_; }
  ReceiveQue& ChatRecvQue() { return synthChatMsgRecv_; }

 private:
  std::string path(const char* name) const;
  std::chrono::system_clock::time_point now() const;
  Result<std::string> keyFileSecret();
  bool loadNormalKeystore();
  void saveHostAccount(const AccountInfo& account);
  bool isAccountOpened();
  void tryOpenAccount();
  void onSynthCreated();
  void onSynthUpdate();
  void onNotifySynthAccountTx(const Address& synth, types::TxHeight senderIndex, const Address& sender,
                              const std::optional<Digest>& hash, const FetchedTx* tx, uint8_t kind);
  void updateCache(const std::function<void(StatusCache&)>& f);
  std::vector<std::string> readSynthAccountsFromFile(const std::vector<std::string>& list, bool writeDefault);

  GameChainOptions opts_;
  IGameNode* quarnNode_ = nullptr;
  bool isSynthHost_ = false;
  std::atomic<int64_t> updateCount_{0};
  types::RoundNum currentRound_ = 0;
  ReceiveQue synthDataRecv_, synthChatMsgRecv_;
  SendQue synthDataSend_, synthChatMsgSend_;
  mutable std::mutex hostMu_;  // guards hostKey_ against readers on other threads
  AccountInfo hostKey_;
  std::chrono::system_clock::time_point hostUpdateTime_{};
  std::unique_ptr<BalanceCharger> balanceCharger_;
  std::unique_ptr<RiruVeruvRpc> riruVeruvRpc_;
  int64_t roundChangeCount_ = 0;
  mutable std::mutex lastErrMu_;
  Error synthLastError_;
  std::mutex closeMu_;
  std::shared_ptr<CloseLatch> closeProcess_;
  std::atomic<bool> closeRequested_{false};
  bool isProcessing_ = false;
  std::atomic<std::shared_ptr<const StatusCache>> statusCache_;
  std::recursive_mutex mutex_;
  std::mutex* parentMutex_ = nullptr;
  bool isSynthAccountOpend_ = false;
  std::vector<std::string> synthAccounts_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// Proposes the creation of a synthetic account unless the ledger knows it.
bool TestCreateDefaultSynthAccount(IGameNode* node, const std::optional<Address>& synthAddr, const Address& creator,
                                   const types::FlexSecretKey& secretKey);

}  // namespace qc::nodeext::riruveruv
