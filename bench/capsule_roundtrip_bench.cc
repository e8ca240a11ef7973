// Round trip of one capsule whose body holds a 64 MiB cell: seal, add to a
// bundle and export it to bytes, then import the bytes and unseal the
// capsule. Reports the round trip's throughput beside OpenSSL's own
// AES-256-GCM over the same number of bytes (one encryption plus one
// decryption), measured in the same run (each round trip followed by the
// raw cipher), and the process's peak RSS; then, for information, the same
// export and import through a file in the temporary directory (the export
// flushes the file to disk).
//
// Usage: capsule_roundtrip_bench [iterations]

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capsule/bundle.h"
#include "capsule/capsule.h"

namespace {

using solvantrix::capsule::Bytes;
using solvantrix::capsule::BytesView;
using solvantrix::capsule::Capsule;
using solvantrix::capsule::CapsuleBundle;
using solvantrix::capsule::Column;
using solvantrix::capsule::DataElement;
using solvantrix::capsule::SecretBytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodySize = std::size_t{64} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A reproducible pattern, so the result can be checked without keeping a
// second copy of the body alive.
std::uint64_t pattern_word(std::uint64_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 29);
}

Bytes make_body() {
  Bytes body;
  body.reserve(kBodySize);
  for (std::size_t i = 0; i < kBodySize / 8; ++i) {
    const std::uint64_t word = pattern_word(i);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&word);
    body.insert(body.end(), p, p + 8);
  }
  return body;
}

bool matches_pattern(BytesView body) {
  if (body.size() != kBodySize) return false;
  for (std::size_t i = 0; i < kBodySize / 8; ++i) {
    const std::uint64_t word = pattern_word(i);
    if (!std::equal(body.begin() + static_cast<std::ptrdiff_t>(i * 8),
                    body.begin() + static_cast<std::ptrdiff_t>(i * 8 + 8),
                    reinterpret_cast<const std::uint8_t*>(&word))) {
      return false;
    }
  }
  return true;
}

struct Phases {
  double seal = 0, export_bytes = 0, import_bytes = 0, unseal = 0;
  [[nodiscard]] double total() const { return seal + export_bytes + import_bytes + unseal; }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

Phases round_trip(const Bytes& key, const std::array<std::uint8_t, 12>& nonce) {
  std::vector<std::vector<DataElement>> rows;
  rows.push_back({DataElement{make_body(), {}}});
  auto capsule =
      std::make_unique<Capsule>(Capsule::create(Bytes(40, 7), 1, "dm-A1b2C3d4E5f", "ca-2NEpo7TZRRrLZSi2U4Dw8J",
                                                {Column{"payload", {}, false}}, std::move(rows), {}));
  Phases phases;
  auto t0 = Clock::now();
  auto sealed = capsule->seal(SecretBytes(key), nonce);
  if (!sealed) die(sealed.error().display());
  capsule.reset();  // a writer drops the clear capsule once it is sealed
  auto t1 = Clock::now();
  auto bundle = std::make_unique<CapsuleBundle>(CapsuleBundle::create("dm-A1b2C3d4E5f"));
  bundle->add_capsule(std::move(*sealed));
  auto bytes = bundle->export_to_bytes();
  if (!bytes) die(bytes.error().display());
  bundle.reset();
  auto t2 = Clock::now();
  auto imported = CapsuleBundle::import_from_bytes(std::move(*bytes));
  if (!imported) die(imported.error().display());
  auto t3 = Clock::now();
  auto opened = imported->body[0].unseal(SecretBytes(key), "token", false);
  if (!opened) die(opened.error().display());
  auto t4 = Clock::now();
  phases = {seconds(t1 - t0), seconds(t2 - t1), seconds(t3 - t2), seconds(t4 - t3)};
  if (!matches_pattern(opened->body.rows[0][0].data)) die("the unsealed cell differs from the sealed one");
  return phases;
}

struct FileTimes {
  double export_file = 0, import_file = 0;
};

// The same capsule through a file instead of bytes in memory: the exports
// that write to a sink and the file import.
FileTimes file_round_trip(const Bytes& key, const std::array<std::uint8_t, 12>& nonce,
                          const std::filesystem::path& path) {
  std::vector<std::vector<DataElement>> rows;
  rows.push_back({DataElement{make_body(), {}}});
  auto capsule =
      std::make_unique<Capsule>(Capsule::create(Bytes(40, 7), 1, "dm-A1b2C3d4E5f", "ca-2NEpo7TZRRrLZSi2U4Dw8J",
                                                {Column{"payload", {}, false}}, std::move(rows), {}));
  auto sealed = capsule->seal(SecretBytes(key), nonce);
  if (!sealed) die(sealed.error().display());
  capsule.reset();
  CapsuleBundle bundle = CapsuleBundle::create("dm-A1b2C3d4E5f");
  bundle.add_capsule(std::move(*sealed));
  auto t0 = Clock::now();
  auto size = bundle.export_to_file(path);
  if (!size) die(size.error().display());
  auto t1 = Clock::now();
  auto imported = CapsuleBundle::import_from_file(path);
  if (!imported) die(imported.error().display());
  auto t2 = Clock::now();
  if (imported->body[0].body != bundle.body[0].body) die("the imported file differs from the exported bundle");
  return {seconds(t1 - t0), seconds(t2 - t1)};
}

struct RawTimes {
  double encrypt = 0, decrypt = 0;
};

// OpenSSL's AES-256-GCM over the same number of bytes, into buffers that are
// allocated and touched beforehand: the cipher's cost alone.
RawTimes raw_gcm(const Bytes& key, const std::array<std::uint8_t, 12>& nonce, const Bytes& plaintext, Bytes& ciphertext,
                 Bytes& decrypted) {
  RawTimes times;
  std::array<std::uint8_t, 16> tag{};
  const int length = static_cast<int>(plaintext.size());
  int written = 0;
  {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto t0 = Clock::now();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, ciphertext.data(), &written, plaintext.data(), length);
    EVP_EncryptFinal_ex(ctx, tag.data(), &written);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    times.encrypt = seconds(Clock::now() - t0);
    EVP_CIPHER_CTX_free(ctx);
  }
  {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto t0 = Clock::now();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(ctx, decrypted.data(), &written, ciphertext.data(), length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const bool ok = EVP_DecryptFinal_ex(ctx, decrypted.data(), &written) == 1;
    times.decrypt = seconds(Clock::now() - t0);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) die("raw AES-GCM did not verify");
  }
  return times;
}

