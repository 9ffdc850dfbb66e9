#include "nodeext/riruveruv/riruveruv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/rand/rand.h"
#include "types/core/addresscodec.h"
#include "types/keystore/keyfile.h"
#include "util/clog/clog.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::riruveruv {

namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace {

std::mutex g_chargeUrlMu;
std::string g_chargeUrl;

// Game-chain files are small; a larger one is refused rather than read.
constexpr std::uintmax_t kMaxGameFileBytes = 1 << 20;

Result<std::string> readWholeFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxGameFileBytes) {
    return Error::Text(Sprintf("read %s: file larger than %d bytes", p, kMaxGameFileBytes));
  }
  std::ifstream f(p, std::ios::binary);
  if (!f) return Error::Text(Sprintf("open %s: %s", p, std::string(std::strerror(errno))));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Error::Text(Sprintf("read %s: failed", p));
  return ss.str();
}

std::optional<Address> decodeAddressFromString(const std::string& s) {
  Address a{};
  if (types::DecodeAddress(s, a)) return std::nullopt;
  if (a == Address{}) return std::nullopt;
  return a;
}

bool blank(const Address& a) { return a == Address{}; }

}  // namespace

void SetChargeBalanceURL(std::string url) {
  std::lock_guard<std::mutex> lk(g_chargeUrlMu);
  g_chargeUrl = std::move(url);
}
std::string ChargeBalanceURL() {
  std::lock_guard<std::mutex> lk(g_chargeUrlMu);
  return g_chargeUrl;
}

void CloseLatch::Signal() {
  std::lock_guard<std::mutex> lk(mu_);
  done_ = true;
  cv_.notify_all();
}
bool CloseLatch::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return done_; });
}

RiruVeruv::RiruVeruv(GameChainOptions opts)
    : opts_(std::move(opts)), riruVeruvRpc_(std::make_unique<RiruVeruvRpc>()) {
  statusCache_.store(std::make_shared<const StatusCache>());
}

RiruVeruv::~RiruVeruv() {
  riruVeruvRpc_->ReleaseWaiting();
  life_.reset();
}

std::chrono::system_clock::time_point RiruVeruv::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

std::string RiruVeruv::path(const char* name) const {
  std::string dir = opts_.workDir;
  if (dir.empty()) {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) != nullptr) dir = buf;
  }
  return dir + "/" + name;
}

void RiruVeruv::updateCache(const std::function<void(StatusCache&)>& f) {
  auto next = std::make_shared<StatusCache>(*statusCache_.load());
  f(*next);
  statusCache_.store(std::move(next));
}

Result<std::string> RiruVeruv::keyFileSecret() {
  bool remade = false;
  Result<std::string> s = types::keystore::ReadOrMakeKeyFileSecret(path(HostSecretFile), &remade);
  if (remade) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false, "RiruVeruv: unreadable key file secret, making a new one\n");
  }
  return s;
}

void RiruVeruv::Init(IGameNode* node, bool isGenesis, std::mutex* mainMutex) {
  synthAccounts_ = {DefaultSynthAddressText};
  quarnNode_ = node;
  isSynthHost_ = isGenesis;
  parentMutex_ = mainMutex;
  currentRound_ = 0;
  updateCount_.store(0);
  roundChangeCount_ = 0;
  std::string id = node ? node->NodeIDHex() : "";
  updateCache([&](StatusCache& c) { c.NodeID = id; });
  loadNormalKeystore();
  synthAccounts_ = readSynthAccountsFromFile(synthAccounts_, isGenesis);
  updateCache([](StatusCache& c) { c.HostAccountOpen = false; });
}

std::vector<std::string> RiruVeruv::readSynthAccountsFromFile(const std::vector<std::string>& list,
                                                              bool writeDefault) {
  const std::string p = path(SynthAccountFile);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    auto text = readWholeFile(p);
    if (!text.ok()) return {};
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& e : j) {
      if (!e.is_string()) return {};
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  if (errno != ENOENT) return {};
  if (!writeDefault) return {};
  nlohmann::json arr = list;
  (void)::qc::util::osfile::ReplaceFile(p, arr.dump(), 0644);
  return list;
}

