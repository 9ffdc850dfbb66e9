/*
 * Turns a message into the bytes of one connection and back, and holds the monitor report's codec
 * and the hash that identifies a relayed message. A message passes through MsgOut and then
 * EncryptMsg, which needs the finished header because it compresses and encrypts header and
 * content as one body. MsgIn takes the layers off in the opposite order, guided by the prefix
 * byte. No state is kept between calls; only the global switches for compression, encryption and
 * statistics are read.
 */
#include "network/peerxnet/msgx/msgx.h"

#include "network/netsub/prober/utils/utils.h"
#include "network/netsub/pxstat/pxstat.h"
#include "network/peerxnet/util/util.h"
#include "types/core/digest.h"
#include "util/clog/clog.h"

namespace qc::network::peerxnet::msgx {

namespace {

namespace pxlog = qc::network::netsub::prober::utils;
namespace datatrain = qc::network::netsub::datatrain;
namespace pxstat = qc::network::netsub::pxstat;

// EncryptMsg and MsgIn both ask this, so these four block commands are left out of the outgoing
// and incoming figures alike.
bool countedInStats(CMD_TYPE t) {
  return t != pxenv::CMD_BLOCK && t != pxenv::CMD_IMM_BLOCK && t != pxenv::CMD_FT_BLOCK && t != pxenv::CMD_FC_BLOCK;
}

}  // namespace

// The flag byte is the reader's only clue to which parts follow, so each condition here must match
// the one guarding its write below. With Sids set, Error 5 and nothing else, the flag is 1 + 8 = 9
// and neither CBIndex nor Relay takes up any bytes.
qc::Error Msg::marshalHeader(types::Writer& w) const {
  uint8_t flag = 0;
  if (Sids) flag |= mf_Sid;
  if (CBIndex != 0) flag |= mf_CBIndex;
  if (Relay) flag |= mf_Relay;
  if (Error != 0) flag |= mf_Error;
  // The type is written as qc::Error because the field Error hides the plain name inside Msg.
  if (qc::Error err = types::BinaryWrites(w, flag, Type, SenderID)) return err;
  if (Sids)
    if (qc::Error err = types::BinaryWrites(w, Sids->SenderSID, Sids->ReceiverSID)) return err;
  if (CBIndex != 0)
    if (qc::Error err = types::BinaryWrites(w, CBIndex)) return err;
  if (Relay)
    if (qc::Error err = types::BinaryWrites(w, Relay->DupHash, Relay->TargetID, Relay->TargetSID, Relay->SenderID,
                                            Relay->SenderSID, Relay->Ctr))
      return err;
  if (Error != 0)
    if (qc::Error err = types::BinaryWrites(w, Error)) return err;
  return {};
}

// The object is reset first, so one that is reused keeps no optional part or content from an
// earlier message. After a failed read it holds only what was read up to then.
qc::Error Msg::unmarshalHeader(types::ByteReader& r) {
  *this = Msg{};
  uint8_t flag = 0;
  if (qc::Error err = types::BinaryReads(r, flag, Type, SenderID)) return err;
  if (flag & mf_Sid) {
    Sids.emplace();
    if (qc::Error err = types::BinaryReads(r, Sids->SenderSID, Sids->ReceiverSID)) return err;
  }
  if (flag & mf_CBIndex)
    if (qc::Error err = types::BinaryReads(r, CBIndex)) return err;
  if (flag & mf_Relay) {
    Relay.emplace();
    if (qc::Error err = types::BinaryReads(r, Relay->DupHash, Relay->TargetID, Relay->TargetSID, Relay->SenderID,
                                           Relay->SenderSID, Relay->Ctr))
      return err;
  }
  if (flag & mf_Error)
    if (qc::Error err = types::BinaryReads(r, Error)) return err;
  return {};
}

Result<PreEncryptMsg> MsgOut(const Msg& m) {
  if (m.Type == 0) return pxenv::ErrUnknownMsgEvent;
  types::Buffer h(64 + m.SenderID.size());
  if (qc::Error err = m.marshalHeader(h)) {
    qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, 1, false, "MsgOut : %s\n", err);
    return err;
  }
  DataSlice content = m.Content;
  PreEncryptMsg pm;
  pm.Type = m.Type;
  pm.SenderID = m.SenderID;
  pm.Content = content.PushFront(h.View());
  return pm;
}

