/*
 * Answers named commands by calling the game chain through `parent_` and wrapping each answer as
 * JSON text. A command either comes straight in through the function installed by
 * `initRiruVeruvRpc`, or waits in `rpcQue_` until `LocalUpdate` takes it; both ways end in
 * `rpcRecvRiruVeruv`. Stream reads keep a position per reader between calls, and sends turn the
 * parameter into bytes that are delivered at once or queued. The base64 helpers carry those bytes
 * through JSON strings.
 */
#include "nodeext/riruveruv/riruveruvrpc.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "types/core/addresscodec.h"
#include "util/clog/clog.h"
#include "util/mobileLog/mobileLog.h"

namespace qc::nodeext::riruveruv {

namespace clog = util::clog;

namespace {

const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for characters outside the alphabet, '=' included, so the decoder has to deal with
// padding before it calls this.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value under `key` of a JSON object, matched without regard to case.
const nlohmann::json* bridgeKey(const nlohmann::json& obj, std::string_view key) {
  // An absent or malformed parameter arrives here as JSON null, so callers may pass the result of
  // `parseParam` without checking its type.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      // The casts matter: `tolower` is undefined for negative values, which a plain char of a
      // UTF-8 key can have.
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    // The pointer leads into `obj` and is valid only while the caller keeps that object alive and
    // unchanged. If keys differ only in case, the first in the object's sorted order wins, so
    // "Data" comes before "data".
    if (same) return &*it;
  }
  return nullptr;
}

// Parsing runs with exceptions off; malformed text and an absent parameter both become JSON null,
// and the callers decide what that means.
nlohmann::json parseParam(const RiruVeruvCmd& cmd) {
  if (!cmd.Param) return nullptr;
  nlohmann::json j = nlohmann::json::parse(*cmd.Param, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// With the replace handler, invalid UTF-8 in a log line or error text becomes a replacement
// character; the default handler would throw.
std::string jsonText(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

RiruVeruvCmdResult valueOf(const nlohmann::json& j) { return RiruVeruvCmdResult{Error(), jsonText(j)}; }

}  // namespace

std::string EncodeBase64Padded(ByteView b) {
  std::string out;
  // Rounds up to whole groups of four characters: 3 bytes need 4, 4 bytes need 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(b[i]) << 16 | static_cast<uint32_t>(b[i + 1]) << 8 | b[i + 2];
    out += kB64Alphabet[v >> 18];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  // A single leftover byte gives two characters and two pads: "M" (0x4D) splits into 19 and 16,
  // which makes "TQ==".
  if (b.size() - i == 1) {
    uint32_t v = static_cast<uint32_t>(b[i]) << 16;
    out += kB64Alphabet[v >> 18];
    out += kB64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    uint32_t v = static_cast<uint32_t>(b[i]) << 16 | static_cast<uint32_t>(b[i + 1]) << 8;
    out += kB64Alphabet[v >> 18];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> DecodeBase64Padded(std::string_view s) {
  if (s.size() % 4 != 0) return Error::Text("illegal base64 data: length");
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding counts only in the third or fourth place of the last group. An '=' elsewhere falls
      // through to the checks below and is refused.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a pad is seen, only another pad may follow, so "TQ=A" fails here.
      if (pad > 0) return Error::Text("illegal base64 data: padding");
      v[k] = b64Value(c);
      if (v[k] < 0) return Error::Text("illegal base64 data: character");
    }
    uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    // The pad count decides how many of the three bytes are real. "TQ==" gives w = 0x4D0000 and
    // the one byte 0x4D; "TR==" gives 0x4D1000, whose leftover bits are refused below, so two
    // texts can't stand for the same bytes.
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    // Unused bits of the last character must be zero (strict form).
    if ((pad == 1 && (w & 0xff) != 0) || (pad == 2 && (w & 0xffff) != 0)) {
      return Error::Text("illegal base64 data: trailing bits");
    }
  }
  return out;
}

void RiruVeruvRpc::initRiruVeruvRpc(RiruVeruvRpcBridge* parent) {
  parent_ = parent;
  logIndexMap_.clear();
  gameDataIndexMap_.clear();
  gameChatIndexMap_.clear();
  if (parent_ != nullptr) {
    // The installed function captures `this`, so this object must stay alive and in place for as
    // long as the function can be called.
    parent_->InstallCommandFunction([this](const RiruVeruvCmd& c) { return rpcRecvRiruVeruv(c); });
  }
}

void RiruVeruvRpc::LocalCall(LocalReq req) { rpcQue_.Push(std::move(req)); }

// Must not run on the thread that calls `LocalUpdate`: it would block the very loop that answers
// it until the limit ran out.
RiruVeruvCmdResult RiruVeruvRpc::CallAndWait(RiruVeruvCmd cmd, std::chrono::milliseconds limit) {
  auto prom = std::make_shared<std::promise<RiruVeruvCmdResult>>();
  // The future is taken first because the promise pointer is moved into the request on the next
  // line.
  auto fut = prom->get_future();
  LocalCall(LocalReq{std::move(cmd), std::move(prom)});
  // A timeout does not withdraw the request. It can still be served later, and the shared promise
  // then takes an answer that is no longer read.
  if (fut.wait_for(limit) != std::future_status::ready) return RiruVeruvCmdResult{Error::Text("request timed out"), {}};
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return RiruVeruvCmdResult{Error::Text("game chain closed"), {}};
  }
}

void RiruVeruvRpc::LocalUpdate() {
  // The length is read once, so requests that arrive while this round runs wait for the next call
  // and can't keep the loop going forever.
  size_t n = rpcQue_.Length();
  for (size_t i = 0; i < n; ++i) {
    auto r = rpcQue_.Pop();
    if (!r.ok()) continue;
    RiruVeruvCmdResult res = rpcRecvRiruVeruv(r->Cmd);
    // A request without a promise is still carried out; its answer is dropped.
    if (r->Result) r->Result->set_value(std::move(res));
  }
}

void RiruVeruvRpc::ReleaseWaiting() {
  for (;;) {
    auto r = rpcQue_.Pop();
    if (!r.ok()) {
      // A failed pop ends the loop only when the queue is really empty; otherwise the next item is
      // tried.
      if (rpcQue_.Length() == 0) break;
      continue;
    }
    if (r->Result) r->Result->set_value(RiruVeruvCmdResult{Error::Text("game chain closed"), {}});
  }
  rpcQue_.Clear();
}

void RiruVeruvRpc::ResetPositions() {
  displayLogIndex_ = 0;
  gameDataIndex_ = {};
  gameChatIndex_ = {};
  logIndexMap_.clear();
  gameDataIndexMap_.clear();
  gameChatIndexMap_.clear();
}

RiruVeruvCmdResult RiruVeruvRpc::streamCommand(const RiruVeruvCmd& cmd, bool chat) {
  Address synth = DefaultSynthAddress();
  nlohmann::json param = parseParam(cmd);
  if (const auto* sa = bridgeKey(param, "SynthAccount"); sa != nullptr && sa->is_string()) {
    Address a{};
    // Decoding goes into a temporary, so an address that fails to decode leaves the default in
    // place.
    if (!types::DecodeAddress(sa->get<std::string>(), a)) synth = a;
  }
  ReaderPos* pos;
  // Readers without a Uid share one position per stream. Each Uid has its own for every synth
  // address, created on first use; it is passed by pointer so that the read can move it on.
  if (cmd.Uid.empty()) {
    pos = chat ? &gameChatIndex_ : &gameDataIndex_;
  } else {
    pos = &(chat ? gameChatIndexMap_ : gameDataIndexMap_)[synth][cmd.Uid];
  }
  Bytes b = chat ? parent_->GetSynthChatMsg(synth, pos, defaultRpcBufferMax)
                 : parent_->GetSynthData(synth, pos, defaultRpcBufferMax);
  if (b.empty()) return {};
  return valueOf(EncodeBase64Padded(b));
}

// Accepts either an object with SynthAccount and Data or a bare JSON string, which goes to the
// default address. An object whose SynthAccount is missing or does not decode is refused, not
// redirected to the default.
RiruVeruvCmdResult RiruVeruvRpc::sendCommand(const RiruVeruvCmd& cmd, bool chat, bool post) {
  if (!parent_->IsAccountOpened()) return RiruVeruvCmdResult{Error::Text("Your account has not been opened yet"), {}};
  const RiruVeruvCmdResult fail{Error::Text("parameter parse failed"), "false"};
  nlohmann::json param = parseParam(cmd);
  Address synth = DefaultSynthAddress();
  std::string dataText;
  bool fromRecord = false;
  if (param.is_object()) {
    const auto* sa = bridgeKey(param, "SynthAccount");
    const auto* d = bridgeKey(param, "Data");
    Address a{};
    if (sa != nullptr && sa->is_string() && !types::DecodeAddress(sa->get<std::string>(), a)) {
      synth = a;
      // A missing or null Data leaves the text empty, which decodes to zero bytes and is no error.
      if (d != nullptr && d->is_string()) dataText = d->get<std::string>();
      else if (d != nullptr && !d->is_null()) return fail;
      fromRecord = true;
    }
  }
  if (!fromRecord) {
    if (!param.is_string()) return fail;
    dataText = param.get<std::string>();
  }
  Bytes data;
  auto decoded = DecodeBase64Padded(dataText);
  if (decoded.ok()) {
    data = std::move(*decoded);
  } else if (chat) {
    data.assign(dataText.begin(), dataText.end());
  } else {
    return RiruVeruvCmdResult{Error::Text("Base64 Decode Error"), "false"};
  }
  // For the queued form, true means only that the record was queued; a later sending error is not
  // part of this answer.
  if (post) {
    (chat ? parent_->SendMsgQue() : parent_->SendTxQue()).Push(synth, std::nullopt, -1, std::nullopt, data, 0);
    return valueOf(true);
  }
  Error err = chat ? parent_->SendMessageThroughSA(synth, data) : parent_->PostDataToSA(synth, data);
  if (err) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_MINOR_ERROR, false,
                 chat ? "RiruVeruv: sendMsgSA : %s\n" : "RiruVeruv: PostDataToSA : %s\n", err.text());
    return RiruVeruvCmdResult{err, "false"};
  }
  return valueOf(true);
}

