#include "opawasm/engine/compilation_cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/c_handle.h"
#include "common/utf8.h"

namespace solvantrix::opawasm::engine {
namespace {

constexpr mode_t kPrivateDirectory = 0700;
constexpr std::string_view kConfigFile = "cache.toml";

std::optional<std::string> absolute(const char* path) {
  if (path == nullptr || path[0] != '/') return std::nullopt;
  return std::string(path);
}

std::optional<std::string> home_folder() {
  if (std::optional<std::string> home = absolute(std::getenv("HOME"))) return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return absolute(found->pw_dir);
}

// The XDG rule: a relative XDG_CACHE_HOME is ignored.
std::optional<std::string> cache_home() {
  if (std::optional<std::string> configured = absolute(std::getenv("XDG_CACHE_HOME"))) return configured;
  std::optional<std::string> home = home_folder();
  if (!home) return std::nullopt;
  return *home + "/.cache";
}

// mkdir -p with mode 0700 for what it creates.
bool make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && mkdir(prefix.c_str(), kPrivateDirectory) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, CDeleter<&std::free>> real(realpath(path.c_str(), nullptr));
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Nobody but the user (or root) can rename, remove or replace what is in
// `folder`: it belongs to one of them, and is writable by nobody else
// unless it is sticky.
bool guarded(const std::string& folder, uid_t user) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != user && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

bool guarded_with_ancestors(const std::string& real_path, uid_t user) {
  std::string folder = real_path;
  for (;;) {
    if (!guarded(folder, user)) return false;
    if (folder == "/") return true;
    const std::size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

// A folder of the user's own, created here if missing: a real directory,
// the user's, with no permission for anyone else.
bool private_folder(const std::string& path, uid_t user) {
  if (mkdir(path.c_str(), kPrivateDirectory) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == user && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// A TOML basic string; nothing for text TOML cannot hold as it is.
std::optional<std::string> toml_string(std::string_view text) {
  if (utf8::validation_error(text)) return std::nullopt;
  std::string out = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> read_small_file(const std::string& path) {
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `text` to `path` through a file of this process's own, renamed over
// it, so that a process reading it sees the old text or the new one.
bool replace_file(const std::string& path, std::string_view text) {
  const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
  unlink(temporary.c_str());
  bool written = false;
  {
    const Descriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return false;
    written = write_all(file.get(), text);
  }
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<CompilationCacheSetup> prepare_compilation_cache() {
  const uid_t user = geteuid();
  std::optional<std::string> home = cache_home();
  if (!home || !make_folders(*home)) return std::nullopt;
  std::optional<std::string> real_home = resolved(*home);
  if (!real_home || !guarded_with_ancestors(*real_home, user)) return std::nullopt;

  const std::string folder = (*real_home == "/" ? "" : *real_home) + "/" + std::string(kCacheFolderName);
  CompilationCacheSetup setup{folder, folder + "/" + std::string(kConfigFile)};
  if (!private_folder(folder, user)) return std::nullopt;

  std::optional<std::string> directory = toml_string(setup.directory);
  if (!directory) return std::nullopt;
  const std::string config = "[cache]\ndirectory = " + *directory + "\nfiles-total-size-soft-limit = \"" +
                             std::string(kCacheSizeLimit) + "\"\ncleanup-interval = \"" +
                             std::string(kCacheCleanupInterval) + "\"\n";
  if (read_small_file(setup.config_file) != config && !replace_file(setup.config_file, config)) return std::nullopt;
  return setup;
}

}  // namespace solvantrix::opawasm::engine
