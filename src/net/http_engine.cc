#include "net/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/tls_trust.h"
#include "platform/platform.h"

namespace lumora::net {
namespace {

using Clock = std::chrono::steady_clock;

// How long the engine thread sleeps at most while a transfer or timer could be cancelled:
// the bound on noticing a cancel flag.
constexpr std::chrono::milliseconds kCancelCheckInterval{100};
// With no flag that anyone could set there is nothing to notice, and every new transfer or
// timer and the engine's end wake the thread themselves: an engine at rest (the window left
// open for hours, the next update check half a minute away) then costs no wake-ups ten
// times a second.
constexpr std::chrono::milliseconds kIdleWait = std::chrono::minutes(10);

// libcurl's default size, set here so it stays put: 256 KiB and 1 MiB buffers cost as much
// or more CPU per uploaded byte on loopback TLS.
constexpr long kUploadBufferBytes = 64 * 1024;

struct FilePartSource {
  SharedBytes bytes;
  std::size_t position = 0;
};

std::size_t read_file_part(char* out, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<FilePartSource*>(user);
  std::size_t n = std::min(size * count, source->bytes.size - source->position);
  // memcpy rather than std::copy_n between char and uint8_t, which the compiler turns into a
  // 16-byte loop: the source is a cache-cold 16 MiB buffer, and the library's wide copy
  // takes about a quarter less time over it.
  std::memcpy(out, source->bytes.data + source->position, n);
  source->position += n;
  return n;
}

int seek_file_part(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<FilePartSource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->bytes.size)
    return CURL_SEEKFUNC_CANTSEEK;
  source->position = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void free_file_part(void* user) { delete static_cast<FilePartSource*>(user); }

struct Transfer {
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  std::string form;  // a form or bytes body, kept alive while libcurl sends it
  std::size_t max_response_bytes = 0;
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_body;
  bool over_limit = false;
  int requests_started = 0;  // on the wire, counting libcurl's own replays
  Response response;
  CancelFlag cancel;
  HttpEngine::Completion done;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }
};

// A tag longer than this is not kept: no service needs one, and it would go back out in
// every later request.
constexpr std::size_t kMaxEntityTag = 256;

// The value of an "ETag:" header line, trimmed; nullopt for any other line.
std::optional<std::string> entity_tag_of(std::string_view line) {
  constexpr std::string_view kName = "etag:";
  if (line.size() < kName.size()) return std::nullopt;
  for (std::size_t i = 0; i < kName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
  line.remove_prefix(kName.size());
  const auto first = line.find_first_not_of(" \t");
  const auto last = line.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || last - first + 1 > kMaxEntityTag) return std::nullopt;
  return std::string(line.substr(first, last - first + 1));
}

// At the end of each header block: a reply that declares more than it may bring is refused
// before its body is read, instead of being read up to the limit and thrown away.
// The ETag of the last header block (a redirect's own block comes first) is kept.
std::size_t check_headers(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) transfer->response.entity_tag.clear();
  if (auto tag = entity_tag_of(line)) transfer->response.entity_tag = *tag;
  if (line != "\r\n" && line != "\n") return n;
  curl_off_t length = -1;
  curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<std::uint64_t>(length) > transfer->max_response_bytes) {
    transfer->over_limit = true;
    return 0;
  }
  return n;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (transfer->response.body.size() + n > transfer->max_response_bytes) {
    // Stop reading: the reply is refused anyway, and an unbounded body would let the
    // service make us hold any amount of memory.
    transfer->over_limit = true;
    return 0;
  }
  transfer->response.body.append(data, n);
  if (transfer->on_body && n > 0) {
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status >= 200 && status < 300)
      transfer->on_body(n, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                       : std::nullopt);
  }
  return n;
}

// One transfer, one request on the wire. A request that got no answer on a reused
// connection is sent again at once by libcurl on another connection (up to five times),
// unseen by the caller: an upload attempt then becomes several sends with no back-off, and
// a sign-in code is offered twice. Callers retry on their own terms, so libcurl's replay
// is refused here; a redirect followed would count as a request of its own.
int refuse_replay(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  long redirects = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (++transfer->requests_started > redirects + 1) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

struct Timer {
  CancelFlag cancel;
  HttpEngine::TimerDone done;
};

struct Submission {
  Request request;
  CancelFlag cancel;
  HttpEngine::Completion done;
  Clock::time_point since{};  // when the engine took it in, while it waits for its proxy
};

ProxyLookup platform_proxies() {
  return [](const std::string& url) -> std::expected<std::vector<std::string>, std::string> {
    auto found = platform::proxies_for(url);
    if (!found) return std::unexpected(found.error().describe());
    return std::move(*found);
  };
}

bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

}  // namespace

