// The upscaler on small model folders the tests write: the identity model, the seeded one, and
// folders that must load nothing.

#include "pipeline/upscaler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "pipeline/process_device.h"
#include "tests/support/scratch_folder.h"
#include "tools/upscaler-model/sample_upscalers.h"
#include "tools/upscaler-model/upscaler_writer.h"

namespace tavik::pipeline {
namespace {

namespace fs = std::filesystem;
using platform::Image;
using testsupport::ScratchFolder;

// Tests the upscaler against model folders the tests write themselves. Each test writes a
// converted model into a Folder's kUpscalerResource subfolder, builds an Upscaler on the folder's
// root, and calls loadModel before upscale. An identity model must give exactly a
// nearest-neighbour 4× enlargement, and a seeded model must keep the 4× scale on non-square input.
// Each spoiled folder must load nothing, report a matching loadError, and still record the input
// size. A last test checks that concurrent first calls to Upscaler::shared all see one instance.
// somePicture fills RGBA bytes with a repeatable varied pattern.
Image somePicture(int width, int height) {
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 2654435761u) >> 13);
  return Image::rgba8(width, height, std::move(bytes));
}

// Output pixel (x, y) takes input pixel (x/4, y/4) by integer division, so output (7, 2) reads
// input (1, 0).
std::vector<uint8_t> nearest4x(const Image& picture) {
  const std::vector<uint8_t> in = picture.packedRGBA8();
  const int w = picture.width() * 4, h = picture.height() * 4;
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        out[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] =
            c == 3 ? 255 : in[(size_t(y / 4) * size_t(picture.width()) + size_t(x / 4)) * 4 + size_t(c)];
  return out;
}

struct Folder {
  ScratchFolder resources{"tavik-upscaler"};
  // The Upscaler is given the scratch root and finds the model in this subfolder itself.
  fs::path model() const { return resources / kUpscalerResource; }
};

void write(const Folder& f, const upscalermodel::ConvertedUpscaler& m) {
  upscalermodel::writeUpscalerModel(f.model(), m.model, m.weights);
}

TEST(Upscaler, IdentityModelGivesTheNearestEnlargementAtFourTimesTheSize) {
  Folder f;
  write(f, upscalermodel::identityUpscaler());
  Upscaler upscaler(f.resources.root(), processDevice(), processQueue());
  upscaler.loadModel();
  ASSERT_TRUE(upscaler.loaded()) << upscaler.loadError();
  const Image picture = somePicture(512, 512);
  const std::optional<Image> enlarged = upscaler.upscale(picture);
  ASSERT_TRUE(enlarged);
  EXPECT_EQ(enlarged->width(), 2048);
  EXPECT_EQ(enlarged->height(), 2048);
  EXPECT_EQ(enlarged->packedRGBA8(), nearest4x(picture));
  // width() reports the input picture's size, 512, not the 2048 output.
  EXPECT_EQ(upscaler.width(), 512);
}

TEST(Upscaler, APictureThatIsNotSquareComesBackFourTimesEachSide) {
  Folder f;
  write(f, upscalermodel::seededUpscaler(2));
  Upscaler upscaler(f.resources.root(), processDevice(), processQueue());
  upscaler.loadModel();
  ASSERT_TRUE(upscaler.loaded()) << upscaler.loadError();
  const std::optional<Image> enlarged = upscaler.upscale(somePicture(300, 200));
  ASSERT_TRUE(enlarged);
  EXPECT_EQ(enlarged->width(), 1200);
  EXPECT_EQ(enlarged->height(), 800);
  EXPECT_EQ(upscaler.width(), 300);
  EXPECT_EQ(upscaler.height(), 200);
}

struct BrokenCase {
  const char* name;
  std::function<void(const Folder&)> spoil;
  const char* reason;  // part of loadError()
};

class BrokenFolder : public ::testing::TestWithParam<BrokenCase> {};

