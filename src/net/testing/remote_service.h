#pragma once
// The Linux build's development service as a test program of another build sees it: a
// process on loopback that a CTest fixture started (tests/wine/devservice-fixture), which
// names its folder in LUMORA_TEST_SERVICE. Test programs cross-built for Windows reach it
// from Wine over real TLS, trusting its certificate for the test only.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

#include "net/http_engine.h"

namespace lumora::net::testing {

struct RemoteService {
  std::string origin;          // https://localhost:<port>
  std::string plain_origin;    // http://localhost:<port>, the same routes without TLS
  std::string cert_pem;        // the certificate it answers with
  std::filesystem::path data;  // its data folder: files/<file id> once an upload is assembled
};

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// nullopt when no fixture started a service for this test run.
inline std::optional<RemoteService> remote_service() {
  const char* folder = std::getenv("LUMORA_TEST_SERVICE");
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  const std::filesystem::path base(folder);
  RemoteService service{read_text_file(base / "origin"), read_text_file(base / "plain-origin"),
                        read_text_file(base / "cert.pem"), base / "data"};
  if (service.origin.empty() || service.cert_pem.empty()) return std::nullopt;
  return service;
}

// One request through `engine`, waited for.
inline std::expected<Response, TransportError> call(HttpEngine& engine, Request request,
                                                    CancelFlag cancel = new_cancel_flag()) {
  std::promise<std::expected<Response, TransportError>> promise;
  engine.submit(std::move(request), std::move(cancel),
                [&](std::expected<Response, TransportError> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

inline Request json_request(std::string url, std::string body) {
  Request request;
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = BytesBody{std::move(body)};
  return request;
}

}  // namespace lumora::net::testing
