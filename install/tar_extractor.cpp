/*
 * Walks a tar archive in 512-byte blocks, reading it either from an open file or from bytes in
 * memory, and looks only at the name, size and type-flag fields of each header. extractEntries
 * dispatches on the type flag. A regular file passes entryPath's containment checks and is written
 * by writeEntryData, while a folder is created. Other known types are stepped over by their padded
 * data length, and zero flags one block at a time. Every read goes through readInto, which returns
 * a short count at the archive's end; each caller turns that short count into a truncation error.
 */
#include "install/tar_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

#include "install/errors.h"
#include "install/file_functions.h"

namespace tavik::install::TarExtractor {
namespace {

constexpr uint64_t kNameOffset = 0, kNameWidth = 100;
constexpr uint64_t kSizeOffset = 124, kSizeWidth = 12;
constexpr uint64_t kTypeFlagOffset = 156;

// A file source uses positioned reads. A span source copies only what lies within it and returns 0
// for an offset at or past its end.
size_t readInto(const Source& source, uint64_t offset, std::span<std::byte> into) {
  if (const auto* file = std::get_if<std::reference_wrapper<const FileHandle>>(&source)) {
    return file->get().readAt(offset, into);
  }
  auto bytes = std::get<std::span<const std::byte>>(source);
  if (offset >= bytes.size()) return 0;
  size_t count = std::min<uint64_t>(into.size(), bytes.size() - offset);
  if (count != 0) std::memcpy(into.data(), bytes.data() + offset, count);
  return count;
}

// Rounds up to whole blocks: 0 stays 0, both 1 and 512 become 512, and 513 becomes 1024.
uint64_t paddedLength(uint64_t length) {
  return (length + kBlockSize - 1) / kBlockSize * kBlockSize;
}

std::string headerAt(uint64_t position) { return "the header at offset " + std::to_string(position); }

// The entry's name for a message, even when the name field itself is unreadable.
std::string describeEntry(const Source& source, uint64_t position) {
  // When reading the name itself throws, the message falls back to the offset alone, so a bad name
  // field cannot hide the error being reported.
  try {
    return "entry \"" + entryName(source, position) + "\" (" + headerAt(position) + ")";
  } catch (const std::exception&) {
    return "the entry of " + headerAt(position);
  }
}

// Its data must lie inside the archive, or the entry's file would be silently cut short.
void requireData(const Source& source, uint64_t position, uint64_t length, uint64_t size) {
  // This is a subtraction so that a huge size field cannot overflow; the walk guarantees at least
  // one block remains at position. With size 2048 and a header at 1024, at most 512 data bytes
  // fit.
  if (length > size - position - kBlockSize) {
    throw TarEntryError(TarEntryError::truncated,
                        "archive ends inside the data of " + describeEntry(source, position));
  }
}

enum class EntryKind { file, folder };

// The path an entry names under the destination, refused when it could reach outside it, or
// outside the folder onlyInside where one is given.
std::filesystem::path entryPath(const std::filesystem::path& destination, const std::string& name,
                                uint64_t position, EntryKind kind, const std::string& onlyInside) {
  auto refuse = [&](const std::string& why) {
    throw TarEntryError(TarEntryError::refusedName,
                        "refused entry name \"" + name + "\" (" + why + ", " + headerAt(position) +
                            ")");
  };
  if (!name.empty() && name.front() == '/') refuse("absolute path");
  std::filesystem::path walked = destination;
  bool exists = true;
  size_t begin = 0, components = 0;
  // The <= makes the last component, after the final slash, get examined too. Empty components
  // (from doubled or trailing slashes) and "." are skipped.
  while (begin <= name.size()) {
    size_t end = std::min(name.find('/', begin), name.size());
    std::string_view component(name.data() + begin, end - begin);
    begin = end + 1;
    // ".." is refused wherever it appears, even where it would stay inside.
    if (component == "..") refuse("\"..\" component");
    if (component.empty() || component == ".") continue;
    // A folder entry naming the destination itself creates nothing; anything else must lie
    // below onlyInside.
    if (!onlyInside.empty() && components == 0 && component != onlyInside) refuse("outside " + onlyInside + "/");
    ++components;
    // Once a component is missing nothing below it can exist, so lstat stops there.
    if (!exists) continue;
    walked /= component;
    struct stat info;
    // lstat does not follow links, so a link at any existing component, the last one included, is
    // refused.
    if (::lstat(walked.c_str(), &info) != 0) {
      exists = false;
    } else if (S_ISLNK(info.st_mode)) {
      refuse("passes through a symbolic link");
    }
  }
  // A file needs a component below onlyInside, so a file named just Part_0 is refused, while a
  // folder entry Part_0 or ./ is allowed.
  if (!onlyInside.empty() && kind == EntryKind::file && components < 2) refuse("outside " + onlyInside + "/");
  return destination / name;
}

// Zero bytes written aside, then moved into place: the file appears whole or not at all.
void writeEmptyFileAtomically(const std::filesystem::path& file) {
  // The counter is seeded randomly so names differ between runs, and it gives each attempt a new
  // name.
  static std::atomic<uint64_t> counter{std::random_device{}()};
  std::filesystem::path aside;
  for (int attempt = 0;; ++attempt) {
    aside = file.parent_path() /
            ("." + file.filename().string() + ".part-" + std::to_string(counter++));
    int error = 0;
    // O_EXCL fails when anything already exists at the name, so an existing file or link there is
    // never opened.
    auto handle = FileHandle::tryOpen(aside, O_WRONLY | O_CREAT | O_EXCL, 0666, &error);
    if (handle) {
      handle->close();
      break;
    }
    // Only a name clash is retried, a little over a hundred times; any other error is thrown at
    // once.
    if (error != EEXIST || attempt > 100) throwFileError("cannot write", file, error);
  }
  // rename replaces an existing file at the final name in one step. On failure the aside file is
  // removed before the error is thrown.
  if (::rename(aside.c_str(), file.c_str()) != 0) {
    int error = errno;
    ::unlink(aside.c_str());
    throwFileError("cannot write", file, error);
  }
}

void extractFile(const Source& source, uint64_t position, uint64_t size,
                 const std::filesystem::path& destination, const std::string& onlyInside) {
  std::string name = entryName(source, position);
  std::filesystem::path file = entryPath(destination, name, position, EntryKind::file, onlyInside);
  uint64_t length = entrySize(source, position);
  // Checked before anything is created, so a truncated entry leaves no file behind.
  requireData(source, position, length, size);
  if (length == 0) {
    writeEmptyFileAtomically(file);
  } else {
    writeEntryData(source, position + kBlockSize, length, file);
  }
}

}  // namespace

std::vector<std::byte> readRange(const Source& source, uint64_t offset, uint64_t length) {
  std::vector<std::byte> bytes(length);
  // The result shrinks to what was actually read, so a short result marks the archive's end.
  bytes.resize(readInto(source, offset, bytes));
  return bytes;
}

std::string entryName(const Source& source, uint64_t offset) {
  std::vector<std::byte> field = readRange(source, offset + kNameOffset, kNameWidth);
  std::string name;
  for (std::byte b : field) {
    auto c = static_cast<unsigned char>(b);
    // The name ends at the first NUL. A field of 100 non-NUL bytes is taken whole, with no
    // terminator.
    if (c == 0) return name;
    if (c > 0x7f) {
      throw TarEntryError(TarEntryError::notAscii,
                          "non-ASCII byte in the name field of " + headerAt(offset));
    }
    name.push_back(static_cast<char>(c));
  }
  // Reached only when no NUL was found, so a short field means the archive ended inside it.
  if (field.size() < kNameWidth) {
    throw TarEntryError(TarEntryError::truncated,
                        "archive ends inside the name field of " + headerAt(offset));
  }
  return name;
}

uint64_t entrySize(const Source& source, uint64_t offset) {
  std::vector<std::byte> field = readRange(source, offset + kSizeOffset, kSizeWidth);
  if (field.size() < kSizeWidth) {
    throw TarEntryError(TarEntryError::truncated,
                        "archive ends inside the size field of " + headerAt(offset));
  }
  for (std::byte b : field) {
    if (static_cast<unsigned char>(b) > 0x7f) {
      throw TarEntryError(TarEntryError::notAscii,
                          "non-ASCII byte in the size field of " + headerAt(offset));
    }
  }
  // Like strtoull in base 8 without a sign: leading white space, then octal digits up to the
  // first other byte; no digits give 0. Twelve digits cannot overflow 64 bits.
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<char>(field[k]); };
  while (i < field.size() && std::strchr(" \t\n\v\f\r", at(i)) != nullptr && at(i) != '\0') ++i;
  uint64_t value = 0;
  // Parsing stops at the first non-octal byte, such as the usual trailing NUL or space:
  // "00000001750" gives 1000.
  for (; i < field.size() && at(i) >= '0' && at(i) <= '7'; ++i) value = value * 8 + (at(i) - '0');
  return value;
}

