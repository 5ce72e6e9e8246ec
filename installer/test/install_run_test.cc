// Installation runs in this process against a real release: the decisions about what is in
// place, the hooks, and the rollback of each kind of change.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "installer/errors.h"
#include "installer/installer_engine.h"

using namespace installer_test;
using namespace yarvel::installer;
using nlohmann::json;

namespace {

// The two signed releases are shared by the suite, while each test gets an empty destination of
// its own.
class InstallRun : public ReleaseSuite {
 protected:
  // Makes a new engine per call, like starting the installer again. It is destroyed on return, so
  // its work folder is gone before the caller checks anything. An exception from a hook reaches
  // the caller.
  InstallResult run(const Release& release, const std::function<void()>& before = {},
                    const std::function<void(const InstallResult&)>& finish = {}) {
    InstallerEngine engine(root_.path, release.resources, [this](const std::string& t) { phases_.push_back(t); });
    return engine.execute(false, before, finish);
  }
  // An empty result means the installation succeeded.
  std::string failure(const Release& release, const std::function<void()>& before = {},
                      const std::function<void(const InstallResult&)>& finish = {}) {
    return failureOf([&] { run(release, before, finish); });
  }
  // Reads the installed bundle's own information, so it throws when there is no application.
  std::string appBuild() { return json::parse(readFile(root_ / "Applications/Yarvel.app/Info.json"))["CFBundleVersion"]; }
  std::string receipt() { return readFile(root_ / "Library/Application Support/Yarvel/installation.json"); }

