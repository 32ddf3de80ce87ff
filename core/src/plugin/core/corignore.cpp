#include "plugin/core/corignore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/files.h"
#include "logger/log.h"

namespace plugin::core::corignore {
namespace {

using Token = IgnoreRule::Token;
using Kind = Token::Kind;

Token token_of(Kind kind, char ch = 0) {
  Token token;
  token.kind = kind;
  token.ch = ch;
  return token;
}

// Trailing blanks go unless escaped with "\".
std::string_view trim_trailing_blanks(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

common::Result<std::vector<Token>> compile(std::string_view glob) {
  std::vector<Token> tokens;
  size_t i = 0;
  if (glob == "**") return std::vector<Token>{token_of(Kind::All)};
  if (glob.starts_with("**/")) {
    tokens.push_back(token_of(Kind::DirsPrefix));
    i = 3;
  }
  while (i < glob.size()) {
    char c = glob[i];
    if (c == '/' && glob.substr(i).starts_with("/**/")) {
      tokens.push_back(token_of(Kind::SlashDirs));
      i += 4;
      continue;
    }
    if (c == '/' && glob.substr(i) == "/**") {
      tokens.push_back(token_of(Kind::SlashAll));
      break;
    }
    if (c == '*') {
      // Any other run of stars is one "*".
      while (i < glob.size() && glob[i] == '*') ++i;
      tokens.push_back(token_of(Kind::Star));
      continue;
    }
    if (c == '?') {
      tokens.push_back(token_of(Kind::AnyChar));
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= glob.size()) return common::fail("dangling escape at the end of the pattern");
      tokens.push_back(token_of(Kind::Literal, glob[i + 1]));
      i += 2;
      continue;
    }
    if (c == '[') {
      Token token = token_of(Kind::Class);
      size_t j = i + 1;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
        token.negated_class = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < glob.size()) {
        char d = glob[j];
        if (d == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        if (d == '\\' && j + 1 < glob.size()) d = glob[++j];
        char low = d;
        char high = d;
        if (j + 2 < glob.size() && glob[j + 1] == '-' && glob[j + 2] != ']') {
          high = glob[j + 2];
          if (high == '\\' && j + 3 < glob.size()) {
            high = glob[j + 3];
            ++j;
          }
          j += 2;
        }
        token.set.emplace_back(low, high);
        ++j;
      }
      if (!closed) return common::fail(fmt::format("unclosed character class in '{}'", glob));
      tokens.push_back(std::move(token));
      i = j;
      continue;
    }
    tokens.push_back(token_of(Kind::Literal, c));
    ++i;
  }
  return tokens;
}

bool class_matches(const Token& token, char c) {
  if (c == '/') return false;
  bool in = false;
  for (auto [low, high] : token.set) in = in || (c >= low && c <= high);
  return in != token.negated_class;
}

}  // namespace

common::Result<std::vector<IgnoreRule>> IgnoreRule::parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_trailing_blanks(line);
  if (line.empty() || line.front() == '#') return std::vector<IgnoreRule>{};
  IgnoreRule rule;
  if (line.front() == '!') {
    rule.negated_ = true;
    line.remove_prefix(1);
  } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  }
  if (line.size() > 1 && line.back() == '/') {
    rule.dir_only_ = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::vector<IgnoreRule>{};
  // A "/" anywhere but at the end anchors the rule at the top folder; otherwise it matches a name
  // at any depth.
  bool anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  std::string glob = anchored || line.starts_with("**/") ? std::string(line) : "**/" + std::string(line);
  auto tokens = compile(glob);
  if (!tokens) return std::move(tokens).take_error();
  rule.tokens_ = std::move(*tokens);
  return std::vector<IgnoreRule>{std::move(rule)};
}

