#pragma once
// libcurl as Core uses it: the library started once per process, and owned easy handles and
// header lists. Callers set their own options; every transfer gets a handle of its own.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace platform::curl {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Starts libcurl the first time it is called (thread-safe) and never releases it, so no handle
// outlives the library. Fails with libcurl's text when it cannot start.
common::Status global_init();

// A fresh easy handle, starting libcurl first when needed.
common::Result<Easy> make_easy();

// An owned curl_slist of request headers ("Name: value" lines).
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    if (this != &other) {
      curl_slist_free_all(list_);
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }

  // False when libcurl could not allocate the line.
  bool append(std::string_view line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// libcurl's text for a result code.
std::string error_text(CURLcode code);

}  // namespace platform::curl
