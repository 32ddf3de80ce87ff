#pragma once
// The ignore file of a plugin folder, ".corignore", in gitignore syntax: "#" comments, "!"
// re-includes, a trailing "/" for folders only, a "/" before the end anchors at the plugin's top
// folder, "*", "?", "[...]" classes and "**"; among the rules that match a path the last decides.
// A built-in ".git/" rule comes before the file's own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace plugin::core::corignore {

inline constexpr std::string_view kLogTarget = "core_lib::plugin::core::corignore";

class IgnoreRule {
 public:
  // One piece of a compiled pattern.
  struct Token {
    enum class Kind : uint8_t {
      Literal,     // `ch`
      AnyChar,     // "?": one character but "/"
      Star,        // "*": any run without "/"
      Class,       // "[...]": one character of `set` (or not of it), never "/"
      DirsPrefix,  // leading "**/": nothing, or any run that ends with "/"
      SlashDirs,   // inner "/**/": "/", or "/" + any run + "/"
      SlashAll,    // trailing "/**": "/" and at least one more character
      All,         // a pattern of "**" alone: everything
    };
    Kind kind = Kind::Literal;
    char ch = 0;
    bool negated_class = false;
    std::vector<std::pair<char, char>> set;  // inclusive ranges
  };

  // One line of an ignore file; nothing (ok with no rule) for blank and comment lines, an error
  // for a line that does not parse (an unclosed "[").
  static common::Result<std::vector<IgnoreRule>> parse_line(std::string_view line);

  bool negated() const { return negated_; }
  // `path` is relative to the plugin's top folder, "/"-separated.
  bool matches(std::string_view path, bool is_dir) const;

 private:
  bool match_from(size_t token, std::string_view path, size_t pos, std::vector<int8_t>& memo) const;

  std::vector<Token> tokens_;
  bool negated_ = false;
  bool dir_only_ = false;
};

class IgnoreMatcher {
 public:
  void add(IgnoreRule rule) { rules_.push_back(std::move(rule)); }
  // Adds every line of `text`; the errors of lines that did not parse, each with its line number.
  std::vector<std::string> add_lines(std::string_view text);

  // The last rule that matches the path decides; when none does, the nearest parent folder that a
  // rule matches decides; otherwise the path is not ignored.
  bool is_ignored(std::string_view relative_path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  // 1: ignored, -1: re-included, 0: no rule matches.
  int decide(std::string_view path, bool is_dir) const;

  std::vector<IgnoreRule> rules_;
};

// The matcher of a plugin folder: ".git/", then the lines of <dir>/.corignore when that is a
// file. Never fails; problems are logged as "[plugins] Failed to parse .corignore".
IgnoreMatcher load_matcher(const std::filesystem::path& plugin_dir);

}  // namespace plugin::core::corignore
