/*
 * Fetches one address into a fresh, uniquely named file, driving a libcurl easy handle by hand so
 * that addressRefusal checks every redirect hop before it is requested. A Transfer is shared by
 * the write and progress callbacks: they hold the body to the part size limit, skip redirect
 * bodies, honour the stop flag and park any exception in writeFailure. fetch rethrows that
 * exception once curl_easy_perform returns. A file address bypasses libcurl and is copied with
 * read(). downloadToTemporaryFile resets the progress, creates the file and removes it on any
 * exception.
 */
#include "install/part_download.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "install/file_handle.h"
#include "install/model_address.h"
#include "platform/regular_file.h"

namespace tavik::install {
namespace {

// If the lambda throws, the flag is not marked done, so a later call tries the initialisation
// again.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransferError("libcurl could not be initialised");
    }
  });
}

constexpr const char* kTemporaryPrefix = "download-";

// Any 3xx counts here, but a response is treated as a redirect only when libcurl also reports a
// Location to follow.
bool isRedirectStatus(long status) { return status >= 300 && status < 400; }

// Everything the callbacks see of one transfer.
struct Transfer {
  CURL* curl;
  FileHandle& file;
  TransferProgress& progress;
  const std::atomic<bool>& stop;
  uint64_t largestPart;
  std::exception_ptr writeFailure;

  PartSizeError tooLarge() const {
    return PartSizeError("refused the download: it is larger than " + byteSizeText(largestPart) +
                         ", which no model part is");
  }

  // The body of a response that sends us elsewhere is not part of the download.
  bool isRedirecting() const {
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    return isRedirectStatus(status) && location != nullptr;
  }
};

// Returning anything other than size*count makes curl_easy_perform fail, and fetch then rethrows
// the exception stored in writeFailure.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer.isRedirecting()) return bytes;
  // Subtracting cannot underflow, because received only grows after this check passes. With a 4
  // GiB limit and 4 GiB - 10 bytes received, an 11-byte chunk is refused.
  if (bytes > transfer.largestPart - transfer.progress.received.load()) {
    transfer.writeFailure = std::make_exception_ptr(transfer.tooLarge());
    return 0;
  }
  try {
    transfer.file.writeAll(std::as_bytes(std::span(data, bytes)));
  } catch (...) {
    transfer.writeFailure = std::current_exception();
    return 0;  // anything but `bytes` ends the transfer with a write error
  }
  transfer.progress.received += bytes;
  return bytes;
}

// total is the announced length, 0 while unknown, so an oversized announcement is refused before
// its body arrives. A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (total > 0 && !transfer.isRedirecting()) {
    transfer.progress.total = static_cast<uint64_t>(total);
    if (static_cast<uint64_t>(total) > transfer.largestPart) {
      transfer.writeFailure = std::make_exception_ptr(transfer.tooLarge());
      return 1;
    }
  }
  // This callback also runs while no data flows, so polling stop here lets a stalled connection
  // end too.
  return transfer.stop.load() ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The handle is stored in transfer.curl so the callbacks can query the status. errorText must
// outlive every perform on the handle.
Easy makeHandle(Transfer& transfer, char* errorText, const TransferLimits& limits) {
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw TransferError("libcurl could not make a transfer");
  CURL* c = curl.get();
  transfer.curl = c;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  // file stays in the list, though fetch copies a first-hop file address itself and addressRefusal
  // refuses redirects to one.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http,file");
  // Redirects are followed here, one checked hop at a time.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Both the peer certificate and the host name are checked; the value 2 requires the name to
  // match.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  // libcurl then times out without signals, which matters when transfers run off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Parts are hundreds of megabytes: large reads mean fewer calls into the system per byte.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  return curl;
}

bool isFileAddress(const std::string& address) {
  // Schemes compare case-insensitively, so FILE:/x is a file address too.
  return address.size() >= 5 && strncasecmp(address.c_str(), "file:", 5) == 0;
}

// The path a file address names, percent escapes decoded.
std::string localPath(const std::string& address) {
  // libcurl's URL parser does the percent decoding. A parse failure or a missing path is reported
  // as not an address.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* path = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || path == nullptr) {
    throw TransferError("Not an address: " + address);
  }
  std::string text = path;
  curl_free(path);
  return text;
}

