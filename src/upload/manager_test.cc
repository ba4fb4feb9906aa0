// Upload bookkeeping that needs no service: argument checks, the dropped-file registries,
// resume and cancel rules, and the counters. Tasks started here fail fast against an
// address where nothing listens; only the bookkeeping is looked at.
#include "upload/manager.h"

#include "config/limits.h"
#include "core/encoding.h"

#include <gtest/gtest.h>

#include "upload/testing/upload_test_support.h"

namespace lumora::upload {
namespace {

using namespace std::chrono_literals;
using testing::write_test_file;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct FakeScope : host::FileScope {
  void allow(const std::filesystem::path& path) override { allowed.push_back(path); }
  bool is_allowed(const std::filesystem::path& path) const override {
    return std::find(allowed.begin(), allowed.end(), path) != allowed.end();
  }
  std::vector<std::filesystem::path> allowed;
};

struct FakeDialog : host::FileDialog {
  std::vector<std::filesystem::path> pick_files(std::string_view title) override {
    titles.emplace_back(title);
    return picked;
  }
  std::vector<std::filesystem::path> picked;
  std::vector<std::string> titles;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ClientSettings settings;
    engine_ = *net::HttpEngine::start(settings);
    UploadManagerOptions options;
    options.protocol.origin = "https://localhost:1";
    options.protocol.backoff_unit = 1ms;
    options.now = [this] { return now_; };
    storage_ = std::make_shared<testing::MemoryStorage>();
    manager_ = UploadManager::create(storage_, engine_, events_, pools_.executors(), options);
    for (int i = 0; i < 3; ++i) files_.push_back(write_test_file(scratch_.path() / ("f" + std::to_string(i)), 5));
  }
  void TearDown() override {
    manager_->cancel_all_uploads();
    for (int i = 0; i < 1000 && manager_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  }

  std::vector<std::string> texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.string());
    return out;
  }
  std::expected<std::vector<std::string>, UploadError> drop_upload(const std::vector<std::filesystem::path>& paths,
                                                                std::optional<std::string> drop_id) {
    return manager_->upload_dropped_paths(texts(paths), drop_id, "/", kKey, "ns", &scope_);
  }

  testing::TestPools pools_;
  MonotonicClock::time_point now_ = MonotonicClock::now();
  testing::ScratchFolder scratch_;
  std::vector<std::filesystem::path> files_;
  testing::RecordingEmitter events_;
  FakeScope scope_;
  std::shared_ptr<testing::MemoryStorage> storage_;
  std::shared_ptr<net::HttpEngine> engine_;
  std::shared_ptr<UploadManager> manager_;
};

