/*
 * A loopback HTTP/1.1 test server that serves files from a folder. A single background thread
 * handles one connection at a time and closes each after its reply. Per-path faults can replace or
 * alter the reply: a status code, an HTML page, a redirect, a chunked body, a stall before the
 * body, or a body cut short. Request targets are recorded for tests to read, and both the faults
 * and the requests are guarded by mutex_. An eventfd lets stop() wake the thread out of any poll.
 * The thread also ends after maxRequests connections or once lifetime runs out.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tavik::testsupport {
namespace {

// How long answer waits for each read of the request head before dropping the client.
constexpr std::chrono::milliseconds kReadTimeout{5000};

// Reads errno when it builds the message, so a caller that closes something first must restore
// errno, as the constructor does.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test server: ") + what + ": " + std::strerror(errno));
}

// Reason phrases for status lines; any other code gets a generic word.
const char* reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Each field passed in must end in CRLF. Every reply says Connection: close, matching one reply
// per connection.
std::string head(int code, const std::string& fields) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n" + fields +
         "Connection: close\r\n\r\n";
}

std::string errorPage(int code) {
  return "<!DOCTYPE html><html><head><title>" + std::to_string(code) + " " + reason(code) +
         "</title></head><body><h1>" + reason(code) + "</h1></body></html>\n";
}

}  // namespace

// Accepts "html", "chunked", "cut:BYTES", "stall:SECONDS", "redirect:URL", or bare digits as a
// status code. For example, "cut:100" sends 100 body bytes and "stall:3" pauses for 3 seconds.
HttpFault HttpFault::parse(const std::string& text) {
  HttpFault fault;
  auto number = [&](size_t from) {
    size_t used = 0;
    // stoull throws when no digits start the text; the check below then rejects trailing text such
    // as "cut:12x".
    unsigned long long value = std::stoull(text.substr(from), &used);
    if (from + used != text.size()) throw std::invalid_argument("bad fault: " + text);
    return value;
  };
  if (text == "html") {
    fault.kind = html;
  } else if (text == "chunked") {
    fault.kind = chunked;
  } else if (text.rfind("cut:", 0) == 0) {
    fault.kind = cut;
    fault.bytes = number(4);
  } else if (text.rfind("stall:", 0) == 0) {
    fault.kind = stall;
    fault.pause = std::chrono::seconds(number(6));
  } else if (text.rfind("redirect:", 0) == 0) {
    fault.kind = redirect;
    // Everything after the 9-character prefix becomes the Location.
    fault.location = text.substr(9);
  } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    fault.kind = status;
    fault.code = static_cast<int>(number(0));
  } else {
    throw std::invalid_argument("bad fault: " + text +
                                " (want a status, cut:BYTES, stall:SECONDS, html or chunked)");
  }
  return fault;
}

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system pick a free port, which is read back below.
  address.sin_port = htons(options_.port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    // close may change errno, so it is saved to keep fail's message about the bind.
    int error = errno;
    ::close(listener_);
    errno = error;
    fail("bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Created before the thread starts, because every poll in the thread watches it.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) fail("eventfd");
  thread_ = std::thread([this] {
    // sendfile has no MSG_NOSIGNAL: a client that hangs up mid-body would raise SIGPIPE and end the
    // whole process. Blocked in this thread, the signal only stays pending and sendfile gives EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serve();
  });
}

HttpServer::~HttpServer() {
  // Stops and joins first, so the thread no longer polls wake_ when it is closed.
  stop();
  ::close(wake_);
}

std::string HttpServer::baseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::setFault(const std::string& name, HttpFault fault) {
  std::lock_guard lock(mutex_);
  faults_["/" + name] = std::move(fault);
}

void HttpServer::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HttpServer::wait() {
  if (thread_.joinable()) thread_.join();
}

// Makes the eventfd readable, which every poll in the server thread watches, then joins the
// thread.
void HttpServer::stop() {
  uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // The counter cannot overflow from a few stops; nothing to do.
  }
  wait();
}

bool HttpServer::stallFor(int client, std::chrono::milliseconds pause) {
  // Returns true only when the whole pause passes quietly. Data or a hang-up from the client, or a
  // stop, ends the stall early and the body is not sent.
  pollfd waits[2] = {{wake_, POLLIN, 0}, {client, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(waits, 2, static_cast<int>(pause.count()));
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

void HttpServer::serve() {
  // The deadline counts only when lifetime is positive; otherwise poll waits with no timeout (-1).
  auto deadline = std::chrono::steady_clock::now() + options_.lifetime;
  // served counts every accepted connection, whatever its reply.
  for (int served = 0; served < options_.maxRequests;) {
    int timeout = -1;
    if (options_.lifetime.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(waits, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop ends the loop even when a client is waiting to be accepted.
    if (waits[1].revents != 0) break;
    if (waits[0].revents == 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (client < 0) continue;
    answer(client);
    ::close(client);
    ++served;
  }
  // Later connections are refused outright.
  ::close(listener_);
  // -1 marks the listener as closed.
  listener_ = -1;
}

bool HttpServer::sendAll(int client, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    ssize_t put = ::send(client, bytes, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    // Zero or an error means the client is gone, and the caller stops sending.
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool HttpServer::sendFile(int client, int file, uint64_t size) {
  off_t offset = 0;
  while (static_cast<uint64_t>(offset) < size) {
    // sendfile advances offset itself, so the loop sends only what remains.
    ssize_t put = ::sendfile(client, file, &offset, size - static_cast<uint64_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
  }
  return true;
}

void HttpServer::answer(int client) {
  // The request head; its body, if any, is not read.
  std::string request;
  char buffer[4096];
  // Reads until the blank line that ends the head, or until 64 KiB. Past that size, whatever has
  // arrived is parsed as it stands.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd waits[2] = {{client, POLLIN, 0}, {wake_, POLLIN, 0}};
    // A timeout, an error or a stop drops the connection without any reply.
    if (::poll(waits, 2, static_cast<int>(kReadTimeout.count())) <= 0 || waits[1].revents != 0) return;
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  std::string line = request.substr(0, request.find("\r\n"));
  size_t space = line.find(' ');
  std::string method = line.substr(0, space);
  // The target is the text between the first and second spaces: "GET /a.bin HTTP/1.1" gives
  // "/a.bin". A line with no space gives an empty target.
  std::string target = space == std::string::npos ? "" : line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  HttpFault fault;
  {
    std::lock_guard lock(mutex_);
    // Every request is recorded, including ones refused later.
    requests_.push_back(target);
    // Faults match the exact target, since setFault stores the name with a leading "/".
    if (auto it = faults_.find(target); it != faults_.end()) fault = it->second;
  }

  auto page = [&](int code, const std::string& body) {
    std::string text = head(code, "Content-Type: text/html\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n") + body;
    sendAll(client, text.data(), text.size());
  };
  // A method other than GET is refused before any fault applies.
  if (method != "GET") return page(405, errorPage(405));
  if (fault.kind == HttpFault::status) return page(fault.code, errorPage(fault.code));
  if (fault.kind == HttpFault::html) return page(200, errorPage(200));
  if (fault.kind == HttpFault::redirect) {
    std::string text = head(302, "Location: " + fault.location + "\r\nContent-Length: 0\r\n");
    sendAll(client, text.data(), text.size());
    return;
  }

  // Drops the leading slash and normalises the path. "/a/../../x" becomes "../x", whose first part
  // ".." is refused below, keeping reads inside the folder. "/" alone becomes empty and is refused
  // too.
  std::filesystem::path relative = std::filesystem::path(target.substr(target.empty() ? 0 : 1)).lexically_normal();
  if (target.empty() || target[0] != '/' || relative.empty() || *relative.begin() == ".." ||
      relative.is_absolute()) {
    return page(400, errorPage(400));
  }
  int file = ::open((options_.folder / relative).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  // Anything that is not a regular file, such as a folder or a device, is answered as not found.
  if (file < 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (file >= 0) ::close(file);
    return page(404, errorPage(404));
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  const std::string type = "Content-Type: application/octet-stream\r\n";

  if (fault.kind == HttpFault::chunked) {
    std::string text = head(200, type + "Transfer-Encoding: chunked\r\n");
    bool open = sendAll(client, text.data(), text.size());
    // Body chunks of up to 64 KiB, each preceded by its length in hex: 65536 bytes gives "10000".
    std::vector<char> chunk(65536);
    for (uint64_t at = 0; open && at < size;) {
      ssize_t got = ::pread(file, chunk.data(), chunk.size(), static_cast<off_t>(at));
      // A short or failed read ends the body early. The closing zero chunk is still sent if the
      // client is still there.
      if (got <= 0) break;
      char size_line[32];
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", static_cast<size_t>(got));
      open = sendAll(client, size_line, static_cast<size_t>(n)) &&
             sendAll(client, chunk.data(), static_cast<size_t>(got)) && sendAll(client, "\r\n", 2);
      at += static_cast<uint64_t>(got);
    }
    if (open) sendAll(client, "0\r\n\r\n", 5);
  } else {
    std::string text = head(200, type + "Content-Length: " + std::to_string(size) + "\r\n");
    bool open = sendAll(client, text.data(), text.size());
    // The stall falls between the headers and the body.
    if (fault.kind == HttpFault::stall) open = open && stallFor(client, fault.pause);
    // For cut, Content-Length still states the full size but only fault.bytes are sent before the
    // close. For example, cut:100 on a 1000-byte file sends 100 bytes.
    uint64_t body = fault.kind == HttpFault::cut ? std::min(fault.bytes, size) : size;
    if (open) sendFile(client, file, body);
  }
  ::close(file);
}

// Binds a throwaway socket to port 0 to learn a free port, then closes it, so a connection attempt
// to that port finds no listener.
uint16_t closedLoopbackPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(probe);
    fail("bind");
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace tavik::testsupport