Result<DataSlice> EncryptMsg(const PreEncryptMsg& pm, const krypto::AesCipher* key) {
  DataSlice data = pm.Content;
  // Records what was really done, not what the switches say: with both switches on, a keyed
  // connection sends 3, while one without a key, or a CMD_FT_BLOCK, sends 2.
  uint8_t prefix = MSG_NON_PREFIX;
  // Compression has to come before encryption, since ciphertext hardly shrinks. The receiver
  // unpacks by the prefix alone, so the two ends may differ in this switch.
  if (pxenv::COMPRESS_MSG.load(std::memory_order_relaxed)) {
    auto z = util::DoZipDT(data, 1);
    if (!z) return pxenv::ErrZip;
    data = DataSlice::FromBytes(std::move(*z));
    prefix |= MSG_CMP_PREFIX;
  }
  if (pxenv::ENCRYPT_MSG.load(std::memory_order_relaxed) && pm.IsEncrypt() && key) {
    auto enc = krypto::AesEncryptDT(*key, data);
    if (!enc.ok()) {
      pxlog::PrintError("%.4x: MSGOUT - MSG_ENC_PREFIX err : %s\n", pm.SenderID, enc.error());
      return enc.error();
    }
    data = DataSlice::FromBytes(std::move(*enc));
    prefix |= MSG_ENC_PREFIX;
  }
  // The prefix goes on last and stays outside the encryption, because MsgIn must read it before it
  // can decrypt.
  DataSlice out = data.PushFront(types::ByteView(&prefix, 1));
  if (pxstat::INVESTIGATESTATMESSAGE.load(std::memory_order_relaxed) && countedInStats(pm.Type)) {
    pxstat::InvestigateStatMessage(netsub::nodeid::BinStrToNodeID(pm.SenderID).ToHex(), -2,
                                   static_cast<int32_t>(out.Len()), pxenv::String(pm.Type), pxstat::ST_OUTGOING);
  }
  return out;
}

Result<Msg> MsgIn(const datatrain::Chunk& ib, const krypto::AesCipher* key, const netsub::nodeid::NodeID& myid) {
  if (ib.empty()) return qc::Error::Text("error in null msg");
  const uint8_t prefix = ib.data()[0];
  datatrain::Chunk rest = ib.Sub(1, ib.size() - 1);
  if ((prefix & MSG_ENC_PREFIX) && key) {
    auto plain = krypto::AesDecrypt(rest.View(), *key);
    if (!plain.ok()) {
      pxlog::PrintError("%.4x: MSGIN - MSG_ENC_PREFIX err : %s\n", myid, plain.error());
      return plain.error();
    }
    rest = datatrain::Chunk(std::move(*plain));
  }
  if (prefix & MSG_CMP_PREFIX) {
    auto unz = util::DoUnzip(rest.View());
    if (!unz) {
      pxlog::PrintError("PXNet Decompress Error (%d)\n", prefix);
      return qc::Error::Text("error in unzip msg");
    }
    rest = datatrain::Chunk(std::move(*unz));
  }
  types::BytesReader r(rest.View());
  Msg m;
  // The header is parsed before the encryption rule below is applied, because the exception
  // depends on m.Type.
  if (qc::Error err = m.unmarshalHeader(r)) {
    // The std::min keeps the logged bytes within a body shorter than two bytes.
    pxlog::PrintError("PXNet Unmarshal Error %v prefix:%d len:%d %0.2x\n", err, prefix, ib.size(),
                      rest.View().subspan(0, std::min<size_t>(2, rest.size())));
    return err;
  }
  // Once a connection has its key, only encrypted bodies are taken (the
  // fast-track blocks, which this layer never encrypts, excepted).
  if (key && !(prefix & MSG_ENC_PREFIX) && pxenv::ENCRYPT_MSG.load(std::memory_order_relaxed) &&
      m.Type != pxenv::CMD_FT_BLOCK) {
    pxlog::PrintError("%.4x: MSGIN - unencrypted %d on an encrypted connection\n", myid, m.Type);
    return qc::Error::Text("unencrypted message on an encrypted connection");
  }
  // The offset is the number of header bytes consumed. When nothing follows them no chunk is
  // added, and DecodeContent treats such content as absent.
  const size_t off = r.Offset();
  if (off < rest.size()) m.Content.AppendChunk(rest.Sub(off, rest.size() - off));
  if (pxstat::INVESTIGATESTATMESSAGE.load(std::memory_order_relaxed) && countedInStats(m.Type)) {
    // ib.size() is the size on the wire, prefix included and before unpacking, which matches what
    // EncryptMsg counts.
    pxstat::InvestigateStatMessage(myid.ToHex(), -2, static_cast<int32_t>(ib.size()), pxenv::String(m.Type),
                                   pxstat::ST_INCOMING);
  }
  return m;
}

