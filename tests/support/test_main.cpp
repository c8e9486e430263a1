// The main of every test binary. Each process gets folders of its own for home, data, settings,
// caches and temporary files, removed when it ends: a test binary run by hand behaves as under
// ctest (which runs each case in its own process) and never reads or writes the user's real
// folders, whatever the environment says.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateFolders {
 public:
  PrivateFolders() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("tavik test: cannot make its temporary folder");
      std::exit(1);
    }
    root_ = pattern;
    // Like the real ones: others may pass through, and anyone may write in the temporary folder
    // (tests that drop to an unprivileged user make their folders there).
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    point("HOME", "home");
    point("XDG_DATA_HOME", "home/.local/share");
    point("XDG_CONFIG_HOME", "home/.config");
    point("XDG_CACHE_HOME", "home/.cache");
    point("XDG_STATE_HOME", "home/.local/state");
    point("TAVIK_HOME", "documents");
    point("TMPDIR", "tmp");
    std::filesystem::permissions(root_ / "tmp", std::filesystem::perms(01777));
  }
  ~PrivateFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PrivateFolders(const PrivateFolders&) = delete;
  PrivateFolders& operator=(const PrivateFolders&) = delete;

 private:
  void point(const char* variable, const char* relative) {
    const std::filesystem::path folder = root_ / relative;
    std::filesystem::create_directories(folder);
    ::setenv(variable, folder.c_str(), 1);
  }

  std::filesystem::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  const PrivateFolders folders;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