  TempDir root_;
  std::vector<std::string> phases_;
};

// Release 2 goes in first, which makes release 1 a downgrade.
TEST_F(InstallRun, WhatIsInPlaceDecidesBeforeAnyChange) {
  run(*v2_);
  EXPECT_EQ(failure(*v1_), "A newer Orvane app is already installed. It was left unchanged.");
  EXPECT_EQ(appBuild(), "2");
  // The toolkit folder of the refused release is absent, so the decision came before any of its
  // files were laid down.
  EXPECT_FALSE(itemExists(root_ / "Yarvel/IsaacLab-Yarvel-2026.1"));

  // The file now holds a different identifier and no version, so the answer has to change from
  // newer app to unrelated one.
  writeFile(root_ / "Applications/Yarvel.app/Info.json", json{{"CFBundleIdentifier", "com.other"}}.dump());
  EXPECT_EQ(failure(*v1_), "An unrelated application already exists at " + root_ / "Applications/Yarvel.app" +
                               ". It was left unchanged.");
}

// Sets up one obstacle at a time, first a command and then a project folder, because a run reports
// just the first one that stops it.
TEST_F(InstallRun, ForeignFilesAtTheDestinationAreRefused) {
  writeFile(root_ / ".local/bin/isaaclab", "#!/bin/sh\necho mine\n", 0755);
  EXPECT_EQ(failure(*v1_), "Another isaaclab command already exists at " + root_ / ".local/bin/isaaclab" +
                               ". It was left unchanged. Rename that command before installing Yarvel's isaaclab command.");
  removeItem(root_ / ".local/bin/isaaclab");
  writeFile(root_ / "Yarvel/IsaacLab-Yarvel-2026.1/train.py", "mine\n");
  EXPECT_EQ(failure(*v1_), "A project already exists at " + root_ / "Yarvel/IsaacLab-Yarvel-2026.1" +
                               ". It was left unchanged. Move that folder to a safe location before installing this release.");
  EXPECT_EQ(readFile(root_ / "Yarvel/IsaacLab-Yarvel-2026.1/train.py"), "mine\n");
  // No Applications folder exists, so neither refused run got as far as placing the app.
  EXPECT_FALSE(itemExists(root_ / "Applications"));
}

// Replacing build 1 with build 2 is a normal upgrade, so the running program is the one thing that
// can block it.
TEST_F(InstallRun, RunningApplicationBlocksItsReplacement) {
  run(*v1_);
  std::string exe = root_ / "Applications/Yarvel.app/bin/Yarvel";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  // Until exec takes effect the child is still this test program, and the installer would find no
  // running app. Waits at most 200 times 5 ms, one second.
  for (int i = 0; i < 200; ++i) {
    std::error_code e;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", e).string() == exe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The message is kept and the child ended before anything is checked, so a failing check leaves
  // no process behind.
  std::string error = failure(*v2_);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(error, "Quit Orvane, then choose Retry to finish installation. Your current app and projects were left unchanged.");
  EXPECT_EQ(appBuild(), "1");
}

// Throws from each hook in turn. The first hook runs before files are replaced, the last one
// after, so the second needs a real rollback.
TEST_F(InstallRun, HooksAndTheirRollback) {
  run(*v1_);
  std::string before = receipt();
  bool called = false;
  EXPECT_EQ(failure(*v2_, [&] {
              called = true;
              throw InstallerFailure("stop before");
            }),
            "stop before");
  EXPECT_TRUE(called);
  EXPECT_EQ(appBuild(), "1");
  EXPECT_FALSE(itemExists(root_ / "Yarvel/IsaacLab-Yarvel-2026.2"));
  // A leftover staging copy would show up here under another name.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "Applications"))
    EXPECT_EQ(entry.path().filename(), "Yarvel.app");  // no staging copy left

  EXPECT_EQ(failure(*v2_, {}, [](const InstallResult&) { throw InstallerFailure("stop after"); }), "stop after");
  // The receipt has to match byte for byte: one that already named release 2 would contradict the
  // app on disk.
  EXPECT_EQ(receipt(), before);
  EXPECT_EQ(appBuild(), "1");

  TempDir fresh;
  // run() and the helpers read root_.path, so swapping the two strings points them at an empty
  // destination. Both folders are still deleted, each by the object that holds its path.
  root_.path.swap(fresh.path);
  EXPECT_EQ(failure(*v1_, {}, [](const InstallResult&) { throw InstallerFailure("stop after"); }), "stop after");
  // On a first installation there is nothing to put back, so undoing means removing what was
  // created, down to the shell profile.
  EXPECT_FALSE(itemExists(root_ / "Library/Application Support/Yarvel/installation.json"));
  EXPECT_FALSE(itemExists(root_ / "Applications/Yarvel.app"));
  EXPECT_FALSE(itemExists(root_ / ".bashrc"));
  root_.path.swap(fresh.path);
}

// Breaks the destination from inside the last hook, so that the rollback itself fails, and checks
// that the message tells the user where the old app is.
TEST_F(InstallRun, ItemsThatCannotBePutBackAreListed) {
  run(*v1_);
  std::string backupFolder;
  std::string error = failure(*v2_, {}, [&](const InstallResult&) {
    // The backup folder's name is made during the run, so it is picked up here while the upgrade
    // is in progress.
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "YarvelBackups")) backupFolder = entry.path();
    // The application's folder is taken by a file: the previous app has nowhere to go back to.
    moveItem(root_ / "Applications", root_ / "Applications.moved");
    // A plain file now holds the folder's name, so the parent of the app can't be made again.
    writeFile(root_ / "Applications", "in the way\n");
    throw InstallerFailure("stop after");
  });
  // rfind with position 0 is a prefix test. The hook's own message must come first, with the
  // recovery list after it.
  EXPECT_EQ(error.rfind("stop after\nSome files need recovery:\n", 0), 0u) << error;
  EXPECT_NE(error.find("\nRestoring the previous app from " + backupFolder + "/Yarvel.app: "), std::string::npos) << error;
  EXPECT_NE(error.find("\nDetails: " + root_.path + "/Library/Logs/Yarvel/installer-"), std::string::npos);
  EXPECT_TRUE(itemExists(backupFolder + "/Yarvel.app"));  // still there for the user
}

