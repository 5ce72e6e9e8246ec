// The sentence a user sees for each way a provider exchange fails, from real transport
// failures on loopback and from failure chains.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "task_agent/errors.h"
#include "task_agent/model_factory.h"
#include "turn_fixture.h"

// POSIX leaves this declaration to the program. It passes the test's own environment on to the
// child processes.
extern char** environ;

namespace yarvel::engine::task_agent::testing {
namespace {

// The fallback sentence, used when nothing in the failure points to a more exact cause.
const std::string kGeneral =
    "Yarvel could not complete the request to your AI provider. Check the connection and try "
    "again.";
const std::string kTls = "Yarvel could not verify the AI provider\u2019s secure connection.";
const std::string kDns =
    "Yarvel could not find the AI provider. Check your network and the provider\u2019s address.";
const std::string kSlow = "The AI provider took too long to respond. Try again in a moment.";

// Binds to port 0, notes the port the system chose and closes the socket. Nothing listens there
// afterwards, so a server can take the port, or a client that connects to it is refused.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Runs a program found through PATH with its output discarded, and returns without waiting; the
// caller must collect the process with waitpid. The argument pointers refer to the caller's
// strings, which have to live until the call returns.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list has no count, so a null pointer has to end it.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A TLS server on loopback with a self-signed certificate made for the test.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const std::filesystem::path& dir) : port_(free_port()) {
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // The certificate must be finished before the server starts, hence the wait. -nodes leaves the
    // key unencrypted, so that the server does not ask for a passphrase.
    const pid_t make = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
                              "-days", "1", "-keyout", key, "-out", cert});
    int status = 0;
    ::waitpid(make, &status, 0);
    pid_ = spawn({"openssl", "s_server", "-quiet", "-www", "-accept",
                  "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key});
    // Polls every 10 ms, for about 2 seconds at most. The constructor does not report a server
    // that failed to start, so the test checks listening() itself.
    for (int i = 0; i < 200 && !listening(); ++i) ::usleep(10000);
  }
  // The wait after the signal collects the child, so that no zombie process is left behind.
  ~SelfSignedServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // A plain TCP connection is enough to see that the port is open; no TLS handshake is tried.
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

 private:
  int port_;
  pid_t pid_;
};

class ProviderErrorTest : public TurnTest {
 protected:
  // Runs a whole turn and takes the text of its last event, where a failed turn puts the sentence
  // for the user. No events, or no text in the last one, gives an empty string.
  std::string error_of(const Json& r) {
    const auto events = run_turn(r);
    return events.empty() ? "" : events.back().value("text", "");
  }
};

// The same status can need different advice. A 401 means a wrong key for the user's own provider
// but an expired sign-in for the account service, while a 403 reads the same for both.
TEST_F(ProviderErrorTest, StatusCodesFromTheProvider) {
  struct Case {
    int status;
    bool account;
    std::string text;
  };
  const Case cases[] = {
      {401, false, "Your AI provider rejected the API key. Check the key in Agent settings."},
      {403, false,
       "Your AI provider denied access. Check that your key can use the selected model."},
      {429, false,
       "Your AI provider hit a rate or quota limit. Check your account before retrying."},
      {500, false,
       "Your AI provider returned HTTP 500. Check the selected model in Agent settings."},
      {404, false,
       "Your AI provider returned HTTP 404. Check the selected model in Agent settings."},
      {400, true, "The selected Ivrel model or request is unavailable. Refresh Agent settings."},
      {401, true, "Your Yarvel sign-in expired. Sign in again in Agent settings."},
      {403, true,
       "Your AI provider denied access. Check that your key can use the selected model."},
  };
  for (const auto& c : cases) {
    FakeReply reply = FakeReply::json(c.status, R"({"error":{"code":"e","message":"no"}})");
    // Tells the client not to try again. Without it a 429 or 500 would be repeated, and the single
    // scripted reply would be followed by the server's own 500.
    reply.headers = {{"x-should-retry", "false"}};
    provider.push(reply);
    Json r = request();
    if (c.account)
      r = request({{"base_url", options.endpoints.credit_base},
                   {kAccountServiceKey, true},
                   {kAccountTaskKey, "acct"}});
    EXPECT_EQ(error_of(r), c.text) << c.status;
    // Records pile up over the loop, so the last one belongs to the current case.
    const Json outcome = records_named("task_outcome").back();
    EXPECT_EQ(outcome["http_status"], c.status);
    EXPECT_EQ(records_named("provider_response").back()["error_code"], "e");
  }
}

// The first try and two retries make three requests, and each leaves its own provider_request
// record. After the third 503 the user gets the error.
TEST_F(ProviderErrorTest, RetryableStatusesAreRetriedTwice) {
  for (int i = 0; i < 3; ++i)
    provider.push(FakeReply::json(503, R"({"error":{"message":"busy"}})"));
  EXPECT_EQ(error_of(request()),
            "Your AI provider returned HTTP 503. Check the selected model in Agent settings.");
  EXPECT_EQ(provider.requests().size(), 3u);
  EXPECT_EQ(records_named("provider_request").size(), 3u);

  // A 429 without the header is retried as well, and a success on the second try hides the first
  // failure from the user.
  provider.push(FakeReply::json(429, "{}"));
  provider.push(responses_text_stream("resp_1", {"recovered"}));
  EXPECT_EQ(run_turn(request()).back()["text"], "recovered");
}