qc::Error WatchMsg::Write(types::Writer& w) const {
  std::vector<types::Bytes> parts;
  parts.reserve(2 + PeerID.size());
  // The shifts work on the unsigned value, so a negative number keeps its bit pattern: 258 becomes
  // 0, 0, 1, 2 and -2 becomes 255, 255, 255, 254.
  const auto u = static_cast<uint32_t>(Type);
  parts.push_back(types::Bytes{uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
  parts.emplace_back(SenderID.begin(), SenderID.end());
  for (const std::string& p : PeerID) parts.emplace_back(p.begin(), p.end());
  return types::BinaryWriteByteSliceSlice(w, parts);
}

// Both checks come before the first assignment, so a refused report leaves the object as it was.
// The first check also keeps parts.size() - 2 from wrapping; exactly two strings give an empty
// PeerID.
qc::Error WatchMsg::Read(types::ByteReader& r) {
  std::vector<types::Bytes> parts;
  if (qc::Error err = types::BinaryReadByteSliceSlice(r, parts)) return err;
  if (parts.size() < 2) return qc::Error::Text("watch report too short");
  if (parts[0].size() != 4) return qc::Error::Text("bad watch report number");
  const types::Bytes& n = parts[0];
  Type = static_cast<int32_t>((uint32_t(n[0]) << 24) | (uint32_t(n[1]) << 16) | (uint32_t(n[2]) << 8) | n[3]);
  SenderID.assign(parts[1].begin(), parts[1].end());
  PeerID.clear();
  PeerID.reserve(parts.size() - 2);
  for (size_t i = 2; i < parts.size(); ++i) PeerID.emplace_back(parts[i].begin(), parts[i].end());
  return {};
}

// SenderID, Sids, CBIndex and the Relay part with its hop counter stay out of the hash, so a copy
// that differs only in those gets the same value. The 34 bytes are the 32-byte destination id and
// the 2-byte type.
std::array<uint8_t, 16> CalculateRelayHashFromMsg(const Msg& m, const netsub::nodeid::NodeID& destid) {
  types::Buffer h(34);
  (void)types::BinaryWrites(h, destid, m.Type);
  DataSlice content = m.Content;
  const types::Digest d = content.PushFront(h.View()).Blake2bSum256();
  std::array<uint8_t, 16> out{};
  std::copy(d.begin(), d.begin() + 16, out.begin());
  return out;
}

}  // namespace qc::network::peerxnet::msgx
