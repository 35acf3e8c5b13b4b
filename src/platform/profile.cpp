#include "platform/profile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/unfinished_files.h"

namespace veltro::platform {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && IsBlank(s[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(s[end - 1])) {
        --end;
    }
    return s.substr(begin, end - begin);
}

// ASCII only: the locale must not decide whether "ID" and "id" are one key.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool HasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

std::string SystemReason(int err) {
    return std::generic_category().message(err);
}

std::string CannotWrite(const std::string& path, const std::string& reason) {
    return "Cannot write " + path + ": " + reason;
}

// Closes the descriptor and removes the temporary file unless it was handed
// over. Its name is tracked from before the file exists until it is renamed
// or removed, so a process ended at once can remove it too.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        CloseFd();
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }
    void Track(const std::string& name) { tracked_.Track(name); }
    void Set(std::string name, int fd) {
        name_ = std::move(name);
        fd_ = fd;
    }
    int Fd() const { return fd_; }
    const std::string& Name() const { return name_; }
    // 0 or the errno of close().
    int Close() {
        if (fd_ < 0) {
            return 0;
        }
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? 0 : errno;
    }
    void Release() {
        name_.clear();
        tracked_.Forget();
    }

  private:
    void CloseFd() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    UnfinishedFile tracked_;  // forgotten after the unlink above
    std::string name_;
    int fd_ = -1;
};

std::string TempSuffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= static_cast<uint64_t>(::getpid()) << 32;
    x += 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    // splitmix64 finaliser: neighbouring inputs give unrelated names.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(x));
    return text;
}

int WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Puts the finished temporary file at `target` without replacing anything there.
int LinkNew(const std::string& temp, const std::string& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        return err;
    }
    // File systems without the flag: a hard link also fails when the name is taken.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return 0;
    }
    err = errno;
    if (err != EPERM && err != ENOTSUP && err != ENOSYS) {
        return err;
    }
    // Neither (some removable media): check, then rename; only a racing writer can lose.
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        return EEXIST;
    }
    return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

void SyncFolder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Some file systems refuse fsync on a folder; the rename itself has happened.
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

Profile::Profile(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) {
            loadError_ = SystemReason(err);
            keepOldFile_ = true;
        }
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder or a device is no profile; saving refuses to replace it.
        loadError_ = S_ISDIR(st.st_mode) ? SystemReason(EISDIR) : "not a regular file";
        ::close(fd);
        return;
    }
    std::string bytes;
    bool tooLarge = st.st_size > static_cast<off_t>(kMaxProfileBytes);
    int readError = 0;
    if (!tooLarge) {
        readError = ReadUpTo(fd, kMaxProfileBytes, &bytes);
        tooLarge = readError == EFBIG;  // it grew while we read
    }
    ::close(fd);
    if (tooLarge || readError != 0) {
        loadError_ = tooLarge ? "larger than " + std::to_string(kMaxProfileBytes) + " bytes"
                              : SystemReason(readError);
        keepOldFile_ = true;
        return;
    }
    Parse(bytes);
}

const std::string& Profile::Path() const {
    return path_;
}

void Profile::Parse(const std::string& bytes) {
    size_t pos = 0;
    if (bytes.compare(0, 3, kByteOrderMark) == 0) {
        byteOrderMark_ = true;
        pos = 3;
    }
    bool sawLineEnd = false;
    while (pos < bytes.size()) {
        Line line;
        // CR alone ends a line too: some editors still save that way, and
        // reading such a file as one line would silently give the defaults.
        const size_t at = bytes.find_first_of("\r\n", pos);
        if (at == std::string::npos) {
            line.text = bytes.substr(pos);
            pos = bytes.size();
        } else {
            const size_t endLength = bytes.compare(at, 2, "\r\n") == 0 ? 2 : 1;
            line.text = bytes.substr(pos, at - pos);
            line.end = bytes.substr(at, endLength);
            pos = at + endLength;
            if (!sawLineEnd) {
                newLine_ = line.end;
                sawLineEnd = true;
            }
        }
        const std::string trimmed = Trim(line.text);
        if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') {
            line.kind = LineKind::kOther;
        } else if (trimmed[0] == '[') {
            const size_t close = trimmed.find(']');
            if (close != std::string::npos) {
                line.kind = LineKind::kSection;
                line.name = Trim(trimmed.substr(1, close - 1));
            } else {
                // Still a header: its keys must not fall into the section above it.
                line.kind = LineKind::kUnnamedSection;
            }
        } else {
            const size_t eq = line.text.find('=');
            if (eq != std::string::npos) {
                std::string key = Trim(line.text.substr(0, eq));
                if (!key.empty()) {
                    line.kind = LineKind::kKey;
                    line.name = std::move(key);
                    line.value = Trim(line.text.substr(eq + 1));
                }
            }
        }
        lines_.push_back(std::move(line));
    }
}

