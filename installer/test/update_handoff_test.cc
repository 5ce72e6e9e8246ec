// The update hand-off end to end with a stand-in application process started from the
// installed bundle, and the hostile requests it refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "installer/errors.h"
#include "installer/installer_engine.h"
#include "installer/update_handoff.h"

using namespace installer_test;
using namespace yarvel::installer;
using nlohmann::json;

namespace {

// Serves both as the request's nonce and as the name of the session folder, which has to be in
// lower case.
const std::string kNonce(64, 'a');

// Puts each test in the state a real update starts from: release 1 installed by the installer
// program, a private session folder, the application running, and the manifest of release 2 as the
// target.
class Handoff : public ReleaseSuite {
 protected:
  void SetUp() override {
    // The installer runs as its own process, with HOME set to the temporary destination so that it
    // does not use the real home folder.
    RunResult r = runProgram({v1_->program, "--install", "--destination-root", root_.path},
                             {{"YARVEL_RELEASE_PUBLIC_KEY", key_->public_key}, {"HOME", root_.path}});
    // A failure here skips the test body but TearDown still runs; pid_ is then -1 and nothing is
    // signalled.
    ASSERT_EQ(r.status, 0) << r.err;
    app_ = root_ / "Applications/Yarvel.app";
    session_ = root_ / ("Library/Caches/Yarvel/Updates/" + kNonce);
    // The empty entry stands for the session folder. Modes are set explicitly because the hand-off
    // refuses a session folder that is not 0700.
    for (const char* folder : {"Library/Caches/Yarvel/Updates", ""}) {
      std::string path = *folder ? root_ / folder : session_;
      createDirectories(path);
      ::chmod(path.c_str(), 0700);
    }
    // The hand-off compares a request with the release being installed, so this is the manifest of
    // release 2, not of the installed one.
    manifest_ = InstallerManifest::fromJson(json::parse(readFile(v2_->resources + "/manifest.json")));
    startApplication();
  }
  void TearDown() override { stopApplication(); }

