#pragma once
// Loops over strided views: axes merged where the layouts allow, rows spread over threads.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/types.h"

namespace tavik::engine {

// A loop nest over one shape with the strides of several operands (output first, by habit).
// Adjacent axes are merged wherever every operand allows it; size-1 axes vanish.
struct LoopNest {
  Shape shape;                                // at least one axis
  std::vector<std::vector<int64_t>> strides;  // per operand, one per axis

  LoopNest(const Shape& shape, std::vector<std::vector<int64_t>> operandStrides);
  int64_t columns() const { return shape.back(); }
  int64_t rows() const;
  // Each operand's offset of the first element of row `row`.
  void rowOffsets(int64_t row, int64_t* offsets) const;
};

// Where an operand's rows lie in a nest: one value throughout (every stride 0), row r at
// r * rowStride (its outer axes chain like one), or only a walk over the axes finds them.
struct RowLayout {
  enum class Kind : uint8_t { Scalar, Linear, Walked };
  Kind kind = Kind::Walked;
  int64_t rowStride = 0;  // for Linear
  int64_t stride = 0;     // along the row
  // Whether `rows` rows of `columns` values from a row's start lie one after another.
  bool runsThrough(int64_t rows, int64_t columns) const {
    return kind == Kind::Linear && stride == 1 && (rows == 1 || rowStride == columns);
  }
};
RowLayout rowLayout(const LoopNest& nest, size_t operand);

// `rows` rows of `columns` values of a linearly laid out operand (`at`: the first one's first
// value) into a dense block, and back.
inline void loadRows(const RowLayout& layout, const uint32_t* at, uint32_t* block, int64_t rows, int64_t columns);
inline void storeRows(const RowLayout& layout, const uint32_t* block, uint32_t* at, int64_t rows, int64_t columns);

// Each operand's offset of one row after another, without a division per row.
class RowWalker {
 public:
  explicit RowWalker(const LoopNest& nest);
  void seek(int64_t row);
  void next();
  int64_t row() const { return row_; }
  const int64_t* offsets() const { return offsets_.data(); }

 private:
  const LoopNest* nest_;
  int64_t row_ = 0;
  std::vector<int64_t> index_;    // per axis but the last
  std::vector<int64_t> offsets_;  // per operand
};

// How a nest is cut into units of about `block` values for the threads: a long row in pieces
// of `span` columns, or short rows several to a unit, so that no unit is tiny.
struct NestTiling {
  int64_t span = 0;          // columns of one row a unit covers
  int64_t piecesPerRow = 1;  // above 1 only for rows longer than a block
  int64_t rowsPerUnit = 1;   // above 1 only for rows shorter than half a block
  int64_t units = 0;

  NestTiling(const LoopNest& nest, int64_t block);
  int64_t valuesPerUnit() const { return span * rowsPerUnit; }
  // Calls unit(walker, rows, first column, columns) for each unit of [begin, end) in order, the
  // walker at the unit's first row; the callee may step it on (walker.next()) from row to row.
  template <class Unit>
  void forEachUnit(const LoopNest& nest, int64_t begin, int64_t end, Unit&& unit) const;
};

// n values from `from` (stride 0: one value repeated) to `to`.
inline void copyRun(const uint32_t* from, int64_t fromStride, uint32_t* to, int64_t toStride, int64_t n) {
  if (fromStride == 1 && toStride == 1 && n >= 16) {
    std::memcpy(to, from, static_cast<size_t>(n) * 4);
  } else if (fromStride == 0) {
    const uint32_t value = *from;
    for (int64_t i = 0; i < n; ++i) to[i * toStride] = value;
  } else {
    for (int64_t i = 0; i < n; ++i) to[i * toStride] = from[i * fromStride];
  }
}

// Copies a view of 4-byte elements into another of the same shape (operand 0 of `nest` is the
// destination, operand 1 the source), spread over the threads.
void copyNest(const LoopNest& nest, const uint32_t* source, uint32_t* destination);

// Dense copy of a strided view of 4-byte elements.
void copyStrided(const uint32_t* source, const Shape& shape, const std::vector<int64_t>& strides,
                 uint32_t* destination);

inline void loadRows(const RowLayout& layout, const uint32_t* at, uint32_t* block, int64_t rows, int64_t columns) {
  if (layout.stride == 1 && layout.rowStride == columns) {
    copyRun(at, 1, block, 1, rows * columns);  // rows that follow each other: one run
    return;
  }
  for (int64_t r = 0; r < rows; ++r) copyRun(at + r * layout.rowStride, layout.stride, block + r * columns, 1, columns);
}

inline void storeRows(const RowLayout& layout, const uint32_t* block, uint32_t* at, int64_t rows, int64_t columns) {
  if (layout.stride == 1 && layout.rowStride == columns) {
    copyRun(block, 1, at, 1, rows * columns);
    return;
  }
  for (int64_t r = 0; r < rows; ++r) copyRun(block + r * columns, 1, at + r * layout.rowStride, layout.stride, columns);
}

template <class Unit>
void NestTiling::forEachUnit(const LoopNest& nest, int64_t begin, int64_t end, Unit&& unit) const {
  if (begin >= end) return;
  RowWalker walker(nest);
  const int64_t rows = nest.rows(), columns = nest.columns();
  walker.seek(piecesPerRow > 1 ? begin / piecesPerRow : begin * rowsPerUnit);
  for (int64_t u = begin; u < end; ++u) {
    const int64_t firstRow = piecesPerRow > 1 ? u / piecesPerRow : u * rowsPerUnit;
    if (walker.row() + 1 == firstRow) walker.next();
    else if (walker.row() != firstRow) walker.seek(firstRow);
    if (piecesPerRow > 1) {
      const int64_t first = u % piecesPerRow * span;
      unit(walker, int64_t{1}, first, std::min(span, columns - first));
    } else {
      unit(walker, std::min(rowsPerUnit, rows - firstRow), int64_t{0}, columns);
    }
  }
}

}  // namespace tavik::engine
