#include "api/apis/http_client.h"

#include "common/c_handle.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/process_lineage.h"

#include "api/apis/internal/response_text.h"

namespace solvantrix::api::apis {
namespace {

using EasyHandle = std::unique_ptr<CURL, CDeleter<&curl_easy_cleanup>>;
using ShareHandle = std::unique_ptr<CURLSH, CDeleter<&curl_share_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, CDeleter<&curl_slist_free_all>>;

// Idle transfer handles kept for reuse; each keeps its own connections alive.
constexpr std::size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body of one call, read up to kMaxResponseBodyBytes.
struct BodyBuffer {
  std::string text;
  bool too_long = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<BodyBuffer*>(target);
  const std::size_t length = size * count;
  if (length > kMaxResponseBodyBytes - body->text.size()) {
    body->too_long = true;
    return 0;  // anything but `length` makes libcurl end the transfer
  }
  body->text.append(data, length);
  return length;
}

std::string too_long_message() {
  return "the response body is longer than the limit of " + std::to_string(kMaxResponseBodyBytes) + " bytes";
}

// The sockets a set of connections has open, so that a forked child can
// close its copies of them without any protocol traffic. Lock-free: a fork
// may come while another thread is adding or removing one. Each slot holds
// a descriptor with the low half of its socket's inode number: the child may
// have closed an inherited descriptor and opened something else under its
// number, which must be left alone.
class SocketRegistry {
 public:
  SocketRegistry() {
    for (std::atomic<std::uint64_t>& slot : slots_) slot.store(kEmpty, std::memory_order_relaxed);
  }

  void add(int fd) {
    const std::uint64_t entry = entry_of(fd);
    if (entry == kEmpty) return;
    for (std::atomic<std::uint64_t>& slot : slots_) {
      std::uint64_t expected = kEmpty;
      if (slot.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) return;
    }
    // Full: this socket is left open in a forked child, which is harmless
    // apart from the descriptor.
  }

  void remove(int fd) {
    for (std::atomic<std::uint64_t>& slot : slots_) {
      std::uint64_t entry = slot.load(std::memory_order_acquire);
      if (entry != kEmpty && descriptor_of(entry) == fd &&
          slot.compare_exchange_strong(entry, kEmpty, std::memory_order_acq_rel)) {
        return;
      }
    }
  }

