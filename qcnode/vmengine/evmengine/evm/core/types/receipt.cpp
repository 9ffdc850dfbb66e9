/*
 * Builds and queries log blooms and converts logs and receipts to and from consensus RLP, storage
 * RLP and JSON. The consensus encoders share consensusForm, and the RLP decoders finish in
 * setStatus, so the status rules live in one pair of methods. The storage form drops what can be
 * worked out again: its decoder rebuilds the bloom, and DeriveFields fills in the transaction and
 * block fields. DeriveFields therefore has to run after the logs and cumulative gas are loaded.
 */
#include "vmengine/evmengine/evm/core/types/receipt.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/types/jsonutil.h"
#include "vmengine/evmengine/evm/core/types/signer.h"

namespace qc::vmengine::evmengine::evm::core::types {

namespace hexutil = common::hexutil;

// Bloom

BloomValues bloomValues(std::span<const uint8_t> data, uint8_t hashbuf[6]) {
  {
    // A pooled sponge may still hold earlier input, hence the Reset. The inner scope returns it to
    // the pool as soon as the six digest bytes are read; three byte pairs are enough for three
    // bits.
    PooledHasher h;
    h->st.Reset();
    (void)h->st.Write(data);
    h->st.Read({hashbuf, 6});
  }
  BloomValues r;
  auto bit = [&](int k, size_t& idx, uint8_t& mask) {
    // The low 11 bits of a big-endian pair pick one of 2048 bits: the upper eight give the byte,
    // the lower three the bit in it. The pair 12 34 gives 0x234 = 564, so v is 70 and the mask is
    // 1 << 4 = 0x10.
    unsigned v = ((static_cast<unsigned>(hashbuf[2 * k]) << 8 | hashbuf[2 * k + 1]) & 0x7FF) >> 3;
    // Bytes count from the end, so bit 0 lies in the last byte; a v of 70 in 256 bytes gives index
    // 185.
    idx = BloomByteLength - 1 - v;
    mask = static_cast<uint8_t>(1u << (hashbuf[2 * k + 1] & 7));
  };
  bit(0, r.i1, r.v1);
  bit(1, r.i2, r.v2);
  bit(2, r.i3, r.v3);
  return r;
}

Error Bloom::SetBytes(std::span<const uint8_t> d) {
  if (d.size() > BloomByteLength)
    return Error::Text(util::strfmt::Sprintf("bloom bytes too big %d %d", BloomByteLength, d.size()));
  // Shorter input is aligned to the end, like a big-endian number; the bytes in front of it are
  // not written.
  std::copy(d.begin(), d.end(), begin() + (BloomByteLength - d.size()));
  return Error();
}

// buf is scratch space that a caller can reuse for many values; it is overwritten by each call.
void Bloom::add(std::span<const uint8_t> d, uint8_t buf[6]) {
  BloomValues v = bloomValues(d, buf);
  (*this)[v.i1] |= v.v1;
  (*this)[v.i2] |= v.v2;
  (*this)[v.i3] |= v.v3;
}

void Bloom::Add(std::span<const uint8_t> d) {
  uint8_t buf[6];
  add(d, buf);
}

// False means that the value was never added. True may also come from bits that other values set,
// so a hit has to be confirmed against the logs.
bool Bloom::Test(std::span<const uint8_t> topic) const {
  uint8_t buf[6];
  BloomValues v = bloomValues(topic, buf);
  return ((*this)[v.i1] & v.v1) == v.v1 && ((*this)[v.i2] & v.v2) == v.v2 && ((*this)[v.i3] & v.v3) == v.v3;
}

std::string Bloom::MarshalText() const { return hexutil::Encode(*this); }
Error Bloom::UnmarshalText(std::string_view input) { return hexutil::UnmarshalFixedText("Bloom", input, *this); }

namespace {

// Adds a log's address and topics; a value that the log before (`prev`)
// added in the same place is not hashed again, since adding a value twice
// changes nothing (a contract's logs one after the other share their
// address and mostly their first topic).
void bloomAddLog(types::Bloom& bin, const Log& l, const Log* prev, uint8_t buf[6]) {
  // Skipping is right only if prev has already gone into this same bin, so callers must pass the
  // log they added just before, or null for the first one.
  if (!prev || prev->Address_ != l.Address_) bin.add(l.Address_, buf);
  for (size_t i = 0; i < l.Topics.size(); ++i)
    if (!prev || i >= prev->Topics.size() || prev->Topics[i] != l.Topics[i]) bin.add(l.Topics[i], buf);
}

}  // namespace

types::Bloom CreateBloom(const std::vector<std::shared_ptr<Receipt>>& receipts) {
  types::Bloom bin{};
  uint8_t buf[6];
  const Log* prev = nullptr;
  for (const auto& r : receipts)
    for (const auto& l : r->Logs) {
      bloomAddLog(bin, *l, prev, buf);
      // Carries over from one receipt to the next, which is valid because one bloom collects them
      // all. The raw pointer stays valid as the receipts keep their logs alive.
      prev = l.get();
    }
  return bin;
}

Bytes LogsBloom(const std::vector<std::shared_ptr<Log>>& logs) {
  types::Bloom bin{};
  uint8_t buf[6];
  const Log* prev = nullptr;
  for (const auto& l : logs) {
    bloomAddLog(bin, *l, prev, buf);
    prev = l.get();
  }
  return bin.GetBytes();
}

bool BloomLookup(const types::Bloom& bin, std::span<const uint8_t> topic) { return bin.Test(topic); }

// Log

Error Log::EncodeRLP(rlp::Writer& w) const {
  // Encodes address, topics and data only. The block and transaction fields are not part of the
  // record and have to be derived after decoding.
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(&w);
  size_t l = b.List();
  b.WriteBytes(Address_);
  size_t t = b.List();
  for (const auto& h : Topics) b.WriteBytes(h);
  b.ListEnd(t);
  b.WriteBytes(Data);
  b.ListEnd(l);
  return b.Flush();
}

// Decodes into a temporary first, so on an error the log is unchanged. The derived fields are left
// as they were.
Error Log::DecodeRLP(rlp::Stream& s) {
  rlpLog dec;
  if (Error e = s.Decode(&dec)) return e;
  Address_ = dec.Address_;
  Topics = std::move(dec.Topics);
  Data = std::move(dec.Data);
  return Error();
}

std::string Log::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

// Appends to out without clearing it, so a receipt can write its logs into one string. The values
// are hex text and need no escaping. Each literal closes the quote of the value before it, so the
// pieces must keep their order.
void Log::AppendJSON(std::string& out) const {
  out += "{\"address\":\"";
  out += Address_.MarshalText();
  out += "\",\"topics\":[";
  for (size_t i = 0; i < Topics.size(); ++i) {
    out += i ? ",\"" : "\"";
    out += Topics[i].Hex();
    out += '"';
  }
  out += "],\"data\":\"";
  out += hexutil::Encode(Data);
  out += "\",\"blockNumber\":\"";
  out += hexutil::EncodeUint64(BlockNumber);
  out += "\",\"transactionHash\":\"";
  out += TxHash.Hex();
  out += "\",\"transactionIndex\":\"";
  out += hexutil::EncodeUint64(TxIndex);
  out += "\",\"blockHash\":\"";
  out += BlockHash.Hex();
  out += "\",\"logIndex\":\"";
  out += hexutil::EncodeUint64(Index);
  out += Removed ? "\",\"removed\":true}" : "\",\"removed\":false}";
}

namespace {
// Collects into a local list, so one bad entry leaves out untouched.
Error readHashes(const nlohmann::json& j, std::vector<Hash>& out) {
  if (!j.is_array()) return hexutil::JSONTypeError(j.type_name(), "[]common.Hash");
  std::vector<Hash> v;
  for (const auto& e : j) {
    Hash h;
    if (Error err = h.UnmarshalJSON(e.dump())) return err;
    v.push_back(h);
  }
  out = std::move(v);
  return Error();
}
Error missing(const char* key, const char* rec) {
  return Error::Text(util::strfmt::Sprintf("missing required field '%s' for %s", key, rec));
}
}  // namespace

// Address, topics, data and transactionHash are required, and null counts as missing. Other absent
// keys leave their field as it was. Fields are set one by one, so an error can leave the log
// partly filled.
Error Log::UnmarshalJSON(std::string_view input) {
  nlohmann::json j;
  if (Error e = ParseJSONObject(input, j)) return e;
  JSONReader rd(j);
  if (!rd.Has("address")) return missing("address", "Log");
  if (Error e = rd.Fixed("address", Address_)) return e;
  if (!rd.Has("topics")) return missing("topics", "Log");
  if (Error e = readHashes(j["topics"], Topics)) return e;
  if (!rd.Has("data")) return missing("data", "Log");
  if (Error e = rd.Bytes("data", Data)) return e;
  if (rd.Has("blockNumber"))
    if (Error e = rd.Uint64("blockNumber", BlockNumber)) return e;
  if (!rd.Has("transactionHash")) return missing("transactionHash", "Log");
  if (Error e = rd.Fixed("transactionHash", TxHash)) return e;
  if (rd.Has("transactionIndex"))
    if (Error e = rd.Uint64("transactionIndex", TxIndex)) return e;
  if (rd.Has("blockHash"))
    if (Error e = rd.Fixed("blockHash", BlockHash)) return e;
  if (rd.Has("logIndex"))
    if (Error e = rd.Uint64("logIndex", Index)) return e;
  if (rd.Has("removed")) {
    if (!j["removed"].is_boolean()) return hexutil::JSONTypeError(j["removed"].type_name(), "bool");
    Removed = j["removed"].get<bool>();
  }
  return Error();
}

// Receipt

Bytes Receipt::statusEncoding() const {
  // A post-state root takes precedence over Status. Otherwise failure is the empty string, and any
  // other status is the single byte 01.
  if (!PostState.empty()) return PostState;
  if (Status == ReceiptStatusFailed) return {};
  return {0x01};
}

// Reverses statusEncoding by length and content: 01 is success, empty is failure, 32 bytes are a
// root, and anything else, such as a single 00, is an error. A root leaves Status alone, and a
// status leaves PostState alone.
Error Receipt::setStatus(const Bytes& s) {
  if (s.size() == 1 && s[0] == 0x01) {
    Status = ReceiptStatusSuccessful;
  } else if (s.empty()) {
    Status = ReceiptStatusFailed;
  } else if (s.size() == 32) {
    PostState = s;
  } else {
    return Error::Text(util::strfmt::Sprintf("invalid receipt status %x", s));
  }
  return Error();
}

namespace {
receiptRLP consensusForm(const Receipt& r) {
  receiptRLP d;
  d.PostStateOrStatus = r.statusEncoding();
  d.CumulativeGasUsed = r.CumulativeGasUsed;
  d.Bloom = r.Bloom;
  d.Logs = r.Logs;
  return d;
}
}  // namespace

// Appends the type byte and then the list, with no outer string header.
void Receipt::encodeTyped(const receiptRLP& data, Bytes& w) const {
  w.push_back(Type);
  (void)rlp::AppendEncoded(w, data);
}

Error Receipt::EncodeRLP(rlp::Writer& w) const {
  receiptRLP data = consensusForm(*this);
  if (Type == LegacyTxType) return rlp::Encode(w, data);
  // A typed receipt is wrapped as one RLP byte string, so that inside a list DecodeRLP can tell it
  // from a legacy receipt by its kind. MarshalBinary returns the same content without that
  // wrapper.
  PooledBuffer buf;
  encodeTyped(data, *buf);
  return rlp::Encode(w, *buf);
}

Result<Bytes> Receipt::MarshalBinary() const {
  receiptRLP data = consensusForm(*this);
  Bytes out;
  if (Type == LegacyTxType) {
    if (Error e = rlp::AppendEncoded(out, data)) return e;
    return out;
  }
  encodeTyped(data, out);
  return out;
}

Error Receipt::decodeTyped(std::span<const uint8_t> b) {
  // Needs the type byte and at least one byte of payload.
  if (b.size() <= 1) return Error::Text("typed receipt too short");
  if (b[0] != AccessListTxType && b[0] != DynamicFeeTxType) return ErrTxTypeNotSupported;
  receiptRLP data;
  if (Error e = rlp::DecodeBytes(b.subspan(1), &data)) return e;
  // Fields are set only once the payload has decoded. The status comes last and can still fail,
  // with the other fields already replaced.
  Type = b[0];
  CumulativeGasUsed = data.CumulativeGasUsed;
  Bloom = data.Bloom;
  Logs = std::move(data.Logs);
  return setStatus(data.PostStateOrStatus);
}

Error Receipt::DecodeRLP(rlp::Stream& s) {
  rlp::KindResult k = s.Kind();
  if (k.err) return k.err;
  // A list is a legacy receipt; otherwise the item is read as a byte string that holds a typed
  // one.
  if (k.kind == rlp::Kind::List) {
    receiptRLP dec;
    if (Error e = s.Decode(&dec)) return e;
    Type = LegacyTxType;
    CumulativeGasUsed = dec.CumulativeGasUsed;
    Bloom = dec.Bloom;
    Logs = std::move(dec.Logs);
    return setStatus(dec.PostStateOrStatus);
  }
  auto b = s.Bytes();
  if (!b.ok()) return b.error();
  return decodeTyped(*b);
}

Error Receipt::UnmarshalBinary(std::span<const uint8_t> b) {
  // An RLP list starts at 0xc0 or above, while the supported type bytes are below 0x80, so the
  // first byte decides. Empty input falls through to decodeTyped and is refused there as too
  // short.
  if (!b.empty() && b[0] > 0x7f) {
    receiptRLP data;
    if (Error e = rlp::DecodeBytes(b, &data)) return e;
    Type = LegacyTxType;
    CumulativeGasUsed = data.CumulativeGasUsed;
    Bloom = data.Bloom;
    Logs = std::move(data.Logs);
    return setStatus(data.PostStateOrStatus);
  }
  return decodeTyped(b);
}

// Estimates memory, not encoded length: the fixed struct sizes plus the post state, topics and log
// data.
common::StorageSize Receipt::Size() const {
  double size = static_cast<double>(sizeof(Receipt)) + static_cast<double>(PostState.size());
  for (const auto& l : Logs)
    size += static_cast<double>(sizeof(Log) + l->Topics.size() * common::HashLength + l->Data.size());
  return common::StorageSize{size};
}

std::string Receipt::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

void Receipt::AppendJSON(std::string& out) const {
  out += '{';
  // A legacy receipt has no type key, and reading such JSON leaves Type as it was.
  if (Type != 0) {
    out += "\"type\":\"";
    out += hexutil::EncodeUint64(Type);
    out += "\",";
  }
  out += "\"root\":\"";
  out += hexutil::Encode(PostState);
  out += "\",\"status\":\"";
  out += hexutil::EncodeUint64(Status);
  out += "\",\"cumulativeGasUsed\":\"";
  out += hexutil::EncodeUint64(CumulativeGasUsed);
  out += "\",\"logsBloom\":\"";
  out += Bloom.MarshalText();
  out += "\",\"logs\":";
  // Keeps a missing log list (null) apart from an empty one ([]).
  if (!logsPresent) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < Logs.size(); ++i) {
      if (i) out += ',';
      Logs[i]->AppendJSON(out);
    }
    out += ']';
  }
  out += ",\"transactionHash\":\"";
  out += TxHash.Hex();
  out += "\",\"contractAddress\":\"";
  out += ContractAddress.MarshalText();
  out += "\",\"gasUsed\":\"";
  out += hexutil::EncodeUint64(GasUsed);
  out += "\",\"blockHash\":\"";
  out += BlockHash.Hex();
  // This piece closes the quote of blockHash and leaves its own open, just as the text before it
  // did, so the JSON stays well formed with or without it.
  if (BlockNumber) {
    out += "\",\"blockNumber\":\"";
    out += hexutil::EncodeBig(*BlockNumber);
  }
  out += "\",\"transactionIndex\":\"";
  out += hexutil::EncodeUint64(TransactionIndex);
  out += "\"}";
}

