#include "internal/testing/provider_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace navoq::testing {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::atomic<int64_t> chunk_serial{0};

}  // namespace

core::Json FakeRequest::Json() const { return core::ParseJSON(body); }

std::string FakeRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

ProviderFake::ProviderFake() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("provider fake: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("provider fake: bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("provider fake: pipe");
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

ProviderFake::~ProviderFake() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ProviderFake::BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

void ProviderFake::Push(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mu_);
  queues_[path].push_back(std::move(reply));
}

void ProviderFake::SetDefault(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mu_);
  defaults_[path] = std::move(reply);
}

std::vector<FakeRequest> ProviderFake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> ProviderFake::WaitRequests(size_t n,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

int ProviderFake::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool ProviderFake::WaitHeldStreamsClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_open_ == 0; });
}

FakeReply ProviderFake::nextReply(const std::string& path) {
  std::string bare = path.substr(0, path.find('?'));
  std::lock_guard lock(mu_);
  auto q = queues_.find(bare);
  if (q != queues_.end() && !q->second.empty()) {
    FakeReply r = std::move(q->second.front());
    q->second.erase(q->second.begin());
    return r;
  }
  if (auto d = defaults_.find(bare); d != defaults_.end()) return d->second;
  return Error(404, "Unknown request URL: POST " + bare, "invalid_request_error");
}

void ProviderFake::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ProviderFake::serve(int fd) {
  std::string in;
  auto closeConn = [&] {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  auto fill = [&]() {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return closeConn();
    }
    FakeRequest req;
    std::vector<std::string> lines = core::Split(in.substr(0, head_end), "\r\n");
    in.erase(0, head_end + 4);
    std::vector<std::string> first = core::Split(lines.at(0), " ");
    req.method = first.size() > 0 ? first[0] : "";
    req.path = first.size() > 1 ? first[1] : "";
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      req.headers[core::ToLowerASCII(lines[i].substr(0, colon))] =
          std::string(core::TrimSpace(lines[i].substr(colon + 1)));
    }
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      want = std::strtoull(it->second.c_str(), nullptr, 10);
    }
    while (in.size() < want) {
      if (!fill()) return closeConn();
    }
    req.body = in.substr(0, want);
    in.erase(0, want);
    FakeReply reply = nextReply(req.path);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();
    if (reply.close_without_reply) return closeConn();
    if (!reply.stream && reply.gate) reply.gate(0);

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reasonPhrase(reply.status));
    head += "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (!reply.stream) {
      head += "Content-Type: application/json\r\n";
      head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
      if (reply.cut_after && *reply.cut_after < reply.body.size()) {
        writeAll(fd, head + reply.body.substr(0, *reply.cut_after));
        return closeConn();
      }
      if (!writeAll(fd, head + reply.body)) return closeConn();
      continue;
    }
    head += "Content-Type: text/event-stream; charset=utf-8\r\n";
    head += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!writeAll(fd, head)) return closeConn();
    bool ok = true;
    for (size_t i = 0; i < reply.events.size() && ok; ++i) {
      if (reply.cut_after && i == *reply.cut_after) return closeConn();
      if (reply.hold_after && i == *reply.hold_after) break;
      if (reply.gate) reply.gate(i);
      std::string event = "data: " + reply.events[i] + "\n\n";
      ok = writeAll(fd, fmt::format("{:x}\r\n{}\r\n", event.size(), event));
    }
    if (!ok) return closeConn();
    if (reply.cut_after && *reply.cut_after >= reply.events.size()) return closeConn();
    if (reply.hold_after && *reply.hold_after < reply.events.size()) {
      {
        std::lock_guard lock(mu_);
        ++held_open_;
      }
      // Wait for the client to go away (or the fake to stop).
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      {
        std::lock_guard lock(mu_);
        --held_open_;
      }
      cv_.notify_all();
      return closeConn();
    }
    if (!writeAll(fd, "0\r\n\r\n")) return closeConn();
  }
}

std::string ProviderFake::ChatChunk(const core::Json& delta, std::optional<std::string> finish,
                                    int index) {
  core::OrderedJson choice = {{"index", index},
                              {"delta", core::OrderedJson::parse(delta.dump())},
                              {"logprobs", nullptr},
                              {"finish_reason", nullptr}};
  if (finish) choice["finish_reason"] = *finish;
  core::OrderedJson chunk = {{"id", "chatcmpl-fake"},
                             {"object", "chat.completion.chunk"},
                             {"created", 1700000000 + chunk_serial.fetch_add(1) % 1000},
                             {"model", "fake-model"},
                             {"system_fingerprint", "fp_fake"},
                             {"choices", core::OrderedJson::array({choice})}};
  return chunk.dump();
}

core::Json ProviderFake::Usage(int64_t prompt, int64_t completion, int64_t cached) {
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", prompt + completion},
          {"prompt_tokens_details", {{"cached_tokens", cached}}},
          {"completion_tokens_details", {{"reasoning_tokens", 0}}}};
}

std::string ProviderFake::UsageChunk(int64_t prompt, int64_t completion, int64_t cached) {
  core::OrderedJson chunk = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"system_fingerprint", "fp_fake"},
      {"choices", core::OrderedJson::array()},
      {"usage", core::OrderedJson::parse(Usage(prompt, completion, cached).dump())}};
  return chunk.dump();
}

FakeReply ProviderFake::ChatStream(std::vector<std::string> events, bool done) {
  FakeReply r;
  r.stream = true;
  r.events = std::move(events);
  if (done) r.events.push_back("[DONE]");
  return r;
}

FakeReply ProviderFake::ChatCompletion(const core::Json& message, const std::string& finish,
                                       const core::Json& usage) {
  core::OrderedJson msg = core::OrderedJson::parse(message.dump());
  if (!msg.contains("role")) msg["role"] = "assistant";
  if (!msg.contains("refusal")) msg["refusal"] = nullptr;
  core::OrderedJson body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"choices",
       core::OrderedJson::array(
           {{{"index", 0}, {"message", msg}, {"logprobs", nullptr}, {"finish_reason", finish}}})},
      {"usage", core::OrderedJson::parse(usage.dump())},
      {"system_fingerprint", "fp_fake"}};
  FakeReply r;
  r.body = body.dump();
  return r;
}

FakeReply ProviderFake::Embeddings(const std::vector<std::vector<float>>& vectors,
                                   const std::vector<int>& indexes, int64_t prompt_tokens) {
  core::OrderedJson data = core::OrderedJson::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    core::OrderedJson vec = core::OrderedJson::array();
    for (float f : vectors[i]) vec.push_back(static_cast<double>(f));
    data.push_back({{"object", "embedding"}, {"index", indexes.at(i)}, {"embedding", vec}});
  }
  core::OrderedJson body = {
      {"object", "list"},
      {"data", data},
      {"model", "fake-embedding"},
      {"usage", {{"prompt_tokens", prompt_tokens}, {"total_tokens", prompt_tokens}}}};
  FakeReply r;
  r.body = body.dump();
  return r;
}

FakeReply ProviderFake::Models(const std::vector<std::string>& ids) {
  core::OrderedJson data = core::OrderedJson::array();
  for (const auto& id : ids) {
    data.push_back(
        {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
  }
  FakeReply r;
  r.body = core::OrderedJson{{"object", "list"}, {"data", data}}.dump();
  return r;
}

FakeReply ProviderFake::Error(int status, const std::string& message, const std::string& type) {
  core::OrderedJson body = {
      {"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

}  // namespace navoq::testing