long Profile::FindSection(const std::string& section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].kind == LineKind::kSection && SameName(lines_[i].name, section)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::string Profile::GetString(const std::string& section, const std::string& key,
                               const std::string& defaultText) const {
    const long header = FindSection(section);
    if (header < 0) {
        return defaultText;
    }
    for (size_t i = static_cast<size_t>(header) + 1; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (StartsSection(line)) {
            break;
        }
        if (line.kind == LineKind::kKey && SameName(line.name, key)) {
            return line.value;
        }
    }
    return defaultText;
}

void Profile::SetString(const std::string& section, const std::string& key,
                        const std::string& valueIn) {
    if (section.empty() || Trim(section) != section || HasLineBreak(section) ||
        section.find(']') != std::string::npos) {
        return;
    }
    if (key.empty() || Trim(key) != key || HasLineBreak(key) ||
        key.find('=') != std::string::npos || key[0] == ';' || key[0] == '#' || key[0] == '[') {
        return;
    }
    std::string value = Trim(valueIn.substr(0, valueIn.find_first_of("\r\n")));
    Apply(section, key, value);
    for (Change& change : changes_) {
        if (SameName(change.section, section) && SameName(change.key, key)) {
            change.value = std::move(value);
            return;
        }
    }
    changes_.push_back(Change{section, key, std::move(value)});
}

void Profile::Apply(const std::string& section, const std::string& key, const std::string& value) {
    long header = FindSection(section);
    if (header < 0) {
        if (!lines_.empty()) {
            Line& last = lines_.back();
            if (last.end.empty()) {
                last.end = newLine_;
            }
            if (!Trim(last.text).empty()) {
                lines_.push_back(Line{"", newLine_, LineKind::kOther, "", ""});
            }
        }
        lines_.push_back(Line{"[" + section + "]", newLine_, LineKind::kSection, section, ""});
        header = static_cast<long>(lines_.size()) - 1;
    }

    size_t insertAfter = static_cast<size_t>(header);
    for (size_t i = static_cast<size_t>(header) + 1; i < lines_.size(); ++i) {
        Line& line = lines_[i];
        if (StartsSection(line)) {
            break;
        }
        if (line.kind == LineKind::kKey && SameName(line.name, key)) {
            if (line.value != value) {
                // Keep the hand-written part up to the value: the key's spelling and blanks.
                size_t valueAt = line.text.find('=') + 1;
                while (valueAt < line.text.size() && IsBlank(line.text[valueAt])) {
                    ++valueAt;
                }
                line.text = line.text.substr(0, valueAt) + value;
                line.value = value;
            }
            return;
        }
        const std::string trimmed = Trim(line.text);
        if (!trimmed.empty() && trimmed[0] != ';' && trimmed[0] != '#') {
            insertAfter = i;
        }
    }
    Line& before = lines_[insertAfter];
    if (before.end.empty()) {
        before.end = newLine_;
    }
    lines_.insert(lines_.begin() + static_cast<long>(insertAfter) + 1,
                  Line{key + "=" + value, newLine_, LineKind::kKey, key, value});
}

std::string Profile::Text() const {
    std::string text;
    if (byteOrderMark_) {
        text += kByteOrderMark;
    }
    for (const Line& line : lines_) {
        text += line.text;
        text += line.end;
    }
    return text;
}

bool Profile::Save(std::string* error) const {
    // What is on disk now, with this profile's settings on top: another program may have
    // written other keys since this one was read, and those stay.
    Profile current(path_);
    if (current.keepOldFile_) {
        if (error != nullptr) {
            *error = CannotWrite(path_, "the file there could not be read (" + current.loadError_ +
                                            "), so it is left as it is");
        }
        return false;
    }
    for (const Change& change : changes_) {
        current.Apply(change.section, change.key, change.value);
    }
    const std::string text = current.Text();
    if (text.size() > kMaxProfileBytes) {
        // The next start would refuse the file; the one there now still works.
        if (error != nullptr) {
            *error =
                CannotWrite(path_, "it would grow to " + std::to_string(text.size()) +
                                       " bytes, more than the " + std::to_string(kMaxProfileBytes) +
                                       " a start reads, so it is left as it is");
        }
        return false;
    }
    AtomicWriteOptions options;
    options.createFolders = true;
    return WriteFileAtomically(path_, text, options, error) == 0;
}

std::string DefaultProfilePath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {  // a relative value is to be ignored
        return std::string(xdg) + "/veltro/veltro.ini";
    }
    std::string home;
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] != '\0') {
        home = env;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    if (home.empty()) {
        return "veltro.ini";
    }
    return home + "/.config/veltro/veltro.ini";
}

std::string ResolveProfilePath(const std::string& commandLine) {
    if (!commandLine.empty()) {
        return commandLine;
    }
    const char* env = std::getenv("VELTRO_PROFILE");
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    return DefaultProfilePath();
}

