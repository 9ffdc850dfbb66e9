// The most recent log lines, kept in memory for the library's log exports,
// and the file "RiruVeruv.log" in the node's working directory that receives
// every logged text.
//
// PrintLn stores each non-empty line of a text under the next line number
// (the first line is number 1) and keeps at most the 499 most recent lines;
// the whole text is appended to the file, which is opened and closed per
// call. GetLogLine hands out the lines logged since a reader's index.
// All operations of one LineBuffer are serialised by its lock (file append
// included); the package functions use one process-wide LineBuffer whose
// file lies in osfile::GetWd().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qc::util::mobileLog {

inline constexpr int64_t mobileBufferMax = 500;
inline constexpr std::string_view mobileLogFileName = "RiruVeruv.log";
// No limit on the bytes GetLogLine may return.
inline constexpr std::size_t kNoByteLimit = std::numeric_limits<std::size_t>::max();

class LineBuffer {
 public:
  // `dir` names the folder of the log file at each append; an empty result
  // (or an empty function) skips the file.
  explicit LineBuffer(std::function<std::string()> dir);

  // Stores the lines of `text` and appends the text, unchanged, to the file.
  void PrintLn(std::string_view text);

  // The lines logged since `*index`, at most the `maxLine` most recent (older
  // unread lines are skipped), each followed by CR LF, and no more than
  // `maxBytes` bytes in all. `*index` moves past the last line returned, so
  // lines that do not fit `maxBytes` stay for the next call. A single line
  // longer than `maxBytes` is cut to fit (on a UTF-8 boundary) so the reader
  // always moves on. Nothing new, or a `maxBytes` below 2, returns an empty
  // text and leaves `*index` alone.
  std::string GetLogLine(int64_t* index, int64_t maxLine, std::size_t maxBytes = kNoByteLimit);

 private:
  void appendFile(std::string_view text);

  std::mutex mutex_;
  std::function<std::string()> dir_;
  std::map<int64_t, std::string> mobileStrings_;
  int64_t mobileCount_ = 0;
};

// The process-wide buffer.
LineBuffer& Default();

// Default().PrintLn / Default().GetLogLine.
void PrintLn(std::string_view text);
std::string GetLogLine(int64_t* index, int64_t maxLine, std::size_t maxBytes = kNoByteLimit);

}  // namespace qc::util::mobileLog
