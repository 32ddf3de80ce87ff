#pragma once
// Strict JSON reading for records, and the two JSON writers.
//
// Records (settings files, parameters, replies) are read in two steps: `parse` turns text into a
// `Value` tree that keeps document order, repeated keys and the position of every value, then
// `decode` overloads fill a C++ record from that tree. The error texts follow one fixed
// vocabulary ("missing field `x`", "invalid type: ..., expected ...", " at line L column C") that
// callers embed in their own messages.
//
// One strict reader serves every entry point (`parse`, `parse_nlohmann`, `object_members`,
// `for_each_item`), so a text is refused with the same message and position by all of them.

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"

namespace common::json {

// Line and column as a text reader reports them; line 0 means the value did not come from text.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
};

struct Member;

struct Value {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  // Only the member named by `kind` holds a value.
  union {
    bool boolean;
    uint64_t unsigned_value = 0;  // Kind::Unsigned: every integer >= 0 that fits
    int64_t signed_value;         // Kind::Signed: every integer < 0 that fits
    double float_value;           // Kind::Float: fractions, exponents and integers out of range
  };
  std::string string;
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, document order, repeated keys kept
  Position start;               // first character of the value
  Position end;                 // last character of the value

  bool from_text() const { return start.line != 0; }
};

struct Member {
  std::string key;
  Position key_end;
  Value value;
};

// Deepest nesting of arrays and objects that parse accepts.
inline constexpr int kMaxDepth = 127;

// Parses one JSON document: no byte-order mark, only white space after the root value.
Result<Value> parse(std::string_view text);

// The same reading straight into a value without positions; an object keeps the last value of a
// repeated key.
Result<nlohmann::json> parse_nlohmann(std::string_view text);

// One member of an object, its value left as text.
struct RawMember {
  std::string key;
  std::string_view text;  // the value's text, from its first to its last character
};

// Checks the whole document as `parse` does without building it. When the root is an object,
// gives its members in document order (repeated keys kept); otherwise gives nothing.
Result<std::optional<std::vector<RawMember>>> object_members(std::string_view text);

// Checks the whole document as `parse` does and, when the root is an array, hands each item's
// text to `visit` in order; an error from `visit` stops the reading and is returned. Gives false
// when the root is not an array.
Result<bool> for_each_item(std::string_view text, const std::function<Status(std::string_view)>& visit);

// A tree without positions, for values that arrive already parsed.
Value from_nlohmann(const nlohmann::json& value);
// Later repeated keys win, as for any map.
nlohmann::json to_nlohmann(const Value& value);

// Compact text, object keys in ascending byte order: what clients receive.
std::string dump_compact(const nlohmann::json& value);
// Two-space indent, keys in the order given, no final line feed: the settings files.
std::string dump_pretty(const nlohmann::ordered_json& value);

// ---- error texts --------------------------------------------------------------------------

// "integer `5`", "string \"x\"", "map", ... : how a found value is named in type errors.
std::string describe(const Value& value);
// Appends " at line L column C" when the position is known.
Error at(std::string message, Position position);
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error custom(std::string message, const Value& near);

// ---- decoding of plain values -------------------------------------------------------------

Status decode(const Value& v, bool& out);
Status decode(const Value& v, std::string& out);
Status decode(const Value& v, double& out);
Status decode(const Value& v, nlohmann::json& out);  // any value

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)Status decode(const Value& v, T& out) {
  constexpr auto name = integer_name<T>();
  if (v.kind == Value::Kind::Unsigned) {
    if (v.unsigned_value > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, name);
    out = static_cast<T>(v.unsigned_value);
    return {};
  }
  if (v.kind == Value::Kind::Signed) {
    if constexpr (std::is_unsigned_v<T>) {
      return invalid_value(v, name);
    } else {
      if (v.signed_value < static_cast<int64_t>(std::numeric_limits<T>::min())) return invalid_value(v, name);
      out = static_cast<T>(v.signed_value);
      return {};
    }
  }
  return invalid_type(v, name);
}

template <class T>
Status decode(const Value& v, std::optional<T>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto s = decode(v, inner); !s) return s;
  out = std::move(inner);
  return {};
}