TEST(UploadArguments, FolderKeyAndNamespaceRules) {
  struct Case {
    std::string folder, key, ns;
    bool ok;
  };
  const std::string key(kKey);
  const Case cases[] = {
      {"/", key, "ns", true},
      {"/Photos/2024", key, " ns ", true},
      {"/" + std::string(1023, 'a'), key, "ns", true},
      {"/" + std::string(1024, 'a'), key, "ns", false},
      {"Photos", key, "ns", false},
      {"/a/../b", key, "ns", false},
      {"/a\\b", key, "ns", false},
      {std::string("/a\0b", 4), key, "ns", false},
      {"/", key, "   ", false},
      {"/", key, "\u00A0", false},         // no-break space: blank to the cache as well
      {"/", key, "\u3000\u2028", false},  // ideographic space, line separator
      {"/", key, "\u200B", true},          // zero-width space is not white space
      {"/", key, std::string(256, 'n'), false},
      {"/", key, std::string(255, 'n'), true},
      {"/", "0123456789ABCDEF0123456789abcdef", "ns", false},
      {"/", key + "0", "ns", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_upload_arguments(c.folder, c.key, c.ns).has_value(), c.ok) << c.folder << " " << c.key << " " << c.ns;
}

TEST_F(ManagerTest, ADropIdIsUsableOnceForTheSamePathsInTheSameOrder) {
  auto drop = manager_->drops().register_drop(texts({files_[0], files_[1], files_[0]}));
  ASSERT_TRUE(drop);
  EXPECT_TRUE(is_lower_hex(drop->drop_id, 32));
  EXPECT_EQ(drop->paths.size(), 2u);  // the repeated file once

  auto upper = drop->drop_id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::vector<std::filesystem::path> paths;
    std::string drop_id;
    UploadErrorKind kind;
  };
  const Case refused[] = {
      {{files_[0], files_[1]}, upper, UploadErrorKind::Unavailable},
      {{files_[1], files_[0]}, drop->drop_id, UploadErrorKind::Unavailable},
      {{files_[0]}, drop->drop_id, UploadErrorKind::Unavailable},
      {{files_[0], files_[1]}, std::string(32, 'a'), UploadErrorKind::DropNotRecognised},
  };
  for (const auto& c : refused) EXPECT_EQ(drop_upload(c.paths, c.drop_id).error().kind, c.kind) << c.drop_id;

  auto ids = drop_upload({files_[0], files_[1]}, drop->drop_id);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(drop_upload({files_[0], files_[1]}, drop->drop_id).error().kind, UploadErrorKind::DropNotRecognised);
  // Used paths stay vouched for: the same files again without a drop id.
  EXPECT_TRUE(drop_upload({files_[0], files_[1]}, std::nullopt));
}

TEST_F(ManagerTest, DropsExpireAfter120Seconds) {
  auto first = manager_->drops().register_drop(texts({files_[0]}));
  auto second = manager_->drops().register_drop(texts({files_[1]}));
  now_ += 120s;
  EXPECT_TRUE(drop_upload({files_[0]}, first->drop_id));  // exactly 120 s old: still valid
  now_ += 1s;
  EXPECT_EQ(drop_upload({files_[1]}, second->drop_id).error().kind, UploadErrorKind::DropNotRecognised);
}

TEST_F(ManagerTest, WithoutDropIdPathsNeedARecentDragOrTheScope) {
  EXPECT_EQ(drop_upload({files_[2]}, std::nullopt).error().kind, UploadErrorKind::ScopeDenied);
  scope_.allow(std::filesystem::canonical(files_[2]));
  EXPECT_TRUE(drop_upload({files_[2]}, std::nullopt));

  // A drop containing a folder is not registered, but its files are vouched for.
  manager_->drops().authorize(texts({files_[0], scratch_.path()}));
  EXPECT_FALSE(manager_->drops().register_drop(texts({files_[0], scratch_.path()})));
  EXPECT_TRUE(drop_upload({files_[0]}, ""));
  now_ += 121s;
  EXPECT_EQ(drop_upload({files_[0]}, std::nullopt).error().kind, UploadErrorKind::ScopeDenied);
}

TEST_F(ManagerTest, DropsOfMoreThan512PathsAreRefused) {
  std::vector<std::string> many(513, files_[0].string());
  EXPECT_FALSE(manager_->drops().register_drop(many));
  EXPECT_EQ(manager_->upload_dropped_paths(many, std::nullopt, "/", kKey, "ns", &scope_).error().kind,
            UploadErrorKind::Unavailable);
  many.resize(512);
  EXPECT_TRUE(manager_->drops().register_drop(many));
  EXPECT_EQ(manager_->upload_dropped_paths({"/no/such/file"}, std::nullopt, "/", kKey, "ns", &scope_).error().kind,
            UploadErrorKind::Unavailable);
}

