/*
 * Reads, writes and trims the entry files of one cache folder for one engine identity. find opens
 * the entry named after the module and identity, reads it whole, checks it with checked_artefact
 * and touches its modification time. keep writes header and artefact to a unique temporary file,
 * renames it over the entry, then trims. trim sums entry and temporary file sizes and removes the
 * oldest until the total fits the limit.
 */
#include "opawasm/engine/compiled_module_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "common/c_handle.h"

namespace solvantrix::opawasm::engine {
namespace {

// The length of entry_name's hexadecimal SHA-256: 32 bytes at two digits each.
constexpr std::size_t kEntryNameLength = 64;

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
  // Closes now: the last chance for the file system to report a failed
  // write (NFS reports some only here).
  [[nodiscard]] bool close_checked() { return close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Lower case only, as lower_hex writes entry names; a name with upper-case digits is neither
// counted nor trimmed.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Entries, and the files entries are written to before they are renamed
// ("<entry name>.<suffix>"), which a process that died mid-write leaves.
bool is_entry_or_temporary(std::string_view name) {
  if (name.size() < kEntryNameLength || !std::all_of(name.begin(), name.begin() + kEntryNameLength, is_hex_digit)) {
    return false;
  }
  // Sixty-four hex digits followed by ".12345" match as a temporary file; 64 digits followed by
  // anything but a dot do not.
  return name.size() == kEntryNameLength || name[kEntryNameLength] == '.';
}

bool read_exactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, out, size);
    // A zero return is end of file before `size` bytes, so a file shorter than its stat size fails
    // the read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A write past RLIMIT_FSIZE raises SIGXFSZ, which ends a process that does
// not ignore it: such an entry is not written at all.
bool may_write_file_of(std::uint64_t size) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// A new file beside `path`, only the user's, and its name.
std::optional<std::pair<int, std::string>> create_beside(const std::string& path) {
  std::random_device entropy;
  // Seeded from two random_device draws so processes pick different suffixes; O_EXCL turns a clash
  // into EEXIST and another try, up to 16, while any other error ends at once.
  std::mt19937_64 names(static_cast<std::uint64_t>(entropy()) << 32 | entropy());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temporary = path + "." + std::to_string(names());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(temporary)};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

struct Held {
  timespec used;
  std::uint64_t size;
  std::string name;
};

}  // namespace

CompiledModuleFolder::CompiledModuleFolder(std::string directory, const Digest& identity, std::uint64_t size_limit)
    : directory_(std::move(directory)), identity_(identity), size_limit_(size_limit) {}

std::optional<std::string> CompiledModuleFolder::path_of(const Digest& module) const {
  std::optional<std::string> name = entry_name(EntryKey{module, identity_});
  if (!name) return std::nullopt;
  return directory_ + "/" + *name;
}

std::optional<CheckedArtefact> CompiledModuleFolder::find(const Digest& module) const {
  const std::optional<std::string> path = path_of(module);
  if (!path) return std::nullopt;
  // Not blocking on a named pipe planted under the name; not following a
  // symbolic link.
  const Descriptor file(open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    // ELOOP here means a symbolic link sits under the entry name; removing it lets a later keep
    // put a real file there.
    if (errno == ELOOP) unlink(path->c_str());
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxEntryBytes) {
    unlink(path->c_str());
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // The buffer is left uninitialized because read_exactly fills all of it or the entry is
  // discarded; the returned view points into it, so both travel together.
  CheckedArtefact found{std::make_unique_for_overwrite<char[]>(size), {}};
  std::optional<std::string_view> artefact;
  if (read_exactly(file.get(), found.entry.get(), size)) {
    artefact = checked_artefact(std::string_view(found.entry.get(), size), EntryKey{module, identity_});
  }
  if (!artefact) {
    unlink(path->c_str());
    return std::nullopt;
  }
  found.artefact = *artefact;
  // Its use, for the order in which trim() removes entries.
  futimens(file.get(), nullptr);
  return found;
}

void CompiledModuleFolder::forget(const Digest& module) const {
  if (const std::optional<std::string> path = path_of(module)) unlink(path->c_str());
}

void CompiledModuleFolder::keep(const Digest& module, std::string_view artefact) const {
  const std::optional<std::string> path = path_of(module);
  const std::optional<std::string> header = entry_header(EntryKey{module, identity_}, artefact);
  if (!path || !header) return;
  const std::uint64_t size = header->size() + artefact.size();
  if (size > kMaxEntryBytes || !may_write_file_of(size)) return;
  std::optional<std::pair<int, std::string>> created = create_beside(*path);
  if (!created) return;
  Descriptor file(created->first);
  const std::string& temporary = created->second;
  const bool written = write_all(file.get(), *header) && write_all(file.get(), artefact);
  // Close is checked before rename so an entry whose last writes failed never takes the entry's
  // name; on any failure the temporary is removed and an earlier entry stays.
  if (!file.close_checked() || !written || rename(temporary.c_str(), path->c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  // Trimming runs only after a successful keep, so the folder can exceed the limit until the next
  // write.
  trim();
}

void CompiledModuleFolder::trim() const {
  const std::unique_ptr<DIR, CDeleter<&closedir>> folder(opendir(directory_.c_str()));
  if (!folder) return;
  std::vector<Held> held;
  std::uint64_t total = 0;
  while (const dirent* item = readdir(folder.get())) {
    struct stat info {};
    if (!is_entry_or_temporary(item->d_name) ||
        fstatat(dirfd(folder.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    held.push_back(Held{info.st_mtim, static_cast<std::uint64_t>(info.st_size), item->d_name});
    total += held.back().size;
  }
  if (total <= size_limit_) return;
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const Held& oldest : held) {
    if (total <= size_limit_) break;
    // A file another process already removed counts as gone; any other unlink failure keeps its
    // size in the total, so the loop moves on to the next oldest.
    if (unlinkat(dirfd(folder.get()), oldest.name.c_str(), 0) == 0 || errno == ENOENT) total -= oldest.size;
  }
}

}  // namespace solvantrix::opawasm::engine
