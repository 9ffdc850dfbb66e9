// Text forms of transactions and the account, list and cache dumps of the
// shard ledger (see ledgerdump.h).
#include "ledger/debug/ledgerdump.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/store/storageset.h"
#include "ledger/store/debuglog.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"
#include "util/strfmt/debugtext.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::debug {

using account::Account;
using account::AccountPtr;
using account::userAccountCache;
using store::AccountsStorage;
using store::DebugLog;

namespace {

using util::strfmt::Sprintf;
namespace tt = types;

namespace sf = util::strfmt;

// The first two bytes of a value as four lower-case hex digits (fewer when
// it is shorter).
std::string dmpHex2(types::ByteView b) { return sf::HexPrefix(b, 2); }
// For types that offer data() and size(), such as addresses, digests and asset ids. The ByteView
// built here fits the plain overload above, which is preferred over the template, so the call does
// not come back to itself.
template <class T>
std::string dmpHex2(const T& v) {
  return dmpHex2(types::ByteView(v.data(), v.size()));
}
// A value passed by reference: "&" in front of its four digits.
template <class T>
std::string dmpRef2(const T& v) {
  return sf::RefHexPrefix(types::ByteView(v.data(), v.size()), 2);
}
// Every byte as two lower-case hex digits.
std::string dmpHexAll(types::ByteView b) { return Sprintf("%x", b); }
// "{", the algorithm byte, a blank, the first two signature bytes, "}".
std::string dmpSig(const tt::FlexSignature& sig) { return sf::FlexPrefix(sig.alg, sig.v); }
// A transaction that returns no signature is shown with an empty one, which prints as "{00 }", so
// the Sig column stays in place and no null pointer is read.
std::string dmpSig(const tt::TxData& tx) {
  const tt::FlexSignature* s = tx.GetSignature();
  return s ? dmpSig(*s) : dmpSig(tt::FlexSignature{});
}
std::string dmpVSig(const tt::TxData& tx) {
  const tt::VSign* s = tx.GetVSignature();
  return s ? dmpHex2(*s) : dmpHex2(tt::VSign{});
}
// The first four characters of a text.
std::string dmpText4(const std::string& s) { return std::string(sf::Text4(s)); }
std::string dmpAddrText4(const Address& a) { return dmpText4(a.EncodeToString()); }

// The asset id of a transfer list's first entry, passed by reference.
std::string dmpFirstAssetRef(const tt::AssetTransferList& list) {
  // An empty list and a first entry without a target object both print as "&nil". The order of the
  // tests matters, because front() on an empty list is undefined. Later entries do not show in
  // this form; dmpAssetList prints them all.
  if (list.empty() || !list.front().TargetObject) return "&nil";
  return dmpRef2(list.front().TargetObject->AssetId);
}
// Every entry as its target object's asset id (by reference) with the ids
// of its insert and remove lists: "[&1234(+&5678 -&9abc) ...]".
std::string dmpAssetList(const tt::AssetTransferList& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const tt::AssetTransferInfo& e = list[i];
    if (i) s += " ";
    s += e.TargetObject ? dmpRef2(e.TargetObject->AssetId) : std::string("&nil");
    s += "(";
    // One separator serves both loops: exchange hands back the empty text the first time and a
    // blank from then on. One inserted id 6600 and one removed id 0077 give "(+&6600 -&0077)", and
    // an entry with neither gives "()".
    const char* sep = "";
    for (const auto& o : e.InsertObjects) s += std::exchange(sep, " ") + std::string("+") + dmpRef2(o.ObjectId);
    for (const auto& o : e.RemoveObjects) s += std::exchange(sep, " ") + std::string("-") + dmpRef2(o.ObjectId);
    s += ")";
  }
  return s + "]";
}

// The kind number and the object's class are separate facts, so the cast is checked: a transaction
// whose class does not fit its Type gives null, and debugDumpTx then falls back to its general
// line.
template <class R>
const R* dmpAs(const tt::TxData& tx) {
  return dynamic_cast<const R*>(&tx);
}

