/*
 * Drives CommandTable with the real window rows plus small rows whose bodies count, fail, throw,
 * report their thread or block. Fixture builds those rows and offers two ways to call: call()
 * waits for the outcome and checks the number of answers, start() returns a future so that several
 * calls can be in flight. The blocking bodies count themselves in held_started and then wait for
 * release(), so a test can fill a pool, look at what else still runs, and let go. The tests cover
 * the order of checks, the choice of thread, full pools and the assembled application table.
 */
#include "commands/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "host/page_permissions.h"
#include "commands/fake_window.h"

namespace lumora::commands {
namespace {

// Empty on purpose: needs<Store> asks only whether the registry holds one.
struct Store {};

// body_runs is a plain int because only the handler-mode "stats" body changes it, on the test's
// own thread; held_started is atomic because pool threads raise it. The fixture must outlive its
// table, whose rows capture this, so tests declare it first.
struct Fixture {
  StateRegistry state;
  host::Services services;
  ThreadPool tasks{2};
  testing::FakeWindow window;
  int body_runs = 0;

  std::vector<Command> rows() {
    std::vector<Command> rows = window_commands();
    rows.push_back({"stats", {{"namespace", ArgType::String}}, {needs<Store>("store")}, RunMode::Handler,
                    [this](const Args& args, Context&) -> std::expected<Json, AppError> {
                      ++body_runs;
                      return Json::object({{"namespace", args.string("namespace")}});
                    }});
    rows.push_back({"fails", {}, {}, RunMode::Handler, [](const Args&, Context&) -> std::expected<Json, AppError> {
                      return std::unexpected(AppError::of(ErrorCode::invalid_request));
                    }});
    rows.push_back({"throws", {}, {}, RunMode::Handler,
                    [](const Args&, Context&) -> std::expected<Json, AppError> { throw std::runtime_error("x"); }});
    // Answers with a hash of its thread's id, which the test compares with its own to see where
    // the body ran.
    rows.push_back({"on_task", {}, {}, RunMode::Task, [](const Args&, Context&) -> std::expected<Json, AppError> {
                      return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                    }});
    // Bodies that hold their thread until release() (a dialog, a sign-in).
    for (auto [name, mode] : {std::pair{"held_task", RunMode::Task}, std::pair{"held_wait", RunMode::Wait}})
      rows.push_back({name, {}, {}, mode, [this](const Args&, Context&) -> std::expected<Json, AppError> {
                        // Counted before blocking, so a count of n means n bodies have a thread,
                        // not merely a place in the queue.
                        ++held_started;
                        released.wait();
                        return Json(true);
                      }});
    return rows;
  }