bool RiruVeruv::loadNormalKeystore() {
  auto text = readWholeFile(path(HostKeystoreFile));
  if (!text.ok()) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false, "RiruVeruv: loadNormalKeystore ReadFile Error = %s\n",
                 text.error().text());
    return false;
  }
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto v = j.find("Version");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != types::keystore::KeystoreVersion) return false;
  std::string algName;
  if (auto a = j.find("NKeyAlgorithm"); a != j.end() && a->is_string()) algName = a->get<std::string>();

  auto secret = keyFileSecret();
  bool resealed = false;
  Result<AccountInfo> dec = Error::Text("no secret");
  if (secret.ok()) dec = types::keystore::DecryptNormalKeystore(*secret, *text);
  if (!dec.ok() && !opts_.legacyKeyFilePassword.empty()) {
    dec = types::keystore::DecryptNormalKeystore(opts_.legacyKeyFilePassword, *text);
    resealed = dec.ok();
  }
  if (!dec.ok()) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false, "RiruVeruv: loadNormalKeystore Decrypt Error = %s\n",
                 dec.error().text());
    return false;
  }
  AccountInfo acc = std::move(*dec);
  auto name = types::GetKeyAlgorithmName(acc.Nsk.AlgType());
  if (!name.ok() || *name != algName) {
    acc.Nsk.Wipe();
    return false;
  }
  if (resealed && secret.ok()) {
    auto rec = types::keystore::CreateNormalKeystore(
        acc.Addr, ByteView(reinterpret_cast<const uint8_t*>(secret->data()), secret->size()), &acc.Nsk, &acc.Npk,
        &acc.KeyBind.Mpkey, &acc.KeyBind.Sign);
    if (rec.ok() && !::qc::util::osfile::ReplaceFile(path(HostKeystoreFile), *rec, 0600)) {
      clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false,
                   "RiruVeruv: sealed the host account keystore with this node's secret\n");
    }
  }
  std::lock_guard<std::mutex> lk(hostMu_);
  hostKey_.Nsk.Wipe();
  hostKey_ = std::move(acc);
  hostUpdateTime_ = now();
  return true;
}

void RiruVeruv::saveHostAccount(const AccountInfo& account) {
  {
    std::lock_guard<std::mutex> lk(hostMu_);
    hostUpdateTime_ = now();
  }
  ::unlink(path("hostAccount.key").c_str());
  ::unlink(path("hostAccount_.key").c_str());
  types::FlexSecretKey nsk = account.Nsk;
  types::FlexPublicKey npk = account.Npk;
  types::FlexPublicKey mpk = account.Mpk;
  auto sig = account.Msk.Sign(npk.ToBytes());
  auto secret = keyFileSecret();
  if (!sig.ok() || !secret.ok()) {
    nsk.Wipe();
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false, "RiruVeruv: failed to save the host account keystore: %s\n",
                 !sig.ok() ? sig.error().text() : secret.error().text());
    return;
  }
  auto rec = types::keystore::CreateNormalKeystore(
      account.Addr, ByteView(reinterpret_cast<const uint8_t*>(secret->data()), secret->size()), &nsk, &npk, &mpk,
      &*sig);
  nsk.Wipe();
  if (!rec.ok()) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false, "RiruVeruv: failed to save the host account keystore: %s\n",
                 rec.error().text());
    return;
  }
  if (Error e = ::qc::util::osfile::ReplaceFile(path(HostKeystoreFile), *rec, 0600)) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false, "RiruVeruv: failed to save the host account keystore: %s\n",
                 e.text());
    return;
  }
  clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false, "RiruVeruv: Successfully saved the host account keystore\n");
  {
    std::lock_guard<std::mutex> lk(hostMu_);
    hostUpdateTime_ = now();
  }
  loadNormalKeystore();
}

void RiruVeruv::SetAccountKeystore(const AccountInfo& account) {
  saveHostAccount(account);
  if (balanceCharger_) balanceCharger_->RequestCharge(account.Addr);
}

void RiruVeruv::SetBalanceCharger(const std::string& url) {
  if (!balanceCharger_) balanceCharger_ = std::make_unique<BalanceCharger>(opts_.chargeTimeouts);
  balanceCharger_->SetChargeURL(url);
}

