// Shared fixture of the task-table tests: plain SQL on the test's database, rows written the way
// another program would, and waits for a row to reach a state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/taskqueue/tasks.h"
#include "internal/testing/postgres.h"

namespace navoq::taskqueue {

class TaskTableTest : public navoq::testing::PgTest {
 protected:
  template <typename... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = db::Pool().Exec(ctx(), sql, args...);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
  }
  template <typename T, typename... A>
  T scalar(std::string_view sql, const A&... args) {
    auto row = db::Pool().QueryRow(ctx(), sql, args...);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Text();
    T v{};
    if (row) {
      EXPECT_TRUE(row->Scan(v).has_value()) << sql;
    }
    return v;
  }

  // A row as another writer would leave it; `due` is process_at relative to the process clock.
  void insertRow(const std::string& id, std::string_view queue, std::string_view type,
                 std::string_view payload, std::string_view state, int retried = 0,
                 int max_retry = 2, int64_t timeout_ms = 3600000,
                 std::chrono::seconds due = std::chrono::seconds(-1),
                 std::optional<core::Time> created = std::nullopt) {
    core::Time now = core::Time::Now();
    core::Time at{now.unix_micros + due.count() * 1000000};
    exec(
        "INSERT INTO kestrabel_task (id, queue, type, payload, state, retried, max_retry, "
        "timeout_ms, process_at, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8, $9, $10, $10)",
        id, queue, type, payload, state, retried, max_retry, timeout_ms, at, created.value_or(now));
  }

  TaskInfo row(const std::string& id) {
    auto t = KnowledgeBuildTaskInfo(id);
    EXPECT_TRUE(t.has_value()) << id << ": " << t.error().Text();
    return t.value_or(TaskInfo{});
  }
  std::string state(const std::string& id) {
    auto t = KnowledgeBuildTaskInfo(id);
    return t ? t->State : "gone";
  }

  // Waits (real time, bounded) until the row's state is `want`; the wait is for the runner's
  // threads, not a timing assertion.
  bool waitState(const std::string& id, std::string_view want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (state(id) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

}  // namespace navoq::taskqueue
