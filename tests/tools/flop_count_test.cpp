/*
 * Checks that graphFlops counts two floating-point operations per multiply-add of matrix products
 * and 2-D convolutions reachable from the given targets. It shows that a multiplication by a
 * constant adds nothing, and that a node reached through several targets is counted only once.
 */
#include "tools/bench-networks/flop_count.h"

#include <gtest/gtest.h>

namespace tavik::bench {
namespace {

using engine::DataType;
using engine::Tensor;

TEST(FlopCount, CountsTheProductsAndConvolutionsTheTargetsNeed) {
  engine::Graph g;
  Tensor a = g.placeholder({2, 3, 4}, DataType::Float16);
  Tensor b = g.placeholder({4, 5}, DataType::Float16);
  Tensor product = g.matrixMultiplication(a, b);  // [2, 3, 5], 4 multiply-adds each
  Tensor scaled = g.multiplication(product, g.constant(0.5, DataType::Float16));

  Tensor image = g.placeholder({1, 8, 8, 3}, DataType::Float16);
  engine::Convolution2DDescriptor same;
  same.paddingLeft = same.paddingRight = same.paddingTop = same.paddingBottom = 1;
  Tensor weights = g.placeholder({16, 3, 3, 3}, DataType::Float16);
  Tensor conv = g.convolution2D(image, weights, same);  // [1, 8, 8, 16], 27 each
  engine::Convolution2DDescriptor halving = same;
  halving.strideX = halving.strideY = 2;
  Tensor strided = g.convolution2D(image, weights, halving);  // [1, 4, 4, 16]

  const std::vector<Tensor> justProduct = {scaled};
  // The product has 2*3*5 = 30 outputs of 4 multiply-adds each, so the expected count is 2*30*4 =
  // 240. The scaling multiplication on top adds nothing.
  EXPECT_DOUBLE_EQ(graphFlops(g, justProduct), 2.0 * 2 * 3 * 5 * 4);
  const std::vector<Tensor> convolutions = {conv, strided};
  // Each output takes 3*3*3 = 27 multiply-adds. The padded convolution has 8*8*16 outputs and the
  // stride-2 one has 4*4*16, so the count is 2*80*16*27 = 69120.
  EXPECT_DOUBLE_EQ(graphFlops(g, convolutions), 2.0 * (8 * 8 + 4 * 4) * 16 * 27);
  // A node reached twice is counted once.
  const std::vector<Tensor> twice = {scaled, product};
  // The count is unchanged from the scaled-only case, because product is reachable both directly
  // and through scaled.
  EXPECT_DOUBLE_EQ(graphFlops(g, twice), 2.0 * 2 * 3 * 5 * 4);
}

}  // namespace
}  // namespace tavik::bench
