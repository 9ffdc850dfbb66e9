// What parsing a request body costs the server: one call whose "params"
// hold many small values, answered "too many arguments" once parsed, so the
// figure is the parse (and the values' release). The work grows with the
// body's bytes whatever its values are: small objects, nested ones, ints
// and an object of many members. BM_ParseRecordOfLongKeys reads one object
// of 14,400 keys of 224 bytes as a method's parameter record (the reader's
// member index, then the record's): plain keys, and keys that collide under
// the standard library's string hash whatever its seed. Run:
//   build/default/qcnode/network/jsonrpc/qc_network_jsonrpc_bench --benchmark_filter='BM_ParseRequestBody|BM_ParseRecord'
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "network/jsonrpc/collidingkeys_test.h"
#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/rpcvalue.h"

namespace {

using qc::network::jsonrpc::JsonRpcServer;
using qc::network::jsonrpc::MethodOutcome;
using qc::network::jsonrpc::ParamKind;
using qc::network::jsonrpc::RpcMethod;
using qc::network::jsonrpc::RpcValue;

constexpr size_t kFiveMiB = 5 * 1024 * 1024;

// A call of "bench_none" whose params are `count` copies of `element`
// (element i of them `member(i)` when that is given, for objects of many
// members: then the params are one object), or as many as fit in `bytes`.
std::string callOf(const std::string& element, size_t count, size_t bytes) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"bench_none","params":[)";
  const size_t tail = 2;
  for (size_t i = 0; (count == 0 || i < count) && (bytes == 0 || body.size() + element.size() + 1 + tail <= bytes); ++i) {
    if (i) body += ',';
    body += element;
  }
  return body + "]}";
}

std::string manyMembers(size_t bytes) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"bench_none","params":[{)";
  for (size_t i = 0; body.size() + 24 <= bytes; ++i) {
    if (i) body += ',';
    body += "\"k" + std::to_string(i) + "\":0";
  }
  return body + "}]}";
}

void runParse(benchmark::State& st, const std::string& body) {
  JsonRpcServer server;
  server.Register("bench", "bench_none", RpcMethod{ParamKind::None, [](const RpcValue*) { return MethodOutcome{}; }});
  for (auto _ : st) {
    const std::string answer = server.Handle(body);
    if (answer.find("too many arguments") == std::string::npos) {
      st.SkipWithError(answer.substr(0, 200).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
  st.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_ParseRequestBodyEmptyObjects(benchmark::State& st) {
  runParse(st, callOf("{}", static_cast<size_t>(st.range(0)), 0));
}
BENCHMARK(BM_ParseRequestBodyEmptyObjects)->Arg(21000)->Arg(84000)->Unit(benchmark::kMillisecond);

void BM_ParseRequestBody5MiBEmptyObjects(benchmark::State& st) { runParse(st, callOf("{}", 0, kFiveMiB)); }
BENCHMARK(BM_ParseRequestBody5MiBEmptyObjects)->Unit(benchmark::kMillisecond);

void BM_ParseRequestBody5MiBNestedObjects(benchmark::State& st) { runParse(st, callOf(R"({"a":[]})", 0, kFiveMiB)); }
BENCHMARK(BM_ParseRequestBody5MiBNestedObjects)->Unit(benchmark::kMillisecond);

void BM_ParseRequestBody5MiBInts(benchmark::State& st) { runParse(st, callOf("1", 0, kFiveMiB)); }
BENCHMARK(BM_ParseRequestBody5MiBInts)->Unit(benchmark::kMillisecond);

void BM_ParseRequestBody5MiBOneObjectOfManyMembers(benchmark::State& st) { runParse(st, manyMembers(kFiveMiB)); }
BENCHMARK(BM_ParseRequestBody5MiBOneObjectOfManyMembers)->Unit(benchmark::kMillisecond);

// A call of "bench_record" whose parameter record has `keys` as its members.
std::string recordCall(const std::vector<std::string>& keys) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"bench_record","params":[{)";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) body += ',';
    body += '"' + keys[i] + "\":0";
  }
  return body + "}]}";
}

void BM_ParseRecordOfLongKeys(benchmark::State& st) {
  constexpr size_t kKeys = 14'400;
  std::vector<std::string> keys = qc::network::jsonrpc::testing::CollidingKeys(kKeys);
  if (st.range(0) == 0) {
    // As long, each its own: the index of the key and its text.
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string n = std::to_string(i);
      keys[i] = n + std::string(keys[i].size() - n.size(), 'k');
    }
  }
  const std::string body = recordCall(keys);
  JsonRpcServer server;
  server.Register("bench", "bench_record", RpcMethod{ParamKind::Record, [](const RpcValue*) { return MethodOutcome{}; }});
  for (auto _ : st) {
    const std::string answer = server.Handle(body);
    if (answer.find(R"("result")") == std::string::npos) {
      st.SkipWithError(answer.substr(0, 200).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  st.SetLabel(st.range(0) == 0 ? "plain keys" : "colliding keys");
  st.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseRecordOfLongKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
