#pragma once
// Settings files whose save failed, written again until they land (Core's and the shell's). A save that fails (a full
// disk, a folder that refuses the temporary file) keeps its key here; a thread of its own runs it
// again every interval, and the owner runs what is left once more at shutdown. Every run writes
// the live settings of that moment, so a change acknowledged while the disk was full reaches the
// file with the first write that succeeds. A save ends when it is written or when there is
// nothing left to save (its device is gone). A save held back (its file must not be written from
// the live settings yet) waits here the same way, and is written once it may be.
//
// The log says once that a save is pending and once that it landed (or was dropped), however
// many attempts lie between, and warns of each change still unsaved when the saves end. Attempts
// of one key never overlap, and each settles before the next begins, so the outcome of the last
// attempt is what counts; attempts of different keys run independently, and a caller never waits
// for another key's retry.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace platform {

// What one attempt to write a file from the live settings came to.
struct SaveAttempt {
  enum class Outcome { Written, Failed, NothingToSave, Held };
  Outcome outcome = Outcome::Written;
  std::string error;  // why it failed, was held back, or why there is nothing to save

  static SaveAttempt written() { return {}; }
  static SaveAttempt failed(std::string error) { return {Outcome::Failed, std::move(error)}; }
  static SaveAttempt nothing_to_save(std::string reason) { return {Outcome::NothingToSave, std::move(reason)}; }
  // Nothing written, on purpose: the save stays pending as a failed one does.
  static SaveAttempt held(std::string reason) { return {Outcome::Held, std::move(reason)}; }
  // Written, or failed with the status's error.
  static SaveAttempt of(const common::Status& status) { return status ? written() : failed(status.error()); }
};

inline constexpr std::chrono::milliseconds kSaveRetryInterval = std::chrono::seconds(10);

class PendingSaves {
 public:
  // Writes the file from the live settings; runs on the caller's thread or the retry thread.
  using Save = std::function<SaveAttempt()>;

  // Its lines are logged under the owner's `log_target`.
  explicit PendingSaves(std::string_view log_target, std::chrono::milliseconds interval = kSaveRetryInterval);
  PendingSaves(const PendingSaves&) = delete;
  PendingSaves& operator=(const PendingSaves&) = delete;
  // Stops and joins the retry thread; what is still pending is given up, each with a warning.
  ~PendingSaves();

  // Runs `save` now, on the calling thread. A failure or a hold keeps it under `key` for the retry
  // thread; a success or nothing to save ends what was pending under `key`.
  SaveAttempt save(const std::string& key, Save save);
  // Runs `save` now in the turn of `key`, like save(), but keeps nothing when it fails: for a
  // write whose caller takes its change back on failure. A success ends what was pending under
  // `key`, since it wrote the live settings too.
  SaveAttempt save_once(const std::string& key, Save save);
  // Keeps `save` under `key` as if it had just failed with `error`, without running it: for a
  // write that failed where `save` cannot run (under a lock that `save` takes itself).
  void keep(const std::string& key, Save save, std::string error);
  // Runs every pending save once on the calling thread.
  void flush();
  // At shutdown: flushes, stops the retry thread and gives up what still fails, each with a
  // warning that holds its key and its last error (which names the file); a save still held back
  // is given up with a warning that says so.
  void finish();
  // The keys pending now, in order.
  std::vector<std::string> pending() const;

 private:
  struct Slot {
    // Held through an attempt and its settling, so attempts of one key follow each other.
    std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
    Save pending;       // empty when nothing is pending
    std::string error;  // why the last attempt of the pending save failed or was held back
    bool held = false;  // the last attempt was held back, not failed
    int users = 0;      // attempts running or waiting for their turn
    // Counts keep(): an attempt that began before a keep wrote too early to end what it kept.
    uint64_t kept = 0;
  };

  // `save` empty: the pending save of `key`, when there still is one. `keep_failure`: a failure
  // or a hold leaves `save` pending.
  SaveAttempt attempt(const std::string& key, Save save, bool keep_failure);
  void settle(const std::string& key, Slot& slot, const SaveAttempt& result, Save& save, uint64_t kept_before);
  void run();
  void stop();
  void give_up_pending();

  std::string log_target_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Slot> slots_;
  size_t pending_count_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started with the first pending save
};

}  // namespace platform
