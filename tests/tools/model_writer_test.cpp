/*
 * Drives writeModelFolder over small inventories of WeightFile entries and checks the written
 * folder: identical bytes for any thread count, a new seed changing only the random files, a
 * failed write leaving no marker, and the marker created only after every weight and the merges
 * copy. FolderEvents uses Linux inotify to record, in kernel order, each file's creation and its
 * close after writing, so the ordering can be checked after the writer returns. Each test has its
 * own ScratchFolder, and SetUp writes a tiny merges file there for every write to copy.
 */
#include "tools/model-folder/model_writer.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace tavik::modelfolder {
namespace {

namespace fs = std::filesystem;
using engine::DataType;

// Reads a whole file as bytes; a missing file gives an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the kernel saw happen in one folder, in order: "create NAME" and "written NAME" (closed
// after writing).
class FolderEvents {
 public:
  // Non-blocking, so read() returns once the queued events are drained instead of waiting for
  // more; events from before the watch was added are never seen.
  explicit FolderEvents(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE) < 0)
      throw std::runtime_error("cannot watch " + folder.string());
  }
  ~FolderEvents() { ::close(fd_); }
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;

  std::vector<std::string> read() {
    std::vector<std::string> events;
    // Aligned so each record can be read as an inotify_event; every record is followed by its name
    // of event->len bytes, padded so the next record starts aligned.
    alignas(inotify_event) char buffer[64 * 1024];
    // Stops when read returns -1 (EAGAIN once the queue is empty) or 0.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Dropped events would make the ordering check meaningless, so an overflow fails the test.
        if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("inotify queue overflow");
        // Only IN_CREATE and IN_CLOSE_WRITE are watched, so any event without IN_CREATE is a close
        // after writing.
        events.push_back(std::string(event->mask & IN_CREATE ? "create " : "written ") + event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }

 private:
  int fd_;
};

class ModelWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    merges_ = root_ / "merges.txt";
    // The copy in each written folder is compared with this source byte for byte.
    std::ofstream(merges_) << "#version: 0.2\na b\n";
  }

  // A few files of each sort, one of them larger than a write chunk.
  static std::vector<WeightFile> smallInventory() {
    // The first entry is 512*512*3*3 float16 elements, 4,718,592 bytes.
    return {
        {"first_stage_model.decoder.up.3.block.0.conv1.weight", "first_stage_model.decoder.up.3.block.0.conv1.weight.bin",
         {512, 512, 3, 3}, DataType::Float16, "decoder"},
        {"first_stage_model.decoder.conv_in.bias", "first_stage_model.decoder.conv_in.bias.bin", {1, 1, 1, 512},
         DataType::Float16, "decoder"},
        {"temb_coefficients", "temb_coefficients_fp32.bin", {160}, DataType::Float32, "time embedding"},
        {"causal_mask", "causal_mask.bin", {1, 1, 77, 77}, DataType::Float16, "text encoder"},
    };
  }

  const testsupport::ScratchFolder scratch_{"model-writer-test"};
  const fs::path root_ = scratch_.root();
  fs::path merges_;
};

TEST_F(ModelWriterTest, ThreadCountDoesNotChangeABit) {
  const auto files = smallInventory();
  const fs::path one = root_ / "one", four = root_ / "four";
  // The options vary across tests as output folder, seed, merges source and thread count.
  const WriteSummary summary = writeModelFolder(files, {one, 42, merges_, 1});
  writeModelFolder(files, {four, 42, merges_, 4});
  EXPECT_EQ(summary.files, files.size());
  int64_t bytes = 0;
  for (const WeightFile& f : files) {
    SCOPED_TRACE(f.fileName);
    // Each file must be exactly byteCount() long, with no header or padding.
    ASSERT_EQ(int64_t(fs::file_size(one / f.fileName)), f.byteCount());
    EXPECT_EQ(contents(one / f.fileName), contents(four / f.fileName));
    bytes += f.byteCount();
  }
  EXPECT_EQ(summary.bytes, bytes);
  EXPECT_EQ(contents(one / kMergesName), contents(merges_));
  ASSERT_TRUE(fs::exists(one / kMarkerName));
  // The marker is empty; only its existence marks the folder as complete.
  EXPECT_EQ(fs::file_size(one / kMarkerName), 0u);

  // Another seed changes the random files, not the fixed tables.
  const fs::path other = root_ / "other";
  writeModelFolder(files, {other, 43, merges_, 2});
  EXPECT_NE(contents(one / files[0].fileName), contents(other / files[0].fileName));
  // causal_mask is a fixed table, so seeds 42 and 43 give the same bytes.
  EXPECT_EQ(contents(one / "causal_mask.bin"), contents(other / "causal_mask.bin"));
}

