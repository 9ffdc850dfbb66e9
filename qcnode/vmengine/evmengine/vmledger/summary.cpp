/*
 * Turns an account summary into bytes and back, hashes those bytes and looks up token amounts.
 * Write and Read go through the fields in the same order, so a change to one has to be made in the
 * other. Read records the matching Tx and TxLink once it has hashed them, and Write uses that
 * record to skip a second hashing. CalculateHash goes through Write, so a summary that Write
 * refuses hashes to the blank digest.
 */
#include "vmengine/evmengine/vmledger/summary.h"

#include "util/cerrors/cerrors.h"

namespace qc::vmengine::evmengine::vmledger {

// Smallest written token pair: 24 id bytes and a currency of at least 2 bytes.
inline constexpr uint64_t summaryTokenPairMinSize = 26;

Error VmSummaryInfo::Write(Writer& w) const {
  if (!Tx) return ErrSummaryWithoutTx;
  // Compares the pointer, not the record's contents: another Tx object or a changed TxLink brings
  // the hash check back.
  const bool checked = CheckedTx == Tx && CheckedTxLink == TxLink;
  if (TxLink == types::BlankDigest || (!checked && vmtypes::CalculateVmTxLinkHash(Tx) != TxLink))
    return ErrSummaryTxLinkMismatch;
  // The count is written in two bytes, so 65535 pairs still fit; the test comes before the first
  // byte is written.
  if (TokenBalances.size() > 0xFFFF) return Error::Text("too many token balances");
  const uint8_t flag = TokenBalances.empty() ? 0 : 1;
  if (Error err = types::BinaryWrites(w, flag, Round, Height, TxLink, Balance, SysType, BakedCode, VMStateHash, SetRound,
                                      PrevHash))
    return err;
  if (Error err = vmtypes::WriteVmTx(*Tx, w)) return err;
  if (!flag) return {};
  if (Error err = types::BinaryWrites(w, static_cast<uint16_t>(TokenBalances.size()))) return err;
  for (const auto& p : TokenBalances)
    if (Error err = types::BinaryWrites(w, p.TokenID, p.TokenValue)) return err;
  return {};
}

Error VmSummaryInfo::Read(ByteReader& r) {
  uint8_t flag = 0;
  if (Error err = types::BinaryReads(r, flag, Round, Height, TxLink, Balance, SysType, BakedCode, VMStateHash, SetRound,
                                     PrevHash))
    return err;
  Tx.reset();
  // A blank TxLink means no transaction bytes follow; Tx stays empty, and Write would refuse such
  // a summary.
  if (TxLink != types::BlankDigest) {
    auto [tx, err] = vmtypes::ReadVmTx(r);
    if (err) return err;
    if (vmtypes::CalculateVmTxLinkHash(tx) != TxLink) return ErrSummaryTxLinkMismatch;
    Tx = std::move(tx);
    MarkTxLinkChecked();
  }
  TokenBalances.clear();
  if ((flag & 1) == 0) return {};
  uint16_t count = 0;
  if (Error err = types::BinaryReads(r, count)) return err;
  // Checked before the list is allocated: at 26 bytes or more a pair, a count of 100 needs at
  // least 2600 bytes.
  if (Error err = types::CheckListCount(r, count, summaryTokenPairMinSize)) return err;
  // Filled apart from the member, so a pair that fails to read leaves TokenBalances empty, not
  // half filled.
  types::TokenValues list(count);
  for (auto& p : list)
    if (Error err = types::BinaryReads(r, p.TokenID, p.TokenValue)) return err;
  TokenBalances = std::move(list);
  return {};
}

Digest VmSummaryInfo::CalculateHash() const {
  types::Buffer buf(512);
  if (Write(buf)) return types::BlankDigest;
  return types::GetDigest(buf.View());
}

Currency VmSummaryInfo::GetTokenBalance(const types::TokenID& tokenID) const {
  for (const auto& p : TokenBalances)
    if (p.TokenID == tokenID) return p.TokenValue;
  return Currency();
}

}  // namespace qc::vmengine::evmengine::vmledger
