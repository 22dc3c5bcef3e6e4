#include "internal/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

namespace navoq::core {
namespace detail {

struct ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const ErrorId* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::set<uint64_t> running;
  std::thread::id runner;
  DoneRegistration parent_reg;
  // Keeps the parent's state alive while a child exists, so cancelling the parent through its
  // CancelFunc still reaches the child after every copy of the parent Context is gone.
  std::shared_ptr<CancelState> parent_state;
  std::optional<std::pair<Clock::time_point, uint64_t>> timer;

  void Cancel(const ErrorId& why);
  uint64_t Register(std::function<void()> fn);  // 0 when already done (fn not stored)
  void Unregister(uint64_t id);
};

namespace {

// One thread fires the deadlines of all contexts.
class Timers {
 public:
  static Timers& Instance() {
    static Timers t;
    return t;
  }

  std::pair<Clock::time_point, uint64_t> Add(Clock::time_point at, std::weak_ptr<CancelState> st) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(at, ++next_);
    bool first = queue_.empty() || at < queue_.begin()->first.first;
    queue_.emplace(key, std::move(st));
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    }
    if (first) cv_.notify_all();
    return key;
  }

  void Remove(const std::pair<Clock::time_point, uint64_t>& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

  ~Timers() {
    if (thread_.joinable()) {
      thread_.request_stop();
      {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }
      thread_.join();
    }
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Clock::now();
      Clock::time_point next = queue_.begin()->first.first;  // a copy: the entry may go
      if (next > now) {
        cv_.wait_until(lock, next);
        continue;
      }
      std::vector<std::weak_ptr<CancelState>> due;
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      lock.unlock();
      for (auto& w : due) {
        if (auto st = w.lock()) st->Cancel(kErrDeadlineExceeded);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> queue_;
  uint64_t next_ = 0;
  std::jthread thread_;
};

}  // namespace

void CancelState::Cancel(const ErrorId& why) {
  std::map<uint64_t, std::function<void()>> to_run;
  std::optional<std::pair<Clock::time_point, uint64_t>> my_timer;
  DoneRegistration parent;
  {
    std::lock_guard lock(mu);
    if (done) return;
    my_timer = timer;
    parent = std::move(parent_reg);
    done = true;
    reason = &why;
    to_run.swap(callbacks);
    for (auto& [id, _] : to_run) running.insert(id);
    runner = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, fn] : to_run) {
    fn();
    {
      std::lock_guard lock(mu);
      running.erase(id);
    }
    cv.notify_all();
  }
  if (my_timer) Timers::Instance().Remove(*my_timer);
  parent.Release();
}

uint64_t CancelState::Register(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (done) return 0;
  uint64_t id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

void CancelState::Unregister(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  if (runner == std::this_thread::get_id()) return;  // called from inside the callback itself
  cv.wait(lock, [&] { return running.count(id) == 0; });
}

}  // namespace detail

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneRegistration::Release() {
  if (id_ == 0) return;
  if (auto st = state_.lock()) st->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return Error::Of(*state_->reason);
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // fixed at creation
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Clock::duration Context::Bound(Clock::duration limit) const {
  auto left = Remaining();
  if (limit < Clock::duration::zero()) limit = Clock::duration::zero();
  if (!left) return limit;
  return std::min(limit, *left);
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  uint64_t id = state_->Register(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return DoneRegistration(state_, id);
}

void Context::Wait() const {
  if (!state_) {
    // Never ends: block forever, as waiting on it asks.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

const std::any* Context::FindValue(const void* key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto st = std::make_shared<detail::CancelState>();
  std::optional<Clock::time_point> parent_deadline = parent.Deadline();
  bool own_timer =
      deadline != Clock::time_point::max() && (!parent_deadline || deadline < *parent_deadline);
  if (own_timer) {
    st->deadline = deadline;
  } else {
    st->deadline = parent_deadline;
  }
  std::weak_ptr<detail::CancelState> weak = st;

  if (parent.state_) {
    auto pstate = parent.state_;
    st->parent_state = pstate;
    std::weak_ptr<detail::CancelState> pweak = pstate;
    uint64_t id = pstate->Register([weak, pweak] {
      auto child = weak.lock();
      if (!child) return;
      const ErrorId* why = &kErrCanceled;
      if (auto par = pweak.lock()) {
        std::lock_guard lock(par->mu);
        if (par->reason) why = par->reason;
      }
      child->Cancel(*why);
    });
    if (id == 0) {
      const ErrorId* why;
      {
        std::lock_guard lock(pstate->mu);
        why = pstate->reason ? pstate->reason : &kErrCanceled;
      }
      st->Cancel(*why);
    } else {
      std::lock_guard lock(st->mu);
      st->parent_reg = DoneRegistration(pstate, id);
    }
  }

  if (own_timer) {
    if (deadline <= Clock::now()) {
      st->Cancel(kErrDeadlineExceeded);
    } else {
      auto key = detail::Timers::Instance().Add(deadline, weak);
      std::lock_guard lock(st->mu);
      if (st->done) {
        detail::Timers::Instance().Remove(key);
      } else {
        st->timer = key;
      }
    }
  }

  Context ctx;
  ctx.state_ = st;
  ctx.values_ = parent.values_;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kErrCanceled);
  };
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  Context ctx;
  ctx.values_ = parent.values_;
  return ctx;
}

Context withValueAny(const Context& parent, const void* key, std::any value) {
  Context ctx = parent;
  ctx.values_ = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{key, std::move(value), parent.values_});
  return ctx;
}

Status Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace navoq::core