void writeEntryData(const Source& source, uint64_t offset, uint64_t length,
                    const std::filesystem::path& file) {
  int error = 0;
  // O_NONBLOCK: a FIFO at the name must not hold the walk in open() waiting for a reader.
  auto out = FileHandle::tryOpen(file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666, &error);
  if (!out) return;  // a file that cannot be created is skipped, as a missing folder's entry is
  struct stat info;
  if (::fstat(out->descriptor(), &info) != 0) throwFileError("cannot read attributes", file, errno);
  if (!S_ISREG(info.st_mode)) throw NotRegularFileError(file.string() + " is not a regular file");
  // Truncation comes only after fstat has shown a regular file, so a device at the name is never
  // truncated.
  out->truncate();
  // The buffer is no larger than the entry and at most one 51200-byte chunk.
  std::vector<std::byte> chunk(std::min(length, kCopyChunk));
  for (uint64_t done = 0; done < length;) {
    size_t count = std::min(length - done, kCopyChunk);
    std::span<std::byte> part(chunk.data(), count);
    // A short read means the archive ended inside the data; the bytes already written stay in the
    // file.
    if (readInto(source, offset + done, part) < count) {
      throw TarEntryError(TarEntryError::truncated,
                          "archive ends inside the data of " + file.string());
    }
    out->writeAll(part);
    done += count;
  }
  out->close();
}

