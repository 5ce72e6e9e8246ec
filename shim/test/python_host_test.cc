// YarvelPythonHost run for real, from the bundle, from copies and through links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_program.h"
#include "shim_api.h"

namespace yarvel::shim::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string launcher() { return bundle_dir() + "/bin/YarvelPythonHost"; }

std::vector<std::string> env() { return {"PATH=/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8"}; }

// A bundle folder with a copy of the launcher; `library` is what lib/ offers as the interpreter.
std::string bundle_copy(const std::string& library) {
  std::string root = make_temp_dir();
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/lib");
  fs::copy_file(launcher(), root + "/bin/YarvelPythonHost");
  fs::create_directory_symlink(bundle_dir() + "/python", root + "/python");
  if (!library.empty()) fs::create_symlink(library, root + "/lib/libpython3.11.so.1.0");
  return root;
}

TEST(PythonHost, RunsScriptsWithTheirArgumentsAndExitStatus) {
  std::string dir = make_temp_dir();
  std::ofstream(dir + "/script.py") << "import sys, numpy, yarvel_platform\n"
                                       "print('args', sys.argv[1:])\n"
                                       "print('prefix', sys.prefix)\n"
                                       "sys.exit(5)\n";
  ProgramRun run = run_without_terminal({launcher(), dir + "/script.py", "-x", "--flag=1"}, env());
  EXPECT_EQ(run.exit_status, 5) << run.output;
  EXPECT_THAT(run.output, HasSubstr("args ['-x', '--flag=1']\n"));
  EXPECT_THAT(run.output,
              HasSubstr("prefix " + fs::canonical(bundle_dir()).string() + "/python\n"));
}

TEST(PythonHost, ALinkElsewhereRunsTheResolvedLauncher) {
  std::string dir = make_temp_dir();
  std::string link = dir + "/yarvel-python";
  fs::create_symlink(launcher(), link);
  ProgramRun run = run_without_terminal(
      {link, "-c", "import sys; print('exe', sys.executable); print('orig', sys.orig_argv[0])"},
      env());
  std::string resolved = fs::canonical(launcher()).string();
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("exe " + resolved + "\n"));
  EXPECT_THAT(run.output, HasSubstr("orig " + resolved + "\n"));
}

TEST(PythonHost, ServesAnInteractivePromptOnATerminal) {
  ProgramRun run = run_on_pty({launcher()}, env(), Session::inherited, "print(6 * 7)\nexit(4)\n");
  EXPECT_EQ(run.exit_status, 4) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\n42\n"));
}

TEST(PythonHost, LauncherFailuresExitWith70) {
  std::string outside = make_temp_dir() + "/YarvelPythonHost";
  fs::copy_file(launcher(), outside);
  std::string without_library = bundle_copy("");
  std::string incompatible = bundle_copy("/lib/x86_64-linux-gnu/libz.so.1");
  struct Case {
    std::string program;
    std::string output_prefix;
  };
  const Case cases[] = {
      {outside, "Yarvel Python must run from its app bundle.\n"},
      {without_library + "/bin/YarvelPythonHost", "Cannot load Yarvel Python: "},
      {incompatible + "/bin/YarvelPythonHost",
       "The bundled Yarvel Python framework is incompatible.\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_without_terminal({c.program, "-c", "print('ran')"}, env());
    EXPECT_EQ(run.exit_status, 70) << c.program;
    EXPECT_THAT(run.output, StartsWith(c.output_prefix)) << run.output;
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("ran")));
  }
  ProgramRun missing = run_without_terminal({without_library + "/bin/YarvelPythonHost"}, env());
  EXPECT_THAT(missing.output, HasSubstr("libpython3.11.so.1.0"));
}

TEST(PythonHost, ACompleteBundleCopyRuns) {
  std::string root = bundle_copy(bundle_dir() + "/lib/libpython3.11.so.1.0");
  ProgramRun run =
      run_without_terminal({root + "/bin/YarvelPythonHost", "-c", "print('ran')"}, env());
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, "ran\n");
}

}  // namespace
}  // namespace yarvel::shim::test
