#include "internal/core/context.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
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

struct CancelState : std::enable_shared_from_this<CancelState> {
  struct Callback {
    std::function<void()> fn;
    // Runs on the thread that ends the context: only the propagation to child contexts, which
    // takes no lock another thread holds for long and never blocks.
    bool propagate = false;
  };

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const ErrorId* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, Callback> callbacks;
  uint64_t next_id = 1;
  // Callbacks handed out when the context ended and not finished yet; the thread id is the one
  // running it (default-constructed while it still waits for a callback thread).
  std::map<uint64_t, std::thread::id> firing;
  DoneRegistration parent_reg;
  // Keeps the parent's state alive while a child exists, so cancelling the parent through its
  // CancelFunc still reaches the child after every copy of the parent Context is gone.
  std::shared_ptr<CancelState> parent_state;
  std::optional<std::pair<Clock::time_point, uint64_t>> timer;

  ~CancelState();
  void Cancel(const ErrorId& why);
  uint64_t Register(std::function<void()> fn, bool propagate);  // 0 when already done
  void Unregister(uint64_t id);
  void runFiring(uint64_t id, const std::function<void()>& fn);
};

namespace {

// The threads done-callbacks run on. A callback that finds no idle thread gets a new one, so a
// slow callback never delays another (the way each AfterFunc of a Go context gets a goroutine of
// its own); threads idle for a while end. The runner lives until the process exits, and a
// callback still running then (say, one stuck on a frozen peer) ends with the process.
class CallbackRunner {
 public:
  static CallbackRunner& Instance() {
    static CallbackRunner* r = new CallbackRunner();
    return *r;
  }

  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > waiting_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  // Far above what callbacks that only wake something ever need at once; past it, callbacks
  // queue for the next free thread.
  static constexpr size_t kMaxThreads = 1024;
  static constexpr auto kIdleExit = std::chrono::seconds(30);

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      while (tasks_.empty()) {
        ++waiting_;
        bool woke = cv_.wait_for(lock, kIdleExit, [&] { return !tasks_.empty(); });
        --waiting_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t waiting_ = 0;
  size_t threads_ = 0;
};

// One thread fires the deadlines of all contexts. Firing only marks the context ended and hands
// its callbacks to the callback threads, so one context's callbacks cannot delay another's
// deadline.
class Timers {
 public:
  static Timers& Instance() {
    static Timers* t = [] {
      auto* timers = new Timers();
      SetClockObserver([] { Timers::Instance().Wake(); });
      return timers;
    }();
    return *t;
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

  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Now();
      Clock::time_point next = queue_.begin()->first.first;  // a copy: the entry may go
      if (next > now) {
        if (ManualClockInstalled()) {
          cv_.wait(lock);  // the manual clock wakes us when it moves
        } else {
          cv_.wait_until(lock, next);
        }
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

CancelState::~CancelState() {
  // A context dropped before its deadline leaves no timer behind.
  if (timer && !done) Timers::Instance().Remove(*timer);
}

void CancelState::Cancel(const ErrorId& why) {
  std::map<uint64_t, Callback> to_run;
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
    for (auto& [id, cb] : to_run) {
      firing.emplace(id, cb.propagate ? std::this_thread::get_id() : std::thread::id());
    }
  }
  cv.notify_all();
  std::shared_ptr<CancelState> self = shared_from_this();
  for (auto& [id, cb] : to_run) {
    if (cb.propagate) {
      runFiring(id, cb.fn);
    } else {
      CallbackRunner::Instance().Submit([self, id, fn = std::move(cb.fn)] {
        {
          std::lock_guard lock(self->mu);
          auto it = self->firing.find(id);
          if (it == self->firing.end()) return;  // released before it could start
          it->second = std::this_thread::get_id();
        }
        self->runFiring(id, fn);
      });
    }
  }
  if (my_timer) Timers::Instance().Remove(*my_timer);
  parent.Release();
}

void CancelState::runFiring(uint64_t id, const std::function<void()>& fn) {
  fn();
  {
    std::lock_guard lock(mu);
    firing.erase(id);
  }
  cv.notify_all();
}

uint64_t CancelState::Register(std::function<void()> fn, bool propagate) {
  std::lock_guard lock(mu);
  if (done) return 0;
  uint64_t id = next_id++;
  callbacks.emplace(id, Callback{std::move(fn), propagate});
  return id;
}

void CancelState::Unregister(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  auto it = firing.find(id);
  if (it == firing.end()) return;
  if (it->second == std::thread::id()) {
    firing.erase(it);  // not started yet: it will not run
    return;
  }
  if (it->second == std::this_thread::get_id()) return;  // released from inside the callback
  cv.wait(lock, [&] { return firing.count(id) == 0; });
}

}  // namespace detail

size_t ManualClock::PendingTimers() { return detail::Timers::Instance().Size(); }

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
  auto left = *d - Now();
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
  uint64_t id = state_->Register(fn, false);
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
  // A child with the time-out as its deadline: the wait then ends on the process clock, manual
  // or real, through the same timers as every other deadline.
  auto [bounded, cancel] = WithTimeout(*this, timeout);
  bounded.Wait();
  cancel();
  return Done();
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
    uint64_t id = pstate->Register(
        [weak, pweak] {
          auto child = weak.lock();
          if (!child) return;
          const ErrorId* why = &kErrCanceled;
          if (auto par = pweak.lock()) {
            std::lock_guard lock(par->mu);
            if (par->reason) why = par->reason;
          }
          child->Cancel(*why);
        },
        true);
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
    if (deadline <= Now()) {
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
  Clock::time_point now = Now();
  // A time-out too long to add (Clock::duration::max() as "no limit") means no deadline.
  if (timeout > Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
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
