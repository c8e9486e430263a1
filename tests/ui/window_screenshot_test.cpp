// The application as a user starts it, under a virtual X server with software OpenGL: the
// overlay's veil without a model, the square grey placeholder with one.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/scratch_folder.h"

namespace {

using tavik::testsupport::ScratchFolder;

// Starts build/bin/tavik with TAVIK_HOME = `home` and returns its screenshot.
QImage screenshotOfTheApplication(const std::filesystem::path& home) {
  const std::filesystem::path shot = home / "shot.png";
  const std::string command = "env -u TAVIK_MODEL_URL TAVIK_HOME='" + home.string() +
                              "' xvfb-run -a -s '-screen 0 1280x1024x24' '" TAVIK_BINARY_DIR
                              "/bin/tavik' --screenshot '" + shot.string() +
                              "' --after 700 > '" + (home / "log.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  QImage image(QString::fromStdString(shot.string()));
  EXPECT_FALSE(image.isNull()) << "no screenshot at " << shot;
  return image.convertToFormat(QImage::Format_RGB32);
}

bool near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The most frequent colour down the window's vertical centre line other than the background:
// the panel sits there.
QRgb panelColour(const QImage& image) {
  const QRgb background = image.pixel(2, 2);
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    QRgb pixel = image.pixel(image.width() / 2, y);
    if (!near(pixel, background, 3)) ++counts[pixel];
  }
  QRgb best = background;
  int bestCount = 0;
  for (auto [colour, count] : counts) {
    if (count > bestCount) best = colour, bestCount = count;
  }
  return best;
}

// The longest run of `colour` along a row (or a column): where it crosses the panel.
struct Run {
  int start = 0, length = 0;
};

Run longestRun(const QImage& image, QRgb colour, bool alongRow, int line) {
  Run best, current;
  const int extent = alongRow ? image.width() : image.height();
  for (int i = 0; i < extent; ++i) {
    const QRgb pixel = alongRow ? image.pixel(i, line) : image.pixel(line, i);
    if (near(pixel, colour, 2)) {
      if (current.length++ == 0) current.start = i;
      if (current.length > best.length) best = current;
    } else {
      current = {};
    }
  }
  return best;
}

// The panel's square: its height down the window's centre line, its width across its middle.
QRect panelBounds(const QImage& image, QRgb colour) {
  const Run down = longestRun(image, colour, false, image.width() / 2);
  const int middle = down.start + down.length / 2;
  const Run across = longestRun(image, colour, true, middle);
  return QRect(across.start, down.start, across.length, down.length);
}

void writeMarker(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "Weights");
  std::ofstream(home / "Weights" / "betas.bin") << "marker";
}

TEST(ApplicationWindow, WithTheModelShowsTheSquareGreyPlaceholderAndNoVeil) {
  ScratchFolder home("tavik-window");
  writeMarker(home.root());
  const QImage shot = screenshotOfTheApplication(home.root());
  ASSERT_FALSE(shot.isNull());

  const QRgb grey = panelColour(shot);
  const QRect panel = panelBounds(shot, grey);
  EXPECT_GT(panel.width(), shot.width() / 2);
  EXPECT_LE(std::abs(panel.width() - panel.height()), 2) << panel.width() << "x" << panel.height();
  // Grey, and darker than the window behind it.
  EXPECT_EQ(qRed(grey), qGreen(grey));
  EXPECT_EQ(qGreen(grey), qBlue(grey));
  EXPECT_LT(qGray(grey), qGray(shot.pixel(2, 2)));
}

TEST(ApplicationWindow, WithoutTheModelTheVeilCoversTheWholeWindow) {
  ScratchFolder withModel("tavik-window");
  writeMarker(withModel.root());
  const QImage bare = screenshotOfTheApplication(withModel.root());
  ScratchFolder empty("tavik-window");
  const QImage veiled = screenshotOfTheApplication(empty.root());
  ASSERT_FALSE(bare.isNull());
  ASSERT_FALSE(veiled.isNull());
  ASSERT_EQ(bare.size(), veiled.size());

  // A white veil at half opacity over the light scheme: outside the band of the spinner and the
  // message nothing is darker than half white, though the screen beneath has dark text.
  const QRect band(0, bare.height() * 2 / 5, bare.width(), bare.height() / 5);
  int darkestBare = 255, darkestVeiled = 255;
  for (int y = 0; y < bare.height(); ++y) {
    for (int x = 0; x < bare.width(); ++x) {
      if (band.contains(x, y)) continue;
      darkestBare = std::min(darkestBare, qGray(bare.pixel(x, y)));
      darkestVeiled = std::min(darkestVeiled, qGray(veiled.pixel(x, y)));
    }
  }
  EXPECT_LT(darkestBare, 100);
  EXPECT_GE(darkestVeiled, 127);
  const QRgb grey = panelColour(bare);
  const QRect panel = panelBounds(bare, grey);
  // The placeholder shows through lightened.
  EXPECT_GT(qGray(veiled.pixel(panel.center().x(), panel.top() + 40)), qGray(grey) + 20);
}

}  // namespace
