/*
 * Numbers logged lines, keeps the recent ones in a map and appends the raw text to a log file.
 * mobileCount_ is the next number to give out; a reader holds its own index and is up to date once
 * it reaches that count. The free functions forward to one shared buffer.
 */
#include "util/mobileLog/mobileLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/osfile/osfile.h"

namespace qc::util::mobileLog {

LineBuffer::LineBuffer(std::function<std::string()> dir) : dir_(std::move(dir)) {}

void LineBuffer::PrintLn(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (mobileCount_ == 0) mobileCount_ = 1;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view part = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!part.empty()) {
      mobileStrings_[mobileCount_] = std::string(part);
      ++mobileCount_;
    }
    // After the 500th line mobileCount_ is 501 and number 1 goes, leaving 2 to 500: 499 lines. One
    // erase per part is enough, as a part adds at most one line.
    if (mobileCount_ > mobileBufferMax) mobileStrings_.erase(mobileCount_ - mobileBufferMax);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  appendFile(text);
}

void LineBuffer::appendFile(std::string_view text) {
  if (!dir_) return;
  const std::string dir = dir_();
  if (dir.empty()) return;
  std::string path = dir;
  path += '/';
  path += mobileLogFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0755);
  if (fd < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string LineBuffer::GetLogLine(int64_t* index, int64_t maxLine, std::size_t maxBytes) {
  std::lock_guard lock(mutex_);
  int64_t start = *index;
  if (start >= mobileCount_ || maxBytes < 2) return {};
  maxLine = std::max<int64_t>(maxLine, 0);
  // With mobileCount_ 151, start 0 and maxLine 100, reading starts at 51. A maxLine of 0 skips all
  // unread lines.
  if (maxLine < mobileCount_ - start) start = mobileCount_ - maxLine;

  std::string out;
  int64_t next = start;  // first number not handed out
  for (int64_t n = start; n < mobileCount_; ++n) {
    if (n < 0) {
      next = n + 1;
      continue;
    }
    const auto it = mobileStrings_.find(n);
    std::string_view line = it == mobileStrings_.end() ? std::string_view() : std::string_view(it->second);
    if (out.size() + line.size() + 2 > maxBytes) {
      // out is empty just before the first line handed out, since even an empty line adds CR LF.
      if (!out.empty()) break;
      // One line larger than the whole room: hand out what fits.
      std::size_t cut = maxBytes - 2;
      while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      // With maxBytes 5, cut starts at 3; in two 2-byte characters byte 3 is a continuation byte,
      // so cut falls to 2.
      line = line.substr(0, cut);
    }
    out += line;
    out += "\r\n";
    next = n + 1;
  }
  *index = std::max(next, *index);
  return out;
}

LineBuffer& Default() {
  // Built on first use; C++ makes that initialisation thread-safe.
  static LineBuffer buffer([] { return osfile::GetWd(); });
  return buffer;
}

void PrintLn(std::string_view text) { Default().PrintLn(text); }

std::string GetLogLine(int64_t* index, int64_t maxLine, std::size_t maxBytes) {
  return Default().GetLogLine(index, maxLine, maxBytes);
}

}  // namespace qc::util::mobileLog
