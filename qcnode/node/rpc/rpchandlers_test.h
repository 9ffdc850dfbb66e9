// Test support of the RPC command handlers: a genesis node of a one-shard
// network on the in-memory bus (its host holds the genesis balance), a
// NodeRpcInfo with every handler installed, and a call that pumps the
// node's facade until the one answer arrives.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/node.h"
#include "node/nodegenesis_test.h"
#include "node/rpc/rpchandlers.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "types/core/constants.h"

namespace qc::node::rpc::rpctest {

using rpcquarn::RpcObject;
using rpcquarn::RpcRecordPtr;
using rpcquarn::RpcValue;

// Runs command `fn` of `rpc` with `data`; runs `pump` until it answers, at
// most `maxSteps` times. None: no answer came.
inline std::optional<std::any> CallHandler(dispatch::NodeRpcInfo& rpc, int fn, std::any data, const std::function<void()>& pump,
                                           int maxSteps) {
  auto got = std::make_shared<std::optional<std::any>>();
  auto count = std::make_shared<int>(0);
  rpc.CallNodeFunction(fn, data, [got, count](std::any v) {
    ++*count;
    if (!*got) *got = std::move(v);
  });
  for (int i = 0; i < maxSteps && !*got; ++i) pump();
  EXPECT_LE(*count, 1) << "command " << fn << " answered more than once";
  return *got;
}

// The record in an answer of command `fn` (a failure when there is none).
inline RpcRecordPtr AnsweredRecord(int fn, const std::optional<std::any>& a) {
  if (!a) {
    ADD_FAILURE() << "command " << fn << " gave no answer";
    return nullptr;
  }
  const auto* r = std::any_cast<RpcRecordPtr>(&*a);
  if (!r || !*r) {
    ADD_FAILURE() << "command " << fn << " did not answer a record";
    return nullptr;
  }
  return *r;
}

// The texts of a record's list field (none when absent or not a list).
inline std::vector<std::string> ListTexts(const RpcRecordPtr& r, std::string_view key) {
  std::vector<std::string> out;
  const RpcValue* f = r ? r->Fields.Get(key) : nullptr;
  if (!f || !f->List()) return out;
  for (const RpcValue& v : *f->List()) out.push_back(v.Text() ? *v.Text() : std::string("<not a text>"));
  return out;
}

struct RpcHandlerFixture {
  gentest::GenesisNode g{types::GENESIS_BALANCE};
  Node& n = *g.node;
  dispatch::NodeRpcInfo rpc{nullptr};
  bool haveNode = true;

  RpcHandlerFixture() {
    EXPECT_FALSE(g.err) << g.err.text();
    InstallRpcHandlers(rpc, [this]() -> Node* { return haveNode ? g.node.get() : nullptr; });
  }

  // One facade step of `ns` nanoseconds of bus time.
  void Pump(int64_t ns = 100'000'000) {
    g.bus.Advance(ns);
    (void)n.net.Process();
  }

  // Runs command `fn` with `data`; pumps until it answers, at most
  // `maxSteps` steps. None: no answer came.
  std::optional<std::any> Call(int fn, std::any data, int maxSteps = 600) {
    return CallHandler(rpc, fn, std::move(data), [this] { Pump(); }, maxSteps);
  }
  // The answered record of command `fn` (a failure when it is none).
  RpcRecordPtr Record(int fn, std::any data, int maxSteps = 600) {
    return AnsweredRecord(fn, Call(fn, std::move(data), maxSteps));
  }
};

// A parameter record from its fields.
inline RpcValue Rec(RpcObject fields) { return RpcValue(std::move(fields)); }

// The text of a record's field ("" when absent or not a text).
inline std::string FieldText(const RpcRecordPtr& r, std::string_view key) {
  if (!r) return {};
  auto t = r->Fields.GetText(key);
  return t ? *t : std::string();
}

inline std::string ErrText(const RpcRecordPtr& r) { return r && r->Err ? r->Err.text() : std::string(); }

// The client's signature over an answered hash text (the second step of a
// proposing command).
inline std::string ClientSign(const types::FlexSecretKey& sk, const std::string& hashText) {
  types::Digest d{};
  if (Error e = d.DecodeFromString(hashText)) {
    ADD_FAILURE() << "hash " << hashText << ": " << e.text();
    return {};
  }
  auto s = sk.Sign(d);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().text();
    return {};
  }
  return s->EncodeToString();
}

}  // namespace qc::node::rpc::rpctest
