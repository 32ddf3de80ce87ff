#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Test, DecodesCanonicalText) {
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},        {"Zg==", "f"},          {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/8A", std::string("\xfb\xff\x00", 3)}};
  for (const auto& [text, bytes] : cases) {
    auto decoded = common::base64::decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, std::string(bytes.data(), bytes.size())) << text;
    EXPECT_EQ(common::base64::encode(*decoded), text);
  }
}

TEST(Base64Test, RefusesNonCanonicalOrForeignText) {
  for (const char* text : {"Zg", "Zm8", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(common::base64::decode(text).ok()) << text;
  }
}

}  // namespace
