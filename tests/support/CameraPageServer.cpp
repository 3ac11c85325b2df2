/*
 * Runs a small HTTP server on a loopback port and uses it as a mailbox between a test thread and a
 * web page. One thread accepts connections and gives each its own thread, which reads one request,
 * answers it and closes. A GET of /command blocks until ask() queues a step, and a POST to /report
 * queues the parsed answer that ask() waits for. Both queues and the stopping flag share one mutex
 * and one condition variable. A base64 decoder for text the page may send stands beside it.
 */
#include "support/CameraPageServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/Files.h"

namespace test_support {
namespace {

void sendAll(int connection, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    ssize_t count = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return;
    sent += static_cast<std::size_t>(count);
  }
}

void respond(int connection, const char* status, const char* type, const std::string& body) {
  std::ostringstream response;
  response << "HTTP/1.1 " << status << "\r\nContent-Type: " << type
           << "\r\nCache-Control: no-store\r\nContent-Length: " << body.size()
           << "\r\nConnection: close\r\n\r\n"
           << body;
  sendAll(connection, response.str());
}

// One request: its line ("GET /command HTTP/1.1") and body; nothing when the browser
// closed the connection first.
struct Request {
  std::string method;
  std::string path;
  std::string body;
};

// Reads up to the blank line, then as much body as Content-Length announces. A close, an error or
// a receive timeout before that point yields nothing.
std::optional<Request> readRequest(int connection) {
  std::string received;
  std::size_t headerEnd;
  char chunk[65536];
  while ((headerEnd = received.find("\r\n\r\n")) == std::string::npos) {
    ssize_t count = recv(connection, chunk, sizeof chunk, 0);
    if (count <= 0) return std::nullopt;
    received.append(chunk, static_cast<std::size_t>(count));
  }
  std::istringstream lines(received.substr(0, headerEnd));
  Request request;
  std::string line;
  std::getline(lines, line);
  std::istringstream(line) >> request.method >> request.path;
  std::size_t length = 0;
  while (std::getline(lines, line)) {
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
    // trailing carriage return. Without this header the length stays 0.
    if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
  }
  // The read that completed the header may already hold the start of the body, so those bytes are
  // kept and only the rest is awaited.
  request.body = received.substr(headerEnd + 4);
  while (request.body.size() < length) {
    ssize_t count = recv(connection, chunk, sizeof chunk, 0);
    if (count <= 0) return std::nullopt;
    request.body.append(chunk, static_cast<std::size_t>(count));
  }
  return request;
}

CameraPageServer::Report reportOf(const std::string& body) {
  CameraPageServer::Report report;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=' only, so a value may contain more: "a=b=" gives key "a" and value
    // "b=". Lines without one are skipped, and a repeated key keeps its last value.
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

}  // namespace

// Binds with port 0, so the system picks a free port, and getsockname then tells which one for
// url().
CameraPageServer::CameraPageServer() : page_(readFile(VELM_CAMERA_PAGE)) {
  if (page_.empty()) throw std::runtime_error("cannot read " VELM_CAMERA_PAGE);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved because close may change it. The destructor does not run when a constructor
    // throws, so the listener is closed here.
    int error = errno;
    if (listener_ >= 0) close(listener_);
    throw std::system_error(error, std::generic_category(), "the camera page's socket");
  }
  port_ = ntohs(address.sin_port);
  stopEvent_ = eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() uses the listener and the stop event at once.
  server_ = std::thread([this] { serve(); });
}

// The flag is set before the event is written: serve() joins the connection threads, and one
// waiting for a step finishes only once it sees the flag. The descriptors are closed after the
// join, when nothing polls them any more.
CameraPageServer::~CameraPageServer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  std::uint64_t one = 1;
  if (write(stopEvent_, &one, sizeof one) < 0) {
    // The server polls the event; it cannot fail to be written but once in a lifetime.
  }
  server_.join();
  close(listener_);
  close(stopEvent_);
}

std::string CameraPageServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::optional<CameraPageServer::Report> CameraPageServer::ask(const std::string& step,
                                                              std::chrono::milliseconds deadline) {
  std::unique_lock guard(lock_);
  steps_.push_back(step);
  // Waiting /command threads and ask() share this condition variable, so everyone is woken and
  // each checks its own predicate.
  changed_.notify_all();
  if (!changed_.wait_for(guard, deadline, [this] { return !reports_.empty(); }))
    return std::nullopt;
  Report report = std::move(reports_.front());
  reports_.pop_front();
  return report;
}

void CameraPageServer::serve() {
  for (;;) {
    pollfd watched[] = {{listener_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    // After an interrupted poll both revents are still zero as initialized, so the loop simply
    // polls again.
    if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if (watched[1].revents) break;
    if (!watched[0].revents) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // A step waits for the test, so each request has a thread of its own.
    connections_.emplace_back([this, connection] {
      answer(connection);
      close(connection);
    });
  }
  for (std::thread& connection : connections_) connection.join();
}

void CameraPageServer::answer(int connection) {
  // A browser that hangs while sending gives up its connection with the test.
  timeval timeout{5, 0};
  // The limit applies to each recv, not to the wait for a step further down.
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::optional<Request> request = readRequest(connection);
  if (!request) return;
  if (request->method == "GET" && request->path == "/") {
    respond(connection, "200 OK", "text/html; charset=utf-8", page_);
  } else if (request->method == "GET" && request->path == "/command") {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return stopping_ || !steps_.empty(); });
    // Stopping takes precedence over queued steps: the page is told "end" even if some remain.
    std::string step = stopping_ ? "end" : steps_.front();
    if (!stopping_) steps_.pop_front();
    // Released before sending, so a slow browser cannot hold up ask() or other requests.
    guard.unlock();
    respond(connection, "200 OK", "text/plain", step);
  } else if (request->method == "POST" && request->path == "/report") {
    {
      std::lock_guard guard(lock_);
      reports_.push_back(reportOf(request->body));
    }
    changed_.notify_all();
    respond(connection, "204 No Content", "text/plain", "");
  } else {
    respond(connection, "404 Not Found", "text/plain", "");
  }
}

std::optional<std::string> decodeBase64(const std::string& text) {
  auto valueOf = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    int value = valueOf(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    // Each character adds 6 bits, and a byte leaves once 8 are there. For "TW", 19 and 22 make
    // 1238 with 12 bits; shifting right by 4 gives 77, 'M', and 4 bits wait for the next
    // character. Bits left over at the end are dropped.
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace test_support
