/*
 * Checks line numbering, the in-memory limit, reader indexes, byte limits and the log file. Store
 * fills a fresh buffer so that line number n holds the text Ln, and Lines builds the matching
 * output of a read. The last test uses the process-wide buffer and so has to allow for lines
 * already in it.
 */
#include "util/mobileLog/mobileLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/osfile/osfile.h"
#include "util/testsupport/testsupport.h"

namespace qc::util::mobileLog {
namespace {

namespace fs = std::filesystem;

std::string Lines(int from, int to) {  // "L<from>\r\n" ... "L<to>\r\n"
  std::string s;
  for (int i = from; i <= to; ++i) s += "L" + std::to_string(i) + "\r\n";
  return s;
}

void Store(LineBuffer& b, int count) {
  for (int i = 1; i <= count; ++i) b.PrintLn("L" + std::to_string(i) + "\n");
}

class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string Read(std::string_view name) const {
    std::ifstream f(path_ + "/" + std::string(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  util::testsupport::TempFolder tmp_{"mobilelog"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string path_ = tmp_.str();
};

TEST(LineBuffer, FirstReadStartsWithTheUnusedLineZero) {
  // A null function means no log file, so just the memory side is tested.
  LineBuffer b(nullptr);
  Store(b, 3);
  int64_t idx = 0;
  EXPECT_EQ(b.GetLogLine(&idx, 100), "\r\n" + Lines(1, 3));
  EXPECT_EQ(idx, 4);
}

TEST(LineBuffer, ReadKeepsTheMostRecentAndAdvances) {
  LineBuffer b(nullptr);
  Store(b, 150);
  int64_t idx = 0;
  EXPECT_EQ(b.GetLogLine(&idx, 100), Lines(51, 150));
  EXPECT_EQ(idx, 151);
  EXPECT_EQ(b.GetLogLine(&idx, 100), "");
  EXPECT_EQ(idx, 151);
  b.PrintLn("L151\n");
  EXPECT_EQ(b.GetLogLine(&idx, 100), Lines(151, 151));
  EXPECT_EQ(idx, 152);
}

TEST(LineBuffer, HoldsThe499MostRecentLines) {
  LineBuffer b(nullptr);
  Store(b, 600);
  int64_t idx = 0;
  // Numbers 0 to 101 are not held and read as empty lines.
  std::string want;
  // 600 lines put the next number at 601; the 499 held are 102 to 600, and the 102 numbers below
  // them still yield CR LF.
  for (int i = 0; i <= 101; ++i) want += "\r\n";
  want += Lines(102, 600);
  EXPECT_EQ(b.GetLogLine(&idx, 1000), want);
  EXPECT_EQ(idx, 601);
}

TEST(LineBuffer, SplitsTextsAndAppendsThemUnchangedToTheFile) {
  TempDir dir;
  LineBuffer b([&] { return dir.path(); });
  const std::string text = "first\n\nsecond\n";
  b.PrintLn(text);
  b.PrintLn("third");
  int64_t idx = 1;
  // The blank line in the text gets no number, and "third" is stored although no newline ends it.
  EXPECT_EQ(b.GetLogLine(&idx, 100), "first\r\nsecond\r\nthird\r\n");
  EXPECT_EQ(dir.Read(mobileLogFileName), text + "third");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/RiruVeruv.log").c_str(), &st), 0);
  // The file is created with mode 0755; the owner's execute bit is tested because common umasks
  // leave it.
  EXPECT_EQ(st.st_mode & 0100, 0100);
}

TEST(LineBuffer, MissingFolderSkipsTheFileOnly) {
  LineBuffer b([] { return std::string("/no/such/folder/at/all"); });
  b.PrintLn("kept\n");
  int64_t idx = 1;
  EXPECT_EQ(b.GetLogLine(&idx, 100), "kept\r\n");
}

TEST(LineBuffer, LinesThatDoNotFitStayForTheNextRead) {
  LineBuffer b(nullptr);
  Store(b, 12);  // L1..L9 take 4 bytes with CR LF, L10.. take 5
  int64_t idx = 1;
  struct Case {
    std::size_t room;
    std::string want;
    int64_t idx;
  };
  const Case cases[] = {
      {1, "", 1},                          // no room for even CR LF: nothing taken
      {9, Lines(1, 2), 3},                 // two whole lines, the third waits
      {10, Lines(3, 4), 5},                // 8 bytes used, L5 would need 12
      {100, Lines(5, 12), 13},             // the rest, nothing lost
      {100, "", 13},
  };
  // idx carries over from case to case, so their order matters.
  for (const Case& c : cases) {
    EXPECT_EQ(b.GetLogLine(&idx, 100, c.room), c.want) << c.room;
    EXPECT_EQ(idx, c.idx) << c.room;
  }
}

TEST(LineBuffer, LineLargerThanTheRoomIsCutSoTheReaderMovesOn) {
  LineBuffer b(nullptr);
  b.PrintLn("abcdefgh\n");
  b.PrintLn("\xC3\xA9\xC3\xA9\n");  // two 2-byte characters
  b.PrintLn("z\n");
  int64_t idx = 1;
  // Two of the 6 bytes are kept for CR LF, which leaves 4 for text.
  EXPECT_EQ(b.GetLogLine(&idx, 100, 6), "abcd\r\n");
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(b.GetLogLine(&idx, 100, 5), "\xC3\xA9\r\n");  // not inside a character
  EXPECT_EQ(idx, 3);
  EXPECT_EQ(b.GetLogLine(&idx, 100, 5), "z\r\n");
}

TEST(LineBuffer, ByteLimitStillSkipsBeyondMaxLine) {
  LineBuffer b(nullptr);
  Store(b, 20);
  int64_t idx = 1;
  // Reading starts at 21 - 5 = 16 even though the bytes run out sooner; L17 would bring the total
  // to 10.
  EXPECT_EQ(b.GetLogLine(&idx, 5, 9), Lines(16, 16));  // L16 and L17 take 5 bytes each
  EXPECT_EQ(idx, 17);
  EXPECT_EQ(b.GetLogLine(&idx, 5), Lines(17, 20));
}

TEST(MobileLog, ProcessBufferWritesIntoTheWorkingDirectory) {
  TempDir dir;
  osfile::SetWd(dir.path());
  // The shared buffer may hold lines from earlier callers; the read that follows moves idx past
  // them, so the check sees just this test's line.
  int64_t idx = 1;  // line 0 is never stored
  (void)GetLogLine(&idx, 1 << 20);
  PrintLn("process line\n");
  EXPECT_EQ(GetLogLine(&idx, 100), "process line\r\n");
  EXPECT_EQ(dir.Read(mobileLogFileName), "process line\n");
  osfile::SetWd("");
}

}  // namespace
}  // namespace qc::util::mobileLog
