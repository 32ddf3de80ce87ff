#include "plugin/core/corignore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace {

using plugin::core::corignore::IgnoreMatcher;
using plugin::core::corignore::load_matcher;

struct MatchCase {
  const char* name;
  const char* rules;
  const char* path;
  bool is_dir;
  bool ignored;
};

class IgnoreMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(IgnoreMatchTest, LastMatchingRuleDecides) {
  IgnoreMatcher matcher;
  ASSERT_TRUE(matcher.add_lines(GetParam().rules).empty());
  EXPECT_EQ(matcher.is_ignored(GetParam().path, GetParam().is_dir), GetParam().ignored)
      << GetParam().rules << " / " << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoreMatchTest,
    ::testing::Values(MatchCase{"StarAtAnyDepth", "*.md", "docs/README.md", false, true},
                      MatchCase{"StarAtTop", "*.md", "README.md", false, true},
                      MatchCase{"CaseSensitive", "*.md", "NOTES.MD", false, false},
                      MatchCase{"AnchoredTop", "/notes.txt", "notes.txt", false, true},
                      MatchCase{"AnchoredNotInSubfolder", "/notes.txt", "lib/notes.txt", false, false},
                      MatchCase{"SlashInsideAnchors", "lib/x.lua", "src/lib/x.lua", false, false},
                      MatchCase{"DirOnlyRuleSkipsFile", "build/", "build", false, false},
                      MatchCase{"DirOnlyRuleMatchesFolder", "build/", "build", true, true},
                      MatchCase{"ParentFolderDecides", "build/", "build/keep.txt", false, true},
                      MatchCase{"NegationAfter", "*.log\n!keep.log", "keep.log", false, false},
                      MatchCase{"LastRuleWins", "!keep.log\n*.log", "keep.log", false, true},
                      MatchCase{"DoubleStarPrefix", "**/cache", "a/b/cache", true, true},
                      MatchCase{"DoubleStarMiddleZero", "a/**/b.txt", "a/b.txt", false, true},
                      MatchCase{"DoubleStarMiddleMany", "a/**/b.txt", "a/x/y/b.txt", false, true},
                      MatchCase{"DoubleStarSuffix", "assets/**", "assets/img/x.png", false, true},
                      MatchCase{"DoubleStarSuffixNotFolderItself", "assets/**", "assets", true, false},
                      MatchCase{"StarDoesNotCrossSlash", "a/*.txt", "a/b/c.txt", false, false},
                      MatchCase{"QuestionMark", "file?.txt", "file1.txt", false, true},
                      MatchCase{"ClassRange", "log[0-9].txt", "log7.txt", false, true},
                      MatchCase{"NegatedClass", "log[!0-9].txt", "log7.txt", false, false},
                      MatchCase{"CommentAndBlank", "# *.txt\n\n", "a.txt", false, false},
                      MatchCase{"EscapedHash", "\\#name", "#name", false, true},
                      MatchCase{"TrailingBlanksTrimmed", "a.txt   ", "a.txt", false, true},
                      MatchCase{"CarriageReturn", "a.txt\r\nb.txt\r\n", "b.txt", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IgnoreMatcherTest, UnclosedClassIsALineThatDoesNotParse) {
  IgnoreMatcher matcher;
  auto errors = matcher.add_lines("*.tmp\nlog[0-9\n*.bak");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("line 2: ")) << errors[0];
  EXPECT_TRUE(matcher.is_ignored("x.tmp", false));
  EXPECT_TRUE(matcher.is_ignored("x.bak", false));
  EXPECT_FALSE(matcher.is_ignored("log5", false));
}

class LoadMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::capture_log().take(); }
  test_support::TempDir dir;
};

TEST_F(LoadMatcherTest, GitFoldersAreLeftOutWithoutAnIgnoreFile) {
  auto matcher = load_matcher(dir.path());
  EXPECT_TRUE(matcher.is_ignored(".git", true));
  EXPECT_TRUE(matcher.is_ignored("lib/.git", true));
  EXPECT_FALSE(matcher.is_ignored(".git", false));
  EXPECT_TRUE(test_support::capture_log().take(logger::Level::Warn).empty());
}

TEST_F(LoadMatcherTest, FileRulesComeAfterTheBuiltInRuleAndByteOrderMarkIsSkipped) {
  test_support::write_file(dir / ".corignore", "\xEF\xBB\xBF*.md\n!.git/\n");
  auto matcher = load_matcher(dir.path());
  EXPECT_TRUE(matcher.is_ignored("README.md", false));
  EXPECT_FALSE(matcher.is_ignored(".git", true));
}

TEST_F(LoadMatcherTest, AFolderNamedLikeTheIgnoreFileIsNotRead) {
  std::filesystem::create_directories(dir / ".corignore");
  auto matcher = load_matcher(dir.path());
  EXPECT_FALSE(matcher.is_ignored("README.md", false));
  EXPECT_TRUE(matcher.is_ignored(".git", true));
}

TEST_F(LoadMatcherTest, BadLineIsLoggedOnceAndGoodLinesStay) {
  test_support::write_file(dir / ".corignore", "[a\n*.md\n[b\n");
  auto matcher = load_matcher(dir.path());
  EXPECT_TRUE(matcher.is_ignored("README.md", false));
  auto entries = test_support::capture_log().take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[plugins] Failed to parse .corignore");
  EXPECT_EQ(entries[0].target, "core_lib::plugin::core::corignore");
  EXPECT_EQ(entries[0].fields["path"], (dir / ".corignore").string());
}

}  // namespace
