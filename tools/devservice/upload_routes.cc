// The service's side of chunked uploads.
//
// Layout under the data folder:
//   uploads/<upload_id>/chunk-<index>     chunks received so far (written whole, then renamed)
//   uploads/incoming/<random>             a chunk body while it arrives, before it is checked
//   uploads/<upload_id>/complete.json     {"file_id":..., "total_chunks":...} once assembled
//   files/<file_id>                       the assembled file
//   files/<file_id>.json                  {"file_id","upload_id","name","folder","size"}
//
// Nothing the client sends becomes part of a path except the upload id, and only after it
// matched "nat_" + 24 lowercase hex digits.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <regex>
#include <set>

#include "core/ids.h"
#include "tools/devservice/upload_routes.h"

namespace lumora::devservice {
namespace {

namespace fs = std::filesystem;

bool valid_upload_id(const std::string& id) {
  static const std::regex kForm("nat_[0-9a-f]{24}");
  return std::regex_match(id, kForm);
}

bool valid_native_key(const std::string& key) {
  static const std::regex kForm("[0-9a-f]{32}");
  return std::regex_match(key, kForm);
}

// The three places the client sends its key must agree; the development service accepts any
// well-formed key (tests ask for a 401 through the fault switches).
bool authorised(const httplib::Request& request, const std::string& form_key) {
  std::string key = request.get_header_value("X-Native-Key");
  return valid_native_key(key) && request.get_header_value("Authorization") == "Bearer " + key &&
         form_key == key;
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

std::optional<Json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

std::set<std::uint64_t> received_chunks(const fs::path& folder) {
  std::set<std::uint64_t> received;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("chunk-")) continue;
    if (auto index = parse_u64(name.substr(6))) received.insert(*index);
  }
  return received;
}

// A file written as a request body arrives; removed unless kept().
class IncomingFile {
 public:
  explicit IncomingFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~IncomingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  bool write(const char* data, std::size_t size) {
    while (fd_ >= 0 && size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }
  // Closes the file and moves it to `target`.
  bool keep_as(const fs::path& target) {
    if (fd_ < 0 || ::close(fd_) != 0) return false;
    fd_ = -1;
    std::error_code error;
    fs::rename(path_, target, error);
    kept_ = !error;
    return kept_;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

class UploadStore {
 public:
  explicit UploadStore(fs::path data) : uploads_(data / "uploads"), files_(data / "files") {}

  void status(const httplib::Request& request, httplib::Response& response) {
    std::string upload_id = request.get_param_value("upload_id");
    if (!authorised(request, request.get_param_value("native_key")))
      return answer_error(response, 401, "The desktop upload session is not valid.");
    if (!valid_upload_id(upload_id)) return answer_error(response, 400, "The upload id is not valid.");
    fs::path folder = uploads_ / upload_id;
    std::lock_guard lock(assembly_);
    if (auto done = read_json_file(folder / "complete.json")) {
      Json all = Json::array();
      for (std::uint64_t i = 0; i < done->value("total_chunks", std::uint64_t{0}); ++i) all.push_back(i);
      return answer_json(response, Json{{"received", all}, {"complete", true}, {"file_id", (*done)["file_id"]}});
    }
    Json received = Json::array();
    for (auto index : received_chunks(folder)) received.push_back(index);
    answer_json(response, Json{{"received", received}, {"complete", false}, {"file_id", nullptr}});
  }

  // The chunk part goes straight to a file as it arrives, whatever the order of the parts;
  // the other fields are kept in memory. Nothing is checked before the whole
  // body is in, so the answers are those of a service that reads the body first.
  void chunk(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& read) {
    std::map<std::string, std::string> fields;
    std::string* field_bytes = nullptr;  // the text field being read, if any
    bool in_chunk = false;
    std::optional<IncomingFile> incoming;
    // A body that is not multipart carries no fields: it is read and dropped, and the
    // request fails the checks below like one without a key.
    bool body_read = !request.is_multipart_form_data() ? read([](const char*, std::size_t) { return true; }) : read(
        [&](const httplib::MultipartFormData& part) {
          field_bytes = nullptr;
          in_chunk = false;
          if (part.name == "chunk") {
            if (incoming) return true;  // a second chunk part is ignored, as the first one counts
            auto name = random_hex(12);
            std::error_code error;
            fs::create_directories(uploads_ / "incoming", error);
            if (!name) return false;
            incoming.emplace(uploads_ / "incoming" / *name);
            in_chunk = true;
            return true;
          }
          auto [field, added] = fields.emplace(part.name, std::string());
          if (added) field_bytes = &field->second;
          return true;
        },
        [&](const char* data, std::size_t size) {
          if (in_chunk) return incoming->write(data, size);
          if (field_bytes) field_bytes->append(data, size);
          return true;
        });
    if (!body_read) return answer_error(response, 400, "The chunk request is not valid.");
    auto field = [&](const char* name) {
      auto found = fields.find(name);
      return found == fields.end() ? std::string() : found->second;
    };
    if (!authorised(request, field("native_key")))
      return answer_error(response, 401, "The desktop upload session is not valid.");
    std::string upload_id = field("upload_id");
    auto index = parse_u64(field("chunk_index"));
    auto total = parse_u64(field("total_chunks"));
    auto size = parse_u64(field("total_size"));
    std::string filename = field("filename");
    std::string folder_name = field("folder");
    if (!valid_upload_id(upload_id) || !index || !total || !size || *total == 0 || *index >= *total ||
        filename.empty() || !folder_name.starts_with('/') || !incoming)
      return answer_error(response, 400, "The chunk request is not valid.");

    fs::path folder = uploads_ / upload_id;
    std::error_code error;
    fs::create_directories(folder, error);
    if (fs::exists(folder / "complete.json"))
      return answer_error(response, 409, "This upload is already complete.");
    if (!incoming->keep_as(folder / ("chunk-" + std::to_string(*index))))
      return answer_error(response, 500, "The chunk could not be stored.");

    std::lock_guard lock(assembly_);
    if (auto done = read_json_file(folder / "complete.json"))
      return answer_json(response, Json{{"status", "complete"}, {"file_id", (*done)["file_id"]}});
    auto received = received_chunks(folder);
    if (received.size() < *total || *received.rbegin() >= *total) {
      return answer_json(response, Json{{"status", "partial"}, {"received", received.size()}});
    }
    return assemble(response, folder, upload_id, *total, *size, filename, folder_name);
  }

 private:
  void assemble(httplib::Response& response, const fs::path& folder, const std::string& upload_id,
                std::uint64_t total, std::uint64_t size, const std::string& filename, const std::string& folder_name) {
    auto file_id = random_hex(12);
    if (!file_id) return answer_error(response, 500, "No file id could be drawn.");
    std::string id = "file_" + *file_id;
    std::error_code error;
    fs::create_directories(files_, error);
    fs::path target = files_ / id;
    fs::path temporary = target;
    temporary += ".tmp";
    // Chunks are appended inside the kernel (copy_file_range), never through this process.
    std::uint64_t written = 0;
    {
      int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = out >= 0;
      for (std::uint64_t i = 0; i < total && ok; ++i) {
        int in = ::open((folder / ("chunk-" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC);
        ok = in >= 0;
        while (ok) {
          ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            ok = n == 0;
            break;
          }
          written += static_cast<std::uint64_t>(n);
        }
        if (in >= 0) ::close(in);
      }
      if (out >= 0 && ::close(out) != 0) ok = false;
      if (!ok) return answer_error(response, 500, "The file could not be assembled.");
    }
    if (written != size) {
      // The chunks do not add up to the announced size: start this upload over.
      fs::remove(temporary, error);
      for (std::uint64_t i = 0; i < total; ++i) fs::remove(folder / ("chunk-" + std::to_string(i)), error);
      return answer_error(response, 400, "The uploaded chunks do not match the file size.");
    }
    fs::rename(temporary, target, error);
    Json meta{{"file_id", id}, {"upload_id", upload_id}, {"name", filename}, {"folder", folder_name}, {"size", size}};
    write_file_atomically(files_ / (id + ".json"), to_json_text(meta));
    write_file_atomically(folder / "complete.json", to_json_text(Json{{"file_id", id}, {"total_chunks", total}}));
    for (std::uint64_t i = 0; i < total; ++i) fs::remove(folder / ("chunk-" + std::to_string(i)), error);
    answer_json(response, Json{{"status", "complete"}, {"file_id", id}, {"file", meta}});
  }

  const fs::path uploads_;
  const fs::path files_;
  std::mutex assembly_;  // one status read or assembly at a time, so a file is built once
};

}  // namespace

void register_upload_routes(Service& service) {
  auto store = std::make_shared<UploadStore>(service.data_folder());
  service.api("POST", "upload_status", [store](const httplib::Request& request, httplib::Response& response) {
    store->status(request, response);
  });
  service.streaming_api("upload_chunk", [store](const httplib::Request& request, httplib::Response& response,
                                                 const httplib::ContentReader& read) {
    store->chunk(request, response, read);
  });
}

}  // namespace lumora::devservice
