#pragma once
// The one error the tokeniser reports: its merges file is missing, unreadable or damaged. The
// message names the file and what is wrong with it, fit to be shown to the user as it is.

#include <stdexcept>
#include <string>

namespace tavik::tokeniser {

class TokeniserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavik::tokeniser
