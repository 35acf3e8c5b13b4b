// Abandons the command under way after a fault of the program itself (for
// example a malformed struct description). Whoever runs commands catches it
// and goes on with the next one; the operator has already been told by a box.
//
// Thread use: thrown and caught on the thread that runs the command (the
// worker); it carries no state.
#pragma once

#include <exception>

namespace veltro::platform {

class UserException : public std::exception {
  public:
    const char* what() const noexcept override { return "command abandoned"; }
};

}  // namespace veltro::platform
