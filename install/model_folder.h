#pragma once
// Where the installation works on disk. Each folder is worked out once, on first use, and never
// changes afterwards; a first use from any thread is safe.

#include <filesystem>
#include <string>

namespace tavik::install {

// $TAVIK_HOME, else $XDG_DATA_HOME/tavik, else ~/.local/share/tavik.
const std::filesystem::path& documentsURL();
// Archive parts are stored, decompressed and extracted directly in the documents folder.
const std::filesystem::path& archiveFolderURL();
// The model folder: documentsURL + "Weights".
const std::filesystem::path& weightsURL();

// The rule behind documentsURL, on given environment values (empty means unset). Relative
// XDG_DATA_HOME values are ignored, as the base-directory convention asks. Throws
// std::runtime_error when no folder can be named at all.
std::filesystem::path documentsFolderFrom(const std::string& tavikHome,
                                          const std::string& xdgDataHome,
                                          const std::string& home);

inline constexpr const char* kModelMarker = "betas.bin";

// The marker test: whether anything named "betas.bin" exists in the model folder.
bool isModelInstalled(const std::filesystem::path& weights);
bool isModelInstalled();

}  // namespace tavik::install
