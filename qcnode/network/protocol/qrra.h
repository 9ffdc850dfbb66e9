// QRRA exchanges: query, reply, request, answer.
//
// The requester sends its query; every node that wants to serve replies
// with its validation public key; the requester takes the first N replies,
// signs each reply's bytes with its host validation secret key and sends the
// signature and its detail record to those repliers only; a selected
// replier checks the signature with the requester's key and only then runs
// its handler on the detail and answers.
//
// Every replier checks every signed request it answers, whatever its place
// among its peers. Where a handler relies on the key that the requester
// names in its query, it passes a RequesterCheck so that the key is first
// matched against the validation key of the requester's account.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "network/protocol/msg2account.h"
#include "types/core/codec.h"
#include "types/keys/validationkey.h"

namespace qc::network::protocol {

using types::ByteReader;
using types::VPublicKey;
using types::VSecretKey;
using types::VSign;
using types::Writer;

// The reply: the replier's validation public key.
struct msgVPKey final : IMarshal {
  VPublicKey vpKey{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};
inline constexpr size_t msgVPKeySize = types::VPublicKeySize;

// The request: the signature over the reply's bytes and the detail record.
struct msgVSign final : IMarshal {
  VSign sign{};
  Bytes detail;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};
inline constexpr size_t msgVSignMinSize = types::VSignSize + types::MinByteSliceSize;

// The handle over the query path.
struct keyFunc final : IResponse {
  ReplyKey key;
  SendQRAPtr dest;
  int64_t qid = 0;
  bool finalize = false;
  Error SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) override;
};
ResponsePtr GenerateKeySendResponseFunc(const ReplyKey& key, SendQRAPtr dest, int64_t qid, bool bFinalize);

// A handle that sends nothing.
struct dummyFunc final : IResponse {
  Error SendResponse(Error, const IMarshal*, FnRecvReply, FnExpireReply) override { return {}; }
};

using FnQRRAReturn = std::function<Error(ByteView data, WaitEvent wev)>;
using FnQRRAExpire = std::function<void(int step, int ansCount, int rqCount, WaitEvent wev)>;
using FnLongExpire = std::function<void(int64_t qid, int step, int ansCount, int rqCount, WaitEvent wev)>;

// The validation keys of accounts as the directory knows them.
class IValidationKeyDirectory {
 public:
  virtual ~IValidationKeyDirectory() = default;
  // None when the account or its key is unknown.
  virtual std::optional<VPublicKey> GetValidationKey(const Address& account) = 0;
};
// The account a requester claims to act for, with the directory to check
// its key against.
struct RequesterCheck {
  IValidationKeyDirectory* dir = nullptr;
  Address account{};
};
// Fails unless the directory names key as the account's validation key.
Error CheckRequesterKey(const RequesterCheck& check, const VPublicKey& key);

// The requester. msgd (none allowed) is written when the call is made; the
// records need not outlive the call.
Error SendQRRA_SelectFirstN(int selectCount, NetFacade* net, SendQRAPtr dest, const VSecretKey* hostVSkey, MsgType id,
                            const IMarshal* msga, const IMarshal* msgd, FnQRRAReturn onReturn, FnQRRAExpire onExpire);
Error subSendQRRA_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                               const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga, const IMarshal* msgd,
                               FnRecvReply onReturn, FnLongExpire onExpire);

using FnProceed = std::function<Error(ByteView detail, WaitEvent wev, const ResponsePtr& resp)>;

// The replier; called by the query handler of a node that wants to serve.
Error ReplyQRRA(NetFacade* net, SendQRAPtr dest, const VPublicKey& hostVpkey, const VPublicKey& callerVPkey,
                const ReplyKey& key, FnProceed proceed, const RequesterCheck* check = nullptr);
Error ReplyLongQRRA(int64_t qid, NetFacade* net, SendQRAPtr dest, const VPublicKey& hostVpkey,
                    const VPublicKey& callerVPkey, const ReplyKey& key, FnRecvReply proceed,
                    const RequesterCheck* check = nullptr);

// "invalid QRRA select sign" (code 78) with its reason.
Error InvalidSelectSignError(const VPublicKey& pk, const VSign& sig);

// Checks a validation signature; while TF_TNS_VSIGN_VERIFICATION is on, a
// node not selected for the signature's task among its peers skips the
// check and reports success. Repliers never rely on it (see above).
bool TnsVerifyByValidationKey(NetFacade* net, const VPublicKey& pk, ByteView message, const VSign& sig,
                              bool withExternal);

// True when data reads as a msgVPKey, or else as a msgVSign.
bool IsValidQRRAReplyMessage(ByteView data);

// The message data from offset on; empty when the offset lies outside it.
ByteView precheckData(const network::Message& m, int offset);

template <class T>
concept ProtoReadable = requires(T& v, ByteReader& r) {
  { v.Unmarshal(r) } -> std::same_as<Error>;
};

template <ProtoReadable Q, ProtoReadable A>
bool DefaultPrecheckLongQRRA(const network::Message& m, int offset, Q& qmsg, A& amsg) {
  const uint8_t p = m.GetProtocol();
  if (p == network::PROTOCOL_QUERY) {
    types::BytesReader r(precheckData(m, offset));
    return !qmsg.Unmarshal(r);
  }
  if (p == network::PROTOCOL_ANSWER) {
    types::BytesReader r(precheckData(m, offset));
    return !amsg.Unmarshal(r);
  }
  return true;
}

template <ProtoReadable Q, ProtoReadable A>
bool DefaultPrecheckQRRA(const network::Message& m, int offset, Q& qmsg, A& amsg) {
  if (m.GetProtocol() == network::PROTOCOL_RETURNQUERY) return IsValidQRRAReplyMessage(precheckData(m, offset));
  return DefaultPrecheckLongQRRA(m, offset, qmsg, amsg);
}

}  // namespace qc::network::protocol
