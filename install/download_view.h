#pragma once
// The first-launch installation behind the download overlay: its state (`message`, `count`,
// `ram`) and its flow, without the look. The flow runs on a worker thread of its own: memory gate,
// then per archive part a download into the archive folder, the unpacking, the move of the part's
// entries into the model folder and a pause; at the end the marker test. Every change of
// `message` and the marker test happen on the main actor, in the order the flow made them; the
// flow waits for the progress text and the marker test there before it goes on.
//
// The marker "betas.bin" is held back in its part's folder and moved into the model folder last,
// just before the marker test, so that only a run that installed every part leaves a model that
// counts as installed; a failed or stopped run leaves no marker and the next launch starts again.
// A part's entries must all lie in its own folder Part_<n>, so none reaches the model folder but
// by that move. With the marker present at the start there is nothing to do: the flow goes
// straight to the marker test and changes nothing.
//
// A failed part leaves nothing of itself in the archive folder (its download, archive, tar and
// folder are removed), and a run begins by removing what a killed one left there.
//
// Construct, use and destroy it on the main actor. Destroying it (or stop()) ends a running flow:
// the transfer is aborted, the pause cut short, the worker joined; no marker is moved after that.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/part_download.h"
#include "platform/folders.h"
#include "platform/main_actor.h"

namespace tavik::install {

inline constexpr const char* kDownloadingMessage = "Model is downloading, please wait warmly...";
inline constexpr const char* kNotEnoughMemory =
    "Not enough RAM to proceed! Tavik requires 6GB or higher";

// The archive sets, in download order: from 8 GiB, and for 6 or 7 GiB.
inline const std::vector<std::string> kMajorSet = {"Major_Part_0.tzst", "Major_Part_1.tzst",
                                                   "Major_Part_2.tzst", "Major_Part_3.tzst",
                                                   "Major_Part_4.tzst"};
inline const std::vector<std::string> kMinorSet = {"Minor_Part_0.tzst", "Minor_Part_1.tzst",
                                                   "Minor_Part_2.tzst"};

// The set for `ram` whole GiB; none below 6.
const std::vector<std::string>* archiveSet(uint64_t ram);

// "[<count + 1>/<parts>] Model is downloading, please wait warmly..."
std::string progressMessage(int64_t count, size_t parts);

class DownloadView {
 public:
  struct Options {
    // documents is the archive folder; weights the model folder (empty: their defaults).
    platform::Folders folders;
    // Where the parts are (empty: $TAVIK_MODEL_URL, else the compiled address).
    std::string baseAddress;
    // After every part, the last one too; a blocking sleep of the flow's thread.
    std::chrono::milliseconds pause{5000};
    TransferLimits limits;
    platform::MainActor* mainActor = nullptr;  // nullptr: the shared one

    // All three are called on the main actor. onMessage after every change of `message`;
    // onModelChecked with the marker test's result at the end of a completed run; onEnded once,
    // after the flow's last step, whatever its outcome.
    std::function<void(const std::string&)> onMessage;
    std::function<void(bool)> onModelChecked;
    std::function<void()> onEnded;
  };

  DownloadView(std::string message, int64_t count, uint64_t ram, Options options);
  DownloadView(const DownloadView&) = delete;
  DownloadView& operator=(const DownloadView&) = delete;
  ~DownloadView();

  // Main actor: starts the flow on the worker thread, the first time only.
  void downloadTaskAction();
  // The flow itself, on the calling thread (the worker). Ends with a message, never throws.
  void download();
  // Main actor: `message` becomes the progress text of part count + 1 of urls.size().
  void updateProgressMessage(const std::vector<std::string>& urls);
  // Main actor: hands the marker test's result to onModelChecked.
  void checkModelExists();

  // Main actor.
  const std::string& message() const { return message_; }
  bool hasEnded() const { return ended_; }

  int64_t count() const { return count_.load(); }
  uint64_t ram() const { return ram_; }
  // Bytes of the transfer running now (or last), for progress shown outside the overlay.
  const TransferProgress& transfer() const { return transfer_; }

  // Any thread but the worker: ends the flow and joins the worker.
  void stop();

 private:
  void install();
  void installPart(const std::string& url, std::optional<std::filesystem::path>& heldMarker);
  void removeLeftovers();
  void pauseAfterPart();
  void setMessage(std::string text);
  void show(std::string text);
  // Posts a job that runs only while the view still exists.
  void onMainActor(std::function<void()> job);
  // Runs job on the main actor and waits until it has run, or until the flow is stopped.
  void awaitMainActor(std::function<void()> job);

  std::string message_;
  uint64_t ram_;
  std::atomic<int64_t> count_;
  Options options_;
  std::filesystem::path archiveFolder_, weightsFolder_;
  platform::MainActor& mainActor_;
  bool ended_ = false;
  // Main actor; false once the view is destroyed, for jobs still in the queue.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TransferProgress transfer_;

  // Guards the waits of the worker: the pause and awaitMainActor.
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace tavik::install
