#include "common/json.h"

#include "common/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace common::json {
namespace {

// The strict grammar, written once. A builder turns what it reads into values:
//
//   using Node;                                   the value being read
//   void null(Node&), boolean(Node&, bool), unsigned_int(Node&, uint64_t),
//        signed_int(Node&, int64_t), floating(Node&, double), string(Node&, std::string_view);
//   void located(Node&, Position start, Position end);
//   size_t begin_array();   Status item(Node&&, std::string_view text, int depth);
//   void end_array(Node&, size_t mark);
//   size_t begin_object();  Status member(std::string&& key, Position key_end, Node&&,
//                                         std::string_view text, int depth);
//   void end_object(Node&, size_t mark);
//   static constexpr bool kValues;                false: the builder ignores numbers' values
//
// `text` is the item's own text and `depth` the nesting of its container (1 for the root's), for
// builders that hand the parts of a document on without building them.
template <class Builder>
class Parser {
 public:
  using Node = typename Builder::Node;

  Parser(std::string_view text, Builder& builder) : text_(text), b_(builder) {}

  Status run(Node& root) {
    if (!parse_value(root, 0)) return take_error();
    skip_whitespace();
    if (pos_ < text_.size()) {
      ++pos_;
      return error("trailing characters");
    }
    return {};
  }

