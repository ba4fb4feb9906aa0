#pragma once
// What the desktop benchmarks share: a private desktop session set up as a user has it (a
// display with a window manager, a session bus with an unlocked keyring, the development
// service's app and upload routes on the service origin, a data folder with cached entries
// and a saved upload queue), and a watch on the screen that sees the boot page appear.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/store.h"
#include "config/config.h"
#include "host/graphics.h"
#include "net/testing/tls_test_server.h"
#include "tests/e2e/process.h"
#include "tools/devservice/service.h"
#include "tools/devservice/tls_server.h"
#include "tools/devservice/update_routes.h"
#include "tools/devservice/upload_routes.h"
#include "upload/cache_queue_storage.h"
#include "upload/queue.h"

// Last: Xlib's macros (Success, None, Status) would rename cpp-httplib's identifiers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>


namespace lumora::bench {


using namespace lumora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::ChildProcess;

// Ends the run; the session's destructor still stops every process it started.
[[noreturn]] inline void die(const std::string& why) { throw std::runtime_error(why); }

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the one line a child writes on descriptor 3 (Xvfb's display number).
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string line;
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line.empty() ? std::nullopt : std::optional(line);
}

// The boot page on screen: the logo's violet and the heading's light grey in the middle of
// the screen, where a centred window of the product's size shows them. The thresholds sit
// well below what the whole page shows (about 3,600 violet and 2,400 light pixels) and well
// above the spinner's few violet pixels and a blank window.
class PaintWatch {
 public:
  explicit PaintWatch(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) die("cannot open display " + display);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root_ = DefaultRootWindow(display_);
    const int width = DisplayWidth(display_, DefaultScreen(display_));
    const int height = DisplayHeight(display_, DefaultScreen(display_));
    region_w_ = std::min(640, width);
    region_h_ = std::min(600, height);
    region_x_ = (width - region_w_) / 2;
    region_y_ = (height - region_h_) / 2;
    int error_base = 0;
    if (XDamageQueryExtension(display_, &damage_event_, &error_base)) {
      damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
      XSync(display_, False);
    }
  }
  ~PaintWatch() {
    if (damage_) XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
  }

  bool window_manager_running() {
    Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display_, root_, check, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                    &after, &data) == Success &&
                 count == 1;
    if (data) XFree(data);
    return found;
  }

  bool painted() {
    XImage* image = XGetImage(display_, root_, region_x_, region_y_, region_w_, region_h_, AllPlanes, ZPixmap);
    if (!image) return false;
    int violet = 0, light = 0;
    // Read in place where the layout is the usual 32-bit one: XGetPixel per pixel would make
    // this process a noticeable load beside the two it measures.
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                        image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                        image->byte_order == LSBFirst;
    for (int y = 0; y < region_h_; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
      for (int x = 0; x < region_w_; ++x) {
        const unsigned long pixel = direct ? row[x] : XGetPixel(image, x, y);
        const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
        violet += b > 180 && b > r + 40 && b > g + 40;
        light += r > 170 && g > 170 && b > 170;
      }
    }
    XDestroyImage(image);
    return violet >= 1500 && light >= 300;
  }

  // The moment the page was first seen on screen; nullopt when not within `timeout` or
  // when `alive` says the program ended first. Reads the screen after every damage report
  // (and every 50 ms in case a report is missed).
  std::optional<Clock::time_point> wait_for_paint(std::chrono::milliseconds timeout,
                                                  const std::function<bool()>& alive) {
    auto deadline = Clock::now() + timeout;
    auto last_look = Clock::time_point{};
    while (Clock::now() < deadline) {
      bool damaged = drain_damage();
      auto now = Clock::now();
      if (damaged || !damage_ || now - last_look > 50ms) {
        last_look = now;
        if (painted()) return now;
        if (!alive()) return std::nullopt;
      }
      pollfd entry{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&entry, 1, damage_ ? 20 : 4);
    }
    return std::nullopt;
  }

  // Waits until the page is gone from the screen (the last window was destroyed).
  bool wait_until_clear(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      drain_damage();
      if (!painted()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  bool drain_damage() {
    bool damaged = false;
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (damage_ && event.type == damage_event_ + XDamageNotify) damaged = true;
    }
    if (damaged) XDamageSubtract(display_, damage_, None, None);
    return damaged;
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0;
  int region_x_ = 0, region_y_ = 0, region_w_ = 0, region_h_ = 0;
};

// The development service's app and upload routes on the service port, as a child process
// so that its work is not counted in ours; with `updates`, its update routes too (a manifest
// offering the version already running, signed with that key).
inline int serve(const std::string& data, int port, const std::string& cert, const std::string& key,
          const std::string& web, std::optional<devservice::UpdateRouteOptions> updates = std::nullopt) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  devservice::ServiceOptions options;
  options.data_folder = data;
  options.web_folder = web;
  options.service_origin = std::string(config::kServiceOrigin);
  devservice::Service service(options);
  devservice::register_app_routes(service);
  devservice::register_upload_routes(service);
  devservice::register_test_routes(service);  // request counts: which pages were loaded
  if (updates) devservice::register_update_routes(service, std::move(*updates));
  httplib::SSLServer server(cert.c_str(), key.c_str());
  service.install(server, options.service_origin);
  server.set_logger(nullptr);
  devservice::listen_exclusively(server);
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "cannot listen on port " << port << ": " << std::strerror(errno) << std::endl;
    return 1;
  }
  devservice::serve_until_signal(stop, service, server);
  return 0;
}

