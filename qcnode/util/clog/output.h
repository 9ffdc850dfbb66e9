// The built-in back end's optional outputs: the size-rotated log file and the
// start text written once before the next line. Both stay dormant unless
// switched on (fileOutOn, setLogStart).
//
// FileRotator writes are serialised by the built-in back end's output lock;
// a FileRotator used on its own must be guarded by its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/cerrors/error.h"
#include "util/clog/clog.h"

namespace qc::util::clog {

// The current back end.
ILoggerRuntime& loggerRuntime();

// The built-in back end also writes to g_file().
extern std::atomic<bool> fileOutOn;

// A log file that moves on to a new file once it passes MaxSize bytes.
struct FileRotator {
  static constexpr int64_t kDefaultMaxSize = 104857600;  // 100 MiB

  std::string FName;    // base name in rotated file names
  std::string Path;     // the current file
  int64_t MaxSize = 0;  // rotation threshold; 0 means kDefaultMaxSize
  int64_t written = 0;  // bytes written to the current file
  int64_t block = 0;    // rotation counter
  std::string created;  // creation stamp in rotated file names

  FileRotator() = default;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;
  ~FileRotator();

  // Writes `p` (opening Path on first use, appending, mode 0755) and returns
  // the byte count written. Once `written` passes MaxSize the file is
  // flushed and closed and Path becomes "./.logs/<FName>.<created><block>.log"
  // for the next write; the back end is told the finished file's size.
  // A file that cannot be opened gives an error and writes nothing.
  Result<int64_t> Write(std::string_view p);

 private:
  int file = -1;  // the open file, -1 until the first write
};

// The one rotating file of the built-in back end.
FileRotator& g_file();

// Start text (guarded by one lock).
std::string getLogStart();
void setLogStart(std::string text);
void setLogExist(bool exist);
bool isPreventSplit();

}  // namespace qc::util::clog
