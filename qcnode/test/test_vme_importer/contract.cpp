/*
 * Builds contract records from files and sends their creation and calls to the node, or puts a
 * call straight into an engine's receive list. On the ledger path a method wraps the node's
 * request in a makeTx function and hands it to signTx, which runs it twice: once for the hash,
 * once with the signature. The outcome arrives in a "done" callback, which logs it and, on
 * failure, starts the same method again. The record's retryCount bounds these restarts and is
 * shared by creation and calls. Callbacks hold the record by shared pointer but the node by plain
 * pointer, so the node must outlive them.
 */
#include "test/test_vme_importer/contract.h"

#include <cstdio>
#include <fstream>

#include "types/core/addresscodec.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/contractlog/contractlog.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/exec/evmstate.h"
#include "vmengine/vmengine.h"

namespace qc::test::test_vme_importer {

namespace {

namespace ee = ::qc::vmengine::evmengine;
using util::strfmt::Sprintf;

// The caller's callback, or the error itself when there is none.
Error ctHandOn(const CreateTxCallback& callback, const types::Digest* hash, const types::TxPtr& tx,
               const Error& err) {
  // What the callback returns replaces the error. The callbacks of creation and calls return an
  // empty Error even after a failure, so a failure they have handled does not surface again.
  if (callback) return callback(hash, tx, err);
  return err;
}

types::Currency ctFuelLimit() { return types::Currency_1.MulI64(kContractFuelLimit); }

}  // namespace

Error signTx(const types::FlexSecretKey& sk, const MakeTxFn& makeTx, CreateTxCallback callback) {
  if (!makeTx) return Error::Text("no transaction maker");
  // The first pass's callback runs while makeTx is running (or later, on the
  // node thread): it keeps its own copies of what it needs.
  auto firstPass = [sk, makeTx, callback](const types::Digest* hash, const types::TxPtr& tx,
                                          const Error& err) -> Error {
    if (err) return ctHandOn(callback, hash, tx, err);
    // Both are dereferenced below, the hash for its bytes and the transaction for its height, so a
    // success that lacks either is handed on as a failure.
    if (!hash || !tx) return ctHandOn(callback, hash, tx, Error::Text("no hash to sign"));
    Result<types::FlexSignature> sig = sk.Sign(types::ByteView(hash->data(), hash->size()));
    if (!sig.ok()) return sig.error();
    // The second pass gets a pointer to this local, which is valid only until makeTx returns; a
    // receiver that needs the signature later must copy it.
    const types::FlexSignature signature = *sig;
    // The height comes from the first pass's transaction, because the signature covers a hash made
    // for it. If that was 120, the second pass says 120 even when the node has moved on.
    return makeTx(&signature, tx->Height,
                  [callback](const types::Digest* h2, const types::TxPtr& tx2, const Error& err2) -> Error {
                    return ctHandOn(callback, h2, tx2, err2);
                  });
  };
  return makeTx(nullptr, 0, std::move(firstPass));
}

// weak_from_this gives an empty pointer for a record on the stack or in a unique_ptr, so the
// caller gets an error, where shared_from_this would throw.
Result<std::shared_ptr<exsContract>> exsContract::self() {
  std::shared_ptr<exsContract> me = weak_from_this().lock();
  if (!me) return Error::Text("contract record not shared");
  return me;
}

Error exsContract::CreateContract(ContractNode& node) {
  // The reset belongs here and not in createContract, which is also the entry for retries:
  // resetting there would let a failing creation retry forever.
  retryCount = 0;
  return createContract(node);
}

Error exsContract::createContract(ContractNode& node) {
  Result<std::shared_ptr<exsContract>> me = self();
  if (!me.ok()) return me.error();
  if (!creator) return Error::Text("contract has no creator");
  if (!vmeId) return Error::Text("contract has no VM engine");
  const types::Currency fuel = ctFuelLimit();
  // Fixed once per attempt, so both signing passes build the same transaction. At round 100 the
  // limit is 107; a retry at round 110 computes a new one, 117.
  const types::RoundNum until = node.GetRound() + kCreateUntilRounds;
  std::shared_ptr<exsContract> rec = *me;
  ContractNode* np = &node;
  MakeTxFn makeTx = [rec, np, fuel, until](const types::FlexSignature* signature, types::TxHeight signedHeight,
                                           CreateTxCallback cb) -> Error {
    const types::Address* ca = rec->contractAddr ? &*rec->contractAddr : nullptr;
    return np->CreateContract(rec->creator->Addr, ca, types::Currency_0, types::TokenValues{}, *rec->vmeId,
                              types::BinData(rec->sysType), types::BinData(rec->code), fuel, until, false, signature,
                              signedHeight, std::move(cb));
  };
  CreateTxCallback done = [rec, np](const types::Digest*, const types::TxPtr& tx, const Error& err) -> Error {
    const types::Address vme = rec->vmeId.value_or(types::Address{});
    if (err) {
      const types::Address ca = rec->contractAddr.value_or(types::Address{});
      Test_SaveContractLog(rec.get(),
                           Sprintf("Retry CreateContract {%s}: %s VME[%x]:[%x]", rec->name, err.text(), vme, ca));
      // With a limit of 5 and a count from 0, the first failure and the next four each start
      // another attempt, six attempts in all. The sixth failure finds the count at 5 and stops,
      // though its log line also says Retry.
      if (rec->retryCount < retryLimitCount) {
        ++rec->retryCount;
        (void)rec->createContract(*np);
      }
      // The failure ends here, whether retried or given up; the log line is its trace.
      return Error{};
    }
    // The node made the address when none was given: the transaction names it.
    if (!rec->contractAddr && tx) {
      // A transaction of another kind leaves contractAddr empty, and later calls are then refused
      // for want of an address.
      if (const auto* created = dynamic_cast<const types::TxCreateContract*>(tx.get()))
        rec->contractAddr = created->Target;
    }
    const types::Address ca = rec->contractAddr.value_or(types::Address{});
    Test_SaveContractLog(rec.get(), Sprintf("CreateContract VME[%.4X]{%s}: [%.4X] %s", vme, rec->name, ca,
                                            types::EncodeBytesToCrcBase32(types::ByteView(ca.data(), ca.size()))));
    return Error{};
  };
  return signTx(creator->Nsk, makeTx, std::move(done));
}

Error exsContract::CallContract(ContractNode& node, const types::Bytes& fn, const types::Currency& amount,
                                const types::TokenValues& tokens) {
  Result<std::shared_ptr<exsContract>> me = self();
  if (!me.ok()) return me.error();
  if (!contractAddr) return Error::Text("contract has no address");
  std::shared_ptr<exsContract> rec = *me;
  ContractNode* np = &node;
  // The call waits for the account information, so the arguments are captured by value: the
  // caller's references may be gone by then. The retry count is reset at that moment, not when the
  // request is made. An error from callContract is logged because it can no longer be returned to
  // the caller.
  return node.RequestContractAccountInfo(
      *contractAddr,
      [rec, np, fn, amount, tokens] {
        rec->retryCount = 0;
        if (Error err = rec->callContract(*np, fn, amount, tokens)) {
          Test_SaveContractLog(rec.get(), Sprintf("CallContract VME[&%.4X] {%s:[%.4X]} Error: %s",
                                                  rec->vmeId.value_or(types::Address{}), rec->name, fn, err.text()));
        }
      },
      [] {});
}

Error exsContract::callContract(ContractNode& node, const types::Bytes& fn, const types::Currency& amount,
                                const types::TokenValues& tokens) {
  Result<std::shared_ptr<exsContract>> me = self();
  if (!me.ok()) return me.error();
  if (!creator) return Error::Text("contract has no creator");
  if (!contractAddr) return Error::Text("contract has no address");
  const types::Currency fuel = ctFuelLimit();
  std::shared_ptr<exsContract> rec = *me;
  ContractNode* np = &node;
  MakeTxFn makeTx = [rec, np, fn, fuel, amount, tokens](const types::FlexSignature* signature,
                                                        types::TxHeight signedHeight, CreateTxCallback cb) -> Error {
    return np->CallContract(rec->creator->Addr, *rec->contractAddr, types::BinData(fn), types::BinData{}, fuel, amount,
                            tokens, false, signature, signedHeight, std::move(cb));
  };
  // Keeps its own copies of the arguments, since a retry must send the same function bytes, amount
  // and tokens again. The retry limit works as in createContract.
  CreateTxCallback done = [rec, np, fn, amount, tokens](const types::Digest*, const types::TxPtr&,
                                                        const Error& err) -> Error {
    const types::Address vme = rec->vmeId.value_or(types::Address{});
    if (err) {
      Test_SaveContractLog(rec.get(), Sprintf("Retry CallContract VME[&%.4X] {%s:[%.4X]}: %s", vme, rec->name, fn,
                                              err.text()));
      if (rec->retryCount < retryLimitCount) {
        ++rec->retryCount;
        (void)rec->callContract(*np, fn, amount, tokens);
      }
      return Error{};
    }
    const types::ByteView view(fn.data(), fn.size());
    std::string label;
    if (std::optional<std::string> n = ee::exec::GetDebugFuncName(view)) {
      label = *n;
    } else {
      // Without a known name the label is the first four bytes of the call data, in hexadecimal.
      label = Sprintf("[%.4X]", fn);
    }
    Test_SaveContractLog(rec.get(), Sprintf("CallContract VME[%.4X] {%s:%s}: %.4x... (%s)", vme, rec->name, label, fn,
                                            ee::exec::getSizeToString(fn.size())));
    return Error{};
  };
  return signTx(creator->Nsk, makeTx, std::move(done));
}

Error exsContract::CallContractToVmeRecvList(ContractNode& node, const types::Bytes& fn,
                                             const types::Currency& amount, const types::TokenValues& /*tokens*/) {
  vmengine::IVmEngine* engine = node.FindVmEngine(vmeId ? &*vmeId : nullptr);
  if (!engine) return Error::Text("Vme Not Found");
  // A committee agrees on the calls its engines run: an unsigned call put
  // into one member's receive list would run there alone (or be refused by
  // the others) and split the committee's state.
  if (!engine->IsSingleMode()) return Error::Text("Vme is run by a committee: direct calls refused");
  if (!creator) return Error::Text("contract has no creator");
  auto tx = std::make_shared<types::TxCallContract>();
  tx->Type = types::TX_CALL_CONTRACT;
  tx->Height = evxHeight;
  tx->Target = contractAddr.value_or(types::Address{});
  tx->FuelLimit = ctFuelLimit();
  tx->Amount = amount;
  tx->Func = types::BinData(fn);
  vmengine::TxList list;
  // The transaction itself is given no sender or signature; the map key names the creator as the
  // sender, with a list of one transaction.
  list.Map[creator->Addr] = {tx};
  const Error err = engine->PutTransactionToRecvList(std::move(list));
  const std::string label = ee::exec::GetDebugFuncName(types::ByteView(fn.data(), fn.size())).value_or(std::string{});
  // Logged whether or not the engine took the list; the error is returned afterwards. Moving the
  // list leaves tx usable here, since it is a shared pointer.
  Test_SaveContractLog(this, Sprintf("CallContractEvx VME[%.4X] EvxHeight(%d) {%s:%s}: %.4x... (%s)",
                                     vmeId.value_or(types::Address{}), tx->Height, name, label, fn,
                                     ee::exec::getSizeToString(fn.size())));
  return err;
}

std::optional<types::Bytes> loadBin(const std::string& file) {
  Result<std::string> text = util::osfile::ReadWholeFile(file);
  if (!text.ok()) return std::nullopt;
  // Decode demands the 0x prefix, which the file must not have. The text 6001 becomes the two
  // bytes 60 and 01, and an empty file becomes plain 0x, which is empty code. A file that already
  // starts with 0x, or ends in a line break, is refused.
  auto [bytes, err] = vmengine::evmengine::evm::common::hexutil::Decode("0x" + *text);
  if (err) return std::nullopt;
  return types::Bytes(bytes.begin(), bytes.end());
}

std::shared_ptr<const vmengine::evmengine::evm::accounts::abi::ABI> loadAbi(const std::string& file) {
  namespace abi = ::qc::vmengine::evmengine::evm::accounts::abi;
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  Result<abi::ABI> a = abi::JSON(in);
  if (!a.ok()) return nullptr;
  return std::make_shared<const abi::ABI>(std::move(*a));
}

// The two files load independently: a missing one leaves its own field empty, and the caller
// decides what it needs.
LoadedContract loadContract(const std::string& path) {
  LoadedContract c;
  c.code = loadBin(path + ".bin");
  c.abi = loadAbi(path + ".abi");
  return c;
}

std::shared_ptr<exsContract> MakeContractFromFile(const ContractFileRecord& file,
                                                  std::shared_ptr<const types::keystore::AccountInfo> host) {
  LoadedContract loaded = loadContract(file.Config.File);
  // Code is required, the ABI is not: rec->abi may stay null. An empty ".bin" file passes, since
  // the optional then holds empty code.
  if (!loaded.code) return nullptr;
  auto rec = std::make_shared<exsContract>();
  rec->name = file.Config.Name;
  rec->abi = std::move(loaded.abi);
  rec->code = std::move(*loaded.code);
  rec->vmeId = file.VmeId;
  rec->sysType.assign(file.SysType.begin(), file.SysType.end());
  // The copy for creator must come before the move into runner, which leaves host null.
  rec->creator = host;
  rec->runner = std::move(host);
  rec->contractAddr = file.ContractAddress;
  return rec;
}

std::string ContractLogLine(const exsContract* contract, std::string_view text) {
  const types::RoundNum r = lastRound.load();
  // Four address bytes print as eight digits, as in "R:12 [0A0B0C0D]: text". A record without an
  // address prints eight zeros, the same as no record at all.
  if (contract) return Sprintf("R:%d [%.4X]: %s\r\n", r, contract->contractAddr.value_or(types::Address{}), text);
  return Sprintf("R:%d [00000000]: %s\r\n", r, text);
}

void Test_SaveContractLog(const exsContract* contract, std::string_view text) {
  // Tested before the line is formatted, so a switched-off log costs no more than the caller's own
  // formatting.
  if (!ee::exec::Test_ContractLog.load()) return;
  const std::string line = ContractLogLine(contract, text);
  // Written by length and not as a format string, so a percent sign in the text comes out as it
  // is.
  std::fwrite(line.data(), 1, line.size(), stdout);
  types::contractlog::Write(kContractLogName, line);
}

}  // namespace qc::test::test_vme_importer