void RiruVeruv::TryCloseNode(std::shared_ptr<CloseLatch> latch) {
  std::lock_guard<std::mutex> lk(closeMu_);
  closeProcess_ = std::move(latch);
  closeRequested_.store(true);
}

bool RiruVeruv::HasHostKey() const {
  std::lock_guard<std::mutex> lk(hostMu_);
  return !blank(hostKey_.Addr);
}

Address RiruVeruv::HostKeyAddress() const {
  std::lock_guard<std::mutex> lk(hostMu_);
  return hostKey_.Addr;
}

bool RiruVeruv::Update() {
  std::lock_guard<std::recursive_mutex> lk(mutex_);
  if (closeRequested_.load()) return false;
  if (quarnNode_ == nullptr) return true;
  if (updateCount_.load() == 0) {
    riruVeruvRpc_->initRiruVeruvRpc(this);
    isProcessing_ = true;
    if (statusCache_.load()->NodeID.empty()) {
      std::string id = quarnNode_->NodeIDHex();
      updateCache([&](StatusCache& c) { c.NodeID = id; });
    }
  }
  types::RoundNum round = quarnNode_->CurrentRound();
  if (round != currentRound_) {
    currentRound_ = round;
    if (roundChangeCount_ == 1) onSynthCreated();
    ++roundChangeCount_;
  }
  if (updateCount_.load() % 64 == 0) {
    if (!statusCache_.load()->HostAccountOpen) {
      bool opened = isAccountOpened();
      updateCache([&](StatusCache& c) { c.HostAccountOpen = opened; });
    }
    if (!isSynthHost_ && !statusCache_.load()->HostAccountOpen && quarnNode_->HostAddress()) tryOpenAccount();
    int8_t st = quarnNode_->NodeState();
    if (!isSynthAccountOpend_ && !isSynthHost_ && st != NODE_STATE_IN_SYNC && st != NODE_STATE_IN_RESYNC) {
      onSynthCreated();
    }
  }
  onSynthUpdate();
  if (riruVeruvRpc_) riruVeruvRpc_->LocalUpdate();
  types::NetworkTime nt = quarnNode_->GetNetworkTime();
  int8_t state = quarnNode_->NodeState();
  auto host = quarnNode_->HostAddress();
  updateCache([&](StatusCache& c) {
    c.NetworkTime = nt;
    c.NodeState = state;
    if (c.HostAddressBase32.empty() && host) c.HostAddressBase32 = host->EncodeToString();
  });
  updateCount_.fetch_add(1);
  return true;
}

void RiruVeruv::Close() {
  isProcessing_ = false;
  std::shared_ptr<CloseLatch> latch;
  {
    std::lock_guard<std::mutex> lk(closeMu_);
    latch = closeProcess_;
  }
  if (latch) latch->Signal();
  updateCache([](StatusCache& c) {
    c.HostAddressBase32.clear();
    c.NodeState = 0;
  });
  {
    std::lock_guard<std::mutex> lk(hostMu_);
    hostKey_.Nsk.Wipe();
    hostKey_ = AccountInfo{};
  }
  synthDataSend_.Clear();
  synthChatMsgSend_.Clear();
  synthDataRecv_.Clear();
  synthChatMsgRecv_.Clear();
  if (riruVeruvRpc_) {
    riruVeruvRpc_->ReleaseWaiting();
    riruVeruvRpc_->ResetPositions();
  }
}

bool RiruVeruv::isAccountOpened() {
  Address a = HostKeyAddress();
  if (blank(a) || quarnNode_ == nullptr) return false;
  return quarnNode_->HasAccountKey(a);
}

