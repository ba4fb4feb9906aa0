// From start to the web application: the boot page on its dark background, then /app,
// opened exactly once, by the ready signal or by the boot page's one-second fallback.

#include <thread>

#include "tests/e2e/desktop_session.h"

namespace lumora::e2e {
namespace {

constexpr Rgb kBackground{15, 16, 18};  // #0F1012

int count_app_ready(const Json& received) {
  int count = 0;
  for (const auto& event : received)
    if (event.value("event", "") == "app_ready") ++count;
  return count;
}

std::uint64_t app_loads(DesktopSession& session) {
  auto counts = session.request_counts();
  return counts ? counts->value("GET /app", std::uint64_t{0}) : 0;
}

// Rows of the window's middle strip that hold something other than background, grouped
// into bands (the logo, the heading, the status line, the spinner), top to bottom.
struct Band {
  int top, bottom, left, right;
  bool has_logo_colour = false;   // the logo's violet
  bool has_light_text = false;    // the heading's light grey
};

std::vector<Band> content_bands(const Image& shot, const WindowGeometry& window) {
  std::vector<Band> bands;
  int left = window.x + window.width / 2 - 300, right = window.x + window.width / 2 + 300;
  for (int y = window.y; y < window.y + window.height; ++y) {
    bool any = false;
    Band row{y, y, right, left};
    for (int x = left; x < right; ++x) {
      Rgb pixel = shot.at(x, y);
      if (pixel.distance(kBackground) <= 24) continue;
      any = true;
      row.left = std::min(row.left, x);
      row.right = std::max(row.right, x);
      row.has_logo_colour |= pixel.blue > 180 && pixel.blue > pixel.red + 40 && pixel.blue > pixel.green + 40;
      row.has_light_text |= pixel.red > 170 && pixel.green > 170 && pixel.blue > 170;
    }
    if (!any) continue;
    if (!bands.empty() && bands.back().bottom >= y - 3) {
      Band& band = bands.back();
      band.bottom = y;
      band.left = std::min(band.left, row.left);
      band.right = std::max(band.right, row.right);
      band.has_logo_colour |= row.has_logo_colour;
      band.has_light_text |= row.has_light_text;
    } else {
      bands.push_back(row);
    }
  }
  return bands;
}

// The same judgement as expect_boot_page, without failing: used while waiting for the first
// paint, which a busy machine may delay past the moment the window maps.
bool shows_logo(const Image& shot, const WindowGeometry& window) {
  if (window.x + window.width > shot.width || window.y + window.height > shot.height) return false;
  auto bands = content_bands(shot, window);
  return bands.size() >= 3 && bands.front().has_logo_colour;
}

void expect_boot_page(const Image& shot, const WindowGeometry& window) {
  ASSERT_LE(window.x + window.width, shot.width);
  ASSERT_LE(window.y + window.height, shot.height);
  // The background: every corner and both side edges of the page.
  const int inset = 12;
  for (auto [x, y] : {std::pair{inset, inset}, {window.width - inset, inset}, {inset, window.height - inset},
                      {window.width - inset, window.height - inset}, {inset, window.height / 2},
                      {window.width - inset, window.height / 2}}) {
    Rgb pixel = shot.at(window.x + x, window.y + y);
    EXPECT_LE(pixel.distance(kBackground), 3)
        << "at (" << x << ", " << y << ") of the window: " << pixel.red << "," << pixel.green << "," << pixel.blue;
  }
  // The content, centred: the logo first (about 72 px square, violet), then light text.
  auto bands = content_bands(shot, window);
  ASSERT_GE(bands.size(), 3u) << "expected the logo, the heading and more below it";
  const Band& logo = bands.front();
  EXPECT_TRUE(logo.has_logo_colour) << "the top band is not the violet logo";
  EXPECT_NEAR(logo.bottom - logo.top + 1, 72, 6);
  EXPECT_NEAR(logo.right - logo.left + 1, 72, 8);
  EXPECT_NEAR((logo.left + logo.right) / 2, window.x + window.width / 2, 6) << "the logo is not centred";
  EXPECT_TRUE(bands[1].has_light_text) << "no light heading text under the logo";
  int middle = window.y + window.height / 2;
  EXPECT_LT(logo.top, middle);
  EXPECT_GT(bands.back().bottom, middle) << "the content is not centred vertically";
}

TEST(BootPage, ShowsTheLogoOnTheDarkBackgroundAndOpensTheAppAfterOneSecondWithoutTheReadySignal) {
  // The ready signal is held back, so only the boot page's own fallback can move on; the
  // service holds its first /app answer back too, so the boot page stays on screen after it
  // has started to move on.
  DesktopSession session(
      {.scenario = "boot.js", .faults = {R"({"path":"/app","delay_ms":15000})"}, .gate_ready_signal = true});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());
  ASSERT_TRUE(wait_until([&] { return app_loads(session) >= 1; }, 30s)) << "the boot page never asked for /app";

  auto window = session.window();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);
  // What the window shows stays put until /app arrives; on a busy machine the first paint
  // may land well after the request, so look several times while /app is held back.
  std::optional<Image> shot;
  for (int look = 0; look < 20; ++look) {
    shot = session.screenshot("boot-page");
    if (!shot || shows_logo(*shot, *window)) break;
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(shot);
  expect_boot_page(*shot, *window);

  auto loaded = session.wait_for_report("/app opened by the fallback", report_of_type("app_loaded", "/app"), 40s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["page"]["href"], "https://localhost:" + std::to_string(LUMORA_E2E_SERVICE_PORT) +
                                           "/app?native=1&desktop_version=1.0.248");
  EXPECT_EQ((*loaded)["subscribed"]["app_ready"], "ok");

  // Only now is app_ready sent: it reaches /app, which proves the window had moved on
  // without it.
  ASSERT_TRUE(session.open_ready_gate());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(session.signal("settled"));
  auto events = session.wait_for_report("events seen by /app", report_of_type("app_events", "/app"));
  ASSERT_TRUE(events);
  EXPECT_EQ(count_app_ready((*events)["received"]), 1) << (*events).dump();
  EXPECT_EQ(app_loads(session), 1u) << "the late ready signal must not open the app again";
}

TEST(BootPage, TheReadySignalOpensTheAppExactlyOnce) {
  DesktopSession session({.scenario = "boot.js"});
  ASSERT_TRUE(session.start());
  auto loaded = session.wait_for_report("/app loaded", report_of_type("app_loaded", "/app"), 40s);
  ASSERT_TRUE(loaded);

  // Longer than the boot page's one-second fallback: a second opening would show by now.
  std::this_thread::sleep_for(2500ms);
  session.screenshot("app");
  ASSERT_TRUE(session.signal("settled"));
  auto events = session.wait_for_report("events seen by /app", report_of_type("app_events", "/app"));
  ASSERT_TRUE(events);
  EXPECT_EQ(count_app_ready((*events)["received"]), 0) << "app_ready is sent once, before /app existed";
  EXPECT_EQ(app_loads(session), 1u);
}

}  // namespace
}  // namespace lumora::e2e
