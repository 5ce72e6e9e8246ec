#pragma once
// Test fixtures: temporary folders, a small bundle laid out as installed, a stand-in setup tool,
// a release made by the release maker, and running the installer program.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "installer/bundle_signature.h"
#include "installer/file_ops.h"
#include "installer/release_builder.h"

namespace installer_test {

namespace inst = yarvel::installer;

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/yarvel-installer-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  inst::createDirectories(inst::parentPath(path));
  inst::writeFileAtomic(path, data, mode);
  ::chmod(path.c_str(), mode);
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

inline RunResult runProgram(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}) {
  char outName[] = "/tmp/yarvel-out-XXXXXX";
  char errName[] = "/tmp/yarvel-err-XXXXXX";
  int out = ::mkstemp(outName), err = ::mkstemp(errName);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out);
  ::close(err);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = inst::readFile(outName);
  r.err = inst::readFile(errName);
  ::unlink(outName);
  ::unlink(errName);
  return r;
}

// The stand-in setup tool: "sync" makes the environment's interpreter; UV_STANDIN_FAIL=<command>
// fails that command with status 3, UV_STANDIN_KILL=<command> kills the installer there,
// UV_STANDIN_SLEEP=<seconds> makes the sync take that long.
inline const char* kStandinUv = R"(#!/bin/sh
cmd="$1"
if [ "${UV_STANDIN_FAIL:-}" = "$cmd" ]; then echo "stand-in $cmd failed"; exit 3; fi
if [ "${UV_STANDIN_KILL:-}" = "$cmd" ]; then kill -9 $PPID; exit 9; fi
if [ -n "${UV_STANDIN_SLEEP:-}" ] && [ "$cmd" = sync ]; then sleep "$UV_STANDIN_SLEEP"; fi
if [ "$cmd" = sync ]; then
  mkdir -p "$UV_PROJECT_ENVIRONMENT/bin"
  ln -sf /usr/bin/python3 "$UV_PROJECT_ENVIRONMENT/bin/python"
fi
echo "stand-in uv $cmd"
)";

// A small bundle laid out as installed: the stand-in program, the `yarvel` entry, the terminal
// clients, a library with its soname link, and a link into the system that a release leaves out.
inline void makeBundle(const std::string& dir, const std::string& tag) {
  inst::createDirectories(dir + "/bin");
  inst::copyTree(YARVEL_STANDIN_APP, dir + "/bin/Yarvel");
  writeFile(dir + "/bin/yarvel", "#!/bin/sh\necho \"yarvel " + tag + " $*\"\n", 0755);
  writeFile(dir + "/yarvel_control.py", "print('control')\n");
  writeFile(dir + "/yarvel_mcp.py", "print('mcp')\n");
  writeFile(dir + "/lib/libdemo.so.1", "library " + tag + "\n");
  ::symlink("libdemo.so.1", (dir + "/lib/libdemo.so").c_str());
  ::symlink("/usr/lib/python3", (dir + "/system-python").c_str());
}

struct Release {
  std::string resources;
  std::string program;
};

inline Release makeFixtureRelease(const std::string& work, const std::string& key,
                                  const std::string& build, const std::string& releaseId,
                                  bool withUv = true) {
  std::string bundle = work + "/bundle-" + build;
  inst::removeIfExists(bundle);
  makeBundle(bundle, build);
  std::string uv = work + "/uv-standin";
  writeFile(uv, kStandinUv, 0755);
  inst::ReleaseOptions o;
  o.bundle = bundle;
  o.output = work + "/release-" + build;
  o.private_pem = key;
  o.app_build = build;
  o.release_id = releaseId;
  if (withUv) o.uv = uv;
  o.installer = YARVEL_INSTALLER_PROGRAM;
  Release r;
  r.resources = inst::makeRelease(o);
  r.program = o.output + "/YarvelInstaller/bin/YarvelInstaller";
  return r;
}

// The message of what `f` throws, or "" when it throws nothing.
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Two releases of the fixture bundle (builds 1 and 2) signed with a key made for the suite,
// which the installer trusts through its setting.
class ReleaseSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir;
    key_ = new inst::KeyPair(inst::generateSigningKey());
    v1_ = new Release(makeFixtureRelease(work_->path, key_->private_pem, "1", "2026.1"));
    v2_ = new Release(makeFixtureRelease(work_->path, key_->private_pem, "2", "2026.2"));
    ::setenv("YARVEL_RELEASE_PUBLIC_KEY", key_->public_key.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete v1_;
    delete v2_;
    delete key_;
    delete work_;
  }
  static inline TempDir* work_ = nullptr;
  static inline inst::KeyPair* key_ = nullptr;
  static inline Release* v1_ = nullptr;
  static inline Release* v2_ = nullptr;
};

}  // namespace installer_test
