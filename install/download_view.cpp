#include "install/download_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "install/error_description.h"
#include "install/file_functions.h"
#include "install/model_address.h"
#include "install/model_folder.h"
#include "install/unpack_archive.h"

namespace tavik::install {

namespace {

// Whatever the path names, a dangling link too.
bool isPresent(const std::filesystem::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::string partName(int64_t count) { return "Part_" + std::to_string(count); }

// Whatever the path names (a folder with its contents, a link but not its target), if anything.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "Part_<n>", "Part_<n>.tzst", "Part_<n>.tar".
bool isPartLeftoverName(std::string_view name) {
  if (name.rfind("Part_", 0) != 0) return false;
  name.remove_prefix(5);
  for (std::string_view suffix : {".tzst", ".tar"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      return isDecimal(name.substr(0, name.size() - suffix.size()));
    }
  }
  return isDecimal(name);
}

}  // namespace

const std::vector<std::string>* archiveSet(uint64_t ram) {
  if (ram <= 5) return nullptr;
  return ram >= 8 ? &kMajorSet : &kMinorSet;
}

std::string progressMessage(int64_t count, size_t parts) {
  return "[" + std::to_string(count + 1) + "/" + std::to_string(parts) + "] " + kDownloadingMessage;
}

DownloadView::DownloadView(std::string message, int64_t count, uint64_t ram, Options options)
    : message_(std::move(message)),
      ram_(ram),
      count_(count),
      options_(std::move(options)),
      archiveFolder_(options_.folders.documentsOrDefault()),
      weightsFolder_(options_.folders.weightsOrDefault()),
      mainActor_(options_.mainActor != nullptr ? *options_.mainActor : platform::MainActor::shared()) {}

DownloadView::~DownloadView() {
  stop();
  *alive_ = false;
}

void DownloadView::downloadTaskAction() {
  if (worker_.joinable() || stopping_.load()) return;
  worker_ = std::thread([this] { download(); });
}

void DownloadView::setMessage(std::string text) {
  message_ = std::move(text);
  if (options_.onMessage) options_.onMessage(message_);
}

void DownloadView::updateProgressMessage(const std::vector<std::string>& urls) {
  setMessage(progressMessage(count_.load(), urls.size()));
}

void DownloadView::checkModelExists() {
  bool present = isModelInstalled(weightsFolder_);
  if (options_.onModelChecked) options_.onModelChecked(present);
}

void DownloadView::stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DownloadView::onMainActor(std::function<void()> job) {
  mainActor_.post([alive = alive_, job = std::move(job)] {
    if (*alive) job();
  });
}

void DownloadView::awaitMainActor(std::function<void()> job) {
  auto ran = std::make_shared<bool>(false);
  onMainActor([this, ran, job = std::move(job)] {
    job();
    {
      std::lock_guard lock(stopMutex_);
      *ran = true;
    }
    stopped_.notify_all();
  });
  std::unique_lock lock(stopMutex_);
  stopped_.wait(lock, [&] { return *ran || stopping_.load(); });
}

void DownloadView::show(std::string text) {
  onMainActor([this, text = std::move(text)] { setMessage(text); });
}

void DownloadView::download() {
  try {
    install();
  } catch (const TransferStopped&) {
    // Closing: nobody reads the overlay any more.
  } catch (const std::exception& e) {
    show(errorDescription(e));
  } catch (...) {
    show("unknown error");
  }
  onMainActor([this] {
    ended_ = true;
    if (options_.onEnded) options_.onEnded();
  });
}

void DownloadView::install() {
  // An installed model is left alone: nothing a run could do would make it more installed, and a
  // run that failed half way would undo it.
  if (isModelInstalled(weightsFolder_)) return awaitMainActor([this] { checkModelExists(); });
  const std::vector<std::string>* set = archiveSet(ram_);
  if (set == nullptr) return show(kNotEnoughMemory);
  std::string base = options_.baseAddress.empty() ? modelBaseAddress() : options_.baseAddress;
  if (base.empty()) return show(kNoModelAddress);
  std::vector<std::string> urls = partAddresses(base, *set);
  // Refused before any folder is made; redirects are checked as they come.
  for (const std::string& url : urls) {
    if (std::optional<std::string> refusal = addressRefusal(url)) throw TransferError(*refusal);
  }

  createDirectoryIfNeeded(weightsFolder_);
  removeLeftovers();

  std::optional<std::filesystem::path> heldMarker;
  for (const std::string& url : urls) {
    if (stopping_.load()) return;
    int64_t count = count_.load();
    // A copy: after a stop the job may still run once the flow is gone.
    awaitMainActor([this, urls] { updateProgressMessage(urls); });
    installPart(url, heldMarker);
    count_ = count + 1;
    pauseAfterPart();
  }
  if (stopping_.load()) return;
  if (heldMarker) moveItem(*heldMarker, weightsFolder_ / kModelMarker, true);
  awaitMainActor([this] { checkModelExists(); });
}

void DownloadView::removeLeftovers() {
  // What a run that was killed left in the archive folder: its temporary downloads, and the
  // archives, tars and folders of its parts (every run starts again from the first part).
  for (const auto& entry : std::filesystem::directory_iterator(archiveFolder_)) {
    std::string name = entry.path().filename().string();
    if (isTemporaryDownloadName(name) || isPartLeftoverName(name)) removeQuietly(entry.path());
  }
}

void DownloadView::installPart(const std::string& url,
                               std::optional<std::filesystem::path>& heldMarker) {
  std::string name = partName(count_.load());
  std::filesystem::path local = archiveFolder_ / (name + ".tzst");
  std::filesystem::path extracted = archiveFolder_ / name;
  try {
    std::filesystem::path temporary =
        downloadToTemporaryFile(url, archiveFolder_, options_.limits, transfer_, stopping_);
    try {
      moveItem(temporary, local, true);
    } catch (...) {
      removeQuietly(temporary);
      throw;
    }
    if (stopping_.load()) throw TransferStopped();

    // Only this run's entries go into the model folder, never what an earlier failure left.
    if (isPresent(extracted)) removeItem(extracted);
    std::filesystem::path folder =
        unpackArchive(local, archiveFolder_, {.partFolder = name, .stop = &stopping_}) / name;

    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::filesystem::path source = entry.path();
      if (source.filename() == kModelMarker) {
        heldMarker = source;
        continue;
      }
      moveItem(source, weightsFolder_ / source.filename(), true);
    }
  } catch (...) {
    // A failed part leaves nothing of itself, so a small disk is not kept full by it.
    removeQuietly(local);
    removeQuietly(archiveFolder_ / tarName(local));
    removeQuietly(extracted);
    throw;
  }
}

void DownloadView::pauseAfterPart() {
  std::unique_lock lock(stopMutex_);
  stopped_.wait_for(lock, options_.pause, [&] { return stopping_.load(); });
}

}  // namespace tavik::install
