#pragma once
// A device manager over a temporary configuration folder with the fake effect catalog, the log
// lines it writes, and a recording event emitter.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/event.h"
#include "logger/log.h"
#include "manager/devices.h"
#include "support/capture_log.h"
#include "support/fake_devices.h"
#include "support/fake_effects.h"
#include "support/recording_emitter.h"
#include "support/temp_dir.h"

namespace manager_test {

using test_support::capture_log;
using test_support::CaptureLog;

using test_support::RecordingEmitter;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    capture_log().take();
    manager = make_manager();
  }

  std::shared_ptr<manager::DeviceManager> make_manager() {
    manager::DeviceManagerOptions options(dir.path());
    options.catalog = catalog;
    return std::make_shared<manager::DeviceManager>(std::move(options));
  }

  test_support::TempDir dir;
  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
  std::shared_ptr<manager::DeviceManager> manager;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

}  // namespace manager_test
