// Starts the local development service (node devservice/server.mjs) on a free loopback port for
// the length of a test, and talks to its control hook.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/json.h"
#include "support/temp_dir.h"

namespace sarvo::testing {

struct HttpResult {
  long status = 0;  // 0 when the request failed
  std::string body;
};

// Minimal blocking HTTP for tests (libcurl): method, full URL, optional JSON body.
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body = "", const std::string& content_type = "application/json",
                        const std::vector<std::string>& headers = {});

class DevService {
 public:
  DevService();   // throws std::runtime_error when it cannot start
  // On a fixed port (0: a free one). A test on a fixed port holds its lock (support/file_lock.h).
  explicit DevService(int port);
  ~DevService();  // stops it
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues one fault: e.g. {"method":"PUT","pathIncludes":"/upload","status":503,"count":2}.
  void inject(const Json& fault);
  void clear_faults();
  Json get(const std::string& path);  // GET base_url + path, parsed JSON (throws on failure)
  // POST base_url + path with a JSON body; the parsed answer (throws unless the status is 2xx).
  Json post(const std::string& path, const Json& body);

  // Signs a user in on the service and answers the session token, which the recording APIs then
  // accept: `token` chooses its value (empty: the service makes one). Throws on failure.
  std::string sign_in(const std::string& token = "", const std::string& email = "practitioner@sarvo.test");
  // Ends every session: no token is accepted any more.
  void end_sessions();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace sarvo::testing
