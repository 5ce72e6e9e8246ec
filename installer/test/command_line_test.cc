// Installs real releases made by the release maker into temporary roots through the program.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "installer/command_line.h"

using namespace installer_test;
using nlohmann::json;

namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own root_.
// That folder serves as both the destination root and HOME, which keeps profile files and caches
// out of the real home folder.
class CommandLine : public ReleaseSuite {
 protected:
  RunResult install(const Release& release, std::vector<std::string> extra = {},
                    std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{release.program};
    // Options passed by a caller replace "--install" rather than add to it: {"--verify-only"} runs
    // without "--install", and a test that wants both must list both.
    if (extra.empty()) extra = {"--install"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--destination-root");
    args.push_back(root_.path);
    // These two are set after the caller's entries and overwrite them, so a test that needs
    // another key has to call runProgram directly.
    env["YARVEL_RELEASE_PUBLIC_KEY"] = key_->public_key;
    env["HOME"] = root_.path;
    return runProgram(args, env);
  }
  std::string appBuild() {
    return json::parse(inst::readFile(root_ / "Applications/Yarvel.app/Info.json"))["CFBundleVersion"];
  }
  std::string profile(const char* name) { return inst::readFile(root_ / name); }

  TempDir root_;
};

TEST_F(CommandLine, FreshInstallUpdateAndReuse) {
  RunResult r = install(*v1_);
  ASSERT_EQ(r.status, 0) << r.err;
  json result = json::parse(r.out);
  EXPECT_EQ(result["status"], "installed");
  EXPECT_EQ(result["app_reused"], false);
  EXPECT_EQ(result["app_path"], root_ / "Applications/Yarvel.app");
  EXPECT_EQ(result["sdk_path"], root_ / "Yarvel/IsaacLab-Yarvel-2026.1");
  // The receipt on disk and the JSON on standard output must be the same bytes, apart from the
  // newline that ends the output.
  EXPECT_EQ(inst::readFile(root_ / "Library/Application Support/Yarvel/installation.json") + "\n", r.out);
  // The first quote in the output opens the first key, so equal positions mean "app_path" comes
  // first, as it does in sorted order.
  EXPECT_EQ(r.out.find("\"app_path\""), r.out.find('"'));  // keys sorted
  EXPECT_EQ(appBuild(), "1");
  EXPECT_EQ(*inst::permissionsOf(root_ / ".local/bin/yarvel"), 0755u);
  EXPECT_EQ(*inst::permissionsOf(result["log_path"].get<std::string>()), 0600u);
  std::string log = inst::readFile(result["log_path"]);
  EXPECT_NE(log.find("$ '/usr/bin/tar' '-xf'"), std::string::npos);
  EXPECT_NE(log.find("Orvane and Isaac Lab are installed.\n"), std::string::npos);
  EXPECT_FALSE(inst::itemExists(root_ / "Applications/Yarvel.app/system-python"));
  // The library link must arrive as a link, not as a copy of the file it points to.
  EXPECT_TRUE(inst::isSymlink(root_ / "Applications/Yarvel.app/lib/libdemo.so"));
  EXPECT_NE(r.err.find("Checking the installer download…\n"), std::string::npos);
  // The installed command runs the installed application.
  RunResult yarvel = runProgram({root_ / ".local/bin/yarvel", "scene"});
  EXPECT_EQ(yarvel.out, "yarvel 1 scene\n");

  RunResult update = install(*v2_);
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(appBuild(), "2");
  // The first directory entry is taken without a search. That works because a single update has
  // replaced an app by this point, and directory order is unspecified if there were more.
  auto backups = std::filesystem::directory_iterator(root_ / "YarvelBackups");
  std::string backup = backups->path().string() + "/Yarvel.app/Info.json";
  EXPECT_EQ(json::parse(inst::readFile(backup))["CFBundleVersion"], "1");
  EXPECT_TRUE(inst::isDirectory(root_ / "Yarvel/IsaacLab-Yarvel-2026.2"));

  std::string zshrc = profile(".zshrc");
  // Installing the same release again must reuse both parts. The missing progress lines below show
  // that the steps were skipped, not merely reported as reused.
  RunResult again = install(*v2_);
  ASSERT_EQ(again.status, 0) << again.err;
  json reused = json::parse(again.out);
  EXPECT_EQ(reused["app_reused"], true);
  EXPECT_EQ(reused["sdk_reused"], true);
  EXPECT_EQ(again.err.find("Installing Orvane…"), std::string::npos);
  EXPECT_EQ(again.err.find("Preparing editable Isaac Lab projects…"), std::string::npos);
  EXPECT_EQ(profile(".zshrc"), zshrc);
}

TEST_F(CommandLine, PathBlockWrittenOnceHoweverOftenItRuns) {
  // The text has no final newline on purpose: the installer must end that line before adding its
  // blank line and block, or the block would run into the alias. The mode 0640 differs from the
  // 0600 that new profile files get, so the test can tell a kept mode from a default one.
  writeFile(root_ / ".bashrc", "alias ll='ls -l'", 0640);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(install(*v1_).status, 0);
  // The folder is in single quotes so the shell takes it literally, while $PATH is in double
  // quotes so it is expanded when the profile runs.
  std::string block = "# >>> Yarvel command path >>>\nexport PATH='" + root_.path +
                      "/.local/bin':\"$PATH\"\n# <<< Yarvel command path <<<\n";
  EXPECT_EQ(profile(".bashrc"), "alias ll='ls -l'\n\n" + block);
  EXPECT_EQ(*inst::permissionsOf(root_ / ".bashrc"), 0640u);
  for (const char* name : {".zprofile", ".zshrc", ".bash_profile"}) {
    EXPECT_EQ(profile(name), "\n" + block) << name;
    EXPECT_EQ(*inst::permissionsOf(root_ / name), 0600u);
  }
}

TEST_F(CommandLine, VerifyOnlyChangesNothingAtTheDestination) {
  RunResult r = install(*v1_, {"--install", "--verify-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  json result = json::parse(r.out);
  EXPECT_EQ(result["status"], "verified");
  // Comparing the whole of standard error also proves that no installation step announced itself.
  EXPECT_EQ(r.err, "Checking the installer download…\nInstaller verification passed.\n");
  EXPECT_FALSE(inst::itemExists(root_ / "Applications"));
  EXPECT_FALSE(inst::itemExists(root_ / ".zshrc"));
  // The result names a receipt path even though verification writes no receipt there.
  EXPECT_FALSE(inst::itemExists(result["receipt_path"]));
  // The work folder is gone once the engine is released.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "Library/Caches/Yarvel/Installer"));
}

TEST_F(CommandLine, ExitStatusesAndFailureJson) {
  // This calls runProgram directly because install() always adds a value after
  // "--destination-root". A usage error exits with 2 and prints no JSON, unlike the failures
  // below, which exit with 1.
  RunResult missing = runProgram({v1_->program, "--install", "--destination-root"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Missing --destination-root value\n");

  RunResult bare = runProgram({YARVEL_INSTALLER_PROGRAM, "--install", "--destination-root", root_.path});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.out, "{\"error\":\"Installer resources are missing.\",\"status\":\"failed\"}\n");
  EXPECT_EQ(bare.err, "Installer resources are missing.\n");

  // The root folder is refused even when the run would only verify.
  RunResult slash = runProgram({v1_->program, "--verify-only", "--destination-root", "/"});
  EXPECT_EQ(slash.status, 1);
  EXPECT_EQ(slash.err, "Choose a user folder as the installation destination.\n");

  // Without the release's key the application's signature is not trusted.
  RunResult untrusted = runProgram({v1_->program, "--install", "--destination-root", root_.path},
                                   {{"YARVEL_RELEASE_PUBLIC_KEY", inst::generateSigningKey().public_key}});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("A setup step failed (1). "), std::string::npos) << untrusted.err;
  EXPECT_FALSE(inst::itemExists(root_ / "Applications"));
}

TEST_F(CommandLine, SecondConcurrentRunIsRefusedByTheLock) {
  std::string support = root_ / "Library/Application Support/Yarvel";
  inst::createDirectories(support);
  // The support folder has to exist first, since O_CREAT makes the file but not its parents. A
  // flock lock belongs to the open file description, so the installer's own open of this file
  // conflicts with it. The descriptor must stay open until install() returns, because closing it
  // gives up the lock.
  int fd = ::open((support + "/installer.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult r = install(*v1_);
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Another Orvane installation is already running.\n");
  EXPECT_FALSE(inst::itemExists(root_ / "Applications"));
}

TEST_F(CommandLine, FailingToolkitStepRollsBack) {
  // A complete first installation gives the rollback something to return to, and the copies taken
  // next are the exact contents it must restore.
  ASSERT_EQ(install(*v1_).status, 0);
  std::string receipt = inst::readFile(root_ / "Library/Application Support/Yarvel/installation.json");
  std::string zshrc = profile(".zshrc");
  std::string yarvel = inst::readFile(root_ / ".local/bin/yarvel");
  // Both failures hit the same root, so the second pass also shows that the first one left a
  // usable installation behind.
  for (const char* step : {"sync", "run"}) {
    RunResult r = install(*v2_, {}, {{"UV_STANDIN_FAIL", step}});
    EXPECT_EQ(r.status, 1);
    json failure = json::parse(r.out);
    std::string expected = std::string("A setup step failed (3). stand-in ") + step + " failed\nDetails: ";
    // Searching with rfind from position 0 tests for a prefix only, which leaves the text after
    // "Details: " free to vary.
    EXPECT_EQ(failure["error"].get<std::string>().rfind(expected, 0), 0u) << failure["error"];
    EXPECT_EQ(appBuild(), "1");
    EXPECT_FALSE(inst::itemExists(root_ / "Yarvel/IsaacLab-Yarvel-2026.2"));
    EXPECT_EQ(inst::readFile(root_ / "Library/Application Support/Yarvel/installation.json"), receipt);
    EXPECT_EQ(profile(".zshrc"), zshrc);
    EXPECT_EQ(inst::readFile(root_ / ".local/bin/yarvel"), yarvel);
  }
}

TEST_F(CommandLine, ReleaseWithoutSetupToolFailsBeforeAnyChange) {
  Release bare = makeFixtureRelease(work_->path, key_->private_pem, "7", "2026.7", false);
  RunResult r = install(bare);
  EXPECT_EQ(r.status, 1);
  // Progress lines may come before the error, so the comparison starts at the last "The bundled".
  // If that text were absent, substr would throw and the test would fail.
  EXPECT_EQ(r.err.substr(r.err.rfind("The bundled")), "The bundled setup tool is missing.\n");
  EXPECT_FALSE(inst::itemExists(root_ / "Applications"));
}

TEST(LaunchMode, Table) {
  using inst::decideLaunchMode;
  struct Case {
    std::vector<std::string> args;
    bool commandLine, update, error;
  };
  // Matching is exact and case-sensitive, so "--install=yes" and "--INSTALL" select nothing, and a
  // destination alone does not choose command-line mode either. Adding "--install" to a full
  // update set makes seven arguments where UpdateArguments::parse takes six; both mixed rows
  // expect an error with commandLine false, so they never fall back to a plain install.
  std::vector<Case> cases = {
      {{}, false, false, false},
      {{"--install"}, true, false, false},
      {{"--install", "--verify-only"}, true, false, false},
      {{"--destination-root", "/tmp/x"}, false, false, false},
      {{"--install=yes"}, false, false, false},
      {{"--INSTALL"}, false, false, false},
      {{"--install", "--update-app", "/a", "--parent-pid", "5", "--request", "/r"}, false, false, true},
      {{"--install", "--update-app", "/a"}, false, false, true},
      {{"--update-app", "/a", "--parent-pid", "5", "--request", "/r"}, false, true, false},
  };
  for (const auto& c : cases) {
    auto mode = decideLaunchMode(c.args);
    EXPECT_EQ(mode.commandLine, c.commandLine) << c.args.size();
    EXPECT_EQ(mode.updateArguments.has_value(), c.update) << c.args.size();
    EXPECT_EQ(mode.updateArgumentError.has_value(), c.error) << c.args.size();
  }
}

// The bundle of this build, made into releases by the release maker, installs and updates.
TEST_F(CommandLine, ReleaseOfThisBuildInstallsAndUpdates) {
  // The test writes key.pem itself but expects uv-standin to be in the work folder already.
  std::string uv = work_->path + "/uv-standin";
  std::string keyFile = work_->path + "/key.pem";
  writeFile(keyFile, key_->private_pem, 0600);
  // The lambda returns a Release, so it cannot use ASSERT_EQ, which returns nothing. A failed
  // build is recorded here and the test goes on to the install that follows.
  auto make = [&](const std::string& build) {
    std::string out = work_->path + "/build-release-" + build;
    RunResult r = runProgram({YARVEL_MAKE_RELEASE, "--bundle", YARVEL_BUNDLE_DIR, "--out", out, "--key", keyFile,
                              "--installer", YARVEL_INSTALLER_PROGRAM, "--terminal-client", YARVEL_RELEASE_STANDINS,
                              "--uv", uv, "--app-build", build, "--release-id", "2027." + build});
    EXPECT_EQ(r.status, 0) << r.err;
    return Release{out + "/YarvelInstaller/Resources", out + "/YarvelInstaller/bin/YarvelInstaller"};
  };
  Release first = make("10");
  RunResult installed = install(first);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(appBuild(), "10");
  // The yarvel command finds the installed terminal client through the toolkit's interpreter.
  RunResult help = runProgram({root_ / ".local/bin/yarvel", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(install(first, {"--verify-only"}).status, 0);
  // The first release is deleted before the second is made, so the update has to succeed without
  // the files the installed app came from.
  inst::removeItem(work_->path + "/build-release-10");
  Release second = make("11");
  RunResult updated = install(second);
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(appBuild(), "11");
  inst::removeItem(work_->path + "/build-release-11");
  inst::removeItem(root_ / "YarvelBackups");
}

TEST_F(CommandLine, AnotherReleaseRecoversWithoutTouchingItsOwnToolkit) {
  ASSERT_EQ(install(*v1_).status, 0);
  // A run ended by SIGKILL is reported the way a shell does it, as 128 + 9 = 137.
  EXPECT_EQ(install(*v2_, {}, {{"YARVEL_INSTALLER_TEST_ABORT_AT", "toolkit-moved"}}).status, 128 + SIGKILL);
  EXPECT_TRUE(inst::isDirectory(root_ / "Yarvel/IsaacLab-Yarvel-2026.2"));
  // The older release does the recovery here. It must remove the 2026.2 toolkit left by the killed
  // run, yet keep and reuse its own 2026.1 toolkit.
  RunResult r = install(*v1_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(inst::itemExists(root_ / "Yarvel/IsaacLab-Yarvel-2026.2"));
  EXPECT_TRUE(inst::isDirectory(root_ / "Yarvel/IsaacLab-Yarvel-2026.1"));
  EXPECT_EQ(json::parse(r.out)["sdk_reused"], true);
}

// A run killed at any point leaves every item whole, and the next run puts the previous
// installation back before it installs.
TEST_F(CommandLine, RecoveryAfterAKillAtEachPhase) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  std::vector<Case> cases = {
      {"during the dependency sync", {{"UV_STANDIN_KILL", "sync"}}},
      {"toolkit moved", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "toolkit-moved"}}},
      {"app swapped", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "app-swapped"}}},
      {"app backed up", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "app-backed-up"}}},
      {"app placed", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "app-placed"}}},
      {"commands", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "commands"}}},
      {"profile", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "profile"}}},
      {"marker", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "marker"}}},
      {"receipt", {{"YARVEL_INSTALLER_TEST_ABORT_AT", "receipt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // The helpers all work on root_, so swapping paths gives each case an empty root without
    // changing them. The swap at the end of the loop hands each TempDir back the path it was made
    // with.
    root_.path.swap(root.path);
    // The profile starts with a line of the user's own, so the later comparison covers that text
    // as well as the installer's block.
    writeFile(root_ / ".zshrc", "export EDITOR=vi\n");
    ASSERT_EQ(install(*v1_).status, 0);
    std::string receipt = inst::readFile(root_ / "Library/Application Support/Yarvel/installation.json");
    std::string zshrc = profile(".zshrc");
    std::string yarvel = inst::readFile(root_ / ".local/bin/yarvel");

    RunResult killed = install(*v2_, {}, c.env);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    // The application's place is never empty: old or new.
    std::string build = appBuild();
    // Which build is in place depends on where the run was killed, so both are accepted; what
    // matters is that the app can still be read.
    EXPECT_TRUE(build == "1" || build == "2");

    // Any next run, even a verification, puts the previous installation back first.
    RunResult verify = install(*v2_, {"--verify-only"});
    ASSERT_EQ(verify.status, 0) << verify.err;
    // The recovery message has to be the very first output, ahead of the check of the download.
    EXPECT_EQ(verify.err.rfind("Recovering an interrupted installation…\n", 0), 0u) << verify.err;
    EXPECT_EQ(appBuild(), "1");
    EXPECT_EQ(inst::readFile(root_ / "Library/Application Support/Yarvel/installation.json"), receipt);
    EXPECT_EQ(profile(".zshrc"), zshrc);
    EXPECT_EQ(inst::readFile(root_ / ".local/bin/yarvel"), yarvel);
    EXPECT_FALSE(inst::itemExists(root_ / "Yarvel/IsaacLab-Yarvel-2026.2"));

    // A full install after recovery shows that nothing left by the killed run blocks the next one.
    // The lock cannot, since the kernel drops a flock lock once the processes holding it are gone.
    RunResult finished = install(*v2_);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(appBuild(), "2");
    root_.path.swap(root.path);
  }
}

}  // namespace
