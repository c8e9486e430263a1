#pragma once
// The three file functions of the installation. They block; install/async.h runs them off the
// calling thread. Each throws exactly the std::filesystem::filesystem_error the system gave.

#include <filesystem>

namespace tavik::install {

// Returns at once when the path is readable (whatever it names); otherwise creates the folder
// with its missing parents.
void createDirectoryIfNeeded(const std::filesystem::path& folder);

// Removes a file, or a folder with its contents. A missing item is an error.
void removeItem(const std::filesystem::path& item);

// Moves source to destination. With replacing, a writable destination is removed first. The move
// never overwrites: an existing destination is an error. Across file systems the item is copied,
// then the source removed.
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination,
              bool replacing);

}  // namespace tavik::install