TEST_F(ModelWriterTest, TheMarkerAppearsOnlyAfterEveryOtherFileIsWritten) {
  auto files = smallInventory();
  // Enough files that four threads are still writing when the first ones finish.
  for (int i = 0; i < 24; ++i)
    files.push_back({"extra." + std::to_string(i) + ".bias", "extra." + std::to_string(i) + ".bias.bin",
                     {1, 1, 1, 320}, DataType::Float16, "unet"});
  const fs::path folder = root_ / "model";
  fs::create_directories(folder);
  // Watching starts after the folder exists and before any writing, so every create and close in
  // it is recorded.
  FolderEvents watch(folder);
  writeModelFolder(files, {folder, 7, merges_, 4});
  const std::vector<std::string> events = watch.read();

  // Only the first creation of the marker counts; each other file's written event must come before
  // it.
  const auto created = std::find(events.begin(), events.end(), std::string("create ") + kMarkerName);
  ASSERT_NE(created, events.end());
  std::vector<std::string> expected;
  for (const WeightFile& f : files) expected.push_back("written " + f.fileName);
  expected.push_back(std::string("written ") + kMergesName);
  for (const std::string& event : expected) {
    SCOPED_TRACE(event);
    const auto at = std::find(events.begin(), events.end(), event);
    EXPECT_NE(at, events.end()) << "never written";
    // Compares positions in the event list: the write must precede the marker's creation.
    EXPECT_LT(at, created) << "written after the marker appeared";
  }
}

TEST_F(ModelWriterTest, AFailedRewriteLeavesNoMarker) {
  const fs::path folder = root_ / "model";
  writeModelFolder(smallInventory(), {folder, 1, merges_, 2});
  ASSERT_TRUE(fs::exists(folder / kMarkerName));

  // The merges file is gone: the weights are rewritten, but the folder must not look complete.
  EXPECT_THROW(writeModelFolder(smallInventory(), {folder, 1, root_ / "missing.txt", 2}), std::runtime_error);
  EXPECT_FALSE(fs::exists(folder / kMarkerName));

  // A file that cannot be placed stops the write before any weight is written.
  auto bad = smallInventory();
  // A key the writer cannot place; the whole inventory is checked before anything is written, so
  // even bad[0] must not appear.
  bad.push_back({"model.diffusion_model.mystery", "model.diffusion_model.mystery.bin", {3}, DataType::Float16, "unet"});
  const fs::path fresh = root_ / "fresh";
  EXPECT_THROW(writeModelFolder(bad, {fresh, 1, merges_, 2}), std::runtime_error);
  EXPECT_FALSE(fs::exists(fresh / bad[0].fileName));
  EXPECT_FALSE(fs::exists(fresh / kMarkerName));

  // A folder that cannot be made.
  std::ofstream(root_ / "plain-file") << "x";
  // The folder cannot be created because plain-file is a regular file.
  EXPECT_THROW(writeModelFolder(smallInventory(), {root_ / "plain-file" / "model", 1, merges_, 2}),
               std::runtime_error);
}

}  // namespace
}  // namespace tavik::modelfolder
