// The profile: one INI file of sections and key=value lines, all values text.
//
// It reads what people write by hand (CR LF, LF or CR alone as line ends,
// blanks around '=', ';' or '#' comment lines, a UTF-8 byte-order mark) and
// keeps what it did not write: a save changes only the lines of the keys that
// were set, so other sections, unknown keys, comments and odd lines come back
// byte for byte, and the lines it adds end as the file's first line does.
// Section names and keys are matched ignoring case; a key is everything
// before the first '=', so "TCP/IP_Timeout" is one key. A header without its
// ']' ("[Tools") starts a section that no name matches.
//
// Files are replaced atomically: a temporary file beside the target, fsync,
// rename, fsync of the folder. A failed save never leaves a half-written or
// emptied file in place of a good one.
//
// Thread use: a Profile belongs to the thread that made it; no locks. The free
// functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veltro::platform {

// A profile larger than this is not read: it gives the defaults, and a save
// refuses to replace it (it is not ours to throw away) or to write one.
constexpr size_t kMaxProfileBytes = 1024 * 1024;

class Profile {
  public:
    // Reads the file now; a missing or unreadable file gives an empty profile (never a crash).
    explicit Profile(std::string path);
    const std::string& Path() const;

    // Section and key matched ignoring case; keys kept byte for byte ("TCP/IP_Timeout" is one
    // key). A key that is present with an empty value gives "", not the default. Blanks around
    // a value are not part of it.
    std::string GetString(const std::string& section, const std::string& key,
                          const std::string& defaultText) const;

    // Sets the first matching key, or adds it at the end of its section (a new section goes at
    // the end of the file). A value is cut at its first line break, so a value can never add
    // lines of its own. A section or key that could not be read back as written (empty, with
    // a line break, a key with '=' or starting like a comment or a section) is ignored.
    void SetString(const std::string& section, const std::string& key, const std::string& value);

    // Atomic: temporary file beside it, fsync, rename (and fsync the folder); creates the folder on
    // the first save. A failed save leaves the old file whole; returns false and, if `error` is
    // given, a one-line reason naming the path. A save that would make the file larger than
    // kMaxProfileBytes fails and writes nothing. A path that holds something other than a
    // regular file (a directory, a device) is never replaced; a symbolic link is followed and
    // its target replaced.
    // The file is read again first and only the keys set here are put into it, as each write
    // of the platform's profile did: keys another program saved meanwhile survive. A file that
    // has become unreadable (too large, a read error) is left as it is.
    bool Save(std::string* error = nullptr) const;

    // The file's text as read, with the keys set here.
    std::string Text() const;

    // Why the file could not be read ("" when it was read or did not exist).
    const std::string& LoadError() const { return loadError_; }

  private:
    // kUnnamedSection: a header without its ']'.
    enum class LineKind { kOther, kSection, kUnnamedSection, kKey };
    struct Line {
        std::string text;  // without its line end
        std::string end;   // "\r\n", "\n", "\r" or "" (last line without one)
        LineKind kind = LineKind::kOther;
        std::string name;   // section name or key, as written
        std::string value;  // a key's value, blanks around it removed
    };

    struct Change {
        std::string section;
        std::string key;
        std::string value;
    };

    static bool StartsSection(const Line& line) {
        return line.kind == LineKind::kSection || line.kind == LineKind::kUnnamedSection;
    }
    void Parse(const std::string& bytes);
    void Apply(const std::string& section, const std::string& key, const std::string& value);
    // Index of the first header of `section`, or -1.
    long FindSection(const std::string& section) const;

    std::string path_;
    std::vector<Line> lines_;
    bool byteOrderMark_ = false;
    std::string newLine_ = "\n";  // for added lines: the file's first line end
    std::string loadError_;
    bool keepOldFile_ = false;     // the file exists but was not read: never replace it
    std::vector<Change> changes_;  // the last value of each key set, in the order first set
};

// $XDG_CONFIG_HOME/veltro/veltro.ini, else $HOME/.config/veltro/veltro.ini.
std::string DefaultProfilePath();
// `commandLine` (the --profile value) when not empty, else $VELTRO_PROFILE when set and not empty,
// else DefaultProfilePath().
std::string ResolveProfilePath(const std::string& commandLine);

struct AtomicWriteOptions {
    bool createFolders = false;   // make the missing folders of the path first
    bool replaceExisting = true;  // false: fail with EEXIST rather than replace anything
};

// Writes `bytes` to `path` through a temporary file beside it, fsync and rename (link when
// nothing may be replaced), then fsyncs the folder. Returns 0, or the errno of the failure with
// a one-line reason naming the path in `error`. On failure the temporary file is gone and
// whatever was at `path` is untouched. A symbolic link at `path` is followed; a directory,
// device or other non-regular file there is never replaced (EISDIR for a directory).
int WriteFileAtomically(const std::string& path, const std::string& bytes,
                        const AtomicWriteOptions& options, std::string* error);

// Whether WriteFileAtomically(path) could write there, asked before a long
// run rather than after it: `path` is no folder or other non-regular file,
// and its folder exists and takes a new file (one is made and removed at
// once; nothing is left). Returns 0, or the errno with a one-line reason
// naming the path in `error`.
int CheckCanWrite(const std::string& path, std::string* error);

// Reads `fd` to its end into `bytes`, never more than `cap` bytes: a file
// that grows past it while being read is not taken. Returns 0, EFBIG past
// the cap, or the errno of a failed read.
int ReadUpTo(int fd, size_t cap, std::string* bytes);

}  // namespace veltro::platform
