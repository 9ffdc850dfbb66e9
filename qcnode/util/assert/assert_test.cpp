/*
 * Exercises Should with an installed dialog that records what it is shown, then with the built-in
 * dialog. The fixture turns quiet mode off for its tests and puts the defaults back afterwards,
 * which the quiet-mode test depends on. Ignored call sites outlive a test, so a test that answers
 * Ignore needs call sites of its own.
 */
#include "util/assert/assert.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace qc::util::assert {
namespace {

struct Shown {
  std::string title;
  std::string message;
};

// Quiet mode off and a recording dialog that gives `answer`.
class Should_ : public ::testing::Test {
 protected:
  // The dialog captures this, so TearDown has to remove it before the fixture is destroyed. It
  // reads answer at each call, which lets a test change the reply after SetUp.
  void SetUp() override {
    SetQuietMode(false);
    SetDialog([this](std::string_view t, std::string_view m) {
      shown.push_back({std::string(t), std::string(m)});
      return answer;
    });
  }
  void TearDown() override {
    SetDialog(nullptr);
    SetDialogPolicy(Answer::Continue);
    SetQuietMode(true);
  }
  std::vector<Shown> shown;
  Answer answer = Answer::Continue;
};

TEST(ShouldQuiet, QuietFromStartAndSilent) {
  EXPECT_TRUE(QuietMode());
  int calls = 0;
  SetDialog([&](std::string_view, std::string_view) {
    ++calls;
    return Answer::Continue;
  });
  Should(false, "key encode failure");
  Should(false);
  SetDialog(nullptr);
  EXPECT_EQ(calls, 0);
}

TEST_F(Should_, TrueConditionShowsNothing) {
  Should(true, "fine %d", 1);
  EXPECT_TRUE(shown.empty());
}

TEST_F(Should_, MessageFormsAndFrames) {
  // Must stay directly above the check, since it computes that line's number.
  const int line = __LINE__ + 1;
  Should(false, "grant cache mismatch %d", 5);
  Should(false, 1, 2.5, true);
  Should(false);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Caution!!!");

  const std::string first = "Should__MessageFormsAndFrames_Test::TestBody() [assert_test.cpp:" + std::to_string(line) + "]";
  const std::string& m0 = shown[0].message;
  EXPECT_TRUE(m0.starts_with("grant cache mismatch 5\n\n")) << m0;
  EXPECT_NE(m0.find(first), std::string::npos) << m0;
  EXPECT_TRUE(shown[1].message.starts_with("[1 2.5 true]\n\n")) << shown[1].message;
  // With no text and no values the message begins straight with the first frame.
  EXPECT_TRUE(std::regex_search(shown[2].message, std::regex(R"(^[^\n]+TestBody\(\) \[assert_test\.cpp:\d+\])")))
      << shown[2].message;

  // The test runner's frames make the stack deeper than 10: ten frames, two
  // line breaks between them, then "...".
  const std::string frames = m0.substr(std::string("grant cache mismatch 5\n\n").size());
  ASSERT_TRUE(frames.ends_with("\n...")) << frames;
  const std::string body = frames.substr(0, frames.size() - 4);
  size_t count = 1;
  // Starts at 1 because n frames have n - 1 separators: nine breaks mean 10 frames.
  for (size_t p = body.find("\n\n"); p != std::string::npos; p = body.find("\n\n", p + 2)) ++count;
  EXPECT_EQ(count, 10u) << body;
  EXPECT_TRUE(std::regex_match(body, std::regex(R"((\S.*\(\) \[[^\]/]*:\d+\](\n\n)?){10})"))) << body;
}

TEST_F(Should_, IgnoreSilencesOnlyThatCallSite) {
  answer = Answer::Ignore;
  // The texts differ (0, 1, 2) but the call site does not, so only the first round is shown.
  for (int i = 0; i < 3; ++i) Should(false, "site A %d", i);
  for (int i = 0; i < 3; ++i) Should(false, "site B %d", i);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].message.starts_with("site A 0"));
  EXPECT_TRUE(shown[1].message.starts_with("site B 0"));
}

TEST_F(Should_, ContinueKeepsAsking) {
  for (int i = 0; i < 3; ++i) Should(false, "again");
  EXPECT_EQ(shown.size(), 3u);
}

TEST_F(Should_, BuiltInDialogWritesAndFollowsThePolicy) {
  SetDialog(nullptr);
  SetDialogPolicy(Answer::Ignore);
  // Both rounds must fail at the same call site: the first stores it as ignored, the second prints
  // nothing.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    Should(false, "invariant %s", "broken");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (i == 0) {
      EXPECT_TRUE(err.starts_with("Caution!!!\ninvariant broken\n\n")) << err;
      EXPECT_NE(err.find("TestBody() [assert_test.cpp:"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");  // ignored from now on
    }
  }
}

TEST_F(Should_, StopEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check ends its process, so it runs in a child whose exit status 1 and stderr text are
  // matched.
  EXPECT_EXIT(
      {
        SetDialog(nullptr);
        SetDialogPolicy(Answer::Stop);
        Should(false, "stop here");
      },
      ::testing::ExitedWithCode(1), "stop here");
}

}  // namespace
}  // namespace qc::util::assert
