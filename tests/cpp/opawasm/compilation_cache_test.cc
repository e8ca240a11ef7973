// The folder of compiled modules kept across processes: where it goes, who
// may own what around it, and what the engine does with it, in fresh
// processes (policy_probe) since the engine sets it up once per process.
// What a damaged entry costs: compilation_cache_damage_test.cc.

#include "opawasm/engine/compilation_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policy_probe_runner.h"

namespace solvantrix::opawasm::engine {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::Probe;
using testing::run_probe;
using testing::TempFolder;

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
  std::optional<std::string> folder = prepare_compilation_cache();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (cache_home / kCacheFolderName).string());
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(mode_of(cache_home), 0700u);  // made here, so made private too
  EXPECT_EQ(files_in(*folder), std::vector<std::string>{});

  // Again: the same folder, as it is.
  EXPECT_EQ(prepare_compilation_cache(), folder);
}

TEST(CompilationCacheFolder, FallsBackToHomeWithoutAnAbsoluteXdgCacheHome) {
  TempFolder home;
  ScopedEnv home_env("HOME", home.path().string());
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("relative/cache"),
                                                std::optional<std::string>("")}) {
    ScopedEnv xdg_env("XDG_CACHE_HOME", xdg);
    EXPECT_EQ(prepare_compilation_cache(), (home.path() / ".cache" / kCacheFolderName).string())
        << xdg.value_or("(unset)");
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
      {"a folder above can be written by others but not by the group",
       [&](const fs::path& root) {
         fs::create_directory(root / "others");
         chmod((root / "others").c_str(), 0757);
         return root / "others" / "cache";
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
  EXPECT_EQ(prepare_compilation_cache(), (fs::canonical(root.path() / "elsewhere") / kCacheFolderName).string());
}

// ---- The engine with the cache, in processes of their own ----

// The entries in `folder`: files named by 64 hexadecimal digits.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::ranges::count_if(files_in(folder), [](const std::string& name) {
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
  }));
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
  EXPECT_EQ(compiled.output, folder.string() + "\ncompiled 1, from the folder 0\n");
  EXPECT_EQ(entries_in(folder), 1u);

  // The entry stands in for compiling.
  Probe again = run_probe(cache_home.string(), {first});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output, folder.string() + "\ncompiled 0, from the folder 1\n");
  EXPECT_EQ(entries_in(folder), 1u);

  Probe other = run_probe(cache_home.string(), {write_module(work.path(), 2)});
  ASSERT_EQ(other.status, 0) << other.output;
  EXPECT_EQ(other.output, folder.string() + "\ncompiled 1, from the folder 0\n");
  EXPECT_EQ(entries_in(folder), 2u);
  EXPECT_EQ(files_in(folder).size(), 2u) << "nothing but entries";
}

TEST(CompilationCacheProcess, LoadsWithTheCacheOff) {
  TempFolder work;
  std::ofstream(work.path() / "file") << "x";
  Probe probe = run_probe((work.path() / "file" / "cache").string(), {write_module(work.path(), 3)});
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.output, "cache off\ncompiled 1, from the folder 0\n");
}

// A forked child has an engine of its own, with the folder of its parent's.
TEST(CompilationCacheProcess, AForkedChildCompilesWithTheCacheOn) {
  TempFolder work;
  const fs::path cache_home = work.path() / "cache";
  const fs::path folder = cache_home / kCacheFolderName;
  const std::string parents = write_module(work.path(), 4);
  ASSERT_EQ(run_probe(cache_home.string(), {parents}).status, 0);
  ASSERT_EQ(entries_in(folder), 1u);

  Probe probe = run_probe(cache_home.string(), {parents, "--fork", write_module(work.path(), 5)});
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, folder.string() + "\ncompiled 0, from the folder 1\n");
  EXPECT_EQ(entries_in(folder), 2u);
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
