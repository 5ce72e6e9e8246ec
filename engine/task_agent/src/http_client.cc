/*
 * Sends HTTP requests through libcurl, one at a time per client, and retries failed attempts. send
 * fills in default headers, then for each attempt runs the request hooks and calls perform, which
 * drives the transfer while also running the event loop's callbacks, so posted work and
 * cancellation are handled during a request. Transfer gathers status, headers and body from
 * libcurl's callbacks, or hands the body to the sink when the answer is an event stream. Transport
 * errors are thrown with their cause nested inside.
 */
#include "task_agent/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>

#include "base/check.h"
#include "task_agent/errors.h"
#include "task_agent/event_loop.h"

namespace yarvel::engine::task_agent {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

void ensure_global_init() {
  // The static local makes the global setup run once, even when several threads create clients.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

template <class Cause>
[[noreturn]] void throw_connection_error(Cause cause, bool timeout) {
  // The cause is thrown and caught at once because throw_with_nested captures the exception being
  // handled. provider_error_message later walks down to that cause.
  try {
    throw cause;
  } catch (...) {
    if (timeout) std::throw_with_nested(ProviderTimeoutError("Request timed out."));
    std::throw_with_nested(ProviderConnectionError("Connection error."));
  }
}

class ConnectError : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "ConnectError"; }
};

[[noreturn]] void throw_transport_error(CURLcode code, const char* detail) {
  // libcurl can leave the error buffer empty; its generic text for the code is used then.
  const std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw_connection_error(NameResolutionError(text), false);
    case CURLE_PEER_FAILED_VERIFICATION:
      throw_connection_error(CertificateVerificationError(text), false);
    case CURLE_OPERATION_TIMEDOUT:
      throw_connection_error(TransportTimeout(text), true);
    default:
      throw_connection_error(ConnectError(text), false);
  }
}