// The checks of an application bundle, each against a copy of the release's own with one fault.
// A copy signed again gets a manifest that pins its new hash, so the later checks are reached.
TEST_F(InstallRun, ApplicationVerification) {
  std::string unpacked = root_ / "unpacked";
  createDirectories(unpacked);
  ASSERT_EQ(runProgram({"/usr/bin/tar", "-xf", v1_->resources + "/Yarvel.app.tar", "-C", unpacked}).status, 0);
  std::string good = unpacked + "/Yarvel.app";
  // The untouched copy has to pass first; otherwise the failures below could not be put down to
  // the fault each row adds.
  InstallerEngine(root_.path, v1_->resources, {}).verifyApp(good);
  const std::string mismatch = "The bundled app does not match this Isaac Lab release.";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> fault;
    bool resign;
    std::string expected;  // the message, or its beginning
  };
  // Rows that are not signed again stop at the signature step, which exits with status 1 and so
  // gives the step runner's message. The others carry a valid new signature and reach the check
  // they are about.
  std::vector<Case> cases = {
      {"information is an array", [](const std::string& b) { writeFile(b + "/Info.json", "[]"); }, true,
       "Yarvel's application information is missing."},
      {"empty information", [](const std::string& b) { writeFile(b + "/Info.json", "{}"); }, true, mismatch},
      {"another build", [](const std::string& b) {
         writeFile(b + "/Info.json", json{{"CFBundleIdentifier", "org.yarvel.Yarvel"}, {"CFBundleShortVersionString", "0.1.0"},
                                          {"CFBundleVersion", 7}}.dump());
       }, true, mismatch},
      {"a changed file", [](const std::string& b) { writeFile(b + "/lib/libdemo.so.1", "changed\n"); }, false,
       "A setup step failed (1). "},
      {"an added file", [](const std::string& b) { writeFile(b + "/extra", "x"); }, false, "A setup step failed (1). "},
      {"pair release names another release",
       [](const std::string& b) { writeFile(b + "/YarvelPairRelease.json", "{\"release_id\": 2026}"); }, true,
       "The app and Isaac Lab versions do not match."},
      {"terminal client is a link", [](const std::string& b) {
         removeItem(b + "/yarvel_control.py");
         ::symlink("yarvel_mcp.py", (b + "/yarvel_control.py").c_str());
       }, true, "The app is missing its bundled terminal client. Download the current installer again."},
      {"terminal client missing", [](const std::string& b) { removeItem(b + "/yarvel_mcp.py"); }, true,
       "/"},  // the file system's own error names the path
  };
  json manifest = json::parse(readFile(v1_->resources + "/manifest.json"));
  for (const auto& c : cases) {
    std::string copy = root_ / "copy";
    // Each row starts from the good bundle again, so faults do not add up.
    removeIfExists(copy);
    copyTree(good, copy);
    c.fault(copy);
    TempDir resources;
    json pinned = manifest;
    // Signing has to follow the fault, since the signature covers the changed files. The hash it
    // returns is pinned so that the identity check passes.
    if (c.resign) pinned["app_cdhash"] = signBundle(copy, "org.yarvel.Yarvel", "YARVEL", key_->private_pem);
    writeFile(resources / "manifest.json", pinned.dump());
    InstallerEngine engine(root_.path, resources.path, {});
    std::string error = failureOf([&] { engine.verifyApp(copy); });
    // Only the beginning is compared, because the step runner's message goes on with output and a
    // log path that vary.
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.name << ": " << error;
  }
  // A hash the manifest does not pin is another identity.
  json other = manifest;
  other["app_cdhash"] = std::string(64, '0');
  TempDir resources;
  writeFile(resources / "manifest.json", other.dump());
  EXPECT_EQ(failureOf([&] { InstallerEngine(root_.path, resources.path, {}).verifyApp(good); }),
            "The bundled app has an unexpected signing identity.");
}

// One bad profile has to stop the whole installation: .zprofile could have been edited, yet it
// keeps its text and mode, and the app is not left in place.
TEST_F(InstallRun, ProfilesAndTheToolFolder) {
  TempDir outside;
  writeFile(outside / "zshrc", "outside\n");
  writeFile(root_ / ".zprofile", "mine\n", 0644);
  ::symlink((outside / "zshrc").c_str(), (root_ / ".zshrc").c_str());
  EXPECT_EQ(failure(*v1_), "A shell profile points outside the installation destination. It was left unchanged.");
  EXPECT_EQ(readFile(root_ / ".zprofile"), "mine\n");
  EXPECT_EQ(*permissionsOf(root_ / ".zprofile"), 0644u);
  EXPECT_EQ(readFile(outside / "zshrc"), "outside\n");
  EXPECT_FALSE(itemExists(root_ / "Applications/Yarvel.app"));

  // A profile linked inside the destination is edited at its target.
  removeItem(root_ / ".zshrc");
  writeFile(root_ / "dotfiles/zshrc", "x\n");
  ::symlink((root_ / "dotfiles/zshrc").c_str(), (root_ / ".zshrc").c_str());
  InstallResult result = run(*v1_);
  // The link has to survive. Replacing it with a file would cut the user's profile off from the
  // dotfiles folder.
  EXPECT_TRUE(isSymlink(root_ / ".zshrc"));
  EXPECT_NE(readFile(root_ / "dotfiles/zshrc").find("# >>> Yarvel command path >>>"), std::string::npos);

  // A tool folder whose tool was altered is refused and left in place.
  std::string tools = root_ / "Library/Application Support/Yarvel/tools";
  // Takes the first entry, which relies on a single installation having made a single tool folder.
  std::string folder = std::filesystem::directory_iterator(tools)->path();
  // Both releases carry the same tool, so release 2 would use the folder release 1 made and has to
  // notice the altered content.
  writeFile(folder + "/uv", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_EQ(failure(*v2_), "The installed setup tool is damaged.");
  EXPECT_TRUE(itemExists(folder + "/uv"));
  // The failed upgrade leaves release 1 installed.
  EXPECT_EQ(appBuild(), "1");
}

}  // namespace
