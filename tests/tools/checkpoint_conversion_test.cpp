// convert-checkpoint's conversion on small checkpoints the tests write.

#include "tools/convert-checkpoint/checkpoint_conversion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "engine/half.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/unwritten_fifo.h"
#include "tools/model-folder/weight_values.h"

namespace tavik::checkpoint {
namespace {

namespace fs = std::filesystem;
using engine::DataType;
using modelfolder::WeightFile;

// Reads a file whole into bytes; a missing file gives an empty vector.
std::vector<std::byte> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::byte> bytes(chars.size());
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());  // the empty marker has no data
  return bytes;
}

// Every entry below a folder by its relative name, with its bytes ("-> target" for a link,
// nothing for a folder).
std::map<std::string, std::vector<std::byte>> folderContents(const fs::path& folder) {
  // Keys are paths relative to the folder, with a trailing "/" for folders, so two snapshots
  // compare equal only for the same tree, the same file bytes and the same link targets.
  std::map<std::string, std::vector<std::byte>> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    // The link check comes first because directory_entry::is_directory follows links, which would
    // list a link to a folder as a folder.
    if (entry.is_symlink()) {
      const std::string target = "-> " + fs::read_symlink(entry.path()).string();
      files[name] = std::vector<std::byte>(reinterpret_cast<const std::byte*>(target.data()),
                                           reinterpret_cast<const std::byte*>(target.data() + target.size()));
    } else if (entry.is_directory()) {
      files[name + "/"] = {};
    } else {
      files[name] = contents(entry.path());
    }
  }
  return files;
}

// Only the top level, so a test can see whether a conversion left any extra entry beside the
// output folder.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> result;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) result.insert(entry.path().filename().string());
  return result;
}

// A few files of each sort the readers state, with the shapes a checkpoint gives them.
struct Entry {
  // The file as the model folder stores it, with the folder's shape, type and group.
  WeightFile file;
  // The same tensor's shape in a checkpoint, e.g. {8} for a bias the folder stores as {1, 1, 1,
  // 8}; it stays empty for fixed tables, which checkpointOf leaves out.
  std::vector<int64_t> checkpointShape;
};
// One or two tiny files per group, eleven in all, so a whole conversion runs in milliseconds.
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
      {{"cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.bias",
        "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.bias.bin", {1, 1, 1, 16}, DataType::Float16,
        "text encoder"},
       {16}},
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

// Keys whose files do not come from the checkpoint: checkpointOf leaves them out, and comparisons
// skip the aux_output_conv files because the conversion writes its own values for them.
bool fixedTable(const std::string& key) {
  return key == "alphas_cumprod" || key == "temb_coefficients" || key == "causal_mask" ||
         key.rfind("aux_output_conv", 0) == 0;
}

// A stored float16 file's elements in the checkpoint's type.
std::vector<std::byte> asType(const std::vector<std::byte>& half, TensorType type) {
  // Element count: two bytes per float16, so a 16-byte bias file gives 8.
  const size_t n = half.size() / 2;
  std::vector<float> floats(n);
  engine::halfToFloat(reinterpret_cast<const uint16_t*>(half.data()), floats.data(), n);
  std::vector<std::byte> out(n * tensorTypeSize(type));
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &floats[i], 4);
    // F32 keeps the float's bits unchanged.
    if (type == TensorType::F32) std::memcpy(out.data() + 4 * i, &bits, 4);
    else if (type == TensorType::BF16) {
      // BF16 keeps the top 16 bits of the float without rounding, e.g. 1.0f (0x3F800000) gives
      // 0x3F80.
      const uint16_t high = uint16_t(bits >> 16);
      std::memcpy(out.data() + 2 * i, &high, 2);
    } else std::memcpy(out.data() + 2 * i, half.data() + 2 * i, 2);
  }
  return out;
}

class CheckpointTest : public ::testing::Test {
 protected:
  // Writes a merges file with a header and one rule, then a source model folder holding every
  // inventory file; the source files are what each conversion must reproduce.
  void SetUp() override {
    merges_ = root_ / "merges.txt";
    std::ofstream(merges_) << "#version: 0.2\na b\n";
    // The source folder: make-test-model's values, rounded where a type needs it below.
    source_ = root_ / "source";
    modelfolder::writeModelFolder(inventory(), {source_, 7, merges_, 2});
  }

