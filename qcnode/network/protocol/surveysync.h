// Survey sync: ask the peers of the local shard (or of every shard) for
// their state under one message id, collect one answer per peer, and when
// the survey's wait ends pick the best answer (under a comparison) or the
// most frequent one. The same context answers the id for other nodes from
// its owner's state.
//
// The context's state lives in a shared core that the facade's callbacks
// hold weakly: a survey whose context is gone ends without effect.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "network/protocol/msg2account.h"
#include "types/core/codec.h"
#include "types/core/digest.h"

namespace qc::network::protocol {

using types::Digest;
using types::LocalTime;
using types::TimeDuration;

using FnCompareSyncData = std::function<int(const Digest& a, const Digest& b, ByteView dataA, ByteView dataB)>;
// The owner's state for a request argument; no data (none) declines.
using FnGetSyncData = std::function<std::tuple<Digest, std::optional<Bytes>, Error>(ByteView arg)>;
using FnSyncDone =
    std::function<bool(const PeerRef& peer, const Digest& state, ByteView data, LocalTime receivedTime, LocalTime now)>;
using FnSyncExpire = std::function<bool()>;

// The facade as a survey sees it.
class INetFacadeSV {
 public:
  virtual ~INetFacadeSV() = default;
  virtual LocalTime GetLocalTime() = 0;
  virtual Error SendAnswer(const ReplyKey& key, const IMarshal* msg) = 0;
  virtual Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) = 0;
  virtual Error SendQueryToWorld(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) = 0;
  virtual void SetPeerSurveyHandler(MsgType id, TimeDuration expireDuration, network::SuspendType suspendable,
                                    network::FnOnQuery handler) = 0;
  virtual Error SkipReply(const ReplyKey& key, Error err) = 0;
};

// INetFacadeSV over a NetFacade.
struct NetFacadeSV final : INetFacadeSV {
  NetFacade* net;
  explicit NetFacadeSV(NetFacade* n) : net(n) {}
  LocalTime GetLocalTime() override { return net->GetLocalTime(); }
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override { return net->SendAnswer(key, msg); }
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    return net->SendQuery(id, msg, std::move(r), std::move(e));
  }
  Error SendQueryToWorld(MsgType id, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    return net->SendQueryToWorld(id, msg, std::move(r), std::move(e));
  }
  void SetPeerSurveyHandler(MsgType id, TimeDuration d, network::SuspendType s, network::FnOnQuery h) override {
    net->SetPeerSurveyHandler(id, d, s, std::move(h));
  }
  Error SkipReply(const ReplyKey& key, Error err) override { return net->SkipReply(key, std::move(err)); }
};

struct msgRequestSurveySync final : IMarshal {
  Bytes arg;
  Error Marshal(types::Writer& w) const override { return types::BinaryWriteByteSlice(w, arg); }
  Error Unmarshal(types::ByteReader& r) { return types::BinaryReadByteSlice(r, arg); }
};
inline constexpr size_t msgRequestSurveySyncMinSize = types::MinByteSliceSize;

struct msgReplySurveySync final : IMarshal {
  Digest state{};
  Bytes data;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};
inline constexpr size_t msgReplySurveySyncMinSize = 32 + types::MinByteSliceSize;

struct peerState {
  LocalTime receivedTime = 0;
  msgReplySurveySync msg;
};
using PeerStates = std::unordered_map<PeerRef, std::shared_ptr<peerState>>;

// Byte by byte from byte 0, unsigned; the data blocks are not looked at.
int defCompState(const Digest& a, const Digest& b, ByteView dataA, ByteView dataB);
// The answer no other compares below (none for an empty map).
std::optional<std::pair<PeerRef, std::shared_ptr<peerState>>> selectBestSyncState(const PeerStates& ps,
                                                                                  const FnCompareSyncData& comp);
// The answer of the most frequent digest; ties go to comp, then the
// smallest digest.
std::optional<std::pair<PeerRef, std::shared_ptr<peerState>>> getMostFrequentSyncState(const PeerStates& ps,
                                                                                       const FnCompareSyncData& comp);

inline constexpr int64_t SURVEY_SYNC_EXPIRE = 10'000'000'000;

class SurveySyncContext {
 public:
  SurveySyncContext() : core_(std::make_shared<core>()) {}
  SurveySyncContext(const SurveySyncContext&) = delete;
  SurveySyncContext& operator=(const SurveySyncContext&) = delete;

  void InitSurveySync(std::shared_ptr<INetFacadeSV> net, MsgType msgId, bool toAllPeer, bool selectMostFrequentData,
                      FnCompareSyncData comp, FnGetSyncData getSyncData);
  void SetTag(int64_t tag) { core_->tag = tag; }
  Error RequestSurveySync(ByteView arg, FnSyncDone onSyncDone, FnSyncExpire onSyncExpire);
  Error EnumStates(const FnSyncDone& cb);
  bool Done() const { return core_->done; }
  size_t StateCount() const { return core_->peerStates.size(); }

 private:
  struct core {
    std::shared_ptr<INetFacadeSV> net;
    MsgType msgId = 0;
    PeerStates peerStates;
    bool toAllPeer = false;
    bool selectMFD = false;
    FnCompareSyncData comp;
    FnGetSyncData getSyncData;
    bool done = false;
    std::shared_ptr<bool> current;  // the end flag of the latest survey
    int64_t tag = 0;
    bool checkSynchronizeState(size_t required, const FnSyncDone& onSyncDone);
    Error onReceiveRequestSurveySync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  };
  std::shared_ptr<core> core_;
};

}  // namespace qc::network::protocol