void RiruVeruv::tryOpenAccount() {
  int8_t st = quarnNode_->NodeState();
  if (st != NODE_STATE_SYNC_COMPLETE && st != NODE_STATE_STABLE) return;
  auto host = quarnNode_->HostAddress();
  if (!host) return;
  const std::string hostText = host->EncodeToString();
  std::weak_ptr<int> life = life_;
  const Address hostAddr = *host;
  quarnNode_->GetInactiveTxList(hostAddr, [this, life, hostText, hostAddr](Result<InactiveTxCounts> r) {
    if (life.expired()) {
      clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: inactive list after close\n");
      return;
    }
    if (!r.ok()) {
      clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false,
                   "RiruVeruv: try Host OpenAccount InactiveTx Error [%s]: %s\n", hostText, r.error().text());
      return;
    }
    const InactiveTxCounts& c = *r;
    clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false,
                 "RiruVeruv: try OpenAccount InactiveTx Host[%s] : %d-%d-%d-%d\n", hostText, c.Txs, c.UnconfirmedTxs,
                 c.PendingTxs, c.ConflictedTxs);
    if (c.Txs > 0) {
      if (Error e = OpenHostAccount()) {
        clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: try Host OpenAccount Error : %s\n",
                     e.text());
      }
      return;
    }
    if (balanceCharger_) {
      bool due;
      {
        std::lock_guard<std::mutex> lk(hostMu_);
        std::chrono::duration<double> since = now() - hostUpdateTime_;
        due = since.count() > std::chrono::duration<double>(HOSTACCOUNT_RECHARGE_TIME).count();
        if (due) hostUpdateTime_ = now();
      }
      if (!due) return;
      clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false,
                   "RiruVeruv: Check Recharge Balance for OpenAccount Host\n");
      clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false,
                   "RiruVeruv: Try Recharge Balance for OpenAccount Host\n");
      auto sign = quarnNode_->OwnerBalanceSign(hostAddr);
      if ((!sign.ok() || *sign <= 0) && c.UnconfirmedTxs == 0 && c.PendingTxs == 0) {
        balanceCharger_->RequestCharge(hostAddr);
      }
      return;
    }
    std::string url = ChargeBalanceURL();
    if (!url.empty()) SetBalanceCharger(url);
  });
}

Error RiruVeruv::OpenHostAccount() {
  AccountInfo key;
  {
    std::lock_guard<std::mutex> lk(hostMu_);
    if (blank(hostKey_.Addr)) return Error::Text("Failed Loading Account");
    key = hostKey_;
  }
  if (quarnNode_ == nullptr) return Error::Text("Failed Loading Account");
  Error err = quarnNode_->TestOpenAccount(key.Addr, key.Nsk, key.Npk, key.KeyBind.Sign, key.KeyBind.Mpkey);
  key.Nsk.Wipe();
  if (err) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: OpenAccount [%.4X] : %s\n", key.Addr,
                 err.text());
    return err;
  }
  clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: OpenAccount [%.4X] : Sucess\n", key.Addr);
  std::lock_guard<std::mutex> lk(hostMu_);
  hostUpdateTime_ = now();
  return {};
}

bool TestCreateDefaultSynthAccount(IGameNode* node, const std::optional<Address>& synthAddr, const Address& creator,
                                   const types::FlexSecretKey& secretKey) {
  if (synthAddr && node->HasAccountKey(*synthAddr)) return false;
  Error err = node->TestCreateSynthAccount(synthAddr.value_or(Address{}), creator, secretKey);
  if (err) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MINOR_ERROR, false, "RiruVeruv: Create SynthAccount Error (%s) : %x\n",
                 err.text(), synthAddr.value_or(Address{}));
    return false;
  }
  return true;
}

void RiruVeruv::onSynthCreated() {
  if (isSynthAccountOpend_ || quarnNode_ == nullptr) return;
  std::weak_ptr<int> life = life_;
  GameNotifyHandlers h;
  h.received = [this, life](const Address& synth, const Address& sender, types::TxHeight height) {
    if (!life.expired()) onNotifyReceiveTx(synth, sender, height);
  };
  h.activated = [this, life](types::TxHeight own, types::TxHeight senderH, const Address& synth, const Address& sender) {
    if (!life.expired()) onNotifyActivateTx(own, senderH, synth, sender);
  };
  h.unreceived = [this, life](types::TxHeight senderH, const Address& synth, const Address& sender,
                              const std::optional<Digest>& hash) {
    if (!life.expired()) onNotifyUnreceiveTx(senderH, synth, sender, hash);
  };
  h.userMsg = [this, life](ByteView msg, const Address& synth) {
    if (!life.expired()) onNotifySendMsg(msg, synth);
  };
  quarnNode_->SetNotifyHandlers(std::move(h));
  if (isSynthHost_) {
    auto host = quarnNode_->HostAddress();
    AccountInfo key;
    {
      std::lock_guard<std::mutex> lk(hostMu_);
      key = hostKey_;
    }
    if (host && !blank(key.Addr) && *host == key.Addr) {
      for (const auto& text : synthAccounts_) {
        auto a = decodeAddressFromString(text);
        if (a) TestCreateDefaultSynthAccount(quarnNode_, a, *host, key.Nsk);
      }
    }
    key.Nsk.Wipe();
  }
  isSynthAccountOpend_ = true;
}