struct HttpEngine::Impl {
  ClientSettings settings;
  std::unique_ptr<TlsTrust> trust;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;  // TLS sessions; used on the engine thread only, so unlocked
  std::thread thread;
  std::unique_ptr<ProxyRoutes> routes;

  mutable std::mutex mutex;  // guards the hand-over lists and `stopping`
  std::vector<Submission> incoming;
  std::vector<std::pair<Clock::time_point, Timer>> incoming_timers;
  bool stopping = false;
  std::atomic<std::size_t> open{0};

  // Engine thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  std::multimap<Clock::time_point, Timer> timers;
  std::vector<Submission> waiting;  // for the proxy of their origin

  ~Impl() {
    routes.reset();  // before the multi handle its answers wake
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<Transfer> build(Submission& submission, const std::string& proxy) {
    auto transfer = std::make_unique<Transfer>();
    transfer->cancel = std::move(submission.cancel);
    transfer->done = std::move(submission.done);
    transfer->max_response_bytes = submission.request.max_response_bytes;
    transfer->on_body = std::move(submission.request.on_body);
    CURL* easy = curl_easy_init();
    if (!easy) return transfer;
    transfer->easy = easy;
    const Request& request = submission.request;

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    // Every peer of ours speaks https; nothing else is tried, not even through a redirect.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(settings.request_timeout).count()));
    if (request.low_speed) {
      set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->period.count()));
    }
    set(CURLOPT_NOSIGNAL, 1L);
    // The desktop's choice, which already weighed its own exceptions and the environment:
    // libcurl is kept from reading proxy variables of its own. The proxy's URI may hold
    // credentials; nothing here writes it anywhere.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    set(CURLOPT_HEADERFUNCTION, &check_headers);
    set(CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
    set(CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
    // Reuse only a connection idle for less than a second (libcurl counts whole seconds).
    // libcurl cannot tell that a server has closed an idle TLS connection, and a request
    // sent on one gets no answer; now that it is not replayed, it would fail. Servers keep
    // idle connections for seconds at the least, while back-to-back requests (an upload's
    // chunks, a manifest and its package) still share theirs.
    set(CURLOPT_MAXAGE_CONN, 0L);
    set(CURLOPT_PREREQFUNCTION, &refuse_replay);
    set(CURLOPT_PREREQDATA, static_cast<void*>(transfer.get()));
    // The system store plus a development build's certificates (tls_trust_*.cc).
    ok = ok && trust->apply(easy);
    // Resumed TLS sessions make the reconnects the service asks for cheap.
    set(CURLOPT_SHARE, share);

    for (const auto& [name, value] : request.headers)
      transfer->headers = curl_slist_append(transfer->headers, (name + ": " + value).c_str());
    // The service answers at once; waiting for "100 Continue" would only add a round trip.
    transfer->headers = curl_slist_append(transfer->headers, "Expect:");
    set(CURLOPT_HTTPHEADER, transfer->headers);

    if (const auto* form = std::get_if<FormBody>(&request.body)) {
      transfer->form = encode_form(form->fields);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->form.size()));
      set(CURLOPT_POSTFIELDS, transfer->form.c_str());
    } else if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
      transfer->form = bytes->bytes;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->form.size()));
      set(CURLOPT_POSTFIELDS, transfer->form.c_str());
    } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
      transfer->mime = curl_mime_init(easy);
      ok = ok && transfer->mime != nullptr;
      for (const auto& part : multipart->parts) {
        if (!ok) break;
        curl_mimepart* mime_part = curl_mime_addpart(transfer->mime);
        ok = mime_part && curl_mime_name(mime_part, part.name.c_str()) == CURLE_OK;
        if (!ok) break;
        if (part.file) {
          auto* source = new FilePartSource{part.file, 0};
          ok = curl_mime_data_cb(mime_part, static_cast<curl_off_t>(part.file.size),
                                 &read_file_part, &seek_file_part, &free_file_part,
                                 source) == CURLE_OK;
          if (!ok) {
            delete source;
            break;
          }
          ok = curl_mime_filename(mime_part, part.filename.c_str()) == CURLE_OK &&
               curl_mime_type(mime_part, "application/octet-stream") == CURLE_OK;
        } else {
          ok = curl_mime_data(mime_part, part.value.data(), part.value.size()) == CURLE_OK;
        }
      }
      set(CURLOPT_MIMEPOST, transfer->mime);
    }
    if (!ok) {
      curl_easy_cleanup(easy);
      transfer->easy = nullptr;
    }
    return transfer;
  }

  void finish(std::unique_ptr<Transfer> transfer, std::expected<Response, TransportError> result) {
    auto done = std::move(transfer->done);
    transfer.reset();
    open.fetch_sub(1, std::memory_order_relaxed);
    done(std::move(result));
  }

  void finish_timer(Timer& timer, bool cancelled) {
    auto done = std::move(timer.done);
    open.fetch_sub(1, std::memory_order_relaxed);
    done(cancelled);
  }

  void on_done(CURLMsg* message) {
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    curl_multi_remove_handle(multi, easy);
    auto it = active.find(easy);
    if (it == active.end()) return;
    auto transfer = std::move(it->second);
    active.erase(it);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A proxy that would not open the tunnel (407, 403, 502...) answered, the service did
    // not: that is the network failing, never a reply of the service's.
    long tunnel = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (tunnel != 0 && (tunnel < 200 || tunnel >= 300)) {
      finish(std::move(transfer), std::unexpected(TransportError::NoResponse));
      return;
    }
    if (transfer->over_limit) {
      transfer->response.status = status;
      transfer->response.body_state = BodyState::OverLimit;
    } else if (code == CURLE_OK) {
      transfer->response.status = status;
      transfer->response.body_state = BodyState::Complete;
    } else if (status != 0) {
      transfer->response.status = status;
      transfer->response.body_state = BodyState::Broken;
    } else {
      finish(std::move(transfer), std::unexpected(TransportError::NoResponse));
      return;
    }
    Response response = std::move(transfer->response);
    finish(std::move(transfer), std::move(response));
  }

  void take_incoming() {
    std::vector<Submission> submissions;
    std::vector<std::pair<Clock::time_point, Timer>> new_timers;
    {
      std::lock_guard lock(mutex);
      submissions.swap(incoming);
      new_timers.swap(incoming_timers);
    }
    for (auto& [due, timer] : new_timers) timers.emplace(due, std::move(timer));
    auto now = Clock::now();
    for (auto& submission : submissions) {
      submission.since = now;
      waiting.push_back(std::move(submission));
    }
    std::vector<Submission> still_waiting;
    for (auto& submission : waiting) {
      if (is_set(submission.cancel)) {
        finish_unbuilt(submission, TransportError::Cancelled);
        continue;
      }
      auto proxy = routes->route(origin_of(submission.request.url));
      if (!proxy) {
        // A lookup that never answers (a PAC server that hangs) fails the request as an
        // unreachable network would, never holds it.
        if (now - submission.since > settings.connect_timeout)
          finish_unbuilt(submission, TransportError::NoResponse);
        else
          still_waiting.push_back(std::move(submission));
        continue;
      }
      auto transfer = build(submission, *proxy);
      if (is_set(transfer->cancel)) {
        finish(std::move(transfer), std::unexpected(TransportError::Cancelled));
      } else if (!transfer->easy || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
        finish(std::move(transfer), std::unexpected(TransportError::NoResponse));
      } else {
        CURL* easy = transfer->easy;
        active.emplace(easy, std::move(transfer));
      }
    }
    waiting.swap(still_waiting);
  }

  void finish_unbuilt(Submission& submission, TransportError error) {
    auto done = std::move(submission.done);
    open.fetch_sub(1, std::memory_order_relaxed);
    done(std::unexpected(error));
  }

  void sweep_cancelled() {
    std::vector<std::unique_ptr<Transfer>> cancelled;
    for (auto it = active.begin(); it != active.end();) {
      if (is_set(it->second->cancel)) {
        curl_multi_remove_handle(multi, it->first);
        cancelled.push_back(std::move(it->second));
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& transfer : cancelled)
      finish(std::move(transfer), std::unexpected(TransportError::Cancelled));

    auto now = Clock::now();
    std::vector<std::pair<Timer, bool>> fired;
    for (auto it = timers.begin(); it != timers.end();) {
      bool cancelled_timer = is_set(it->second.cancel);
      if (cancelled_timer || it->first <= now) {
        fired.emplace_back(std::move(it->second), cancelled_timer);
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [timer, was_cancelled] : fired) finish_timer(timer, was_cancelled);
  }

  // A timer whose flag only the engine holds can never be cancelled: another owner could
  // only be made by copying from one, and there is none.
  bool may_be_cancelled() const {
    return !active.empty() || !waiting.empty() ||
           std::any_of(timers.begin(), timers.end(), [](const auto& timer) { return timer.second.cancel.use_count() > 1; });
  }

  std::chrono::milliseconds next_wait() const {
    auto wait = may_be_cancelled() ? kCancelCheckInterval : kIdleWait;
    if (!timers.empty()) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
      wait = std::clamp(until, std::chrono::milliseconds(0), wait);
    }
    return wait;
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      take_incoming();
      sweep_cancelled();
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) on_done(message);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(next_wait().count()), nullptr);
    }
    // Shutting down: everything still open ends as cancelled, so no caller waits forever.
    {
      std::lock_guard lock(mutex);
      for (auto& submission : incoming) waiting.push_back(std::move(submission));
      incoming.clear();
      for (auto& [due, timer] : incoming_timers) timers.emplace(due, std::move(timer));
      incoming_timers.clear();
    }
    for (auto& submission : waiting) finish_unbuilt(submission, TransportError::Cancelled);
    waiting.clear();
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi, easy);
      finish(std::move(transfer), std::unexpected(TransportError::Cancelled));
    }
    active.clear();
    for (auto& [due, timer] : timers) finish_timer(timer, true);
    timers.clear();
  }
};

