#include "resource/system_state/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_emitter.h"

namespace resource::system_state {
namespace {

using test_support::RecordingEmitter;

SystemStateOptions no_watchers() {
  SystemStateOptions options;
  options.watch_processes = false;
  options.watch_focus = false;
  return options;
}

TEST(SystemStateNormalize, AppNamesAndTitles) {
  EXPECT_EQ(normalize_app_name("  Foo.EXE\t"), "foo.exe");
  EXPECT_EQ(normalize_app_name("\xE2\x80\x83 "), std::nullopt);  // em space only
  EXPECT_EQ(normalize_app_name("\xC3\x84PP"), "\xC3\x84pp");     // only ASCII letters change case
  EXPECT_EQ(normalize_window_title("  Mixed Case  "), "Mixed Case");
  EXPECT_EQ(normalize_window_title(" \n "), std::nullopt);
  EXPECT_EQ(normalize_window(FocusedWindow{" ", ""}), std::nullopt);
}

TEST(SystemStateNormalize, CountsMergeUnderNormalisedNames) {
  ProcessCounts counts{{"App.exe", 2}, {" app.exe ", 1}, {"zero.exe", 0}, {"   ", 3}, {"b", 1}};
  auto apps = process_counts_to_apps(counts);
  EXPECT_EQ(apps, (std::vector<ProcessCount>{{"app.exe", 3}, {"b", 1}}));
}

// One step of a scenario: what a watcher hands in, and the events that must leave (as
// "<name> <compact payload>").
struct Case {
  std::string name;
  std::function<void(SystemStateService&)> before;  // state set up first (its events are discarded)
  std::function<void(SystemStateService&)> act;
  std::vector<std::string> events;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"same list and no change sends nothing",
       [](auto& s) {
         s.set_initial_processes({{"a.exe", 1}});
       },
       [](auto& s) {
         s.publish_process_changes({{"A.EXE", 1}}, {});
       },
       {}},
      {"same list with one change sends that change",
       [](auto& s) {
         s.set_initial_processes({{"a.exe", 1}});
       },
       [](auto& s) {
         s.publish_process_changes({{"a.exe", 1}}, {{"a.exe", 1, 1}});
       },
       {R"(system.process.changed {"apps":[{"instance_count":1,"name":"a.exe"}],"changes":[{"current_instance_count":1,"name":"a.exe","previous_instance_count":1}],"supported":true})"}},
      {"a blank change alone on an unchanged list is dropped",
       [](auto& s) {
         s.set_initial_processes({{"a.exe", 1}});
       },
       [](auto& s) {
         s.publish_process_changes({{"a.exe", 1}}, {{"  ", 0, 1}});
       },
       {}},
      {"changes are sent in name order",
       [](auto&) {},
       [](auto& s) {
         s.publish_process_changes({{"a.exe", 1}, {"b.exe", 1}}, {{"B.exe", 0, 1}, {"a.exe", 0, 1}});
       },
       {R"(system.process.changed {"apps":[{"instance_count":1,"name":"a.exe"},{"instance_count":1,"name":"b.exe"}],"changes":[{"current_instance_count":1,"name":"a.exe","previous_instance_count":0},{"current_instance_count":1,"name":"b.exe","previous_instance_count":0}],"supported":true})"}},
      {"a window with no name and a blank title is null; null to null sends nothing",
       [](auto&) {},
       [](auto& s) {
         s.publish_focus_change({FocusedWindow{std::nullopt, "  "}, std::nullopt});
       },
       {}},
      {"a title differing only in surrounding blanks sends nothing",
       [](auto& s) { s.set_initial_focus("app", "Title"); },
       [](auto& s) {
         s.publish_focus_change(
             {FocusedWindow{"app", " Title "}, FocusedWindow{"app", "Title"}, FocusChangeReason::TitleChanged});
       },
       {}},
      {"a title differing in case is a change",
       [](auto& s) { s.set_initial_focus("app", "Title"); },
       [](auto& s) {
         s.publish_focus_change(
             {FocusedWindow{"app", "TITLE"}, FocusedWindow{"app", "Title"}, FocusChangeReason::TitleChanged});
       },
       {R"(system.focus.changed {"current":{"app_name":"app","window_title":"TITLE"},"previous":{"app_name":"app","window_title":"Title"},"reason":"title_changed","supported":true})"}},
      {"an app name differing in case is no change",
       [](auto& s) { s.set_initial_focus("app", "Title"); },
       [](auto& s) {
         s.publish_focus_change({FocusedWindow{"APP", "Title"}, std::nullopt});
       },
       {}},
      {"a foreground change carries the previous window the watcher hands in",
       [](auto& s) { s.set_initial_focus("one", "First"); },
       [](auto& s) {
         s.publish_focus_change({FocusedWindow{"Two", std::nullopt}, FocusedWindow{"x", " "}});
       },
       {R"(system.focus.changed {"current":{"app_name":"two","window_title":null},"previous":{"app_name":"x","window_title":null},"reason":"foreground_changed","supported":true})"}},
      {"going to no window sends current null",
       [](auto& s) { s.set_initial_focus("one", "First"); },
       [](auto& s) {
         s.publish_focus_change({std::nullopt, FocusedWindow{"one", "First"}});
       },
       {R"(system.focus.changed {"current":null,"previous":{"app_name":"one","window_title":"First"},"reason":"foreground_changed","supported":true})"}},
  };
  return table;
}

TEST(SystemStateService, EdgeCases) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SystemStateService service(no_watchers());
    auto emitter = std::make_shared<RecordingEmitter>();
    service.set_event_emitter(emitter);
    c.before(service);
    emitter->take();
    c.act(service);
    EXPECT_EQ(RecordingEmitter::lines(emitter->take()), c.events);
  }
}

TEST(SystemStateService, SnapshotsByExactKey) {
  SystemStateService service(no_watchers());
  EXPECT_EQ(service.snapshot("process")->dump(), R"({"apps":[],"supported":true})");
  EXPECT_EQ(service.snapshot("window_focus")->dump(), R"({"current":null,"supported":true})");
  EXPECT_EQ(service.snapshot("Process"), std::nullopt);
  EXPECT_EQ(service.snapshot("window_focus "), std::nullopt);
  EXPECT_EQ(service.snapshot(""), std::nullopt);

  service.set_initial_processes({{"Sleep", 2}});
  EXPECT_EQ(service.snapshot("process")->dump(), R"({"apps":[{"instance_count":2,"name":"sleep"}],"supported":true})");
}

TEST(SystemStateService, WithoutEmitterChangesAreStoredButNeverSent) {
  SystemStateService service(no_watchers());
  service.publish_focus_change({FocusedWindow{"term", "shell"}, std::nullopt});
  EXPECT_EQ(service.snapshot("window_focus")->dump(),
            R"({"current":{"app_name":"term","window_title":"shell"},"supported":true})");
  auto emitter = std::make_shared<RecordingEmitter>();
  service.set_event_emitter(emitter);
  EXPECT_TRUE(emitter->take().empty());  // nothing replayed
  service.publish_focus_change({FocusedWindow{"term", "shell"}, std::nullopt});
  EXPECT_TRUE(emitter->take().empty());
}

}  // namespace
}  // namespace resource::system_state
