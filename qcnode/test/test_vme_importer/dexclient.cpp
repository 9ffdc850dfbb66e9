#include "test/test_vme_importer/dexclient.h"

#include <cmath>
#include <string>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/math/big.h"

#if QC_HAVE_GRPC
#include <grpcpp/grpcpp.h>

#include "proto/dex.grpc.pb.h"
#endif

namespace qc::test::test_vme_importer {

using vmengine::evmengine::evm::common::BigInt;
namespace evmmath = vmengine::evmengine::evm::common::math;

namespace {

// 2^53: every whole number up to it, and no larger range, is exact in a double.
constexpr double dexExactLimit = 9007199254740992.0;

// The Quantity of a request: the amount as a double, refused unless exact.
Result<double> dexQuantity(const BigInt& amount) {
  if (evmmath::Sign(amount) < 0) {
    return Error::Text(util::strfmt::Sprintf("dex: negative amount %s refused", evmmath::BigDec(amount)));
  }
  // Compared as integers: the conversion to a double would round 2^53 + 1 down.
  if (amount > BigInt(dexExactLimit)) {
    return Error::Text(util::strfmt::Sprintf("dex: amount %s above 2^53 base units is not exact as a double",
                                             evmmath::BigDec(amount)));
  }
  return amount.get_d();
}

}  // namespace

#if QC_HAVE_GRPC

struct grpCDex::conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<proto::Dex::Stub> dexClient;
};

namespace {

// 2^63: the answers' amounts are cut to signed 64-bit integers.
constexpr double dexInt64Limit = 9223372036854775808.0;

// A whole amount of an answer: finite, not negative, below 2^63, cut toward zero.
Result<BigInt> dexAnswerAmount(const char* what, double q) {
  if (!std::isfinite(q) || q < 0 || q >= dexInt64Limit) {
    return Error::Text(util::strfmt::Sprintf("dex: %s answered with %g base units", what, q));
  }
  return BigInt(std::trunc(q));
}

Error dexCodeError(const char* what, int32_t code) {
  return Error::Text(util::strfmt::Sprintf("dex: %s answered with code %d", what, code));
}

Error dexStatusError(const grpc::Status& st) {
  if (!st.error_message().empty()) return Error::Text(st.error_message());
  return Error::Text(util::strfmt::Sprintf("dex: call failed with gRPC status %d", static_cast<int>(st.error_code())));
}

// One unary call, fn(&context), under the call deadline; a transport or
// service error as it comes.
template <class Fn>
Error dexInvoke(std::chrono::milliseconds timeout, Fn&& fn) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  const grpc::Status st = fn(&ctx);
  return st.ok() ? Error{} : dexStatusError(st);
}

// A deposit or withdrawal (DepositReq/Res, WithdrawReq/Res): the request
// built from the amount, then send(context, request, answer) under the
// call deadline.
template <class Req, class Res, class Send>
Result<Res> dexMove(std::chrono::milliseconds timeout, const types::Address& addr, const BigInt& amount,
                    Send&& send) {
  Result<double> q = dexQuantity(amount);
  if (!q.ok()) return q.error();
  Req req;
  req.set_dexaddr(addr.EncodeToString());
  req.set_quantity(*q);
  Res res;
  if (Error e = dexInvoke(timeout, [&](grpc::ClientContext* ctx) { return send(ctx, req, &res); })) return e;
  return res;
}

const Error& dexClosed() {
  static const Error e = Error::Text("dex client: not open");
  return e;
}

}  // namespace

grpCDex::grpCDex(DexSettings settings) : settings_(std::move(settings)) {}
grpCDex::~grpCDex() = default;

Error grpCDex::OpenGRPC(const std::string& addr) {
  const std::string& target = addr.empty() ? settings_.defaultAddress : addr;
  if (target.empty()) return Error::Text("dex client: no service address");
  auto c = std::make_unique<conn>();
  c->channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!c->channel) return Error::Text(util::strfmt::Sprintf("dex client: cannot open %s", target));
  c->dexClient = proto::Dex::NewStub(c->channel);
  conn_ = std::move(c);
  return {};
}

void grpCDex::CloseGRPC() { conn_.reset(); }

