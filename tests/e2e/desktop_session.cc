/*
 * Builds a private desktop for one end-to-end test, runs the lumora binary in it and lets the test
 * watch and steer both. start() brings up display, session bus with keyring, recorder, devservice
 * and lumora in that order, because base_env() learns the display and bus address from the earlier
 * steps. Page reports travel from the devservice through a JSON-lines file to wait_for_report(),
 * while the test steers the service by HTTPS requests. Logs and reports collect in artifacts_,
 * sockets and helper output in runtime_. Teardown stops lumora and the service, scans the
 * artifacts for secrets, then stops the rest.
 */
#include "tests/e2e/desktop_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <httplib.h>

#include <regex>

#include "core/encoding.h"
#include "tests/e2e/secret_scan.h"

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;
using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

// open_ready_gate() searches lumora's standard error for this text, so it must match what the
// preloaded shim prints.
constexpr const char* kShimMarker = "lumora-test-shim: gate opened";
constexpr const char* kForeignHost = "foreign.test";
constexpr int kOtherPort = 8444;
constexpr int kHttpPort = 8080;

// A file that does not exist reads as empty text. Callers count on that, for example when they
// poll a log before the process has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Walks back over count + 1 line ends, the first being the one that closes the text. For
// "a\nb\nc\n" and 2 it finds offsets 5, 3 and 1 and returns "b\nc\n".
std::string last_lines(const std::string& text, int count) {
  std::size_t start = text.size();
  for (int i = 0; i <= count; ++i) {
    // Keeps start - 1 from wrapping around; a text with too few lines is returned whole.
    if (start == 0) return text;
    auto found = text.rfind('\n', start - 1);
    if (found == std::string::npos) return text;
    start = found;
  }
  return text.substr(start + 1);
}

// Reads one line from `fd`, giving up at the deadline (a process that never answers must
// fail the test, not hang it).
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    // Worked out anew in each round, so neither an interrupted poll nor a slow trickle of bytes
    // can push the deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // At end of file an unfinished line still counts as the answer; with nothing read there is
    // none.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

// Starts a child that reports one line (Xvfb its display, dbus-daemon its address) on
// descriptor 3, and reads that line; an empty optional line means it never answered.
std::optional<ChildProcess> start_reporting_child(SpawnOptions options, std::string* error,
                                                  std::optional<std::string>* line) {
  int ready[2];
  // Close-on-exec keeps both ends out of other programs; the child gets its write end through
  // pass_fd alone.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return std::nullopt;
  }
  options.pass_fd = ready[1];
  // The parent's write end is closed straight after the start. Otherwise a child that died
  // silently would never cause end of file, and read_line() would sit out its 15 seconds.
  auto child = ChildProcess::start(options, error);
  ::close(ready[1]);
  if (child) *line = read_line(ready[0], 15s);
  ::close(ready[0]);
  // A child may come back without a line, so callers must check both the child and the line.
  return child;
}

bool port_is_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets the bind succeed while old connections to the port are still in TIME_WAIT; a socket that
  // listens there still makes it fail.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Makes a new client for each request, so no connection is carried over when a test stops and
// restarts the service. The certificate is verified against the development one, under the name
// localhost.
std::unique_ptr<httplib::SSLClient> service_client() {
  auto client = std::make_unique<httplib::SSLClient>("localhost", LUMORA_E2E_SERVICE_PORT);
  client->set_ca_cert_path(LUMORA_E2E_DEV_CERT);
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(std::chrono::seconds(2));
  client->set_read_timeout(std::chrono::seconds(10));
  return client;
}

// Used as a folder name. Parameterised tests have slashes in theirs, so "Sizes/Cache.Put/0"
// becomes "Sizes_Cache.Put_0", one folder and not three. Outside a running test the name is
// "session".
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "session";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// Runs a short helper program to completion and returns its standard output.
std::optional<std::string> run_helper(std::vector<std::string> argv, std::vector<std::string> env,
                                      const fs::path& output, std::chrono::milliseconds timeout) {
  // Several callers reuse one output path; removing the file first keeps an earlier answer from
  // being read as this one.
  fs::remove(output);
  std::string error;
  auto helper = ChildProcess::start({.argv = std::move(argv), .env = std::move(env), .stdout_file = output}, &error);
  if (!helper) return std::nullopt;
  auto status = helper->wait_for(timeout);
  // A timeout, an end by signal and a non-zero exit code all count as no answer.
  if (!status || !status->exited || status->code != 0) return std::nullopt;
  return read_file(output);
}

}  // namespace

// Lines that do not parse are skipped. That covers a last line still being written: the file is
// read from the start each time, so a later call returns it.
std::vector<Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<Json> records;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);)
    if (auto parsed = parse_json(line)) records.push_back(std::move(*parsed));
  return records;
}

