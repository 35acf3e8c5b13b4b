// A folder of its own for a test, and the small file helpers the tests use
// on what lands in it.
//
// Thread use: any thread; a TempDir is removed by the one that destroys it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltro::test {

// A fresh folder under $TMPDIR (or /tmp), named `<prefix>-XXXXXX`, removed
// with everything in it at the end of the scope. Throws when it cannot be
// made, so a test never writes beside someone else's files.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "veltro");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole file; empty when it is missing or unreadable.
std::string ReadFile(const std::string& path);
// The whole file, or nullopt when it is no regular file or cannot be read.
std::optional<std::string> ReadRegularFile(const std::string& path);
// Throws when the bytes did not all reach the file.
void WriteFile(const std::string& path, const std::string& bytes);
// Whether the name is there at all (a dangling link counts).
bool Exists(const std::string& path);
// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& path);

}  // namespace veltro::test
