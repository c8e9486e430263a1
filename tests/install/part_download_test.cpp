// One part's transfer against the test server: bodies land whole in a new file of the target
// folder whatever the status, every failure leaves no file behind and says what libcurl saw, and
// only the addresses the installer may fetch are fetched.

#include "install/part_download.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "install/model_address.h"
#include "tests/install/scratch.h"
#include "tests/support/http_server.h"

namespace tavik::install {
namespace {

using testing::pattern;
using testing::Scratch;
using testsupport::HttpFault;
using testsupport::HttpServer;
using namespace std::chrono_literals;

class PartDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch_ / "site");
    std::filesystem::create_directories(scratch_ / "docs");
    testing::writeFile(scratch_ / "site/part.tzst", part_);
    testing::writeFile(scratch_ / "site/other.tzst", pattern(1000, 3));
    // The site files already exist when the server is made, so the first request can find them.
    server_ = std::make_unique<HttpServer>(HttpServer::Options{.folder = scratch_ / "site"});
  }

  // Names here are the same bare names given to setFault, so address("part.tzst") is the address
  // whose fault was set under "part.tzst".
  std::string address(const std::string& name) const { return server_->baseAddress() + "/" + name; }

  // Every download writes into docs and reports through the shared progress_ and stop_; limits is
  // a default-constructed TransferLimits unless a row gives its own.
  std::filesystem::path download(const std::string& url, TransferLimits limits = {}) {
    return downloadToTemporaryFile(url, scratch_ / "docs", limits, progress_, stop_);
  }

  // Whatever the transfer left in the target folder.
  testing::Tree leftovers() const { return testing::listTree(scratch_ / "docs"); }

  Scratch scratch_;
  // 300000 bytes, over four times the 65536-byte limit in StopsAtASizeNoPartHas, so that test
  // stops partway through.
  std::vector<std::byte> part_ = pattern(300000, 7);
  std::unique_ptr<HttpServer> server_;
  TransferProgress progress_;
  // A fresh fixture per test starts it false; the tests that set it download nothing afterwards.
  std::atomic<bool> stop_{false};
};

TEST_F(PartDownload, SavesWhateverBodyArrives) {
  struct Row {
    const char* name;
    std::optional<HttpFault> fault;
    bool wholePart;       // the body is the part's bytes, else an error page
    // Whether the response states a length; when it does not, progress_.total is expected to stay
    // 0.
    bool lengthKnown;
  };
  const Row rows[] = {
      {"plain", std::nullopt, true, true},
      {"chunked without a length", HttpFault::chunkedBody(), true, false},
      {"404 page", HttpFault::withStatus(404), false, true},
      {"html page with 200", HttpFault::htmlPage(), false, true},
  };
  for (const Row& row : rows) {
    // Cleared first so the previous row's fault does not carry into a row with none.
    server_->clearFaults();
    if (row.fault) server_->setFault("part.tzst", *row.fault);
    std::filesystem::path file = download(address("part.tzst"));
    EXPECT_EQ(file.parent_path(), scratch_ / "docs") << row.name;
    // rfind at position 0 is a prefix test: the name must begin with "download-".
    EXPECT_EQ(file.filename().string().rfind("download-", 0), 0u) << row.name;
    std::vector<std::byte> got = testing::readFile(file);
    if (row.wholePart) {
      EXPECT_EQ(got, part_) << row.name;
    } else {
      // An error page is checked only for its <html> tag, not byte for byte.
      std::string text(reinterpret_cast<const char*>(got.data()), got.size());
      EXPECT_NE(text.find("<html>"), std::string::npos) << row.name << ": " << text;
    }
    // received counts the bytes that reached the file whatever the status; total is the announced
    // length, or 0 for a chunked body.
    EXPECT_EQ(progress_.received.load(), got.size()) << row.name;
    EXPECT_EQ(progress_.total.load(), row.lengthKnown ? got.size() : 0u) << row.name;
    // Removed so each row starts from an empty docs folder.
    std::filesystem::remove(file);
  }
}

