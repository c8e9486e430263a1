// tavik-upscale IN.png OUT.png [--resources DIR]
// Runs the upscaler alone on one picture: says why when there is no model, and how long it took.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "pipeline/process_device.h"
#include "pipeline/upscaler.h"
#include "platform/folders.h"
#include "platform/output_file.h"
#include "platform/png.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path in, out, resources = tavik::platform::resourcesFolder();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--resources" && i + 1 < argc) resources = argv[++i];
    else if (in.empty() && !arg.starts_with("--")) in = argv[i];
    else if (out.empty() && !arg.starts_with("--")) out = argv[i];
    else in.clear(), out.clear(), i = argc;
  }
  if (in.empty() || out.empty()) {
    std::cerr << "usage: tavik-upscale IN.png OUT.png [--resources DIR]\n";
    return 1;
  }
  // A name the picture cannot go to is found before the upscale, not after it.
  if (const std::string problem = tavik::platform::outputFileProblem(out); !problem.empty()) {
    std::cerr << "tavik-upscale: " << problem << "\n";
    return 1;
  }
  const tavik::platform::PngResult picture = tavik::platform::readPng(in);
  if (!picture) {
    std::cerr << "tavik-upscale: " << in.string() << ": " << picture.error << "\n";
    return 1;
  }
  tavik::pipeline::Upscaler upscaler(resources, tavik::pipeline::processDevice(), tavik::pipeline::processQueue());
  upscaler.loadModel();
  if (!upscaler.loaded()) {
    std::cerr << "tavik-upscale: no upscaler model in " << (resources / tavik::pipeline::kUpscalerResource).string()
              << ": " << upscaler.loadError() << "\n";
    return 1;
  }
  // The first run compiles the network for the picture's size; the second is the upscale alone.
  double seconds[2] = {0, 0};
  std::optional<tavik::platform::Image> enlarged;
  for (double& s : seconds) {
    const auto start = std::chrono::steady_clock::now();
    enlarged = upscaler.upscale(*picture.image);
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!enlarged) break;
  }
  if (!enlarged) {
    std::cerr << "tavik-upscale: the upscale gave no picture\n";
    return 1;
  }
  if (const std::string error = tavik::platform::writePng(*enlarged, out); !error.empty()) {
    std::cerr << "tavik-upscale: " << out.string() << ": " << error << "\n";
    return 1;
  }
  std::fprintf(stderr, "upscaled %dx%d -> %dx%d: first %.2f s (with its compile), then %.2f s\n", picture.image->width(),
               picture.image->height(), enlarged->width(), enlarged->height(), seconds[0], seconds[1]);
  return 0;
}