TEST_F(ManagerTest, DialogSelectionIsQueuedAndCancelledDialogStartsNothing) {
  FakeDialog dialog;
  EXPECT_TRUE(manager_->select_and_upload("/", kKey, "ns", dialog, &scope_)->empty());
  EXPECT_EQ(dialog.titles, std::vector<std::string>{"Select files to upload"});
  dialog.picked = {files_[0], files_[0]};
  auto ids = manager_->select_and_upload("/", kKey, "ns", dialog, &scope_);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);  // the same file twice: two items
  EXPECT_NE((*ids)[0], (*ids)[1]);
  auto items = *manager_->queue().load("ns");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(items[0].upload_id, items[1].upload_id);
  EXPECT_TRUE(items[0].upload_id.starts_with("nat_"));
  dialog.picked = {"relative/path"};
  EXPECT_EQ(manager_->select_and_upload("/", kKey, "ns", dialog, &scope_).error().kind, UploadErrorKind::InvalidRequest);
  EXPECT_EQ(manager_->select_and_upload("/", "bad", "ns", dialog, &scope_).error().kind, UploadErrorKind::InvalidRequest);
  // Arguments are refused before the user is asked for anything.
  const auto shown = dialog.titles.size();
  EXPECT_EQ(manager_->select_and_upload("/", kKey, "\u00A0", dialog, &scope_).error().kind,
            UploadErrorKind::InvalidRequest);
  EXPECT_EQ(dialog.titles.size(), shown);
}

TEST_F(ManagerTest, ResumeTakesOnlyTheFirst512Ids) {
  for (const char* id : {"queue_first", "queue_512th", "queue_513th"})
    ASSERT_TRUE(manager_->queue().upsert("bulk", testing::sample_item(id)));
  std::vector<std::string> wanted(600, "queue_absent");
  wanted[0] = "queue_first";
  wanted[511] = "queue_512th";
  wanted[512] = "queue_513th";
  auto started = manager_->resume_uploads(kKey, "bulk", wanted);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (std::vector<std::string>{"queue_first", "queue_512th"}));
  EXPECT_EQ(manager_->resume_uploads("ABC", "bulk", std::nullopt).error().kind, UploadErrorKind::InvalidRequest);
}

TEST_F(ManagerTest, CancelUploadFindsQueueIdsOnly) {
  auto item = testing::sample_item("queue_idle");
  ASSERT_TRUE(manager_->queue().upsert("ns", item));
  EXPECT_EQ(*manager_->cancel_upload(item.upload_id, std::string("ns")), false);
  EXPECT_EQ(*manager_->cancel_upload("queue_unknown", std::nullopt), false);
  EXPECT_EQ(*manager_->cancel_upload("queue_idle", std::string("  ")), false);
  EXPECT_EQ(*manager_->cancel_upload("queue_idle", std::string("ns")), true);
  EXPECT_TRUE(manager_->queue().load("ns")->empty());
}

