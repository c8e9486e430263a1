/*
 * Loads a golden folder's index.json once, at construction, into index_ and a list of GoldenCall
 * records, then reads tensors from their raw files only on request. tolerance, tensor and
 * outputSets all look up the parsed index. outputSets builds each comparable set by loading the
 * tensors that a call's outputs name.
 */
#include "tools/check-goldens/golden_folder.h"

#include <cstring>
#include <stdexcept>

#include "platform/regular_file.h"

namespace tavik::goldens {
namespace {

std::vector<std::pair<std::string, std::string>> namePairs(const nlohmann::json& object) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // nlohmann's default object keeps its keys sorted, so the pairs come in key order, not file
  // order; a non-string value throws.
  for (const auto& [key, value] : object.items()) pairs.emplace_back(key, value.get<std::string>());
  return pairs;
}

}  // namespace

GoldenFolder::GoldenFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  const auto indexPath = folder_ / "index.json";
  // The file is read outside the try, so read errors pass through unwrapped, while JSON errors are
  // prefixed with the index path.
  const std::string text = platform::readRegularFile(indexPath);
  try {
    index_ = nlohmann::json::parse(text);
    for (const auto& c : index_.at("networks").at("calls")) {
      GoldenCall call;
      call.network = c.at("network").get<std::string>();
      // The call description is optional and defaults to empty; alternatives are optional too.
      call.description = c.value("call", "");
      call.inputs = c.at("inputs");
      call.outputs = namePairs(c.at("outputs"));
      if (c.contains("alternatives"))
        for (const auto& alternative : c.at("alternatives")) call.alternatives.push_back(namePairs(alternative));
      calls_.push_back(std::move(call));
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(indexPath.string() + ": " + e.what());
  }
}

Tolerance GoldenFolder::tolerance(const std::string& precision) const {
  const auto& all = index_.at("networks").at("tolerance");
  // Only a missing precision entry gets its own message; a missing field inside it throws the JSON
  // library's exception unchanged.
  if (!all.contains(precision)) throw std::runtime_error("the golden folder gives no tolerance for " + precision);
  const auto& t = all.at(precision);
  return {t.at("rel_rms").get<double>(), t.at("u8_max_abs").get<double>(), t.at("u8_mean_abs").get<double>()};
}

Values GoldenFolder::tensor(const std::string& name) const {
  const auto& tensors = index_.at("tensors");
  if (!tensors.contains(name)) throw std::runtime_error("golden tensor " + name + " is not listed");
  const auto& entry = tensors.at(name);
  Values v;
  v.shape = entry.at("shape").get<engine::Shape>();
  const std::string dtype = entry.at("dtype").get<std::string>();
  const auto path = folder_ / entry.at("file").get<std::string>();
  const std::string raw = platform::readRegularFile(path);
  const size_t count = size_t(engine::elementCount(v.shape));
  // u8 tensors take one byte per element, and f32 and i32 take four; the size check must pass
  // before the memcpy calls below, which copy raw.size() bytes. Shape {2,3} as f32 needs a 24-byte
  // file.
  const size_t elementBytes = dtype == "u8" ? 1 : 4;
  if (dtype != "u8" && dtype != "f32" && dtype != "i32")
    throw std::runtime_error("golden tensor " + name + " has an unknown dtype " + dtype);
  if (raw.size() != count * elementBytes)
    throw std::runtime_error(path.string() + " holds " + std::to_string(raw.size()) + " bytes, shape " +
                             engine::shapeString(v.shape) + " needs " + std::to_string(count * elementBytes));
  if (dtype == "u8") {
    v.isBytes = true;
    v.bytes.assign(raw.begin(), raw.end());
  } else if (dtype == "f32") {
    v.floats.resize(count);
    std::memcpy(v.floats.data(), raw.data(), raw.size());
  } else {
    // i32 files are read as integers and then widened to float, the same form valuesOf gives Int32
    // data.
    std::vector<int32_t> ints(count);
    std::memcpy(ints.data(), raw.data(), raw.size());
    v.floats.assign(ints.begin(), ints.end());
  }
  return v;
}

std::vector<OutputSet> GoldenFolder::outputSets(const GoldenCall& call) const {
  std::vector<OutputSet> sets;
  auto load = [&](const std::vector<std::pair<std::string, std::string>>& outputs) {
    OutputSet set;
    for (const auto& [output, tensorName] : outputs) set.emplace(output, tensor(tensorName));
    sets.push_back(std::move(set));
  };
  // The main outputs go first, so set index k in judgeCall is alternative k; every tensor is read
  // from disk again on each call.
  load(call.outputs);
  for (const auto& alternative : call.alternatives) load(alternative);
  return sets;
}

}  // namespace tavik::goldens
