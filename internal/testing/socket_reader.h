// Buffered reading of HTTP/1.1 text from a blocking socket, shared by the loopback client and the
// fake peer of the tests.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace navoq::testing::detail {

class SocketReader {
 public:
  explicit SocketReader(int fd = -1) : fd_(fd) {}
  void Reset(int fd) {
    fd_ = fd;
    buf_.clear();
  }

  // Reads more bytes into the buffer; false at the end of the stream or on an error (including
  // the socket's read time-out).
  bool Fill() {
    if (fd_ < 0) return false;
    char tmp[16384];
    ssize_t n;
    do {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // The next line without its CRLF; empty when the stream ends first or no CRLF comes within
  // `max_bytes`.
  std::optional<std::string> Line(size_t max_bytes = 1 << 20) {
    for (;;) {
      const size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string line = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return line;
      }
      if (buf_.size() > max_bytes || !Fill()) return std::nullopt;
    }
  }
  // The next `n` bytes; empty when the stream ends first.
  std::optional<std::string> Take(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Everything until the end of the stream.
  std::string Rest() {
    while (Fill()) {
    }
    return std::exchange(buf_, {});
  }
  bool Buffered() const { return !buf_.empty(); }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace navoq::testing::detail