  // In a forked child: closes this process's copy of every socket that its
  // descriptor still names.
  void close_all() {
    for (std::atomic<std::uint64_t>& slot : slots_) {
      const std::uint64_t entry = slot.exchange(kEmpty, std::memory_order_acq_rel);
      if (entry != kEmpty && entry_of(descriptor_of(entry)) == entry) ::close(descriptor_of(entry));
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  // The descriptor with its socket's inode; one that names no socket gets
  // an entry that matches no slot.
  static std::uint64_t entry_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return kEmpty;
    return (static_cast<std::uint64_t>(status.st_ino & 0xffffffffu) << 32) | static_cast<std::uint32_t>(fd);
  }
  static int descriptor_of(std::uint64_t entry) { return static_cast<int>(entry & 0xffffffffu); }

  // Room for every idle handle's connection cache and the calls in flight.
  std::array<std::atomic<std::uint64_t>, 256> slots_;
};

curl_socket_t open_socket(void* registry, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<SocketRegistry*>(registry)->add(fd);
  return fd;
}

int close_socket(void* registry, curl_socket_t fd) {
  static_cast<SocketRegistry*>(registry)->remove(fd);
  return ::close(fd);
}

HttpErrorKind kind_of(CURLcode code, bool response_started, bool redirected) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::Redirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return redirected ? HttpErrorKind::Redirect : HttpErrorKind::Builder;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpErrorKind::Tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return response_started ? HttpErrorKind::Body : HttpErrorKind::Request;
    default:
      return HttpErrorKind::Request;
  }
}

// libcurl sends a request again, on a new connection, when a reused
// connection closes before any byte of the answer arrives. The service may
// have acted on the first copy, so a second send for the same redirect step
// is refused: each call sends at most one request per URL it follows.
struct SendGuard {
  CURL* easy = nullptr;
  long sent_at_redirect = -1;  // the redirect count of the last request sent
  bool refused = false;
};

int before_send(void* target, char*, char*, int, int) {
  auto* guard = static_cast<SendGuard*>(target);
  long redirects = 0;
  curl_easy_getinfo(guard->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == guard->sent_at_redirect) {
    guard->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  guard->sent_at_redirect = redirects;
  return CURL_PREREQFUNC_OK;
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kHttps = "https:";
  return url.size() >= kHttps.size() &&
         std::equal(kHttps.begin(), kHttps.end(), url.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
}

// The connections of one process: a share of DNS cache and TLS sessions,
// and the idle transfer handles with their open connections.
class Connections {
 public:
  Connections() {
    global_init();
    share_.reset(curl_share_init());
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Connections::lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Connections::unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  [[nodiscard]] const ProcessMark& mark() const { return mark_; }

  EasyHandle take_handle() {
    {
      std::lock_guard guard(pool_mutex_);
      if (!idle_.empty()) {
        EasyHandle easy = std::move(idle_.back());
        idle_.pop_back();
        return easy;
      }
    }
    return new_handle();
  }

  void give_back(EasyHandle easy) {
    std::lock_guard guard(pool_mutex_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(easy));
  }

  // In a forked child, in place of destruction: libcurl would end the
  // parent's TLS connections with a close alert on the shared sockets, and
  // the locks may be held by a parent thread that does not exist here. So
  // only this process's socket descriptors are closed and the rest is left
  // alone, never to be used again.
  static void abandon(std::unique_ptr<Connections> inherited) {
    inherited->sockets_.close_all();
    static_cast<void>(inherited.release());
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Connections*>(self)->share_locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Connections*>(self)->share_locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // The settings that are the same for every request, set once per handle;
  // `perform` sets the rest on every call.
  EasyHandle new_handle() {
    EasyHandle handle(curl_easy_init());
    CURL* easy = handle.get();
    if (easy == nullptr) return handle;
    // Otherwise libcurl resolves "." and ".." segments, which would send
    // another path than the one built.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &before_send);
    // libcurl otherwise raises SIGALRM for DNS timeouts, which is unsafe in a
    // multi-threaded host process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // libcurl keeps credentials, custom Authorization headers included, to the
    // first host, port and scheme unless this is on.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
    // Refuses an announced length above the limit before any of it is read;
    // append_body enforces the limit on bodies of unknown length.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBodyBytes));
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &sockets_);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets_);
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    return handle;
  }

  // Destroyed in reverse: the idle handles first (their connections close
  // through the registry and may use the share), then the share and its
  // locks, the registry last.
  const ProcessMark mark_ = current_process_mark();
  SocketRegistry sockets_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  ShareHandle share_;
  std::mutex pool_mutex_;
  std::vector<EasyHandle> idle_;
};

}  // namespace

class HttpClient::Impl {
 public:
  Impl() : owned_(std::make_unique<Connections>()) {
    current_.store(owned_.get(), std::memory_order_release);
  }

  ~Impl() {
    if (!made_in_this_process(owned_->mark())) Connections::abandon(std::move(owned_));
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request, const CallOptions& options) {
    Connections& connections = of_this_process();
    EasyHandle easy = connections.take_handle();
    if (!easy) return std::unexpected(HttpError{HttpErrorKind::Request, "could not create a transfer handle"});
    std::expected<HttpResponse, HttpError> result = perform(easy.get(), request, options);
    forget_call_buffers(easy.get());
    connections.give_back(std::move(easy));
    return result;
  }

 private:
  // The connections of the calling process. After a fork the first call
  // here puts new ones in place of the inherited ones, without a lock: one
  // held by a parent thread at the fork would never be released.
  Connections& of_this_process() {
    Connections* current = current_.load(std::memory_order_acquire);
    while (!made_in_this_process(current->mark())) {
      auto fresh = std::make_unique<Connections>();
      if (current_.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
        // Only the thread that swapped touches `owned_`; readers go
        // through `current_`.
        Connections::abandon(std::exchange(owned_, std::move(fresh)));
        return *current_.load(std::memory_order_acquire);
      }
      // Another thread of this process swapped first; `current` now holds its set.
    }
    return *current;
  }

  // Before a handle goes back to the pool: it must not keep pointing at the
  // buffers of the call that just ended.
  static void forget_call_buffers(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  }

  std::expected<HttpResponse, HttpError> perform(CURL* easy, const HttpRequest& request, const CallOptions& options) {
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    BodyBuffer body;

    HeaderList headers;
    const auto add_header = [&headers](const std::string& line) {
      curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
      if (extended == nullptr) return false;
      static_cast<void>(headers.release());
      headers.reset(extended);
      return true;
    };
    for (const auto& [name, value] : request.headers) {
      // libcurl drops a header whose value is blank; "Name;" sends it empty,
      // which a receiver reads the same once it strips the blanks.
      const bool blank = value.find_first_not_of(" \t") == std::string::npos;
      if (!add_header(blank ? name + ";" : name + ": " + value)) {
        return std::unexpected(HttpError{HttpErrorKind::Builder, "out of memory while setting headers"});
      }
    }
    // libcurl would otherwise wait for "100 Continue" before sending large bodies.
    if (!add_header("Expect:")) return std::unexpected(HttpError{HttpErrorKind::Builder, "out of memory"});

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    SendGuard guard{easy};
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &guard);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
    // Redirects may not lower https to http: the request carries a bearer token.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(request.url) ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // 0 means "no limit", so a given limit is at least 1 ms.
    const long time_limit_ms =
        options.time_limit ? static_cast<long>(std::max<std::int64_t>(1, options.time_limit->count())) : 0L;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, time_limit_ms);
    switch (request.method) {
      case HttpMethod::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Post: {
        const std::string_view payload = request.body ? std::string_view(*request.body) : std::string_view();
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.data());
        break;
      }
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (guard.refused) {
      return std::unexpected(
          HttpError{HttpErrorKind::Request, "the connection closed without an answer; the request is not sent again"});
    }
    if (body.too_long || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(HttpError{HttpErrorKind::Body, too_long_message()});
    }
    if (code != CURLE_OK) {
      long redirects = 0;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
      return std::unexpected(HttpError{kind_of(code, status != 0, redirects > 0), std::move(message)});
    }
    if (status < 100 || status > 999) {
      return std::unexpected(HttpError{HttpErrorKind::Request, "invalid status code " + std::to_string(status)});
    }
    const char* content_type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
    return HttpResponse{HttpStatus{static_cast<std::uint16_t>(status)},
                        internal::decode_response_text(body.text, content_type ? content_type : "")};
  }

  std::atomic<Connections*> current_{nullptr};
  std::unique_ptr<Connections> owned_;  // the set `current_` names
};

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, const CallOptions& options) const {
  return impl_->send(request, options);
}

}  // namespace solvantrix::api::apis
