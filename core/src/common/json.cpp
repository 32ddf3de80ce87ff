#include "common/json.h"

#include "common/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace common::json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> run() {
    Value root;
    if (auto s = parse_value(root, 0); !s) return std::move(s).take_error();
    skip_whitespace();
    if (pos_ < text_.size()) {
      ++pos_;
      return error("trailing characters");
    }
    return root;
  }

 private:
  // Position after the bytes consumed so far: line counted from 1, column = bytes on that line.
  Position here() const { return Position{line_, static_cast<uint32_t>(pos_ - line_start_)}; }
  Error error(std::string_view message) const { return at(std::string(message), here()); }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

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

  Status parse_value(Value& out, int depth) {
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a value");
    ++pos_;
    out.start = here();
    --pos_;
    char c = peek();
    Status s;
    switch (c) {
      case 'n': s = parse_literal("null", out, Value::Kind::Null, false); break;
      case 't': s = parse_literal("true", out, Value::Kind::Bool, true); break;
      case 'f': s = parse_literal("false", out, Value::Kind::Bool, false); break;
      case '"':
        out.kind = Value::Kind::String;
        s = parse_string(out.string);
        break;
      case '[': s = parse_array(out, depth + 1); break;
      case '{': s = parse_object(out, depth + 1); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          s = parse_number(out);
        } else {
          ++pos_;
          return error("expected value");
        }
    }
    if (!s) return s;
    out.end = here();
    return {};
  }

  Status parse_literal(std::string_view word, Value& out, Value::Kind kind, bool flag) {
    for (char expected : word) {
      if (at_end()) return error("EOF while parsing a value");
      char c = text_[pos_++];
      if (c != expected) return error("expected ident");
    }
    out.kind = kind;
    out.boolean = flag;
    return {};
  }

  Status parse_number(Value& out) {
    size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return error("EOF while parsing a value");
    char c = peek();
    if (c == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        return error("invalid number");
      }
    } else if (c >= '1' && c <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      ++pos_;
      return error("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        ++pos_;
        return error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        ++pos_;
        return error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out.kind = Value::Kind::Signed;
          out.signed_value = v;
          // -0 is an integer zero, not a negative number.
          if (v == 0) {
            out.kind = Value::Kind::Unsigned;
            out.unsigned_value = 0;
          }
          return {};
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out.kind = Value::Kind::Unsigned;
          out.unsigned_value = v;
          return {};
        }
      }
    }
    // Core never changes the C locale, so strtod reads '.' as the decimal point.
    std::string digits(first, last);
    char* parsed_end = nullptr;
    double d = std::strtod(digits.c_str(), &parsed_end);
    if (parsed_end != digits.c_str() + digits.size()) return error("invalid number");
    if (std::isinf(d)) return error("number out of range");
    out.kind = Value::Kind::Float;
    out.float_value = d;
    return {};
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

  Result<uint32_t> read_hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return error("invalid escape");
    }
    return v;
  }

  // Expects the opening quote at the current position.
  Status parse_string(std::string& out) {
    ++pos_;
    out.clear();
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      size_t run = pos_;
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return validate_utf8(out);
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      // Escape sequence.
      if (at_end()) return error("EOF while parsing a string");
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
          auto hi = read_hex4();
          if (!hi) return std::move(hi).take_error();
          uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return error("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            auto lo = read_hex4();
            if (!lo) return std::move(lo).take_error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  Status validate_utf8(const std::string& s) const {
    if (!valid_utf8(s)) return error("invalid unicode code point");
    return {};
  }

  Status parse_array(Value& out, int depth) {
    ++pos_;
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    out.kind = Value::Kind::Array;
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      Value item;
      if (auto s = parse_value(item, depth); !s) return s;
      out.items.push_back(std::move(item));
      skip_whitespace();
      if (at_end()) return error("EOF while parsing a list");
      char c = text_[pos_++];
      if (c == ']') return {};
      if (c != ',') return error("expected `,` or `]`");
      skip_whitespace();
      if (!at_end() && peek() == ']') {
        ++pos_;
        return error("trailing comma");
      }
    }
  }

  Status parse_object(Value& out, int depth) {
    ++pos_;
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    out.kind = Value::Kind::Object;
    skip_whitespace();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') {
        ++pos_;
        return error(peek_was('}') ? "trailing comma" : "key must be a string");
      }
      Member m;
      if (auto s = parse_string(m.key); !s) return s;
      m.key_end = here();
      skip_whitespace();
      if (at_end()) return error("EOF while parsing an object");
      if (text_[pos_++] != ':') return error("expected `:`");
      if (auto s = parse_value(m.value, depth); !s) return s;
      out.members.push_back(std::move(m));
      skip_whitespace();
      if (at_end()) return error("EOF while parsing an object");
      char c = text_[pos_++];
      if (c == '}') return {};
      if (c != ',') return error("expected `,` or `}`");
    }
  }

  bool peek_was(char c) const { return pos_ > 0 && text_[pos_ - 1] == c; }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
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

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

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
