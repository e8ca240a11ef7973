// The engine identity names the build of the engine library in the process
// (as its file's build-id note says) and the engine's settings.

#include "opawasm/engine/engine_identity.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/lower_hex.h"

namespace solvantrix::opawasm::engine {
namespace {

// The "Build ID" that readelf finds in the file's notes.
std::string build_id_by_readelf(const std::string& file) {
  const std::string command = "readelf -n '" + file + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  if (!out) return "";
  char line[512];
  while (std::fgets(line, sizeof line, out.get()) != nullptr) {
    const std::string text = line;
    const std::size_t at = text.find("Build ID: ");
    if (at != std::string::npos) return text.substr(at + 10, text.find_last_not_of(" \n") - at - 9);
  }
  return "";
}

TEST(EngineIdentity, NamesTheBuildOfTheLoadedEngineLibrary) {
  void* function = dlsym(RTLD_DEFAULT, "wasmtime_module_new");
  ASSERT_NE(function, nullptr);
  Dl_info library{};
  ASSERT_NE(dladdr(function, &library), 0);
  const std::string expected = build_id_by_readelf(library.dli_fname);
  if (expected.empty()) GTEST_SKIP() << "readelf cannot tell the build id of " << library.dli_fname;

  const std::optional<std::string> found = build_id_of_object_at(function);
  ASSERT_TRUE(found);
  EXPECT_EQ(lower_hex(*found), expected);
  // Not the build of the program that loaded it.
  EXPECT_NE(build_id_of_object_at(reinterpret_cast<const void*>(&build_id_by_readelf)), found);

  ASSERT_TRUE(engine_identity("strategy cranelift\n"));
  EXPECT_EQ(engine_identity("strategy cranelift\n"), engine_identity("strategy cranelift\n"));
  EXPECT_NE(engine_identity("strategy cranelift\n"), engine_identity("strategy winch\n"));
}

}  // namespace
}  // namespace solvantrix::opawasm::engine