void RiruVeruv::onNotifyReceiveTx(const Address& synth, const Address& sender, types::TxHeight senderHeight) {
  if (!synth.IsSyntheticAddress() || quarnNode_ == nullptr) return;
  std::weak_ptr<int> life = life_;
  quarnNode_->RequestTx(sender, senderHeight, [this, life, synth, sender, senderHeight](std::optional<FetchedTx> tx) {
    if (life.expired() || !tx) return;
    onNotifySynthAccountTx(synth, senderHeight, sender, tx->linkHash, &*tx, 1);
  });
}

void RiruVeruv::onNotifyActivateTx(types::TxHeight /*ownHeight*/, types::TxHeight senderHeight, const Address& synth,
                                   const Address& sender) {
  if (!synth.IsSyntheticAddress() || quarnNode_ == nullptr) return;
  std::weak_ptr<int> life = life_;
  quarnNode_->RequestTx(sender, senderHeight, [this, life, synth, sender, senderHeight](std::optional<FetchedTx> tx) {
    if (life.expired() || !tx) return;
    onNotifySynthAccountTx(synth, senderHeight, sender, tx->linkHash, &*tx, 2);
  });
}

void RiruVeruv::onNotifyUnreceiveTx(types::TxHeight senderHeight, const Address& synth, const Address& sender,
                                    const std::optional<Digest>& hash) {
  if (!synth.IsSyntheticAddress()) return;
  onNotifySynthAccountTx(synth, senderHeight, sender, hash, nullptr, 3);
}

void RiruVeruv::onNotifySendMsg(ByteView msg, const Address& synth) {
  if (!synth.IsSyntheticAddress()) return;
  synthChatMsgRecv_.Push(synth, std::nullopt, -1, std::nullopt, msg, 0);
}

void RiruVeruv::onNotifySynthAccountTx(const Address& synth, types::TxHeight senderIndex, const Address& sender,
                                       const std::optional<Digest>& hash, const FetchedTx* tx, uint8_t kind) {
  if (kind == 1 || kind == 2) {
    if (tx == nullptr || !tx->isPostDataSynth) {
      clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false,
                   "RiruVeruv: fail to cast TxPostDataSynthAccount of SA[%.2x]: received or activated post data from "
                   "[%.2x](%d)\n",
                   synth, sender, senderIndex);
      return;
    }
    synthDataRecv_.Push(synth, sender, senderIndex, hash, tx->data, kind);
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false,
                 kind == 1 ? "RiruVeruv: onNotifySynthAccountTx of SA[%.2x]: received post data from [%.2x](%d), "
                             "data=%.10x\n"
                           : "RiruVeruv: onNotifySynthAccountTx of SA[%.2x]: activated post data from [%.2x](%d), "
                             "data=%.10x\n",
                 synth, sender, senderIndex, tx->data);
  } else if (kind == 3) {
    if (!hash) return;
    synthDataRecv_.Push(synth, sender, senderIndex, hash, ByteView(), 3);
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false,
                 "RiruVeruv: onNotifySynthAccountTx of SA[%.2x]: unreceived post data from [%.2x](%d)\n", synth,
                 sender, senderIndex);
  } else {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MAJOR_INFO, false,
                 "RiruVeruv: onNotifySynthAccountTx of SA[%.2x]: unknown callback type from [%.2x](%d)\n", synth,
                 sender, senderIndex);
  }
}

