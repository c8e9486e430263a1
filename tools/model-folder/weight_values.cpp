/*
 * Produces the stored bytes of each weight file. valueKind sorts a file by key and shape into
 * either a fixed table (noise schedule, time frequencies, causal mask, preview colour weights) or
 * a random kind, whose centre and spread come from distribution. fillValues writes any element
 * range of a file: fixed kinds by slicing their table, random kinds from a hash of the seed, the
 * key and each element's index. As a result, the bytes do not depend on how a file is split into
 * chunks or which thread writes it.
 */
#include "tools/model-folder/weight_values.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "engine/half.h"

namespace tavik::modelfolder {
namespace {

using engine::DataType;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Adds a constant, then applies three xor-shift and multiply rounds to the 64-bit value. It is
// used for the per-file stream and again for each element.
uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t keyHash(std::string_view key) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : key) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// Sum of four 16-bit uniforms, centred and scaled to variance 1: close to a normal value but
// bounded at +-2 sqrt(3), so no single weight is an outlier that could overflow float16 later.
inline float nearNormal(uint64_t bits) {
  // The four 16-bit fields sum to 0..262140 with mean 131070; adding 2 and dividing by 65536 puts
  // the mean at 2, which the subtraction removes. Each field over 65536 has variance about 1/12
  // and the sum about 1/3, which root three scales to 1. All fields 0 gives about -3.464, and all
  // 0xFFFF about +3.464.
  const uint32_t sum = uint32_t(bits & 0xFFFF) + uint32_t((bits >> 16) & 0xFFFF) +
                       uint32_t((bits >> 32) & 0xFFFF) + uint32_t(bits >> 48);
  constexpr float kInverse = 1.0f / 65536.0f;
  constexpr float kRootThree = 1.7320508075688772f;
  return ((float(sum) + 2.0f) * kInverse - 2.0f) * kRootThree;
}

std::vector<double> fixedTable(ValueKind kind) {
  switch (kind) {
    case ValueKind::NoiseSchedule: return noiseSchedule();
    case ValueKind::TimeFrequencies: return timeFrequencies();
    case ValueKind::CausalMask: return causalMask();
    case ValueKind::PreviewWeight: return previewWeight();
    case ValueKind::PreviewBias: return previewBias();
    // Reached only for kinds that isFixed rejects, and fillValues never asks for those; isFixed
    // and this switch name the same five kinds.
    default: return {};
  }
}

bool isFixed(ValueKind kind) {
  return kind == ValueKind::NoiseSchedule || kind == ValueKind::TimeFrequencies ||
         kind == ValueKind::CausalMask || kind == ValueKind::PreviewWeight || kind == ValueKind::PreviewBias;
}

// Float32 is copied as is and any other type is converted to half precision, so out must hold
// count elements of the file's type.
void store(const float* values, int64_t count, DataType type, std::byte* out) {
  if (type == DataType::Float32) {
    std::memcpy(out, values, size_t(count) * sizeof(float));
  } else {
    engine::floatToHalf(values, reinterpret_cast<uint16_t*>(out), size_t(count));
  }
}

}  // namespace

ValueKind valueKind(const WeightFile& file) {
  const std::string& key = file.key;
  const engine::Shape& s = file.shape;
  // Exact key names are tested before any shape rule, so the five tables never fall to a shape
  // rule.
  if (key == "alphas_cumprod") return ValueKind::NoiseSchedule;
  if (key == "temb_coefficients") return ValueKind::TimeFrequencies;
  if (key == "causal_mask") return ValueKind::CausalMask;
  if (key == "aux_output_conv.weight") return ValueKind::PreviewWeight;
  if (key == "aux_output_conv.bias") return ValueKind::PreviewBias;
  // normShape is tested before the Embedding rule because {1,1,N} also has a leading 1. A .weight
  // of {1,1,320} is NormScale, while one of {1,1000,768} is Embedding. A key or shape matching no
  // rule throws.
  const bool normShape = (s.size() == 3 && s[0] == 1 && s[1] == 1) || s.size() == 5;
  if (endsWith(key, ".weight")) {
    if (s.size() == 4) return ValueKind::Projection;
    if (normShape) return ValueKind::NormScale;
    if (s.size() == 3 && s[0] == 1) return ValueKind::Embedding;
  } else if (endsWith(key, ".bias")) {
    if (normShape) return ValueKind::NormShift;
    if (s.size() == 4) return ValueKind::Bias;
  }
  throw std::runtime_error("no value rule for weight file " + file.fileName + " " + engine::shapeString(s));
}

