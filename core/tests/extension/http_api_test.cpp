// HTTP requests and streams of extensions against a small HTTP server started by the tests.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "extension/api_fixture.h"
#include "extension/host.h"
#include "support/http_test_server.h"
#include "support/threads.h"

namespace extension_test {
namespace {

using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpTestServer;

// gzip of "hello, gzip body".
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x04\x00"
    "\x85\xac\x9f\x57\x10\x00\x00\x00",
    36);

// A TLS listener on 127.0.0.1 whose certificate, made here, no trust store knows. It serves one
// handshake attempt at a time and counts the clients that came.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, cert);
    SSL_CTX_use_PrivateKey(context_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_.get(), 4);
    socklen_t len = sizeof(address);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20'000) != 1) return;
        common::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) return;  // the listener was shut down
        ++contacted_;
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, client.get());
        SSL_accept(ssl);  // fails once the client refuses the certificate
        SSL_free(ssl);
      }
    });
  }
  ~UntrustedTlsServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(context_);
  }
  uint16_t port() const { return port_; }
  int contacted() const { return contacted_; }

 private:
  SSL_CTX* context_ = nullptr;
  common::UniqueFd listener_{-1};
  uint16_t port_ = 0;
  std::atomic<int> contacted_{0};
  std::thread thread_;
};

