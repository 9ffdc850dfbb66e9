// Test support of the account importer: a scratch working directory, a
// signing key, transactions of a given kind and height, a held-account
// chain on a store of its own and a loopback HTTP server standing in for the
// block explorer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/store/storageset.h"
#include "types/core/addresscodec.h"
#include "types/core/flexkey.h"
#include "types/tx/tx.h"
#include "types/tx/txkinds.h"
#include "util/storage/storage.h"
#include "util/testsupport/testsupport.h"

namespace qc::nodeext::immigratenode::testing {

// Runs a test inside a fresh temporary folder and removes it afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(before_);
  }
  util::testsupport::TempFolder tmp_{"immigrate"};
  std::filesystem::path dir_ = tmp_.path();

 private:
  std::filesystem::path before_;
};

// A fresh Ed25519 key pair.
struct TestKey {
  types::FlexSecretKey sk;
  types::FlexPublicKey pk;
};
inline TestKey MakeTestKey() {
  TestKey k;
  auto kp = types::GenerateKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  EXPECT_TRUE(kp.ok());
  if (!kp.ok()) return k;
  k.sk.alg = types::KeyAlgorithm_Ed25519;
  k.sk.v = kp->s;
  k.pk.alg = types::KeyAlgorithm_Ed25519;
  k.pk.v = kp->p;
  return k;
}

// An empty transaction of `kind` at `height`.
inline types::TxPtr MakeTx(types::TxType kind, types::TxHeight height) {
  types::TxBase b;
  b.Type = kind;
  b.Height = height;
  b.Round = 7;
  return types::CreateTxData(b);
}

// The stored form of a transaction, in padded standard base64.
inline std::string TxBase64(const types::TxData& tx) {
  types::Buffer b;
  EXPECT_FALSE(types::WriteTx(&tx, b));
  const types::Bytes bytes = b.Take();
  std::string out = types::EncodeBase64(bytes);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

// A held-account chain on a store of `f` in `folder`/hold, writable.
struct HoldFolder {
  ledger::HoldTxChain hold;
  bool ok = false;
  HoldFolder(const std::string& folder, const util::storage::StorageFactory& f) {
    ledger::store::EnableStorage(true);
    hold.Init(nullptr);
    if (hold.SetStorage(f, folder + "/hold", false)) return;
    hold.SetStorageWritable(true);
    ok = !hold.LoadStorage();
  }
  ~HoldFolder() { hold.CloseStorage(); }
  HoldFolder(const HoldFolder&) = delete;
  HoldFolder& operator=(const HoldFolder&) = delete;
};

// A one-connection-at-a-time HTTP server on 127.0.0.1 standing in for the
// explorer: every request gets the configured status and body, after the
// configured delay, with or without a Content-Length.
class ExplorerStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
    bool withLength = true;
  };

  ExplorerStandIn() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ExplorerStandIn() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  void Set(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  std::string Url(const std::string& path = "/txs") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string LastTarget() {
    std::lock_guard lk(mu_);
    return lastTarget_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }
  void answer(int c) {
    std::string req;
    char buf[2048];
    for (int i = 0; i < 64 && req.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd pc{c, POLLIN, 0};
      if (poll(&pc, 1, 2000) <= 0) return;
      const ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    Answer a;
    {
      std::lock_guard lk(mu_);
      a = answer_;
      const size_t sp1 = req.find(' ');
      const size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
      if (sp2 != std::string::npos) lastTarget_ = req.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    // The delay ends early when the server stops or the client goes away.
    const auto until = std::chrono::steady_clock::now() + a.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd pc{c, POLLIN, 0};
      if (poll(&pc, 1, 10) > 0 && read(c, buf, sizeof(buf)) <= 0) return;
    }
    std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " Status\r\n";
    if (a.withLength) resp += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    resp += "Connection: close\r\n\r\n" + a.body;
    size_t off = 0;
    for (int i = 0; i < 100000 && off < resp.size(); ++i) {
      const ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Answer answer_;
  std::string lastTarget_;
  std::thread thread_;
};

}  // namespace qc::nodeext::immigratenode::testing
