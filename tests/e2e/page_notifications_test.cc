// Notifications from the service page reach the desktop as Lumora's own: plain text, short,
// with Lumora's icon; activating one brings the window back and reaches the page's onclick,
// and one the page withdraws leaves the desktop.
// A foreign page that asks may not notify.

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/xdo.h"

namespace lumora::e2e {
namespace {

std::vector<Json> notices(DesktopSession& session) {
  std::vector<Json> out;
  for (auto& record : session.desktop_records())
    if (record.value("kind", "") == "notify") out.push_back(record);
  return out;
}

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

TEST(PageNotifications, TheServicePageNotifiesAsLumoraAndAForeignPageMayNot) {
  DesktopSession session({.scenario = "page_notifications.js", .other_origins = true, .record_desktop = true});
  ASSERT_TRUE(session.start());
  auto window = session.wait_for_window();
  ASSERT_TRUE(window);
  auto permission = session.wait_for_report("the service page's permission", report_of_type("service_permission"), 40s);
  ASSERT_TRUE(permission);
  EXPECT_EQ((*permission)["permission"], "granted") << permission->dump();

  // Out of sight, as notifications are read.
  auto ids = windows_titled(session, "Lumora");
  ASSERT_FALSE(ids.empty());
  const std::string lumora = ids.front();
  ASSERT_TRUE(xdotool(session, {"windowminimize", "--sync", lumora}));
  ASSERT_TRUE(session.signal("show"));
  ASSERT_TRUE(wait_until([&] { return !notices(session).empty(); }, patience(20s)))
      << "no notification reached the desktop";
  const Json notice = notices(session).front();
  // Text as the page wrote it, never read as markup, and short.
  EXPECT_EQ(notice["summary"], "Shared <b>with you</b>") << notice.dump();
  const std::string body = notice.value("body", "");
  EXPECT_TRUE(body.starts_with("Ann & Bob <i>sent</i> 3 files")) << body.substr(0, 80);
  EXPECT_LE(characters(body), 300u) << "the body was not shortened";
  EXPECT_EQ(notice["app_name"], "Lumora");
  EXPECT_EQ(notice["app_icon"], "app.lumora.desktop");
  EXPECT_EQ(notice["hints"]["desktop-entry"], "app.lumora.desktop");
  EXPECT_EQ(notice["actions"][0], "default") << notice.dump();
  session.screenshot("notified");

  // Activating it: the window is back and the page hears the click.
  ASSERT_TRUE(session.click_notification(notice["id"].get<std::uint32_t>()));
  auto clicked = session.wait_for_report("the page's onclick", report_of_type("clicked"), 30s);
  ASSERT_TRUE(clicked);
  auto state = run_on_display(session, {"xprop", "-id", lumora, "WM_STATE"});
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("window state: Normal"), std::string::npos) << *state;
  session.screenshot("clicked");

  // What the page withdraws leaves the desktop.
  ASSERT_TRUE(session.signal("withdraw"));
  ASSERT_TRUE(session.wait_for_report("the page's second notifications", report_of_type("withdrawing"), 30s));
  auto titled = [&](const std::string& summary) -> std::optional<std::uint32_t> {
    for (auto& n : notices(session))
      if (n.value("summary", "") == summary) return n["id"].get<std::uint32_t>();
    return std::nullopt;
  };
  auto closed = [&](std::uint32_t id) {
    for (auto& record : session.desktop_records())
      if (record.value("kind", "") == "close" && record["id"] == id) return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return titled("Meeting starts").has_value(); }, patience(20s)));
  const std::uint32_t later = *titled("Meeting starts");
  EXPECT_FALSE(closed(later)) << "closed before the page withdrew it";
  ASSERT_TRUE(session.signal("close"));
  EXPECT_TRUE(wait_until([&] { return closed(later); }, patience(20s)))
      << "the page withdrew its notification, the desktop still shows it";

  // A foreign page is refused, and nothing of it reaches the desktop.
  const std::size_t before = notices(session).size();
  ASSERT_TRUE(session.signal("foreign"));
  auto foreign = session.wait_for_report("the foreign page's answer", report_of_type("foreign_permission"), 40s);
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)["answer"], "denied") << foreign->dump();
  EXPECT_NE((*foreign)["permission"], "granted") << foreign->dump();
  EXPECT_EQ(notices(session).size(), before);
}

}  // namespace
}  // namespace lumora::e2e