 private:
  // Position after the bytes consumed so far: line counted from 1, column = bytes on that line.
  Position here() const { return Position{line_, static_cast<uint32_t>(pos_ - line_start_)}; }
  Error error(std::string_view message) const { return at(std::string(message), here()); }
  bool fail(std::string_view message) {
    error_ = error(message);
    return false;
  }
  Error take_error() { return std::move(*error_); }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else {
        break;
      }
    }
  }

  bool parse_value(Node& out, int depth) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    const Position start{line_, static_cast<uint32_t>(pos_ + 1 - line_start_)};
    char c = peek();
    bool ok;
    switch (c) {
      case 'n':
        ok = parse_literal("null");
        if (ok) b_.null(out);
        break;
      case 't':
        ok = parse_literal("true");
        if (ok) b_.boolean(out, true);
        break;
      case 'f':
        ok = parse_literal("false");
        if (ok) b_.boolean(out, false);
        break;
      case '"':
        ok = parse_string(scratch_);
        if (ok) b_.string(out, scratch_);
        break;
      case '[': ok = parse_array(out, depth + 1); break;
      case '{': ok = parse_object(out, depth + 1); break;
      default:
        if (c == '-' || digit(c)) {
          ok = parse_number(out);
        } else {
          ++pos_;
          return fail("expected value");
        }
    }
    if (!ok) return false;
    b_.located(out, start, here());
    return true;
  }

  bool parse_literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      char c = text_[pos_++];
      if (c != expected) return fail("expected ident");
    }
    return true;
  }

  bool parse_number(Node& out) {
    size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    if (c == '0') {
      ++pos_;
      if (!at_end() && digit(peek())) {
        ++pos_;
        return fail("invalid number");
      }
    } else if (c >= '1' && c <= '9') {
      while (!at_end() && digit(peek())) ++pos_;
    } else {
      ++pos_;
      return fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!digit(peek())) {
        ++pos_;
        return fail("invalid number");
      }
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!digit(peek())) {
        ++pos_;
        return fail("invalid number");
      }
      while (!at_end() && digit(peek())) ++pos_;
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    // An integer that does not fit becomes a float, which is never out of range: a builder that
    // keeps no values need not convert it.
    if constexpr (!Builder::kValues) {
      if (!is_float && pos_ - begin < 300) return true;
    }
    if (!is_float) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          // -0 is an integer zero, not a negative number.
          if (v == 0) {
            b_.unsigned_int(out, 0);
          } else {
            b_.signed_int(out, v);
          }
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          b_.unsigned_int(out, v);
          return true;
        }
      }
    }
    // from_chars rounds exactly like strtod; it refuses only what is out of range, which strtod
    // below tells apart (an underflow reads as zero, an overflow is refused).
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) {
      // Core never changes the C locale, so strtod reads '.' as the decimal point.
      std::string digits(first, last);
      char* parsed_end = nullptr;
      d = std::strtod(digits.c_str(), &parsed_end);
      if (parsed_end != digits.c_str() + digits.size()) return fail("invalid number");
    }
    if (std::isinf(d)) return fail("number out of range");
    b_.floating(out, d);
    return true;
  }

  static void append_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool read_hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return true;
  }

  // Expects the opening quote at the current position.
  bool parse_string(std::string& out) {
    ++pos_;
    out.clear();
    bool ascii = true;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      size_t run = pos_;
      unsigned char high = 0;
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
        ++pos_;
      }
      if (high >= 0x80) ascii = false;
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') {
        // Escapes always give well-formed UTF-8, so only raw bytes above 0x7F need a look.
        if (!ascii && !valid_utf8(out)) return fail("invalid unicode code point");
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      // Escape sequence.
      if (at_end()) return fail("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            uint32_t lo = 0;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  // Skips white space and gives the offset of the next value's first character.
  size_t value_begin() {
    skip_whitespace();
    return pos_;
  }

  bool pass(Status s) {
    if (s) return true;
    error_ = std::move(s).take_error();
    return false;
  }

  bool parse_array(Node& out, int depth) {
    ++pos_;
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a list");
    size_t mark = b_.begin_array();
    if (peek() == ']') {
      ++pos_;
      b_.end_array(out, mark);
      return true;
    }
    while (true) {
      Node item{};
      size_t begin = value_begin();
      if (!parse_value(item, depth)) return false;
      if (!pass(b_.item(std::move(item), text_.substr(begin, pos_ - begin), depth))) return false;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a list");
      char c = text_[pos_++];
      if (c == ']') {
        b_.end_array(out, mark);
        return true;
      }
      if (c != ',') return fail("expected `,` or `]`");
      skip_whitespace();
      if (!at_end() && peek() == ']') {
        ++pos_;
        return fail("trailing comma");
      }
    }
  }

  bool parse_object(Node& out, int depth) {
    ++pos_;
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    size_t mark = b_.begin_object();
    if (peek() == '}') {
      ++pos_;
      b_.end_object(out, mark);
      return true;
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        ++pos_;
        return fail(peek_was('}') ? "trailing comma" : "key must be a string");
      }
      std::string key;
      if (!parse_string(key)) return false;
      Position key_end = here();
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (text_[pos_++] != ':') return fail("expected `:`");
      Node value{};
      size_t begin = value_begin();
      if (!parse_value(value, depth)) return false;
      if (!pass(b_.member(std::move(key), key_end, std::move(value), text_.substr(begin, pos_ - begin), depth))) {
        return false;
      }
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      char c = text_[pos_++];
      if (c == '}') {
        b_.end_object(out, mark);
        return true;
      }
      if (c != ',') return fail("expected `,` or `}`");
    }
  }

  bool peek_was(char c) const { return pos_ > 0 && text_[pos_ - 1] == c; }

  std::string_view text_;
  Builder& b_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  std::string scratch_;  // the string value being read, reused
  std::optional<Error> error_;
};

// Containers collect their children on one stack shared by every depth and take them in one
// allocation of the exact size when they close.

// The positioned tree.
class TreeBuilder {
 public:
  using Node = Value;
  static constexpr bool kValues = true;