// A namespace is held in memory from its first use to the end of the run, so the names a
// page can make Lumora hold are bounded in length and in number; names already held keep
// working once the bound is reached.
TEST_F(ManagerTest, QueueNamespacesAreBoundedInLength) {
  struct Case {
    std::string ns;
    bool ok;
  };
  const Case lengths[] = {{std::string(255, 'n'), true}, {std::string(256, 'n'), false}, {std::string(1 << 20, 'n'), false}};
  for (const auto& c : lengths)
    EXPECT_EQ(manager_->cancel_upload("queue_absent", c.ns).has_value(), c.ok) << c.ns.size() << " bytes";
  auto long_name = manager_->cancel_upload("queue_absent", std::string(256, 'n'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind, UploadErrorKind::InvalidRequest);
}

TEST_F(ManagerTest, QueueNamespacesHeldStopAtTheirBound) {
  for (std::size_t i = 0; i < limits::kUploadQueueNamespaces; ++i)
    ASSERT_TRUE(manager_->cancel_upload("queue_absent", "ns-" + std::to_string(i))) << "namespace " << i;
  const auto reads = storage_->reads;
  const std::string past = "ns-" + std::to_string(limits::kUploadQueueNamespaces);
  auto refused = manager_->cancel_upload("queue_absent", past);
  ASSERT_FALSE(refused) << "one namespace past the bound";
  EXPECT_EQ(refused.error().kind, UploadErrorKind::InvalidRequest);
  EXPECT_FALSE(manager_->resume_uploads(kKey, past, std::nullopt));
  EXPECT_FALSE(manager_->enqueue_files({files_[0]}, "/", kKey, past));
  EXPECT_EQ(storage_->reads, reads) << "a refused namespace is not even read";
  EXPECT_EQ(manager_->running_tasks(), 0u);

  EXPECT_TRUE(manager_->cancel_upload("queue_absent", "ns-1")) << "a namespace already held";
  EXPECT_TRUE(manager_->enqueue_files({files_[0]}, "/", kKey, "ns-1"));
}

// The page may queue a file it can read over and over; the items of one file, over all
// namespaces, stop at a bound, other files still queue, and a finished item frees its place.
TEST_F(ManagerTest, OneFileIsQueuedUpToItsBound) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < limits::kUploadItemsPerFile; ++i) {
    auto queued = manager_->enqueue_files({files_[0]}, "/", kKey, i % 2 ? "ns" : "other");
    ASSERT_TRUE(queued) << "item " << i + 1 << " of the file";
    ids.push_back(queued->front());
  }
  auto past = manager_->enqueue_files({files_[0]}, "/", kKey, "third");
  ASSERT_FALSE(past) << "one item past the bound";
  EXPECT_EQ(past.error().kind, UploadErrorKind::InvalidRequest);
  // The same file under another name is the same file.
  std::filesystem::create_symlink(files_[0], scratch_.path() / "link");
  EXPECT_FALSE(manager_->enqueue_files({scratch_.path() / "link"}, "/", kKey, "ns"));
  EXPECT_TRUE(manager_->queue().load("third")->empty());
  EXPECT_TRUE(manager_->enqueue_files({files_[1]}, "/", kKey, "ns")) << "another file";

  for (const auto& id : ids) ASSERT_TRUE(events_.wait_for_end(id)) << id;
  ASSERT_TRUE(*manager_->cancel_upload(ids.front(), std::string("other")));
  EXPECT_TRUE(manager_->enqueue_files({files_[0]}, "/", kKey, "third")) << "a removed item frees its place";
}

// A task whose step a full task pool refuses would never run again and would count as
// running for ever, so closing and cancel-and-exit would wait on it: it ends at once with
// a failure the page can resume instead.
TEST(UploadTaskPool, AStepAFullPoolRefusesEndsTheUploadAsFailed) {
  ThreadPool tasks(1, 0);  // takes no job at all
  ThreadPool blocking(1);
  testing::ScratchFolder scratch;
  testing::RecordingEmitter events;
  auto storage = std::make_shared<testing::MemoryStorage>();
  UploadManagerOptions options;
  options.protocol.origin = "https://localhost:1";
  auto manager = UploadManager::create(storage, *net::HttpEngine::start({}), events, {tasks, blocking}, options);

  auto ids = manager->enqueue_files({write_test_file(scratch.path() / "f", 5)}, "/", kKey, "ns");
  ASSERT_TRUE(ids);
  auto ended = events.wait_for_end(ids->front());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->name, "desktop://upload-failed");
  EXPECT_EQ(ended->payload["code"], "upload_failed");
  EXPECT_EQ(manager->running_tasks(), 0u);
  auto items = manager->queue().load("ns");
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().state, QueueItemState::Failed);
  struct ExitRecorder : host::AppControl {
    void exit(int code) override { codes.push_back(code); }
    std::vector<int> codes;
  } app;
  EXPECT_TRUE(manager->cancel_uploads_and_exit(app));
  EXPECT_EQ(app.codes, std::vector<int>{0});
}

TEST_F(ManagerTest, CountsCombineTasksAndThePagesUploads) {
  manager_->set_web_upload_count(5000);
  EXPECT_EQ(manager_->combined_upload_count(), 1000u);
  manager_->set_web_upload_count(3);
  EXPECT_EQ(manager_->combined_upload_count(), 3u);
  EXPECT_EQ(manager_->cancel_all_uploads(), 0u);
  EXPECT_EQ(manager_->combined_upload_count(), 0u);
}

