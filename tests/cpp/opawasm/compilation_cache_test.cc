// The folder of compiled modules kept across processes: where it goes, who
// may own what around it, and what the engine does with it, in fresh
// processes (policy_probe) since the engine sets it up once per process.

#include "opawasm/engine/compilation_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "opawasm/engine/wasm_engine.h"

namespace solvantrix::opawasm::engine {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "compilation_cache_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, given nothing, unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(CompilationCacheFolder, IsMadePrivateInTheUsersCacheFolder) {
  TempFolder root;
  const fs::path cache_home = root.path() / "a" / "b";
  ScopedEnv xdg("XDG_CACHE_HOME", cache_home.string());
  std::optional<CompilationCacheSetup> setup = prepare_compilation_cache();
  ASSERT_TRUE(setup);
  const fs::path folder = cache_home / kCacheFolderName;
  EXPECT_EQ(setup->directory, folder.string());
  EXPECT_EQ(setup->config_file, (folder / "cache.toml").string());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(cache_home), 0700u);  // made here, so made private too
  std::ifstream config(setup->config_file);
  std::stringstream text;
  text << config.rdbuf();
  EXPECT_EQ(text.str(), "[cache]\ndirectory = \"" + folder.string() +
                            "\"\nfiles-total-size-soft-limit = \"128Mi\"\ncleanup-interval = \"10m\"\n");
  EXPECT_EQ(mode_of(setup->config_file), 0600u);

  // Again: the same folder, as it is.
  std::optional<CompilationCacheSetup> again = prepare_compilation_cache();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->directory, setup->directory);
}

TEST(CompilationCacheFolder, FallsBackToHomeWithoutAnAbsoluteXdgCacheHome) {
  TempFolder home;
  ScopedEnv home_env("HOME", home.path().string());
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("relative/cache"),
                                                std::optional<std::string>("")}) {
    ScopedEnv xdg_env("XDG_CACHE_HOME", xdg);
    std::optional<CompilationCacheSetup> setup = prepare_compilation_cache();
    ASSERT_TRUE(setup) << xdg.value_or("(unset)");
    EXPECT_EQ(setup->directory, (home.path() / ".cache" / kCacheFolderName).string()) << xdg.value_or("(unset)");
  }
}