TEST_F(PartDownload, FailuresLeaveNoFileAndSayWhatHappened) {
  struct Row {
    const char* name;
    HttpFault fault;
    TransferLimits limits;
    const char* text;
  };
  TransferLimits impatient;
  // One second of low speed, so the 30-second stall row fails on the speed limit long before the
  // stall ends.
  impatient.lowSpeedTime = 1s;
  const Row rows[] = {
      {"cut halfway", HttpFault::cutAfter(part_.size() / 2), {}, "transfer closed with"},
      {"stall below the speed limit", HttpFault::stallFor(30s), impatient,
       "Operation too slow"},
      {"redirect to a plain address elsewhere", HttpFault::redirectTo("http://example.com/part.tzst"),
       {}, "fetched over a secure connection"},
      {"redirect to a file", HttpFault::redirectTo("file:///etc/passwd"), {},
       "fetched over a secure connection"},
  };
  for (const Row& row : rows) {
    server_->clearFaults();
    server_->setFault("part.tzst", row.fault);
    try {
      download(address("part.tzst"), row.limits);
      // Reached only when no TransferError was thrown; any other exception type escapes and fails
      // the test.
      ADD_FAILURE() << row.name << ": no error";
    } catch (const TransferError& e) {
      EXPECT_NE(std::string(e.what()).find(row.text), std::string::npos) << row.name << ": " << e.what();
    }
    // Checked after every row, so each failure kind must also remove its partial file.
    EXPECT_TRUE(leftovers().empty()) << row.name;
  }
}

TEST_F(PartDownload, ServerOutlivesClientsThatHangUpMidBody) {
  // A body far larger than the socket buffers, so the server is still sending when each client goes.
  testing::writeFile(scratch_ / "site/large.tzst", pattern(32 << 20, 5));
  // Three clients in a row, so a hang-up that broke the server would show at the next connect or
  // at the final download.
  for (int client = 0; client < 3; ++client) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string request = "GET /large.tzst HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(socket, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char head[4096];
    // Waits for the first bytes of the response, so the server is already sending when the socket
    // closes.
    ASSERT_GT(::recv(socket, head, sizeof head, 0), 0);
    std::this_thread::sleep_for(50ms);  // the server fills the buffers and waits in its send
    ::close(socket);                    // unread data: the peer sees a reset
  }
  // Still serving, in this same process.
  std::filesystem::path file = download(address("other.tzst"));
  EXPECT_EQ(testing::readFile(file), pattern(1000, 3));
}

