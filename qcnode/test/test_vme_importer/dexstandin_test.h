// An in-process stand-in of the exchange service for the client's tests and
// benchmark: a proto.Dex server on 127.0.0.1 at a port the system picks,
// answering from a script and recording what it was asked.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/dex.grpc.pb.h"

namespace qc::test::test_vme_importer {

// What the stand-in answers.
struct DexScript {
  int32_t code = 0;
  double quantity = 0;  // Withdraw's answer
  std::vector<std::pair<std::string, double>> balances;  // Search's answer, in order
  bool silent = false;  // never answers: waits until the caller gives up (at most 30 s)
};

// One request the stand-in was asked.
struct DexRequest {
  std::string method;
  std::string dexAddr;
  double quantity = 0;
};

// What the stand-in was asked: how often, the last request, and the first
// kFirstKept requests in order.
struct DexAsked {
  static constexpr size_t kFirstKept = 2048;
  int calls = 0;
  std::string method;
  std::string dexAddr;
  double quantity = 0;
  std::vector<DexRequest> first;

  int CountOf(const std::string& m) const {
    int n = 0;
    for (const DexRequest& r : first) n += r.method == m;
    return n;
  }
};

class DexStandIn final : public proto::Dex::Service {
 public:
  void SetScript(DexScript s) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(s);
  }
  DexAsked Asked() {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }

  grpc::Status Deposit(grpc::ServerContext* ctx, const proto::DepositReq* req, proto::DepositRes* res) override {
    DexScript s = record(ctx, "Deposit", req->dexaddr(), req->quantity());
    res->set_code(s.code);
    return grpc::Status::OK;
  }
  grpc::Status Withdraw(grpc::ServerContext* ctx, const proto::WithdrawReq* req, proto::WithdrawRes* res) override {
    DexScript s = record(ctx, "Withdraw", req->dexaddr(), req->quantity());
    res->set_code(s.code);
    res->set_quantity(s.quantity);
    return grpc::Status::OK;
  }
  grpc::Status Search(grpc::ServerContext* ctx, const proto::SearchReq* req, proto::SearchRes* res) override {
    DexScript s = record(ctx, "Search", req->dexaddr(), 0);
    res->set_code(s.code);
    for (const auto& b : s.balances) {
      proto::SearchRes_Balance* e = res->add_balances();
      e->set_coin(b.first);
      e->set_balance(b.second);
    }
    return grpc::Status::OK;
  }

 private:
  DexScript record(grpc::ServerContext* ctx, const char* method, const std::string& addr, double q) {
    DexScript s;
    {
      std::lock_guard<std::mutex> g(mu_);
      asked_.calls++;
      asked_.method = method;
      asked_.dexAddr = addr;
      asked_.quantity = q;
      if (asked_.first.size() < DexAsked::kFirstKept) asked_.first.push_back({method, addr, q});
      s = script_;
    }
    // A silent service holds the call until the caller's deadline cancels it.
    for (int i = 0; s.silent && i < 3000 && !ctx->IsCancelled(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
  }

  std::mutex mu_;
  DexScript script_;
  DexAsked asked_;
};

// The stand-in serving on 127.0.0.1:<free port> for the object's life.
class DexStandInServer {
 public:
  DexStandInServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  ~DexStandInServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  DexStandInServer(const DexStandInServer&) = delete;
  DexStandInServer& operator=(const DexStandInServer&) = delete;

  bool Up() const { return server_ != nullptr && port_ > 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  DexStandIn& Service() { return service_; }

 private:
  DexStandIn service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace qc::test::test_vme_importer