class ExtensionHttp : public ExtensionApi {
 protected:
  ExtensionHttp() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    auto started =
        HttpTestServer::start([this](const HttpRequest& request, HttpReply& reply) { serve(request, reply); });
    EXPECT_TRUE(started.ok());
    server = std::move(*started);
    // A port where something listens but nobody ever accepts: a connection would wait there.
    ftp_listener = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ftp_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(ftp_listener.get(), 4);
    socklen_t len = sizeof(address);
    ::getsockname(ftp_listener.get(), reinterpret_cast<sockaddr*>(&address), &len);
    ftp_port = ntohs(address.sin_port);
  }
  ~ExtensionHttp() override { release_slow = true; }

  void serve(const HttpRequest& request, HttpReply& reply) {
    const std::string& target = request.target;
    if (target == "/status/404") {
      reply.send(404, {{"Content-Type", "text/plain"}}, "missing");
    } else if (target == "/status/204") {
      reply.send(204, {}, "");
    } else if (target.starts_with("/bytes/")) {
      reply.send(200, {}, std::string(std::stoul(target.substr(7)), 'x'));
    } else if (target.starts_with("/redirect/")) {
      int left = std::stoi(target.substr(10));
      if (left == 0) {
        reply.send(200, {}, "landed");
      } else {
        reply.send(302, {{"Location", fmt::format("/redirect/{}", left - 1)}}, "");
      }
    } else if (target == "/to-ftp") {
      reply.send(302, {{"Location", fmt::format("ftp://127.0.0.1:{}/file", ftp_port)}}, "");
    } else if (target == "/cookies") {
      reply.send(200, {{"Set-Cookie", "a"}, {"X-Single", "v"}, {"Set-Cookie", "b"}}, "");
    } else if (target == "/gzip") {
      reply.send(200, {{"Content-Encoding", "gzip"}}, kGzipBody);
    } else if (target == "/echo") {
      std::string text = request.method + "\n";
      for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
      reply.send(200, {}, text + "\n" + request.body);
    } else if (target == "/slow") {
      while (!release_slow && !reply.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      reply.send_head(200, {});
      reply.send_chunk("one");
      reply.send_chunk("two");
      reply.end_chunks();
    } else if (target == "/endless") {
      reply.send_head(200, {});
      const std::string piece(8192, 'e');
      while (!reply.stopping() && reply.send_chunk(piece)) {
      }
    } else {
      reply.send(500, {}, "unknown target");
    }
  }

  std::unique_ptr<Script> http_script() { return script("web", R"(["network:http"])"); }
  std::string url(const std::string& path) const { return server->url(path); }
  // The headers the echo endpoint reports, one "name: value" line each.
  static std::vector<std::string> echoed_lines(const std::string& body) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end == start) break;
      out.push_back(body.substr(start, end - start));
    }
    return out;
  }
  bool ftp_contacted() const {
    pollfd p{ftp_listener.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  std::atomic<bool> release_slow{false};
  std::unique_ptr<HttpTestServer> server;
  common::UniqueFd ftp_listener{-1};
  uint16_t ftp_port = 0;
};

TEST_F(ExtensionHttp, ResponsesOfEveryStatusAndTheBodyLimit) {
  auto s = http_script();
  struct Case {
    std::string options;
    json expected;  // {ok, status, body, content-type header or false}
  };
  const Case cases[] = {
      {"url = '" + url("/status/404") + "'", json({false, 404, "missing", "text/plain"})},
      {"url = '" + url("/status/204") + "'", json({true, 204, "", false})},
      {"url = '" + url("/bytes/10") + "', max_response_bytes = 10", json({true, 200, "xxxxxxxxxx", false})},
      {"url = '" + url("/gzip") + "'", json({true, 200, "hello, gzip body", false})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(s->eval("(function() local r = ext.http_request({" + c.options +
                      "}) return {r.ok, r.status, r.body, r.headers['content-type'] or false} end)()"),
              c.expected);
  }
  EXPECT_EQ(s->eval("ext.http_request({url = '" + url("/status/404") + "'}).url"), url("/status/404"));
  EXPECT_EQ(s->message_of("ext.net.http.request({url = '" + url("/bytes/11") + "', max_response_bytes = 10})"),
            "HTTP response exceeded max_response_bytes (10)");
  EXPECT_EQ(s->eval("ext.http_request({url = '" + url("/cookies") + "'}).headers"),
            json::parse(R"({"content-length":"0","set-cookie":"a, b","x-single":"v"})"));
}

TEST_F(ExtensionHttp, OptionAndRequestErrors) {
  auto s = http_script();
  const std::string echo = url("/echo");
  struct Case {
    std::string options;
    std::string error;
  };
  const Case cases[] = {
      {"url = '" + echo + "', max_response_bytes = 0", "max_response_bytes must be greater than 0"},
      {"url = '" + echo + "', max_response_bytes = -1", "max_response_bytes must be >= 0"},
      {"url = '" + echo + "', timeout_ms = -1", "timeout_ms must be >= 0"},
      {"url = '" + echo + "', max_redirects = -2", "max_redirects must be >= 0"},
      {"url = '" + echo + "', body = 'x', json = {}", "HTTP request options cannot include both body and json"},
      {"url = '" + echo + "', headers = {[1] = 'x'}", "HTTP headers must use string keys"},
      {"url = '" + echo + "', headers = {accept = {}}", "Invalid value for HTTP header 'accept'"},
      {"url = '" + echo + "', headers = {['x-line'] = 'a\\nb'}",
       "Invalid value for HTTP header 'x-line': failed to parse header value"},
      {"url = '" + echo + "', headers = {['bad name'] = 'v'}",
       "Invalid HTTP header name 'bad name': invalid HTTP header name"},
      {"url = '" + echo + "', method = 'GE T'", "Invalid HTTP method 'GE T': invalid HTTP method"},
      {"url = 'ftp://127.0.0.1/file'",
       "Unsupported URL scheme 'ftp' for 'ftp://127.0.0.1/file'. Only http and https are allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(s->message_of("ext.http_request({" + c.options + "})"), c.error);
  }
  EXPECT_TRUE(s->message_of("ext.http_request({url = '127.0.0.1/x'})").starts_with("Invalid URL '127.0.0.1/x': "));
  EXPECT_TRUE(s->message_of("ext.http_request({url = 'http://127.0.0.1:1/'})").starts_with("HTTP request failed: "));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(ExtensionHttp, MethodHeadersAndBodyAreSentAsWritten) {
  auto s = http_script();
  // The scheme may be written in capitals.
  const std::string echo = "HTTP" + url("/echo").substr(4);
  auto body = s->eval("ext.http_request({url = '" + echo +
                      "', method = 'post', headers = {['X-Float'] = 2.0, ['X-Int'] = 7, ['X-Bool'] = true,"
                      " ['X-Tab'] = 'a\\tb'}, body = 'raw\\0body'}).body")
                  .get<std::string>();
  EXPECT_TRUE(body.starts_with("post\n")) << body;
  auto lines = echoed_lines(body.substr(5));
  for (const char* line : {"x-float: 2", "x-int: 7", "x-bool: true", "x-tab: a\tb"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in " << body;
  }
  EXPECT_TRUE(body.ends_with(std::string("\n\nraw\0body", 10))) << body;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("User-Agent") || line.starts_with("Expect")) << line;
    EXPECT_FALSE(line.starts_with("Content-Type")) << line;
  }

  struct Case {
    std::string headers;
    std::string content_type;
  };
  for (const Case& c :
       {Case{"nil", "content-type: application/json"}, Case{"{['Content-Type'] = 'text/x'}", "content-type: text/x"}}) {
    SCOPED_TRACE(c.headers);
    auto sent = s->eval("ext.http_request({url = '" + url("/echo") + "', method = 'PUT', headers = " + c.headers +
                        ", json = {b = 1, a = true}}).body")
                    .get<std::string>();
    auto sent_lines = echoed_lines(sent);
    EXPECT_EQ(sent_lines[0], "PUT");
    EXPECT_EQ(std::count_if(sent_lines.begin(), sent_lines.end(),
                            [](const std::string& l) {
                              return l.size() > 13 &&
                                     std::equal(l.begin(), l.begin() + 13,
                                                "content-type:", [](char a, char b) { return std::tolower(a) == b; });
                            }),
              1)
        << sent;
    EXPECT_NE(std::find(sent_lines.begin(), sent_lines.end(), c.content_type), sent_lines.end()) << sent;
    EXPECT_TRUE(sent.ends_with("\n\n{\"a\":true,\"b\":1}")) << sent;
  }
}

TEST_F(ExtensionHttp, AnUntrustedCertificateFailsTheRequest) {
  UntrustedTlsServer tls;
  auto s = http_script();
  // The scheme in capitals is https all the same.
  for (const char* scheme : {"https", "HTTPS"}) {
    auto error = s->message_of(fmt::format("ext.http_request({{url = '{}://127.0.0.1:{}/'}})", scheme, tls.port()));
    EXPECT_TRUE(error.starts_with("HTTP request failed: ")) << error;
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  }
  EXPECT_EQ(tls.contacted(), 2);
}

TEST_F(ExtensionHttp, Redirects) {
  auto s = http_script();
  EXPECT_EQ(s->eval("(function() local r = ext.http_request({url = '" + url("/redirect/1") +
                    "', follow_redirects = false}) return {r.status, r.headers.location} end)()"),
            json({302, "/redirect/0"}));
  EXPECT_EQ(s->eval("(function() local r = ext.http_request({url = '" + url("/redirect/3") +
                    "'}) return {r.status, r.url, r.body} end)()"),
            json({200, url("/redirect/0"), "landed"}));
  EXPECT_TRUE(s->message_of("ext.http_request({url = '" + url("/redirect/1") + "', max_redirects = 0})")
                  .starts_with("HTTP request failed: "));
  EXPECT_TRUE(s->message_of("ext.http_request({url = '" + url("/redirect/3") + "', max_redirects = 2})")
                  .starts_with("HTTP request failed: "));
  EXPECT_TRUE(s->message_of("ext.http_request({url = '" + url("/to-ftp") + "'})").starts_with("HTTP request failed: "));
  EXPECT_FALSE(ftp_contacted());
}

TEST_F(ExtensionHttp, StreamDeliversHeadersChunksDoneThenForgetsTheHandle) {
  auto s = http_script();
  EXPECT_EQ(s->message_of("ext.http_open({url = 'ftp://x/'})"),
            "Unsupported URL scheme 'ftp' for 'ftp://x/'. Only http and https are allowed.");
  EXPECT_EQ(s->eval("ext.http_open({url = '" + url("/slow") + "'})"), 1);
  // Nothing yet within the read's time-out; the head still comes first afterwards.
  EXPECT_EQ(s->eval("ext.http_read(1, 20)"), json());
  release_slow = true;
  auto head = s->eval("ext.http_read(1)");
  EXPECT_EQ(head["type"], "headers");
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["ok"], true);
  EXPECT_EQ(head["url"], url("/slow"));
  std::string body;
  for (;;) {
    auto event = s->eval("ext.net.http.read(1)");
    if (event["type"] != "chunk") {
      EXPECT_EQ(event, json({{"type", "done"}}));
      break;
    }
    body += event["data"].get<std::string>();
  }
  EXPECT_EQ(body, "onetwo");
  EXPECT_EQ(s->message_of("ext.http_read(1)"), "Invalid HTTP handle 1");
  EXPECT_EQ(s->message_of("ext.http_close(1)"), "Invalid HTTP handle 1");

  // Over the limit: the chunks within it, then the error in place of the one that crossed it.
  EXPECT_EQ(s->eval("ext.net.http.stream({url = '" + url("/bytes/20000") + "', max_response_bytes = 10000})"), 2);
  EXPECT_EQ(s->eval("ext.http_read(2).type"), "headers");
  EXPECT_EQ(s->eval("#ext.http_read(2).data"), 8192);
  EXPECT_EQ(s->eval("ext.http_read(2)"),
            json({{"type", "error"}, {"message", "HTTP stream exceeded max_response_bytes (10000)"}}));
  EXPECT_EQ(s->eval("ext.http_open({url = 'http://127.0.0.1:1/'})"), 3);
  auto failed = s->eval("ext.http_read(3)");
  EXPECT_EQ(failed["type"], "error");
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("HTTP request failed: ")) << failed;
}

TEST_F(ExtensionHttp, CloseDropsQueuedEventsAndTheStopEndsWaits) {
  auto s = http_script();
  EXPECT_EQ(s->eval("ext.http_open({url = '" + url("/endless") + "'})"), 1);
  // Let the queue fill: one event is read so the transfer is known to run.
  EXPECT_EQ(s->eval("ext.http_read(1).type"), "headers");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s->eval("ext.http_close(1)");
  EXPECT_EQ(s->message_of("ext.http_read(1)"), "Invalid HTTP handle 1");

  EXPECT_EQ(s->eval("ext.http_open({url = '" + url("/slow") + "'})"), 2);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal->raise();
  });
  EXPECT_EQ(s->message_of("ext.http_request({url = '" + url("/slow") + "'})"), "Extension is stopping");
  stopper.join();
  EXPECT_EQ(s->message_of("ext.http_read(2)"), "Extension is stopping");
}

TEST_F(ExtensionHttp, NoWorkerOutlivesTheRun) {
  add_extension("streamer",
                "ext.http_open({url = '" + url("/slow") + "'})\n" + "ext.http_open({url = '" + url("/endless") +
                    "'})\next.page_emit('open')\nreturn {}",
                R"(["network"])");
  load_registry();
  plugin::extension::ExtensionManager extensions(devices, emitter);
  extensions.start_extension_by_id("streamer");
  ASSERT_TRUE(emitter->wait_for("ext-page-message:streamer"));
  extensions.stop_extension("streamer");
  EXPECT_TRUE(test_support::threads_become(getpid(), "ext-http-", 0)) << "a worker outlived the run";
}

}  // namespace
}  // namespace extension_test
