/*
 * Converts a safetensors checkpoint into a model folder. convertCheckpoint first refuses pickle
 * files. It then matches every weight file that is not of a fixed kind to a checkpoint tensor by
 * key, checking its presence, dtype and shape before anything is written. Writing goes through the
 * model-folder writer into a replacement folder. A values callback either converts checkpoint
 * elements chunk by chunk or writes generated tables, and the replacement is committed only after
 * a complete write.
 */
#include "tools/convert-checkpoint/checkpoint_conversion.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "engine/half.h"
#include "platform/regular_file.h"
#include "tools/model-folder/folder_replacement.h"
#include "tools/model-folder/weight_values.h"

namespace tavik::checkpoint {
namespace {

namespace fs = std::filesystem;
using modelfolder::ValueKind;
using modelfolder::WeightFile;

[[noreturn]] void fail(const std::string& what) { throw CheckpointError(what); }

// Refuses a file by its extension, compared in lower case, or by its content: "PK" first or a
// first byte 0x80. Reading stops at 4 bytes or at end of file and retries after EINTR. The
// zero-initialised magic keeps a short file from matching either content test.
void refusePickle(const fs::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  std::array<char, 4> magic{};
  const platform::RegularFile in = platform::openRegularFile(file);
  if (!in) fail(file.string() + " " + in.error);
  for (size_t done = 0; done < magic.size();) {
    const ssize_t n = ::read(in.fd.get(), magic.data() + done, magic.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a shorter file is refused by the reader
    done += size_t(n);
  }
  const bool zip = magic[0] == 'P' && magic[1] == 'K';        // torch.save archives
  const bool pickle = static_cast<unsigned char>(magic[0]) == 0x80;  // a bare pickle stream
  if (extension == ".ckpt" || extension == ".pt" || extension == ".pth" || zip || pickle)
    fail(file.string() + " is a pickle checkpoint, and loading one runs the code inside it; convert it to "
         "safetensors first");
}


// The fixed kinds by key alone: a checkpoint's tensors need no value rule of make-test-model's.
std::optional<ValueKind> fixedKind(const WeightFile& file) {
  if (file.key == "alphas_cumprod") return ValueKind::NoiseSchedule;
  if (file.key == "temb_coefficients") return ValueKind::TimeFrequencies;
  if (file.key == "causal_mask") return ValueKind::CausalMask;
  if (file.key == "aux_output_conv.weight") return ValueKind::PreviewWeight;
  if (file.key == "aux_output_conv.bias") return ValueKind::PreviewBias;
  return std::nullopt;
}

// Drops every size-1 axis, so [1, 1, 1, 320] becomes [320] and an all-ones shape becomes empty.
std::vector<int64_t> withoutOnes(const std::vector<int64_t>& shape) {
  std::vector<int64_t> result;
  for (int64_t d : shape)
    if (d != 1) result.push_back(d);
  return result;
}

// The readers state shapes of their own ([1, 1, 1, C] biases, [out, in, 1, 1] dense weights,
// [1, 1, 1, 32, C / 32] norm parameters); a checkpoint tensor fits when its elements agree and it
// is the same shape but for axes of size 1, or a plain vector.
void checkShape(const WeightFile& file, const CheckpointTensor& tensor) {
  // The element counts must agree. File [1, 1, 1, 32, 10] against checkpoint [320] reduces to [32,
  // 10] and [320], which differ, but it fits because the checkpoint side has one axis. A
  // checkpoint [16, 20] is refused.
  const int64_t expected = engine::elementCount(file.shape);
  const bool fits = tensor.elementCount() == expected &&
                    (withoutOnes(tensor.shape) == withoutOnes(file.shape) || withoutOnes(tensor.shape).size() <= 1);
  if (!fits) {
    std::string shape = "[";
    for (size_t i = 0; i < tensor.shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(tensor.shape[i]);
    fail("tensor " + file.key + " has the shape " + shape + "], not " + engine::shapeString(file.shape));
  }
}

// The tensor's type is one that is read (checked before the writing starts).
void convertElements(const CheckpointTensor& tensor, engine::DataType to, int64_t first, int64_t count, std::byte* out) {
  // first is an element index scaled by the source element size, so F32 element 1000 starts at
  // byte 4000. out must hold count elements of the target type.
  const TensorType type = *tensor.type;
  const std::byte* in = tensor.bytes.data() + size_t(first) * tensorTypeSize(type);
  // Each thread has its own scratch buffer, so concurrent calls never share it.
  thread_local std::vector<float> floats;
  const float* values = nullptr;
  // F16 into Float16 is the only pair copied byte for byte; every other pair passes through
  // float32.
  if (type == TensorType::F16 && to == engine::DataType::Float16) {
    std::memcpy(out, in, size_t(count) * 2);
    return;
  }
  if (type == TensorType::F32) {
    floats.resize(size_t(count));
    std::memcpy(floats.data(), in, size_t(count) * 4);
  } else if (type == TensorType::BF16) {
    floats.resize(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
      uint16_t high;
      std::memcpy(&high, in + 2 * i, 2);
      // A BF16 value is the high half of a float32, so shifting it up 16 bits rebuilds it exactly.
      // For example, 0x3F80 becomes 0x3F800000, which is 1.0.
      const uint32_t bits = uint32_t(high) << 16;
      std::memcpy(&floats[size_t(i)], &bits, 4);
    }
  } else {
    floats.resize(size_t(count));
    engine::halfToFloat(reinterpret_cast<const uint16_t*>(in), floats.data(), size_t(count));
  }
  values = floats.data();
  if (to == engine::DataType::Float32) std::memcpy(out, values, size_t(count) * 4);
  else engine::floatToHalf(values, reinterpret_cast<uint16_t*>(out), size_t(count));
}

void writeTable(const std::vector<double>& table, engine::DataType to, int64_t first, int64_t count, std::byte* out) {
  for (int64_t i = 0; i < count; ++i) {
    const float v = float(table[size_t(first + i)]);
    if (to == engine::DataType::Float32) std::memcpy(out + 4 * i, &v, 4);
    else {
      const uint16_t h = engine::floatToHalf(v);
      std::memcpy(out + 2 * i, &h, 2);
    }
  }
}

}  // namespace

// The weights are laid out row-major as [3, 4] with index colour * 4 + channel, and each entry is
// half the table value. Green over channel 2 therefore lands at index 6.
std::vector<double> latentPreviewWeight() {
  // Colour of each latent channel (red, green, blue), as commonly read off SD v1 latents.
  constexpr double kChannelColours[4][3] = {
      {0.298, 0.207, 0.208}, {0.187, 0.286, 0.173}, {-0.158, 0.189, 0.264}, {-0.184, -0.271, -0.473}};
  std::vector<double> weight(12);
  for (int colour = 0; colour < 3; ++colour)
    for (int channel = 0; channel < 4; ++channel) weight[size_t(colour * 4 + channel)] = 0.5 * kChannelColours[channel][colour];
  return weight;
}

std::vector<double> latentPreviewBias() { return {0.5, 0.5, 0.5}; }

ConversionSummary convertCheckpoint(const std::vector<WeightFile>& files, const ConversionOptions& options) {
  refusePickle(options.checkpoint);
  const SafetensorsFile checkpoint(options.checkpoint);
  std::map<std::string, const CheckpointTensor*> sources;
  // Every file that reads from the checkpoint is validated here before writing starts. The stored
  // pointers point into checkpoint and stay valid while it lives, which covers the writing below.
  for (const WeightFile& file : files) {
    if (fixedKind(file)) continue;
    const CheckpointTensor* tensor = checkpoint.find(file.key);
    if (!tensor) fail("tensor " + file.key + " is missing from " + options.checkpoint.filename().string());
    if (!tensor->type) fail(unsupportedDtype(file.key, tensor->dtype));
    checkShape(file, *tensor);
    sources[file.key] = tensor;
  }
  ConversionSummary summary;
  // Fixed-kind keys are never put in sources, so a checkpoint tensor with such a key is also
  // counted as skipped.
  for (const auto& [name, tensor] : checkpoint.tensors()) summary.skipped += sources.contains(name) ? 0 : 1;

  std::set<std::string> ownNames = {modelfolder::kMarkerName, modelfolder::kMergesName};
  for (const WeightFile& file : files) ownNames.insert(file.fileName);
  modelfolder::FolderReplacement replacement(options.folder, ownNames);
  modelfolder::WriteOptions write;
  write.folder = replacement.folder();
  write.mergesFile = options.mergesFile;
  write.threads = options.threads;
  // The writer calls this for each chunk of a file. Preview tables come from the functions above,
  // other fixed kinds come from fillValues, and everything else is converted from its tensor.
  // sources.at cannot miss, because the first pass stored every non-fixed file.
  write.values = [&](const WeightFile& file, int64_t first, int64_t count, std::byte* out) {
    const std::optional<ValueKind> kind = fixedKind(file);
    if (kind == ValueKind::PreviewWeight) return writeTable(latentPreviewWeight(), file.type, first, count, out);
    if (kind == ValueKind::PreviewBias) return writeTable(latentPreviewBias(), file.type, first, count, out);
    if (kind) return modelfolder::fillValues(file, 0, first, count, out);
    convertElements(*sources.at(file.key), file.type, first, count, out);
  };
  // Any writing failure is rethrown as std::runtime_error. commit is reached only after a complete
  // write.
  try {
    const modelfolder::WriteSummary written = modelfolder::writeModelFolder(files, write);
    summary.files = written.files;
    summary.bytes = written.bytes;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "; " + options.folder.string() + " is as it was");
  }
  replacement.commit();
  return summary;
}

}  // namespace tavik::checkpoint
