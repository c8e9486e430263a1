// unpack-archive FILE.tzst
// Unpacks one archive part the way the installer does, into the file's own folder: the part is
// decompressed to a tar beside it, the tar extracted there, and both files removed. On any error
// it prints what went wrong and exits 1, leaving the files as the failure left them.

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
    std::filesystem::path input = std::filesystem::absolute(argv[1]);
    std::filesystem::path folder = tavik::install::unpackArchive(input, input.parent_path());
    std::printf("unpacked %s into %s\n", input.filename().c_str(), folder.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unpack-archive: %s\n", e.what());
    return 1;
  }
}
