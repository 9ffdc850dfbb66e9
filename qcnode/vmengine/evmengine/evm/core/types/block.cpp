/*
 * Converts headers, withdrawals and blocks to and from their RLP and JSON forms, and builds blocks
 * from parts. A block is normally made from a copied header and then given its body and
 * withdrawals by the With methods. Its hash and encoded size are computed on first use and cached,
 * so each method that changes the header or body of an existing block returns a new Block with
 * empty caches. Optional header fields need the most care, since RLP identifies a field by its
 * position and JSON by its key.
 */
#include "vmengine/evmengine/evm/core/types/block.h"

#include <functional>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/types/jsonutil.h"

namespace qc::vmengine::evmengine::evm::core::types {

namespace hexutil = common::hexutil;
using util::strfmt::Sprintf;

// Stores the number big-endian, filling from the last byte: 258 gives six zero bytes, then 1 and
// 2.
BlockNonce BlockNonce::EncodeNonce(uint64_t i) {
  BlockNonce n;
  for (int k = 7; k >= 0; --k, i >>= 8) n[k] = static_cast<uint8_t>(i);
  return n;
}
uint64_t BlockNonce::Uint64() const {
  uint64_t v = 0;
  // Reverses EncodeNonce: the bytes 1 and 2 at the end give (1 << 8) | 2 = 258.
  for (uint8_t b : *this) v = (v << 8) | b;
  return v;
}
std::string BlockNonce::MarshalText() const { return hexutil::Encode(*this); }
Error BlockNonce::UnmarshalText(std::string_view input) {
  return hexutil::UnmarshalFixedText("BlockNonce", input, *this);
}

namespace {
Error writeOptBig(rlp::EncoderBuffer& b, const OptBig& v) {
  // An absent number is written as the empty string, which is also how RLP writes zero, so the two
  // cannot be told apart after encoding.
  if (!v) {
    b.Write(rlp::EmptyString());
    return Error();
  }
  // RLP has no form for negative integers.
  if (common::math::Sign(*v) < 0) return rlp::ErrNegativeBigInt;
  b.WriteBigInt(*v);
  return Error();
}
}  // namespace

Error Header::EncodeRLP(rlp::Writer& w) const {
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(&w);
  size_t l = b.List();
  b.WriteBytes(ParentHash);
  b.WriteBytes(UncleHash);
  b.WriteBytes(Coinbase);
  b.WriteBytes(Root);
  b.WriteBytes(TxHash);
  b.WriteBytes(ReceiptHash);
  b.WriteBytes(Bloom);
  if (Error e = writeOptBig(b, Difficulty)) return e;
  if (Error e = writeOptBig(b, Number)) return e;
  b.WriteUint64(GasLimit);
  b.WriteUint64(GasUsed);
  b.WriteUint64(Time);
  b.WriteBytes(Extra);
  b.WriteBytes(MixDigest);
  b.WriteBytes(Nonce);
  // The trailing fields are known by position alone. When WithdrawalsHash is set and BaseFee is
  // not, an empty string must hold BaseFee's place, or the hash would be read as the base fee.
  // With neither set, the list ends at the nonce.
  if (BaseFee || WithdrawalsHash)
    if (Error e = writeOptBig(b, BaseFee)) return e;
  if (WithdrawalsHash) b.WriteBytes(*WithdrawalsHash);
  b.ListEnd(l);
  return b.Flush();
}

// An estimate of memory use, not the encoded length: the struct itself, the extra data and the
// whole bytes of the big numbers. Bit lengths of 20 and 24 add 44 / 8 = 5 bytes.
common::StorageSize Header::Size() const {
  size_t bits = (Difficulty ? common::math::BitLen(*Difficulty) : 0) + (Number ? common::math::BitLen(*Number) : 0) +
                (BaseFee ? common::math::BitLen(*BaseFee) : 0);
  return common::StorageSize{static_cast<double>(sizeof(Header) + Extra.size() + bits / 8)};
}

// Bounds the fields that have no fixed size; absent ones pass.
Error Header::SanityCheck() const {
  // The number must fit an unsigned 64-bit integer, which is why negative values are refused as
  // well.
  if (Number && (common::math::Sign(*Number) < 0 || common::math::BitLen(*Number) > 64))
    return Error::Text(Sprintf("too large block number: bitlen %d", common::math::BitLen(*Number)));
  if (Difficulty && common::math::BitLen(*Difficulty) > 80)
    return Error::Text(Sprintf("too large block difficulty: bitlen %d", common::math::BitLen(*Difficulty)));
  // The limit is 102400 bytes, and exactly that many still pass.
  if (Extra.size() > 100 * 1024) return Error::Text(Sprintf("too large block extradata: size %d", Extra.size()));
  if (BaseFee && common::math::BitLen(*BaseFee) > 256)
    return Error::Text(Sprintf("too large base fee: bitlen %d", common::math::BitLen(*BaseFee)));
  return Error();
}

bool Header::EmptyBody() const {
  // An absent withdrawals hash and the hash of an empty list both count as having no withdrawals.
  if (WithdrawalsHash && *WithdrawalsHash != EmptyRootHash) return false;
  return TxHash == EmptyRootHash && UncleHash == EmptyUncleHash;
}

// Besides copying, this turns an absent Difficulty or Number into zero, so both can be
// dereferenced in the copy. BaseFee and WithdrawalsHash stay absent if they were.
std::shared_ptr<Header> CopyHeader(const Header& h) {
  auto c = std::make_shared<Header>(h);
  c->Difficulty = h.Difficulty.value_or(BigInt(0));
  c->Number = h.Number.value_or(BigInt(0));
  return c;
}

Result<std::string> Header::MarshalJSON() const {
  JSONWriter o;
  o.Key("parentHash", ParentHash.Hex());
  o.Key("sha3Uncles", UncleHash.Hex());
  o.Key("miner", Coinbase.MarshalText());
  o.Key("stateRoot", Root.Hex());
  o.Key("transactionsRoot", TxHash.Hex());
  o.Key("receiptsRoot", ReceiptHash.Hex());
  o.Key("logsBloom", Bloom.MarshalText());
  o.Big("difficulty", Difficulty);
  o.Big("number", Number);
  o.Key("gasLimit", hexutil::EncodeUint64(GasLimit));
  o.Key("gasUsed", hexutil::EncodeUint64(GasUsed));
  o.Key("timestamp", hexutil::EncodeUint64(Time));
  o.Key("extraData", hexutil::Encode(Extra));
  o.Key("mixHash", MixDigest.Hex());
  o.Key("nonce", Nonce.MarshalText());
  o.Big("baseFeePerGas", BaseFee);
  // Raw takes finished JSON, so the hash brings its own quotes while null goes without.
  o.Raw("withdrawalsRoot", WithdrawalsHash ? "\"" + WithdrawalsHash->Hex() + "\"" : "null");
  // The hash is derived from the header and added for readers; UnmarshalJSON does not read it
  // back.
  o.Key("hash", GetHash().Hex());
  return o.Done();
}

namespace {
Error missingHeader(const char* k) { return Error::Text(Sprintf("missing required field '%s' for Header", k)); }

template <class T>
Error textField(const JSONReader& rd, const char* k, const char* typ, T& out) {
  const std::string raw = rd.raw(k);
  auto [text, err] = hexutil::JSONString(raw, typ);
  if (err) return err;
  return out.UnmarshalText(text);
}
}  // namespace

// Runs a table of steps in order and stops at the first error, so fields read before it keep their
// new values. A step with a key is required. A step with an empty key is optional and tests for
// its field itself, leaving the member unchanged when the field is missing.
Error Header::UnmarshalJSON(std::string_view input) {
  nlohmann::json j;
  if (Error e = ParseJSONObject(input, j)) return e;
  JSONReader rd(j);
  struct Req {
    const char* key;
    std::function<Error()> read;
  };
  // The key pointer is captured by value because the parameter k is gone by the time the step
  // runs. The reference out still refers to the header's member then.
  auto fixed = [&](const char* k, auto& out) { return [&, k] { return rd.Fixed(k, out); }; };
  std::vector<Req> steps = {
      {"parentHash", fixed("parentHash", ParentHash)},
      {"sha3Uncles", fixed("sha3Uncles", UncleHash)},
      {"", [&] { return rd.Has("miner") ? rd.Fixed("miner", Coinbase) : Error(); }},
      {"stateRoot", fixed("stateRoot", Root)},
      {"transactionsRoot", fixed("transactionsRoot", TxHash)},
      {"receiptsRoot", fixed("receiptsRoot", ReceiptHash)},
      {"logsBloom", [&] { return textField(rd, "logsBloom", "types.Bloom", Bloom); }},
      {"difficulty", [&] { return rd.Big("difficulty", Difficulty); }},
      {"number", [&] { return rd.Big("number", Number); }},
      {"gasLimit", [&] { return rd.Uint64("gasLimit", GasLimit); }},
      {"gasUsed", [&] { return rd.Uint64("gasUsed", GasUsed); }},
      {"timestamp", [&] { return rd.Uint64("timestamp", Time); }},
      {"extraData", [&] { return rd.Bytes("extraData", Extra); }},
      {"", [&] { return rd.Has("mixHash") ? rd.Fixed("mixHash", MixDigest) : Error(); }},
      {"", [&] { return rd.Has("nonce") ? textField(rd, "nonce", "types.BlockNonce", Nonce) : Error(); }},
      {"", [&] { return rd.Has("baseFeePerGas") ? rd.Big("baseFeePerGas", BaseFee) : Error(); }},
      {"", [&]() -> Error {
         if (!rd.Has("withdrawalsRoot")) return Error();
         // Decoding into a local leaves WithdrawalsHash as it was when the text is bad.
         Hash h;
         if (Error e = rd.Fixed("withdrawalsRoot", h)) return e;
         WithdrawalsHash = h;
         return Error();
       }},
  };
  for (const auto& s : steps) {
    if (*s.key && !rd.Has(s.key)) return missingHeader(s.key);
    if (Error e = s.read()) return e;
  }
  return Error();
}

// Withdrawals

Error Withdrawal::EncodeRLP(rlp::Writer& w) const {
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(&w);
  size_t l = b.List();
  b.WriteUint64(Index);
  b.WriteUint64(Validator);
  b.WriteBytes(Address_);
  b.WriteUint64(Amount);
  b.ListEnd(l);
  return b.Flush();
}

std::string Withdrawal::MarshalJSON() const {
  JSONWriter o;
  o.Key("index", hexutil::EncodeUint64(Index));
  o.Key("validatorIndex", hexutil::EncodeUint64(Validator));
  o.Key("address", Address_.MarshalText());
  o.Key("amount", hexutil::EncodeUint64(Amount));
  return o.Done();
}

// No field is required here: a missing one keeps the value the object already had.
Error Withdrawal::UnmarshalJSON(std::string_view input) {
  nlohmann::json j;
  if (Error e = ParseJSONObject(input, j)) return e;
  JSONReader rd(j);
  if (rd.Has("index"))
    if (Error e = rd.Uint64("index", Index)) return e;
  if (rd.Has("validatorIndex"))
    if (Error e = rd.Uint64("validatorIndex", Validator)) return e;
  if (rd.Has("address"))
    if (Error e = rd.Fixed("address", Address_)) return e;
  if (rd.Has("amount"))
    if (Error e = rd.Uint64("amount", Amount)) return e;
  return Error();
}

// Appends the encoding of entry i to w without a range check, so i must be below the list's size.
void Withdrawals::EncodeIndex(size_t i, Bytes& w) const { (void)rlp::AppendEncoded(w, *(*this)[i]); }

// Blocks

std::shared_ptr<Block> Block::NewBlockWithHeader(const Header& h) {
  auto b = std::make_shared<Block>();
  // The block gets its own header, so later changes to h cannot make its cached hash stale.
  b->header_ = CopyHeader(h);
  return b;
}

Error Block::EncodeRLP(rlp::Writer& w) const {
  extblock eb{header_, transactions_, uncles_, withdrawals_};
  return rlp::Encode(w, eb);
}

Error Block::DecodeRLP(rlp::Stream& s) {
  // The size has to be taken from the stream before Decode consumes the list.
  rlp::KindResult k = s.Kind();
  if (k.err) return k.err;
  extblock eb;
  if (Error e = s.Decode(&eb)) return e;
  // A block decoded without a header gets an empty one, as the other methods dereference header_
  // unchecked.
  header_ = eb.Header_ ? eb.Header_ : std::make_shared<Header>();
  uncles_ = std::move(eb.Uncles);
  transactions_ = std::move(eb.Txs);
  withdrawals_ = std::move(eb.Withdrawals_);
  // k.size covers the payload only, and ListSize adds the list prefix: 1000 bytes of payload make
  // 1003. This saves Size from encoding the block again.
  size_.store(std::make_shared<const uint64_t>(rlp::ListSize(k.size)));
  return Error();
}

Hash Block::GetHash() const {
  if (auto h = hash_.load()) return *h;
  Hash h = header_->GetHash();
  // Two threads may both get here and compute the hash; they store the same value, so either store
  // will do.
  hash_.store(std::make_shared<const Hash>(h));
  return h;
}

uint64_t Block::Size() const {
  if (auto s = size_.load()) return *s;
  // Encodes the block only to count the bytes, without keeping the output.
  rlp::CountingWriter c;
  (void)rlp::Encode(c, *this);
  size_.store(std::make_shared<const uint64_t>(c.n));
  return c.n;
}

// Searches in list order and returns null when no transaction has the hash.
TransactionPtr Block::Transaction(const Hash& hash) const {
  for (const auto& tx : transactions_)
    if (tx->GetHash() == hash) return tx;
  return nullptr;
}

// The new block shares the transaction and uncle objects but starts without a cached hash or size,
// which the other header would make wrong. Unlike CopyHeader, the plain copy keeps absent numbers
// absent.
std::shared_ptr<Block> Block::WithSeal(const Header& header) const {
  auto b = std::make_shared<Block>();
  b->header_ = std::make_shared<Header>(header);
  b->transactions_ = transactions_;
  b->uncles_ = uncles_;
  b->withdrawals_ = withdrawals_;
  return b;
}

// Withdrawals are not carried over from this block; the caller adds them with WithWithdrawals.
std::shared_ptr<Block> Block::WithBody(const Transactions& txs, const std::vector<std::shared_ptr<Header>>& uncles) const {
  auto b = std::make_shared<Block>();
  b->header_ = CopyHeader(*header_);
  b->transactions_ = txs;
  for (const auto& u : uncles) b->uncles_.push_back(CopyHeader(*u));
  return b;
}

// Changes this block in place, and an empty optional leaves its withdrawals as they are. Call it
// before Size, which caches its first result.
Block& Block::WithWithdrawals(const std::optional<Withdrawals>& w) {
  if (w) withdrawals_ = *w;
  return *this;
}

}  // namespace qc::vmengine::evmengine::evm::core::types