  void startApplication() {
    std::string exe = app_ + "/bin/Yarvel";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
    // After fork the child still shows this test program as its executable. Waits up to a second
    // for exec, since a request made earlier would describe the wrong program.
    for (int i = 0; i < 200; ++i) {
      auto identity = updateProcessIdentity(pid_);
      if (identity && identity->executable == exe) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void stopApplication() {
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // A test may stop the application itself, and TearDown then calls this again and finds
      // nothing to do.
      pid_ = -1;
    }
  }

  // Builds a request that passes the checks, for tests to alter. The application has to be
  // running, because its identity is used without a test for absence. The start time goes with the
  // pid since the system can give the same pid to a later process.
  UpdateRequest request() {
    auto identity = updateProcessIdentity(pid_);
    UpdateRequest q;
    q.schema = 1;
    q.nonce = kNonce;
    q.created_at = UpdateEnvironment::system().now();
    q.app_path = app_;
    q.parent_pid = pid_;
    q.parent_start_seconds = identity->startSeconds;
    q.parent_start_microseconds = identity->startMicroseconds;
    q.current_build = "1";
    q.target_build = "2";
    q.target_release = "2026.2";
    return q;
  }
  void writeRequest(const UpdateRequest& q, unsigned mode = 0600) {
    writeFile(session_ + "/request.json", q.encode(), mode);
  }
  UpdateArguments arguments() { return {app_, pid_, session_ + "/request.json"}; }
  std::string status() { return readFile(session_ + "/status.json"); }

  TempDir root_;
  std::string app_, session_;
  InstallerManifest manifest_;
  pid_t pid_ = -1;
};

// Walks the hand-off in order: ready while the application runs, installing once it has quit,
// installed after the engine is done.
TEST_F(Handoff, ReadyWaitInstallingThenTheInstallation) {
  writeRequest(request());
  UpdateHandoff handoff(arguments(), root_.path, manifest_);
  // The wait blocks until the application ends, so it needs its own thread while this one plays
  // the application's part.
  auto waiting = std::async(std::launch::async, [&] { handoff.acknowledgeAndWait(); });
  // Allows up to 400 times 10 ms, four seconds, for the first status to appear.
  for (int i = 0; i < 400 && !itemExists(session_ + "/status.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json ready = json::parse(status());
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready.size(), 7u);
  // The hand-off runs inside this test, so the helper is this process.
  EXPECT_EQ(ready["helper_pid"], ::getpid());
  // Parsing loses the order in which keys were written, so the raw text is checked.
  EXPECT_EQ(status().find("{\"helper_pid\":"), 0u);
  // A second updater for the same session is refused while the first holds the claim.
  EXPECT_EQ(failureOf([&] { UpdateHandoff(arguments(), root_.path, manifest_); }),
            "Another updater is already handling this request. Use its installer window.");

  stopApplication();  // the application quits
  // get() passes on an exception from the waiting thread. It has to come after the application is
  // stopped, or it would block until the wait gives up.
  waiting.get();
  EXPECT_TRUE(handoff.parentExited);
  EXPECT_EQ(json::parse(status())["state"], "installing");

  InstallerEngine engine(root_.path, v2_->resources, {});
  // The request is checked again through the engine's first hook, right before files are replaced,
  // because time has passed since the hand-off read it.
  InstallResult result = engine.execute(false, [&] { handoff.validateBeforeReplacement(); });
  handoff.writeStatus("installed", std::nullopt, engine.logURL());
  EXPECT_EQ(json::parse(readFile(app_ + "/Info.json"))["CFBundleVersion"], "2");
  json installed = json::parse(status());
  EXPECT_EQ(installed["state"], "installed");
  EXPECT_EQ(installed["log_path"], engine.logURL());
  EXPECT_NE(status().find("\\/"), std::string::npos);  // slashes written escaped
}

// Uses one hand-off for several waits, which shows that a failed wait can be retried on the same
// object.
TEST_F(Handoff, CancellationAndChangedRequest) {
  writeRequest(request());
  UpdateHandoff handoff(arguments(), root_.path, manifest_);
  // The schema is text instead of a number, so the file is refused as malformed and is not taken
  // as a cancellation.
  writeFile(session_ + "/cancel.json", json{{"schema", "1"}, {"nonce", kNonce}, {"state", "cancelled"}}.dump(), 0600);
  EXPECT_EQ(failureOf([&] { handoff.acknowledgeAndWait(1); }),
            "The update cancellation request is invalid. No files were replaced.");
  writeFile(session_ + "/cancel.json", json{{"schema", 1}, {"nonce", kNonce}, {"state", "cancelled"}}.dump(), 0600);
  EXPECT_THROW(handoff.acknowledgeAndWait(1), UpdateCancelled);
  removeItem(session_ + "/cancel.json");
  // With no cancellation left and the application still running, the limit of 0.3 seconds runs
  // out.
  EXPECT_EQ(failureOf([&] { handoff.acknowledgeAndWait(0.3); }),
            "Yarvel is still open. Finish saving your work, quit Yarvel, then choose Retry here.");
  UpdateRequest changed = request();
  // The altered request is still well formed and only one second newer. Writing a status compares
  // it with the one first read, so a swapped file is noticed.
  changed.created_at += 1;
  writeRequest(changed);
  EXPECT_EQ(failureOf([&] { handoff.writeStatus("failed", "x"); }),
            "The update request changed. Start a new update from Yarvel.");
}

// Each row spoils one thing in a valid request, its arguments or its folder, and the constructor
// alone has to refuse it.
TEST_F(Handoff, HostileRequestsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(UpdateRequest&, UpdateArguments&)> setUp;
    std::string expected;
  };
  const std::string mismatch = "The update request does not match the running Yarvel app. No files were changed.";
  const std::string expired = "This update request is expired or belongs to another release. Start the update from Yarvel again.";
  // In the pid row the request and the arguments agree on a live process, so only a look at its
  // executable shows the mismatch. The expired row moves the creation time back by 301 seconds.
  std::vector<Case> cases = {
      {"folder others can write",
       [&](UpdateRequest&, UpdateArguments&) { ::chmod(session_.c_str(), 0770); },
       "The update path is not a protected folder owned by you: " + session_},
      {"session folder not private",
       [&](UpdateRequest&, UpdateArguments&) { ::chmod(session_.c_str(), 0750); },
       "The update request folder must be private (0700): " + session_},
      {"request readable by others",
       [&](UpdateRequest& q, UpdateArguments&) { writeRequest(q, 0644); },
       "The owned update path could not be canonicalized: " + session_ + "/request.json"},
      {"a pid that is not the application's",
       [&](UpdateRequest& q, UpdateArguments& a) { q.parent_pid = a.parentPID = ::getpid(); }, mismatch},
      {"another start time", [&](UpdateRequest& q, UpdateArguments&) { q.parent_start_microseconds += 1; }, mismatch},
      {"expired", [&](UpdateRequest& q, UpdateArguments&) { q.created_at -= 301; }, expired},
      {"same build", [&](UpdateRequest& q, UpdateArguments&) { q.current_build = "2"; }, expired},
      {"another release", [&](UpdateRequest& q, UpdateArguments&) { q.target_release = "2026.9"; }, expired},
      {"not normalized", [&](UpdateRequest& q, UpdateArguments&) { q.app_path += "/"; },
       "The requested app path is not normalized."},
      {"session name in upper case",
       [&](UpdateRequest&, UpdateArguments& a) {
         // The folder is really created, so the upper-case name is the reason for the refusal and
         // not a missing folder.
         std::string upper = root_ / ("Library/Caches/Yarvel/Updates/" + std::string(64, 'A'));
         createDirectories(upper);
         a.request = upper + "/request.json";
       },
       "The update request is outside Yarvel's private update folder."},
      {"session folder through a link",
       [&](UpdateRequest&, UpdateArguments& a) {
         // The name has a valid form and the link leads to the real session, which leaves the link
         // itself as the fault.
         std::string link = root_ / ("Library/Caches/Yarvel/Updates/" + std::string(64, 'b'));
         ::symlink(session_.c_str(), link.c_str());
         a.request = link + "/request.json";
       },
       "The update path is not a protected folder owned by you: " + root_ / ("Library/Caches/Yarvel/Updates/" + std::string(64, 'b'))},
      {"an application outside Applications",
       [&](UpdateRequest&, UpdateArguments& a) {
         // This is a complete signed copy, so only its place is wrong.
         copyTree(app_, root_ / "Desktop-Yarvel.app");
         a.app = root_ / "Desktop-Yarvel.app";
       },
       "An update can only replace Yarvel in your own Applications folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRequest q = request();
    UpdateArguments a = arguments();
    // Written before the row's change so that a request exists, then again below to store what the
    // change did to it.
    writeRequest(q);
    c.setUp(q, a);
    // The row about the file's mode writes the request itself; writing it again would set the mode
    // back to 0600 and hide the fault.
    if (std::string(c.name) != "request readable by others") writeRequest(q);
    EXPECT_EQ(failureOf([&] { UpdateHandoff(a, root_.path, manifest_); }), c.expected);
    // A refused request must not get a status file.
    EXPECT_FALSE(itemExists(session_ + "/status.json"));
    ::chmod(session_.c_str(), 0700);
    removeIfExists(root_ / "Desktop-Yarvel.app");
  }
}

TEST_F(Handoff, IdentityOfTheInstalledBundle) {
  // A space, an underscore or a quote in the bundle name, or a team in lower case, is refused for
  // its form, before the bundle's signature matters.
  for (auto [bundle, team] : {std::pair{"org.yarvel app", "YARVEL"}, std::pair{"org_yarvel", "YARVEL"},
                              std::pair{"org.\"x", "YARVEL"}, std::pair{"org.yarvel.Yarvel", "yarvel"}})
    EXPECT_EQ(failureOf([&] { updateApplicationIdentity(app_, bundle, team); }), "The update signing identity is invalid.");
  auto identity = updateApplicationIdentity(app_, "org.yarvel.Yarvel", "YARVEL");
  EXPECT_EQ(identity.build, "1");
  EXPECT_EQ(identity.executable, app_ + "/bin/Yarvel");
  EXPECT_EQ(identity.cdhash, readSigningInfo(app_).cdhash);
  // This team is well formed but not the signer's, so the check gets as far as the signature and
  // gives another message.
  EXPECT_EQ(failureOf([&] { updateApplicationIdentity(app_, "org.yarvel.Yarvel", "OTHER"); }),
            "The installed Yarvel app has an unexpected signature. Its files were left unchanged.");
  // The executable has to be a plain file name, so that it can't lead out of the bundle's program
  // folder.
  for (const char* executable : {"../Yarvel", ".", "..", ""}) {
    std::string copy = root_ / "Copy.app";
    removeIfExists(copy);
    copyTree(app_, copy);
    json info = json::parse(readFile(copy + "/Info.json"));
    info["CFBundleExecutable"] = executable;
    writeFile(copy + "/Info.json", info.dump());
    // Without a new signature the edited information would fail the signature check before the
    // executable name was looked at.
    signBundle(copy, "org.yarvel.Yarvel", "YARVEL", key_->private_pem);
    EXPECT_EQ(failureOf([&] { updateApplicationIdentity(copy, "org.yarvel.Yarvel", "YARVEL"); }),
              "The installed Yarvel app information could not be checked.") << executable;
  }
  // The running stand-in is pinned to the installed bundle's hash; this test program is not.
  EXPECT_EQ(verifyUpdateProcessSignature(pid_, "org.yarvel.Yarvel", "YARVEL"), identity.cdhash);
  EXPECT_EQ(failureOf([&] { verifyUpdateProcessSignature(::getpid(), "org.yarvel.Yarvel", "YARVEL"); }),
            "The running Yarvel app has an unexpected signing identity.");
  // The number is above the largest pid Linux gives out, so no process can have it; the answer is
  // an empty value, not an exception.
  EXPECT_FALSE(updateProcessIdentity(999999999).has_value());
}

// An empty result means this is not an update start. Once --update-app appears anywhere, anything
// wrong throws instead, so a broken update request can't turn into an ordinary installation.
TEST(UpdateArguments, Grammar) {
  EXPECT_FALSE(UpdateArguments::parse({"--install"}).has_value());
  EXPECT_FALSE(UpdateArguments::parse({}).has_value());
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string incomplete = "The update request arguments are incomplete. Start the update from Yarvel again.";
  const std::string invalid = "The update request arguments are invalid.";
  const std::string bad = "The update request has an invalid app path or process identifier.";
  // A full request has six arguments: one or seven are incomplete, while six with a repeated name
  // or a value in a name's place are invalid. In the fifth row "--request" is taken as the app
  // path and fails because it is not absolute.
  std::vector<Case> cases = {
      {{"--update-app"}, incomplete},
      {{"--update-app", "/a", "--parent-pid", "5", "--request", "/r", "--install"}, incomplete},
      {{"--update-app", "/a", "--request", "/r", "--request", "/r"}, invalid},
      {{"/a", "--update-app", "--parent-pid", "5", "--request", "/r"}, invalid},
      {{"--update-app", "--request", "--parent-pid", "5", "--request", "/r"}, bad},
      {{"--update-app", "rel", "--parent-pid", "5", "--request", "/r"}, bad},
  };
  // Pid 1 and below are refused, as are trailing letters. 2147483648 is one more than a 32-bit
  // signed integer can hold.
  for (const char* pid : {"1", "0", "-4", "", "12ab", "2147483648"})
    cases.push_back({{"--update-app", "/a", "--parent-pid", pid, "--request", "/r"}, bad});
  for (const auto& c : cases)
    EXPECT_EQ(failureOf([&] { UpdateArguments::parse(c.args); }), c.expected) << c.args.size();
  // The pairs may come in any order, and a leading plus sign is accepted.
  auto ok = UpdateArguments::parse({"--request", "/r", "--parent-pid", "+42", "--update-app", "/a"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->parentPID, 42);
}

TEST(UpdatePaths, SameObjectAndPrivateFiles) {
  TempDir dir;
  writeFile(dir / "f", "x", 0600);
  ::symlink((dir / "f").c_str(), (dir / "l").c_str());
  EXPECT_TRUE(sameUpdateObject(dir / "f", dir / "f"));
  // The link is compared as an object of its own and not followed, so it differs from the file it
  // points to. A missing path gives false, not an error.
  EXPECT_FALSE(sameUpdateObject(dir / "f", dir / "l"));
  EXPECT_FALSE(sameUpdateObject(dir / "f", dir / "missing"));
  const std::string privateFile = "The update request must be an owned private regular file (0600).";
  // The limit is 16 KiB: 16384 bytes are read and 16385 refused. An empty file is refused as well.
  writeFile(dir / "big", std::string(16385, 'x'), 0600);
  writeFile(dir / "max", std::string(16384, 'x'), 0600);
  writeFile(dir / "empty", "", 0600);
  EXPECT_EQ(failureOf([&] { UpdateHandoff::readPrivateRequest(dir / "big"); }), privateFile);
  EXPECT_EQ(failureOf([&] { UpdateHandoff::readPrivateRequest(dir / "empty"); }), privateFile);
  // This has to come before the second hard link is made, which turns the same file into a refused
  // one: a request may have just one name.
  EXPECT_EQ(UpdateHandoff::readPrivateRequest(dir / "max").size(), 16384u);
  ::link((dir / "max").c_str(), (dir / "second").c_str());
  EXPECT_EQ(failureOf([&] { UpdateHandoff::readPrivateRequest(dir / "max"); }), privateFile);
  // The path would lead to a real file, but it is refused for its spelling instead of being
  // normalized.
  EXPECT_EQ(failureOf([&] { checkedUpdateCanonicalURL(dir / "x/../f", false, std::nullopt); }),
            "The update path is not an absolute, normalized file path.");
  // Here the spelling is fine and the last component is a link, which must not be followed.
  EXPECT_EQ(failureOf([&] { checkedUpdateCanonicalURL(dir / "l", false, std::nullopt); }),
            "The update path contains a missing or symbolic-link component: " + dir / "l");
}

}  // namespace