  // The source folder's networks' files as a checkpoint of one type.
  std::vector<TensorToWrite> checkpointOf(TensorType type) const {
    // Each tensor's bytes are the source file's values re-encoded in `type`, under the
    // checkpoint's shape, so converting back should give the source file again.
    std::vector<TensorToWrite> tensors;
    for (const Entry& e : smallModel()) {
      if (fixedTable(e.file.key)) continue;
      tensors.push_back({e.file.key, type, e.checkpointShape, asType(contents(source_ / e.file.fileName), type)});
    }
    return tensors;
  }

  // Output always goes to root_/out with the same merges file.
  ConversionOptions options(const fs::path& checkpoint) const { return {checkpoint, root_ / "out", merges_, 2}; }

  // Declared before root_, so the scratch folder exists when root_ is initialised from it; members
  // are built in declaration order.
  const testsupport::ScratchFolder scratch_{"checkpoint-test"};
  const fs::path root_ = scratch_.root();
  fs::path merges_, source_;
};

// The parameter is the checkpoint's tensor type.
class RoundTrip : public CheckpointTest, public ::testing::WithParamInterface<TensorType> {};

TEST_P(RoundTrip, FolderWrittenAsCheckpointConvertsBackByteEqual) {
  std::vector<TensorToWrite> tensors = checkpointOf(GetParam());
  if (GetParam() == TensorType::BF16) {
    // bfloat16 keeps fewer bits than float16: the source must hold values both represent.
    for (TensorToWrite& t : tensors)
      for (size_t i = 1; i < t.bytes.size(); i += 2) t.bytes[i - 1] = std::byte(0);
    // With each bf16 value's low byte cleared only the sign and upper exponent bits remain, so
    // every value is zero or a signed power of two; the expected float16 files are then rebuilt
    // from exactly these values.
    for (TensorToWrite& t : tensors) {
      // Write the bf16 values back into the source as float16, the expected result.
      std::vector<uint16_t> half(t.bytes.size() / 2);
      for (size_t i = 0; i < half.size(); ++i) {
        uint16_t high;
        std::memcpy(&high, t.bytes.data() + 2 * i, 2);
        // A bf16 value widens to float by becoming the upper 16 bits.
        const uint32_t bits = uint32_t(high) << 16;
        float v;
        std::memcpy(&v, &bits, 4);
        half[i] = engine::floatToHalf(v);
      }
      // Each networks entry's file name is its key plus ".bin", so t.name finds the file to
      // overwrite.
      std::ofstream(source_ / (t.name + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(half.data()), std::streamsize(half.size() * 2));
    }
  }
  writeSafetensors(root_ / "model.safetensors", tensors);
  const auto summary = convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
  // The count covers all eleven inventory files, the fixed tables included.
  EXPECT_EQ(summary.files, smallModel().size());
  for (const Entry& e : smallModel()) {
    // The preview head's values are checked on their own in
    // PreviewHeadReadsLatentColoursIntoZeroToOne.
    if (e.file.key.rfind("aux_output_conv", 0) == 0) continue;
    EXPECT_EQ(contents(root_ / "out" / e.file.fileName), contents(source_ / e.file.fileName)) << e.file.fileName;
  }
  EXPECT_TRUE(fs::exists(root_ / "out" / modelfolder::kMarkerName));
  // The merges file is copied into the output byte for byte.
  EXPECT_EQ(contents(root_ / "out" / modelfolder::kMergesName), contents(merges_));
}

// Laid out like the published v1 files: float16 weights, float32 text encoder biases, and tensors
// the model folder never reads, in types the converter does not read.
TEST_F(CheckpointTest, PublishedLayoutConvertsSkippingWhatTheFolderDoesNotRead) {
  // Float16 weights with the text encoder biases switched to float32, so one checkpoint mixes two
  // types.
  std::vector<TensorToWrite> tensors = checkpointOf(TensorType::F16);
  for (TensorToWrite& t : tensors) {
    // Of the small model's tensors only the fc1 bias matches both the prefix and the suffix.
    if (t.name.starts_with("cond_stage_model.") && t.name.ends_with(".bias")) {
      for (const Entry& e : smallModel())
        if (e.file.key == t.name) t.bytes = asType(contents(source_ / e.file.fileName), TensorType::F32);
      t.type = TensorType::F32;
    }
  }
  // 77 little-endian int64 values 0 to 76: only the low byte of each 8-byte value is set, and the
  // tensor is written with the dtype text I64.
  std::vector<std::byte> positions(77 * 8);
  for (size_t i = 0; i < 77; ++i) positions[8 * i] = std::byte(i);
  tensors.push_back({"cond_stage_model.transformer.text_model.embeddings.position_ids", TensorType::F32, {1, 77},
                     positions, "I64"});
  // A float32 scalar with an empty shape, one of the three tensors the inventory does not name.
  const float decay = 0.9999f;
  std::vector<std::byte> decayBytes(4);
  std::memcpy(decayBytes.data(), &decay, 4);
  tensors.push_back({"model_ema.decay", TensorType::F32, {}, decayBytes});
  tensors.push_back({"model_ema.num_updates", TensorType::F32, {}, std::vector<std::byte>(4), "I32"});
  writeSafetensors(root_ / "model.safetensors", tensors);

  const ConversionSummary summary = convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
  EXPECT_EQ(summary.files, smallModel().size());
  // Exactly the three added tensors are skipped: position_ids, model_ema.decay and
  // model_ema.num_updates.
  EXPECT_EQ(summary.skipped, 3u);
  for (const Entry& e : smallModel()) {
    if (e.file.key.rfind("aux_output_conv", 0) == 0) continue;
    EXPECT_EQ(contents(root_ / "out" / e.file.fileName), contents(source_ / e.file.fileName)) << e.file.fileName;
  }
  EXPECT_TRUE(fs::exists(root_ / "out" / modelfolder::kMarkerName));
}

// RoundTrip runs once per type, each test named by tensorTypeName.
INSTANTIATE_TEST_SUITE_P(Types, RoundTrip, ::testing::Values(TensorType::F16, TensorType::F32, TensorType::BF16),
                         [](const ::testing::TestParamInfo<TensorType>& info) { return tensorTypeName(info.param); });

// The checkpoint holds no preview head, yet the output has one: a 3 by 4 float16 weight (24 bytes)
// and three biases.
TEST_F(CheckpointTest, PreviewHeadReadsLatentColoursIntoZeroToOne) {
  writeSafetensors(root_ / "model.safetensors", checkpointOf(TensorType::F16));
  convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
  const std::vector<std::byte> weight = contents(root_ / "out" / "aux_output_conv.weight.bin");
  ASSERT_EQ(weight.size(), 24u);
  std::vector<float> w(12);
  engine::halfToFloat(reinterpret_cast<const uint16_t*>(weight.data()), w.data(), 12);
  // Red of latent channel 0 and blue of channel 3, halved into the head's range around 0.5.
  EXPECT_NEAR(w[0], 0.149f, 1e-3f);
  // The weight's shape is {3, 4, 1, 1}, so index 2 * 4 + 3 is output colour 2 from latent channel
  // 3.
  EXPECT_NEAR(w[2 * 4 + 3], -0.2365f, 1e-3f);
  const std::vector<std::byte> bias = contents(root_ / "out" / "aux_output_conv.bias.bin");
  // The first bias is read as a little-endian float16 from its first two bytes.
  EXPECT_EQ(engine::halfToFloat(uint16_t(uint8_t(bias[0])) | uint16_t(uint8_t(bias[1])) << 8), 0.5f);
}

// A fifo with no writer stands first for the checkpoint and then for the merges file; each must be
// refused from its file type, without opening it and waiting.
TEST_F(CheckpointTest, AFifoAsCheckpointOrMergesFileIsRefusedWithoutWaiting) {
  {
    const testsupport::UnwrittenFifo fifo(root_ / "model.safetensors");
    // The handler checks the message and rethrows, so EXPECT_THROW checks both the error type and
    // its text.
    EXPECT_THROW(
        try { convertCheckpoint(inventory(), options(fifo.path())); } catch (const CheckpointError& e) {
          EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
          throw;
        },
        CheckpointError);
    EXPECT_FALSE(fifo.waited());
  }
  // Clears the path once the first fifo's scope has ended so a real checkpoint can be written
  // there; fs::remove does nothing when the path is gone.
  fs::remove(root_ / "model.safetensors");
  writeSafetensors(root_ / "model.safetensors", checkpointOf(TensorType::F16));
  const testsupport::UnwrittenFifo fifo(root_ / "merges.fifo");
  ConversionOptions withFifo = options(root_ / "model.safetensors");
  withFifo.mergesFile = fifo.path();
  try {
    convertCheckpoint(inventory(), withFifo);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fifo.waited());
  // Neither refusal created an output folder.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

// One way to damage a checkpoint: the test name, a step that changes the written file or its
// tensors, and text the error message must contain.
struct Refusal {
  std::string name;
  std::function<void(const fs::path& file, std::vector<TensorToWrite>& tensors)> make;
  std::string message;
};

// Lets gtest print a case by its name instead of the bytes of its std::function.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class CheckpointRefusal : public CheckpointTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CheckpointRefusal, OneLineNamingWhatIsWrong) {
  std::vector<TensorToWrite> tensors = checkpointOf(TensorType::F16);
  fs::path file = root_ / "model.safetensors";
  writeSafetensors(file, tensors);
  // Each case starts from a valid checkpoint and may patch it, rewrite it from changed tensors or
  // rename it.
  GetParam().make(file, tensors);
  // PickleCheckpoint renames the file to model.ckpt, so the path follows it.
  if (!fs::exists(file)) file = root_ / "model.ckpt";
  try {
    convertCheckpoint(inventory(), options(file));
    FAIL() << "accepted";
  } catch (const CheckpointError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
  // A refused conversion must not leave a finished model marker behind.
  EXPECT_FALSE(fs::exists(root_ / "out" / modelfolder::kMarkerName));
}

// Writes a case's changed tensors over the valid checkpoint.
void rewrite(const fs::path& file, const std::vector<TensorToWrite>& tensors) { writeSafetensors(file, tensors); }
// Replaces text in the header, which may change its length; the data stays as it was.
void editHeader(const fs::path& file, const std::string& from, const std::string& to) {
  // Splits the file at its 8-byte little-endian header length, replaces text in the header, then
  // writes the new length, the new header and the old data; e.g. length bytes 40 01 00 00 00 00 00
  // 00 mean 0x140 = 320.
  const std::vector<std::byte> bytes = contents(file);
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | uint64_t(bytes[size_t(i)]);
  std::string header(reinterpret_cast<const char*>(bytes.data()) + 8, size_t(length));
  const size_t at = header.find(from);
  ASSERT_NE(at, std::string::npos);
  header.replace(at, from.size(), to);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The new length in little-endian order, since a replacement may change the header's size.
  for (int i = 0; i < 8; ++i) out.put(char((header.size() >> (8 * i)) & 0xFF));
  out << header;
  out.write(reinterpret_cast<const char*>(bytes.data()) + 8 + length, std::streamsize(bytes.size() - 8 - length));
}
// Replaces the first match anywhere in the file; the equal lengths keep the header length and
// every data offset valid.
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
                  // Byte 5 of the length adds 2^40 to it, far more than any small file holds.
                  b[5] = std::byte(1);
                  std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
                },
                "runs past the end of the file"},
        Refusal{"OffsetsOutsideTheData",
                [](const fs::path& f, auto&) {
                  std::vector<std::byte> b = contents(f);
                  // Cutting 100 bytes off the end leaves the last tensors' offsets past the data.
                  fs::resize_file(f, b.size() - 100);
                },
                "lie outside the data"},
        Refusal{"TensorMissing",
                [](const fs::path& f, std::vector<TensorToWrite>& t) {
                  // Index 1 is input_blocks.0.0.bias, the name the message must report.
                  t.erase(t.begin() + 1);
                  rewrite(f, t);
                },
                "tensor model.diffusion_model.input_blocks.0.0.bias is missing"},
        Refusal{"WrongShape",
                [](const fs::path& f, std::vector<TensorToWrite>& t) {
                  // Index 3 is fc1.weight, whose checkpoint shape is {16, 8}.
                  t[3].shape = {8, 16};  // a transposed dense weight
                  rewrite(f, t);
                },
                "tensor cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight has the shape [8, 16]"},
        Refusal{"UnsupportedDtype", [](const fs::path& f, auto&) { patchHeader(f, "\"F16\"", "\"I16\""); },
                "unsupported dtype I16"},
        Refusal{"ANeededTensorInI64",
                [](const fs::path& f, std::vector<TensorToWrite>& t) {
                  t[1].dtype = "I64";  // the bias's 8 float16 values read as 2 int64
                  t[1].shape = {2};
                  rewrite(f, t);
                },
                "tensor model.diffusion_model.input_blocks.0.0.bias: unsupported dtype I64"},
        Refusal{"ANameTwice",
                [](const fs::path& f, auto&) {
                  // The header ends up with one key twice; the new name is longer, so editHeader
                  // rewrites the header length.
                  editHeader(f, "\"model.diffusion_model.input_blocks.0.0.bias\"",
                             "\"model.diffusion_model.input_blocks.0.0.weight\"");
                },
                "names the tensor model.diffusion_model.input_blocks.0.0.weight twice"},
        Refusal{"PickleCheckpoint",
                [](const fs::path& f, auto&) {
                  // Same bytes, but a .ckpt name.
                  fs::rename(f, f.parent_path() / "model.ckpt");
                },
                "convert it to safetensors first"},
        Refusal{"PickleInsideASafetensorsName",
                [](const fs::path& f, auto&) { std::ofstream(f, std::ios::binary) << "PK\x03\x04 archive"; },
                "is a pickle checkpoint"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The output folder already holds a model: the old one stays whole until the new one is.
class IntoAnExistingModel : public CheckpointTest {
 protected:
  // out already holds a complete model folder before each test, and before_ records its exact
  // contents.
  void SetUp() override {
    CheckpointTest::SetUp();
    writeSafetensors(root_ / "model.safetensors", checkpointOf(TensorType::F16));
    modelfolder::writeModelFolder(inventory(), {root_ / "out", 9, merges_, 2});
    before_ = folderContents(root_ / "out");
  }

  // Runs the conversion in a child process that may write at most `limit` bytes to one file;
  // returns its wait status and what it threw.
  std::pair<int, std::string> convertUnderSizeLimit(rlim_t limit, bool ignoreSignal) {
    // Converts in a forked child with a file size limit; when SIGXFSZ is ignored, a write past the
    // limit fails with an error instead of killing the child, and the child sends the error text
    // back through the pipe.
    int pipe[2];
    if (::pipe(pipe) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      // A zero core limit stops the default action of SIGXFSZ from leaving a core file.
      const rlimit none{0, 0}, size{limit, limit};
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &size);
      if (ignoreSignal) ::signal(SIGXFSZ, SIG_IGN);
      // The child ends with _exit: 0 for success, 3 after sending an error, 4 if the pipe write
      // failed, skipping the test process's exit handlers.
      try {
        convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
        ::_exit(0);
      } catch (const std::exception& e) {
        const std::string message = e.what();
        if (::write(pipe[1], message.data(), message.size()) < 0) ::_exit(4);
        ::_exit(3);
      }
    }
    ::close(pipe[1]);
    std::string message;
    char buffer[512];
    // Reads until end of file, which comes when the child exits; the parent closed its own write
    // end first, otherwise the read would never end.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) message.append(buffer, size_t(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {status, message};
  }

  std::map<std::string, std::vector<std::byte>> before_;
};