TEST_F(PartDownload, FollowsFiveRedirectsAndNoMore) {
  for (int n = 0; n < 6; ++n) {
    // For n = 0 to 4, hop n points at hop n+1 and hop5 points at other.tzst, so a chain starting
    // at hop k makes 6 - k redirects.
    std::string next = n == 5 ? address("other.tzst") : address("hop" + std::to_string(n + 1));
    server_->setFault("hop" + std::to_string(n), HttpFault::redirectTo(next));
  }
  // hop1 .. hop5 then the file: five redirects.
  std::filesystem::path file = download(address("hop1"));
  EXPECT_EQ(testing::readFile(file), pattern(1000, 3));
  std::filesystem::remove(file);
  // hop0 .. hop5 then the file: six.
  try {
    download(address("hop0"));
    ADD_FAILURE() << "a sixth redirect was followed";
  } catch (const TransferError& e) {
    // The exact libcurl wording, so the limit is checked by its number as well.
    EXPECT_STREQ(e.what(), "Maximum (5) redirects followed");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PartDownload, ServerDownIsLibcurlsConnectionError) {
  // A port the test expects nothing to listen on, so the connect is refused.
  std::string url = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/part.tzst";
  try {
    download(url);
    ADD_FAILURE() << "no error";
  } catch (const TransferError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to connect to 127.0.0.1 port"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PartDownload, FileAddressesWork) {
  std::filesystem::path file = download("file://" + (scratch_ / "site/part.tzst").string());
  EXPECT_EQ(testing::readFile(file), part_);
  std::filesystem::remove(file);
  // A missing file throws TransferError and must leave nothing in docs either.
  EXPECT_THROW(download("file://" + (scratch_ / "site/missing.tzst").string()), TransferError);
  EXPECT_TRUE(leftovers().empty());
}

// A file address must name a plain file: a FIFO would hold the transfer in open() for ever, a
// device like /dev/zero would fill the disk.
struct LocalRow {
  const char* name;
  // Builds the address from the site folder and may make files there first, as the link row does.
  std::function<std::string(const std::filesystem::path& site)> address;
};
// Prints only the row's name, so gtest does not dump the function object in failure messages.
void PrintTo(const LocalRow& row, std::ostream* out) { *out << row.name; }

class LocalSource : public PartDownload, public ::testing::WithParamInterface<LocalRow> {};

TEST_P(LocalSource, ThatIsNoPlainFileIsRefusedBeforeTheTransfer) {
  std::filesystem::path site = scratch_ / "site";
  // Made for every row, even those whose address does not use it.
  testing::makeFifo(site / "fifo.tzst");
  std::string error;
  // If the download blocks past 5 s, rescue sets stop_ and opens the FIFO itself so a waiting
  // open() returns; finishesWithin repeats it every 200 ms until the work ends.
  bool inTime = testing::finishesWithin(
      5s,
      [&] {
        try {
          download(GetParam().address(site));
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      [&] {
        stop_ = true;
        testing::releaseFifo(site / "fifo.tzst");
      });
  EXPECT_TRUE(inTime) << "the transfer waited";
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    File, LocalSource,
    ::testing::Values(
        LocalRow{"Fifo", [](const auto& site) { return "file://" + (site / "fifo.tzst").string(); }},
        LocalRow{"LinkToAFifo",
                 [](const auto& site) {
                   // Made when the address is built, after the FIFO exists, so the link points at
                   // a FIFO.
                   std::filesystem::create_symlink(site / "fifo.tzst", site / "link.tzst");
                   return "file://" + (site / "link.tzst").string();
                 }},
        LocalRow{"Device", [](const auto&) { return partAddress("file:///dev/zero#", "Minor_Part_0.tzst"); }},
        LocalRow{"Folder", [](const auto& site) { return "file://" + site.string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PartDownload, StopsAtASizeNoPartHas) {
  struct Row {
    const char* name;
    std::optional<HttpFault> fault;
    bool file;
  };
  const Row rows[] = {
      {"length given", std::nullopt, false},
      {"chunked without a length", HttpFault::chunkedBody(), false},
      {"file address", std::nullopt, true},
  };
  TransferLimits small;
  // 64 << 10 is 65536 bytes, the 64 KiB the error text must name.
  small.largestPart = 64 << 10;
  for (const Row& row : rows) {
    server_->clearFaults();
    if (row.fault) server_->setFault("part.tzst", *row.fault);
    std::string url = row.file ? "file://" + (scratch_ / "site/part.tzst").string() : address("part.tzst");
    try {
      download(url, small);
      ADD_FAILURE() << row.name << ": the whole body was taken";
    } catch (const PartSizeError& e) {
      EXPECT_NE(std::string(e.what()).find("64 KiB"), std::string::npos) << row.name << ": " << e.what();
    }
    EXPECT_TRUE(leftovers().empty()) << row.name;
  }
}

TEST_F(PartDownload, StopEndsAStalledTransferAtOnce) {
  server_->setFault("part.tzst", HttpFault::stallFor(600s));
  // Runs on its own thread so this one can set stop_; the 300 ms pause lets the transfer reach the
  // stall first.
  auto running = std::async(std::launch::async, [&] { return download(address("part.tzst")); });
  std::this_thread::sleep_for(300ms);
  stop_ = true;
  // Ten seconds against a 600-second stall: only the stop can end it in time.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the transfer did not stop";
  EXPECT_THROW(running.get(), TransferStopped);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PartDownload, HttpsServerWithAnUntrustedCertificateIsRefused) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl to make a certificate";
  std::filesystem::path key = scratch_ / "key.pem", certificate = scratch_ / "certificate.pem";
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                     key.string() + " -out " + certificate.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // openssl's own test server serves the site's files over TLS with that self-signed certificate.
  uint16_t port = testsupport::closedLoopbackPort();
  pid_t server = ::fork();
  if (server == 0) {
    // The child serves from the site folder so -WWW finds part.tzst by its path; it exits with 127
    // if chdir or exec fails.
    if (::chdir((scratch_ / "site").c_str()) != 0) ::_exit(127);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert",
             certificate.c_str(), "-key", key.c_str(), nullptr);
    ::_exit(127);
  }
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/part.tzst";
  std::string why;
  // Up to 100 tries 100 ms apart, about 10 s, while s_server starts; a connect failure means it is
  // not listening yet.
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      download(url);
      why = "fetched";
      break;
    } catch (const TransferError& e) {
      why = e.what();
      if (why.find("Failed to connect") == std::string::npos) break;  // it is listening now
      std::this_thread::sleep_for(100ms);
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // If every attempt failed to connect, why still holds the connect error and this check fails.
  EXPECT_NE(why.find("SSL certificate problem"), std::string::npos) << why;
  EXPECT_TRUE(leftovers().empty());
}

TEST(ModelAddress, OnlySecureOrLocalAddressesAreFetched) {
  struct Row {
    const char* address;
    // redirected means the address came from a redirect; fromSecure means the address that
    // redirected was https.
    bool redirected, fromSecure, allowed;
  };
  const Row rows[] = {
      {"https://parts.example.org/Minor_Part_0.tzst", false, false, true},
      {"file:///srv/parts/Minor_Part_0.tzst", false, false, true},
      {"http://127.0.0.1:8080/Minor_Part_0.tzst", false, false, true},
      {"http://127.3.4.5/p", false, false, true},
      {"http://localhost/p", false, false, true},
      {"http://[::1]:9/p", false, false, true},
      {"http://parts.example.org/Minor_Part_0.tzst", false, false, false},
      {"http://10.0.0.1/p", false, false, false},
      {"ftp://parts.example.org/Minor_Part_0.tzst", false, false, false},
      {"parts.example.org/Minor_Part_0.tzst", false, false, false},
      // Redirects: never to a file, never from https down to http, loopback to loopback allowed.
      {"https://mirror.example.org/p", true, true, true},
      {"https://mirror.example.org/p", true, false, true},
      {"http://127.0.0.1/p", true, false, true},
      {"http://127.0.0.1/p", true, true, false},
      {"http://mirror.example.org/p", true, true, false},
      {"file:///etc/passwd", true, false, false},
  };
  for (const Row& row : rows) {
    // nullopt means allowed; on a mismatch the refusal text is printed.
    std::optional<std::string> refusal = addressRefusal(row.address, row.redirected, row.fromSecure);
    EXPECT_EQ(!refusal.has_value(), row.allowed)
        << row.address << (row.redirected ? " (redirect)" : "") << ": " << refusal.value_or("");
  }
}

TEST(ModelAddress, EnvironmentBeatsTheCompiledBaseAndSlashesJoinOnce) {
  EXPECT_EQ(baseAddressFrom("https://env.example/m", "https://built.example/m"), "https://env.example/m");
  EXPECT_EQ(baseAddressFrom("", "https://built.example/m"), "https://built.example/m");
  // A null and an empty environment value both fall back to the compiled base.
  EXPECT_EQ(baseAddressFrom(nullptr, "https://built.example/m"), "https://built.example/m");
  EXPECT_EQ(baseAddressFrom(nullptr, ""), "");
  EXPECT_EQ(partAddress("https://h/m", "Minor_Part_0.tzst"), "https://h/m/Minor_Part_0.tzst");
  // A trailing slash, or several as in the next line, collapses so exactly one slash joins base
  // and name.
  EXPECT_EQ(partAddress("https://h/m/", "Minor_Part_0.tzst"), "https://h/m/Minor_Part_0.tzst");
  EXPECT_EQ(partAddress("file:///srv/parts//", "Major_Part_4.tzst"), "file:///srv/parts/Major_Part_4.tzst");
}

}  // namespace
}  // namespace tavik::install