  // Starts a call without waiting for it; the future has its outcome.
  std::future<Outcome> start(CommandTable& table, std::string_view name) {
    // The answer may come after start() has returned, so the callback must own the promise;
    // sharing it also makes the lambda copyable, which std::function requires and a promise alone
    // is not.
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto future = outcome->get_future();
    table.handle(name, nullptr, &window, [outcome](Outcome result) { outcome->set_value(std::move(result)); });
    return future;
  }
  // Polls up to 6000 times at 10 ms, about a minute, and returns as soon as the count is reached.
  // A body that never starts gives false instead of a hang.
  bool wait_for_held(int count) {
    for (int i = 0; i < 6000 && held_started.load() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return held_started.load() >= count;
  }
  // Call once per fixture: a second set_value() on the same promise throws. The one call wakes
  // every held body, and bodies that start later pass straight through.
  void release() { release_.set_value(); }

  std::promise<void> release_;
  // Must stay below release_, since members are initialised in declaration order and this one
  // takes its future. A shared_future lets several bodies wait on it.
  std::shared_future<void> released = release_.get_future().share();
  std::atomic<int> held_started{0};

  // Handles one call and returns its outcome, checking it was answered exactly once.
  Outcome call(CommandTable& table, std::string_view name, Json args, host::Window* caller) {
    auto answers = std::make_shared<std::atomic<int>>(0);
    std::promise<Outcome> outcome;
    auto future = outcome.get_future();
    table.handle(name, args, caller, [&outcome, answers](Outcome result) {
      // fetch_add returns the earlier value, so just the first answer sets the promise. A second
      // one is counted instead of throwing, and the check below reports it.
      if (answers->fetch_add(1) == 0) outcome.set_value(std::move(result));
    });
    Outcome result = future.get();
    EXPECT_EQ(answers->load(), 1);
    return result;
  }
};

// Reduces an outcome to text for searching. The two placeholders contain none of the names looked
// for, so a success or an AppError fails the test where plain text was due.
std::string text_of(const Outcome& outcome) {
  if (outcome) return "<ok>";
  if (auto* text = std::get_if<std::string>(&outcome.error())) return *text;
  return "<app error>";
}

// Climbs the checks one at a time: unknown name, no window, missing state, missing argument. Each
// call mends what stopped the one before, so each refusal comes from the next check.
TEST(CommandTableTest, RefusalsBeforeTheBodyArePlainTextNamingTheirSubject) {
  Fixture f;
  CommandTable table(f.rows(), f.state, f.services, f.tasks);
  f.window.address = "https://example.org/";  // foreign: the argument is still judged first

  EXPECT_NE(text_of(f.call(table, "nope", Json::object(), &f.window)).find("nope"), std::string::npos);
  EXPECT_NE(text_of(f.call(table, "stats", Json::object({{"namespace", "n"}}), nullptr)).find("stats"),
            std::string::npos);

  // Window and argument are fine here, but Store is not yet registered; the text must name both
  // the command and the state.
  const std::string no_state = text_of(f.call(table, "stats", Json::object({{"namespace", "n"}}), &f.window));
  EXPECT_NE(no_state.find("store"), std::string::npos);
  EXPECT_NE(no_state.find("stats"), std::string::npos);

  f.state.add(std::make_shared<Store>());
  const std::string missing = text_of(f.call(table, "stats", Json::object(), &f.window));
  EXPECT_NE(missing.find("namespace"), std::string::npos);
  EXPECT_NE(missing.find("stats"), std::string::npos);
  // The fake counts reads of its address, which proves the order: even the foreign page was
  // refused for its argument before the guard ran.
  EXPECT_EQ(f.window.address_reads, 0);  // nothing looked at the origin yet
  EXPECT_EQ(f.body_runs, 0);
}

TEST(CommandTableTest, TheOriginGuardStopsForeignPagesBeforeTheBody) {
  Fixture f;
  f.state.add(std::make_shared<Store>());
  CommandTable table(f.rows(), f.state, f.services, f.tasks);
  const Json args = Json::object({{"namespace", "n"}});

  f.window.address = "https://example.org/";
  auto refused = f.call(table, "stats", args, &f.window);
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<AppError>(refused.error()), AppError::of(ErrorCode::forbidden_origin));
  // An address the window cannot give is a host failure, not a foreign page, so the code differs
  // from the one above; the body is still not run.
  f.window.address = std::nullopt;
  refused = f.call(table, "stats", args, &f.window);
  EXPECT_EQ(std::get<AppError>(refused.error()), AppError::of(ErrorCode::internal_error));
  EXPECT_EQ(f.body_runs, 0);

