#pragma once
// What the per-instruction-set attention loops receive: plain data, offsets and layout sizes
// precomputed, so those files need no shared inline code. Private to engine/kernels.
//
// The loops keep queries along the vector lanes: scores are held transposed as [keys, queries],
// so the softmax's running maximum and sum are lane-wise (no reductions across lanes), and
// neither product pads the head size to a whole vector. A "word" is one operand element of a
// product: a float32, or with bfloat16 products two bfloat16 that the dot product instruction
// multiplies and sums together (neighbours along the reduction axis).

#include <cstdint>

namespace tavik::engine::kernels {

struct AttentionPlan {
  // float32, or bfloat16 where the flag below says so (only the bfloat16 product format takes
  // bfloat16 operands).
  const void* q;
  const void* k;
  const void* v;
  const float* mask;  // null without a mask
  void* out;
  bool qBFloat16, kBFloat16, vBFloat16, outBFloat16;
  // Per flattened batch index: where that batch's matrices start.
  const int64_t* qOffset;
  const int64_t* kOffset;
  const int64_t* vOffset;
  const int64_t* outOffset;
  const int64_t* maskOffset;
  int64_t queries, keys, headSize, valueSize;
  // Row and column strides of each operand.
  int64_t qRow, qCol, kRow, kCol, vRow, vCol, outRow, outCol, maskRow, maskCol;
  float scale;  // the queries' factor: the attention's scale times log2 e
  int64_t queryTile;   // queries per work item
  int64_t queryLanes;  // queryTile rounded up to whole vectors
  int64_t keyTile;     // keys per step, even
  int64_t queryTiles;  // work items per batch index
  // Packed operands, in words: K as [keys, headWords], V transposed in blocks of one key tile,
  // [key tiles, valueSize, keyTileWords], so the rows a tile's product reads lie together
  // (whole-length rows a power of two apart would share a handful of cache sets).
  int64_t headWords, keyTileWords, valueBlockWords;
  // Floats of one batch index's packed K and V, and of one thread's tile (with a bfloat16 output,
  // the tile's normalised rows are staged in float32 before they are rounded).
  int64_t packedFloats, tileFloats;
  // When not null, K and V of the batch index being run, packed once for all threads (used
  // when there are fewer batch indices than threads, which would otherwise each pack the same).
  float* sharedPacked;
};

}  // namespace tavik::engine::kernels