void extractEntries(const Source& source, uint64_t size, const std::filesystem::path& destination,
                    const std::string& onlyInside) {
  // The destination is made first so that top-level entries have a folder to land in.
  createDirectoryIfNeeded(destination);
  uint64_t position = 0;
  while (position < size) {
    if (size - position < kBlockSize) {
      throw TarEntryError(TarEntryError::truncated, "archive ends inside " + headerAt(position));
    }
    // Only the type flag decides what follows; a short read here means a truncated header.
    std::vector<std::byte> flagByte = readRange(source, position + kTypeFlagOffset, 1);
    if (flagByte.empty()) {
      throw TarEntryError(TarEntryError::truncated, "archive ends inside " + headerAt(position));
    }
    switch (static_cast<char>(flagByte[0])) {
      case '0': {
        extractFile(source, position, size, destination, onlyInside);
        // entrySize is read again to step past the data, rounded up to whole blocks.
        position += kBlockSize + paddedLength(entrySize(source, position));
        break;
      }
      case '5':
        // Folder names pass the same containment checks as file names, and the entry takes one
        // header block.
        createDirectoryIfNeeded(
            entryPath(destination, entryName(source, position), position, EntryKind::folder, onlyInside));
        position += kBlockSize;
        break;
      // These entries are stepped over, but their data must first be shown to lie inside the
      // archive.
      case '1': case '2': case '3': case '4': case '6': case '7': case 'g': case 'x': {
        uint64_t length = entrySize(source, position);
        requireData(source, position, length, size);
        position += kBlockSize + paddedLength(length);
        break;
      }
      // A zero flag, as in the end-of-archive blocks, steps one block, so trailing zero blocks end
      // the walk without an error.
      case '\0':
        position += kBlockSize;
        break;
      default:
        // An unrecognised flag ends the walk, leaving what was already created in place.
        throw TarError(TarError::tarBlockSize);
    }
  }
}

void extract(const std::filesystem::path& tarURL, const std::filesystem::path& destination) {
  // An archive that is missing or unreadable is reported as not found before any open is tried.
  if (::access(tarURL.c_str(), R_OK) != 0) throw TarError(TarError::tarNotFound);
  FileHandle handle = FileHandle::openRegular(tarURL, platform::FinalLink::Refuse);
  // The file's size bounds the walk, and the handle is passed into the Source variant by
  // reference.
  extractEntries(std::cref(handle), handle.size(), destination);
  handle.close();
}

}  // namespace tavik::install::TarExtractor
