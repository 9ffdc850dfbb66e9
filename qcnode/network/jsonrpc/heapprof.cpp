#include "network/jsonrpc/heapprof.h"

#include <dlfcn.h>
#include <gperftools/heap-profiler.h>

#include <cstdlib>

namespace qc::network::jsonrpc {

namespace {

// Looked up at run time so that the library does not force tcmalloc on its
// host: a host that links libtcmalloc and starts its heap profiler gets real
// profiles (gperftools' heap-profile format).
class TcmallocHeapProfiler final : public IHeapProfiler {
 public:
  qc::Result<std::string> HeapProfile() override {
    auto running = reinterpret_cast<decltype(&IsHeapProfilerRunning)>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    auto profile = reinterpret_cast<decltype(&GetHeapProfile)>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    if (!running || !profile) return qc::Error::Text("no heap profiler in this process");
    if (!running()) return qc::Error::Text("heap profiler not running");
    char* text = profile();
    if (!text) return qc::Error::Text("heap profiler gave no profile");
    std::string out(text);
    std::free(text);
    return out;
  }
};

}  // namespace

std::shared_ptr<IHeapProfiler> NewTcmallocHeapProfiler() { return std::make_shared<TcmallocHeapProfiler>(); }

}  // namespace qc::network::jsonrpc
