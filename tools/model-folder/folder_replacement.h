#pragma once
// A folder written beside the folder it replaces and swapped into its place whole: a write that
// fails or is killed leaves the old folder as it was, and at no moment does the name hold nothing
// or half of the new folder.

#include <filesystem>
#include <set>
#include <string>

namespace tavik::modelfolder {

class FolderReplacement {
 public:
  // Makes the new, empty folder beside `target`. Throws std::runtime_error, before anything is
  // made, when target is a symbolic link or not a folder, or is a folder that may hold someone's
  // files: one without the marker and with an entry not named in `ownNames`.
  FolderReplacement(const std::filesystem::path& target, const std::set<std::string>& ownNames);
  // Removes the new folder unless it was put in place.
  ~FolderReplacement();
  FolderReplacement(const FolderReplacement&) = delete;
  FolderReplacement& operator=(const FolderReplacement&) = delete;

  // Where to write.
  const std::filesystem::path& folder() const { return fresh_; }
  // Puts the new folder under the target's name, then removes the old one. Throws
  // std::runtime_error when the swap fails; the target is then as it was.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path fresh_;
  bool committed_ = false;
};

}  // namespace tavik::modelfolder
