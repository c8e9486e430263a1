/*
 * Lists the weight files a model folder needs by building each network's graph against a model
 * path that is never read. Meanwhile a LoadRecorder answers every weight load with a placeholder
 * and notes the file name, shape, type and the network being built. weightInventory builds the
 * networks in a fixed order and sets the network name before each one, so that order decides both
 * each file's recorded network and the order of the returned list. A file loaded again by a later
 * network is only checked against its first record.
 */
#include "tools/model-folder/weight_inventory.h"

#include <map>
#include <optional>
#include <stdexcept>

#include "engine/graph.h"
#include "graphs/autoencoder.h"
#include "graphs/diffusion_math.h"
#include "graphs/primitives.h"
#include "graphs/text_encoder.h"
#include "graphs/unet.h"
#include "graphs/weight_store.h"

namespace tavik::modelfolder {
namespace {

using engine::DataType;
using engine::Graph;
using engine::Shape;
using engine::Tensor;

// Answers every load with a placeholder of the stated shape, so nothing is read and the folder
// need not exist yet.
class LoadRecorder : public graphs::WeightLoadObserver {
 public:
  std::optional<Tensor> onLoad(Graph& graph, const std::string& key, const graphs::Path& file,
                               const Shape& shape, DataType type) override {
    std::string name = file.filename().string();
    // Files are keyed by file name, not by load key; index_ maps each name to its place in files_.
    auto found = index_.find(name);
    if (found == index_.end()) {
      index_.emplace(name, files_.size());
      files_.push_back({key, name, shape, type, network_});
    } else {
      const WeightFile& seen = files_[found->second];
      // Repeat loads compare element count and type only. Two readers may state different shapes
      // for one file, such as {320} and {1,1,320}, as long as both hold 320 elements; the first
      // shape is kept.
      if (engine::elementCount(seen.shape) != engine::elementCount(shape) || seen.type != type)
        throw std::runtime_error("weight file " + name + " is read as " + engine::shapeString(seen.shape) +
                                 " " + engine::dataTypeName(seen.type) + " by " + seen.network +
                                 " and as " + engine::shapeString(shape) + " " +
                                 engine::dataTypeName(type) + " by " + network_);
    }
    // Every load, first or repeat, gets a new placeholder in the caller's graph.
    return graph.placeholder(shape, type);
  }

  void setNetwork(std::string network) { network_ = std::move(network); }
  // Moves the list out, so the recorder holds no files afterwards.
  std::vector<WeightFile> take() { return std::move(files_); }

 private:
  std::string network_;
  std::map<std::string, size_t> index_;
  std::vector<WeightFile> files_;
};

}  // namespace

std::vector<WeightFile> weightInventory() {
  // No file is opened: the recorder answers every load. Weight shapes do not depend on the
  // spatial size, so the networks are built at small sizes.
  const graphs::Path model = "/model-folder-not-read";
  const Shape latent = {1, 8, 8, 4};
  LoadRecorder recorder;
  // The scope is held to the end of the function, so it spans every build below.
  graphs::ScopedWeightLoadObserver scope(recorder);

  recorder.setNetwork("text encoder");
  {
    // Each network gets its own Graph in its own block, so one graph is discarded before the next
    // is built.
    Graph g;
    graphs::textEncoder(g, model, g.placeholder({2, 77}, DataType::Int32),
                        "cond_stage_model.transformer.text_model");
  }
  recorder.setNetwork("time embedding");
  {
    Graph g;
    graphs::timestepEmbedding(g, model, g.placeholder({1}, DataType::Int32));
  }
  recorder.setNetwork("unet");
  {
    Graph g;
    Tensor context = g.placeholder({2, 77, 768}, DataType::Float16);
    // The UNet is built in three parts. The context tensor is appended to the outputs of the head
    // and of the body so that the next part receives it with them.
    auto tensors = graphs::unetHead(g, model, g.placeholder(latent, DataType::Float16),
                                    g.placeholder({1, 320}, DataType::Float16), context,
                                    "model.diffusion_model", false);
    tensors.push_back(context);
    tensors = graphs::unetBody(g, model, tensors, "model.diffusion_model", false);
    tensors.push_back(context);
    graphs::unetTail(g, model, tensors, "model.diffusion_model", false);
  }
  recorder.setNetwork("sampler step");
  {
    Graph g;
    Tensor x = g.placeholder(latent, DataType::Float16);
    Tensor next = graphs::ddimStep(g, model, x, g.placeholder(latent, DataType::Float16),
                                   g.placeholder(latent, DataType::Float16),
                                   g.placeholder({1}, DataType::Int32), g.placeholder({1}, DataType::Int32),
                                   g.placeholder({1}, DataType::Float16));
    // The name is switched between the two builds in this graph, so files that conv2d first loads
    // for aux_output_conv are recorded under step preview.
    recorder.setNetwork("step preview");
    graphs::conv2d(g, model, next, "aux_output_conv", 3, 1, 1, true);
  }
  recorder.setNetwork("decoder");
  {
    Graph g;
    graphs::vaeDecoder(g, model, g.placeholder(latent, DataType::Float16));
  }
  recorder.setNetwork("encoder");
  {
    Graph g;
    Tensor moments = graphs::vaeEncoder(g, model, g.placeholder({64, 64, 4}, DataType::UInt8));
    Tensor noise = g.placeholder(latent, DataType::Float16);
    Tensor sample = graphs::sampleLatent(g, moments, noise);
    // sample comes from the encoder's moments, so forward noising is built on an encoder output in
    // the same graph. Files it reads first are recorded under forward noising.
    recorder.setNetwork("forward noising");
    graphs::addNoise(g, model, g.placeholder({1}, DataType::Int32), g.placeholder({29}, DataType::Int32),
                     sample, noise);
  }
  return recorder.take();
}

}  // namespace tavik::modelfolder
