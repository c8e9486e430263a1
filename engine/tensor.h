#pragma once
// A handle to one value of a graph: its node, shape and element type.

#include <cstdint>
#include <functional>

#include "engine/types.h"

namespace tavik::engine {

// Index of a node in its graph's IR.
struct NodeId {
  uint32_t value = UINT32_MAX;
  bool valid() const { return value != UINT32_MAX; }
  bool operator==(const NodeId&) const = default;
  auto operator<=>(const NodeId&) const = default;
};

class Tensor {
 public:
  Tensor() = default;
  Tensor(uint64_t graph, NodeId node, Shape shape, DataType type)
      : graph_(graph), node_(node), shape_(std::move(shape)), type_(type) {}

  bool valid() const { return node_.valid(); }
  const Shape& shape() const { return shape_; }
  int rank() const { return static_cast<int>(shape_.size()); }
  DataType dataType() const { return type_; }
  NodeId node() const { return node_; }
  // Serial number of the graph the tensor belongs to.
  uint64_t graph() const { return graph_; }

  bool operator==(const Tensor& other) const { return graph_ == other.graph_ && node_ == other.node_; }

 private:
  uint64_t graph_ = 0;
  NodeId node_;
  Shape shape_;
  DataType type_ = DataType::Float32;
};

}  // namespace tavik::engine

template <>
struct std::hash<tavik::engine::Tensor> {
  size_t operator()(const tavik::engine::Tensor& t) const noexcept {
    return std::hash<uint64_t>()(t.graph() * 1000003u + t.node().value);
  }
};
