#include "support/devservice.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace sarvo::testing {
namespace {
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
}  // namespace

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& content_type, const std::vector<std::string>& extra_headers) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  curl_slist* headers = nullptr;
  std::string ct = "content-type: " + content_type;
  headers = curl_slist_append(headers, ct.c_str());
  for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

DevService::DevService() : DevService(0) {}

DevService::DevService(int port) {
  auto port_file = dir_.path() / "port";
  std::string port_text = std::to_string(port);
  std::string script = std::string(SARVO_SOURCE_DIR) + "/devservice/server.mjs";
  // The service's allocator with fixed bounds: request bodies up to 4 MiB come from the heap and
  // its freed top is kept up to 64 MiB, so a body's memory is used again by the next one. Left to
  // glibc's sliding bounds, whether each segment's body is mapped afresh (every page faulted in)
  // or taken from the heap depended on what the process had freed before: from one run to the next
  // of the same uploads, 80 page faults a segment or 2. Made before the fork: the child only execs.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env_text.emplace_back(*e);
  env_text.emplace_back("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // Its JavaScript heap's young generation at a fixed size (16 MiB, its pages touched only as
  // they are used): left to grow from its first MiB, it grew through the first hundreds of
  // uploads, each growth fresh pages faulted in, so that whatever the service answered first cost
  // it twice the CPU of the same requests later on (bench_delivery's first side, 8 page faults a
  // segment against none).
  const char* argv[] = {"node", "--min-semi-space-size=16", "--max-semi-space-size=16", script.c_str(), "--port",
                        port_text.c_str(), "--port-file", port_file.c_str(), nullptr};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The service ends with the test process, also when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvpe("node", const_cast<char* const*>(argv), env.data());
    _exit(127);
  }
  // Node starts slowly on a busy machine: at a load of 50 and more, beside other window tests,
  // the service wrote its port after more than 15 s (the interface's harness waits 120 s too).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    if (in >> port_ && port_ > 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(port ? "devservice exited at start (is port " + port_text + " taken?)"
                                    : std::string("devservice exited at start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("devservice did not start");
}

DevService::~DevService() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void DevService::inject(const Json& fault) {
  auto r = http_request("POST", base_url() + "/__control/faults", fault.dump());
  if (r.status != 200) throw std::runtime_error("fault injection failed");
}

void DevService::clear_faults() { http_request("DELETE", base_url() + "/__control/faults"); }

Json DevService::get(const std::string& path) {
  auto r = http_request("GET", base_url() + path);
  if (r.status == 0) throw std::runtime_error("devservice request failed");
  return Json::parse(r.body);
}

Json DevService::post(const std::string& path, const Json& body) {
  auto r = http_request("POST", base_url() + path, body.dump());
  if (r.status < 200 || r.status > 299)
    throw std::runtime_error("POST " + path + " answered " + std::to_string(r.status) + ": " + r.body);
  return r.body.empty() ? Json(nullptr) : Json::parse(r.body);
}

std::string DevService::sign_in(const std::string& token, const std::string& email) {
  Json body = {{"email", email}};
  if (!token.empty()) body["token"] = token;
  auto r = http_request("POST", base_url() + "/__control/web/sessions", body.dump());
  if (r.status != 200) throw std::runtime_error("devservice sign-in failed: " + r.body);
  return Json::parse(r.body).at("token").get<std::string>();
}

void DevService::end_sessions() {
  auto r = http_request("DELETE", base_url() + "/__control/web/sessions");
  if (r.status != 200) throw std::runtime_error("devservice could not end the sessions");
}

}  // namespace sarvo::testing
