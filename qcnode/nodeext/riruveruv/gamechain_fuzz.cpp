// Outside bytes as the game chain's inputs: the first byte picks what they
// become (the synthetic account list file, the host key file, a record
// stream, or a command of the command bridge with its parameter text).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "nodeext/riruveruv/riruveruv.h"

namespace {
// The work folder of this process, in the temporary folder, removed at its
// end.
struct gameChainFuzzDir {
  std::string path = std::filesystem::temp_directory_path().string();
  bool made = false;
  gameChainFuzzDir() {
    std::string tmpl = path + "/qc_gamechain_fuzz_XXXXXX";
    if (const char* p = mkdtemp(tmpl.data())) path = p, made = true;
  }
  ~gameChainFuzzDir() {
    std::error_code ec;
    if (made) std::filesystem::remove_all(path, ec);
  }
};
const std::string& fuzzDir() {
  static const gameChainFuzzDir d;
  return d.path;
}
const char* kCommands[] = {"GetNodeID",        "GetNodeState",      "GetConsoleLog",     "GetHostAccount",
                           "GetHostOpenAccount", "GetNetworktime",  "SynthLastError",    "SynthGetGameData",
                           "SynthGetGameChat", "SynthOpenAccount",  "SynthSendGameData", "SynthPostGameData",
                           "SynthSendGameChat", "SynthPostGameChat", "GetSecondRemaininglConfirm"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::nodeext::riruveruv;
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (sel % 4) {
    case 0:
    case 1: {
      const char* name = sel % 4 == 0 ? SynthAccountFile : HostKeystoreFile;
      {
        std::ofstream f(fuzzDir() + "/" + name, std::ios::binary | std::ios::trunc);
        f << rest;
      }
      GameChainOptions o;
      o.workDir = fuzzDir();
      RiruVeruv g(o);
      g.Init(nullptr, sel & 0x80, nullptr);
      g.Close();
      break;
    }
    case 2: {
      auto r = ParseStream(ByteView(data + 1, size - 1));
      (void)r;
      break;
    }
    default: {
      RiruVeruv g;
      g.GetRiruVeruvRpc()->initRiruVeruvRpc(&g);
      g.PushSynthData(DefaultSynthAddress(), std::nullopt, 1, std::nullopt, ByteView(data, size), 1);
      RiruVeruvCmd c{(sel & 0x40) ? "uid" : "", kCommands[(sel >> 2) % std::size(kCommands)], rest};
      (void)g.GetRiruVeruvRpc()->rpcRecvRiruVeruv(c);
      break;
    }
  }
  return 0;
}