// The names beside out before and after must match, so no temporary or old folder is left next to
// it.
TEST_F(IntoAnExistingModel, IsReplacedWholeAndNothingIsLeftBeside) {
  const std::set<std::string> beside = names(root_);
  convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
  for (const Entry& e : smallModel()) {
    if (e.file.key.rfind("aux_output_conv", 0) == 0) continue;
    EXPECT_EQ(contents(root_ / "out" / e.file.fileName), contents(source_ / e.file.fileName)) << e.file.fileName;
  }
  EXPECT_TRUE(fs::exists(root_ / "out" / modelfolder::kMarkerName));
  EXPECT_EQ(names(root_), beside);
}

// A weight file in the old model is replaced by a link to a file outside; the conversion must put
// a regular file in its place and leave the outside file's text unchanged.
TEST_F(IntoAnExistingModel, ALinkInsideIsNotWrittenThrough) {
  const std::string victim = smallModel()[0].file.fileName;
  std::ofstream(root_ / "outside.bin") << "not a weight";
  fs::remove(root_ / "out" / victim);
  fs::create_symlink(root_ / "outside.bin", root_ / "out" / victim);
  convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
  std::vector<std::byte> outside = contents(root_ / "outside.bin");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(outside.data()), outside.size()), "not a weight");
  EXPECT_FALSE(fs::is_symlink(root_ / "out" / victim));
  EXPECT_EQ(contents(root_ / "out" / victim), contents(source_ / victim));
}