// Cache folders the engine must not use: it would map code from there that
// someone else may have written.
TEST(CompilationCacheFolder, StaysOffWhereOthersCouldWrite) {
  struct Case {
    std::string name;
    // Prepares the tree under `root`; gives the cache home to use.
    std::function<fs::path(const fs::path& root)> prepare;
    bool root_only = false;  // needs to hand files to another user
  };
  const auto folder_in = [](const fs::path& home) { return home / kCacheFolderName; };
  const std::vector<Case> cases = {
      {"the folder is a symbolic link to a folder of its own",
       [&](const fs::path& root) {
         fs::create_directories(root / "planted");
         chmod((root / "planted").c_str(), 0700);
         fs::create_directory_symlink(root / "planted", folder_in(root));
         return root;
       }},
      {"the folder is a symbolic link to nowhere",
       [&](const fs::path& root) {
         fs::create_directory_symlink(root / "missing", folder_in(root));
         return root;
       }},
      {"the folder is open to the group",
       [&](const fs::path& root) {
         fs::create_directory(folder_in(root));
         chmod(folder_in(root).c_str(), 0750);
         return root;
       }},
      {"the folder is open to others",
       [&](const fs::path& root) {
         fs::create_directory(folder_in(root));
         chmod(folder_in(root).c_str(), 0705);
         return root;
       }},
      {"the folder is a file",
       [&](const fs::path& root) {
         std::ofstream(folder_in(root)) << "x";
         return root;
       }},
      {"the cache home lies under a file",
       [&](const fs::path& root) {
         std::ofstream(root / "file") << "x";
         return root / "file" / "cache";
       }},
      {"a folder above can be written by others",
       [&](const fs::path& root) {
         fs::create_directory(root / "open");
         chmod((root / "open").c_str(), 0777);
         return root / "open" / "cache";
       }},
      {"a folder above can be written by the group",
       [&](const fs::path& root) {
         fs::create_directory(root / "group");
         chmod((root / "group").c_str(), 0770);
         return root / "group";
       }},
      {"the folder belongs to another user",
       [&](const fs::path& root) {
         fs::create_directory(folder_in(root));
         chmod(folder_in(root).c_str(), 0700);
         if (chown(folder_in(root).c_str(), 12345, 12345) != 0) ADD_FAILURE() << "chown";
         return root;
       },
       true},
      {"a folder above belongs to another user",
       [&](const fs::path& root) {
         fs::create_directory(root / "theirs");
         chmod((root / "theirs").c_str(), 0755);
         if (chown((root / "theirs").c_str(), 12345, 12345) != 0) ADD_FAILURE() << "chown";
         return root / "theirs";
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.root_only && geteuid() != 0) continue;
    TempFolder root;
    const fs::path cache_home = c.prepare(root.path());
    ScopedEnv xdg("XDG_CACHE_HOME", cache_home.string());
    EXPECT_FALSE(prepare_compilation_cache()) << c.name;
    EXPECT_FALSE(fs::exists(root.path() / "planted" / "cache.toml")) << c.name;
  }
}

// A sticky folder that anyone may write, such as /tmp, is a safe place:
// nobody can move another user's folder out of it.
TEST(CompilationCacheFolder, AcceptsAStickyFolderAbove) {
  TempFolder root;
  fs::create_directory(root.path() / "shared");
  chmod((root.path() / "shared").c_str(), 01777);
  ScopedEnv xdg("XDG_CACHE_HOME", (root.path() / "shared").string());
  EXPECT_TRUE(prepare_compilation_cache());
}

// Resolved symbolic links above the folder are fine when what they lead to
// is safe: ~/.cache is often a link to another disk.
TEST(CompilationCacheFolder, FollowsLinksAboveTheFolder) {
  TempFolder root;
  fs::create_directory(root.path() / "elsewhere");
  chmod((root.path() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root.path() / "elsewhere", root.path() / "link");
  ScopedEnv xdg("XDG_CACHE_HOME", (root.path() / "link").string());
  std::optional<CompilationCacheSetup> setup = prepare_compilation_cache();
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->directory, (fs::canonical(root.path() / "elsewhere") / kCacheFolderName).string());
}

// ---- The engine with the cache, in processes of their own ----

struct Probe {
  int status;
  std::string output;
};

Probe run_probe(const std::string& cache_home, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(SOLVANTRIX_POLICY_PROBE)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(SOLVANTRIX_POLICY_PROBE, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The compiled modules the engine keeps under `folder` (files named by a
// hash, without a dot); not the usage statistics that its worker thread
// writes in the background (".stats", and the temporary files it renames
// over them, which a process that ends mid-write leaves behind).
std::size_t modules_in(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "modules", error)) {
    count += entry.is_regular_file() && entry.path().filename().string().find('.') == std::string::npos;
  }
  return count;
}

// A policy module of its own: echo.wat with one more global, `value`.
std::string write_module(const fs::path& where, int value) {
  const std::string path = (where / ("module_" + std::to_string(value) + ".wat")).string();
  std::ifstream in(std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/policies/echo.wat");
  std::stringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  text.insert(text.rfind(')'), "(global (export \"probe\") i32 (i32.const " + std::to_string(value) + "))");
  std::ofstream(path) << text;
  return path;
}

TEST(CompilationCacheProcess, ANewProcessFindsWhatAnEarlierOneCompiled) {
  TempFolder work;
  const fs::path cache_home = work.path() / "cache";
  const fs::path folder = cache_home / kCacheFolderName;
  const std::string first = write_module(work.path(), 1);

  Probe compiled = run_probe(cache_home.string(), {first});
  ASSERT_EQ(compiled.status, 0) << compiled.output;
  EXPECT_EQ(compiled.output, folder.string() + "\n");
  const std::size_t entries = modules_in(folder);
  EXPECT_EQ(entries, 1u);

  Probe again = run_probe(cache_home.string(), {first});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(modules_in(folder), entries);

  Probe other = run_probe(cache_home.string(), {write_module(work.path(), 2)});
  ASSERT_EQ(other.status, 0) << other.output;
  EXPECT_GT(modules_in(folder), entries);
}

TEST(CompilationCacheProcess, LoadsWithTheCacheOff) {
  TempFolder work;
  std::ofstream(work.path() / "file") << "x";
  Probe probe = run_probe((work.path() / "file" / "cache").string(), {write_module(work.path(), 3)});
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.output, "cache off\n");
}

// The cache has a worker thread, which a forked child does not have.
TEST(CompilationCacheProcess, AForkedChildCompilesWithTheCacheOn) {
  TempFolder work;
  const fs::path cache_home = work.path() / "cache";
  const fs::path folder = cache_home / kCacheFolderName;
  const std::string parents = write_module(work.path(), 4);
  ASSERT_EQ(run_probe(cache_home.string(), {parents}).status, 0);
  const std::size_t entries = modules_in(folder);

  Probe probe = run_probe(cache_home.string(), {parents, "--fork", write_module(work.path(), 5)});
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, folder.string() + "\n");
  EXPECT_GT(modules_in(folder), entries);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
