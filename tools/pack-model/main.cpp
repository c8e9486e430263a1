// pack-model --model DIR --out DIR [--parts N] [--prefix TEXT] [--level L]
// Turns a model folder into N archive parts as the installer downloads them: <prefix>Part_<n>.tzst,
// each one zstd frame holding a tar whose only top-level folder is Part_<n>, with the model
// folder's entries spread over the parts by size and the marker "betas.bin" in the last part, so
// a model counts as installed only once every part is in.


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "install/file_handle.h"
#include "tools/option-parser/option_parser.h"
#include "install/model_folder.h"
#include "install/tar_writer.h"
#include "install/zstd_file_writer.h"

namespace fs = std::filesystem;
using namespace tavik::install;

namespace {

struct Options {
  fs::path model, out;
  int parts = 1;
  std::string prefix;
  int level = 3;
};

constexpr const char* kUsage = "usage: pack-model --model DIR --out DIR [--parts N] [--prefix TEXT] [--level L]";

[[noreturn]] void usage(const std::string& problem) { throw std::invalid_argument(problem + "; " + kUsage); }

Options parse(int argc, char** argv) {
  Options options;
  tavik::tools::OptionParser parser;
  parser.text("--model", options.model)
      .text("--out", options.out)
      .text("--prefix", options.prefix)
      .integer("--parts", "a whole number of parts", 1, 1 << 20, options.parts)
      .integer("--level", "a zstd level (1 to 19)", 1, 19, options.level);
  std::string problem;
  if (!parser.usage(kUsage).parse(argc, argv, problem)) throw std::invalid_argument(problem);
  if (options.model.empty() || options.out.empty()) usage("--model and --out are required");
  return options;
}

uint64_t treeSize(const fs::path& path) {
  if (fs::is_symlink(path)) throw std::runtime_error("symbolic links are not packed: " + path.string());
  if (!fs::is_directory(path)) return fs::file_size(path);
  uint64_t total = 0;
  for (const auto& child : fs::directory_iterator(path)) total += treeSize(child.path());
  return total;
}

std::vector<fs::path> sortedChildren(const fs::path& folder) {
  std::vector<fs::path> children;
  for (const auto& child : fs::directory_iterator(folder)) children.push_back(child.path());
  std::sort(children.begin(), children.end());
  return children;
}

void addTree(TarWriter& tar, const std::string& name, const fs::path& path) {
  if (fs::is_directory(path)) {
    tar.addFolder(name + "/");
    for (const fs::path& child : sortedChildren(path)) addTree(tar, name + "/" + child.filename().string(), child);
    return;
  }
  // A FIFO or a link among the folder's files is refused, not waited on or followed.
  FileHandle file = FileHandle::openRegular(path, tavik::platform::FinalLink::Refuse);
  uint64_t size = file.size();
  tar.beginFile(name, size);
  std::vector<std::byte> chunk(1 << 20);
  for (uint64_t done = 0; done < size;) {
    size_t got = file.readAt(done, std::span(chunk).first(std::min<uint64_t>(chunk.size(), size - done)));
    if (got == 0) throw std::runtime_error("file shrank while packing: " + path.string());
    tar.append(std::span(chunk).first(got));
    done += got;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse(argc, argv);
    if (!fs::exists(options.model / kModelMarker)) {
      throw std::runtime_error("no marker \"betas.bin\" in " + options.model.string());
    }
    // Largest entries first, each into the lightest part; the marker goes last, alone in its rule.
    std::vector<std::pair<uint64_t, fs::path>> entries;
    for (const fs::path& entry : sortedChildren(options.model)) {
      if (entry.filename() != kModelMarker) entries.emplace_back(treeSize(entry), entry);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::vector<fs::path>> parts(options.parts);
    std::vector<uint64_t> load(options.parts, 0);
    for (const auto& [size, entry] : entries) {
      size_t lightest = std::min_element(load.begin(), load.end()) - load.begin();
      parts[lightest].push_back(entry);
      load[lightest] += size;
    }
    parts.back().push_back(options.model / kModelMarker);

    fs::create_directories(options.out);
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int n = 0; n < options.parts; ++n) {
      std::sort(parts[n].begin(), parts[n].end());
      std::string top = "Part_" + std::to_string(n);
      fs::path target = options.out / (options.prefix + top + ".tzst");
      fs::path aside = target.string() + ".incomplete";
      ZstdFileWriter zstd(aside, options.level, threads);
      TarWriter tar([&](std::span<const std::byte> bytes) { zstd.write(bytes); });
      tar.addFolder(top + "/");
      for (const fs::path& entry : parts[n]) addTree(tar, top + "/" + entry.filename().string(), entry);
      tar.finish();
      zstd.finish();
      fs::rename(aside, target);
      std::printf("%s: %zu entries, %llu tar bytes, %llu compressed bytes\n", target.c_str(),
                  parts[n].size(), static_cast<unsigned long long>(tar.written()),
                  static_cast<unsigned long long>(fs::file_size(target)));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pack-model: %s\n", e.what());
    return 1;
  }
}