inline bool port_open(int port) {
  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(1s);
  return static_cast<bool>(client.Get("/"));
}

inline std::string hex(std::uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

class Session {
 public:
  Session() {
    char pattern[] = "/tmp/lumora-startup-XXXXXX";
    if (!::mkdtemp(pattern)) die("cannot make a private folder in /tmp");
    root_ = pattern;
    ::chmod(root_.c_str(), 0700);
    home_ = root_ / "home";
    for (auto folder : {".local/share", ".config", ".cache"}) fs::create_directories(home_ / folder);
    e2e::become_subreaper();
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Session() {
    watch_.reset();  // before the display goes away
    for (auto* child : {&service_, &keyring_, &bus_, &window_manager_, &xvfb_}) child->reset();
    if (port_lock_ >= 0) ::close(port_lock_);
    e2e::end_orphans();
    fs::remove_all(root_);
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
        "LANG=C.UTF-8",
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
        "XDG_RUNTIME_DIR=" + root_.string(),
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
    };
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    return env;
  }

  void start_display() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe failed");
    std::string error;
    xvfb_ = ChildProcess::start({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                                          "tcp", "-noreset"},
                                 .env = env(),
                                 .stderr_file = root_ / "xvfb.log",
                                 .pass_fd = ready[1]},
                                &error);
    ::close(ready[1]);
    if (!xvfb_) die("cannot start Xvfb: " + error);
    auto number = read_line(ready[0], 15s);
    ::close(ready[0]);
    if (!number) die("Xvfb did not report its display");
    display_ = ":" + *number;
    watch_.emplace(display_);
    window_manager_ = ChildProcess::start({.argv = {"openbox", "--sm-disable"}, .env = env()}, &error);
    if (!window_manager_) die("cannot start openbox: " + error);
    auto deadline = Clock::now() + 15s;
    while (!watch_->window_manager_running()) {
      if (Clock::now() > deadline) die("openbox did not take over the display");
      std::this_thread::sleep_for(50ms);
    }
  }

  void start_session_bus() {
    auto config = root_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << root_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe failed");
    std::string error;
    bus_ = ChildProcess::start({.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                         "--nopidfile", "--print-address=3"},
                                .env = env(),
                                .pass_fd = ready[1]},
                               &error);
    ::close(ready[1]);
    if (!bus_) die("cannot start dbus-daemon: " + error);
    auto address = read_line(ready[0], 15s);
    ::close(ready[0]);
    if (!address) die("dbus-daemon did not report its address");
    bus_address_ = *address;

    // The password creates and unlocks the login keyring without a prompt.
    keyring_ = ChildProcess::start({.argv = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                             "--components=secrets"},
                                    .env = env(),
                                    .stdin_text = std::string("lumora-startup-bench")},
                                   &error);
    if (!keyring_) die("cannot start gnome-keyring-daemon: " + error);
    auto deadline = Clock::now() + 15s;
    while (true) {
      auto answer = root_ / "dbus-send.out";
      auto asked = ChildProcess::start({.argv = {"dbus-send", "--session", "--print-reply",
                                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.NameHasOwner",
                                                 "string:org.freedesktop.secrets"},
                                        .env = env(),
                                        .stdout_file = answer},
                                       &error);
      if (asked) asked->wait_for(5s);
      if (read_text(answer).find("boolean true") != std::string::npos) return;
      fs::remove(answer);
      if (Clock::now() > deadline) die("the keyring did not appear on the session bus");
      std::this_thread::sleep_for(100ms);
    }
  }

  // The service port is the one every end-to-end run uses; the same lock file makes them
  // take turns.
  void start_service(const std::optional<devservice::UpdateRouteOptions>& updates = std::nullopt) {
    port_lock_ = ::open("/tmp/lumora-devservice-port.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (port_lock_ < 0 || ::flock(port_lock_, LOCK_EX) != 0) die("cannot lock the service port");
    const int port = config::kServicePort;
    if (port_open(port)) die("port " + std::to_string(port) + " is in use");
    auto certificate = net::testing::make_test_certificate();
    std::ofstream(root_ / "cert.pem") << certificate.cert_pem;
    std::ofstream(root_ / "key.pem") << certificate.key_pem;
    std::string error;
    std::vector<std::string> argv = {"/proc/self/exe", "--serve", (root_ / "service-data").string(),
                                     std::to_string(port), (root_ / "cert.pem").string(),
                                     (root_ / "key.pem").string(), LUMORA_BENCH_SERVICE_WEB};
    if (updates)
      for (const fs::path& path : {updates->signing_key, updates->minisign, updates->packages})
        argv.push_back(path.string());
    service_ = ChildProcess::start({.argv = argv,
                                    .env = env(),
                                    .stderr_file = root_ / "service.log"},
                                   &error);
    if (!service_) die("cannot start the service: " + error);
    for (int i = 0; i < 200 && !port_open(port); ++i) std::this_thread::sleep_for(50ms);
    if (!port_open(port)) die("the service did not start: " + read_text(root_ / "service.log"));
  }

  // What a user's data folder holds after some use: cached values of several sizes in a
  // few namespaces and a saved upload queue, written through the product's own cache (and
  // so under a master key the private keyring protects).
  void fill_data_folder() {
    for (const auto& var : env()) {
      auto eq = var.find('=');
      ::setenv(var.substr(0, eq).c_str(), var.substr(eq + 1).c_str(), 1);
    }
    auto store = cache::open_store(home_ / ".local/share" / config::kProductName / "cache");
    if (!store) die("cannot open the cache: " + store.error().describe());
    std::string record = "{\"id\":0,\"name\":\"" + std::string(200, 'n') + "\",\"tags\":[\"a\",\"b\",\"c\"]}";
    for (int i = 0; i < 300; ++i) {
      std::string json = "[";
      for (int r = 0; r < 8; ++r) json += (r ? "," : "") + record;
      json += "]";
      auto put = (*store)->put_json_entry(i % 3 ? "workspace" : "media", "entry-" + std::to_string(i), json, 86400);
      if (!put) die("cannot fill the cache: " + put.error().describe());
    }
    std::vector<std::uint8_t> thumbnail(96 * 1024);
    for (std::size_t i = 0; i < thumbnail.size(); ++i) thumbnail[i] = static_cast<std::uint8_t>(i * 31);
    for (int i = 0; i < 40; ++i) {
      auto put = (*store)->put_entry("media", "thumbnail-" + std::to_string(i), thumbnail, "image/png", 86400);
      if (!put) die("cannot fill the cache: " + put.error().describe());
    }

    fs::create_directories(root_ / "files");
    std::vector<upload::UploadQueueItem> items;
    for (int i = 0; i < 6; ++i) {
      auto file = root_ / "files" / ("holiday-" + std::to_string(i) + ".mov");
      std::ofstream(file) << std::string(64 * 1024, 'v');
      upload::UploadQueueItem item;
      item.id = "queue_" + hex(0x5eed00 + i, 24);
      item.source_path = file.string();
      item.filename = file.filename().string();
      item.size = fs::file_size(file);
      item.modified_millis = 1765000000000ULL + i;
      item.folder = "/Holidays";
      item.upload_id = "nat_" + hex(0xabc000 + i, 24);
      item.state = i % 2 ? upload::QueueItemState::Failed : upload::QueueItemState::Queued;
      items.push_back(item);
    }
    upload::UploadQueue queue(std::make_shared<upload::CacheQueueStorage>(*store));
    if (!queue.save("workspace", items)) die("cannot save the upload queue");
  }

  // One fresh process of `argv`, from just before it is started until the boot page is on
  // screen; then it and its helper processes are ended and the screen is clear again.
  struct Start {
    double ms = 0;      // process start to the page on screen
    double cpu_ms = 0;  // processor time of the program and its helper processes until then
  };
  Start time_one_start(const std::vector<std::string>& argv, const std::string& name) {
    std::string error;
    const auto env_now = env();
    const auto started = Clock::now();
    auto child = ChildProcess::start({.argv = argv,
                                      .env = env_now,
                                      .stdout_file = root_ / (name + ".log"),
                                      .stderr_file = root_ / (name + ".log")},
                                     &error);
    if (!child) die("cannot start " + name + ": " + error);
    auto seen = watch_->wait_for_paint(60s, [&] { return !child->poll(); });
    const pid_t group = child->pid();
    const double cpu_ms = group_cpu_ms(group);
    child->stop(0ms);
    end_group(group);
    if (!seen) die(name + " did not show the boot page; its output:\n" + read_text(root_ / (name + ".log")));
    if (!watch_->wait_until_clear(10s)) die(name + "'s window stayed on screen");
    return {std::chrono::duration<double, std::milli>(*seen - started).count(), cpu_ms};
  }

 public:
  // `argv` started as a user starts it, left running; its helper processes join its group.
  ChildProcess start_kept(const std::vector<std::string>& argv, const std::string& name) {
    std::string error;
    auto child = ChildProcess::start({.argv = argv,
                                      .env = env(),
                                      .stdout_file = root_ / (name + ".log"),
                                      .stderr_file = root_ / (name + ".log")},
                                     &error);
    if (!child) die("cannot start " + name + ": " + error);
    return std::move(*child);
  }
  std::string log_of(const std::string& name) const { return read_text(root_ / (name + ".log")); }
  const fs::path& root() const { return root_; }

  // User and kernel time of every live process of the group (the web and network processes
  // included), from /proc; the kernel counts in clock ticks.
  static double group_cpu_ms(pid_t group) {
    double ticks = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_text(entry.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      std::vector<std::string> values;
      while (fields >> field && values.size() < 13) values.push_back(field);
      // After the name: state, ppid, pgrp, ..., utime (12th), stime (13th).
      if (values.size() < 13 || std::stol(values[2]) != group) continue;
      ticks += std::stod(values[11]) + std::stod(values[12]);
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Helper processes (WebKit's) outlive their parent by a moment; as the reaper of orphans
  // this process collects them, so the next start begins on a machine without them.
  static void end_group(pid_t group) {
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      ::kill(-group, SIGKILL);
      while (::waitpid(-group, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-group, 0) != 0 && errno == ESRCH) return;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  fs::path root_, home_;
  std::string display_, bus_address_;
  std::optional<ChildProcess> xvfb_, window_manager_, bus_, keyring_, service_;
  std::optional<PaintWatch> watch_;
  int port_lock_ = -1;
};

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace lumora::bench