std::pair<BigInt, Error> grpCDex::Deposit(const types::Address& addr, const BigInt& amount) {
  if (!conn_) return {BigInt(0), dexClosed()};
  proto::Dex::Stub& stub = *conn_->dexClient;
  Result<proto::DepositRes> res = dexMove<proto::DepositReq, proto::DepositRes>(
      settings_.callTimeout, addr, amount,
      [&](grpc::ClientContext* ctx, const proto::DepositReq& req, proto::DepositRes* out) {
        return stub.Deposit(ctx, req, out);
      });
  if (!res.ok()) return {BigInt(0), res.error()};
  if (res->code() != proto::SUCCESS) return {BigInt(0), dexCodeError("deposit", res->code())};
  return {amount, Error{}};
}

std::pair<BigInt, Error> grpCDex::Withdraw(const types::Address& addr, const BigInt& amount) {
  if (!conn_) return {BigInt(0), dexClosed()};
  proto::Dex::Stub& stub = *conn_->dexClient;
  Result<proto::WithdrawRes> res = dexMove<proto::WithdrawReq, proto::WithdrawRes>(
      settings_.callTimeout, addr, amount,
      [&](grpc::ClientContext* ctx, const proto::WithdrawReq& req, proto::WithdrawRes* out) {
        return stub.Withdraw(ctx, req, out);
      });
  if (!res.ok()) return {BigInt(0), res.error()};
  if (res->code() != proto::SUCCESS) return {BigInt(0), dexCodeError("withdrawal", res->code())};
  // The engine moves exactly what comes back: never more than was asked
  // (the amount is exact as a double here).
  if (res->quantity() > amount.get_d()) {
    return {BigInt(0), Error::Text(util::strfmt::Sprintf("dex: withdrawal of %s answered with more, %g base units",
                                                         evmmath::BigDec(amount), res->quantity()))};
  }
  Result<BigInt> got = dexAnswerAmount("withdrawal", res->quantity());
  if (!got.ok()) return {BigInt(0), got.error()};
  return {*got, Error{}};
}

std::pair<BigInt, Error> grpCDex::Search(const types::Address& addr) {
  if (!conn_) return {BigInt(0), dexClosed()};
  proto::SearchReq req;
  req.set_dexaddr(addr.EncodeToString());
  proto::SearchRes res;
  proto::Dex::Stub& stub = *conn_->dexClient;
  auto call = [&](grpc::ClientContext* ctx) { return stub.Search(ctx, req, &res); };
  if (Error e = dexInvoke(settings_.callTimeout, call)) {
    return {BigInt(0), e};
  }
  if (res.code() != proto::SUCCESS) return {BigInt(0), dexCodeError("balance query", res.code())};
  for (const proto::SearchRes_Balance& b : res.balances()) {
    if (b.coin() != DexNativeCoin) continue;
    Result<BigInt> got = dexAnswerAmount("balance query", b.balance());
    if (!got.ok()) return {BigInt(0), got.error()};
    return {*got, Error{}};
  }
  return {BigInt(0), Error{}};
}

#else  // !QC_HAVE_GRPC

struct grpCDex::conn {};

namespace {
const Error& dexNoGrpc() {
  static const Error e = Error::Text("dex client: built without gRPC");
  return e;
}
}  // namespace

grpCDex::grpCDex(DexSettings settings) : settings_(std::move(settings)) {}
grpCDex::~grpCDex() = default;

Error grpCDex::OpenGRPC(const std::string&) { return dexNoGrpc(); }
void grpCDex::CloseGRPC() {}

// The amount checks stay in this build too, so a refusal reads the same.
std::pair<BigInt, Error> grpCDex::Deposit(const types::Address&, const BigInt& amount) {
  if (Result<double> q = dexQuantity(amount); !q.ok()) return {BigInt(0), q.error()};
  return {BigInt(0), dexNoGrpc()};
}
std::pair<BigInt, Error> grpCDex::Withdraw(const types::Address&, const BigInt& amount) {
  if (Result<double> q = dexQuantity(amount); !q.ok()) return {BigInt(0), q.error()};
  return {BigInt(0), dexNoGrpc()};
}
std::pair<BigInt, Error> grpCDex::Search(const types::Address&) { return {BigInt(0), dexNoGrpc()}; }

#endif

}  // namespace qc::test::test_vme_importer