  void null(Value& v) { v.kind = Value::Kind::Null; }
  void boolean(Value& v, bool b) {
    v.kind = Value::Kind::Bool;
    v.boolean = b;
  }
  void unsigned_int(Value& v, uint64_t n) {
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = n;
  }
  void signed_int(Value& v, int64_t n) {
    v.kind = Value::Kind::Signed;
    v.signed_value = n;
  }
  void floating(Value& v, double d) {
    v.kind = Value::Kind::Float;
    v.float_value = d;
  }
  void string(Value& v, std::string_view s) {
    v.kind = Value::Kind::String;
    v.string.assign(s);
  }
  void located(Value& v, Position start, Position end) {
    v.start = start;
    v.end = end;
  }
  size_t begin_array() { return items_.size(); }
  Status item(Value&& v, std::string_view, int) {
    items_.push_back(std::move(v));
    return {};
  }
  void end_array(Value& v, size_t mark) {
    v.kind = Value::Kind::Array;
    v.items.assign(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(mark)),
                   std::make_move_iterator(items_.end()));
    items_.resize(mark);
  }
  size_t begin_object() { return members_.size(); }
  Status member(std::string&& key, Position key_end, Value&& v, std::string_view, int) {
    members_.push_back(Member{std::move(key), key_end, std::move(v)});
    return {};
  }
  void end_object(Value& v, size_t mark) {
    v.kind = Value::Kind::Object;
    v.members.assign(std::make_move_iterator(members_.begin() + static_cast<ptrdiff_t>(mark)),
                     std::make_move_iterator(members_.end()));
    members_.resize(mark);
  }

 private:
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// nlohmann::json values; an object keeps the last value of a repeated key.
class NlohmannBuilder {
 public:
  using Node = nlohmann::json;
  static constexpr bool kValues = true;

  void null(Node& v) { v = nullptr; }
  void boolean(Node& v, bool b) { v = b; }
  void unsigned_int(Node& v, uint64_t n) { v = n; }
  void signed_int(Node& v, int64_t n) { v = n; }
  void floating(Node& v, double d) { v = d; }
  void string(Node& v, std::string_view s) { v = nlohmann::json::string_t(s); }
  void located(Node&, Position, Position) {}
  size_t begin_array() { return items_.size(); }
  Status item(Node&& v, std::string_view, int) {
    items_.push_back(std::move(v));
    return {};
  }
  void end_array(Node& v, size_t mark) {
    v = nlohmann::json::array();
    if (mark == 0 && items_.size() >= 4096 && items_.capacity() <= 2 * items_.size()) {
      // All of the stack is this long array's: it takes the stack rather than a copy of it, so
      // that a long list is never held twice.
      v.get_ref<nlohmann::json::array_t&>() = std::move(items_);
      items_.clear();
      return;
    }
    v.get_ref<nlohmann::json::array_t&>().assign(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(mark)),
                                                 std::make_move_iterator(items_.end()));
    items_.resize(mark);
  }
  size_t begin_object() { return members_.size(); }
  Status member(std::string&& key, Position, Node&& v, std::string_view, int) {
    members_.emplace_back(std::move(key), std::move(v));
    return {};
  }
  void end_object(Node& v, size_t mark) {
    v = nlohmann::json::object();
    auto& map = v.get_ref<nlohmann::json::object_t&>();
    for (size_t i = mark; i < members_.size(); ++i) {
      map.insert_or_assign(std::move(members_[i].first), std::move(members_[i].second));
    }
    members_.resize(mark);
  }

 private:
  std::vector<nlohmann::json> items_;
  std::vector<std::pair<std::string, nlohmann::json>> members_;
};

// Builds nothing; hands on the text of the root container's members or items.
class ScanBuilder {
 public:
  struct Node {};
  static constexpr bool kValues = false;

  std::optional<std::vector<RawMember>>* members = nullptr;
  const std::function<Status(std::string_view)>* visit = nullptr;
  bool root_is_array = false;

