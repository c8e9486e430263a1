// convert-checkpoint's conversion on small checkpoints the tests write.

#include "tools/convert-checkpoint/checkpoint_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "engine/half.h"
#include "tests/support/scratch_folder.h"
#include "tools/model-folder/weight_values.h"

namespace tavik::checkpoint {
namespace {

namespace fs = std::filesystem;
using engine::DataType;
using modelfolder::WeightFile;

std::vector<std::byte> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

// A few files of each sort the readers state, with the shapes a checkpoint gives them.
struct Entry {
  WeightFile file;
  std::vector<int64_t> checkpointShape;
};
std::vector<Entry> smallModel() {
  return {
      {{"model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.input_blocks.0.0.weight.bin", {8, 4, 3, 3},
        DataType::Float16, "unet"},
       {8, 4, 3, 3}},
      {{"model.diffusion_model.input_blocks.0.0.bias", "model.diffusion_model.input_blocks.0.0.bias.bin", {1, 1, 1, 8},
        DataType::Float16, "unet"},
       {8}},
      {{"cond_stage_model.transformer.text_model.final_layer_norm.weight",
        "cond_stage_model.transformer.text_model.final_layer_norm.weight.bin", {1, 1, 64}, DataType::Float16, "text encoder"},
       {64}},
      {{"cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight",
        "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight.bin", {16, 8, 1, 1}, DataType::Float16,
        "text encoder"},
       {16, 8}},
      {{"first_stage_model.decoder.norm_out.weight", "first_stage_model.decoder.norm_out.weight.bin", {1, 1, 1, 32, 2},
        DataType::Float16, "decoder"},
       {64}},
      {{"alphas_cumprod", "alphas_cumprod.bin", {1000}, DataType::Float16, "forward noising"}, {}},
      {{"temb_coefficients", "temb_coefficients_fp32.bin", {160}, DataType::Float32, "time embedding"}, {}},
      {{"causal_mask", "causal_mask.bin", {1, 1, 77, 77}, DataType::Float16, "text encoder"}, {}},
      {{"aux_output_conv.weight", "aux_output_conv.weight.bin", {3, 4, 1, 1}, DataType::Float16, "step preview"}, {}},
      {{"aux_output_conv.bias", "aux_output_conv.bias.bin", {1, 1, 1, 3}, DataType::Float16, "step preview"}, {}},
  };
}

std::vector<WeightFile> inventory() {
  std::vector<WeightFile> files;
  for (const Entry& e : smallModel()) files.push_back(e.file);
  return files;
}

bool fixedTable(const std::string& key) {
  return key == "alphas_cumprod" || key == "temb_coefficients" || key == "causal_mask" ||
         key.rfind("aux_output_conv", 0) == 0;
}

// A stored float16 file's elements in the checkpoint's type.
std::vector<std::byte> asType(const std::vector<std::byte>& half, TensorType type) {
  const size_t n = half.size() / 2;
  std::vector<float> floats(n);
  engine::halfToFloat(reinterpret_cast<const uint16_t*>(half.data()), floats.data(), n);
  std::vector<std::byte> out(n * tensorTypeSize(type));
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &floats[i], 4);
    if (type == TensorType::F32) std::memcpy(out.data() + 4 * i, &bits, 4);
    else if (type == TensorType::BF16) {
      const uint16_t high = uint16_t(bits >> 16);
      std::memcpy(out.data() + 2 * i, &high, 2);
    } else std::memcpy(out.data() + 2 * i, half.data() + 2 * i, 2);
  }
  return out;
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    merges_ = root_ / "merges.txt";
    std::ofstream(merges_) << "#version: 0.2\na b\n";
    // The source folder: make-test-model's values, rounded where a type needs it below.
    source_ = root_ / "source";
    modelfolder::writeModelFolder(inventory(), {source_, 7, merges_, 2});
  }

  // The source folder's networks' files as a checkpoint of one type.
  std::vector<TensorToWrite> checkpointOf(TensorType type) const {
    std::vector<TensorToWrite> tensors;
    for (const Entry& e : smallModel()) {
      if (fixedTable(e.file.key)) continue;
      tensors.push_back({e.file.key, type, e.checkpointShape, asType(contents(source_ / e.file.fileName), type)});
    }
    return tensors;
  }

  ConversionOptions options(const fs::path& checkpoint) const { return {checkpoint, root_ / "out", merges_, 2}; }

  const testsupport::ScratchFolder scratch_{"checkpoint-test"};
  const fs::path root_ = scratch_.root();
  fs::path merges_, source_;
};

class RoundTrip : public CheckpointTest, public ::testing::WithParamInterface<TensorType> {};

