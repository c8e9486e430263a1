/*
 * Converts engine tensors into host Values, stacks them along the batch axis, and measures how far
 * our outputs are from golden ones. compareOutput checks kind and shape first. It then scores byte
 * outputs by largest and mean absolute level difference, and float outputs by relative RMS error.
 * judgeCall applies it to each golden set in order and stops at the first set whose outputs all
 * pass.
 */
#include "tools/check-goldens/golden_compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/half.h"

namespace tavik::goldens {

using engine::DataType;

Values valuesOf(const engine::TensorData& data) {
  Values v;
  v.shape = data.shape();
  const size_t count = size_t(engine::elementCount(v.shape));
  switch (data.dataType()) {
    // Float16 data is widened to float, and Int32 values are also stored as floats so they are
    // scored with the same float metric.
    case DataType::Float16:
      v.floats.resize(count);
      engine::halfToFloat(data.view<uint16_t>().data(), v.floats.data(), count);
      break;
    case DataType::Float32: {
      auto f = data.view<float>();
      v.floats.assign(f.begin(), f.end());
      break;
    }
    case DataType::Int32: {
      auto i = data.view<int32_t>();
      v.floats.assign(i.begin(), i.end());
      break;
    }
    // Bytes keep their own vector and set isBytes, so compareOutput scores them in levels rather
    // than by relative error.
    case DataType::UInt8: {
      auto b = data.view<uint8_t>();
      v.bytes.assign(b.begin(), b.end());
      v.isBytes = true;
      break;
    }
  }
  return v;
}

Values stackRows(const std::vector<Values>& rows) {
  if (rows.empty()) throw std::invalid_argument("no rows to stack");
  Values out;
  out.shape = rows[0].shape;
  out.isBytes = rows[0].isBytes;
  // The batch size is rebuilt as the sum of the rows' axis-0 sizes: rows of shapes {1,3} and {2,3}
  // stack to {3,3}.
  out.shape.at(0) = 0;
  for (const Values& row : rows) {
    // Every row must match the first in kind, rank and all axes after the first; only axis 0 may
    // differ.
    if (row.isBytes != out.isBytes || row.shape.size() != out.shape.size() ||
        !std::equal(row.shape.begin() + 1, row.shape.end(), out.shape.begin() + 1))
      throw std::invalid_argument("rows of different shapes: " + engine::shapeString(row.shape) + " and " +
                                  engine::shapeString(rows[0].shape));
    out.shape[0] += row.shape[0];
    out.floats.insert(out.floats.end(), row.floats.begin(), row.floats.end());
    out.bytes.insert(out.bytes.end(), row.bytes.begin(), row.bytes.end());
  }
  return out;
}

OutputError compareOutput(const std::string& output, const Values& ours, const Values& golden,
                          const Tolerance& tolerance) {
  OutputError e;
  e.output = output;
  e.isBytes = golden.isBytes;
  // Kind and shape mismatches return with pass left false before any element is read; the
  // equal-shape check is what keeps the loops below within the bounds of ours.
  if (ours.isBytes != golden.isBytes) {
    e.problem = ours.isBytes ? "bytes where floats are expected" : "floats where bytes are expected";
    return e;
  }
  if (ours.shape != golden.shape) {
    e.problem = "shape " + engine::shapeString(ours.shape) + ", expected " + engine::shapeString(golden.shape);
    return e;
  }
  if (golden.isBytes) {
    double sum = 0.0, largest = 0.0;
    for (size_t i = 0; i < golden.bytes.size(); ++i) {
      const double d = std::abs(double(ours.bytes[i]) - double(golden.bytes[i]));
      sum += d;
      largest = std::max(largest, d);
    }
    e.maxAbs = largest;
    e.meanAbs = golden.bytes.empty() ? 0.0 : sum / double(golden.bytes.size());
    // Bytes pass only when both the largest and the mean level difference are within tolerance.
    e.pass = e.maxAbs <= tolerance.u8MaxAbs && e.meanAbs <= tolerance.u8MeanAbs;
    return e;
  }
  double diff2 = 0.0, gold2 = 0.0, largest = 0.0;
  size_t nonFinite = 0;
  for (size_t i = 0; i < golden.floats.size(); ++i) {
    const double o = ours.floats[i], g = golden.floats[i];
    // Only our values are checked for finiteness; a single NaN or infinity fails the output with
    // infinite maxAbs and relRms.
    if (!std::isfinite(o)) {
      ++nonFinite;
      continue;
    }
    const double d = o - g;
    diff2 += d * d;
    gold2 += g * g;
    largest = std::max(largest, std::abs(d));
  }
  if (nonFinite > 0) {
    e.problem = std::to_string(nonFinite) + " values not finite";
    e.maxAbs = e.relRms = std::numeric_limits<double>::infinity();
    return e;
  }
  e.maxAbs = largest;
  // An all-zero golden is judged by the absolute error.
  e.relRms = gold2 > 0.0 ? std::sqrt(diff2 / gold2) : std::sqrt(diff2);
  // For golden {3,4} and ours {3,4.5}: diff2 is 0.25 and gold2 is 25, so relRms is sqrt(0.01) =
  // 0.1.
  e.pass = e.relRms <= tolerance.relRms;
  return e;
}

CallVerdict judgeCall(const OutputSet& ours, const std::vector<OutputSet>& goldenSets, const Tolerance& tolerance) {
  CallVerdict verdict;
  // Sets are tried in order, and the first one whose every golden output passes wins; outputs we
  // computed that a set does not name are ignored.
  for (size_t k = 0; k < goldenSets.size(); ++k) {
    std::vector<OutputError> errors;
    bool all = true;
    for (const auto& [name, golden] : goldenSets[k]) {
      const auto found = ours.find(name);
      OutputError e;
      if (found == ours.end()) {
        e.output = name;
        e.problem = "not computed";
      } else {
        e = compareOutput(name, found->second, golden, tolerance);
      }
      all = all && e.pass;
      errors.push_back(std::move(e));
    }
    if (all) {
      verdict.pass = true;
      verdict.matchedSet = k;
      verdict.errors = std::move(errors);
      return verdict;
    }
    // When no set matches, the reported errors stay those of the main set, and pass and matchedSet
    // keep their defaults; an empty list of sets also fails, with no errors.
    if (k == 0) verdict.errors = std::move(errors);
  }
  return verdict;
}

}  // namespace tavik::goldens
