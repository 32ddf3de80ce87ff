#include "common/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

namespace common::json {
namespace {

enum class Color { Red, Green, Blue };
constexpr std::array<std::string_view, 3> kColorNames = {"red", "green", "blue"};

Status decode(const Value& v, Color& out) {
  auto index = decode_variant(v, kColorNames, "Color");
  if (!index) return std::move(index).take_error();
  out = static_cast<Color>(*index);
  return {};
}

// A record with one field of each kind the settings files use.
struct Sample {
  uint8_t small = 0;
  uint32_t medium = 0;
  uint64_t large = 0;
  std::string name;
  bool flag = false;
  std::optional<std::string> note;
  std::map<std::string, bool> enabled;
  Color color = Color::Red;
};

Status decode(const Value& v, Sample& out) {
  return RecordReader("Sample")
      .required("small", out.small)
      .required("medium", out.medium)
      .required("large", out.large)
      .required("name", out.name)
      .defaulted("flag", out.flag)
      .optional("note", out.note)
      .defaulted("enabled", out.enabled)
      .defaulted("color", out.color)
      .read(v);
}

std::string with(std::string_view members) {
  return std::string(R"({"small":1,"medium":2,"large":3,"name":"n")") + std::string(members) + "}";
}

struct ErrorCase {
  std::string text;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

// The case's position and the error without its location: "16_missing_field_small".
std::string error_case_name(const ::testing::TestParamInfo<ErrorCase>& info) {
  std::string_view error = info.param.error;
  error = error.substr(0, error.find(" at line "));
  std::string name = std::to_string(info.index);
  bool gap = true;
  for (char c : error) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      gap = true;
      continue;
    }
    if (gap) name += '_';
    name += c;
    gap = false;
  }
  return name;
}

class RecordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordErrors, GiveTheReadersText) {
  auto result = from_text<Sample>(GetParam().text);
  ASSERT_FALSE(result.ok()) << GetParam().text;
  EXPECT_EQ(result.error(), GetParam().error) << GetParam().text;
  // Text the reader refuses is refused in the same words by every way of reading it.
  if (parse(GetParam().text).ok()) return;
  auto value = parse_nlohmann(GetParam().text);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), GetParam().error);
  auto members = object_members(GetParam().text);
  ASSERT_FALSE(members.ok());
  EXPECT_EQ(members.error(), GetParam().error);
  auto items = for_each_item(GetParam().text, [](std::string_view) { return Status(); });
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    StrictReader, RecordErrors,
    ::testing::Values(
        // Syntax.
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ErrorCase{"{} x", "trailing characters at line 1 column 4"},
        ErrorCase{"{}\n\n  }", "trailing characters at line 3 column 3"},
        ErrorCase{"{\"small\" 1}", "expected `:` at line 1 column 10"},
        ErrorCase{"{\"small\":1,}", "trailing comma at line 1 column 12"},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"{small:1}", "key must be a string at line 1 column 2"},
        ErrorCase{"{\"a\":01}", "invalid number at line 1 column 7"},
        ErrorCase{"{\"a\":1e999}", "number out of range at line 1 column 10"},
        ErrorCase{"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
        ErrorCase{"{\"a\":\"\x01\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        ErrorCase{"{\"a\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 12"},
        ErrorCase{"{\"a\":tru}", "expected ident at line 1 column 9"},
        ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        // Record rules.
        ErrorCase{R"({"medium":2,"large":3,"name":"n"})", "missing field `small` at line 1 column 33"},
        ErrorCase{with(R"(,"small":1)"), "duplicate field `small` at line 1 column 50"},
        ErrorCase{with(R"(,"flag":null)"), "invalid type: null, expected a boolean at line 1 column 54"},
        ErrorCase{with(R"(,"note":5)"), "invalid type: integer `5`, expected a string at line 1 column 51"},
        ErrorCase{R"({"small":256,"medium":2,"large":3,"name":"n"})",
                  "invalid value: integer `256`, expected u8 at line 1 column 12"},
        ErrorCase{R"({"small":-1,"medium":2,"large":3,"name":"n"})",
                  "invalid value: integer `-1`, expected u8 at line 1 column 11"},
        ErrorCase{R"({"small":30.5,"medium":2,"large":3,"name":"n"})",
                  "invalid type: floating point `30.5`, expected u8 at line 1 column 13"},
        ErrorCase{R"({"small":1.0,"medium":2,"large":3,"name":"n"})",
                  "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
        ErrorCase{R"({"small":"1","medium":2,"large":3,"name":"n"})",
                  "invalid type: string \"1\", expected u8 at line 1 column 12"},
        ErrorCase{R"({"small":1,"medium":4294967296,"large":3,"name":"n"})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        ErrorCase{R"({"small":1,"medium":1,"large":18446744073709551616,"name":"n"})",
                  "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 50"},
        ErrorCase{with(R"(,"enabled":{"a":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 59"},
        ErrorCase{with(R"(,"enabled":[])"), "invalid type: sequence, expected a map at line 1 column 55"},
        ErrorCase{with(R"(,"color":"Red")"),
                  "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 56"},
        ErrorCase{with(R"(,"color":1)"), "expected value at line 1 column 52"},
        ErrorCase{"[1,2,3]", "invalid length 3, expected struct Sample with 8 elements at line 1 column 7"},
        ErrorCase{"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"}),
    error_case_name);

TEST(StrictReader, AcceptsTheFullRecordAndSkipsUnknownKeys) {
  auto r = from_text<Sample>(R"({"small":255,"medium":4294967295,"large":18446744073709551615,"name":"x",
      "unknown":{"deep":[1,2,{"x":null}]},"flag":true,"note":null,"enabled":{"b":true,"a":false,"b":false},
      "color":{"blue":null}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->small, 255);
  EXPECT_EQ(r->medium, 4294967295u);
  EXPECT_EQ(r->large, UINT64_MAX);
  EXPECT_TRUE(r->flag);
  EXPECT_FALSE(r->note.has_value());
  // A map keeps the last value of a repeated key.
  EXPECT_EQ(r->enabled, (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  EXPECT_EQ(r->color, Color::Blue);
}

TEST(StrictReader, AcceptsTheArrayFormWithTrailingDefaultsLeftOff) {
  // `note` is an optional member: it may be left out of the object form only.
  EXPECT_FALSE(from_text<Sample>(R"([7, 8, 9, "n", false])").ok());
  auto r = from_text<Sample>(R"([7, 8, 9, "n", false, null])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->small, 7);
  EXPECT_EQ(r->name, "n");
  EXPECT_FALSE(r->flag);
}

// A field with two more spellings, and a defaulted field ahead of a required one.
struct Spelled {
  std::optional<int32_t> number;
  std::vector<int> list;
  std::string tail;
};

Status decode(const Value& v, Spelled& out) {
  return RecordReader("Spelled")
      .optional("number_of", out.number)
      .alias("numberOf")
      .alias("count")
      .defaulted("list", out.list)
      .required("tail", out.tail)
      .read(v);
}

TEST(StrictReader, AliasesFillTheFieldAndCountAsItsKey) {
  for (const char* text : {R"({"number_of":3,"tail":""})", R"({"numberOf":3,"tail":""})", R"({"count":3,"tail":""})"}) {
    auto r = from_text<Spelled>(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->number, 3) << text;
  }
  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c : std::array<Case, 4>{{
           {R"({"count":1,"numberOf":2})", "duplicate field `number_of` at line 1 column 21"},
           {R"({"number_of":null,"count":2})", "duplicate field `number_of` at line 1 column 25"},
           {R"({"count":1,"count":2})", "duplicate field `number_of` at line 1 column 18"},
           // The missing field's place, not the element count, once a defaulted field was left off.
           {R"([1])", "invalid length 2, expected struct Spelled with 3 elements at line 1 column 3"},
       }}) {
    auto r = from_text<Spelled>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(StrictReader, NestingLimitIs127) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(StrictReader, KeepsIntegersApartFromFloats) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  for (auto c :
       {Case{"0", Value::Kind::Unsigned}, Case{"-0", Value::Kind::Unsigned}, Case{"-1", Value::Kind::Signed},
        Case{"1.0", Value::Kind::Float}, Case{"1e2", Value::Kind::Float},
        Case{"-9223372036854775809", Value::Kind::Float}, Case{"18446744073709551615", Value::Kind::Unsigned}}) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->kind, c.kind) << c.text;
  }
}

// A deterministic document of every kind of value: escapes, non-ASCII text, integers at and past
// the 64-bit limits, -0, fractions and exponents, repeated keys, nesting to `depth`.
class DocumentWriter {
 public:
  explicit DocumentWriter(uint64_t seed) : seed_(seed) {}

  std::string value(int depth) {
    std::string out;
    write(out, depth);
    return out;
  }

 private:
  uint64_t next(uint64_t bound) {
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    return (seed_ >> 33) % bound;
  }
  void space(std::string& out) {
    static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kSpaces[next(7)];
  }
  void scalar(std::string& out) {
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "-0.0",
                                           "1",
                                           "-1",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "0.1",
                                           "1e2",
                                           "1E-2",
                                           "-2.5e+300",
                                           "4.9e-324",
                                           "1e-400",
                                           "123456789.123456789",
                                           "3.141592653589793"};
    static const char* const kStrings[] = {R"("")",
                                           R"("plain")",
                                           R"("\"\\\/\b\f\n\r\t")",
                                           R"("\u00e9\u20ac\ud83d\ude00")",
                                           "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
                                           R"("a long string that does not fit in place")"};
    switch (next(6)) {
      case 0: out += "null"; break;
      case 1: out += next(2) ? "true" : "false"; break;
      case 2: out += kStrings[next(std::size(kStrings))]; break;
      case 3: out += std::to_string(next(1000000)); break;
      case 4: out += "-" + std::to_string(next(1000000) + 1) + "." + std::to_string(next(1000)); break;
      default: out += kNumbers[next(std::size(kNumbers))]; break;
    }
  }
  void write(std::string& out, int depth) {
    uint64_t kind = depth > 0 ? next(3) : 2;
    if (kind == 2) return scalar(out);
    const uint64_t count = next(6);
    out += kind == 0 ? '[' : '{';
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      space(out);
      if (kind == 1) {
        out += "\"k" + std::to_string(next(4)) + "\"";  // a small key set, so keys repeat
        space(out);
        out += ':';
        space(out);
      }
      write(out, depth - 1);
      space(out);
    }
    out += kind == 0 ? ']' : '}';
  }

  uint64_t seed_;
};

