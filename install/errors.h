#pragma once
// The installation's own failures. Each one's what() is exactly the text the download overlay
// shows; file-system failures are std::filesystem::filesystem_error, passed up unchanged.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace tavik::install {

// The tar extractor's two cases; the text is the case name.
class TarError : public std::exception {
 public:
  enum Case { tarBlockSize, tarNotFound };

  explicit TarError(Case value) : value_(value) {}
  Case value() const { return value_; }
  const char* what() const noexcept override;
  friend bool operator==(const TarError& a, const TarError& b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

// zstd failures of the unpacking; the text is the case name.
class DecompressError : public std::exception {
 public:
  enum Case { decompress, decoderCreate };

  explicit DecompressError(Case value) : value_(value) {}
  Case value() const { return value_; }
  const char* what() const noexcept override;
  friend bool operator==(const DecompressError& a, const DecompressError& b) {
    return a.value_ == b.value_;
  }

 private:
  Case value_;
};

// An archive header the extractor will not act on: a name that would land outside the
// destination, a header or entry cut short by the end of the archive, or a field that is not ASCII.
class TarEntryError : public std::runtime_error {
 public:
  enum Kind { refusedName, truncated, notAscii };

  TarEntryError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A file met by a name the installer did not make that is not a plain file: a FIFO, a device, a
// folder, or a symbolic link where none may be. what() names the file and says why.
class NotRegularFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A part larger than any real one, as fetched or as unpacked; what() names the limit it passed.
class PartSizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The work was stopped from outside (the application is closing).
class TransferStopped : public std::runtime_error {
 public:
  TransferStopped() : std::runtime_error("stopped") {}
};

}  // namespace tavik::install

template <>
struct std::hash<tavik::install::TarError> {
  size_t operator()(const tavik::install::TarError& e) const noexcept {
    return std::hash<int>()(e.value());
  }
};
