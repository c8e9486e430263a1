/*
 * Builds merged loop nests over strided views and walks them row by row for the threads. LoopNest
 * drops size-1 axes and folds an axis into the one before it when every operand's strides chain.
 * rowLayout classifies where one operand's rows lie, and RowWalker keeps per-axis indices so
 * stepping to the next row costs additions, not divisions. NestTiling cuts the rows into units for
 * parallelFor, and copyNest combines all of these to copy 4-byte elements.
 */
#include "engine/compiler/strided_copy.h"

#include "engine/kernels/parallel.h"
#include "engine/compiler/shape_rules.h"

namespace tavik::engine {

LoopNest::LoopNest(const Shape& in, std::vector<std::vector<int64_t>> operandStrides) {
  const size_t operands = operandStrides.size();
  strides.assign(operands, {});
  for (size_t axis = 0; axis < in.size(); ++axis) {
    if (in[axis] == 1) continue;
    // The first axis kept can never merge, having no earlier axis.
    bool merge = !shape.empty();
    for (size_t o = 0; merge && o < operands; ++o) {
      // Merges when the previous kept axis's stride equals this axis's stride times its extent for
      // every operand; dense [2, 3] with strides [3, 1] gives 3 == 1 * 3, so it becomes [6] with
      // stride 1.
      merge = strides[o].back() == operandStrides[o][axis] * in[axis];
    }
    if (merge) {
      shape.back() *= in[axis];
      for (size_t o = 0; o < operands; ++o) strides[o].back() = operandStrides[o][axis];
    } else {
      shape.push_back(in[axis]);
      for (size_t o = 0; o < operands; ++o) strides[o].push_back(operandStrides[o][axis]);
    }
  }
  // When every axis is size 1, or there are none, a one-element nest with stride 0 keeps columns()
  // and rows() at 1.
  if (shape.empty()) {
    shape.push_back(1);
    for (auto& s : strides) s.push_back(0);
  }
}

// Zero columns give zero rows rather than a division by zero.
int64_t LoopNest::rows() const { return columns() == 0 ? 0 : elementCount(shape) / columns(); }

void LoopNest::rowOffsets(int64_t row, int64_t* offsets) const {
  for (size_t o = 0; o < strides.size(); ++o) offsets[o] = 0;
  // Decodes `row` as a mixed-radix number over all axes but the last, innermost first; for shape
  // [2, 3, 4], row 5 is index 2 on axis 1 and index 1 on axis 0.
  for (size_t axis = shape.size() - 1; axis-- > 0;) {
    const int64_t index = row % shape[axis];
    row /= shape[axis];
    for (size_t o = 0; o < strides.size(); ++o) offsets[o] += index * strides[o][axis];
  }
}

RowLayout rowLayout(const LoopNest& nest, size_t operand) {
  const std::vector<int64_t>& strides = nest.strides[operand];
  RowLayout layout;
  layout.stride = strides.back();
  const size_t outer = nest.shape.size() - 1;
  if (std::all_of(strides.begin(), strides.end(), [](int64_t s) { return s == 0; })) {
    layout.kind = RowLayout::Kind::Scalar;
    return layout;
  }
  // The row axis's outer neighbour steps from row to row; a single-axis nest has one row, so 0.
  layout.rowStride = outer > 0 ? strides[outer - 1] : 0;
  for (size_t a = 0; a + 1 < outer; ++a)
    if (strides[a] != strides[a + 1] * nest.shape[a + 1]) return layout;
  layout.kind = RowLayout::Kind::Linear;
  return layout;
}

RowWalker::RowWalker(const LoopNest& nest)
    : nest_(&nest), index_(nest.shape.size() - 1), offsets_(nest.strides.size()) {}

void RowWalker::seek(int64_t row) {
  row_ = row;
  nest_->rowOffsets(row, offsets_.data());
  for (size_t axis = index_.size(); axis-- > 0;) {
    index_[axis] = row % nest_->shape[axis];
    row /= nest_->shape[axis];
  }
}

void RowWalker::next() {
  ++row_;
  const size_t operands = offsets_.size();
  // Odometer step: add the innermost outer axis's stride, and on wrap-around take back its full
  // extent and carry into the next axis out.
  for (size_t axis = index_.size(); axis-- > 0;) {
    for (size_t o = 0; o < operands; ++o) offsets_[o] += nest_->strides[o][axis];
    if (++index_[axis] < nest_->shape[axis]) return;
    for (size_t o = 0; o < operands; ++o) offsets_[o] -= nest_->strides[o][axis] * nest_->shape[axis];
    index_[axis] = 0;
  }
}

NestTiling::NestTiling(const LoopNest& nest, int64_t block) {
  const int64_t columns = nest.columns();
  if (columns == 0) return;
  // Example: 40000 columns with block 16384 give span 16384 and 3 pieces per row, the last
  // covering 7232 columns.
  if (columns > block) {
    span = block;
    piecesPerRow = (columns + block - 1) / block;
    units = nest.rows() * piecesPerRow;
  } else {
    span = columns;
    // Example: 100 columns with block 16384 give 163 rows per unit.
    rowsPerUnit = std::max<int64_t>(1, block / columns);
    units = (nest.rows() + rowsPerUnit - 1) / rowsPerUnit;
  }
}

void copyNest(const LoopNest& nest, const uint32_t* source, uint32_t* destination) {
  const NestTiling tiling(nest, 16384);
  // Strides along the row: operand 0 is the destination, operand 1 the source.
  const int64_t toStride = nest.strides[0].back(), fromStride = nest.strides[1].back();
  kernels::parallelFor(tiling.units, [&](int64_t begin, int64_t end) {
    tiling.forEachUnit(nest, begin, end, [&](RowWalker& walker, int64_t rows, int64_t first, int64_t n) {
      for (int64_t r = 0; r < rows; ++r) {
        // forEachUnit places the walker at the unit's first row; each later row is one step on.
        if (r > 0) walker.next();
        const int64_t* at = walker.offsets();
        copyRun(source + at[1] + first * fromStride, fromStride, destination + at[0] + first * toStride, toStride, n);
      }
    });
  });
}

void copyStrided(const uint32_t* source, const Shape& shape, const std::vector<int64_t>& strides,
                 uint32_t* destination) {
  // The destination is dense and comes first, matching copyNest's operand order.
  copyNest(LoopNest(shape, {denseStrides(shape), strides}), source, destination);
}

}  // namespace tavik::engine
