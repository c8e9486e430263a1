#pragma once
// The denoising UNet as three pieces that hand each other the skip connections, the time
// embedding and the running feature map as one ordered list. The body and the tail take the
// previous piece's list with the context appended and consume it from its end.

#include <string>
#include <vector>

#include "engine/graph.h"
#include "graphs/weight_store.h"

namespace tavik::graphs {

// x [1, H, W, 4], temb [1, 320], context [B, 77, 768]. Returns skips 0-11, emb [1, 1280] and h.
// Without `slow` the latent is broadcast to the context batch; with it the attention is sliced.
std::vector<engine::Tensor> unetHead(engine::Graph&, const Path& model, engine::Tensor x, engine::Tensor temb,
                                     engine::Tensor context, const std::string& name, bool slow);
// The head's 14 results + context. Returns skips 0-6 (unchanged), emb and h.
std::vector<engine::Tensor> unetBody(engine::Graph&, const Path& model, std::vector<engine::Tensor> tensors,
                                     const std::string& name, bool slow);
// The body's 9 results + context. Returns the predicted noise [B, H, W, 4].
engine::Tensor unetTail(engine::Graph&, const Path& model, std::vector<engine::Tensor> tensors,
                        const std::string& name, bool slow);

}  // namespace tavik::graphs
