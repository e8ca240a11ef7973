// A session used on both sides of fork(): a child never seals under a data
// key and nonce of its parent's, never shares its connections, and drops
// what its parent buffered.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service_session.h"
#include "support/child_process.h"

namespace solvantrix::session::testing {
namespace {

using solvantrix::testing::start_child;
using solvantrix::testing::wait_child;

// Uses ServiceSessionTest's service, session factory and request log as they are.
class ForkTest : public ServiceSessionTest {};

// Loops because write may take fewer bytes than asked; an error or a zero-length write returns
// false with the rest unsent.
bool write_all(int fd, const capsule::Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until end of file (0) or an error (-1); end of file comes only once every copy of the
// write end is closed, which is why the parent closes pipe_fds[1] right after starting the child.
capsule::Bytes read_all(int fd) {
  capsule::Bytes data;
  std::uint8_t buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.insert(data.end(), buffer, buffer + n);
  return data;
}

TEST_F(ForkTest, AChildNeverSealsUnderAKeyAndNonceOfItsParent) {
  // With a reuse time, a write leaves its key cached for later writes of this session.
  service_->configure({{"key_reuse_ttl", 600}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  const auto write = [&session] {
    Table table = small_table();
    return session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config());
  };
  auto before = write();  // leaves a reusable key in the parent's write cache
  ASSERT_TRUE(before) << before.error().debug();

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Exit codes: 1 when the write fails, 2 when the bundle can't be sent through the pipe.
  const pid_t child = start_child([&] {
    ::close(pipe_fds[0]);
    auto written = write();
    if (!written) {
      std::fprintf(stderr, "child: %s\n", written.error().display().c_str());
      return 1;
    }
    return write_all(pipe_fds[1], written->first) ? 0 : 2;
  });
  ::close(pipe_fds[1]);
  // Read before waiting: a bundle larger than the pipe's buffer would block the child in write,
  // and waiting first would then never end.
  const capsule::Bytes child_bundle = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  ASSERT_EQ(wait_child(child), 0);
  auto after = write();  // the parent goes on with its own key
  ASSERT_TRUE(after) << after.error().debug();

  // Each sealed capsule gives a pair of its issued key and the first 12 bytes of its body; emplace
  // returning false means a pair already seen.
  std::set<std::pair<capsule::Bytes, std::string>> key_and_nonce;
  std::vector<std::set<std::string>> ids(3);
  const capsule::Bytes* bundles[] = {&before->first, &child_bundle, &after->first};
  for (std::size_t b = 0; b < 3; ++b) {
    auto bundle = capsule::CapsuleBundle::import_from_bytes(*bundles[b]);
    ASSERT_TRUE(bundle) << b;
    for (const capsule::SealedCapsule& sealed : bundle->body) {
      const std::string nonce(sealed.body.data(), sealed.body.data() + 12);
      EXPECT_TRUE(key_and_nonce.emplace(issued_key(sealed.header), nonce).second) << "bundle " << b;
      ids[b].insert(sealed.header.capsule_id);
    }
  }
  // All pairs distinct across the three bundles: 3 bundles of 2 capsules give 6.
  EXPECT_EQ(key_and_nonce.size(), 6u);
  EXPECT_EQ(ids[2], ids[0]);  // the parent reused its key
  // The child's capsule ids are new, not taken from the parent's first write.
  for (const std::string& id : ids[1]) EXPECT_FALSE(ids[0].contains(id)) << id;
}

TEST_F(ForkTest, WorkersForkedFromOneSessionEachGetTheirOwnAnswers) {
  service_->configure({{"policy_assembly", policy_file_base64("read_policy.wat")}});
  auto session = new_session();
  ASSERT_NE(session, nullptr);
  Table warm_up = small_table();
  ASSERT_TRUE(session->encapsulate_to_bytes(warm_up.columns, warm_up.rows, {}, write_config()));
  // The warm-up write opened the parent's connection; the port of its last request identifies that
  // connection.
  const std::uint16_t parent_port = requests().back()["client_port"];
  // Requests from this index on were made by the workers.
  const std::size_t before_workers = requests().size();

  constexpr int kWorkers = 4;
  constexpr int kRounds = 10;
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // Each worker writes and then reads back as "reader", kRounds times; exit codes 1, 2 and 3
    // tell a failed write, a failed read and a wrong answer apart.
    workers.push_back(start_child([&session] {
      for (int round = 0; round < kRounds; ++round) {
        Table table = small_table();
        auto written = session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config());
        if (!written) {
          std::fprintf(stderr, "write: %s\n", written.error().display().c_str());
          return 1;
        }
        auto opened = session->from_raw(written->first, "reader");
        if (!opened) {
          std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
          return 2;
        }
        // The read returns every written capsule id but the first.
        const std::vector<std::string> expected(written->second.capsule_ids.begin() + 1,
                                                written->second.capsule_ids.end());
        if (!opened->open_failures.empty() || opened->capsule.capsule_ids() != expected) return 3;
      }
      return 0;
    }));
  }
  for (pid_t worker : workers) EXPECT_EQ(wait_child(worker), 0);

  // Not one request of the workers went over the parent's connection, which
  // still serves the parent.
  std::vector<nlohmann::json> all = requests();
  // At least 6 requests per round: 4 workers × 10 rounds × 6 = 240 after the warm-up.
  EXPECT_GE(all.size(), before_workers + kWorkers * kRounds * 6);
  for (std::size_t i = before_workers; i < all.size(); ++i) EXPECT_NE(all[i]["client_port"], parent_port) << all[i]["path"];
  Table table = small_table();
  ASSERT_TRUE(session->encapsulate_to_bytes(table.columns, table.rows, {}, write_config()));
  // After the workers, the parent's own write still goes over its old connection.
  EXPECT_EQ(requests().back()["client_port"], parent_port);
}

}  // namespace
}  // namespace solvantrix::session::testing