// Stretches a test's timeout for slow builds: with a scale of 3, 90 s becomes 270 s. wait_until()
// applies it itself, so its callers pass the unscaled time.
std::chrono::milliseconds patience(std::chrono::milliseconds timeout) { return timeout * LUMORA_E2E_TIME_SCALE; }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  // The condition is tried before the clock is looked at, so it runs at least once even with a
  // zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The returned matcher owns its strings and can outlive the arguments. An empty path accepts any
// page; ("ready", "/app") needs that type and a "page" member whose path is "/app".
std::function<bool(const Json&)> report_of_type(std::string type, std::string path) {
  return [type = std::move(type), path = std::move(path)](const Json& data) {
    if (!data.is_object() || data.value("type", "") != type) return false;
    return path.empty() || (data.contains("page") && data["page"].value("path", "") == path);
  };
}

DesktopSession::DesktopSession(SessionOptions options) : options_(std::move(options)) {
  artifacts_ = fs::path(LUMORA_E2E_ARTIFACTS) / test_name();
  // The folder is named after the test, so results of its last run go away here. A second session
  // in the same test would delete the first one's artifacts too.
  fs::remove_all(artifacts_);
  home_ = artifacts_ / "home";
  for (auto folder : {".local/share", ".config", ".cache"}) fs::create_directories(home_ / folder);
  // Socket paths must stay short; the build folder may be deep.
  char pattern[] = "/tmp/lumora-e2e-XXXXXX";
  // mkdtemp() writes the final name into the pattern and makes the folder for this user only. On
  // failure runtime_ stays empty, which start() reports, as a constructor has no result to return.
  if (::mkdtemp(pattern) != nullptr) runtime_ = pattern;
}

// Everything is stopped before the failure check, so the logs are complete when printed and a
// secret found by the scan also counts as a failure.
DesktopSession::~DesktopSession() {
  stop_everything();
  if (::testing::Test::HasFailure()) {
    std::cout << "---- lumora standard error (last lines) ----\n"
              << last_lines(lumora_stderr(), 40) << "\n---- devservice standard error (last lines) ----\n"
              << last_lines(read_file(artifacts_ / "devservice.stderr"), 25) << "\n";
  }
  std::cout << "e2e artifacts: " << artifacts_.string() << std::endl;
  // The private key, the bus socket and helper output live here, so the folder goes only after the
  // processes that use it have ended.
  if (!runtime_.empty()) fs::remove_all(runtime_);
  // Released last: the next waiting run may take the port as soon as this lock is gone.
  if (port_lock_ >= 0) ::close(port_lock_);  // also releases the lock
}

// Built from nothing instead of copied, so the developer's own display, bus, home folder and
// settings do not reach the children. Of the named variables only PATH is taken from the caller.
std::vector<std::string> DesktopSession::base_env() const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"),
      "LANG=C.UTF-8",
      "HOME=" + home_.string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_RUNTIME_DIR=" + runtime_.string(),
      "NO_AT_BRIDGE=1",  // no accessibility bus: nothing on the session bus we did not start
      "GDK_BACKEND=x11",
  };
  // Both are empty until their start step has run, so Xvfb starts without a DISPLAY and
  // dbus-daemon without a bus address.
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  std::ranges::move(sanitizer_env(), std::back_inserter(env));
  return env;
}

AssertionResult DesktopSession::start() {
  if (runtime_.empty()) return AssertionFailure() << "cannot make a private runtime folder in /tmp";
  // Taken before any process starts, so a run that has to wait holds nothing but the lock file.
  if (auto locked = lock_service_port(); !locked) return locked;
  if (!fs::exists(LUMORA_E2E_LUMORA))
    return AssertionFailure() << "the lumora binary is not built: " << LUMORA_E2E_LUMORA;
  if (options_.other_origins && ::geteuid() != 0)
    return AssertionFailure() << "pages of other origins need a private mount namespace, which needs root";
  ::chmod(runtime_.c_str(), 0700);
  ::signal(SIGPIPE, SIG_IGN);  // a connection the devservice drops fails a request, not the test
  // Processes whose parent has ended are handed to this one instead of init, which lets
  // end_orphans() find them at teardown.
  become_subreaper();
  // The hosts file and certificate bundle that lumora_argv() mounts are written by
  // start_devservice(), so they must exist before lumora starts.
  if (options_.other_origins && !options_.service_at_start)
    return AssertionFailure() << "pages of other origins need the service from the start";
  for (auto step : {&DesktopSession::start_display, &DesktopSession::start_session_bus,
                    &DesktopSession::start_desktop_recorder, &DesktopSession::start_devservice,
                    &DesktopSession::start_lumora}) {
    // Such a test brings the service up later through start_service(), with lumora already
    // running.
    if (step == &DesktopSession::start_devservice && !options_.service_at_start) continue;
    // The first failing step ends the start. Whatever is already running is left to the
    // destructor.
    if (auto result = (this->*step)(); !result) return result;
  }
  return AssertionSuccess();
}

