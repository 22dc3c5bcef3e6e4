// Opens many server-sent event streams at once and reads every one to its end.
//   navoq_http_sse_client <port> <streams> <path> [header]
// Prints "streams=N ok=K events=E seconds=S": a stream is ok when it answered 200 and ended with
// the last chunk of its chunked body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each Stream holds one socket, the raw bytes read from it and whether it has finished. main first
// connects and sends the request on every stream; a stream that fails to connect or send is marked
// done immediately and can never count as ok. It then polls the unfinished streams until each
// reaches EOF, an error or the terminating chunk, and finally scores every buffer.
struct Stream {
  int fd = -1;
  std::string got;
  bool done = false;
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <streams> <path> [header]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int n = std::atoi(argv[2]);
  std::string path = argv[3];
  std::string extra = argc > 4 ? std::string(argv[4]) + "\r\n" : "";
  // An optional header gets its own CRLF; the bare CRLF appended after it ends the header block.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: text/event-stream\r\n" + extra + "\r\n";
  auto start = std::chrono::steady_clock::now();
  std::vector<Stream> streams(static_cast<size_t>(n));
  for (auto& s : streams) {
    s.fd = connectTo(port);
    if (s.fd < 0 ||
        send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      s.done = true;
    }
  }
  int open = 0;
  for (auto& s : streams) open += s.done ? 0 : 1;
  std::vector<pollfd> pfds;
  std::vector<Stream*> owners;
  char buf[16384];
  while (open > 0) {
    pfds.clear();
    owners.clear();
    for (auto& s : streams) {
      if (s.done) continue;
      pfds.push_back({s.fd, POLLIN, 0});
      owners.push_back(&s);
    }
    // A poll error, or 30 seconds with no readiness on any stream, abandons every remaining stream
    // at once.
    if (poll(pfds.data(), pfds.size(), 30000) <= 0) break;
    for (size_t i = 0; i < pfds.size(); ++i) {
      // revents can also report a hang-up or an error; recv then returns 0 or -1 and the stream is
      // closed out below.
      if (!pfds[i].revents) continue;
      Stream& s = *owners[i];
      ssize_t k = recv(s.fd, buf, sizeof buf, 0);
      if (k > 0) s.got.append(buf, static_cast<size_t>(k));
      // Only the tail of everything received so far is tested, so a final chunk split across two
      // recv calls is still recognised on the later one.
      bool ended = s.got.size() >= 5 && s.got.compare(s.got.size() - 5, 5, "0\r\n\r\n") == 0;
      if (k <= 0 || ended) {
        s.done = true;
        --open;
      }
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long ok = 0, events = 0;
  for (auto& s : streams) {
    bool good = s.got.rfind("HTTP/1.1 200", 0) == 0 && s.got.size() >= 5 &&
                s.got.compare(s.got.size() - 5, 5, "0\r\n\r\n") == 0;
    ok += good ? 1 : 0;
    // Each match resumes the search six bytes on, so every occurrence of "data: " anywhere in the
    // buffer counts as one event, headers included.
    for (size_t p = s.got.find("data: "); p != std::string::npos; p = s.got.find("data: ", p + 6)) {
      ++events;
    }
    if (s.fd >= 0) close(s.fd);
  }
  std::printf("streams=%d ok=%ld events=%ld seconds=%.2f\n", n, ok, events, secs);
  // Exits with 1 unless every requested stream was ok.
  return ok == n ? 0 : 1;
}
