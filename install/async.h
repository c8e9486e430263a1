#pragma once
// The installation's functions as the download flow awaits them: each runs on a worker thread of
// its own and hands back its result, or the very exception it threw, through the future.

#include <filesystem>
#include <future>
#include <utility>

#include "install/file_functions.h"
#include "install/tar_extractor.h"
#include "install/unpack_archive.h"

namespace tavik::install::async {

template <class Work>
auto offThread(Work&& work) {
  return std::async(std::launch::async, std::forward<Work>(work));
}

inline std::future<void> createDirectoryIfNeeded(std::filesystem::path folder) {
  return offThread([folder = std::move(folder)] { install::createDirectoryIfNeeded(folder); });
}

inline std::future<void> removeItem(std::filesystem::path item) {
  return offThread([item = std::move(item)] { install::removeItem(item); });
}

inline std::future<void> moveItem(std::filesystem::path source, std::filesystem::path destination,
                                  bool replacing) {
  return offThread([source = std::move(source), destination = std::move(destination), replacing] {
    install::moveItem(source, destination, replacing);
  });
}

namespace TarExtractor {
inline std::future<void> extract(std::filesystem::path tarURL, std::filesystem::path destination) {
  return offThread([tarURL = std::move(tarURL), destination = std::move(destination)] {
    install::TarExtractor::extract(tarURL, destination);
  });
}
}  // namespace TarExtractor

inline std::future<std::filesystem::path> unpackArchive(std::filesystem::path input) {
  return offThread([input = std::move(input)] { return install::unpackArchive(input); });
}

}  // namespace tavik::install::async
