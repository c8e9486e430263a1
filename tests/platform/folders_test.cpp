/*
 * Tests how the platform layer finds its folders. It checks the model marker in a weights folder,
 * the documents folder taken from a Tavik home, an XDG data home and the home directory in that
 * order, and the defaults and overrides of Folders. It also checks the resources folder located
 * relative to the executable's folder. The functions ending in From take these values as
 * arguments, so those cases never read the real environment. Only the defaults test does, relying
 * on the test main having set TAVIK_HOME.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/support/scratch_folder.h"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchFolder;

struct MarkerCase {
  const char* name;
  std::function<void(const fs::path& weights)> setup;
  bool present;
};
// This gives gtest the case's name to print, so a failing case shows that name.
void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

class ModelMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ModelMarker, CountsAnythingNamedBetasBin) {
  ScratchFolder scratch("tavik-platform");
  GetParam().setup(scratch / "Weights");
  // Any entry named betas.bin counts, even an empty file or a folder, but a dangling link does
  // not, and a missing folder gives false.
  EXPECT_EQ(hasModelMarker(scratch / "Weights"), GetParam().present);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ModelMarker,
    ::testing::Values(
        MarkerCase{"NoModelFolder", [](const fs::path&) {}, false},
        MarkerCase{"FolderWithoutMarker",
                   [](const fs::path& w) {
                     fs::create_directory(w);
                     std::ofstream(w / "other.bin") << "x";
                   },
                   false},
        MarkerCase{"EmptyMarkerFile",
                   [](const fs::path& w) {
                     fs::create_directory(w);
                     std::ofstream(w / "betas.bin");
                   },
                   true},
        MarkerCase{"MarkerIsAFolder", [](const fs::path& w) { fs::create_directories(w / "betas.bin"); }, true},
        MarkerCase{"MarkerIsADanglingLinkOnly",
                   [](const fs::path& w) {
                     fs::create_directory(w);
                     // The link's target is never created, so betas.bin exists only as a dangling
                     // link.
                     fs::create_symlink(w / "nowhere", w / "betas.bin");
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

struct DocumentsCase {
  const char* name;
  const char* tavikHome;
  const char* xdgDataHome;
  const char* home;
  const char* folder;
};
void PrintTo(const DocumentsCase& c, std::ostream* out) { *out << c.name; }

class DocumentsFolder : public ::testing::TestWithParam<DocumentsCase> {};

TEST_P(DocumentsFolder, FollowsTheEnvironment) {
  const DocumentsCase& c = GetParam();
  EXPECT_EQ(documentsFolderFrom(c.tavikHome, c.xdgDataHome, c.home), fs::path(c.folder));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DocumentsFolder,
    ::testing::Values(DocumentsCase{"TavikHomeFirst", "/srv/tavik", "/data", "/home/u", "/srv/tavik"},
                      DocumentsCase{"ThenXdgDataHome", "", "/data", "/home/u", "/data/tavik"},
                      DocumentsCase{"RelativeXdgDataHomeIgnored", "", "relative/data", "/home/u",
                                    "/home/u/.local/share/tavik"},
                      DocumentsCase{"ThenHome", "", "", "/home/u/", "/home/u/.local/share/tavik"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Folders, NoHomeAtAllIsAnError) {
  // With all three values empty there is nowhere to put documents, and documentsFolderFrom throws.
  EXPECT_THROW(documentsFolderFrom("", "", ""), std::runtime_error);
}

TEST(Folders, DefaultsComeFromTheEnvironmentAndOptionsOverrideThem) {
  const char* home = std::getenv("TAVIK_HOME");
  ASSERT_NE(home, nullptr) << "the test main sets TAVIK_HOME";
  EXPECT_EQ(documentsFolder(), fs::path(home));
  EXPECT_EQ(weightsFolder(), documentsFolder() / "Weights");

  Folders folders;
  EXPECT_EQ(folders.weightsOrDefault(), weightsFolder());
  EXPECT_EQ(folders.resourcesOrDefault(), resourcesFolder());
  // Setting documents moves the default weights folder under it, and explicit weights and
  // resources then override both.
  folders.documents = "/d";
  EXPECT_EQ(folders.weightsOrDefault(), fs::path("/d/Weights"));
  folders.weights = "/w";
  folders.resources = "/r";
  EXPECT_EQ(folders.weightsOrDefault(), fs::path("/w"));
  EXPECT_EQ(folders.resourcesOrDefault(), fs::path("/r"));
}

TEST(Folders, ResourcesBesideTheExecutable) {
  ScratchFolder scratch("tavik-platform");
  EXPECT_EQ(resourcesFolderFrom("/opt/res", scratch / "bin"), fs::path("/opt/res"));
  // With no explicit path, resources falls back to a resources folder that is a sibling of bin,
  // and share/tavik wins once it exists.
  EXPECT_EQ(resourcesFolderFrom("", scratch / "bin"), scratch / "resources");
  fs::create_directories(scratch / "share/tavik");
  EXPECT_EQ(resourcesFolderFrom("", scratch / "bin"), scratch / "share/tavik");
}

}  // namespace
}  // namespace tavik::platform