  f.window.address = "lumora://localhost/index.html";
  auto allowed = f.call(table, "stats", args, &f.window);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, Json::object({{"namespace", "n"}}));
  EXPECT_EQ(f.body_runs, 1);
}

// std::get also checks the kind of refusal: it would throw on plain text. The exception's own "x"
// is dropped in favour of internal_error.
TEST(CommandTableTest, BodyErrorsAndEscapedExceptionsAnswerWithAppErrors) {
  Fixture f;
  CommandTable table(f.rows(), f.state, f.services, f.tasks);
  auto failed = f.call(table, "fails", nullptr, &f.window);
  EXPECT_EQ(std::get<AppError>(failed.error()), AppError::of(ErrorCode::invalid_request));
  auto thrown = f.call(table, "throws", nullptr, &f.window);
  EXPECT_EQ(std::get<AppError>(thrown.error()), AppError::of(ErrorCode::internal_error));
}

TEST(CommandTableTest, HandlerCommandsAnswerInlineAndTaskCommandsOnTheExecutor) {
  Fixture f;
  CommandTable table(f.rows(), f.state, f.services, f.tasks);
  bool answered_inline = false;
  // The flag may be captured by reference and read right after, because a handler command answers
  // before handle() returns.
  table.handle("toggle_maximize", nullptr, &f.window, [&](Outcome) { answered_inline = true; });
  EXPECT_TRUE(answered_inline);

  auto task = f.call(table, "on_task", nullptr, &f.window);
  ASSERT_TRUE(task);
  EXPECT_NE(task->get<std::size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Bodies that wait on a person or the browser hold their own pool's threads: with every
// one of them taken, task commands (and the uploads that share the task executor) still
// run at once.
TEST(CommandTableTest, WaitCommandsHoldTheirOwnPoolNotTheTaskExecutor) {
  // Two held waits fill the two threads of their own pool. Had they gone to the task pool, which
  // also has two threads, on_task would have stayed queued and the 60-second wait would fail.
  Fixture f;
  ThreadPool waits(2);
  CommandTable table(f.rows(), f.state, f.services, f.tasks, waits);
  auto first = f.start(table, "held_wait");
  auto second = f.start(table, "held_wait");
  // Without this, on_task might run before the waits had taken their threads, and the test would
  // prove nothing.
  ASSERT_TRUE(f.wait_for_held(2));

  auto task = f.start(table, "on_task");
  ASSERT_EQ(task.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a task command waited behind commands that wait on a person";
  EXPECT_TRUE(task.get());
  // A zero wait only asks for the state: timeout means the first call is still unanswered, so
  // on_task ran while the waits were held.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the waits are still held";

  f.release();
  EXPECT_EQ(*first.get(), Json(true));
  EXPECT_EQ(*second.get(), Json(true));
}

// A pool takes a bounded number of waiting jobs: a task command within the bound waits its
// turn, the one past it is answered at once, once, with invalid_request, and its body never
// runs.
TEST(CommandTableTest, ACallItsFullPoolRefusesIsAnsweredWithInvalidRequest) {
  // Runs once per mode, with the small pool on the side under test, so both ways of choosing a
  // pool in handle() meet a full queue.
  for (RunMode mode : {RunMode::Task, RunMode::Wait}) {
    Fixture f;
    // One thread and one queue place: the first call runs, the second waits, the third is refused.
    ThreadPool full(1, 1);
    ThreadPool other(1);
    CommandTable table(f.rows(), f.state, f.services, mode == RunMode::Task ? full : other,
                       mode == RunMode::Task ? other : full);
    const char* held = mode == RunMode::Task ? "held_task" : "held_wait";
    auto running = f.start(table, held);
    // The first job must have left the queue before the next is posted; otherwise it could still
    // fill the only place and the second call would be the one refused.
    ASSERT_TRUE(f.wait_for_held(1));
    auto queued = f.start(table, held);  // the one job the queue takes

    // call() can block here although the pool is held, because a refusal is answered on the
    // calling thread.
    auto refused = f.call(table, held, nullptr, &f.window);
    ASSERT_FALSE(refused) << held;
    EXPECT_EQ(std::get<AppError>(refused.error()), AppError::of(ErrorCode::invalid_request)) << held;
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "within the bound: it waits";

    f.release();
    EXPECT_TRUE(running.get()) << held;
    EXPECT_TRUE(queued.get()) << held;
    // Two is the running and the queued body; a third start would show that the refused job had
    // been kept.
    EXPECT_EQ(f.held_started.load(), 2) << "the refused body never ran";
  }
}

TEST(CommandTableTest, WindowCommandsActOnTheCallingWindow) {
  Fixture f;
  CommandTable table(f.rows(), f.state, f.services, f.tasks);
  // The answer is the state after the call: the fake starts unmaximised, so the first toggle gives
  // true and the second false.
  EXPECT_EQ(*f.call(table, "toggle_maximize", nullptr, &f.window), Json(true));
  EXPECT_EQ(*f.call(table, "toggle_maximize", nullptr, &f.window), Json(false));
  EXPECT_FALSE(f.window.maximized);
  EXPECT_EQ(*f.call(table, "minimize_window", nullptr, &f.window), Json(nullptr));
  EXPECT_EQ(*f.call(table, "close_window", Json::object(), &f.window), Json(nullptr));
  EXPECT_EQ(f.window.minimizes, 1);
  EXPECT_EQ(f.window.close_requests, 1);

  // Makes the fake's window operations fail; each command must then report internal_error and not
  // a null or Boolean success.
  f.window.fail = true;
  for (std::string_view name : {"toggle_maximize", "minimize_window", "close_window"}) {
    auto failed = f.call(table, name, nullptr, &f.window);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(std::get<AppError>(failed.error()), AppError::of(ErrorCode::internal_error)) << name;
  }
}

// insert().second is false for a name already seen. A duplicate would otherwise go unnoticed,
// because find() returns the first row and the later one could not be reached. The three names at
// the end keep an empty table from passing.
TEST(CommandTableTest, TheApplicationTableNamesOnlyPermittedCommandsOnce) {
  std::set<std::string_view> names;
  for (const auto& row : application_rows()) {
    EXPECT_TRUE(host::is_application_command(row.name)) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
  EXPECT_TRUE(names.contains("close_window"));
  EXPECT_TRUE(names.contains("minimize_window"));
  EXPECT_TRUE(names.contains("toggle_maximize"));
}

}  // namespace
}  // namespace lumora::commands
