#pragma once
// Where the application keeps its files: the documents folder (the model folder inside it) and
// the resource folder. Each default is worked out once, on first use from any thread, and never
// changes afterwards; `Folders` lets tests and tools name others instead.

#include <filesystem>
#include <string>

namespace tavik::platform {

// $TAVIK_HOME, else $XDG_DATA_HOME/tavik, else ~/.local/share/tavik.
const std::filesystem::path& documentsFolder();
// The model folder: documentsFolder() + "Weights".
const std::filesystem::path& weightsFolder();
// $TAVIK_RESOURCES, else <prefix>/share/tavik beside an installed executable (<prefix>/bin), else
// the build tree's resources/ beside build/bin.
const std::filesystem::path& resourcesFolder();

// The rule behind documentsFolder, on given environment values (empty means unset). Relative
// XDG_DATA_HOME values are ignored, as the base-directory convention asks. Throws
// std::runtime_error when no folder can be named at all.
std::filesystem::path documentsFolderFrom(const std::string& tavikHome,
                                          const std::string& xdgDataHome,
                                          const std::string& home);

// The rule behind resourcesFolder, given $TAVIK_RESOURCES (empty means unset) and the folder of
// the running executable.
std::filesystem::path resourcesFolderFrom(const std::string& tavikResources,
                                          const std::filesystem::path& executableFolder);

inline constexpr const char* kModelMarker = "betas.bin";

// The marker test: whether anything at all (a folder too) is named "betas.bin" in `weights`.
bool hasModelMarker(const std::filesystem::path& weights);

// A set of folders to work with; an empty member means its default above.
struct Folders {
  std::filesystem::path documents;
  std::filesystem::path weights;  // empty: documents + "Weights"
  std::filesystem::path resources;

  std::filesystem::path documentsOrDefault() const;
  std::filesystem::path weightsOrDefault() const;
  std::filesystem::path resourcesOrDefault() const;
};

}  // namespace tavik::platform