template <class T>
Status decode(const Value& v, std::vector<T>& out) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const auto& item : v.items) {
    T element{};
    if (auto s = decode(item, element); !s) return s;
    items.push_back(std::move(element));
  }
  out = std::move(items);
  return {};
}

// A map: a key given twice keeps its last value.
template <class T>
Status decode(const Value& v, std::map<std::string, T>& out) {
  if (v.kind != Value::Kind::Object) return invalid_type(v, "a map");
  std::map<std::string, T> entries;
  for (const auto& m : v.members) {
    T element{};
    if (auto s = decode(m.value, element); !s) return s;
    entries.insert_or_assign(m.key, std::move(element));
  }
  out = std::move(entries);
  return {};
}

// ---- enumerations of named variants --------------------------------------------------------

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a` or `b`").
std::string unknown_variant_text(std::string_view given, std::span<const std::string_view> names);

// Accepts the variant's name as a string, or an object whose single key is the name and whose
// value is null. Returns the index of the name.
Result<size_t> decode_variant(const Value& v, std::span<const std::string_view> names, std::string_view enum_name);

// An enumeration whose values are the indexes of its names.
template <class E, size_t N>
requires std::is_enum_v<E> Status decode_enum(const Value& v, E& out, const std::array<std::string_view, N>& names,
                                              std::string_view enum_name) {
  auto index = decode_variant(v, names, enum_name);
  if (!index) return std::move(index).take_error();
  out = static_cast<E>(*index);
  return {};
}

// ---- records -------------------------------------------------------------------------------

// Reads a record from an object (keys exact, unknown keys skipped, a key given twice refused) or
// from an array of its fields in declared order.
class RecordReader {
 public:
  enum class Presence {
    Required,        // missing: "missing field `x`"; too short an array: "invalid length"
    Default,         // may be absent, also at the end of the array form; keeps the field's value
    ObjectOptional,  // may be absent from the object form only (an optional member)
  };

  explicit RecordReader(std::string_view name) : name_(name) {}

  template <class T>
  RecordReader& required(std::string_view key, T& field) {
    return add(key, Presence::Required, field);
  }
  template <class T>
  RecordReader& defaulted(std::string_view key, T& field) {
    return add(key, Presence::Default, field);
  }
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& field) {
    return add(key, Presence::ObjectOptional, field);
  }
  // Another key that fills the field added last. Giving the field under two of its keys is the
  // same duplicate as giving one key twice, and every message names the field's main key.
  RecordReader& alias(std::string_view key) {
    fields_.back().aliases.push_back(key);
    return *this;
  }

  Status read(const Value& v) const;

 private:
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Status(const Value&)> decode;
    std::vector<std::string_view> aliases;

    bool answers_to(std::string_view name) const;
  };

  template <class T>
  RecordReader& add(std::string_view key, Presence presence, T& field) {
    // A present value is read into a fresh T, so that members it leaves out take T's own defaults
    // rather than whatever default the enclosing record gave the field.
    fields_.push_back(Field{key,
                            presence,
                            [&field](const Value& v) -> Status {
                              T fresh{};
                              if (auto s = decode(v, fresh); !s) return s;
                              field = std::move(fresh);
                              return {};
                            },
                            {}});
    return *this;
  }

  Status read_object(const Value& v) const;
  Status read_array(const Value& v) const;

  std::string_view name_;
  std::vector<Field> fields_;
};

// Parses text and decodes it into T; the error text is the reader's message.
template <class T>
Result<T> from_text(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return std::move(tree).take_error();
  T out{};
  if (auto s = decode(*tree, out); !s) return std::move(s).take_error();
  return out;
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  if constexpr (is_vector<T>::value) {
    // One element's tree at a time: a long list never exists twice.
    if (value.is_array()) {
      out.reserve(value.size());
      for (const auto& item : value) {
        typename T::value_type element{};
        if (auto s = decode(from_nlohmann(item), element); !s) return std::move(s).take_error();
        out.push_back(std::move(element));
      }
      return out;
    }
  }
  if (auto s = decode(from_nlohmann(value), out); !s) return std::move(s).take_error();
  return out;
}

}  // namespace common::json
