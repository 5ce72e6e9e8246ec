// YarvelShellHost run for real on pseudo-terminals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "shim_api.h"

namespace yarvel::shim::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kUsage = "YarvelShellHost requires an absolute shell and working directory.\n";

std::vector<std::string> base_env() { return {"PATH=/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8"}; }

// The probe's report from the terminal output.
json probe_report(const ProgramRun& run) {
  size_t at = run.output.find("REPORT ");
  if (at == std::string::npos) return {{"no report", run.output}};
  size_t end = run.output.find('\n', at);
  return json::parse(run.output.substr(at + 7, end - at - 7));
}

std::string write_executable(const std::string& dir, const std::string& name,
                             const std::string& content) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << content;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(ShellHost, StartsTheShellAsAnInteractiveLoginShellLeadingItsTerminal) {
  std::string dir = make_temp_dir();
  ProgramRun run = run_on_pty({SHELL_HOST, SHELL_PROBE, dir}, base_env());
  json report = probe_report(run);
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(report["argv"], json({"-shim_shell_probe", "-i"}));
  EXPECT_EQ(fs::canonical(report["cwd"].get<std::string>()), fs::canonical(dir));
  EXPECT_EQ(report["session_leader"], true);
  EXPECT_EQ(report["foreground"], true);
  EXPECT_EQ(report["controlling_tty"], true);
}

TEST(ShellHost, CleansTheStudiosVariablesOutOfTheEnvironment) {
  std::vector<std::string> env = base_env();
  std::vector<std::string> removed = {
      "YARVEL_COPIES_MAC=1",
      "PYTHONPATH=/x",
      "PYTHONHOME=/y",
      "RUZU_CACHE_PATH=/c",
      "RZ_METAL_LIBRARY_PATH=/m",
      "RIRURA_CACHE_PATH=/r",
      "CONDA_PREFIX=/conda",
      "UV_CACHE_DIR=/uv",
      "LD_LIBRARY_PATH=/nowhere",
      "PXR_PLUGINPATH_NAME=/p",
      "MPLCONFIGDIR=/mpl",
      "XDG_CACHE_HOME=/xdg",
      "NO_COLOR=1",
      "VIRTUAL_ENV=/venv",
      "VIRTUAL_ENV_PROMPT=(venv)",
      "__PYVENV_LAUNCHER__=/l",
      "_CE_CONDA=",
      "_CE_M=",
      "SSL_CERT_FILE=/opt/yarvel/bundle/app_packages/certifi/cacert.pem"};
  std::vector<std::string> kept = {
      "YARVEL_APP_PATH=/opt/yarvel", "RUZUX=1", "MY_PYTHON=1", "SSL_CERT_FILE_OTHER=1",
      "DYLD_LIBRARY_PATH=/d",        "NOEQUALS"};
  env.insert(env.end(), removed.begin(), removed.end());
  env.insert(env.end(), kept.begin(), kept.end());
  ProgramRun run = run_on_pty({SHELL_HOST, SHELL_PROBE, "/"}, env);
  ASSERT_EQ(run.exit_status, 0) << run.output;
  std::vector<std::string> expected = base_env();
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(probe_report(run)["env"], json(expected));
}

TEST(ShellHost, KeepsACertificateFileOutsideTheBundle) {
  std::vector<std::string> env = base_env();
  env.push_back("SSL_CERT_FILE=/home/user/certs/cacert.pem");
  ProgramRun run = run_on_pty({SHELL_HOST, SHELL_PROBE, "/"}, env);
  EXPECT_EQ(probe_report(run)["env"], json(env));
}

TEST(ShellHost, LaunchEnvironmentPassesEverythingOn) {
  std::vector<std::string> env = base_env();
  env.insert(env.end(), {"YARVEL_COPIES_MAC=1", "PYTHONPATH=/x", "LD_LIBRARY_PATH=/nowhere"});
  ProgramRun run = run_on_pty({SHELL_HOST, SHELL_PROBE, "/", "--launch-environment"}, env);
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(probe_report(run)["env"], json(env));
}