TEST(StrictReader, ReadsLargeAndDeepDocumentsAsNlohmannDoes) {
  std::vector<std::string> documents;
  for (uint64_t seed = 1; seed <= 40; ++seed) documents.push_back(DocumentWriter(seed).value(6));
  std::string large = "[";
  for (uint64_t seed = 100; large.size() < (256u << 10); ++seed) large += DocumentWriter(seed).value(8) + ",";
  large.back() = ']';
  documents.push_back(large);
  // As deep as the limit allows, objects and arrays alternating, with values beside each level.
  std::string deep;
  for (int i = 0; i < kMaxDepth; ++i) deep += i % 2 == 0 ? R"([1.5,"x",)" : R"({"a":null,"a":)";
  deep += "-7";
  for (int i = kMaxDepth - 1; i >= 0; --i) deep += i % 2 == 0 ? "]" : "}";
  documents.push_back(deep);

  for (const auto& text : documents) {
    SCOPED_TRACE(text.substr(0, 200));
    const auto expected = nlohmann::json::parse(text);
    auto direct = parse_nlohmann(text);
    ASSERT_TRUE(direct.ok()) << direct.error();
    auto tree = parse(text);
    ASSERT_TRUE(tree.ok()) << tree.error();
    // The text form tells integers from floats and keeps the sign of -0.0.
    EXPECT_EQ(direct->dump(), expected.dump());
    EXPECT_EQ(to_nlohmann(*tree).dump(), expected.dump());
    EXPECT_TRUE(object_members(text).ok());
  }
}

