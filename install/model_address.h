#pragma once
// Where the archive parts come from. Only the parts' file names are fixed; the address they sit
// under is compiled in (CMake's TAVIK_MODEL_URL, empty by default) and the environment variable of
// the same name overrides it at run time. Nothing else is fetched: https anywhere, file:// on this
// machine, and plain http only from a loopback host, where nothing travels over a network.

#include <optional>
#include <string>
#include <vector>

namespace tavik::install {

inline constexpr const char* kNoModelAddress =
    "No model address: build with -DTAVIK_MODEL_URL=... or set TAVIK_MODEL_URL";

// The environment's value when it is set and not empty, else the compiled one.
std::string baseAddressFrom(const char* environment, const std::string& compiled);
// baseAddressFrom applied to $TAVIK_MODEL_URL and the compiled value.
std::string modelBaseAddress();

// base + "/" + name, with exactly one slash between them.
std::string partAddress(const std::string& base, const std::string& name);
std::vector<std::string> partAddresses(const std::string& base, const std::vector<std::string>& names);

// Why an address may not be fetched, or nothing when it may. A redirect (redirected true) may lead
// only to https, or from plain loopback http to loopback http again, never to a file.
std::optional<std::string> addressRefusal(const std::string& address, bool redirected = false,
                                          bool fromSecure = false);

}  // namespace tavik::install