Error Receipt::UnmarshalJSON(std::string_view input) {
  nlohmann::json j;
  if (Error e = ParseJSONObject(input, j)) return e;
  JSONReader rd(j);
  if (rd.Has("type")) {
    uint64_t t;
    if (Error e = rd.Uint64("type", t)) return e;
    Type = static_cast<uint8_t>(t);
  }
  if (rd.Has("root"))
    if (Error e = rd.Bytes("root", PostState)) return e;
  if (rd.Has("status"))
    if (Error e = rd.Uint64("status", Status)) return e;
  if (!rd.Has("cumulativeGasUsed")) return missing("cumulativeGasUsed", "Receipt");
  if (Error e = rd.Uint64("cumulativeGasUsed", CumulativeGasUsed)) return e;
  if (!rd.Has("logsBloom")) return missing("logsBloom", "Receipt");
  {
    // The bloom parses bare text, so the JSON quotes have to be taken off first.
    const std::string raw = rd.raw("logsBloom");
    auto [text, err] = hexutil::JSONString(raw, "types.Bloom");
    if (err) return err;
    if (Error e = Bloom.UnmarshalText(text)) return e;
  }
  if (!rd.Has("logs")) return missing("logs", "Receipt");
  if (!j["logs"].is_array()) return hexutil::JSONTypeError(j["logs"].type_name(), "[]*types.Log");
  {
    // Logs is replaced only after each entry has parsed; logsPresent then makes even an empty
    // array print as [] again.
    std::vector<std::shared_ptr<Log>> logs;
    for (const auto& e : j["logs"]) {
      auto l = std::make_shared<Log>();
      if (Error err = l->UnmarshalJSON(e.dump())) return err;
      logs.push_back(std::move(l));
    }
    Logs = std::move(logs);
    logsPresent = true;
  }
  if (!rd.Has("transactionHash")) return missing("transactionHash", "Receipt");
  if (Error e = rd.Fixed("transactionHash", TxHash)) return e;
  if (rd.Has("contractAddress"))
    if (Error e = rd.Fixed("contractAddress", ContractAddress)) return e;
  if (!rd.Has("gasUsed")) return missing("gasUsed", "Receipt");
  if (Error e = rd.Uint64("gasUsed", GasUsed)) return e;
  if (rd.Has("blockHash"))
    if (Error e = rd.Fixed("blockHash", BlockHash)) return e;
  if (rd.Has("blockNumber"))
    if (Error e = rd.Big("blockNumber", BlockNumber)) return e;
  if (rd.Has("transactionIndex"))
    if (Error e = rd.Uint64("transactionIndex", TransactionIndex)) return e;
  return Error();
}