// Clearing the member is what allows start_service() afterwards. The port lock is kept, so no
// other run can slip in between the two calls.
AssertionResult DesktopSession::stop_service() {
  if (!devservice_) return AssertionFailure() << "the service is not running";
  devservice_->stop();
  devservice_.reset();
  return AssertionSuccess();
}

AssertionResult DesktopSession::start_service() {
  if (devservice_) return AssertionFailure() << "the service is already running";
  // The port may linger a moment after the last service let it go.
  if (!wait_until([] { return port_is_free(LUMORA_E2E_SERVICE_PORT); }, 15s))
    return AssertionFailure() << "port " << LUMORA_E2E_SERVICE_PORT << " stayed in use";
  // Builds the same command line again and adds the fault rules again, so a restarted service has
  // the session's scenario, parameters and faults.
  return start_devservice();
}

// Every run on this machine uses the service port, whichever build folder it comes from;
// a lock file makes concurrent runs take turns instead of failing each other.
AssertionResult DesktopSession::lock_service_port() {
  // The lock belongs to the open file, not to the process: without close-on-exec a child that
  // outlived the test would keep it held.
  port_lock_ = ::open("/tmp/lumora-devservice-port.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (port_lock_ < 0) return AssertionFailure() << "cannot open /tmp/lumora-devservice-port.lock";
  auto deadline = std::chrono::steady_clock::now() + 180s;
  bool told = false;
  // Tried without blocking so that the wait can be announced once and given up at the deadline.
  while (::flock(port_lock_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return AssertionFailure() << "another end-to-end run held the service port for three minutes";
    if (!told) std::cout << "waiting for another end-to-end run to finish" << std::endl;
    told = true;
    std::this_thread::sleep_for(200ms);
  }
  return AssertionSuccess();
}

AssertionResult DesktopSession::start_display() {
  std::string error;
  std::optional<std::string> number;
  // Xvfb picks a free display number itself and writes it to descriptor 3, so concurrent sessions
  // cannot clash. -noreset keeps the server from resetting when its last client disconnects.
  xvfb_ = start_reporting_child({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                                          "tcp", "-noreset"},
                                 .env = base_env(),
                                 .stderr_file = artifacts_ / "xvfb.log"},
                                &error, &number);
  if (!xvfb_) return AssertionFailure() << "cannot start Xvfb: " << error;
  if (!number || number->empty()) return AssertionFailure() << "Xvfb did not report its display (see xvfb.log)";
  // The bare number, say 99, becomes ":99". From here on base_env() hands it to each child.
  display_ = ":" + *number;
  auto screen = Screen::open(display_);
  if (!screen) return AssertionFailure() << "cannot connect to Xvfb on " << display_;
  screen_.emplace(std::move(*screen));

  // A window manager, as on a desktop: maximising and restoring are its job.
  window_manager_ = ChildProcess::start(
      {.argv = {"openbox", "--sm-disable"}, .env = base_env(), .stderr_file = artifacts_ / "openbox.log"}, &error);
  if (!window_manager_) return AssertionFailure() << "cannot start openbox: " << error;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // lumora must not open its window before somebody manages it, so the step waits until openbox
  // has the display, or gives up once openbox has ended or 15 seconds have passed.
  while (!screen_->window_manager_running()) {
    if (window_manager_->poll() || std::chrono::steady_clock::now() > deadline)
      return AssertionFailure() << "openbox did not take over the display (see openbox.log)";
    std::this_thread::sleep_for(50ms);
  }
  return AssertionSuccess();
}

AssertionResult DesktopSession::start_session_bus() {
  // Our own bus configuration: no activatable services, so nothing starts on it that this
  // session does not start (and end) itself.
  auto config = runtime_ / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // dbus-daemon reads it. The bus makes its socket in the private folder and lets any client own
  // any name, which the recorder and the keyring need.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << runtime_.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  std::string error;
  std::optional<std::string> address;
  bus_ = start_reporting_child({.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                         "--nopidfile", "--print-address=3"},
                                .env = base_env(),
                                .stderr_file = artifacts_ / "dbus.log"},
                               &error, &address);
  if (!bus_) return AssertionFailure() << "cannot start dbus-daemon: " << error;
  if (!address || address->empty()) return AssertionFailure() << "dbus-daemon did not report its address";
  // Must be set before the keyring starts, since base_env() gives it the address from this member.
  bus_address_ = *address;

  // The password creates and unlocks the login keyring without a prompt.
  keyring_ = ChildProcess::start({.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                  .env = base_env(),
                                  .stdout_file = artifacts_ / "keyring.log",
                                  .stderr_file = artifacts_ / "keyring.log",
                                  .stdin_text = std::string("lumora-e2e-keyring")},
                                 &error);
  if (!keyring_) return AssertionFailure() << "cannot start gnome-keyring-daemon: " << error;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (true) {
    // Asks the bus itself whether the name is owned, which needs nothing from the keyring. A
    // failed helper run counts as "not yet" and is tried again.
    auto answer = run_helper({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"},
                             base_env(), runtime_ / "dbus-send.out", 5s);
    if (answer && answer->find("boolean true") != std::string::npos) return AssertionSuccess();
    // An early end of the keyring stops the wait at once instead of using up the 15 seconds.
    if (keyring_->poll() || std::chrono::steady_clock::now() > deadline)
      return AssertionFailure() << "the keyring did not appear on the session bus (see keyring.log)";
    std::this_thread::sleep_for(100ms);
  }
}

AssertionResult DesktopSession::start_desktop_recorder() {
  // A session that did not ask for a recorder passes this step with desktop_recorder_ empty, which
  // click_notification() checks.
  if (!options_.record_desktop) return AssertionSuccess();
  std::string error;
  std::optional<std::string> ready;
  desktop_recorder_ = start_reporting_child({.argv = {LUMORA_E2E_DESKTOP_RECORDER, (artifacts_ / "desktop.jsonl").string()},
                                             .env = base_env(),
                                             .stderr_file = artifacts_ / "desktop-recorder.log"},
                                            &error, &ready);
  if (!desktop_recorder_) return AssertionFailure() << "cannot start the desktop recorder: " << error;
  // An absent line differs from "ready" as well, so this also covers a recorder that ended or
  // stayed silent.
  if (ready != "ready") return AssertionFailure() << "the desktop recorder did not take the notification service's name";
  return AssertionSuccess();
}

// Returns all records since the recorder started, not just new ones; a test that wants later ones
// must remember how many it has seen.
std::vector<Json> DesktopSession::desktop_records() { return read_json_lines(artifacts_ / "desktop.jsonl"); }

// --print-reply makes dbus-send wait for the method's answer, and the recorder emits ActionInvoked
// before it answers. Success therefore means the click was sent, not that lumora has acted on it.
AssertionResult DesktopSession::click_notification(std::uint32_t id, const std::string& action) {
  if (!desktop_recorder_) return AssertionFailure() << "the session records no desktop";
  auto answer = run_helper({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                            "/org/freedesktop/Notifications", "app.lumora.test.DesktopRecorder.Invoke",
                            "uint32:" + std::to_string(id), "string:" + action},
                           base_env(), runtime_ / "dbus-send.out", 10s);
  if (!answer) return AssertionFailure() << "dbus-send could not reach the desktop recorder";
  return AssertionSuccess();
}

AssertionResult DesktopSession::make_other_origin_files() {
  // One test certificate for the foreign host and the sub-domain; the devservice presents it
  // to clients that ask for those names, and lumora's private namespace trusts it.
  auto key = runtime_ / "hosts-key.pem";
  auto cert = runtime_ / "hosts-cert.pem";
  // -nodes leaves the key without a passphrase, so the service can load it unattended. Clients
  // match the subjectAltName entries, so both names must be listed there.
  auto made = run_helper({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-days", "2", "-subj", std::string("/CN=") + kForeignHost, "-addext",
                          std::string("subjectAltName=DNS:") + kForeignHost + ",DNS:sub.localhost", "-keyout",
                          key.string(), "-out", cert.string()},
                         base_env(), runtime_ / "openssl.out", 30s);
  if (!made) return AssertionFailure() << "openssl could not make the test certificate";
  // The certificate and its key go into one file, which is what --host-cert is given for each of
  // the two names.
  std::ofstream(runtime_ / "hosts.pem") << read_file(cert) << read_file(key);
  // This file covers the system's bundle completely once mounted, so it has to repeat the system's
  // authorities before adding the two test certificates.
  std::ofstream(runtime_ / "ca-bundle.crt") << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n"
                                            << read_file(LUMORA_E2E_DEV_CERT) << "\n"
                                            << read_file(cert);
  // sub.localhost needs no entry: GLib resolves every *.localhost name to loopback itself.
  std::ofstream(runtime_ / "hosts") << read_file("/etc/hosts") << "\n127.0.0.1 " << kForeignHost << "\n::1 "
                                    << kForeignHost << "\n";
  return AssertionSuccess();
}

AssertionResult DesktopSession::start_devservice() {
  // Checked first so that a busy port is reported as such, instead of as a service that ended
  // early.
  if (!port_is_free(LUMORA_E2E_SERVICE_PORT))
    return AssertionFailure() << "port " << LUMORA_E2E_SERVICE_PORT
                              << " is in use: is another devservice (scripts/run, another test) running?";
  // read_new_report_lines() follows reports.jsonl by this same path, so the two must change
  // together.
  std::vector<std::string> argv = {LUMORA_E2E_DEVSERVICE, "--report-file", (artifacts_ / "reports.jsonl").string(),
                                   "--data", (artifacts_ / "service-data").string()};
  if (!options_.scenario.empty()) {
    auto scenario = fs::path(LUMORA_E2E_SCENARIOS) / options_.scenario;
    if (!fs::exists(scenario)) return AssertionFailure() << "no such scenario: " << scenario;
    argv.insert(argv.end(), {"--scenario", scenario.string()});
  }
  for (const auto& [name, value] : options_.params) argv.insert(argv.end(), {"--param", name + "=" + value});
  if (options_.other_origins) {
    if (auto made = make_other_origin_files(); !made) return made;
    // Both extra ports are checked before the start, for the same clear message as the service
    // port gets.
    for (int port : {kOtherPort, kHttpPort})
      if (!port_is_free(port)) return AssertionFailure() << "port " << port << " is in use";
    auto hosts = (runtime_ / "hosts.pem").string();
    argv.insert(argv.end(), {"--other-port", std::to_string(kOtherPort), "--http-port", std::to_string(kHttpPort),
                             "--foreign-host", kForeignHost, "--host-cert", std::string(kForeignHost) + "=" + hosts,
                             "--host-cert", "sub.localhost=" + hosts});
  }
  std::string error;
  devservice_ = ChildProcess::start({.argv = argv,
                                     .env = base_env(),
                                     .stdout_file = artifacts_ / "devservice.stdout",
                                     .stderr_file = artifacts_ / "devservice.stderr"},
                                    &error);
  if (!devservice_) return AssertionFailure() << "cannot start the devservice: " << error;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Answering a statistics request proves that the certificate, the port and the handlers all
  // work, which a running process alone does not.
  while (!request_counts()) {
    if (auto ended = devservice_->poll())
      return AssertionFailure() << "the devservice ended (" << ended->describe()
                                << "): " << last_lines(read_file(artifacts_ / "devservice.stderr"), 5);
    if (std::chrono::steady_clock::now() > deadline) return AssertionFailure() << "the devservice did not answer";
    std::this_thread::sleep_for(50ms);
  }
  // Rules can be added only once the service answers. During start() this still comes before
  // lumora is launched, so its very first requests already meet them.
  for (const auto& rule : options_.faults)
    if (!add_fault(rule)) return AssertionFailure() << "the devservice refused the fault rule " << rule;
  return AssertionSuccess();
}

std::vector<std::string> DesktopSession::lumora_argv() const {
  std::vector<std::string> argv = {LUMORA_E2E_LUMORA};
  // The shell takes "lumora-namespace" as its own name and the two files as $1 and $2; shift 2
  // then leaves just the lumora command. Both unshare and the final exec replace the running
  // program, so the process id stays the one that was started, which the memory reading relies on.
  if (options_.other_origins) {
    // Only inside lumora's own mount namespace: the machine's files stay as they are.
    argv = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/ssl/certs/ca-certificates.crt && "
            "shift 2 && exec \"$@\"",
            "lumora-namespace", (runtime_ / "hosts").string(), (runtime_ / "ca-bundle.crt").string(),
            LUMORA_E2E_LUMORA};
  }
  // Goes in front of everything, unshare included: a wrapper {"a", "b"} gives "a b unshare ..." or
  // "a b" and the binary.
  argv.insert(argv.begin(), options_.launch_through.begin(), options_.launch_through.end());
  return argv;
}

