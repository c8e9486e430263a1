#pragma once
// What the per-instruction-set attention loops receive: plain data, offsets precomputed, so those
// files need no shared inline code. Private to engine/kernels.

#include <cstdint>

namespace tavik::engine::kernels {

struct AttentionPlan {
  const float* q;
  const float* k;
  const float* v;
  const float* mask;  // null without a mask
  float* out;
  // Per flattened batch index: where that batch's matrices start.
  const int64_t* qOffset;
  const int64_t* kOffset;
  const int64_t* vOffset;
  const int64_t* outOffset;
  const int64_t* maskOffset;
  int64_t queries, keys, headSize, valueSize;
  // Row and column strides of each operand.
  int64_t qRow, qCol, kRow, kCol, vRow, vCol, outRow, outCol, maskRow, maskCol;
  float scale;
  int64_t queryTile;  // rows per work item
  int64_t keyTile;    // keys per step, a multiple of the vector width
  int64_t queryTiles; // work items per batch index
  // When not null, K and V of the batch index being run, packed once for all threads (used
  // when there are fewer batch indices than threads, which would otherwise each pack the same).
  float* sharedPacked;
};

}  // namespace tavik::engine::kernels
