// The exported C interface of libqcnode.so (the only symbols the library
// shows; see cexports.map). Texts are NUL-terminated; NULL counts as the
// empty text; buffers belong to the caller; returned texts are malloc'ed
// and freed by the caller.
#include <mutex>
#include <string>

#include "run/qcnode_tn/instantnode/instantnode.h"
#include "run/qcnode_tn/qcnode/runner/libapi.h"
#include "run/qcnode_tn/qcnode/runner/qcnode.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "test/test_vme_importer/nodeimporter.h"
#include "util/clog/clog.h"

namespace api = qc::run::qcnode_tn::qcnode::runner;

namespace {

std::string cexText(const char* s) { return s ? std::string(s) : std::string(); }

// The library's makers, the two importers' with them, before a start.
void cexInit() {
  api::EnsureLibraryInit();
  static std::once_flag once;
  std::call_once(once, [] {
    qc::run::qcnode_tn::instantnode::InstallAccountImporter();
    api::SetVmeImporterFactory([] { return qc::test::test_vme_importer::MakeNodeVmeImporter(); });
  });
}

void cexStart(const char* bootNode, const char* addrManager, const char* memo, const char* build,
              const char* networkID, const char* dataPath, const char* chargeUrl) {
  cexInit();
  const std::string t[7] = {cexText(bootNode), cexText(addrManager), cexText(memo),     cexText(build),
                            cexText(networkID), cexText(dataPath),   cexText(chargeUrl)};
  qc::util::clog::Printf(qc::util::clog::CL_RiruVeruv, 3, false,
                         "RiruVeruv: StartQuarnChain :: %s, %s, %s , %s, %s, %s, %s\n", t[0], t[1], t[2], t[3], t[4],
                         t[5], t[6]);
  api::StartNodeShared(t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
}

}  // namespace

extern "C" {

void StartQuarnChain(const char* bootNode, const char* addrManager, const char* memo, const char* build,
                     const char* networkID, const char* dataPath, const char* chargeUrl) {
  cexStart(bootNode, addrManager, memo, build, networkID, dataPath, chargeUrl);
}

void SynthStartNode(const char* bootNode, const char* addrManager, const char* memo, const char* build,
                    const char* networkID, const char* dataPath, const char* chargeUrl) {
  cexStart(bootNode, addrManager, memo, build, networkID, dataPath, chargeUrl);
}

void StartNodeWithOptionsJson(const char* optionsString) {
  cexInit();
  api::StartNodeWithOptions(cexText(optionsString));
}

void CloseQuarnChain() { api::CloseNode(); }
void SynthCloseNode() { api::CloseNode(); }

void SetRpcPort(long long port) { api::SetRpcPort(port); }

long long GetConsoleLog(char* buf, long long size) { return api::GetConsoleLog(buf, size); }
long long SynthGetLogs(char* buf, long long size) { return api::GetConsoleLog(buf, size); }
long long GetHostAccount(char* buf, long long size) { return api::GetHostAccount(buf, size); }
long long GetNodeID(char* buf, long long size) { return api::GetNodeID(buf, size); }
long long GetNodeState() { return api::GetNodeState(); }
long long GetHostOpenAccount() { return api::GetHostOpenAccount(); }
long long GetUpdateCount() { return api::GetUpdateCount(); }
long long GetNetworktime(char* buf, long long size) { return api::GetNetworktime(buf, size); }
long long GetSecondRemaininglConfirm() { return api::GetSecondRemaininglConfirm(); }
long long GetBootConnectErr() { return 0; }

long long SynthGetGameData(char* buf, long long size) { return api::GetGameData(false, buf, size); }
long long SynthGetGameChat(char* buf, long long size) { return api::GetGameData(true, buf, size); }
char* SynthSendGameData(const char* data, long long size) {
  api::SendGameData(false, data, size);
  return nullptr;
}
char* SynthSendGameChat(const char* data, long long size) {
  api::SendGameData(true, data, size);
  return nullptr;
}
char* SynthOpenAccount() { return api::SynthOpenAccount(); }
char* SynthLastError() { return api::SynthLastError(); }

}  // extern "C"
