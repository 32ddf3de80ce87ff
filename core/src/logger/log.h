#pragma once
// The logging facade every module calls. One process-wide logger is installed behind it
// (logger::init); until then records are dropped.
//
//   logger::warn(kLogTarget, "[ws] Failed to save core config", {{"err", error}});

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace logger {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };
// Off lets nothing through; otherwise a record passes when its level is not more verbose.
enum class LevelFilter : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

inline bool passes(Level level, LevelFilter filter) {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(filter);
}

using FieldValue = std::variant<bool, int64_t, uint64_t, double, std::string>;

// One key-value field of a record.
struct Field {
  std::string key;
  FieldValue value;

  Field(std::string_view k, bool v) : key(k), value(v) {}
  template <std::signed_integral T>
  Field(std::string_view k, T v) : key(k), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view k, T v) : key(k), value(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Field(std::string_view k, T v) : key(k), value(static_cast<double>(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const std::filesystem::path& v) : key(k), value(v.string()) {}
};

using Fields = std::initializer_list<Field>;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view module_path;  // empty when not supplied
  std::string_view file;         // empty when not supplied
  uint32_t line = 0;             // 0 when not supplied
  std::span<const Field> fields;
  // The id of the plugin the record was written for; empty for Core's own records. The installed
  // logger bounds what each plugin writes (logger/plugin_output.h).
  std::string_view plugin = {};
};

// What the facade calls on its installed logger, from any thread.
class Log {
 public:
  virtual ~Log() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger; a second call fails and leaves the first in place.
common::Result<void> set_logger(std::unique_ptr<Log> log);
// The most verbose level any target may log at; cheaper records are dropped before the logger.
void set_max_level(LevelFilter filter);
LevelFilter max_level();
void flush();

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
         const std::source_location& where, std::string_view plugin = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {},
                  const std::source_location& where = std::source_location::current()) {
  log(Level::Error, target, message, std::span(fields.begin(), fields.size()), where);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {},
                 const std::source_location& where = std::source_location::current()) {
  log(Level::Warn, target, message, std::span(fields.begin(), fields.size()), where);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {},
                 const std::source_location& where = std::source_location::current()) {
  log(Level::Info, target, message, std::span(fields.begin(), fields.size()), where);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {},
                  const std::source_location& where = std::source_location::current()) {
  log(Level::Debug, target, message, std::span(fields.begin(), fields.size()), where);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {},
                  const std::source_location& where = std::source_location::current()) {
  log(Level::Trace, target, message, std::span(fields.begin(), fields.size()), where);
}

// What a plugin writes (print, host.log and the like) and records that carry a text its scripts
// gave (the errors they raise), for the plugin with the id `plugin`.
inline void plugin_log(std::string_view plugin, Level level, std::string_view target, std::string_view message,
                       Fields fields = {}, const std::source_location& where = std::source_location::current()) {
  log(level, target, message, std::span(fields.begin(), fields.size()), where, plugin);
}

}  // namespace logger