TEST(StrictReader, HandsOnTheTextOfTheRootsMembersAndItems) {
  auto members = object_members(R"( {"a" : [1, {"b":2}] ,"c":"x\"y","a":-0.5e1} )");
  ASSERT_TRUE(members.ok()) << members.error();
  ASSERT_TRUE(members->has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : **members) got.emplace_back(m.key, std::string(m.text));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", R"([1, {"b":2}])"}, {"c", R"("x\"y")"}, {"a", "-0.5e1"}}));
  EXPECT_FALSE(object_members("[1]")->has_value());

  std::vector<std::string> items;
  auto visit = [&items](std::string_view item) -> Status {
    items.emplace_back(item);
    if (item == "\"stop\"") return Error{"stopped"};
    return {};
  };
  auto all = for_each_item("[ 1,[2, 3] , {\"x\":[]},\"stop\",4]", visit);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), "stopped");
  EXPECT_EQ(items, (std::vector<std::string>{"1", "[2, 3]", R"({"x":[]})", "\"stop\""}));
  auto scalar = for_each_item("7", visit);
  ASSERT_TRUE(scalar.ok());
  EXPECT_FALSE(*scalar);
}

TEST(StrictReader, DecodesEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->string, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(StrictReader, ValuesWithoutTextHaveNoPosition) {
  auto r = from_value<Sample>(nlohmann::json{{"small", 300}, {"medium", 1}, {"large", 1}, {"name", "n"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid value: integer `300`, expected u8");
  auto e = from_value<Sample>(nlohmann::json{{"small", 1}, {"medium", 1}, {"large", 1}, {"name", "n"}, {"color", 2}});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "invalid type: integer `2`, expected enum Color");
}

TEST(Writers, CompactSortsKeysAtEveryDepth) {
  nlohmann::json v = nlohmann::json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":"\u00e9"})");
  EXPECT_EQ(dump_compact(v), "{\"a\":\"\xC3\xA9\",\"b\":{\"a\":[{\"x\":null,\"y\":true}],\"z\":1}}");
}

TEST(Writers, PrettyKeepsDeclaredOrderWithoutFinalNewline) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  v["a"] = nlohmann::ordered_json::object();
  v["list"] = {1, 2};
  EXPECT_EQ(dump_pretty(v), "{\n  \"z\": 1,\n  \"a\": {},\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace common::json
