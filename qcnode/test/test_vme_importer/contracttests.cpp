/*
 * Reads contract calls and views from import files, queues their text and hands them to the node.
 * The Open functions fill the two queues and processContracts empties both; all of them do nothing
 * unless the node is synced. A call becomes a contract record sent through the node or straight to
 * a local engine. A view goes to the node with an answer object that takes one reply, and a waiter
 * thread blocks on that object and moves the reply to the list TakeViewReplies hands out. Without
 * a host account, calls and views end in an error.
 */
#include "test/test_vme_importer/contracttests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "types/core/constants.h"
#include "util/clog/clog.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/exec/evmstate.h"

namespace qc::test::test_vme_importer {

namespace {

using util::strfmt::Sprintf;

// Node states in which calls and views are queued and run.
constexpr int kStateSyncComplete = 3;
constexpr int kStateStable = 4;

// "2024-05-01 13:02:03.045" in local time.
std::string ctLocalTimeMillis() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return Sprintf("%s.%03d", buf, static_cast<int>(ms));
}

types::Bytes ctBytesOf(const std::string& s) { return types::Bytes(s.begin(), s.end()); }

std::string_view ctTextOf(const types::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

// ---- SynthQueue

void SynthQueue::Init() {
  item.clear();
  popCount = 0;
  pushCount = 0;
}

// Entries are keyed by a running number and popped by a second one, which gives first in, first
// out: two pushes take keys 0 and 1, and Pop asks for 0, then 1.
void SynthQueue::Push(types::Bytes entry) {
  item[pushCount] = std::move(entry);
  ++pushCount;
}

Result<types::Bytes> SynthQueue::Pop() {
  // An empty queue must leave popCount alone. After two pushes and two pops both counters are 2;
  // counting a failed third Pop would make it 3, and the next entry, stored at 2, would be missed.
  if (item.empty()) return Error::Text("No Data");
  auto it = item.find(popCount);
  ++popCount;
  if (it == item.end()) return Error::Text("No Item");
  types::Bytes out = std::move(it->second);
  item.erase(it);
  return out;
}

// ---- ViewAnswer

bool ViewAnswer::Send(ViewReply reply) {
  // Check and set happen under one lock so that the first reply wins; a second set_value on the
  // promise would throw.
  std::lock_guard<std::mutex> lock(mutex_);
  if (sent_) return false;
  sent_ = true;
  promise_.set_value(std::move(reply));
  return true;
}

bool ViewAnswer::Answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

// Blocks until a reply is sent. The future gives its value once, so this is for the view's one
// waiter.
ViewReply ViewAnswer::Receive() { return future_.get(); }

// ---- ContractTests

ContractTests::ContractTests(ContractNode& node, std::string importPath, std::string synthPostPath,
                             AbiCache::Loader abiLoader)
    : node_(node),
      importPath_(std::move(importPath)),
      synthPostPath_(std::move(synthPostPath)),
      abis_(std::move(abiLoader)) {
  ContractSendQue.Init();
}

ContractTests::~ContractTests() {
  // Waiters still blocked in Receive need a reply before they can be joined; for an answered view
  // Send changes nothing. The join must finish here because the threads write to this object's
  // reply list, and destroying a joinable thread ends the program.
  for (Waiter& w : waiters_) {
    (void)w.answer->Send(ViewReply{{}, Error::Text("view closed: the importer ended")});
    if (w.thread.joinable()) w.thread.join();
  }
}

bool ContractTests::nodeSynced() {
  const int s = node_.NodeState();
  return s == kStateSyncComplete || s == kStateStable;
}

void ContractTests::OpenContractTestCalls() {
  if (!nodeSynced()) return;
  Result<std::vector<std::string>> names = ListImportFiles(importPath_, kCallFileExt);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    Result<std::string> text = util::osfile::ReadWholeFile(importPath_ + "/" + name);
    if (!text.ok()) continue;
    ContractSendQue.Push(ctBytesOf(*text));
  }
}

void ContractTests::OpenContractTestViews() {
  if (!nodeSynced()) return;
  Result<std::vector<std::string>> names = ListImportFiles(importPath_, kViewFileExt);
  if (!names.ok()) return;
  for (const std::string& name : *names) openViewContract(importPath_ + "/" + name);
}

void ContractTests::openViewContract(const std::string& path) {
  Result<std::string> text = util::osfile::ReadWholeFile(path);
  if (!text.ok()) return;
  reapWaiters();
  Test_SaveContractLog(nullptr, Sprintf("ContractTestView: %s", path));
  SynthContractChan chan;
  chan.remoteType = kRemoteTypeView;
  chan.param = ctBytesOf(*text);
  chan.result = std::make_shared<ViewAnswer>();
  Waiter w;
  w.done = std::make_shared<std::atomic<bool>>(false);
  w.answer = chan.result;
  try {
    // The thread holds its own shared pointers to the answer and the flag, so moving the Waiter
    // into the vector does not disturb it.
    w.thread = std::thread([this, answer = chan.result, done = w.done] {
      ViewReply reply = answer->Receive();
      {
        std::lock_guard<std::mutex> lock(repliesMutex_);
        replies_.push_back(std::move(reply));
      }
      // Set last: once it is true the reply is already in the list, and a join waits for little
      // more than the thread's exit.
      done->store(true);
    });
  } catch (const std::system_error& e) {
    // No waiter: the view is not queued (its answer would have no taker).
    std::fprintf(stderr, "ContractTestView %s: no waiter: %s\n", path.c_str(), e.what());
    return;
  }
  waiters_.push_back(std::move(w));
  ContractViewChan.push_back(std::move(chan));
}

void ContractTests::reapWaiters() {
  for (size_t i = 0; i < waiters_.size();) {
    if (waiters_[i].done->load()) {
      if (waiters_[i].thread.joinable()) waiters_[i].thread.join();
      // Erasing moves the next waiter into slot i, so i stays; with waiters 0 to 2 and 1 finished,
      // the former 2 is looked at next.
      waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

size_t ContractTests::PendingViewWaiters() {
  // A waiter whose view was answered ends at once: join it.
  for (Waiter& w : waiters_) {
    // The join returns after the done flag is set, so reapWaiters then removes this waiter and the
    // count does not depend on how fast its thread ran.
    if (w.answer->Answered() && w.thread.joinable()) w.thread.join();
  }
  reapWaiters();
  return waiters_.size();
}

std::vector<ViewReply> ContractTests::TakeViewReplies() {
  std::lock_guard<std::mutex> lock(repliesMutex_);
  std::vector<ViewReply> out = std::move(replies_);
  replies_.clear();
  return out;
}

void ContractTests::processContracts() {
  if (!nodeSynced()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = ContractSendQue.Length();
  for (size_t i = 0; i < n; ++i) {
    Result<types::Bytes> entry = ContractSendQue.Pop();
    if (!entry.ok()) continue;
    if (Error err = CallContractExs(*entry)) {
      util::clog::Printf(util::clog::CL_Main, 7, false, "CallContractExsFromJson : %s\n", err.text());
    } else {
      util::clog::Printf(util::clog::CL_Main, 7, false, "CallContractExsFromJson : Send(%d)\n", entry->size());
    }
  }
  // Moved out first, so a view queued while these run lands in the emptied vector and cannot
  // invalidate the loop.
  std::vector<SynthContractChan> views = std::move(ContractViewChan);
  ContractViewChan.clear();
  for (SynthContractChan& v : views) {
    // The node may have answered through the callback and returned the same error; the extra Send
    // below then returns false and changes nothing.
    if (Error err = ViewContractExs(v.param, v.result)) {
      SaveLogSynthPost("ViewContractExsFromJson Error", err.text());
      util::clog::Printf(util::clog::CL_Main, 7, false, "ViewContractExsFromJson : %s\n", err.text());
      // A view stopped before the node took it (or refused by the node)
      // still gets its one answer, so its waiter ends.
      (void)v.result->Send(ViewReply{{}, err});
    } else {
      util::clog::Printf(util::clog::CL_Main, 7, false, "ViewContractExsFromJson : Send(%d)\n", v.param.size());
    }
  }
  reapWaiters();
}

void ContractTests::fillAddress(fnCallContract& call) const {
  if (!call.Address.empty()) return;
  if (std::optional<types::Address> a = findContractAddress(call.Abi)) call.Address = Sprintf("%x", *a);
}

Error ContractTests::CallContractExs(const types::Bytes& bytes) {
  Result<fnCallContract> parsed = GetFnContractCall(ctTextOf(bytes));
  if (!parsed.ok()) return parsed.error();
  fnCallContract call = std::move(*parsed);
  // An empty list means any round. Otherwise the current one must be listed: {18, 20} sends at 20,
  // while at 19 the call ends without error and is not queued again.
  if (!call.ExecuteRound.empty()) {
    const types::RoundNum round = node_.GetRound();
    bool now = false;
    for (int32_t r : call.ExecuteRound) now = now || (r >= 0 && static_cast<types::RoundNum>(r) == round);
    if (!now) return Error{};
  }
  // Has to run before getCallFunc, which resolves call.Address; a call that names just its ABI
  // file gets its address here.
  fillAddress(call);
  Result<CallTarget> target = getCallFunc(call);
  if (!target.ok()) {
    util::clog::Printf(util::clog::CL_Main, 7, false, "GetCallFunc Error: %s\n", target.error().text());
    return target.error();
  }
  if (!target->address) return Error::Text("no contract address for call: \"" + call.Address + "\"");
  if (!host) return Error::Text("no host account to send the call");
  const types::Address addr = *target->address;
  auto rec = std::make_shared<exsContract>();
  rec->name = Sprintf("[%.4X]", addr);
  rec->vmeId = findVmeIdFromContractAddress(addr).value_or(types::Address{});
  rec->creator = host;
  rec->runner = host;
  rec->contractAddr = addr;
  // The running count serves as the height of a direct engine call, so later calls get higher
  // ones.
  rec->evxHeight = txCallCount;
  vmengine::evmengine::exec::SetDebugFuncName(types::ByteView(target->packed.data(), target->packed.size()),
                                        call.FuncName);
  if (call.Mode == "EVX" || call.Mode == "SingleFast") {
    ++txCallCount;
    return Error{};
  }
  const types::Currency amount = types::Currency_1.MulI64(call.Amount);
  Error err;
  // NVM puts the call unsigned into a local engine's receive list; any other mode that gets this
  // far becomes a signed transaction.
  if (call.Mode == "NVM") {
    err = rec->CallContractToVmeRecvList(node_, target->packed, amount, types::TokenValues{});
  } else {
    err = rec->CallContract(node_, target->packed, amount, types::TokenValues{});
  }
  if (err) Test_SaveContractLog(rec.get(), Sprintf("CallContract (%s) Error: %s", rec->name, err.text()));
  ++txCallCount;
  return err;
}

Error ContractTests::ViewContractExs(const types::Bytes& bytes, const std::shared_ptr<ViewAnswer>& result) {
  Result<fnCallContract> parsed = GetFnContractCall(ctTextOf(bytes));
  if (!parsed.ok()) return parsed.error();
  fnCallContract call = std::move(*parsed);
  fillAddress(call);
  Result<CallTarget> target = getCallFunc(call);
  if (!target.ok()) {
    Test_SaveContractLog(nullptr,
                         Sprintf("ViewContractExs funcName[%s] Error: %s", call.FuncName, target.error().text()));
    return target.error();
  }
  if (!target->address) {
    const Error err = Error::Text("no contract address for view: \"" + call.Address + "\"");
    Test_SaveContractLog(nullptr, Sprintf("ViewContractExs funcName[%s] Error: %s", call.FuncName, err.text()));
    return err;
  }
  if (!host) return Error::Text("no host account to send the view");
  Test_SaveContractLog(nullptr, Sprintf("ViewContractExs: %s", call.FuncName));
  const auto start = std::chrono::steady_clock::now();
  vmengine::evmengine::exec::SetDebugFuncName(types::ByteView(target->packed.data(), target->packed.size()),
                                        call.FuncName);
  // The callback keeps its own share of the answer, since the node may reply after the queue entry
  // is gone.
  std::shared_ptr<ViewAnswer> answer = result;
  return node_.ViewContract(
      host->Addr, *target->address, types::BinData(target->packed), types::BinData{},
      [answer, start](const types::Bytes& ret, const Error& err) -> Error {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (err) {
          Test_SaveContractLog(nullptr, Sprintf("ViewContractExs Error: elapsed(%.00f) %s", secs, err.text()));
          if (answer) (void)answer->Send(ViewReply{{}, err});
        } else {
          Test_SaveContractLog(nullptr, Sprintf("ViewContractExs Result: elapsed(%.00f) %x", secs, ret));
          if (answer) (void)answer->Send(ViewReply{ret, Error{}});
        }
        return err;
      });
}

Result<ContractTests::CallTarget> ContractTests::getCallFunc(const fnCallContract& call) {
  std::optional<types::Address> addr;
  // A registered contract name is tried before the text is read as an address; entries that have
  // no address yet are skipped.
  for (const auto& entry : interContractMap) {
    if (entry.second && entry.second->name == call.Address && entry.second->contractAddr) {
      addr = entry.second->contractAddr;
      break;
    }
  }
  if (!addr) addr = parseContractAddress(call.Address);
  // No usable address counts as success with an empty target, so each caller can word its own
  // error. The ABI is not opened in that case.
  if (!addr || *addr == types::Address{}) return CallTarget{};
  Result<std::shared_ptr<const abi::ABI>> a = abis_.openAbiObject(call.Abi);
  if (!a.ok()) return a.error();
  Result<std::vector<uint8_t>> packed = abiFuncPack(**a, call.FuncName, call.FuncArgs);
  if (!packed.ok()) return packed.error();
  CallTarget t;
  t.address = addr;
  t.packed.assign(packed->begin(), packed->end());
  return t;
}

std::optional<types::Address> ContractTests::findContractAddress(const std::string& abiPath) const {
  for (const ContractConfig& c : interContractList) {
    // The first entry whose File occurs anywhere in the path decides, so order matters: for
    // TokenSale.abi, an entry Token ahead of TokenSale wins. If its address does not parse, later
    // entries are not tried.
    if (abiPath.find(c.File) != std::string::npos) return parseContractAddress(c.Address);
  }
  return std::nullopt;
}

std::optional<types::Address> ContractTests::findVmeIdFromContractAddress(const types::Address& addr) const {
  for (const ContractConfig& c : interContractList) {
    // An entry whose Address is not hexadecimal (an engine's name) names no
    // contract here and is passed over.
    std::optional<types::Address> a = types::AddressFromHex(c.Address);
    if (!a || *a != addr) continue;
    auto it = interVmeMap.find(c.VmeId);
    // The first entry with this address settles it: if its engine is unknown, the search ends with
    // none.
    if (it == interVmeMap.end()) return std::nullopt;
    return it->second.Id;
  }
  return std::nullopt;
}

void ContractTests::SaveLogSynthPost(std::string_view name, std::string_view message) const {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started by exec.
  const int fd = ::open(synthPostPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", synthPostPath_.c_str(), std::strerror(errno));
    return;
  }
  const std::string line = Sprintf("%s :: %s = %s\r\n", ctLocalTimeMillis(), name, message);
  size_t off = 0;
  while (off < line.size()) {
    // write may take part of the line: of 40 bytes it may accept 25, and the next turn offers the
    // last 15.
    const ssize_t w = ::write(fd, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::fprintf(stderr, "write %s: %s\n", synthPostPath_.c_str(), std::strerror(errno));
      break;
    }
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

}  // namespace qc::test::test_vme_importer
