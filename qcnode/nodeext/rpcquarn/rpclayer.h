// The JSON-RPC layer (network/jsonrpc) as the node's RPC builds on it: the
// layer's values, JSON text, server, HTTP side, hand-off and heap profiler,
// named in this namespace for the node's methods, records and bridge.
#pragma once

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/handoff.h"
#include "network/jsonrpc/heapprof.h"
#include "network/jsonrpc/httpserver.h"
#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/jsontext.h"
#include "network/jsonrpc/rpcvalue.h"

namespace qc::nodeext::rpcquarn {

using network::jsonrpc::KeyEqualFold;
using network::jsonrpc::RpcList;
using network::jsonrpc::RpcObject;
using network::jsonrpc::RpcValue;

using network::jsonrpc::JsonText;
using network::jsonrpc::JsonTextWriter;
using network::jsonrpc::ParseJsonValue;

using network::jsonrpc::BusyOutcome;
using network::jsonrpc::InvalidArgument;
using network::jsonrpc::IsBusy;
using network::jsonrpc::JsonRpcServer;
using network::jsonrpc::kBusyErrorCode;
using network::jsonrpc::kBusyRetryAfterMs;
using network::jsonrpc::kMaxBatch;
using network::jsonrpc::kMaxJsonDepth;
using network::jsonrpc::MethodOutcome;
using network::jsonrpc::ParamKind;
using network::jsonrpc::RawJson;
using network::jsonrpc::ReadParam;
using network::jsonrpc::RpcArgs;
using network::jsonrpc::RpcMethod;
using network::jsonrpc::SplitPositionalArgs;

using network::jsonrpc::HttpServer;
using network::jsonrpc::IRpcEndpoint;
using network::jsonrpc::IsHostAllowed;
using network::jsonrpc::IsJsonContentType;
using network::jsonrpc::IsOriginAllowed;
using network::jsonrpc::IsPeerAllowed;
using network::jsonrpc::kFirstByteWait;
using network::jsonrpc::kMaxBodyBytes;
using network::jsonrpc::kWriteTimeLimit;
using network::jsonrpc::RpcSettings;

using network::jsonrpc::AddressShareBudget;
using network::jsonrpc::CallDeadline;
using network::jsonrpc::CurrentRequest;
using network::jsonrpc::kMaxWaitingCalls;
using network::jsonrpc::MainHandOff;
using network::jsonrpc::PassBudget;
using network::jsonrpc::RpcBundle;
using network::jsonrpc::RpcBundlePtr;

using network::jsonrpc::IHeapProfiler;
using network::jsonrpc::NewTcmallocHeapProfiler;

}  // namespace qc::nodeext::rpcquarn
