#pragma once
// What the upload benchmarks share: the development service's upload routes in a child
// process, one `curl` upload and one upload through Lumora's own engine, manager and tasks.

#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/services.h"
#include "upload/manager.h"

namespace lumora::bench {

inline constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
inline constexpr std::uint64_t MiB = 1048576;

struct Measure {
  double seconds = 0;
  double cpu = 0;
  double sys = 0;  // the part of cpu spent in the kernel
  long minor_faults = 0;
  double service_cpu = 0;  // what the service spent on this upload
};

// Where the service listens and how clients reach it. By default on loopback in this
// network namespace; a benchmark of shaped links puts it in a namespace of its own.
struct ServiceSite {
  std::string netns;                     // empty: this process's namespace
  std::string bind_address = "127.0.0.1";
  int port = 0;                          // 0: a free port
  std::string client_host = "localhost";  // the certificate's name
  int client_port = 0;                   // 0: the port itself (a relay may stand between)
};

// The development service's upload routes in a child process of their own, so that their
// work is not counted as ours; a fresh certificate that only this run trusts.
class DevService {
 public:
  explicit DevService(const std::filesystem::path& scratch, ServiceSite site = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  std::string origin() const;
  // Processor time the service has used so far (all its threads, user and kernel).
  double cpu_seconds() const;
  const std::filesystem::path& cert() const { return cert_; }
  const std::filesystem::path& data() const { return data_; }

 private:
  ServiceSite site_;
  std::filesystem::path cert_, data_;
  pid_t pid_ = -1;
};

// The child's side of DevService: returns the exit status when `argv` asks this process to
// serve, or -1 when it does not.
int serve_if_asked(int argc, char** argv);

// Starts `argv` with standard output and error appended to `quiet_to` when given.
pid_t spawn(const std::vector<std::string>& argv, const char* quiet_to = nullptr);
bool port_open(const std::string& address, int port);
int free_port();
std::string read_text(const std::filesystem::path& path);
double median(std::vector<double> values);

// Runs one upload and adds what the service spent on it.
template <class Upload>
Measure with_service_cpu(const DevService& service, Upload upload) {
  const double before = service.cpu_seconds();
  Measure measure = upload();
  measure.service_cpu = service.cpu_seconds() - before;
  return measure;
}

// One request of `curl` carrying the whole file; `round` makes its upload id unique.
Measure curl_upload(const DevService& service, const std::filesystem::path& file, std::uint64_t size, int round);

// The application's upload manager with its queue in a real desktop cache in `cache_folder`.
std::shared_ptr<upload::UploadManager> make_manager(const DevService& service, host::EventEmitter& events,
                                                    const std::filesystem::path& cache_folder);

// One file through a fresh manager, from enqueueing it to upload-complete.
Measure our_upload(const DevService& service, const std::filesystem::path& file, std::uint64_t size);

}  // namespace lumora::bench
