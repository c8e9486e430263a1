/*
 * Maps a safetensors file read-only and parses its JSON header into a map of tensors. Each
 * tensor's byte span points into the mapping, so the file object must outlive every tensor taken
 * from it. The constructor checks the header length, refuses repeated names, and checks each
 * entry's shape, offsets and byte count against the data section. Only F16, BF16 and F32 get a
 * TensorType, but tensors of other known dtypes are still range-checked. writeSafetensors goes the
 * other way, laying tensors out back to back after a header it builds.
 */
#include "tools/convert-checkpoint/safetensors.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/regular_file.h"

namespace tavik::checkpoint {
namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw CheckpointError(what); }

// Headers of real checkpoints are a few hundred KiB; anything near this is not one.
constexpr uint64_t kMaxHeaderBytes = uint64_t(100) << 20;

std::optional<TensorType> typeNamed(const std::string& dtype) {
  if (dtype == "F16") return TensorType::F16;
  if (dtype == "BF16") return TensorType::BF16;
  if (dtype == "F32") return TensorType::F32;
  return std::nullopt;
}

// Bytes per element of the format's dtypes, so that a tensor that is not read is still checked
// against its byte range; none for a name the format does not define.
std::optional<uint64_t> dtypeSize(const std::string& dtype) {
  if (dtype == "BOOL" || dtype == "U8" || dtype == "I8" || dtype.starts_with("F8_")) return 1;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  return std::nullopt;
}

// The JSON parser keeps the last of two equal names; a header that names a tensor twice is not
// one file's description, so it is refused while parsing.
Json parseHeader(const char* text, size_t size) {
  std::set<std::string> names;
  const Json::parser_callback_t refuseRepeats = [&names](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string() &&
        !names.insert(parsed.get<std::string>()).second)
      fail("header names the tensor " + parsed.get<std::string>() + " twice");
    return true;
  };
  try {
    return Json::parse(text, text + size, refuseRepeats);
  } catch (const Json::exception& e) {
    fail(std::string("header is not valid JSON: ") + e.what());
  }
}

}  // namespace

const char* tensorTypeName(TensorType type) {
  switch (type) {
    case TensorType::F16: return "F16";
    case TensorType::BF16: return "BF16";
    case TensorType::F32: return "F32";
  }
  return "?";
}

size_t tensorTypeSize(TensorType type) { return type == TensorType::F32 ? 4 : 2; }

std::string unsupportedDtype(const std::string& tensor, const std::string& dtype) {
  return "tensor " + tensor + ": unsupported dtype " + dtype + " (F16, BF16 and F32 are read)";
}

// The result is the product of the axes: an empty shape gives 1, and any zero axis gives 0.
int64_t CheckpointTensor::elementCount() const {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return count;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& file) {
  const platform::RegularFile opened = platform::openRegularFile(file);
  if (!opened) fail(file.string() + " " + opened.error);
  size_ = size_t(opened.size());
  // Refusing files shorter than 8 bytes also keeps size_ - 8 below from wrapping.
  if (size_ < 8) fail(file.string() + ": shorter than a safetensors header");
  mapping_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, opened.fd.get(), 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    fail("cannot map " + file.string() + ": " + std::strerror(errno));
  }
  try {
    const auto* base = static_cast<const std::byte*>(mapping_);
    uint64_t headerBytes = 0;
    // The first 8 bytes hold the header length, little-endian, so byte 0 is the lowest.
    for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | uint64_t(base[i]);
    if (headerBytes > kMaxHeaderBytes || headerBytes > size_ - 8)
      fail("header of " + std::to_string(headerBytes) + " bytes runs past the end of the file (" +
           std::to_string(size_) + " bytes)");
    const Json header = parseHeader(reinterpret_cast<const char*>(base + 8), size_t(headerBytes));
    if (!header.is_object()) fail("header is not a JSON object");
    const uint64_t dataBytes = size_ - 8 - headerBytes;
    const std::byte* data = base + 8 + headerBytes;
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") continue;
      if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets") ||
          !entry["dtype"].is_string() || !entry["shape"].is_array() || !entry["data_offsets"].is_array() ||
          entry["data_offsets"].size() != 2)
        fail("tensor " + name + ": header entry lacks dtype, shape or data_offsets");
      CheckpointTensor tensor;
      tensor.dtype = entry["dtype"].get<std::string>();
      tensor.type = typeNamed(tensor.dtype);
      // The check before each multiplication keeps count at most dataBytes, so it cannot overflow.
      // With 100 data bytes, shape [10, 20] fails at the second axis because 10 > 100 / 20. A zero
      // axis skips the check and makes count 0.
      uint64_t count = 1;
      for (const Json& d : entry["shape"]) {
        if (!d.is_number_unsigned()) fail("tensor " + name + ": shape holds something other than a size");
        const uint64_t size = d.get<uint64_t>();
        if (size != 0 && count > dataBytes / size) fail("tensor " + name + ": shape larger than the data");
        count *= size;
        tensor.shape.push_back(int64_t(size));
      }
      const Json& offsets = entry["data_offsets"];
      if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
        fail("tensor " + name + ": data_offsets are not byte positions");
      const uint64_t begin = offsets[0].get<uint64_t>(), end = offsets[1].get<uint64_t>();
      // Offsets are relative to the data section. For a known dtype the span must hold exactly
      // count elements, so F16 [2, 3] needs end - begin = 12.
      if (begin > end || end > dataBytes)
        fail("tensor " + name + ": data_offsets " + std::to_string(begin) + ".." + std::to_string(end) +
             " lie outside the data (" + std::to_string(dataBytes) + " bytes)");
      const std::optional<uint64_t> elementBytes = dtypeSize(tensor.dtype);
      if (elementBytes && end - begin != count * *elementBytes)
        fail("tensor " + name + ": " + std::to_string(end - begin) + " bytes for " + std::to_string(count) + " " +
             tensor.dtype + " elements");
      tensor.bytes = std::span(data + begin, size_t(end - begin));
      tensors_.emplace(name, std::move(tensor));
    }
  } catch (...) {
    ::munmap(mapping_, size_);
    mapping_ = nullptr;
    throw;
  }
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_) ::munmap(mapping_, size_);
}

// Returns null when the name is absent. The pointer stays valid while this object lives.
const CheckpointTensor* SafetensorsFile::find(const std::string& name) const {
  auto found = tensors_.find(name);
  return found == tensors_.end() ? nullptr : &found->second;
}

// Each tensor starts where the previous one ended, in the order given. A non-empty dtype string is
// written as given; otherwise the name of type is used. A stream failure is reported once, at the
// end.
void writeSafetensors(const std::filesystem::path& file, const std::vector<TensorToWrite>& tensors) {
  Json header = Json::object();
  uint64_t offset = 0;
  for (const TensorToWrite& t : tensors) {
    header[t.name] = {{"dtype", t.dtype.empty() ? tensorTypeName(t.type) : t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes.size()}}};
    offset += t.bytes.size();
  }
  const std::string text = header.dump();
  std::ofstream out(file, std::ios::binary);
  uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.put(char((length >> (8 * i)) & 0xFF));
  out << text;
  for (const TensorToWrite& t : tensors) out.write(reinterpret_cast<const char*>(t.bytes.data()), std::streamsize(t.bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tavik::checkpoint