void RiruVeruv::onSynthUpdate() {
  size_t n = synthDataSend_.Length();
  for (size_t i = 0; i < n; ++i) {
    auto r = synthDataSend_.pop();
    if (!r.ok()) continue;
    if (Error e = PostDataToSA(r->synthAcc, r->data)) {
      {
        std::lock_guard<std::mutex> lk(lastErrMu_);
        synthLastError_ = e;
      }
      clog::Printf(clog::CL_RiruVeruv, clog::L_MINOR_ERROR, false, "RiruVeruv: PostDataToSA : %s\n", e.text());
    }
  }
  n = synthChatMsgSend_.Length();
  for (size_t i = 0; i < n; ++i) {
    auto r = synthChatMsgSend_.pop();
    if (!r.ok()) continue;
    (void)SendMessageThroughSA(r->synthAcc, r->data);
  }
}

Error RiruVeruv::PostDataToSA(const std::optional<Address>& synth, ByteView data) {
  if (quarnNode_ == nullptr) return Error::Text("node is nil");
  AccountInfo key;
  {
    std::lock_guard<std::mutex> lk(hostMu_);
    key = hostKey_;
  }
  Error e = quarnNode_->PostDataToSynthAccount(key.Addr, synth.value_or(DefaultSynthAddress()), data, key.Nsk);
  key.Nsk.Wipe();
  return e;
}

Error RiruVeruv::SendMessageThroughSA(const std::optional<Address>& synth, ByteView data) {
  if (quarnNode_ == nullptr) return {};
  (void)quarnNode_->NotifySubscriberUserMsg(synth.value_or(DefaultSynthAddress()), data);
  return {};
}

int64_t RiruVeruv::GetChargingRemainConfirmTime() {
  return balanceCharger_ ? balanceCharger_->GetRemainConfirmTime() : 0;
}

int RiruVeruv::GetRiruVeruvNodeState() {
  auto c = statusCache_.load();
  switch (c->NodeState) {
    case NODE_STATE_IN_SYNC:
    case NODE_STATE_IN_RESYNC:
      return 1;
    case NODE_STATE_SYNC_COMPLETE:
    case NODE_STATE_STABLE:
      return c->HostAccountOpen ? 3 : 2;
    default:
      return 0;
  }
}

std::string RiruVeruv::GetNodeIDHex() { return statusCache_.load()->NodeID; }

std::optional<Address> RiruVeruv::GetHostAddress() {
  return quarnNode_ ? quarnNode_->HostAddress() : std::nullopt;
}

uint32_t RiruVeruv::GetNetworkTimeSeconds() {
  return static_cast<uint32_t>(statusCache_.load()->NetworkTime / 1'000'000'000);
}

Bytes RiruVeruv::GetSynthChatMsg(const Address& synth, ReaderPos* pos, int64_t limit) {
  return synthChatMsgRecv_.GetSynthData(synth, pos, limit);
}

Bytes RiruVeruv::GetSynthData(const Address& synth, ReaderPos* pos, int64_t limit) {
  return synthDataRecv_.GetSynthData(synth, pos, limit);
}

Error RiruVeruv::GetSynthLastError() {
  std::lock_guard<std::mutex> lk(lastErrMu_);
  return synthLastError_;
}

bool RiruVeruv::IsAccountOpened() { return statusCache_.load()->HostAccountOpen; }

void RiruVeruv::PushSynthChatMsg(const std::optional<Address>& synth, ByteView data) {
  synthChatMsgRecv_.Push(synth, std::nullopt, -1, std::nullopt, data, 0);
}

void RiruVeruv::PushSynthData(const std::optional<Address>& synth, const std::optional<Address>& sender,
                              int32_t index, const std::optional<Digest>& hash, ByteView data, uint8_t kind) {
  synthDataRecv_.Push(synth, sender, index, hash, data, kind);
}

void RiruVeruv::InstallCommandFunction(std::function<RiruVeruvCmdResult(const RiruVeruvCmd&)> fn) {
  if (quarnNode_) quarnNode_->SetRiruVeruvCmdFunc(std::move(fn));
}

}  // namespace qc::nodeext::riruveruv