TEST_F(ProviderErrorTest, RefusedCertificate) {
  SelfSignedServer server(dir.path());
  ASSERT_TRUE(server.listening());
  options.http.max_retries = 0;
  // The runner is built again so that it works with the changed options; the tests below do the
  // same.
  runner = std::make_unique<TaskAgentRunner>(options);
  EXPECT_EQ(error_of(request(
                {{"provider", "local"},
                 {"base_url", "https://127.0.0.1:" + std::to_string(server.port()) + "/v1"}})),
            kTls);
  // The record names the general connection error, while the user's sentence tells of the
  // certificate.
  EXPECT_EQ(records_named("task_outcome").back()["exception_type"], "APIConnectionError");
}

TEST_F(ProviderErrorTest, UnresolvableHost) {
  options.http.max_retries = 0;
  runner = std::make_unique<TaskAgentRunner>(options);
  // A label longer than 63 characters fails in the local resolver: no query leaves the machine.
  const std::string host = std::string(64, 'a') + ".invalid";
  EXPECT_EQ(error_of(request({{"provider", "local"}, {"base_url", "http://" + host + "/v1"}})),
            kDns);
}

// The server reads the request but holds back its answer until it stops, so only the client's 300
// ms read timeout can end the wait. With no retries, one scripted reply is enough.
TEST_F(ProviderErrorTest, SilentProviderTimesOut) {
  options.http.max_retries = 0;
  options.http.read_timeout = std::chrono::milliseconds(300);
  runner = std::make_unique<TaskAgentRunner>(options);
  FakeReply silent;
  silent.no_answer = true;
  provider.push(silent);
  EXPECT_EQ(error_of(request()), kSlow);
  EXPECT_EQ(records_named("task_outcome").back()["exception_type"], "APITimeoutError");
}

// A refused connection has no sentence of its own, unlike a bad certificate or an unknown host.
TEST_F(ProviderErrorTest, RefusedConnection) {
  options.http.max_retries = 0;
  runner = std::make_unique<TaskAgentRunner>(options);
  EXPECT_EQ(
      error_of(request({{"provider", "local"},
                        {"base_url", "http://127.0.0.1:" + std::to_string(free_port()) + "/v1"}})),
      kGeneral);
  // No response: the request record stays alone.
  EXPECT_TRUE(records_named("provider_response").empty());
}

// Builds a two-level failure. throw_with_nested throws an object that is both an Outer and a
// holder of the exception being handled, so the result shows outer first and inner as its cause.
// It does not return, so each path ends in the last catch.
template <class Inner, class Outer>
std::exception_ptr chain(Inner inner, Outer outer) {
  try {
    try {
      throw inner;
    } catch (...) {
      std::throw_with_nested(outer);
    }
  } catch (...) {
    return std::current_exception();
  }
}

// Has nothing but its type name to mark it as a timeout, and that must be enough for the
// slow-provider sentence.
class NamedTimeout : public TaskAgentError {
 public:
  using TaskAgentError::TaskAgentError;
  std::string type_name() const override { return "ReadTimeout"; }
};

// Fits two sentences at once, by its status and by its name. The status has to win, so the
// expected text is the one for 429.
class TimeoutWithStatus : public HttpStatusError {
 public:
  TimeoutWithStatus() : HttpStatusError(429, "slow") {}
  std::string type_name() const override { return "RateTimeout"; }
};

// The first three cases carry no hint and fall back to the general sentence, a null pointer
// included.
TEST(ProviderErrorMessage, WalksTheChainOutermostFirst) {
  EXPECT_EQ(provider_error_message(nullptr), kGeneral);
  EXPECT_EQ(provider_error_message(std::make_exception_ptr(InvalidValue("plain"))), kGeneral);
  EXPECT_EQ(provider_error_message(std::make_exception_ptr(std::runtime_error("other"))), kGeneral);
  // The outer connection error says nothing definite, so the search goes on to its cause and finds
  // the certificate.
  EXPECT_EQ(provider_error_message(chain(CertificateVerificationError("bad"),
                                         ProviderConnectionError("Connection error."))),
            kTls);
  EXPECT_EQ(provider_error_message(std::make_exception_ptr(NamedTimeout("t"))), kSlow);
  EXPECT_EQ(provider_error_message(std::make_exception_ptr(TimeoutWithStatus())),
            "Your AI provider hit a rate or quota limit. Check your account before retrying.");
  // Here the outer error already has a status, so the name resolution failure below it is not
  // used.
  EXPECT_EQ(provider_error_message(chain(NameResolutionError("x"), HttpStatusError(500, "e"))),
            "Your AI provider returned HTTP 500. Check the selected model in Agent settings.");
}

}  // namespace
}  // namespace yarvel::engine::task_agent::testing
