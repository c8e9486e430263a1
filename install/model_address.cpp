/*
 * Builds the addresses of the model's archive parts and decides which addresses may be fetched.
 * The base is the environment variable when it is set and non-empty, else the compiled one, and
 * each part name follows a single slash. addressRefusal parses with libcurl's URL API and accepts
 * https, file only when not reached by a redirect, and http only to a loopback host and not after
 * a secure hop.
 */
#include "install/model_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tavik::install {
namespace {

struct UrlParts {
  std::string scheme, host;
};

std::optional<UrlParts> parse(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // A null handle and an address curl cannot parse both count as not an address.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    // A part the address lacks becomes an empty string.
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return "";
    std::string value = text;
    curl_free(text);
    return value;
  };
  UrlParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ::tolower);
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), ::tolower);
  return parts;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A bracketed IPv6 host such as [::1] loses its brackets before inet_pton.
  std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  in6_addr v6;
  return ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string baseAddressFrom(const char* environment, const std::string& compiled) {
  if (environment != nullptr && *environment != '\0') return environment;
  return compiled;
}

std::string modelBaseAddress() {
  return baseAddressFrom(std::getenv("TAVIK_MODEL_URL"), TAVIK_MODEL_URL);
}

std::string partAddress(const std::string& base, const std::string& name) {
  std::string address = base;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + "/" + name;
}

std::vector<std::string> partAddresses(const std::string& base, const std::vector<std::string>& names) {
  std::vector<std::string> addresses;
  for (const std::string& name : names) addresses.push_back(partAddress(base, name));
  return addresses;
}

std::optional<std::string> addressRefusal(const std::string& address, bool redirected,
                                          bool fromSecure) {
  std::optional<UrlParts> parts = parse(address);
  if (!parts) return "Not an address: " + address;
  bool allowed = parts->scheme == "https" ||
                 (parts->scheme == "file" && !redirected) ||
                 (parts->scheme == "http" && isLoopbackHost(parts->host) && !fromSecure);
  if (allowed) return std::nullopt;
  return "Refused " + address + ": model parts are fetched over a secure connection";
}

}  // namespace tavik::install