// Starting from a good seeded model and spoiling one thing makes each case fail for only its own
// reason.
TEST_P(BrokenFolder, LoadsNothingAndStillRecordsTheSize) {
  Folder f;
  write(f, upscalermodel::seededUpscaler(1));
  GetParam().spoil(f);
  Upscaler upscaler(f.resources.root(), processDevice(), processQueue());
  upscaler.loadModel();
  EXPECT_FALSE(upscaler.loaded());
  EXPECT_NE(upscaler.loadError().find(GetParam().reason), std::string::npos) << upscaler.loadError();
  // upscale gives no image when nothing is loaded, yet width and height still take the input's
  // 30×20.
  EXPECT_FALSE(upscaler.upscale(somePicture(30, 20)));
  EXPECT_EQ(upscaler.width(), 30);
  EXPECT_EQ(upscaler.height(), 20);
}

// Only the first occurrence is replaced, and the assertion makes a case fail if its text is absent
// instead of leaving the folder unspoiled.
void editJson(const Folder& f, const std::string& from, const std::string& to) {
  std::ifstream in(f.model() / "model.json");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(f.model() / "model.json") << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFolder,
    ::testing::Values(
        BrokenCase{"NoFolder", [](const Folder& f) { fs::remove_all(f.model()); }, "cannot read"},
        BrokenCase{"BadJson", [](const Folder& f) { std::ofstream(f.model() / "model.json") << "{\"input\":"; },
                   "not valid JSON"},
        BrokenCase{"UnknownOp", [](const Folder& f) { editJson(f, "\"relu\"", "\"gelu\""); }, "unknown op \"gelu\""},
        BrokenCase{"OtherInputName",
                   [](const Folder& f) {
                     // Every use of the name, so the description still holds together.
                     std::ifstream in(f.model() / "model.json");
                     std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                     // Both quoted names are 7 characters, so the in-place replacement keeps
                     // offsets and the search can resume at the same position.
                     for (size_t at = text.find("\"input\""); at != std::string::npos; at = text.find("\"input\"", at))
                       text.replace(at, 7, "\"image\"");
                     // This turns the first key of that pair back to "input" while its value stays
                     // "image", so the description parses but names another input.
                     text.replace(text.find("\"image\": \"image\""), 7, "\"input\"");
                     std::ofstream(f.model() / "model.json") << text;
                   },
                   "\"image\", not \"input\""},
        BrokenCase{"OtherScale", [](const Folder& f) { editJson(f, "\"scale\": 4", "\"scale\": 2"); }, "enlarges 2 times"},
        BrokenCase{"MissingWeightFile", [](const Folder& f) { fs::remove(f.model() / "mix.weight.bin"); },
                   "mix.weight.bin"},
        // Read without waiting: a FIFO with no writer would block the load forever.
        BrokenCase{"DescriptionIsAFifo",
                   [](const Folder& f) {
                     fs::remove(f.model() / "model.json");
                     // mkfifo returns 0 on success; the FIFO takes model.json's place with no
                     // writer attached.
                     ASSERT_EQ(::mkfifo((f.model() / "model.json").c_str(), 0600), 0);
                   },
                   "model.json: it is not a regular file"},
        // Compiled for the largest input the description allows, its first layer's result would
        // pass the bounds that keep oneDNN's sizes in range.
        BrokenCase{"LargestInputSize",
                   [](const Folder& f) {
                     editJson(f, "\"scale\": 4", "\"scale\": 4, \"inputWidth\": 16384, \"inputHeight\": 16384");
                   },
                   "holds more than"},
        BrokenCase{"ShortWeightFile",
                   [](const Folder& f) {
                     // The bias file is two bytes short, and the error must name it.
                     fs::resize_file(f.model() / "last.bias.bin", fs::file_size(f.model() / "last.bias.bin") - 2);
                   },
                   "last.bias.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Upscaler, SharedIsMadeOnceUnderConcurrentFirstUse) {
  std::vector<const Upscaler*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first call, and the set of addresses they saw must have one member.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &Upscaler::shared(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const Upscaler*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace tavik::pipeline
