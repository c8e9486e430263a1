#pragma once
// Checks a name a file is about to be written to (a tool's --out, a preview, a picture): the
// folder must exist and take new files, and the name must be free or a regular file, which the
// write then replaces. A device, a FIFO, a socket, a folder or a symbolic link under the name is
// never replaced by a file.

#include <filesystem>
#include <string>

namespace tavik::platform {

// Empty when `file` can be written, else the one-line reason, naming the file or its folder.
std::string outputFileProblem(const std::filesystem::path& file);

// Empty when files can be written into `folder`, else the one-line reason.
std::string outputFolderProblem(const std::filesystem::path& folder);

}  // namespace tavik::platform