TEST_F(ManagerTest, QueueFailuresAndUndeliverableEventsAreReported) {
  storage_->fail_writes = true;
  EXPECT_EQ(manager_->enqueue_files({files_[0]}, "/", kKey, "ns").error().kind, UploadErrorKind::Cache);
  storage_->fail_writes = false;
  events_.refuse = true;
  EXPECT_EQ(manager_->enqueue_files({files_[0]}, "/", kKey, "ns").error().kind, UploadErrorKind::Unavailable);
  EXPECT_EQ(manager_->running_tasks(), 0u);  // the item stays queued without a task
  EXPECT_EQ(manager_->queue().load("ns")->size(), 1u);
}

// The desktop's side as the tasks reach it: what was shown, in order.
class RecordingShell : public host::DesktopShell {
 public:
  bool window_focused() override { return focused.load(); }
  void notify(const host::DesktopNotice& notice) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
  }
  void show_launcher_progress(const std::optional<host::LauncherProgress>& progress) override {
    std::lock_guard lock(mutex_);
    launcher_.push_back(progress);
    if (!progress) ++clears_;
  }
  std::vector<host::DesktopNotice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::optional<host::LauncherProgress>> launcher() {
    std::lock_guard lock(mutex_);
    return launcher_;
  }
  bool wait_for_clears(int count) {
    for (int i = 0; i < 12000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (clears_ >= count) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::atomic<bool> focused{false};

 private:
  std::mutex mutex_;
  std::vector<host::DesktopNotice> notices_;
  std::vector<std::optional<host::LauncherProgress>> launcher_;
  int clears_ = 0;
};

// How many files end together is the report's business (desktop_report_test.cc); here one
// file at a time shows what reaches the desktop from real tasks.
TEST_F(ManagerTest, ATaskThatFailsOutOfSightIsNotifiedAndTheLauncherClearsAfterIt) {
  RecordingShell shell;
  UploadManagerOptions options;
  options.protocol.origin = "https://localhost:1";  // nothing listens: every task fails
  options.protocol.backoff_unit = 1ms;
  options.desktop = &shell;
  options.desktop_timing.launcher_interval = 0ms;
  auto manager = UploadManager::create(storage_, engine_, events_, pools_.executors(), options);

  auto ids = manager->enqueue_files({files_[0]}, "/", kKey, "ns");
  ASSERT_TRUE(ids);
  // The notice goes out before the clear, in the same step.
  ASSERT_TRUE(shell.wait_for_clears(1));
  auto notices = shell.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "f0 could not be uploaded");
  EXPECT_EQ(notices[0].body, "Upload paused because the connection was lost. You can resume it.");
  EXPECT_TRUE(notices[0].problem);
  auto launcher = shell.launcher();
  ASSERT_EQ(launcher.size(), 2u);
  ASSERT_TRUE(launcher[0]);
  EXPECT_EQ(launcher[0]->count, 1u);
  EXPECT_EQ(launcher[0]->fraction, 0.0);
  EXPECT_FALSE(launcher[1]);

  // Ended while the person looked at the window: the launcher clears again, no notice.
  shell.focused = true;
  ids = manager->enqueue_files({files_[1]}, "/", kKey, "ns");
  ASSERT_TRUE(ids);
  ASSERT_TRUE(shell.wait_for_clears(2));
  EXPECT_EQ(shell.notices().size(), 1u);

  // Nothing in any of it names more than the file: no folder, no native key.
  for (const auto& notice : shell.notices())
    for (const auto& text : {notice.title, notice.body}) {
      EXPECT_EQ(text.find(scratch_.path().string()), std::string::npos) << text;
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
  manager->cancel_all_uploads();
  for (int i = 0; i < 1000 && manager.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace lumora::upload