TEST(ShellHost, RefusesBadArgumentsBeforeLookingAtTheTerminal) {
  const std::vector<std::vector<std::string>> cases = {
      {SHELL_HOST},
      {SHELL_HOST, SHELL_PROBE},
      {SHELL_HOST, "bin/sh", "/"},
      {SHELL_HOST, SHELL_PROBE, "tmp"},
      {SHELL_HOST, SHELL_PROBE, "/", "--launch-env"},
      {SHELL_HOST, SHELL_PROBE, "/", "--launch-environment", "extra"},
  };
  for (const auto& argv : cases) {
    ProgramRun run = run_without_terminal(argv, base_env());
    EXPECT_EQ(run.exit_status, 64) << argv.size();
    EXPECT_EQ(run.output, kUsage);
  }
}

TEST(ShellHost, ExitStatusesOfEachFailure) {
  std::string dir = make_temp_dir();
  std::string missing_interpreter = write_executable(dir, "broken", "#!/no/such/interpreter\n");
  std::string not_a_program = write_executable(dir, "garbage", "\x01\x02\x03 not a program\n");
  std::string not_executable = dir + "/plain";
  std::ofstream(not_executable) << "x";
  struct Case {
    std::vector<std::string> argv;
    Session session;
    int status;
    std::string prefix;
  };
  const Case cases[] = {
      {{SHELL_HOST, dir, "/"}, Session::inherited, 126, "Yarvel terminal shell: "},
      {{SHELL_HOST, dir + "/absent", "/"},
       Session::inherited,
       126,
       "Yarvel terminal shell: No such file or directory"},
      {{SHELL_HOST, not_executable, "/"},
       Session::inherited,
       126,
       "Yarvel terminal shell: Permission denied"},
      {{SHELL_HOST, SHELL_PROBE, "/"},
       Session::own,
       71,
       "Yarvel terminal session: Operation not permitted"},
      {{SHELL_HOST, SHELL_PROBE, dir + "/absent"},
       Session::inherited,
       72,
       "Yarvel terminal working directory: No such file or directory"},
      {{SHELL_HOST, missing_interpreter, "/"},
       Session::inherited,
       127,
       "Yarvel terminal exec: No such file or directory"},
      {{SHELL_HOST, not_a_program, "/"}, Session::inherited, 126, "Yarvel terminal exec: "},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_on_pty(c.argv, base_env(), c.session);
    EXPECT_EQ(run.exit_status, c.status) << c.argv[1] << ": " << run.output;
    EXPECT_THAT(run.output, StartsWith(c.prefix)) << c.argv[1];
  }
}

TEST(ShellHost, RefusesStreamsThatAreNotATerminal) {
  ProgramRun run = run_without_terminal({SHELL_HOST, SHELL_PROBE, "/"}, base_env());
  EXPECT_EQ(run.exit_status, 64);
  EXPECT_EQ(run.output, "YarvelShellHost requires a terminal on stdin, stdout and stderr.\n");
}

TEST(ShellHost, ALoginNameOver255CharactersExitsSilently) {
  std::string dir = make_temp_dir();
  std::string link = dir + "/" + std::string(255, 's');
  fs::create_symlink(SHELL_PROBE, link);
  ProgramRun run = run_on_pty({SHELL_HOST, link, "/"}, base_env());
  EXPECT_EQ(run.exit_status, 64);
  EXPECT_EQ(run.output, "");
}

TEST(ShellHost, ARealShellRunsAsAnInteractiveLoginShell) {
  ProgramRun run = run_on_pty({SHELL_HOST, "/bin/sh", "/"}, base_env(), Session::inherited,
                              "echo \"[$0] [$-]\"; exit 3\n");
  EXPECT_EQ(run.exit_status, 3) << run.output;
  EXPECT_THAT(run.output, ::testing::ContainsRegex("\\[-sh\\] \\[[a-zA-Z]*i"));
}

}  // namespace
}  // namespace yarvel::shim::test
