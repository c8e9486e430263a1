/*
 * Tests weight loading. It checks the key-to-path mapping and that half or float32 files become
 * graph constants at a stated shape. It checks that every load reads the file as it is at that
 * moment. For compiled optimised graphs, it checks that graphs sharing a file's bytes share one
 * packed copy and that the file's mapped pages are released. Wrong sizes, missing files,
 * directories and FIFOs must raise WeightFileError naming the path and byte counts. Scoped
 * WeightLoadObservers must see loads, nest innermost-first, and be able to answer a load in place
 * of the file.
 */
#include "graphs/weight_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/kernels/conversion.h"

#include "tests/graphs/graph_test_support.h"
#include "tests/support/unwritten_fifo.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using testing::TempFolder;
using testing::toFloats;

// The key is used unchanged, dots included, followed by ".bin", or by "_fp32.bin" when fp32 is
// set.
TEST(WeightFilePath, KeyKeepsItsDotsAndGetsTheSuffixes) {
  struct Case {
    const char* key;
    bool fp32;
    const char* file;
  };
  const Case cases[] = {
      {"model.diffusion_model.out.2", false, "model.diffusion_model.out.2.bin"},
      {"first_stage_model.decoder.conv_in.weight", false, "first_stage_model.decoder.conv_in.weight.bin"},
      {"temb_coefficients", true, "temb_coefficients_fp32.bin"},
      {"causal_mask", false, "causal_mask.bin"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(weightFilePath("/m", c.key, c.fp32), Path("/m") / c.file) << c.key;
}

TEST(LoadWeights, GivesTheFileElementsInTheirOrderAtTheStatedShape) {
  TempFolder model;
  // A dense layer's [3, 2] matrix read as [3, 2, 1, 1].
  const std::vector<float> matrix{1.0f, -2.0f, 0.5f, 3.25f, -0.125f, 7.0f};
  testing::writeHalfFile(model.path() / "layer.weight.bin", matrix);
  const std::vector<float> frequencies{1.0f, 0.1f, 1e-4f, 3.14159274f};
  testing::writeFloatFile(model.path() / "temb_coefficients_fp32.bin", frequencies);

  engine::Graph graph;
  engine::Tensor dense = loadWeights(graph, model.path(), "layer.weight", {3, 2, 1, 1});
  engine::Tensor table = loadWeights(graph, model.path(), "temb_coefficients", {4}, /*fp32=*/true);
  EXPECT_EQ(dense.shape(), (engine::Shape{3, 2, 1, 1}));
  EXPECT_EQ(dense.dataType(), DataType::Float16);
  EXPECT_EQ(table.dataType(), DataType::Float32);
  const engine::Tensor targets[] = {dense, table};
  auto results = testing::runGraph(graph, {}, targets);
  EXPECT_EQ(toFloats(results[0]), matrix);
  EXPECT_EQ(toFloats(results[1]), frequencies);
}

// The first graph is built before the rename but run after it, and it still gives the old values.
// So a load's contents do not depend on the path at run time.
TEST(LoadWeights, EachLoadReadsTheFileAnewIntoAnIndependentConstant) {
  TempFolder model;
  const Path file = model.path() / "w.bin";
  testing::writeHalfFile(file, std::vector<float>{1, 2});
  engine::Graph first;
  engine::Tensor a = loadWeights(first, model.path(), "w", {2});
  // A new file under the same name (as an installation would put it there).
  const Path replacement = model.path() / "w.new";
  testing::writeHalfFile(replacement, std::vector<float>{5, 6});
  std::filesystem::rename(replacement, file);
  engine::Graph second;
  engine::Tensor b = loadWeights(second, model.path(), "w", {2});
  EXPECT_EQ(toFloats(testing::runOne(first, {}, a)), (std::vector<float>{1, 2}));
  EXPECT_EQ(toFloats(testing::runOne(second, {}, b)), (std::vector<float>{5, 6}));
}

// Resident kilobytes of this process's mappings of `file` (/proc/self/smaps).
size_t residentKilobytesOf(const Path& file) {
  std::ifstream smaps("/proc/self/smaps");
  size_t total = 0;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {  // a mapping's header line
      std::string skip, path;
      // These skip the permissions, offset, device and inode fields.
      fields >> skip >> skip >> skip >> skip;
      // The path is taken as the rest of the line, so names with spaces still match.
      std::getline(fields >> std::ws, path);
      inside = path == file.string();
    } else if (inside && first == "Rss:") {
      size_t kilobytes = 0;
      fields >> kilobytes;
      total += kilobytes;
    }
  }
  return total;
}

// The file holds 256 × 96 halves, 49152 bytes. The counter must grow once for each distinct byte
// content: not for a second graph of another shape over the same file, but for a different file
// and for a file replaced under the same name.
TEST(LoadWeights, CompiledGraphsReadingOneFileShareOnePackedCopyAndReleaseItsPages) {
  TempFolder model;
  const Path file = model.path() / "w.bin";
  testing::writeHalfFile(file, testing::randomValues(256 * 96, 1));
  testing::writeHalfFile(model.path() / "other.bin", testing::randomValues(256 * 96, 2));
  struct Product {
    engine::Graph graph;
    engine::Tensor x, y;
    std::optional<testing::CompiledGraph> compiled;
    std::vector<float> input;
    // The input is seeded the same for every Product, but its length depends on rows.
    Product(const Path& model, const std::string& key, int64_t rows) : input(testing::randomValues(rows * 256, 3)) {
      x = graph.placeholder({rows, 256}, DataType::Float16);
      y = graph.matrixMultiplication(x, loadWeights(graph, model, key, {256, 96}));
      const engine::Tensor targets[] = {y};
      compiled.emplace(graph, feeds(), targets, engine::Executor::Optimised);
    }
    engine::Feeds feeds() const { return {{x, testing::halfData(x.shape(), input)}}; }
    // The packed product against the plain interpreter, which reads the file's bytes itself.
    void check() {
      const auto reference = toFloats(testing::runOne(graph, feeds(), y, engine::Executor::Reference));
      const auto packed = toFloats(compiled->run(feeds())[0]);
      const float tolerance =
          testing::testDevice().precision() == engine::ComputePrecision::BFloat16 ? 0.25f : 1e-3f;
      EXPECT_LT(testing::maxAbsDifference(packed, reference), tolerance);
    }
  };
  using engine::kernels::packedConstantBytes;
  const size_t before = packedConstantBytes();
  Product first(model.path(), "w", 4);
  // This measures growth since before, so constants packed earlier in the process do not count.
  const size_t one = packedConstantBytes() - before;
  ASSERT_GE(one, size_t(256 * 96 * 2));
  EXPECT_EQ(residentKilobytesOf(file), 0u) << "the graph still maps the file, but its pages were let go";

  Product second(model.path(), "w", 8);  // another graph and shape, the same bytes
  EXPECT_EQ(packedConstantBytes() - before, one);
  Product third(model.path(), "other", 4);
  EXPECT_EQ(packedConstantBytes() - before, 2 * one);
  // A new file under the same name is other bytes.
  const Path replacement = model.path() / "w.new";
  testing::writeHalfFile(replacement, testing::randomValues(256 * 96, 4));
  std::filesystem::rename(replacement, file);
  Product fourth(model.path(), "w", 4);
  EXPECT_EQ(packedConstantBytes() - before, 3 * one);
  for (Product* p : {&first, &second, &third, &fourth}) p->check();
}

// The shape {2, 3} needs 12 bytes as half or 24 as float32. The 10- and 14-byte files miss the 12
// in each direction, and the 12-byte fp32 file is half of the 24 it needs. actualBytes is empty
// where no size was read: for the missing file, the directory and the FIFO.
TEST(LoadWeights, MissingShortLongOrUnreadableFilesAreErrorsNamingFileAndByteCounts) {
  TempFolder model;
  testing::writeBytes(model.path() / "short.bin", std::vector<std::byte>(10));
  testing::writeBytes(model.path() / "long.bin", std::vector<std::byte>(14));
  testing::writeBytes(model.path() / "wide_fp32.bin", std::vector<std::byte>(12));  // 6 halves, 3 floats
  std::filesystem::create_directory(model.path() / "folder.bin");
  // Without a writer a plain open() of a FIFO never returns.
  const testsupport::UnwrittenFifo fifo(model.path() / "fifo.bin");
  struct Case {
    const char* key;
    bool fp32;
    std::optional<uint64_t> actual;
  };
  const Case cases[] = {
      {"missing", false, std::nullopt},
      {"short", false, 10},
      {"long", false, 14},
      {"wide", true, 12},  // [6] as float32 needs 24
      {"folder", false, std::nullopt},
      {"fifo", false, std::nullopt},
  };
  for (const Case& c : cases) {
    engine::Graph graph;
    const uint64_t expected = c.fp32 ? 24 : 12;
    try {
      loadWeights(graph, model.path(), c.key, {2, 3}, c.fp32);
      ADD_FAILURE() << c.key << " loaded";
    } catch (const WeightFileError& e) {
      const Path file = weightFilePath(model.path(), c.key, c.fp32);
      EXPECT_EQ(e.file(), file);
      EXPECT_EQ(e.expectedBytes(), expected);
      EXPECT_EQ(e.actualBytes(), c.actual) << c.key;
      const std::string message = e.what();
      EXPECT_NE(message.find(file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(std::to_string(expected)), std::string::npos) << message;
      if (c.actual) {
        EXPECT_NE(message.find(std::to_string(*c.actual)), std::string::npos) << message;
      }
    }
  }
  // The loader must have rejected the FIFO without ever opening it for reading.
  EXPECT_FALSE(fifo.waited());
}

// An observer that returns a tensor replaces the file read, while nullopt lets the file be read.
// Only the innermost scope sees a load, so the outer observer misses the middle one.
TEST(WeightLoadObserver, SeesEveryLoadAndItsAnswerReplacesTheFile) {
  // Records, and answers one key with its own constant.
  struct Substitute : WeightLoadObserver {
    std::vector<testing::Load> seen;
    std::optional<engine::Tensor> onLoad(engine::Graph& graph, const std::string& key, const Path& file,
                                         const engine::Shape& shape, DataType type) override {
      seen.push_back({key, file, shape, type});
      // The constant 4 stands in for a file that does not exist, so this load succeeds.
      if (key == "absent") return graph.constant(4.0, shape, type);
      return std::nullopt;
    }
  };
  TempFolder model;
  testing::writeHalfFile(model.path() / "present.bin", std::vector<float>{3});
  Substitute outer;
  testing::LoadRecorder inner(/*replace=*/true);
  engine::Graph graph;
  engine::Tensor absent, present;
  {
    ScopedWeightLoadObserver outerScope(outer);
    absent = loadWeights(graph, model.path(), "absent", {1});  // no such file
    {
      ScopedWeightLoadObserver innerScope(inner);
      // The inner recorder answers this load, so the missing temb_coefficients_fp32.bin file does
      // not cause an error.
      loadWeights(graph, model.path(), "temb_coefficients", {160}, true);
    }
    // The outer observer declines this key, so the 3 comes from present.bin on disk.
    present = loadWeights(graph, model.path(), "present", {1});
  }
  ASSERT_EQ(inner.loads().size(), 1u);
  EXPECT_EQ(inner.loads()[0].file, model.path() / "temb_coefficients_fp32.bin");
  EXPECT_EQ(inner.loads()[0].type, DataType::Float32);
  EXPECT_EQ(inner.loads()[0].shape, engine::Shape{160});
  ASSERT_EQ(outer.seen.size(), 2u);  // the nested observer took the middle load
  EXPECT_EQ(outer.seen[0].key, "absent");
  EXPECT_EQ(outer.seen[1].key, "present");
  const engine::Tensor targets[] = {absent, present};
  auto results = testing::runGraph(graph, {}, targets);
  EXPECT_EQ(toFloats(results[0]), std::vector<float>{4});
  EXPECT_EQ(toFloats(results[1]), std::vector<float>{3});
  // Out of every scope, a missing file is an error again.
  EXPECT_THROW(loadWeights(graph, model.path(), "absent", {1}), WeightFileError);
}

}  // namespace
}  // namespace tavik::graphs