  void null(Node&) {}
  void boolean(Node&, bool) {}
  void unsigned_int(Node&, uint64_t) {}
  void signed_int(Node&, int64_t) {}
  void floating(Node&, double) {}
  void string(Node&, std::string_view) {}
  void located(Node&, Position, Position) {}
  size_t begin_array() {
    if (depth_++ == 0) root_is_array = true;
    return 0;
  }
  Status item(Node&&, std::string_view text, int depth) {
    if (depth == 1 && visit != nullptr) return (*visit)(text);
    return {};
  }
  void end_array(Node&, size_t) { --depth_; }
  size_t begin_object() {
    if (depth_++ == 0 && members != nullptr) members->emplace();
    return 0;
  }
  Status member(std::string&& key, Position, Node&&, std::string_view text, int depth) {
    if (depth == 1 && members != nullptr) (*members)->push_back(RawMember{std::move(key), text});
    return {};
  }
  void end_object(Node&, size_t) { --depth_; }

 private:
  int depth_ = 0;
};

// Shortest text that reads back as the same double, with ".0" on whole numbers.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  Value root;
  if (auto s = Parser<TreeBuilder>(text, builder).run(root); !s) return std::move(s).take_error();
  return root;
}

Result<nlohmann::json> parse_nlohmann(std::string_view text) {
  NlohmannBuilder builder;
  nlohmann::json root;
  if (auto s = Parser<NlohmannBuilder>(text, builder).run(root); !s) return std::move(s).take_error();
  return root;
}

Result<std::optional<std::vector<RawMember>>> object_members(std::string_view text) {
  std::optional<std::vector<RawMember>> members;
  ScanBuilder builder;
  builder.members = &members;
  ScanBuilder::Node root;
  if (auto s = Parser<ScanBuilder>(text, builder).run(root); !s) return std::move(s).take_error();
  return members;
}

Result<bool> for_each_item(std::string_view text, const std::function<Status(std::string_view)>& visit) {
  ScanBuilder builder;
  builder.visit = &visit;
  ScanBuilder::Node root;
  if (auto s = Parser<ScanBuilder>(text, builder).run(root); !s) return std::move(s).take_error();
  return builder.root_is_array;
}

Value from_nlohmann(const nlohmann::json& value) {
  Value out;
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: out.kind = Value::Kind::Null; break;
    case T::boolean:
      out.kind = Value::Kind::Bool;
      out.boolean = value.get<bool>();
      break;
    case T::number_unsigned:
      out.kind = Value::Kind::Unsigned;
      out.unsigned_value = value.get<uint64_t>();
      break;
    case T::number_integer: {
      int64_t v = value.get<int64_t>();
      if (v >= 0) {
        out.kind = Value::Kind::Unsigned;
        out.unsigned_value = static_cast<uint64_t>(v);
      } else {
        out.kind = Value::Kind::Signed;
        out.signed_value = v;
      }
      break;
    }
    case T::number_float:
      out.kind = Value::Kind::Float;
      out.float_value = value.get<double>();
      break;
    case T::string:
      out.kind = Value::Kind::String;
      out.string = value.get<std::string>();
      break;
    case T::array:
      out.kind = Value::Kind::Array;
      out.items.reserve(value.size());
      for (const auto& item : value) out.items.push_back(from_nlohmann(item));
      break;
    case T::object:
      out.kind = Value::Kind::Object;
      out.members.reserve(value.size());
      for (const auto& [k, v] : value.items()) out.members.push_back(Member{k, {}, from_nlohmann(v)});
      break;
    case T::binary: out.kind = Value::Kind::Array; break;
  }
  return out;
}

nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return value.boolean;
    case Value::Kind::Unsigned: return value.unsigned_value;
    case Value::Kind::Signed: return value.signed_value;
    case Value::Kind::Float: return value.float_value;
    case Value::Kind::String: return value.string;
    case Value::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : value.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : value.members) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Value::Kind::Signed: return fmt::format("integer `{}`", value.signed_value);
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(value.float_value));
    case Value::Kind::String: return fmt::format("string {}", nlohmann::json(value.string).dump());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Error at(std::string message, Position position) {
  if (position.line == 0) return Error{std::move(message)};
  return Error{fmt::format("{} at line {} column {}", message, position.line, position.column)};
}