// A file address, copied here rather than by libcurl, which would open a FIFO and wait in open()
// where no stop can reach it, and read a device for ever.
void copyLocalFile(const std::string& address, Transfer& transfer) {
  std::string path = localPath(address);
  platform::RegularFile source = platform::openRegularFile(path, platform::FinalLink::Follow);
  if (!source) throw TransferError(path + " " + source.error);
  // The size is checked before any byte is read, so an oversized file is refused without being
  // copied.
  if (source.size() > transfer.largestPart) throw transfer.tooLarge();
  transfer.progress.total = source.size();
  std::vector<std::byte> chunk(1 << 20);
  for (;;) {
    // stop is checked once per 1 MiB chunk, so a stopped copy ends after at most one more read and
    // write.
    if (transfer.stop.load()) throw TransferStopped();
    ssize_t got = ::read(source.fd.get(), chunk.data(), chunk.size());
    // A read interrupted by a signal is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw TransferError(path + " cannot be read (" + std::strerror(errno) + ")");
    if (got == 0) return;
    auto bytes = std::span(chunk).first(static_cast<size_t>(got));
    // A file that grows while it is read is held to the limit as a body is.
    if (bytes.size() > transfer.largestPart - transfer.progress.received.load()) throw transfer.tooLarge();
    transfer.file.writeAll(bytes);
    transfer.progress.received += bytes.size();
  }
}

// Runs the transfer, following redirects; throws on any failure.
void fetch(const std::string& address, Transfer& transfer, const TransferLimits& limits) {
  // One handle serves every hop, so the options set in makeHandle carry over. The error buffer is
  // cleared before each hop so that no stale message is reported.
  char errorText[CURL_ERROR_SIZE];
  Easy curl = makeHandle(transfer, errorText, limits);
  std::string current = address;
  bool secure = false;
  for (int hop = 0;; ++hop) {
    // Hops after the first are redirects. Each is judged knowing whether any earlier hop was
    // https.
    if (std::optional<std::string> refusal = addressRefusal(current, hop > 0, secure)) {
      throw TransferError(*refusal);
    }
    secure = secure || current.rfind("https:", 0) == 0;
    errorText[0] = '\0';
    curl_easy_setopt(curl.get(), CURLOPT_URL, current.c_str());
    // Only the first address may be a file one, and copyLocalFile returns once the whole file is
    // written.
    if (hop == 0 && isFileAddress(current)) return copyLocalFile(current, transfer);
    CURLcode result = curl_easy_perform(curl.get());
    // A stored callback exception takes precedence, so a size refusal or a failed write surfaces
    // as itself rather than as libcurl's abort or write error.
    if (result != CURLE_OK && transfer.writeFailure) std::rethrow_exception(transfer.writeFailure);
    // Reached only when no callback stored a failure, so this abort came from the stop flag.
    if (result == CURLE_ABORTED_BY_CALLBACK && transfer.stop.load()) throw TransferStopped();
    if (result != CURLE_OK) {
      throw TransferError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    }
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    // A non-3xx status, or a 3xx without a Location, ends the transfer, and its body is kept as
    // the part whatever the status.
    if (!isRedirectStatus(status) || location == nullptr) return;
    // hop counts the redirects already followed. With maxRedirects 5, hops 0 to 5 run, and a
    // redirect answered at hop 5 throws.
    if (hop >= limits.maxRedirects) {
      throw TransferError("Maximum (" + std::to_string(limits.maxRedirects) + ") redirects followed");
    }
    current = location;
    // Truncating and resetting the counts means the next hop starts from an empty file and fresh
    // progress.
    transfer.file.truncate();
    transfer.progress.received = 0;
    transfer.progress.total = 0;
  }
}

}  // namespace

bool isTemporaryDownloadName(std::string_view name) {
  std::string_view prefix = kTemporaryPrefix;
  // Exactly six characters must follow the prefix, all letters or digits: download-a1B2c3 matches,
  // while download-abc and download-abc!12 do not.
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::filesystem::path downloadToTemporaryFile(const std::string& address,
                                              const std::filesystem::path& folder,
                                              const TransferLimits& limits,
                                              TransferProgress& progress,
                                              const std::atomic<bool>& stop) {
  initialiseCurlOnce();
  progress.received = 0;
  progress.total = 0;
  // The file is made in the given folder, so the caller's later rename stays on one file system.
  FileHandle file = FileHandle::createUnique(folder, kTemporaryPrefix);
  std::filesystem::path path = file.path();
  try {
    // curl starts null; makeHandle fills it in before any callback can run.
    Transfer transfer{nullptr, file, progress, stop, limits.largestPart, nullptr};
    fetch(address, transfer, limits);
    // Closing inside the try means a close that fails also removes the file.
    file.close();
  } catch (...) {
    std::error_code ignored;
    // Removal errors are ignored so that the original exception is the one rethrown.
    std::filesystem::remove(path, ignored);
    throw;
  }
  return path;
}

}  // namespace tavik::install