RiruVeruvCmdResult RiruVeruvRpc::rpcRecvRiruVeruv(const RiruVeruvCmd& cmd) {
  // `streamCommand` and `sendCommand` use `parent_` unchecked, so this test has to stay ahead of
  // the dispatch.
  if (parent_ == nullptr) return RiruVeruvCmdResult{Error::Text("RiruVeruv not ready"), {}};
  const std::string& c = cmd.Cmd;
  if (c == "GetNodeID") return valueOf(parent_->GetNodeIDHex());
  if (c == "GetNodeState") return valueOf(parent_->GetRiruVeruvNodeState());
  if (c == "GetConsoleLog" || c == "SynthGetLogs") {
    // A new Uid starts at 0, because the map creates its entry with that value.
    int64_t* idx = cmd.Uid.empty() ? &displayLogIndex_ : &logIndexMap_[cmd.Uid];
    return valueOf(util::mobileLog::GetLogLine(idx, 100));
  }
  if (c == "GetHostAccount") {
    auto h = parent_->GetHostAddress();
    // An empty result, with neither error nor value, tells the caller there is nothing to give
    // yet.
    if (!h) return {};
    return valueOf(h->EncodeToString());
  }
  if (c == "GetHostOpenAccount") return valueOf(parent_->IsAccountOpened());
  if (c == "GetNetworktime") return valueOf(parent_->GetNetworkTimeSeconds());
  if (c == "GetSecondRemaininglConfirm") return valueOf(parent_->GetChargingRemainConfirmTime());
  if (c == "SynthLastError") {
    Error e = parent_->GetSynthLastError();
    if (!e) return {};
    return valueOf(e.text());
  }
  if (c == "SynthGetGameData") return streamCommand(cmd, false);
  if (c == "SynthGetGameChat") return streamCommand(cmd, true);
  if (c == "SynthOpenAccount") {
    Error e = parent_->OpenHostAccount();
    if (e) return RiruVeruvCmdResult{e, {}};
    return valueOf(true);
  }
  if (c == "SynthSendGameData") return sendCommand(cmd, false, false);
  if (c == "SynthPostGameData") return sendCommand(cmd, false, true);
  if (c == "SynthSendGameChat") return sendCommand(cmd, true, false);
  if (c == "SynthPostGameChat") return sendCommand(cmd, true, true);
  return RiruVeruvCmdResult{Error::Text("RiruVeruv not found method"), {}};
}

}  // namespace qc::nodeext::riruveruv