TEST_P(RoundTrip, FolderWrittenAsCheckpointConvertsBackByteEqual) {
  std::vector<TensorToWrite> tensors = checkpointOf(GetParam());
  if (GetParam() == TensorType::BF16) {
    // bfloat16 keeps fewer bits than float16: the source must hold values both represent.
    for (TensorToWrite& t : tensors)
      for (size_t i = 1; i < t.bytes.size(); i += 2) t.bytes[i - 1] = std::byte(0);
    for (TensorToWrite& t : tensors) {
      // Write the bf16 values back into the source as float16, the expected result.
      std::vector<uint16_t> half(t.bytes.size() / 2);
      for (size_t i = 0; i < half.size(); ++i) {
        uint16_t high;
        std::memcpy(&high, t.bytes.data() + 2 * i, 2);
        const uint32_t bits = uint32_t(high) << 16;
        float v;
        std::memcpy(&v, &bits, 4);
        half[i] = engine::floatToHalf(v);
      }
      std::ofstream(source_ / (t.name + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(half.data()), std::streamsize(half.size() * 2));
    }
  }
  writeSafetensors(root_ / "model.safetensors", tensors);
  const auto summary = convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
  EXPECT_EQ(summary.files, smallModel().size());
  for (const Entry& e : smallModel()) {
    if (e.file.key.rfind("aux_output_conv", 0) == 0) continue;
    EXPECT_EQ(contents(root_ / "out" / e.file.fileName), contents(source_ / e.file.fileName)) << e.file.fileName;
  }
  EXPECT_TRUE(fs::exists(root_ / "out" / modelfolder::kMarkerName));
  EXPECT_EQ(contents(root_ / "out" / modelfolder::kMergesName), contents(merges_));
}

INSTANTIATE_TEST_SUITE_P(Types, RoundTrip, ::testing::Values(TensorType::F16, TensorType::F32, TensorType::BF16),
                         [](const ::testing::TestParamInfo<TensorType>& info) { return tensorTypeName(info.param); });

TEST_F(CheckpointTest, PreviewHeadReadsLatentColoursIntoZeroToOne) {
  writeSafetensors(root_ / "model.safetensors", checkpointOf(TensorType::F16));
  convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
  const std::vector<std::byte> weight = contents(root_ / "out" / "aux_output_conv.weight.bin");
  ASSERT_EQ(weight.size(), 24u);
  std::vector<float> w(12);
  engine::halfToFloat(reinterpret_cast<const uint16_t*>(weight.data()), w.data(), 12);
  // Red of latent channel 0 and blue of channel 3, halved into the head's range around 0.5.
  EXPECT_NEAR(w[0], 0.149f, 1e-3f);
  EXPECT_NEAR(w[2 * 4 + 3], -0.2365f, 1e-3f);
  const std::vector<std::byte> bias = contents(root_ / "out" / "aux_output_conv.bias.bin");
  EXPECT_EQ(engine::halfToFloat(uint16_t(uint8_t(bias[0])) | uint16_t(uint8_t(bias[1])) << 8), 0.5f);
}

struct Refusal {
  std::string name;
  std::function<void(const fs::path& file, std::vector<TensorToWrite>& tensors)> make;
  std::string message;
};

class CheckpointRefusal : public CheckpointTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CheckpointRefusal, OneLineNamingWhatIsWrong) {
  std::vector<TensorToWrite> tensors = checkpointOf(TensorType::F16);
  fs::path file = root_ / "model.safetensors";
  writeSafetensors(file, tensors);
  GetParam().make(file, tensors);
  if (!fs::exists(file)) file = root_ / "model.ckpt";
  try {
    convertCheckpoint(inventory(), options(file));
    FAIL() << "accepted";
  } catch (const CheckpointError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root_ / "out" / modelfolder::kMarkerName));
}

void rewrite(const fs::path& file, const std::vector<TensorToWrite>& tensors) { writeSafetensors(file, tensors); }
void patchHeader(const fs::path& file, const std::string& from, const std::string& to) {
  std::vector<std::byte> bytes = contents(file);
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(from.size(), to.size());
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::binary) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointRefusal,
    ::testing::Values(
        Refusal{"HeaderNotJson", [](const fs::path& f, auto&) { patchHeader(f, "{\"", "[\""); }, "header is not valid JSON"},
        Refusal{"HeaderPastTheFile",
                [](const fs::path& f, auto&) {
                  std::vector<std::byte> b = contents(f);
                  b[5] = std::byte(1);
                  std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
                },
                "runs past the end of the file"},
        Refusal{"OffsetsOutsideTheData",
                [](const fs::path& f, auto&) {
                  std::vector<std::byte> b = contents(f);
                  fs::resize_file(f, b.size() - 100);
                },
                "lie outside the data"},
        Refusal{"TensorMissing",
                [](const fs::path& f, std::vector<TensorToWrite>& t) {
                  t.erase(t.begin() + 1);
                  rewrite(f, t);
                },
                "tensor model.diffusion_model.input_blocks.0.0.bias is missing"},
        Refusal{"WrongShape",
                [](const fs::path& f, std::vector<TensorToWrite>& t) {
                  t[3].shape = {8, 16};  // a transposed dense weight
                  rewrite(f, t);
                },
                "tensor cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight has the shape [8, 16]"},
        Refusal{"UnsupportedDtype", [](const fs::path& f, auto&) { patchHeader(f, "\"F16\"", "\"I16\""); },
                "unsupported dtype I16"},
        Refusal{"PickleCheckpoint",
                [](const fs::path& f, auto&) {
                  fs::rename(f, f.parent_path() / "model.ckpt");
                },
                "convert it to safetensors first"},
        Refusal{"PickleInsideASafetensorsName",
                [](const fs::path& f, auto&) { std::ofstream(f, std::ios::binary) << "PK\x03\x04 archive"; },
                "is a pickle checkpoint"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
}  // namespace tavik::checkpoint
