// unpack-archive FILE.tzst
// Unpacks one archive part the way the installer does, into the file's own folder: the part is
// decompressed to a tar beside it, the tar extracted there, and both files removed. As for the
// installer, every entry must lie in the folder the part is named for (Part_0 for Part_0.tzst).
// On any error it prints what went wrong and exits 1, leaving the files as the failure left them.

#include <cstdio>
#include <exception>
#include <filesystem>

#include "install/unpack_archive.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: unpack-archive FILE.tzst\n");
    return 1;
  }
  try {
    // The name typed may be a link; the file it leads to is the part.
    std::filesystem::path input = std::filesystem::canonical(argv[1]);
    std::string tar = tavik::install::tarName(input);
    std::string partFolder = tar.size() > 4 && tar.ends_with(".tar") ? tar.substr(0, tar.size() - 4) : "";
    std::filesystem::path folder =
        tavik::install::unpackArchive(input, input.parent_path(), {.partFolder = partFolder});
    std::printf("unpacked %s into %s\n", input.filename().c_str(), folder.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unpack-archive: %s\n", e.what());
    return 1;
  }
}