Distribution distribution(const WeightFile& file) {
  switch (valueKind(file)) {
    case ValueKind::Projection: {
      // The spread is one over the square root of the product of the last three dimensions. For
      // example, a {320,4,3,3} weight has a product of 36 and gets spread 1/6.
      const double fanIn = double(file.shape[1] * file.shape[2] * file.shape[3]);
      return {0.0, 1.0 / std::sqrt(fanIn)};
    }
    case ValueKind::NormScale: return {1.0, 0.1};
    case ValueKind::NormShift: return {0.0, 0.05};
    case ValueKind::Bias: return {0.0, 0.02};
    case ValueKind::Embedding: return {0.0, 0.02};
    default: throw std::runtime_error("weight file " + file.fileName + " holds a fixed table");
  }
}

void fillValues(const WeightFile& file, uint64_t seed, int64_t first, int64_t count, std::byte* out) {
  const int64_t total = engine::elementCount(file.shape);
  // first + count may equal total, so a chunk ending exactly at the file's end passes.
  if (first < 0 || count < 0 || first + count > total)
    throw std::out_of_range("elements " + std::to_string(first) + "+" + std::to_string(count) + " of " +
                            file.fileName + " which has " + std::to_string(total));
  const ValueKind kind = valueKind(file);
  // There is one buffer per thread, reused across calls, so parallel writers never share it and
  // later chunks on that thread need no allocation.
  thread_local std::vector<float> values;
  values.resize(size_t(count));
  if (isFixed(kind)) {
    // The whole table is rebuilt on each call and only the range is copied. Its size must equal
    // the file's element count, for example 12 entries for a 3x4 preview weight.
    const std::vector<double> table = fixedTable(kind);
    if (int64_t(table.size()) != total)
      throw std::runtime_error(file.fileName + " is read as " + engine::shapeString(file.shape) + " but its table has " +
                               std::to_string(table.size()) + " entries");
    for (int64_t i = 0; i < count; ++i) values[size_t(i)] = float(table[size_t(first + i)]);
  } else {
    const Distribution d = distribution(file);
    const float center = float(d.center), spread = float(d.spread);
    // The stream depends only on the seed and the key, and each element's bits depend only on the
    // stream and the element's own index. The same seed therefore gives the same bytes, and a
    // file's values change with its key.
    const uint64_t stream = mix64(seed ^ mix64(keyHash(file.key)));
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t bits = mix64(stream + uint64_t(first + i) * 0xD1B54A32D192ED03ull);
      values[size_t(i)] = center + spread * nearNormal(bits);
    }
  }
  store(values.data(), count, file.type, out);
}

std::vector<double> noiseSchedule() {
  // betas linear in their square roots from 0.00085 to 0.012 over 1000 steps.
  const double lo = std::sqrt(0.00085), hi = std::sqrt(0.012);
  std::vector<double> table(1000);
  double product = 1.0;
  // Each step multiplies in 1 - beta. Step 0 has beta 0.00085 and stores 0.99915; step 999 has
  // beta 0.012, and the last entry is the product over all 1000 steps.
  for (int i = 0; i < 1000; ++i) {
    const double root = lo + (hi - lo) * i / 999.0;
    product *= 1.0 - root * root;
    table[size_t(i)] = product;
  }
  return table;
}

std::vector<double> timeFrequencies() {
  std::vector<double> table(160);
  // Entry i is 10000^(-i/160), so entry 0 is 1 and entry 80 is 0.01.
  for (int i = 0; i < 160; ++i) table[size_t(i)] = std::exp(-std::log(10000.0) * i / 160.0);
  return table;
}

std::vector<double> causalMask() {
  std::vector<double> table(77 * 77, 0.0);
  for (int row = 0; row < 77; ++row)
    for (int column = row + 1; column < 77; ++column) table[size_t(row * 77 + column)] = -65504.0;
  return table;
}

std::vector<double> previewWeight() {
  // Rows red, green, blue; columns the four latent channels: a rough colour reading of a latent.
  return {0.16, 0.10, -0.07, -0.10,   //
          0.11, 0.15, 0.09, -0.13,    //
          0.10, 0.08, 0.14, -0.22};
}

// Three entries, one per colour row of previewWeight.
std::vector<double> previewBias() { return {0.5, 0.5, 0.5}; }

}  // namespace tavik::modelfolder