// With SIGXFSZ at its default action the child dies in the middle of a write once 4096 bytes are
// reached, and out must stay byte-identical.
TEST_F(IntoAnExistingModel, AConversionKilledWhileWritingLeavesTheOldModel) {
  // The size limit's signal ends the process in the middle of a write.
  const auto [status, message] = convertUnderSizeLimit(4096, false);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status << " " << message;
  EXPECT_EQ(folderContents(root_ / "out"), before_);
}

// With the signal ignored, the failing write becomes an error the child reports with exit 3, whose
// text holds the system's "File too large".
TEST_F(IntoAnExistingModel, AFileSizeLimitIsOneLineAndThePartialFolderGoes) {
  const std::set<std::string> beside = names(root_);
  const auto [status, message] = convertUnderSizeLimit(4096, true);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << " " << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(folderContents(root_ / "out"), before_);
  EXPECT_EQ(names(root_), beside);
}

// A way to spoil the output path: the test name, a step that builds it under the root, and text
// the error message must contain.
struct TargetCase {
  std::string name;
  std::function<void(const fs::path& root)> make;
  std::string message;
};

// Lets gtest print a case by its name.
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class UnusableTarget : public CheckpointTest, public ::testing::WithParamInterface<TargetCase> {};

// Refused before anything is written, and left as it was.
TEST_P(UnusableTarget, IsRefusedAndLeftAlone) {
  writeSafetensors(root_ / "model.safetensors", checkpointOf(TensorType::F16));
  GetParam().make(root_);
  // Links to folders are listed, not followed, so the link's target folder is also recorded
  // separately.
  const std::map<std::string, std::vector<std::byte>> before = folderContents(root_);
  const std::map<std::string, std::vector<std::byte>> elsewhere = folderContents(root_ / "elsewhere");
  try {
    convertCheckpoint(inventory(), options(root_ / "model.safetensors"));
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  EXPECT_EQ(folderContents(root_), before);
  EXPECT_EQ(folderContents(root_ / "elsewhere"), elsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableTarget,
    ::testing::Values(
        TargetCase{"ALinkToAFolder",
                   [](const fs::path& root) {
                     fs::create_directory(root / "elsewhere");
                     // out is a link to a real folder, elsewhere.
                     fs::create_directory_symlink(root / "elsewhere", root / "out");
                   },
                   "is a symbolic link"},
        TargetCase{"AFile",
                   [](const fs::path& root) {
                     // elsewhere is created in every case so the snapshot of it can be read.
                     fs::create_directory(root / "elsewhere");
                     std::ofstream(root / "out") << "x";
                   },
                   "is not a folder"},
        TargetCase{"AFolderOfOtherFiles",
                   [](const fs::path& root) {
                     fs::create_directories(root / "elsewhere");
                     fs::create_directories(root / "out");
                     // A file the model folder does not know, which the error must name.
                     std::ofstream(root / "out" / "holiday.jpg") << "x";
                   },
                   "holiday.jpg"}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavik::checkpoint
