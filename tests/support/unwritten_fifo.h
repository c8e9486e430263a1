#pragma once
// A FIFO no one writes to, for readers that must refuse it without waiting. A plain open() of it
// would wait for a writer forever; after a second a watchdog becomes that writer, so such a
// reader is freed, and says so: waited() is then true.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tavik::testsupport {

class UnwrittenFifo {
 public:
  explicit UnwrittenFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
    watchdog_ = std::jthread([this](std::stop_token stop) {
      const auto start = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) continue;
        // Opening the writing end without waiting succeeds only while a reader has it open.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          waited_ = true;
          ::close(fd);
        }
      }
    });
  }
  UnwrittenFifo(const UnwrittenFifo&) = delete;
  UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether a reader was still in open() (or reading) a second after the FIFO was made.
  bool waited() const { return waited_; }

 private:
  std::filesystem::path path_;
  std::atomic<bool> waited_{false};
  std::jthread watchdog_;
};

}  // namespace tavik::testsupport
