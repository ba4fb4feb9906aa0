#include "commands/table.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "host/page_permissions.h"
#include "commands/fake_window.h"

namespace lumora::commands {
namespace {

struct Store {};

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
    rows.push_back({"on_task", {}, {}, RunMode::Task, [](const Args&, Context&) -> std::expected<Json, AppError> {
                      return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                    }});
    return rows;
  }

  // Handles one call and returns its outcome, checking it was answered exactly once.
  Outcome call(CommandTable& table, std::string_view name, Json args, host::Window* caller) {
    auto answers = std::make_shared<std::atomic<int>>(0);
    std::promise<Outcome> outcome;
    auto future = outcome.get_future();
    table.handle(name, args, caller, [&outcome, answers](Outcome result) {
      if (answers->fetch_add(1) == 0) outcome.set_value(std::move(result));
    });
    Outcome result = future.get();
    EXPECT_EQ(answers->load(), 1);
    return result;
  }
};

std::string text_of(const Outcome& outcome) {
  if (outcome) return "<ok>";
  if (auto* text = std::get_if<std::string>(&outcome.error())) return *text;
  return "<app error>";
}

TEST(CommandTableTest, RefusalsBeforeTheBodyArePlainTextNamingTheirSubject) {
  Fixture f;
  CommandTable table(f.rows(), f.state, f.services, f.tasks);
  f.window.address = "https://example.org/";  // foreign: the argument is still judged first

  EXPECT_NE(text_of(f.call(table, "nope", Json::object(), &f.window)).find("nope"), std::string::npos);
  EXPECT_NE(text_of(f.call(table, "stats", Json::object({{"namespace", "n"}}), nullptr)).find("stats"),
            std::string::npos);

  const std::string no_state = text_of(f.call(table, "stats", Json::object({{"namespace", "n"}}), &f.window));
  EXPECT_NE(no_state.find("store"), std::string::npos);
  EXPECT_NE(no_state.find("stats"), std::string::npos);

  f.state.add(std::make_shared<Store>());
  const std::string missing = text_of(f.call(table, "stats", Json::object(), &f.window));
  EXPECT_NE(missing.find("namespace"), std::string::npos);
  EXPECT_NE(missing.find("stats"), std::string::npos);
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
  table.handle("toggle_maximize", nullptr, &f.window, [&](Outcome) { answered_inline = true; });
  EXPECT_TRUE(answered_inline);

  auto task = f.call(table, "on_task", nullptr, &f.window);
  ASSERT_TRUE(task);
  EXPECT_NE(task->get<std::size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

TEST(CommandTableTest, WindowCommandsActOnTheCallingWindow) {
  Fixture f;
  CommandTable table(f.rows(), f.state, f.services, f.tasks);
  EXPECT_EQ(*f.call(table, "toggle_maximize", nullptr, &f.window), Json(true));
  EXPECT_EQ(*f.call(table, "toggle_maximize", nullptr, &f.window), Json(false));
  EXPECT_FALSE(f.window.maximized);
  EXPECT_EQ(*f.call(table, "minimize_window", nullptr, &f.window), Json(nullptr));
  EXPECT_EQ(*f.call(table, "close_window", Json::object(), &f.window), Json(nullptr));
  EXPECT_EQ(f.window.minimizes, 1);
  EXPECT_EQ(f.window.close_requests, 1);

  f.window.fail = true;
  for (std::string_view name : {"toggle_maximize", "minimize_window", "close_window"}) {
    auto failed = f.call(table, name, nullptr, &f.window);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(std::get<AppError>(failed.error()), AppError::of(ErrorCode::internal_error)) << name;
  }
}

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
