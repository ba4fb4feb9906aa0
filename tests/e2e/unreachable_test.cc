// The service cannot be reached: the window shows Lumora's own page saying so, readable on
// the dark background, with "Try again"; once the service answers, its page replaces that
// one by itself, with no click, and the error page is not left in the history.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>

#include "tests/e2e/desktop_session.h"
#include "tests/e2e/private_network.h"
#include "tests/e2e/process.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

// WCAG relative luminance and contrast ratio.
double luminance(const Rgb& c) {
  auto channel = [](int value) {
    const double v = value / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

double contrast(const Rgb& a, const Rgb& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A run of rows of the window that hold something besides the background (a line of text,
// the logo, the button), and the strongest contrast of any pixel in it.
struct Band {
  int top = 0, bottom = 0;
  double contrast = 1;
};

struct WindowPicture {
  Rgb background;
  std::vector<Band> bands;
  int surface_pixels = 0;  // of the button's surface colour
};

WindowPicture read_window(const Image& image, const WindowGeometry& window) {
  WindowPicture picture;
  picture.background = image.at(window.x + 4, window.y + 4);
  const Rgb surface{0x16, 0x18, 0x1d};
  std::optional<Band> open;
  for (int y = window.y; y < window.y + window.height && y < image.height; ++y) {
    double strongest = 1;
    for (int x = window.x; x < window.x + window.width && x < image.width; ++x) {
      const Rgb pixel = image.at(x, y);
      if (pixel.distance(surface) <= 1) ++picture.surface_pixels;
      if (pixel.distance(picture.background) > 24) strongest = std::max(strongest, contrast(pixel, picture.background));
    }
    if (strongest > 1) {
      if (!open) open = Band{y, y, strongest};
      open->bottom = y;
      open->contrast = std::max(open->contrast, strongest);
    } else if (open) {
      picture.bands.push_back(*open);
      open.reset();
    }
  }
  if (open) picture.bands.push_back(*open);
  return picture;
}

std::string describe(const WindowPicture& picture) {
  std::ostringstream text;
  text << "background " << picture.background.red << "," << picture.background.green << ","
       << picture.background.blue << "; button surface pixels " << picture.surface_pixels << "; bands:";
  for (const Band& band : picture.bands)
    text << " [" << band.top << "-" << band.bottom << " contrast " << std::round(band.contrast * 10) / 10 << "]";
  return text.str();
}

// Waits for the page with its "Try again" button (the boot page has none showing, and
// neither has WebKit's own error text), takes the screenshot a person would look at, and
// checks that its words stand out from the background.
void expect_readable_error_page(DesktopSession& session, const std::string& name) {
  auto window = session.window();
  ASSERT_TRUE(window);
  std::optional<WindowPicture> picture;
  const bool shown = wait_until(
      [&] {
        auto shot = session.screenshot(name);
        if (!shot) return false;
        picture = read_window(*shot, *window);
        return picture->surface_pixels >= 112 * 44 / 2;
      },
      45s);
  ASSERT_TRUE(picture);
  ASSERT_TRUE(shown) << "no page with a Try again button; the window shows " << describe(*picture);
  std::cout << name << ": " << describe(*picture) << std::endl;

  EXPECT_LE(picture->background.distance({0x0f, 0x10, 0x12}), 2) << "not the boot page's background";
  // Logo, heading, reason, status line, button: each a band. Heading, reason and the
  // button's words in the full text colour, the status line at least muted: all well past
  // the 4.5 that body text needs.
  int strong = 0, readable = 0;
  for (const Band& band : picture->bands) {
    if (band.contrast >= 7) ++strong;
    if (band.contrast >= 4.5) ++readable;
  }
  EXPECT_GE(picture->bands.size(), 5u) << describe(*picture);
  EXPECT_GE(strong, 3) << describe(*picture);
  EXPECT_GE(readable, 4) << describe(*picture);
}

std::function<bool(const Json&)> app_shown() { return report_of_type("app_shown", "/app"); }

void expect_service_page_by_itself(DesktopSession& session) {
  // Nothing is clicked from here on: the host's own retries must find the service.
  auto shown = session.wait_for_report("the service page, with no click", app_shown(), 120s);
  ASSERT_TRUE(shown);
  session.screenshot("service-page");
  // The error page stands in for the service's address and every retry reloads that one
  // entry, so neither the page nor the attempts add any: the history holds the service page
  // and, depending on when the boot page's own navigation failed, the boot page behind it.
  EXPECT_GE(shown->value("history", 0), 1) << shown->dump();
  EXPECT_LE(shown->value("history", 0), 2) << shown->dump();
}

TEST(UnreachableService, AReadablePageWhileTheServiceIsDownThenTheServicePageWithNoClick) {
  DesktopSession session({.scenario = "unreachable.js", .service_at_start = false});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());
  expect_readable_error_page(session, "service-down");
  ASSERT_TRUE(session.start_service());
  expect_service_page_by_itself(session);
}

// Something answers on the service's address, but not with a certificate Lumora trusts:
// the page says the connection is not secure, and there is no way past it.
TEST(UnreachableService, AnUntrustedCertificateGetsThePageAndNoWayPastIt) {
  std::optional<ChildProcess> impostor;
  std::string error;
  DesktopSession* running = nullptr;
  DesktopSession session({.scenario = "unreachable.js",
                          .service_at_start = false,
                          // Once the session holds the service port and before lumora starts,
                          // so that lumora's first load meets the impostor.
                          .prepare_data_home = [&](const fs::path&) {
                            const fs::path scratch = running->runtime_folder();
                            auto key = (scratch / "impostor-key.pem").string();
                            auto cert = (scratch / "impostor-cert.pem").string();
                            auto made = ChildProcess::start(
                                {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                                          "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert},
                                 .env = {"PATH=/usr/bin:/bin"},
                                 .stderr_file = running->artifacts() / "openssl-req.log"},
                                &error);
                            auto status = made ? made->wait_for(30s) : std::nullopt;
                            if (!status || !status->exited || status->code != 0) return;
                            impostor = ChildProcess::start(
                                {.argv = {"openssl", "s_server", "-quiet", "-www", "-accept",
                                          std::to_string(LUMORA_E2E_SERVICE_PORT), "-cert", cert, "-key", key},
                                 .env = {"PATH=/usr/bin:/bin"},
                                 .stdout_file = running->artifacts() / "impostor.log",
                                 .stderr_file = running->artifacts() / "impostor.log"},
                                &error);
                          }});
  running = &session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(impostor) << "the impostor did not start: " << error;
  ASSERT_TRUE(session.wait_for_window());
  expect_readable_error_page(session, "not-secure");
  EXPECT_TRUE(session.reports().empty()) << "a page reported from the impostor's address";

  impostor->stop();
  impostor.reset();
  ASSERT_TRUE(session.start_service());
  expect_service_page_by_itself(session);
}

// The network comes back while the page's next attempt is an hour away: GIO's network
// monitor says so, and the page tries again at once. The monitor is GIO's netlink one, the
// one a desktop without NetworkManager has; it watches this namespace's routes, where a
// NetworkManager on the machine would report the machine's network instead.
TEST(UnreachableService, TheNetworkComingBackBringsTheServicePageLongBeforeTheNextAttempt) {
  std::string error;
  auto network = PrivateNetwork::enter(&error);
  ASSERT_TRUE(network) << error;
  DesktopSession session({.scenario = "unreachable.js",
                          .set_env = {{"LUMORA_DEV_UNREACHABLE_RETRY_SECONDS", "3600"},
                                      {"GIO_USE_NETWORK_MONITOR", "netlink"}},
                          .service_at_start = false});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.wait_for_window());
  expect_readable_error_page(session, "network-down");

  // Loopback up lets the service listen again; the network counts as back only once a
  // default route exists, which is what the monitor reports.
  const fs::path log = session.artifacts() / "ip.log";
  ASSERT_EQ(PrivateNetwork::ip({"link", "set", "lo", "up"}, log), "");
  ASSERT_TRUE(session.start_service());
  EXPECT_TRUE(session.reports().empty()) << "the service page came before the network did";
  ASSERT_EQ(PrivateNetwork::ip({"route", "add", "default", "dev", "lo"}, log), "");
  expect_service_page_by_itself(session);
}

}  // namespace
}  // namespace lumora::e2e
