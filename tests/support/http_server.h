#pragma once
// A small HTTP/1.1 file server on 127.0.0.1 for the installer's tests and for serve-parts: one
// thread, one connection at a time, every response closing its connection. Each path can be given
// a fault (a status, a connection cut after some bytes of a longer length, a stall, an HTML page
// sent with 200, a body without a length, a redirect). Every request line is logged. The server
// stops itself after a number of requests or a lifetime, so a test that forgets it cannot hang.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::testsupport {

struct HttpFault {
  enum Kind { none, status, cut, stall, html, chunked, redirect };
  Kind kind = none;
  int code = 0;                        // status
  uint64_t bytes = 0;                  // cut: bytes sent before the connection closes
  std::chrono::milliseconds pause{0};  // stall: silence after the headers, then the body
  std::string location;                // redirect: the Location sent with 302

  static HttpFault withStatus(int code) { return make(status, [&](HttpFault& f) { f.code = code; }); }
  static HttpFault cutAfter(uint64_t bytes) { return make(cut, [&](HttpFault& f) { f.bytes = bytes; }); }
  static HttpFault stallFor(std::chrono::milliseconds pause) {
    return make(stall, [&](HttpFault& f) { f.pause = pause; });
  }
  static HttpFault htmlPage() { return make(html, [](HttpFault&) {}); }
  static HttpFault chunkedBody() { return make(chunked, [](HttpFault&) {}); }
  static HttpFault redirectTo(std::string to) { return make(redirect, [&](HttpFault& f) { f.location = to; }); }

  // "404", "cut:BYTES", "stall:SECONDS", "html", "chunked" or "redirect:ADDRESS".
  static HttpFault parse(const std::string& text);

 private:
  template <class Set>
  static HttpFault make(Kind kind, Set set) {
    HttpFault fault;
    fault.kind = kind;
    set(fault);
    return fault;
  }
};

class HttpServer {
 public:
  struct Options {
    std::filesystem::path folder;
    uint16_t port = 0;  // 0: any free port
    int maxRequests = 100;
    std::chrono::seconds lifetime{120};  // 0: no end but stop()
  };

  explicit HttpServer(Options options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // "http://127.0.0.1:PORT"
  std::string baseAddress() const;
  uint16_t port() const { return port_; }

  // name is the path below the folder, as in the address ("Minor_Part_1.tzst").
  void setFault(const std::string& name, HttpFault fault);
  void clearFaults();
  // The request targets so far, in order ("/Minor_Part_0.tzst").
  std::vector<std::string> requests() const;
  void clearRequests();

  // Blocks until the server has stopped itself.
  void wait();
  void stop();

 private:
  void serve();
  void answer(int client);
  bool sendAll(int client, const void* data, size_t size);
  bool sendFile(int client, int file, uint64_t size);
  // Waits out a stall; false when the server stops or the client hangs up first.
  bool stallFor(int client, std::chrono::milliseconds pause);

  Options options_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: stop() wakes every wait of the server's thread
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, HttpFault> faults_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port that was just bound and closed again, so nobody listens on it.
uint16_t closedLoopbackPort();

}  // namespace tavik::testsupport