// Writes status, cumulative gas and logs, without type or bloom, so these bytes are not the
// consensus form and must not be hashed as such.
Error ReceiptForStorage::EncodeRLP(rlp::Writer& w) const {
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(&w);
  size_t l = b.List();
  b.WriteBytes(statusEncoding());
  b.WriteUint64(CumulativeGasUsed);
  size_t ll = b.List();
  // Each log encodes into the buffer of b and not into w, so its bytes land inside the open list
  // and ListEnd counts them.
  for (const auto& lg : Logs)
    if (Error e = lg->EncodeRLP(*b.buffer())) return e;
  b.ListEnd(ll);
  b.ListEnd(l);
  return b.Flush();
}

Error ReceiptForStorage::DecodeRLP(rlp::Stream& s) {
  storedReceiptRLP stored;
  if (Error e = s.Decode(&stored)) return e;
  if (Error e = setStatus(stored.PostStateOrStatus)) return e;
  CumulativeGasUsed = stored.CumulativeGasUsed;
  Logs = std::move(stored.Logs);
  // Must follow the assignment of Logs, from which the bloom is computed. CreateBloom takes shared
  // receipts, so a temporary copy is passed.
  Bloom = CreateBloom({std::make_shared<Receipt>(static_cast<const Receipt&>(*this))});
  return Error();
}

