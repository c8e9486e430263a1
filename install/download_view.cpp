#include "install/download_view.h"

#include <sys/stat.h>
#include <unistd.h>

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
  // This run replaces the files a marker from an earlier run stood for; until it completes,
  // nothing may say the model is there.
  if (isPresent(weightsFolder_ / kModelMarker)) removeItem(weightsFolder_ / kModelMarker);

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

void DownloadView::installPart(const std::string& url,
                               std::optional<std::filesystem::path>& heldMarker) {
  std::string name = partName(count_.load());
  std::filesystem::path temporary =
      downloadToTemporaryFile(url, archiveFolder_, options_.limits, transfer_, stopping_);
  std::filesystem::path local = archiveFolder_ / (name + ".tzst");
  try {
    moveItem(temporary, local, true);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  if (stopping_.load()) return;

  // Only this run's entries go into the model folder, never what an earlier failure left.
  std::filesystem::path extracted = archiveFolder_ / name;
  if (isPresent(extracted)) removeItem(extracted);
  std::filesystem::path folder = unpackArchive(local, archiveFolder_) / name;

  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::path source = entry.path();
    if (source.filename() == kModelMarker) {
      heldMarker = source;
      continue;
    }
    moveItem(source, weightsFolder_ / source.filename(), true);
  }
}

void DownloadView::pauseAfterPart() {
  std::unique_lock lock(stopMutex_);
  stopped_.wait_for(lock, options_.pause, [&] { return stopping_.load(); });
}

}  // namespace tavik::install
