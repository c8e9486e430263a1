#pragma once
// A model folder from a Stable Diffusion v1 checkpoint in the safetensors format: its tensors are
// named by the weight keys. Every file the networks read is checked in the checkpoint before the
// first byte is written; the fixed tables are written as make-test-model writes them, the
// preview head from the common linear reading of SD v1 latents as colours.

#include <filesystem>
#include <vector>

#include "tools/convert-checkpoint/safetensors.h"
#include "tools/model-folder/model_writer.h"
#include "tools/model-folder/weight_inventory.h"

namespace tavik::checkpoint {

struct ConversionOptions {
  std::filesystem::path checkpoint;
  std::filesystem::path folder;
  std::filesystem::path mergesFile;
  int threads = 0;
};

struct ConversionSummary {
  size_t files = 0;    // written
  int64_t bytes = 0;   // of the weight files
  size_t skipped = 0;  // checkpoint tensors no file is made from
};

// Throws CheckpointError with one line (naming the tensor where there is one): a pickle
// checkpoint, a damaged file, a tensor the folder needs missing, of the wrong shape or of an
// unsupported dtype; the checkpoint's other tensors are skipped whatever their dtype. The folder
// is written beside options.folder and swapped in once complete, the marker "betas.bin" last, so a
// failed or killed conversion leaves what was there. Writing errors (a full disk, a file-size
// limit) and an output that is a link, a file or a folder of other files are std::runtime_error.
ConversionSummary convertCheckpoint(const std::vector<modelfolder::WeightFile>& files,
                                    const ConversionOptions& options);

// The preview head's 1x1 convolution [3, 4] (red, green, blue rows over the four latent
// channels) and its bias [3], mapping a latent's approximate colour from -1..1 into 0..1.
std::vector<double> latentPreviewWeight();
std::vector<double> latentPreviewBias();

}  // namespace tavik::checkpoint
