#include "logger/log.h"

#include <atomic>

namespace logger {
namespace {

std::atomic<Log*> g_logger{nullptr};
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(LevelFilter::Off)};

}  // namespace

common::Result<void> set_logger(std::unique_ptr<Log> log) {
  Log* expected = nullptr;
  Log* raw = log.get();
  if (!g_logger.compare_exchange_strong(expected, raw)) {
    return common::fail("attempted to set a logger after the logging system was already initialized");
  }
  // The logger lives until the process ends: threads may log during static destruction.
  (void)log.release();
  return {};
}

void set_max_level(LevelFilter filter) { g_max_level.store(static_cast<uint8_t>(filter)); }

LevelFilter max_level() { return static_cast<LevelFilter>(g_max_level.load(std::memory_order_relaxed)); }

void flush() {
  if (Log* l = g_logger.load(std::memory_order_acquire)) l->flush();
}

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
         const std::source_location& where, std::string_view plugin) {
  if (!passes(level, max_level())) return;
  Log* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr || !l->enabled(level, target)) return;
  Record record{level, target, message, target, where.file_name(), static_cast<uint32_t>(where.line()), fields, plugin};
  l->log(record);
}

}  // namespace logger
