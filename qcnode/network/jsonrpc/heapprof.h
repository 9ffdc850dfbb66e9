// The heap profile behind "/pprof". The process's allocator decides whether a
// profile can be had: with tcmalloc loaded the profile is its heap sample,
// otherwise the profiler reports that it has none.
#pragma once

#include <memory>
#include <string>

#include "util/cerrors/error.h"

namespace qc::network::jsonrpc {

class IHeapProfiler {
 public:
  virtual ~IHeapProfiler() = default;
  virtual qc::Result<std::string> HeapProfile() = 0;
};

// The gperftools heap sample of the running process, when tcmalloc is its allocator.
std::shared_ptr<IHeapProfiler> NewTcmallocHeapProfiler();

}  // namespace qc::network::jsonrpc
