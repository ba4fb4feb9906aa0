#include "updater/setup.h"

#include "updater/http_updater.h"

namespace lumora::updater {

std::expected<UpdateService, UpdateError> build_update_service(host::EventEmitter& events, host::AppControl& app,
                                                               const UpdateClientSettings& settings) {
  net::ClientSettings client;
  client.user_agent = settings.user_agent;
  client.extra_trust_pem = settings.dev_trust_pem;
  client.max_host_connections = 2;
  auto engine = net::HttpEngine::start(std::move(client));
  if (!engine) return std::unexpected(UpdateError::Internal);
  HttpUpdaterOptions options;
  options.running_version = settings.running_version;
  auto component = make_http_updater_component(*engine, app, std::move(options));
  auto manager = std::make_shared<UpdateManager>(std::move(component), events,
                                                 UpdateSettings{settings.endpoint, settings.public_key, settings.refusal});
  return UpdateService{std::move(manager), std::move(*engine)};
}

namespace {

// Runs `job` on the task pool once `delay` has passed. The job is the loop's only link to its
// next check, so a post the pool refuses (its queue full of page work) must not drop it: it
// waits `delay` again and tries once more, until the pool takes it or the engine is gone.
void post_after(std::weak_ptr<net::HttpEngine> timer, ThreadPool& tasks, std::chrono::milliseconds delay,
                std::function<void()> job) {
  auto engine = timer.lock();
  if (!engine) return;
  engine->after(delay, net::new_cancel_flag(),
                [timer = std::move(timer), &tasks, delay, job = std::move(job)](bool cancelled) mutable {
                  if (cancelled || tasks.post(job)) return;
                  post_after(std::move(timer), tasks, delay, std::move(job));
                });
}

}  // namespace

void start_background_loop(const UpdateService& service, ThreadPool& tasks) {
  std::weak_ptr<net::HttpEngine> timer = service.engine;
  start_update_loop(service.manager, [timer, &tasks](std::chrono::milliseconds delay, std::function<void()> job) {
    post_after(timer, tasks, delay, std::move(job));
  });
}

}  // namespace lumora::updater
