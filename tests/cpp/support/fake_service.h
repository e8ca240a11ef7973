#pragma once

// Runs tests/fake_service/server.py in a child process for the duration of a
// test suite, and talks to its control endpoints over a plain socket (not
// through the client under test).
//
//   static std::unique_ptr<FakeService> service = FakeService::start();
//   service->reset();
//   service->script({{{"status", 404}, {"json", {{"message", "gone"}}}}});
//   ... call the client with base_path service->url() + "/v1" ...
//   nlohmann::json requests = service->journal();  // [{method, path, query, headers, body, ...}]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace solvantrix::testing {

class FakeService {
 public:
  // Starts a new server on a free port of 127.0.0.1; on failure records a
  // test failure and returns nullptr.
  static std::unique_ptr<FakeService> start() {
    allow_loopback_without_proxy();
    char dir_template[] = "/tmp/solvantrix-fake-service-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return nullptr;
    }
    const std::filesystem::path dir = dir_template;
    const std::string port_file = (dir / "port").string();
    const std::string script = std::string(SOLVANTRIX_SOURCE_DIR) + "/tests/fake_service/server.py";
    const std::string python = SOLVANTRIX_PYTHON;

    const pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return nullptr;
    }
    if (pid == 0) {
      // The server must not outlive a test process that crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execl(python.c_str(), python.c_str(), script.c_str(), "--port", "0", "--port-file", port_file.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    std::unique_ptr<FakeService> service(new FakeService(pid, dir));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port && port > 0) {
        service->port_ = port;
        return service;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        service->pid_ = -1;
        ADD_FAILURE() << "the fake service exited at start";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the fake service did not start in time";
    return nullptr;
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  ~FakeService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every recorded request, oldest first.
  [[nodiscard]] nlohmann::json journal() const { return control("GET", "/__control/journal", "")["requests"]; }
  // Clears the journal, the scripted answers and the settings.
  void reset() const { static_cast<void>(control("POST", "/__control/reset", "{}")); }
  // Appends answers to the script queue (see server.py for the entry fields).
  void script(const nlohmann::json& responses) const {
    static_cast<void>(control("POST", "/__control/script", nlohmann::json{{"responses", responses}}.dump()));
  }
  // Merges settings of the default answers (api_key, policy_assembly, ...).
  void configure(const nlohmann::json& settings) const {
    static_cast<void>(control("POST", "/__control/config", settings.dump()));
  }

  // The values of a recorded request's header `name` (case-insensitive), in order.
  [[nodiscard]] static std::vector<std::string> header_values(const nlohmann::json& request, std::string_view name) {
    std::vector<std::string> values;
    for (const nlohmann::json& header : request["headers"]) {
      const std::string& key = header[0].get_ref<const std::string&>();
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        values.push_back(header[1].get<std::string>());
      }
    }
    return values;
  }

  // One control request; a failure is recorded as a test failure and gives null.
  [[nodiscard]] nlohmann::json control(std::string_view method, std::string_view path, std::string_view body) const {
    std::optional<std::string> reply = exchange(std::string(method) + " " + std::string(path) +
                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                "Content-Length: " +
                                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                                std::string(body));
    if (!reply) {
      ADD_FAILURE() << "control request " << path << " failed";
      return nullptr;
    }
    const std::size_t split = reply->find("\r\n\r\n");
    if (reply->rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos) {
      ADD_FAILURE() << "control request " << path << " answered " << reply->substr(0, reply->find("\r\n"));
      return nullptr;
    }
    nlohmann::json value = nlohmann::json::parse(reply->substr(split + 4), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) ADD_FAILURE() << "control request " << path << " gave no JSON";
    return value;
  }

 private:
  FakeService(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}

  static void allow_loopback_without_proxy() {
    const char* current = std::getenv("no_proxy");
    std::string value = current ? std::string(current) + "," : std::string();
    if (value.find("127.0.0.1") == std::string::npos) setenv("no_proxy", (value + "127.0.0.1,localhost").c_str(), 1);
  }

  [[nodiscard]] std::optional<std::string> exchange(const std::string& request) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      std::size_t sent = 0;
      while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (sent == request.size()) {
        std::string received;
        char buffer[8192];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) reply = std::move(received);
      }
    }
    close(fd);
    return reply;
  }

  pid_t pid_;
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace solvantrix::testing