std::vector<std::string> DesktopSession::lumora_env() const {
  auto env = base_env();
  // Under ThreadSanitizer, lumora's C-library calls made by the web view's libraries, built
  // without it, are left unchecked: WebKit copies each bridge message from its IPC thread,
  // which TSan, blind to WebKit's locks, takes for a race, and for a message of megabytes it
  // searched the range for the racy byte for minutes before the suppressions dropped the
  // report. Only here: the unit and integration tests, with no web view, keep every check.
  for (auto& var : env)
    if (var.starts_with("TSAN_OPTIONS=")) var += ":ignore_noninstrumented_modules=1";
  // The shim is given a path to a file that does not exist yet; open_ready_gate() creates it
  // later.
  if (options_.gate_ready_signal) {
    env.push_back(std::string("LD_PRELOAD=") + LUMORA_E2E_SLEEP_GATE_SHIM);
    env.push_back("LUMORA_TEST_SLEEP_GATE=" + (runtime_ / "ready-gate").string());
  }
  // Removal comes before setting, so a variable named in both lists ends up set. The "=" in the
  // comparison keeps "HOME" from matching a longer name that starts the same way.
  for (const auto& name : options_.unset_env)
    std::erase_if(env, [&](const std::string& var) { return var.starts_with(name + "="); });
  for (const auto& [name, value] : options_.set_env) {
    // The old entry is removed first, since with two entries of one name a program usually sees
    // the first.
    std::erase_if(env, [&](const std::string& var) { return var.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  }
  return env;
}

AssertionResult DesktopSession::start_lumora() {
  // Runs before the process exists, so files a test plants are there when lumora first looks.
  if (options_.prepare_data_home) options_.prepare_data_home(data_home());
  if (options_.hold_keyring) {
    // A stopped process keeps its name on the bus but answers nothing, so lumora's calls to it
    // hang instead of failing. release_keyring() lets it go on.
    if (::kill(keyring_->pid(), SIGSTOP) != 0) return AssertionFailure() << "cannot hold the keyring back";
    keyring_held_ = true;
  }
  std::string error;
  lumora_ = ChildProcess::start({.argv = lumora_argv(),
                                 .env = lumora_env(),
                                 .stdout_file = artifacts_ / "lumora.stdout",
                                 .stderr_file = artifacts_ / "lumora.stderr"},
                                &error);
  if (!lumora_) return AssertionFailure() << "cannot start lumora: " << error;
  // Success means only that the process was started; tests wait for a window or a report to know
  // that it is ready.
  return AssertionSuccess();
}

std::optional<ChildProcess> DesktopSession::launch_lumora_again(const std::string& name,
                                                                const std::vector<std::string>& unset_env) {
  // Uses the same command and environment as the first launch, so both share the home folder,
  // display and bus. Variables are removed last here and so win over set_env.
  auto env = lumora_env();
  for (const auto& variable : unset_env)
    std::erase_if(env, [&](const std::string& var) { return var.starts_with(variable + "="); });
  std::string error;
  auto launched = ChildProcess::start({.argv = lumora_argv(),
                                       .env = env,
                                       .stdout_file = artifacts_ / (name + ".stdout"),
                                       .stderr_file = artifacts_ / (name + ".stderr")},
                                      &error);
  if (!launched) ADD_FAILURE() << "cannot start lumora again: " << error;
  return launched;
}

// argv must hold at least the program. Its file name names the output, so "/usr/bin/tool" writes
// tool.out, and a second run of the same program replaces it.
std::optional<std::string> DesktopSession::run_in_session(std::vector<std::string> argv) {
  const std::string name = fs::path(argv.front()).filename().string();
  // Into the private runtime folder: a keyring tool's output may hold secrets.
  return run_helper(std::move(argv), base_env(), runtime_ / (name + ".out"), 30s);
}

std::string DesktopSession::launch_stderr(const std::string& name) const {
  return read_file(artifacts_ / (name + ".stderr"));
}

// Reads only what was added since the last call and cuts it into lines. From {"a":1}\n{"b" it
// takes the first line and keeps {"b" in report_partial_ until the rest arrives.
void DesktopSession::read_new_report_lines() {
  std::ifstream in(artifacts_ / "reports.jsonl", std::ios::binary);
  // The file may not exist before the service has written to it; the next call tries again.
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(report_offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  report_offset_ += chunk.size();
  report_partial_ += chunk;
  std::size_t end;
  while ((end = report_partial_.find('\n')) != std::string::npos) {
    std::string line = report_partial_.substr(0, end);
    report_partial_.erase(0, end + 1);
    // Each line is echoed to the test's output, while only those of kind "report" are kept,
    // reduced to their data.
    std::cout << "[devservice] " << line << "\n";
    auto parsed = parse_json(line);
    if (parsed && parsed->value("kind", "") == "report") reports_.push_back((*parsed)["data"]);
  }
  std::cout.flush();
}

std::vector<Json> DesktopSession::reports() {
  read_new_report_lines();
  // Returns a copy of all reports so far, so a wait can be met by a report that came before it
  // began.
  return reports_;
}

std::optional<Json> DesktopSession::wait_for_report(std::string_view what, const std::function<bool(const Json&)>& match,
                                                    std::chrono::milliseconds timeout) {
  timeout = patience(timeout);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The search starts from the first report each time. Reports are not used up: waiting twice
    // with the same matcher returns the same one, so repeated events need matchers that tell them
    // apart.
    for (const auto& report : reports())
      if (match(report)) return report;
    // Without this check a crash would look like a timeout, and only after the full wait.
    if (lumora_ && lumora_->poll()) {
      // One last look: the report may have landed just before the process ended.
      for (const auto& report : reports())
        if (match(report)) return report;
      ADD_FAILURE() << "lumora ended (" << lumora_->poll()->describe() << ") before the report: " << what;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no report within " << timeout.count() << " ms: " << what;
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool DesktopSession::signal(const std::string& name) {
  auto answer = service_client()->Post("/test/signal", to_json_text(Json{{"name", name}}), "application/json");
  // The answer is empty when the request itself failed, so that and a refusal both come back as
  // false. The two methods below work alike.
  return answer && answer->status == 200;
}

bool DesktopSession::add_fault(const std::string& rule_json) {
  auto answer = service_client()->Post("/test/faults", rule_json, "application/json");
  return answer && answer->status == 200;
}

bool DesktopSession::offer_update(const std::string& words) {
  auto answer = service_client()->Post("/test/update", words, "text/plain");
  return answer && answer->status == 200;
}

// Gives nothing when the service cannot be reached or its answer has no "requests" member, which
// is why start_devservice() can use it to test readiness.
std::optional<Json> DesktopSession::request_counts() {
  auto answer = service_client()->Get("/test/stats");
  if (!answer || answer->status != 200) return std::nullopt;
  auto parsed = parse_json(answer->body);
  if (!parsed || !parsed->contains("requests")) return std::nullopt;
  return (*parsed)["requests"];
}

// Calls that lumora made in the meantime are still queued and get their answers now.
AssertionResult DesktopSession::release_keyring() {
  if (!keyring_held_) return AssertionFailure() << "the session does not hold the keyring";
  if (::kill(keyring_->pid(), SIGCONT) != 0) return AssertionFailure() << "cannot let the keyring go on";
  keyring_held_ = false;
  return AssertionSuccess();
}

AssertionResult DesktopSession::open_ready_gate(std::chrono::milliseconds timeout) {
  if (!options_.gate_ready_signal) return AssertionFailure() << "the session does not hold the ready signal";
  std::ofstream(runtime_ / "ready-gate") << "open\n";
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  // Creating the file only permits the sleep to end; the shim's line in the log shows that it did,
  // so the test waits for that.
  while (lumora_stderr().find(kShimMarker) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return AssertionFailure() << "the held ready sleep never ended: lumora did not sleep exactly 350 ms with "
                                   "nanosleep before app_ready, so the test cannot hold the signal back";
    if (!lumora_running()) return AssertionFailure() << "lumora ended before the ready signal";
    std::this_thread::sleep_for(20ms);
  }
  return AssertionSuccess();
}

// Takes the whole display and not just lumora's window. A failure is also recorded in the test, so
// callers that ignore the result still fail.
std::optional<Image> DesktopSession::screenshot(const std::string& name) {
  auto picture = artifacts_ / (name + ".png");
  auto env = base_env();
  auto taken = run_helper({"import", "-window", "root", picture.string()}, env, runtime_ / "import.out", 30s);
  if (!taken) {
    ADD_FAILURE() << "import could not take the screenshot " << picture;
    return std::nullopt;
  }
  std::cout << "screenshot: " << picture.string() << std::endl;
  std::string error;
  auto image = load_image(picture, &error);
  if (!image) ADD_FAILURE() << error;
  return image;
}

std::optional<WindowGeometry> DesktopSession::window() {
  // There is no connection before the display has started or after teardown, which counts as no
  // window.
  if (!screen_) return std::nullopt;
  return screen_->find_window("Lumora");
}

bool DesktopSession::any_lumora_window() { return window().has_value(); }

std::optional<WindowGeometry> DesktopSession::wait_for_window(std::chrono::milliseconds timeout) {
  timeout = patience(timeout);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The window is looked for before the process is checked, so one that is already up is
    // returned even if lumora is just ending.
    if (auto found = window()) return found;
    if (!lumora_running()) {
      ADD_FAILURE() << "lumora ended before its window appeared";
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no window titled Lumora within " << timeout.count() << " ms";
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// An empty result means either that lumora was never started or that it is still running after the
// scaled timeout.
std::optional<ExitStatus> DesktopSession::wait_for_lumora_exit(std::chrono::milliseconds timeout) {
  if (!lumora_) return std::nullopt;
  return lumora_->wait_for(patience(timeout));
}

bool DesktopSession::lumora_running() { return lumora_ && !lumora_->poll(); }

std::string DesktopSession::lumora_stderr() const { return read_file(artifacts_ / "lumora.stderr"); }

std::optional<std::uint64_t> DesktopSession::lumora_peak_resident_kib() {
  // A finished process has no memory figures to read, so this is checked before /proc is opened.
  if (!lumora_running()) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(lumora_->pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

namespace {

// Searches objects and arrays to any depth, as a report may nest its results. Only texts of 32
// lower-case hex digits count, so a placeholder under the same name is not searched for.
void collect_drop_ids(const Json& value, std::vector<Secret>& out) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "dropId" && member.is_string() && is_lower_hex(member.get<std::string>(), 32))
        out.push_back({"drop id", member.get<std::string>(), true});
      collect_drop_ids(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_drop_ids(element, out);
  }
}

// Three windows of an uploaded file, so a log that quotes any stretch of it is caught.
void add_file_contents(const fs::path& path, std::vector<Secret>& out) {
  // Most parameters are not paths at all; the error_code form makes such a value a plain "no"
  // instead of an exception.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return;
  const std::string bytes = read_file(path);
  constexpr std::size_t kWindow = 24;
  if (bytes.size() < kWindow) return;
  // For 100 bytes the windows start at 0, 50 and 76. The size check above keeps the last offset
  // from wrapping around.
  for (std::size_t offset : {std::size_t{0}, bytes.size() / 2, bytes.size() - kWindow})
    out.push_back({"file contents", bytes.substr(offset, kWindow)});
}

}  // namespace

std::vector<Secret> DesktopSession::secrets_of_the_run() {
  std::vector<Secret> secrets;
  // Native keys: the 32-digit hex texts the scenario and the test hand to the page.
  std::string sources = options_.scenario.empty() ? "" : read_file(fs::path(LUMORA_E2E_SCENARIOS) / options_.scenario);
  // Each value is put in quotes so that the pattern below, which wants quoted keys, finds it just
  // as it finds those in the scenario's source.
  for (const auto& [name, value] : options_.params) sources += "\n\"" + value + "\"";
  static const std::regex key(R"re("([0-9a-f]{32})")re");
  for (std::sregex_iterator it(sources.begin(), sources.end(), key), end; it != end; ++it)
    secrets.push_back({"native key", (*it)[1].str()});
  for (const auto& report : reports()) collect_drop_ids(report, secrets);
  for (const auto& [name, value] : options_.params) add_file_contents(value, secrets);
#ifdef LUMORA_E2E_MASTER_KEY_PROBE
  // The master key, read through the session's own keyring while it still runs.
  const fs::path cache = home_ / ".local/share/Lumora/cache";
  // The probe needs the keyring to unseal the key, so this must run before teardown stops the bus
  // and the keyring.
  if (bus_ && keyring_ && fs::exists(cache / "master.key")) {
    auto hex = run_helper({LUMORA_E2E_MASTER_KEY_PROBE, cache.string()}, base_env(), runtime_ / "master-key.out", 30s);
    // The output holds the key in hex, so it is deleted as soon as it has been read.
    fs::remove(runtime_ / "master-key.out");
    auto bytes = hex ? from_hex(hex->substr(0, hex->find('\n'))) : std::nullopt;
    // A key file lumora could not read either (a test that plants a foreign one) held no
    // key of this run.
    if (bytes && bytes->size() == 32) secrets.push_back({"master key", std::string(bytes->begin(), bytes->end())});
  }
#endif
  return secrets;
}

void DesktopSession::scan_artifacts_for_secrets() {
  const auto secrets = secrets_of_the_run();
  // The product's data folder and the service's stored files hold secrets by design,
  // encrypted or as the upload itself.
  auto scan = scan_for_secrets(artifacts_, secrets, {"home", "service-data"});
  // Writes counts only, never the secrets, so the file can stay with the artifacts and show how
  // much was searched for.
  std::ofstream(artifacts_ / "secret-scan.txt") << "secrets " << secrets.size() << ", forms " << scan.secrets
                                                << ", files " << scan.files << ", names " << scan.names << ", hits "
                                                << scan.hits.size() << "\n";
  // Recorded without leaving the function, so every hit is listed and the rest of the teardown
  // still runs.
  for (const auto& hit : scan.hits) ADD_FAILURE() << "secret left in the e2e artifacts: " << hit;
}

// Emptying each member after its stop makes a second call harmless, and steps that never ran are
// skipped.
void DesktopSession::stop_everything() {
  // The connection to the display is closed here because Xvfb is stopped further down.
  screen_.reset();
  if (keyring_held_) (void)release_keyring();  // the secret scan below asks it
  // Reverse order of start: clients before the services they use. The scan runs once the
  // client and the service have written their last line, while the keyring still answers.
  for (auto* process : {&lumora_, &devservice_}) {
    if (*process) (*process)->stop();
    process->reset();
  }
  if (!artifacts_.empty() && fs::exists(artifacts_)) scan_artifacts_for_secrets();
  // The keyring goes before the bus it talks on, and the window manager before its display.
  for (auto* process : {&desktop_recorder_, &keyring_, &bus_, &window_manager_, &xvfb_}) {
    if (*process) (*process)->stop();
    process->reset();
  }
  // Runs after the session's own children are gone, so what is left was started by them and not
  // ended.
  for (const auto& leftover : end_orphans()) std::cout << "ended a leftover process: " << leftover << "\n";
}

}  // namespace lumora::e2e