Error invalid_type(const Value& found, std::string_view expected) {
  return at(fmt::format("invalid type: {}, expected {}", describe(found), expected), found.end);
}

Error invalid_value(const Value& found, std::string_view expected) {
  return at(fmt::format("invalid value: {}, expected {}", describe(found), expected), found.end);
}

Error custom(std::string message, const Value& near) { return at(std::move(message), near.end); }

Status decode(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return {};
}

Status decode(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  out = v.string;
  return {};
}

Status decode(const Value& v, double& out) {
  switch (v.kind) {
    case Value::Kind::Float: out = v.float_value; return {};
    case Value::Kind::Unsigned: out = static_cast<double>(v.unsigned_value); return {};
    case Value::Kind::Signed: out = static_cast<double>(v.signed_value); return {};
    default: return invalid_type(v, "f64");
  }
}

Status decode(const Value& v, nlohmann::json& out) {
  out = to_nlohmann(v);
  return {};
}

std::string unknown_variant_text(std::string_view given, std::span<const std::string_view> names) {
  std::string text = fmt::format("unknown variant `{}`, expected ", given);
  if (names.empty()) return text + "nothing";
  if (names.size() == 1) return text + fmt::format("`{}`", names[0]);
  if (names.size() == 2) return text + fmt::format("`{}` or `{}`", names[0], names[1]);
  text += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

Result<size_t> decode_variant(const Value& v, std::span<const std::string_view> names, std::string_view enum_name) {
  auto find = [&](const std::string& name, Position pos) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return at(unknown_variant_text(name, names), pos);
  };
  if (v.kind == Value::Kind::String) return find(v.string, v.end);
  if (v.kind == Value::Kind::Object && v.members.size() == 1) {
    const auto& m = v.members.front();
    auto index = find(m.key, m.key_end);
    if (!index) return index;
    if (m.value.kind != Value::Kind::Null) return invalid_type(m.value, "unit variant");
    return index;
  }
  // Text readers stop at the first character that cannot begin a variant.
  if (v.from_text() && v.kind != Value::Kind::Object) return at("expected value", v.start);
  return invalid_type(v, fmt::format("enum {}", enum_name));
}

bool RecordReader::Field::answers_to(std::string_view name) const {
  if (key == name) return true;
  for (auto alias : aliases) {
    if (alias == name) return true;
  }
  return false;
}

Status RecordReader::read(const Value& v) const {
  if (v.kind == Value::Kind::Object) return read_object(v);
  if (v.kind == Value::Kind::Array) return read_array(v);
  return invalid_type(v, fmt::format("struct {}", name_));
}

Status RecordReader::read_object(const Value& v) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& member : v.members) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!fields_[i].answers_to(member.key)) continue;
      if (seen[i]) return at(fmt::format("duplicate field `{}`", fields_[i].key), member.key_end);
      seen[i] = true;
      if (auto s = fields_[i].decode(member.value); !s) return s;
      break;
    }
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) {
      return at(fmt::format("missing field `{}`", fields_[i].key), v.end);
    }
  }
  return {};
}

Status RecordReader::read_array(const Value& v) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i < v.items.size()) {
      if (auto s = fields_[i].decode(v.items[i]); !s) return s;
    } else if (fields_[i].presence != Presence::Default) {
      // The length named is the missing field's place, which runs ahead of the element count when
      // defaulted fields before it were left off.
      return at(fmt::format("invalid length {}, expected struct {} with {} element{}", i, name_, fields_.size(),
                            fields_.size() == 1 ? "" : "s"),
                v.end);
    }
  }
  if (v.items.size() > fields_.size()) {
    if (v.from_text()) return at("trailing characters", v.items[fields_.size()].start);
    return Error{fmt::format("invalid length {}, expected fewer elements in array", v.items.size())};
  }
  return {};
}

}  // namespace common::json
