#include "opawasm/engine/compilation_cache.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/c_handle.h"

namespace solvantrix::opawasm::engine {
namespace {

constexpr mode_t kPrivateDirectory = 0700;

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

}  // namespace

std::optional<std::string> prepare_compilation_cache() {
  const uid_t user = geteuid();
  std::optional<std::string> home = cache_home();
  if (!home || !make_folders(*home)) return std::nullopt;
  std::optional<std::string> real_home = resolved(*home);
  if (!real_home || !guarded_with_ancestors(*real_home, user)) return std::nullopt;

  std::string folder = (*real_home == "/" ? "" : *real_home) + "/" + std::string(kCacheFolderName);
  if (!private_folder(folder, user)) return std::nullopt;
  return folder;
}

}  // namespace solvantrix::opawasm::engine
