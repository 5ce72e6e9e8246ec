#pragma once
// HTTP over libcurl for the provider clients: request hooks that may rewrite a request before
// it is sent, response hooks that see the status and headers (and a JSON body) before the
// client does, automatic retries, and transfers that yield to the turn's event loop so that a
// stop interrupts them. One client serves one run; all calls on the loop's thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvel::engine::task_agent {

class EventLoop;

// Header fields in order; names compared without case.
class HttpHeaders {
 public:
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  // True for an event stream: its body goes to the caller's sink and is not kept here.
  bool streamed = false;
  std::string body;
  // The whole body; a streamed answer's body is never buffered, so it must not be asked for.
  const std::string& read_body() const;
};

// Timeouts and retries, by default those of the language-model client libraries.
struct HttpPolicy {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{600000};  // longest silence while waiting for data
  int max_retries = 2;
  double backoff_scale = 1.0;  // multiplies the retry delays
};

using RequestHook = std::function<void(HttpRequest&)>;
using ResponseHook = std::function<void(const HttpResponse&)>;
using BodySink = std::function<void(std::string_view)>;

class HttpClient {
 public:
  HttpClient(EventLoop& loop, HttpPolicy policy, std::vector<RequestHook> request_hooks = {},
             std::vector<ResponseHook> response_hooks = {}, HttpHeaders default_headers = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` (retrying as the policy allows). An event-stream body is handed to `sink`
  // piece by piece; any other body is returned whole. Fails with HttpStatusError for a status
  // of 400 or more, with ProviderConnectionError (cause nested) when no answer arrived, and
  // with Cancelled when the turn is stopped meanwhile.
  HttpResponse send(HttpRequest request, const BodySink& sink = {});

 private:
  struct Transfer;
  HttpResponse perform(const HttpRequest& request, const BodySink& sink, bool& body_started);
  std::chrono::milliseconds retry_delay(int retries_taken, const HttpResponse* response) const;

  EventLoop& loop_;
  HttpPolicy policy_;
  std::vector<RequestHook> request_hooks_;
  std::vector<ResponseHook> response_hooks_;
  HttpHeaders default_headers_;
  void* multi_;  // CURLM
  void* easy_;   // CURL, kept for its connection cache
};

}  // namespace yarvel::engine::task_agent