// Appends the same bytes as MarshalBinary, without the string wrapper. A type outside the three
// cases appends nothing, and i must be in range.
void Receipts::EncodeIndex(size_t i, Bytes& w) const {
  const Receipt& r = *(*this)[i];
  receiptRLP data = consensusForm(r);
  switch (r.Type) {
    case LegacyTxType:
      (void)rlp::AppendEncoded(w, data);
      break;
    case AccessListTxType:
    case DynamicFeeTxType:
      r.encodeTyped(data, w);
      break;
    default:
      break;
  }
}

// Receipts and transactions must match one to one and in order; differing counts are refused
// before any receipt is changed. If a sender cannot be recovered, the receipts handled so far keep
// their new values.
Error Receipts::DeriveFields(const params::ChainConfig& config, const Hash& hash, uint64_t number,
                             const Transactions& txs) {
  auto signer = MakeSigner(config, common::math::BigFromU64(number));
  if (size() != txs.size()) return Error::Text("transaction and receipt count mismatch");
  // Runs on through the whole block: if the first receipt has two logs and the second three, they
  // get 0 and 1, then 2, 3 and 4.
  uint64_t logIndex = 0;
  for (size_t i = 0; i < size(); ++i) {
    Receipt& r = *(*this)[i];
    const Transaction& tx = *txs[i];
    r.Type = tx.Type();
    r.TxHash = tx.GetHash();
    r.BlockHash = hash;
    r.BlockNumber = common::math::BigFromU64(number);
    r.TransactionIndex = i;
    if (!tx.To()) {
      // A contract creation: the sender must be known to name the contract.
      auto from = Sender(signer, tx);
      if (!from.ok()) return from.error();
      r.ContractAddress = crypto::CreateAddress(*from, tx.Nonce());
    }
    // CumulativeGasUsed is a running total, so the share of one transaction is the difference to
    // the receipt before: totals of 21000 and 71000 give 21000 and 50000. The totals must not
    // decrease, or the unsigned subtraction wraps.
    r.GasUsed = i == 0 ? r.CumulativeGasUsed : r.CumulativeGasUsed - (*this)[i - 1]->CumulativeGasUsed;
    for (auto& l : r.Logs) {
      l->BlockNumber = number;
      l->BlockHash = hash;
      l->TxHash = r.TxHash;
      l->TxIndex = i;
      l->Index = logIndex++;
    }
  }
  return Error();
}

}  // namespace qc::vmengine::evmengine::evm::core::types
