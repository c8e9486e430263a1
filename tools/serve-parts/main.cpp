// serve-parts --dir DIR [--port N] [--fail NAME=404|cut:BYTES|stall:SECONDS|html]... [--max-requests N]
// Serves the files of DIR over plain http on 127.0.0.1 only (the installer accepts plain http from
// a loopback host), for trying the installer and its screen without a real server. Prints the base
// address on stdout, then serves until killed or until N requests were answered. --fail gives one
// file a fault: an error status, a connection cut after BYTES, SECONDS of silence after the
// headers, or an HTML page sent with 200.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_server.h"
#include "tools/option-parser/option_parser.h"

using tavik::testsupport::HttpFault;
using tavik::testsupport::HttpServer;

namespace {

constexpr const char* kUsage =
    "usage: serve-parts --dir DIR [--port N] [--fail NAME=404|cut:BYTES|stall:SECONDS|html]... [--max-requests N]";

[[noreturn]] void usage(const std::string& problem) { throw std::invalid_argument(problem + "; " + kUsage); }

}  // namespace

int main(int argc, char** argv) {
  try {
    HttpServer::Options options;
    options.maxRequests = 1 << 30;
    options.lifetime = std::chrono::seconds(0);
    std::vector<std::pair<std::string, HttpFault>> faults;
    tavik::tools::OptionParser parser;
    parser.text("--dir", options.folder)
        .integer("--port", "a port number", 0, 65535, options.port)
        .integer("--max-requests", "a whole number", 1, 1 << 30, options.maxRequests)
        .value("--fail", "NAME=404|cut:BYTES|stall:SECONDS|html", [&](const std::string& value) {
          size_t equals = value.find('=');
          if (equals == std::string::npos) return false;
          try {
            faults.emplace_back(value.substr(0, equals), HttpFault::parse(value.substr(equals + 1)));
          } catch (const std::exception&) {
            return false;
          }
          return true;
        });
    std::string problem;
    if (!parser.usage(kUsage).parse(argc, argv, problem)) throw std::invalid_argument(problem);
    if (options.folder.empty()) usage("--dir is required");
    if (!std::filesystem::is_directory(options.folder)) usage("no folder " + options.folder.string());

    HttpServer server(options);
    for (auto& [name, fault] : faults) server.setFault(name, fault);
    std::printf("%s/\n", server.baseAddress().c_str());
    std::fflush(stdout);
    server.wait();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve-parts: %s\n", e.what());
    return 1;
  }
}