namespace {

// Where an atomic write of a path lands: the file a link points to, its
// folder ("" for the current one, else ending with '/') and its name.
struct WriteTarget {
    std::string target;
    std::string dir;
    std::string base;
    bool exists = false;
    struct stat st {};
};

// 0, or the errno and (when the system's own text would not say it) a reason.
int FindWriteTarget(const std::string& path, bool replaceExisting, WriteTarget* t,
                    std::string* reason) {
    if (path.empty()) {
        *reason = "no file name";
        return ENOENT;
    }
    // A link is followed so that a profile kept elsewhere stays a link.
    t->target = path;
    if (::lstat(path.c_str(), &t->st) == 0 && S_ISLNK(t->st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real != nullptr) {
            t->target = real;
            std::free(real);
        }
    }
    t->exists = ::stat(t->target.c_str(), &t->st) == 0;
    if (t->exists && S_ISDIR(t->st.st_mode)) {
        return EISDIR;
    }
    if (t->exists && !S_ISREG(t->st.st_mode)) {
        *reason = "not a regular file";
        return EINVAL;
    }
    if (t->exists && !replaceExisting) {
        return EEXIST;
    }
    const size_t slash = t->target.rfind('/');
    t->dir = slash == std::string::npos ? "" : t->target.substr(0, slash + 1);
    t->base = slash == std::string::npos ? t->target : t->target.substr(slash + 1);
    if (t->base.empty() || t->base == "." || t->base == "..") {
        return ENOENT;  // names a folder, and none is there
    }
    return 0;
}

// Creates the temporary file beside the target; 0 or the errno.
int OpenTempBeside(const WriteTarget& t, TempFile* temp) {
    for (int attempt = 0; temp->Fd() < 0; ++attempt) {
        std::string name = t.dir + "." + t.base + ".tmp-" + TempSuffix();
        temp->Track(name);
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp->Set(std::move(name), fd);
        } else if (errno != EEXIST || attempt >= 100) {
            return errno;
        }
    }
    return 0;
}

// The reason an output's folder cannot take a new file, in plain words.
std::string FolderReason(int err, const std::string& dir) {
    const std::string folder = dir.empty() ? std::string("the current folder") : dir;
    switch (err) {
        case ENOENT:
            return "the folder " + folder + " does not exist";
        case ENOTDIR:
            return "a part of " + folder + " is a file, not a folder";
        case EACCES:
        case EPERM:
            return "no permission to create files in " + folder;
        case EROFS:
            return folder + " is on a read-only file system";
        default:
            return SystemReason(err);
    }
}

}  // namespace

int CheckCanWrite(const std::string& path, std::string* error) {
    WriteTarget t;
    std::string reason;
    int err = FindWriteTarget(path, true, &t, &reason);
    if (err == ENOENT && reason.empty()) {
        reason = FolderReason(err, path);  // "reports/", and no such folder
    } else if (err == 0) {
        TempFile probe;  // made and removed at once
        err = OpenTempBeside(t, &probe);
        if (err != 0) {
            reason = FolderReason(err, t.dir);
        }
    }
    if (err != 0 && error != nullptr) {
        *error = CannotWrite(path, reason.empty() ? SystemReason(err) : reason);
    }
    return err;
}

int ReadUpTo(int fd, size_t cap, std::string* bytes) {
    bytes->clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        bytes->append(buffer, static_cast<size_t>(n));
        if (bytes->size() > cap) {
            return EFBIG;
        }
    }
}

int WriteFileAtomically(const std::string& path, const std::string& bytes,
                        const AtomicWriteOptions& options, std::string* error) {
    auto fail = [&](int err, const std::string& reason) {
        if (error != nullptr) {
            *error = CannotWrite(path, reason.empty() ? SystemReason(err) : reason);
        }
        return err;
    };
    WriteTarget t;
    std::string reason;
    if (const int err = FindWriteTarget(path, options.replaceExisting, &t, &reason); err != 0) {
        return fail(err, reason);
    }
    const struct stat& st = t.st;
    const bool exists = t.exists;
    const std::string& target = t.target;
    const std::string dir = t.dir.empty() ? "." : t.dir;
    if (options.createFolders && !t.dir.empty()) {
        std::error_code ignored;  // a failure shows as the temporary file's own error
        std::filesystem::create_directories(t.dir, ignored);
    }

    TempFile temp;
    if (const int err = OpenTempBeside(t, &temp); err != 0) {
        return fail(err, "");
    }
    if (exists) {
        // The replacement keeps the old file's permissions and, where we may, its owner.
        ::fchmod(temp.Fd(), st.st_mode & 07777);
        if (::fchown(temp.Fd(), st.st_uid, st.st_gid) != 0) {
            // Not the owner: the file becomes ours, as any rewrite would.
        }
    }
    int err = WriteAll(temp.Fd(), bytes);
    if (err == 0 && ::fsync(temp.Fd()) != 0) {
        err = errno;
    }
    if (err != 0) {
        return fail(err, "");
    }
    err = temp.Close();
    if (err != 0) {
        return fail(err, "");
    }
    if (options.replaceExisting) {
        if (::rename(temp.Name().c_str(), target.c_str()) != 0) {
            return fail(errno, "");
        }
    } else {
        err = LinkNew(temp.Name(), target);
        if (err != 0) {
            return fail(err, "");
        }
    }
    temp.Release();
    SyncFolder(dir);
    return 0;
}

}  // namespace veltro::platform
