/*
 * Adds and takes share one process-wide vector, so a take drains the warnings of every thread.
 */
#include "nodeext/websock/warntext/warntext.h"

#include <mutex>

namespace qc::nodeext::websock::warntext {
namespace {
std::mutex warnTextMutex;
std::vector<std::string> warnTexts;
}  // namespace

void AddWarnText(std::string text) {
  std::lock_guard lock(warnTextMutex);
  warnTexts.push_back(std::move(text));
}

std::vector<std::string> GetWarnText() {
  std::vector<std::string> out;
  std::lock_guard lock(warnTextMutex);
  // Swapping under the lock returns and clears in one step, losing no text.
  out.swap(warnTexts);
  return out;
}

}  // namespace qc::nodeext::websock::warntext