std::expected<std::shared_ptr<HttpEngine>, EngineError> HttpEngine::start(ClientSettings settings) {
  static std::once_flag curl_ready;
  static bool curl_ok = false;
  std::call_once(curl_ready, [] { curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!curl_ok) return std::unexpected(EngineError::InitFailed);

  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  auto trust = TlsTrust::create(impl->settings.extra_trust_pem);
  if (!trust) return std::unexpected(trust.error());
  impl->trust = std::move(*trust);
  impl->multi = curl_multi_init();
  impl->share = curl_share_init();
  if (!impl->multi || !impl->share ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    return std::unexpected(EngineError::InitFailed);
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, impl->settings.max_host_connections);
  // Answers wake the engine thread, which builds the transfers that waited for them.
  CURLM* multi = impl->multi;
  impl->routes = std::make_unique<ProxyRoutes>(
      impl->settings.find_proxies ? impl->settings.find_proxies : platform_proxies(), impl->settings.proxy_keep,
      [multi] { curl_multi_wakeup(multi); });

  std::shared_ptr<HttpEngine> engine(new HttpEngine(std::move(impl)));
  // The thread keeps the engine state alive, so a last owner that lets go inside a
  // completion (on this very thread) cannot pull it away underneath.
  std::shared_ptr<Impl> state = engine->impl_;
  state->thread = std::thread([state] { state->run(); });
  return engine;
}

HttpEngine::HttpEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpEngine::~HttpEngine() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

void HttpEngine::submit(Request request, CancelFlag cancel, Completion done) {
  impl_->open.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->incoming.push_back({std::move(request), std::move(cancel), std::move(done)});
  }
  curl_multi_wakeup(impl_->multi);
}

void HttpEngine::after(std::chrono::milliseconds delay, CancelFlag cancel, TimerDone done) {
  impl_->open.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->incoming_timers.push_back({Clock::now() + delay, Timer{std::move(cancel), std::move(done)}});
  }
  curl_multi_wakeup(impl_->multi);
}

std::size_t HttpEngine::open_count() const { return impl_->open.load(std::memory_order_relaxed); }

}  // namespace lumora::net