bool retryable_status(const HttpResponse& response) {
  // The server's explicit "true" or "false" beats the status code; other values are ignored.
  if (auto should = response.headers.get("x-should-retry")) {
    if (*should == "true") return true;
    if (*should == "false") return false;
  }
  const long s = response.status;
  return s == 408 || s == 409 || s == 429 || s >= 500;
}

}  // namespace

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string value) {
  // Replaces the value under a name that differs only in case, so a name set twice keeps one
  // entry, the later value.
  for (auto& [key, existing] : fields_) {
    if (iequals(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

const std::string& HttpResponse::read_body() const {
  YARVEL_CHECK(!streamed, "a streamed body is read through its stream, never buffered");
  return body;
}

// State of one attempt, reached from libcurl's callbacks.
struct HttpClient::Transfer {
  const std::vector<ResponseHook>* hooks = nullptr;
  const BodySink* sink = nullptr;
  HttpResponse response;
  bool headers_done = false;
  bool body_started = false;
  // Exceptions must not pass through libcurl's C code, so the callbacks park them here and perform
  // rethrows them.
  std::exception_ptr failure;
  // Starts at construction, so time spent connecting counts as idle time too.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = std::chrono::steady_clock::now();
    const std::string_view line(data, size * count);
    try {
      t->header_line(line);
    } catch (...) {
      t->failure = std::current_exception();
      // A count other than the one given makes libcurl abort the transfer.
      return 0;
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = std::chrono::steady_clock::now();
    const std::string_view piece(data, size * count);
    try {
      // Set before the sink runs, so send will not repeat a request whose output was partly
      // delivered.
      t->body_started = true;
      if (t->response.streamed)
        (*t->sink)(piece);
      else
        t->response.body.append(piece);
    } catch (...) {
      t->failure = std::current_exception();
      return 0;
    }
    return size * count;
  }

  void header_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      // A status line begins a new header block, so headers from an interim answer are dropped.
      response.headers = {};
      const auto space = line.find(' ');
      // For "HTTP/1.1 200 OK" the text after the first space is read up to the next non-digit,
      // giving 200.
      response.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
      return;
    }
    if (trim(line).empty()) {
      if (response.status < 200) return;  // an interim answer; the real one follows
      headers_done = true;
      const std::string type = response.headers.get("content-type").value_or("");
      // Streaming needs a sink, a status below 400 and an event-stream type. An error body is
      // buffered even when the caller asked for a stream.
      response.streamed =
          *sink && response.status < 400 && type.find("text/event-stream") != std::string::npos;
      // Hooks see a streamed response here, before its first body bytes; perform runs them for
      // buffered ones once the body is complete.
      if (response.streamed)
        for (const auto& hook : *hooks) hook(response);
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    response.headers.set(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
};

HttpClient::HttpClient(EventLoop& loop, HttpPolicy policy, std::vector<RequestHook> request_hooks,
                       std::vector<ResponseHook> response_hooks, HttpHeaders default_headers)
    : loop_(loop),
      policy_(policy),
      request_hooks_(std::move(request_hooks)),
      response_hooks_(std::move(response_hooks)),
      default_headers_(std::move(default_headers)) {
  ensure_global_init();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) throw TaskAgentError("could not start the HTTP client");
}

HttpClient::~HttpClient() {
  // The waker holds the multi handle, so it must go before that handle is freed.
  loop_.set_waker(nullptr);
  curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

HttpResponse HttpClient::send(HttpRequest request, const BodySink& sink) {
  // Defaults only fill gaps; a header already on the request wins.
  for (const auto& [name, value] : default_headers_.fields())
    if (!request.headers.get(name)) request.headers.set(name, value);
  for (int retries_taken = 0;; ++retries_taken) {
    // Runs again on each retry with the request as earlier hooks left it, so a hook must tolerate
    // its own changes.
    for (const auto& hook : request_hooks_) hook(request);
    // With max_retries at 2 there are up to three attempts.
    const bool can_retry = retries_taken < policy_.max_retries;
    bool body_started = false;
    HttpResponse response;
    try {
      response = perform(request, sink, body_started);
    } catch (const ProviderConnectionError&) {
      // Once body bytes have arrived, a retry would feed the sink the start of the answer twice.
      if (!can_retry || body_started) throw;
      // Sleeping in the loop keeps callbacks running and lets a cancel end the wait.
      loop_.sleep_for(retry_delay(retries_taken, nullptr));
      continue;
    }
    if (response.status < 400) return response;
    if (can_retry && retryable_status(response)) {
      loop_.sleep_for(retry_delay(retries_taken, &response));
      continue;
    }
    throw HttpStatusError(response.status, "Error code: " + std::to_string(response.status));
  }
}

HttpResponse HttpClient::perform(const HttpRequest& request, const BodySink& sink,
                                 bool& body_started) {
  auto* easy = static_cast<CURL*>(easy_);
  auto* multi = static_cast<CURLM*>(multi_);
  Transfer transfer;
  transfer.hooks = &response_hooks_;
  transfer.sink = &sink;

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers.fields())
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // An empty value stops libcurl from adding its own "Expect: 100-continue" and waiting for the
  // reply.
  headers = curl_slist_append(headers, "Expect:");
  char error_text[CURL_ERROR_SIZE] = {};

  // Clears the options of the preceding attempt; open connections stay available for reuse.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // libcurl does not copy these bytes, so request.body must stay unchanged until the handle is
    // removed. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(policy_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  curl_multi_add_handle(multi, easy);
  // curl_multi_wakeup may be called from another thread; it ends the poll below early when a
  // callback is posted.
  loop_.set_waker([multi] { curl_multi_wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool done = false;
  std::exception_ptr interrupted;
  while (!done) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        code = message->data.result;
        done = true;
      }
    }
    if (done) break;
    // Measures silence, not total time: a long stream goes on as long as data keeps arriving.
    if (std::chrono::steady_clock::now() - transfer.last_activity > policy_.read_timeout) {
      code = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(error_text, sizeof error_text, "no data from the provider for %lld ms",
                    static_cast<long long>(policy_.read_timeout.count()));
      break;
    }
    // The 100 ms cap bounds how long the idle check and a cancel request wait for their turn.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    try {
      loop_.run_pending();
    } catch (...) {
      // Held until the handle is detached, since libcurl still points at the local Transfer and
      // header list.
      interrupted = std::current_exception();
      break;
    }
  }
  loop_.set_waker(nullptr);
  // Detach first, then free the list, which libcurl uses while the transfer is active.
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  body_started = transfer.body_started;

  if (interrupted) std::rethrow_exception(interrupted);
  // Comes before the libcurl code, which would only report the abort that this exception caused.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (code != CURLE_OK) throw_transport_error(code, error_text);
  // Error answers pass through the hooks as well, before send retries or throws.
  if (!transfer.response.streamed)
    for (const auto& hook : response_hooks_) hook(transfer.response);
  return std::move(transfer.response);
}

std::chrono::milliseconds HttpClient::retry_delay(int retries_taken,
                                                  const HttpResponse* response) const {
  double seconds = -1;
  if (response) {
    if (auto ms = response->headers.get("retry-after-ms"))
      seconds = std::atof(ms->c_str()) / 1000;
    else if (auto s = response->headers.get("retry-after"))
      seconds = std::atof(s->c_str());
  }
  // Written as a negation so that NaN also takes the fallback, like a missing hint or one over 60
  // seconds.
  if (!(seconds > 0 && seconds <= 60)) {
    static thread_local std::mt19937 random{std::random_device{}()};
    const double jitter = 1 - 0.25 * std::uniform_real_distribution<>(0, 1)(random);
    // Doubles from 0.5 s up to 8 s, then takes off up to a quarter: the first retry waits 0.375 to
    // 0.5 s, the fifth 6 to 8 s, before backoff_scale.
    seconds = std::min(0.5 * std::pow(2.0, retries_taken), 8.0) * jitter;
  }
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000 * policy_.backoff_scale));
}

}  // namespace yarvel::engine::task_agent
