#pragma once
// Where the installation works on disk: the installation's names for the folders and the marker
// test of platform/folders.h.

#include <filesystem>
#include <string>

#include "platform/folders.h"

namespace tavik::install {

// $TAVIK_HOME, else $XDG_DATA_HOME/tavik, else ~/.local/share/tavik.
inline const std::filesystem::path& documentsURL() { return platform::documentsFolder(); }
// Archive parts are stored, decompressed and extracted directly in the documents folder.
inline const std::filesystem::path& archiveFolderURL() { return platform::documentsFolder(); }
// The model folder: documentsURL + "Weights".
inline const std::filesystem::path& weightsURL() { return platform::weightsFolder(); }

using platform::documentsFolderFrom;
using platform::kModelMarker;

// The marker test: whether anything named "betas.bin" exists in the model folder.
inline bool isModelInstalled(const std::filesystem::path& weights) {
  return platform::hasModelMarker(weights);
}
inline bool isModelInstalled() { return isModelInstalled(weightsURL()); }

}  // namespace tavik::install
