#include "plugin/extension/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugin/core/scan.h"
#include "plugin/support/plugin_fixture.h"
#include "support/capture_log.h"

namespace plugin::extension::registry {
namespace {

namespace fs = std::filesystem;
using test_support::capture_log;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_plugin;

class ExtensionPages : public ::testing::Test {
 protected:
  // The kind step of an extension whose manifest carries `extra`.
  common::Result<ExtensionPluginEntry> entry(std::string_view extra) {
    auto dir = tmp / "x";
    write_plugin(dir, "x", "extension", extra);
    auto scanned = core::scan::read_plugin(dir, dir / "manifest.json");
    EXPECT_TRUE(scanned.has_value());
    return extension_entry(*scanned, core::registry::build_plugin_info(*scanned));
  }

  TempDir tmp;
};

TEST_F(ExtensionPages, Rules) {
  fs::create_directories(tmp / "x" / "ui" / "folder");
  write_file(tmp / "x" / "ui" / "index.html", "");
  const auto missing = (tmp / "x" / "ui" / "missing.html").string();
  const auto folder = (tmp / "x" / "ui" / "folder").string();
  struct Case {
    const char* extra;
    ExtensionPage page;  // when accepted
    std::string error;   // when refused
  };
  const Case cases[] = {
      {"", ExtensionPage::none(), ""},
      {R"(,"page":null,"page_url":null)", ExtensionPage::none(), ""},
      {R"(,"page":" ui\\index.html ")", ExtensionPage::file((tmp / "x" / "ui/index.html").string()), ""},
      {R"(,"page_url":"http://")", ExtensionPage::url("http://"), ""},
      {R"(,"page_url":"https://127.0.0.1:8080/ui")", ExtensionPage::url("https://127.0.0.1:8080/ui"), ""},
      {R"(,"page":"ui/index.html","page_url":"https://e")",
       {},
       "Extension 'x' must not declare both 'page' and 'page_url'"},
      {R"(,"page":"ui/missing.html")", {}, "Declared extension page '" + missing + "' does not exist"},
      {R"(,"page":"ui/folder")", {}, "Declared extension page '" + folder + "' does not exist"},
      {R"(,"page":"../index.html")", {}, "Extension page path '../index.html' cannot escape the plugin directory"},
      {R"(,"page":"/srv/index.html")",
       {},
       "Extension page path '/srv/index.html' must stay relative to the plugin directory"},
      {R"(,"page":"  ")", {}, "Extension page path cannot be empty"},
      {R"(,"page_url":"HTTP://e")", {}, "Extension page_url must use http:// or https:// scheme, got: HTTP://e"},
      {R"(,"page_url":"ftp://e")", {}, "Extension page_url must use http:// or https:// scheme, got: ftp://e"},
      {R"(,"page_url":" https://e")", {}, "Extension page_url must use http:// or https:// scheme, got:  https://e"},
      {R"(,"page_url":"https:/")", {}, "Extension page_url must use http:// or https:// scheme, got: https:/"},
  };
  for (const auto& c : cases) {
    auto made = entry(c.extra);
    if (c.error.empty()) {
      ASSERT_TRUE(made.ok()) << c.extra << ": " << made.error();
      EXPECT_EQ(made->page, c.page) << c.extra;
    } else {
      ASSERT_FALSE(made.ok()) << c.extra;
      EXPECT_EQ(made.error(), c.error) << c.extra;
    }
  }
}

TEST_F(ExtensionPages, NativeListsAreCopiedAndCloneSharesLocales) {
  auto made = entry(R"(,"permissions":["native"],"native":{"module_dirs":["lua"],"preload_dlls":["a.so","b.so"]})");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->module_dirs, std::vector<std::string>{"lua"});
  EXPECT_TRUE(made->dll_dirs.empty());
  EXPECT_EQ(made->preload_dlls, (std::vector<std::string>{"a.so", "b.so"}));
  auto copy = clone_extension_entry(*made);
  EXPECT_EQ(copy.info.locales, made->info.locales);
  EXPECT_EQ(copy.preload_dlls, made->preload_dlls);
  EXPECT_EQ(copy.info.permissions, std::vector<std::string>{"native"});
}

TEST(ExtensionRegistry, RefusedPageIsLoggedAndOthersLoad) {
  TempDir tmp;
  slot().store({});
  capture_log().take();
  EXPECT_TRUE(get_extension().empty()) << "empty before the first build";
  write_plugin(tmp / "root" / "a", "a", "extension", R"(,"page_url":"ftp://x")");
  write_plugin(tmp / "root" / "b", "b", "extension", R"(,"page_url":"https://x")");
  load_extension_manifests(core::scan::scan_roots({tmp / "root"}, 1), false);

  auto list = get_extension();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].info.id, "b");
  EXPECT_EQ((*list)[0].page, ExtensionPage::url("https://x"));
  bool refused = false;
  for (auto& e : capture_log().take_entries()) {
    if (e.message != "[plugins] Failed to load extension plugin") continue;
    refused = true;
    EXPECT_EQ(e.level, logger::Level::Warn);
    EXPECT_EQ(e.fields["dir"], (tmp / "root" / "a").string());
    EXPECT_EQ(e.fields["err"], "Extension page_url must use http:// or https:// scheme, got: ftp://x");
  }
  EXPECT_TRUE(refused);
  slot().store({});
}

}  // namespace
}  // namespace plugin::extension::registry