// What one new buffer of the body's size costs to fill: freshly allocated
// (every page faulted in by the kernel) and already touched.
struct BufferCosts {
  double fresh = 0, warm = 0;
};

BufferCosts buffer_costs(const Bytes& source) {
  BufferCosts costs;
  auto t0 = Clock::now();
  Bytes fresh;
  fresh.reserve(source.size());
  fresh.insert(fresh.end(), source.begin(), source.end());
  auto t1 = Clock::now();
  std::copy(source.begin(), source.end(), fresh.begin());
  auto t2 = Clock::now();
  costs.fresh = seconds(t1 - t0);
  costs.warm = seconds(t2 - t1);
  return costs;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Bytes key(32);
  std::array<std::uint8_t, 12> nonce{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 || RAND_bytes(nonce.data(), 12) != 1) die("RAND_bytes");

  // The first round trip alone, for the peak memory it takes; the measured
  // ones alternate with the raw cipher, so that both see the same load on a
  // shared machine.
  const long rss_before = peak_rss_kib();
  round_trip(key, nonce);
  const long rss_round_trip = peak_rss_kib();

  std::vector<Phases> runs;
  std::vector<double> raw_totals, raw_encrypt, raw_decrypt, fresh_buffer, warm_buffer;
  {
    const Bytes plaintext = make_body();
    Bytes ciphertext(plaintext.size()), decrypted(plaintext.size());
    for (int i = 0; i < iterations; ++i) {
      runs.push_back(round_trip(key, nonce));
      const RawTimes t = raw_gcm(key, nonce, plaintext, ciphertext, decrypted);
      raw_encrypt.push_back(t.encrypt);
      raw_decrypt.push_back(t.decrypt);
      raw_totals.push_back(t.encrypt + t.decrypt);
      const BufferCosts costs = buffer_costs(plaintext);
      fresh_buffer.push_back(costs.fresh);
      warm_buffer.push_back(costs.warm);
    }
  }

  std::vector<double> export_file, import_file;
  {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("capsule_roundtrip_bench." + std::to_string(::getpid()));
    for (int i = 0; i < iterations; ++i) {
      const FileTimes t = file_round_trip(key, nonce, path);
      export_file.push_back(t.export_file);
      import_file.push_back(t.import_file);
    }
    std::filesystem::remove(path);
  }

  std::vector<double> totals, seal, export_bytes, import_bytes, unseal;
  for (const Phases& p : runs) {
    totals.push_back(p.total());
    seal.push_back(p.seal);
    export_bytes.push_back(p.export_bytes);
    import_bytes.push_back(p.import_bytes);
    unseal.push_back(p.unseal);
  }
  const double body_mib = kBodySize / kMiB;
  const double round_trip_mibs = body_mib / median(totals);
  const double raw_mibs = body_mib / median(raw_totals);
  std::printf("capsule body: %.0f MiB, %d iterations, medians\n", body_mib, iterations);
  std::printf("round trip (seal, export to bytes, import, unseal): %7.1f ms  %8.1f MiB/s\n", median(totals) * 1e3,
              round_trip_mibs);
  std::printf("  seal %.1f ms, export %.1f ms, import %.1f ms, unseal %.1f ms\n", median(seal) * 1e3,
              median(export_bytes) * 1e3, median(import_bytes) * 1e3, median(unseal) * 1e3);
  std::printf(
      "raw AES-256-GCM (encrypt + decrypt):                %7.1f ms  %8.1f MiB/s  (encrypt %.1f ms, decrypt %.1f ms)\n",
      median(raw_totals) * 1e3, raw_mibs, median(raw_encrypt) * 1e3, median(raw_decrypt) * 1e3);
  std::printf("round trip / raw throughput: %.2f (goal: at least 0.50)\n", round_trip_mibs / raw_mibs);
  std::printf(
      "copying the body into a new buffer: %.1f ms, into a touched one: %.1f ms; the round trip must fill\n"
      "  three new buffers of that size (sealed body, exported bytes, unsealed cell)\n",
      median(fresh_buffer) * 1e3, median(warm_buffer) * 1e3);
  std::printf("through a file instead: export to file %.1f ms, import from file %.1f ms\n", median(export_file) * 1e3,
              median(import_file) * 1e3);
  std::printf("peak RSS: %.1f MiB before, %.1f MiB after a round trip = %.2f x body (goal: under 4.00)\n",
              rss_before / 1024.0, rss_round_trip / 1024.0, rss_round_trip / 1024.0 / body_mib);
  return 0;
}