// The line's end after "pos=%d " for the kinds whose transaction line and
// account-dump line share it; none for the other kinds.
std::optional<std::string> dmpSharedTail(const tt::TxData& tx) {
  const std::string name = tt::TxTypeString(tx.Type);
  const auto round = static_cast<int64_t>(tx.Round);
  const std::string prev = dmpHex2(tx.PrevLink);
  // Plain and _FEE kinds share a class and therefore a row; the printed name tells them apart. A
  // class mismatch breaks out to the nullopt at the end, just like a kind without a row here. The
  // text up to "pos=%d " is the caller's, since the two dumps open their lines differently.
  switch (tx.Type) {
    case tt::TX_BECOME_HOST:
      if (auto* t = dmpAs<tt::TxBecomeHost>(tx))
        return Sprintf("%s balance=%s round %d  Sig=%s prevLink=%s\n", name, t->Balance.String(), round, dmpSig(tx),
                       prev);
      break;
    case tt::TX_BECOME_GUEST:
      if (auto* t = dmpAs<tt::TxBecomeGuest>(tx))
        return Sprintf("%s balance=%s target=%s round %d  Sig=%s prevLink=%s\n", name, t->Balance.String(),
                       dmpHex2(t->TargetHost), round, dmpSig(tx), prev);
      break;
    case tt::TX_TRANSFER_COIN:
    case tt::TX_TRANSFER_COIN_FEE:
      if (auto* t = dmpAs<tt::TxTransferCoin>(tx))
        return Sprintf("%s balance=%s amt=%s target=%s(%s) round %d  Sig=%s prevLink=%s\n", name, t->Balance.String(),
                       t->Amount.String(), dmpRef2(t->Target), dmpAddrText4(t->Target), round, dmpSig(tx), prev);
      break;
    case tt::TX_ACTIVATE_INCENTIVE:
      if (auto* t = dmpAs<tt::TxActivateIncentive>(tx))
        return Sprintf("%s amount=%s balance=%s earnRound=%d round %d VSig=%s prevLink=%s\n", name,
                       t->Amount.String(), t->Balance.String(), static_cast<int64_t>(t->EarnedRound), round,
                       dmpVSig(tx), prev);
      break;
    case tt::TX_POST_DATA:
    case tt::TX_POST_DATA_FEE:
      // The payload is printed whole, unlike ids and signatures, so the line grows by two digits
      // per byte: 01 02 ff becomes "data=0102ff".
      if (auto* t = dmpAs<tt::TxPostData>(tx))
        return Sprintf("%s  balance=%s data=%s round %d  Sig=%s prevLink=%s\n", name, t->Balance.String(),
                       dmpHexAll(types::ByteView(t->Data.data(), t->Data.size())), round, dmpSig(tx), prev);
      break;
    case tt::TX_CREATE_TOKEN:
    case tt::TX_CREATE_TOKEN_FEE:
      if (auto* t = dmpAs<tt::TxCreateToken>(tx))
        return Sprintf("%s balance=%s  token (%s)=%s  round %d  Sig=%s prevLink=%s\n", name, t->Balance.String(),
                       dmpHex2(t->TokenBalance.TokenID), t->TokenBalance.TokenValue.String(), round, dmpSig(tx),
                       prev);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The line of a kind that the account dump shows with its last row.
std::string dmpDefaultTail(const tt::TxData& tx, int64_t pos) {
  // The caller chooses pos: debugDumpTx passes the transaction's Height, DumpAccountChain the
  // position it counts down itself.
  return Sprintf("pos=%d %s   round %d  prevLink=%s \n", pos, tt::TxTypeString(tx.Type),
                 static_cast<int64_t>(tx.Round), dmpHex2(tx.PrevLink));
}

// The process's standard logger: standard error, the local date and time
// to the second in front of the line.
void dmpStdLog(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  (void)localtime_r(&now, &tm);
  // The format yields 20 characters for a four-digit year, the trailing blank included, so 32
  // bytes leave room for the terminator.
  char stamp[32];
  (void)std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::cerr << stamp << line << std::flush;
}

void dmpStdout(const std::string& line) { std::cout << line << std::flush; }

// One line on standard output: the address's first two bytes and every
// chunk of the account's held heights as "bottom-top, ".
void dmpHeightChunks(const Account& a) {
  std::string line = dmpHex2(a.addr) + " ";
  // A chunk from 0 to 9 adds "0-9, ". The separator follows the last chunk too, and an account
  // without chunks leaves just the address and a blank.
  for (const auto& c : a.heightChunks.Chunks()) line += std::to_string(c.Bottom) + "-" + std::to_string(c.Top) + ", ";
  dmpStdout(line + "\n");
}

}  // namespace

// Looks for a row in three steps: the tail shared with the account dump, then the kinds with a row
// of their own in the switch, then the general line. The text ends in a newline on each path,
// which DebugDumpMontInfo relies on to start its proof part on a new line.
std::string debugDumpTx(const Address& addr, const tt::TxData& tx) {
  const std::string a = dmpHex2(addr);
  const auto pos = static_cast<int64_t>(tx.Height);
  const auto round = static_cast<int64_t>(tx.Round);
  const std::string name = tt::TxTypeString(tx.Type);
  const std::string prev = dmpHex2(tx.PrevLink);
  // TX_ACTIVATE_COIN goes straight to its own row below, because that row also shows the owner's
  // address text after the hex digits, which the shared opening lacks.
  if (tx.Type != tt::TX_ACTIVATE_COIN) {
    if (auto tail = dmpSharedTail(tx)) return Sprintf("debugDumpTx addr=%s pos=%d ", a, pos) + *tail;
  }
  // The synthetic-account kinds share one line form.
  auto synthLine = [&](const auto& t) {
    return Sprintf("debugDumpTx addr=%s pos=%d %s balance=%s amt=%s target=%s(%s) round %d  Sig=%s prevLink=%s\n", a,
                   pos, name, t.Balance.String(), t.Amount.String(), dmpRef2(t.Target), dmpAddrText4(t.Target), round,
                   dmpSig(tx), prev);
  };
  switch (tx.Type) {
    case tt::TX_CREATE_SA:
    case tt::TX_CREATE_SA_FEE:
      if (auto* t = dmpAs<tt::TxCreateSynthAccount>(tx)) return synthLine(*t);
      break;
    case tt::TX_POST_DATA_SA:
    case tt::TX_POST_DATA_SA_FEE:
      if (auto* t = dmpAs<tt::TxPostDataSynthAccount>(tx)) return synthLine(*t);
      break;
    case tt::TX_ACTIVATE_COIN:
      if (auto* t = dmpAs<tt::TxActivateCoin>(tx))
        return Sprintf("debugDumpTx addr=%s(%s) pos=%d %s balance=%s sender=%s round %d  VSig=%s prevLink=%s\n", a,
                       dmpAddrText4(addr), pos, name, t->Balance.String(), dmpHex2(t->RefLink.RefAddr), round,
                       dmpVSig(tx), prev);
      break;
    case tt::TX_BURN_TOKEN:
      if (auto* t = dmpAs<tt::TxBurnToken>(tx))
        return Sprintf("debugDumpTx addr=%s pos=%d %s balance=%s token (%s)=%s  round %d  Sig=%s prevLink=%s\n", a, pos,
                       name, t->Balance.String(), dmpHex2(t->Token.TokenID), t->Token.TokenValueB.String(), round,
                       dmpSig(tx), prev);
      break;
    case tt::TX_CREATE_ASSETOBJECT:
    case tt::TX_CREATE_ASSETOBJECT_FEE:
      if (auto* t = dmpAs<tt::TxCreateAssetObject>(tx))
        return Sprintf("debugDumpTx addr=%s pos=%d %s balance=%s  assetObjectId=%s  round %d  Sig=%s prevLink=%s\n", a,
                       pos, name, t->Balance.String(), dmpHex2(t->Object.AssetId), round, dmpSig(tx), prev);
      break;
    case tt::TX_TRANSFER_ASSETOBJECT:
    case tt::TX_TRANSFER_ASSETOBJECT_FEE:
      // Only the first asset id appears, so a transfer of several entries looks the same as a
      // transfer of its first one.
      if (auto* t = dmpAs<tt::TxTransferAssetObject>(tx))
        return Sprintf("debugDumpTx addr=%s pos=%d %s  target=%s assetObjectId=%s  round %d  Sig=%s prevLink=%s\n", a,
                       pos, name, dmpHex2(t->Target), dmpFirstAssetRef(t->AssetObjects), round, dmpSig(tx), prev);
      break;
    case tt::TX_ACTIVATE_ASSETOBJECT:
      if (auto* t = dmpAs<tt::TxActivateAssetObject>(tx))
        return Sprintf(
            "debugDumpTx addr=%s pos=%d %s  assetObjectId=%s  TxSend/TxSell %s:%d round %d  VSig=%s prevLink=%s\n", a,
            pos, name, dmpFirstAssetRef(t->AssetObjects), dmpHex2(t->RefLink.RefAddr),
            static_cast<int64_t>(t->RefLink.RefIndex), round, dmpVSig(tx), prev);
      break;
    case tt::TX_BURN_ASSETOBJECT:
      if (auto* t = dmpAs<tt::TxBurnAssetObject>(tx))
        return Sprintf("debugDumpTx addr=%s pos=%d %s balance=%s assetObjectId=%s  round %d  Sig=%s prevLink=%s\n", a,
                       pos, name, t->Balance.String(), dmpAssetList(t->AssetObjects), round, dmpSig(tx), prev);
      break;
    case tt::TX_REVOKE:
      if (auto* t = dmpAs<tt::TxRevoke>(tx))
        return Sprintf("debugDumpTx addr=%s pos=%d %s  balance=%s revokeIndex=%d round %d prevLink=%s\n", a, pos, name,
                       t->Balance.String(), static_cast<int64_t>(t->RefLink.RefIndex), round, prev);
      break;
    case tt::TX_ACTIVATE_OPEN_SA:
      if (auto* t = dmpAs<tt::TxActivateOpenSynthAccount>(tx))
        return Sprintf("debugDumpTx addr=%s pos=%d %s balance=%s sender=%s(%s) round %d prevLink=%s\n", a, pos, name,
                       t->Balance.String(), dmpRef2(t->RefLink.RefAddr), dmpAddrText4(t->RefLink.RefAddr), round, prev);
      break;
    case tt::TX_ACTIVATE_DATA_SA:
      if (auto* t = dmpAs<tt::TxActivateDataSynthAccount>(tx))
        return Sprintf("debugDumpTx addr=%s pos=%d %s balance=%s sender=%s(%s) round %d prevLink=%s\n", a, pos, name,
                       t->Balance.String(), dmpRef2(t->RefLink.RefAddr), dmpAddrText4(t->RefLink.RefAddr), round, prev);
      break;
    default:
      break;
  }
  // Reached by kinds without a row, such as TX_OPEN_ACCOUNT, and by transactions whose class did
  // not match their Type.
  return Sprintf("debugDumpTx addr=%s(%s)  ", a, dmpAddrText4(addr)) + dmpDefaultTail(tx, pos);
}

std::string DebugDumpMontInfo(const LedgerDebug*, const TxProofInfo& montInfo) {
  // An entry without a transaction leaves just the proof part. No newline is added after the proof
  // round; DebugDumpMontInfos appends it per entry.
  std::string s = montInfo.Tx ? debugDumpTx(montInfo.Owner, *montInfo.Tx) : std::string();
  return s + Sprintf("proofShard:%d, proofRound:%d", static_cast<int64_t>(montInfo.ProofShard),
                     static_cast<int64_t>(montInfo.ProofRound));
}

std::string DebugDumpMontInfos(const LedgerDebug* l, const MontInfoMap& montInfos) {
  std::string s;
  for (const Address& owner : getSortedAddress(montInfos)) {
    auto it = montInfos.find(owner);
    if (it == montInfos.end()) continue;
    for (const TxProofInfoPtr& info : it->second) {
      if (info) s += DebugDumpMontInfo(l, *info) + "\n";
    }
  }
  return s;
}

std::string DumpAccountChain(const std::string& nodeId, const Address& addr, const AccountPtr& acc, AccountsStorage& st,
                             int64_t depth) {
  if (!acc) {
    dmpStdout(Sprintf("DebugDumpAccount no account for addr %s\n", dmpHex2(addr)));
    return {};
  }
  constexpr int64_t kMaxLines = 50;
  const auto height = static_cast<int64_t>(acc->getTxChainHeight());
  // A depth of 0 means as many rows as the chain is high, and the cap applies after that: height
  // 300 gives 50 rows for depth 0 and for depth 200. A negative depth still gives one row, because
  // count is tested after a row has been added.
  int64_t count = depth == 0 ? height : depth;
  if (count > kMaxLines) count = kMaxLines;
  int64_t p = height;
  const std::string node = dmpText4(nodeId);
  const std::string a = dmpHex2(addr);
  std::string out;
  for (TxPtr tx = acc->getLatestTx(st); tx; tx = acc->getPrevTx(tx, st)) {
    if (tx->Type != tt::TX_ACTIVATE_COIN) {
      if (auto tail = dmpSharedTail(*tx)) {
        out += Sprintf("DebugDumpAccount N%s  %s  pos=%d ", node, a, static_cast<int64_t>(tx->Height)) + *tail;
      } else {
        // The position is p - 1, not the transaction's Height as in the other rows. p starts at
        // the chain height and falls by one per step, so with height 3 the newest row shows pos=2.
        out += Sprintf("DebugDumpAccount N%s  %s(%s)  ", node, a, dmpAddrText4(addr)) + dmpDefaultTail(*tx, p - 1);
      }
    } else if (auto* t = dmpAs<tt::TxActivateCoin>(*tx)) {
      // Runs for TX_ACTIVATE_COIN with a matching class; without that match no line is added, yet
      // the step still counts towards the limit.
      out += Sprintf("DebugDumpAccount N%s  %s(%s)  pos=%d %s balance=%s sender=%s round %d  VSig=%s prevLink=%s\n",
                     node, a, dmpAddrText4(addr), static_cast<int64_t>(tx->Height), tt::TxTypeString(tx->Type),
                     t->Balance.String(), dmpHex2(t->RefLink.RefAddr), static_cast<int64_t>(tx->Round), dmpVSig(*tx),
                     dmpHex2(tx->PrevLink));
    }
    // Tested before the next transaction is fetched, so a full dump of three rows (depth 0, count
    // 3, 2, 1, 0) returns here and the end-of-ledger message stays unsaid. Depth 10 on the same
    // chain runs out of transactions instead and reaches the message below.
    if (--count <= 0) return out;
    // p reaches -1 once more rows have been walked than the height allows, for height 3 on the
    // fourth. This just reports; the loop goes on until count or the chain ends.
    if (--p < 0) dmpStdout("DebugDumpAccount unexpected end\n");
  }
  dmpStdout("DebugDumpAccount account ledger end\n");
  return out;
}

void LogAccountListLine(const AccountPtr& a, AccountsStorage& st) {
  dmpStdLog(Sprintf("DebugShowAccountList %s height= %d balance=%s\n", dmpHex2(a->Addr()),
                    static_cast<int64_t>(a->getTxChainHeight()), a->getLatestBalance(st).String()));
}

void PrintHeightChunks(const Account& a) { dmpHeightChunks(a); }

std::string DumpUserCache(const Account& a) {
  const userAccountCache* c = a.userCache.get();
  // An account without a user cache, such as a synthetic one, gives no text. That differs from a
  // cache with nothing in it, which gives three "nil" fields.
  if (!c) return {};
  std::string s = "[ADDR=" + dmpHex2(a.Addr()) + ":";
  if (c->cachedPkey.key) s += "PKEY=" + dmpHex2(c->cachedPkey.key->ToBytes()) + ",";
  else s += "PKEY= nil,";
  if (c->cachedVpkey.key) s += "VKEY=" + dmpHex2(*c->cachedVpkey.key) + ",";
  else s += "VKEY= nil,";
  // The last field closes the bracket and adds a blank, so the texts of several accounts can be
  // joined directly.
  if (c->cachedRepr.addr) s += "REPR=" + dmpHex2(*c->cachedRepr.addr) + "] ";
  else s += "REPR= nil] ";
  return s;
}

}  // namespace qc::ledger::debug
