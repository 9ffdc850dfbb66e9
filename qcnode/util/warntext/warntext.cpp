#include "util/warntext/warntext.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace qc::util::warntext {
namespace {
std::mutex warnTextMutex;
// Each kept text once, with the number of times it was added, in the order
// of first arrival; the map's keys are the texts themselves (their nodes
// never move, so the list points at them).
std::unordered_map<std::string, size_t> warnIndex;
std::vector<std::pair<const std::string*, uint64_t>> warnTexts;
uint64_t warnDropped = 0;

std::string withCount(const std::string& text, uint64_t n) {
  if (n <= 1) return text;
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
  return text.substr(0, end) + " (" + std::to_string(n) + " times)" + text.substr(end);
}
}  // namespace

void AddWarnText(std::string text) {
  if (text.size() > MAX_WARN_TEXT_SIZE) {
    // Cut before a character, not inside a UTF-8 sequence.
    size_t cut = MAX_WARN_TEXT_SIZE;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    text.resize(cut);
  }
  std::lock_guard lock(warnTextMutex);
  if (auto it = warnIndex.find(text); it != warnIndex.end()) {
    warnTexts[it->second].second++;
    return;
  }
  if (warnTexts.size() >= MAX_WARN_TEXTS) {
    warnDropped++;
    return;
  }
  auto [it, added] = warnIndex.emplace(std::move(text), warnTexts.size());
  (void)added;
  warnTexts.emplace_back(&it->first, 1);
}

std::vector<std::string> GetWarnText() {
  std::vector<std::string> out;
  std::lock_guard lock(warnTextMutex);
  out.reserve(warnTexts.size() + 1);
  for (const auto& [text, n] : warnTexts) out.push_back(withCount(*text, n));
  if (warnDropped > 0) out.push_back(std::to_string(warnDropped) + " more warning texts were not kept");
  warnTexts.clear();
  warnIndex.clear();
  warnDropped = 0;
  return out;
}

size_t WarnTextCount() {
  std::lock_guard lock(warnTextMutex);
  return warnTexts.size();
}

}  // namespace qc::util::warntext
