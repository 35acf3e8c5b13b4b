// A folder of its own under $TMPDIR (or /tmp) for the targets that must read
// a file: made on first use, removed with everything in it at exit.
#pragma once

#include <string>

#include "fuzz_input.h"
#include "support/temp_dir.h"

namespace veltro::fuzz {

class TempDir {
  public:
    static TempDir& Instance() {
        static TempDir dir;
        return dir;
    }
    const std::string& Path() const { return dir_.path(); }

    // Writes `bytes` to the file `name` in the folder and returns its path.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        const std::string path = dir_ / name;
        veltro::test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

  private:
    TempDir() = default;

    veltro::test::TempDir dir_{"veltro-fuzz"};
};

}  // namespace veltro::fuzz
