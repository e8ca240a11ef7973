#include "common/process_lineage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/child_process.h"

namespace solvantrix {
namespace {

using solvantrix::testing::run_in_child;

// The mark is kept rather than asked of the kernel each time: it must still
// name each process of a line of forks, and tell each from the others.
TEST(ProcessMark, NamesEachProcessOfALineOfForks) {
  const ProcessMark parent = current_process_mark();
  EXPECT_EQ(parent.pid, ::getpid());
  EXPECT_TRUE(made_in_this_process(parent));
  const int code = run_in_child([&] {
    const ProcessMark child = current_process_mark();
    if (child.pid != ::getpid()) return 1;
    if (child == parent || made_in_this_process(parent)) return 2;
    return run_in_child([&] {
      const ProcessMark grandchild = current_process_mark();
      if (grandchild.pid != ::getpid()) return 3;
      return grandchild == child || grandchild == parent || made_in_this_process(child) ? 4 : 0;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(current_process_mark(), parent);
}

}  // namespace
}  // namespace solvantrix
