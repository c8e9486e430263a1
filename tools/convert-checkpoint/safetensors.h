#pragma once
// A safetensors file, memory-mapped: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the data. Everything the header says is checked
// against the file before any tensor is handed out. Tensors of dtypes the converter does not read
// (a checkpoint's int64 position ids, its int32 counters) are listed with no type.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavik::checkpoint {

// One line saying what is wrong, naming the tensor where there is one.
class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TensorType { F16, BF16, F32 };

struct CheckpointTensor {
  std::string dtype;               // as the header names it
  std::optional<TensorType> type;  // none: a dtype that is not read
  std::vector<int64_t> shape;
  std::span<const std::byte> bytes;  // into the mapping
  int64_t elementCount() const;
};

class SafetensorsFile {
 public:
  // Throws CheckpointError: a file that is not a regular one, a header that is not valid JSON or
  // runs past the file, names one tensor twice, a tensor whose byte range lies outside the data or
  // does not match its shape and dtype.
  explicit SafetensorsFile(const std::filesystem::path& file);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  // None when the file has no tensor of that name.
  const CheckpointTensor* find(const std::string& name) const;
  const std::map<std::string, CheckpointTensor>& tensors() const { return tensors_; }

 private:
  void* mapping_ = nullptr;
  size_t size_ = 0;
  std::map<std::string, CheckpointTensor> tensors_;
};

// Writes a safetensors file (tests; tensors given in that type's little-endian bytes).
struct TensorToWrite {
  std::string name;
  TensorType type = TensorType::F16;
  std::vector<int64_t> shape;
  std::vector<std::byte> bytes;
  std::string dtype = {};  // the header's name for another dtype; empty: type's name
};
void writeSafetensors(const std::filesystem::path& file, const std::vector<TensorToWrite>& tensors);

const char* tensorTypeName(TensorType type);
size_t tensorTypeSize(TensorType type);
// "tensor NAME: unsupported dtype I64 (F16, BF16 and F32 are read)"
std::string unsupportedDtype(const std::string& tensor, const std::string& dtype);

}  // namespace tavik::checkpoint
