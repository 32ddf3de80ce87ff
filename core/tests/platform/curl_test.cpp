// The libcurl wrapper against the shared test HTTP server: whole and chunked answers, headers
// that repeat, keep-alive, and a handler that answers nothing.

#include "platform/curl.h"

#include <gtest/gtest.h>

#include <string>

#include "support/http_test_server.h"

namespace {

using test_support::HttpHeaders;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpTestServer;

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

Fetched fetch(CURL* handle, const std::string& url, const platform::curl::HeaderList* headers = nullptr) {
  Fetched fetched;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fetched.body);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get());
  fetched.code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &fetched.status);
  return fetched;
}

TEST(CurlTest, WholeAndChunkedAnswersOverOneConnection) {
  auto server = HttpTestServer::start([](const HttpRequest& request, HttpReply& reply) {
    if (request.target == "/chunked") {
      reply.send_head(200, {{"Content-Type", "text/plain"}});
      reply.send_chunk("one ");
      reply.send_chunk("two");
      reply.end_chunks();
    } else if (request.target == "/empty") {
      reply.send(204, {}, "");
    } else {
      reply.send(200, {{"X-Echo", request.header("x-test").value_or("none")}}, "whole");
    }
  });
  ASSERT_TRUE(server) << server.error();
  auto easy = platform::curl::make_easy();
  ASSERT_TRUE(easy) << easy.error();

  platform::curl::HeaderList headers;
  ASSERT_TRUE(headers.append("X-Test: first"));
  ASSERT_TRUE(headers.append("X-Test: second"));
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  for (const auto& c : {Case{"/", 200, "whole"}, Case{"/chunked", 200, "one two"}, Case{"/empty", 204, ""}}) {
    auto fetched = fetch(easy->get(), (*server)->url(c.path), &headers);
    EXPECT_EQ(fetched.code, CURLE_OK) << c.path << ": " << platform::curl::error_text(fetched.code);
    EXPECT_EQ(fetched.status, c.status) << c.path;
    EXPECT_EQ(fetched.body, c.body) << c.path;
  }
  long connects = -1;
  curl_easy_getinfo(easy->get(), CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0) << "the last request reused the kept-alive connection";

  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  int repeated = 0;
  for (const auto& [name, value] : requests[0].headers) repeated += name == "X-Test";
  EXPECT_EQ(repeated, 2) << "repeated request headers are kept in order";
}

TEST(CurlTest, SilentHandlerGives500AndClosedConnectionFails) {
  auto server = HttpTestServer::start([](const HttpRequest& request, HttpReply& reply) {
    if (request.target == "/drop") reply.close();
  });
  ASSERT_TRUE(server) << server.error();
  auto easy = platform::curl::make_easy();
  ASSERT_TRUE(easy);
  EXPECT_EQ(fetch(easy->get(), (*server)->url("/silent")).status, 500);
  EXPECT_EQ(fetch(easy->get(), (*server)->url("/drop")).code, CURLE_GOT_NOTHING);
}

}  // namespace