bool IgnoreRule::match_from(size_t t, std::string_view path, size_t pos, std::vector<int8_t>& memo) const {
  const size_t width = path.size() + 1;
  int8_t& seen = memo[t * width + pos];
  if (seen != 0) return seen > 0;
  bool result = false;
  if (t == tokens_.size()) {
    result = pos == path.size();
  } else {
    const Token& token = tokens_[t];
    switch (token.kind) {
      case Kind::Literal:
        result = pos < path.size() && path[pos] == token.ch && match_from(t + 1, path, pos + 1, memo);
        break;
      case Kind::AnyChar:
        result = pos < path.size() && path[pos] != '/' && match_from(t + 1, path, pos + 1, memo);
        break;
      case Kind::Class:
        result = pos < path.size() && class_matches(token, path[pos]) && match_from(t + 1, path, pos + 1, memo);
        break;
      case Kind::Star:
        for (size_t end = pos;; ++end) {
          if (match_from(t + 1, path, end, memo)) {
            result = true;
            break;
          }
          if (end >= path.size() || path[end] == '/') break;
        }
        break;
      case Kind::DirsPrefix:
        result = match_from(t + 1, path, pos, memo);
        for (size_t end = pos; !result && end < path.size(); ++end) {
          if (path[end] == '/') result = match_from(t + 1, path, end + 1, memo);
        }
        break;
      case Kind::SlashDirs:
        if (pos < path.size() && path[pos] == '/') {
          result = match_from(t + 1, path, pos + 1, memo);
          for (size_t end = pos + 1; !result && end < path.size(); ++end) {
            if (path[end] == '/') result = match_from(t + 1, path, end + 1, memo);
          }
        }
        break;
      case Kind::SlashAll: result = pos + 1 < path.size() && path[pos] == '/'; break;
      case Kind::All: result = true; break;
    }
  }
  seen = result ? 1 : -1;
  return result;
}

bool IgnoreRule::matches(std::string_view path, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  std::vector<int8_t> memo((tokens_.size() + 1) * (path.size() + 1), 0);
  return match_from(0, path, 0, memo);
}

std::vector<std::string> IgnoreMatcher::add_lines(std::string_view text) {
  std::vector<std::string> errors;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t number = 0;
  while (!text.empty() || number == 0) {
    ++number;
    auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    auto rules = IgnoreRule::parse_line(line);
    if (!rules) {
      errors.push_back(fmt::format("line {}: {}", number, rules.error()));
      continue;
    }
    for (auto& rule : *rules) add(std::move(rule));
    if (text.empty()) break;
  }
  return errors;
}

int IgnoreMatcher::decide(std::string_view path, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->matches(path, is_dir)) return it->negated() ? -1 : 1;
  }
  return 0;
}

bool IgnoreMatcher::is_ignored(std::string_view relative_path, bool is_dir) const {
  while (relative_path.starts_with("./")) relative_path.remove_prefix(2);
  while (relative_path.ends_with('/')) relative_path.remove_suffix(1);
  if (int decided = decide(relative_path, is_dir); decided != 0) return decided > 0;
  // The nearest parent folder a rule speaks of decides.
  for (auto slash = relative_path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = relative_path.rfind('/', slash - 1)) {
    if (int decided = decide(relative_path.substr(0, slash), true); decided != 0) return decided > 0;
  }
  return false;
}

IgnoreMatcher load_matcher(const std::filesystem::path& plugin_dir) {
  IgnoreMatcher matcher;
  auto builtin = IgnoreRule::parse_line(".git/");
  for (auto& rule : *builtin) matcher.add(std::move(rule));
  auto file = plugin_dir / ".corignore";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return matcher;
  auto text = common::read_text_file(file);
  if (!text) {
    logger::warn(kLogTarget, "[plugins] Failed to parse .corignore", {{"path", file}, {"err", text.error()}});
    return matcher;
  }
  auto errors = matcher.add_lines(*text);
  if (!errors.empty()) {
    logger::warn(kLogTarget, "[plugins] Failed to parse .corignore",
                 {{"path", file}, {"err", fmt::format("{}", fmt::join(errors, "; "))}});
  }
  return matcher;
}

}  // namespace plugin::core::corignore
