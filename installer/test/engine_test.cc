// The engine's own operations against small fixtures: manifests, payload paths, hostile
// archives, the setup-step runner, shell profiles, managed commands and the toolkit marker.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "installer/errors.h"
#include "installer/installer_engine.h"
#include "installer/tar_archive.h"

using namespace installer_test;
using namespace yarvel::installer;
using nlohmann::json;

namespace {

// Going through toJson gives the tests the same key names that fromJson reads. One archive entry
// fills all three archive slots. Tests change a single key of the result, so these values have to
// stay acceptable as a set.
json baseManifest() {
  ArchiveSpec spec{"a.tar", std::string(64, 'a'), "root", std::nullopt, std::nullopt, std::nullopt};
  InstallerManifest m{1, "2026.1", "0.1.0", "1", "org.yarvel.Yarvel", "YARVEL",
                      std::string(40, 'A'), "3.11", spec, spec, spec};
  return m.toJson();
}

struct Member {
  std::string name;
  char type;
  std::string link;
  std::string data;
};

// A ustar archive written by hand, so hostile headers can be made exactly.
std::string tarOf(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    // Zeroing the block first gives the unwritten fields and the ends of short names their NUL
    // bytes.
    char h[512] = {};
    std::strncpy(h, m.name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", m.type == '5' ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Sizes are octal text: one byte of data is written as 00000000001.
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(m.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = m.type;
    std::strncpy(h + 157, m.link.c_str(), 100);
    // The literal is split because "\000" would be read as a single octal escape. The eight bytes
    // are ustar, a NUL and the two version digits.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The header checksum counts its own field as eight spaces, so this has to follow the writing
    // of the other fields and precede the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes are summed as unsigned; a signed char above 127 would lower the sum.
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL take seven bytes, which leaves the eighth as the space set above. The
    // largest possible sum, 512 times 255, still fits in six octal digits.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += m.data;
    // Data is padded to a whole block: 1 byte gets 511 zeros. The outer modulo makes it 0 rather
    // than 512 for an empty member.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks end a tar archive.
  out.append(1024, '\0');
  return out;
}

// Gives each test its own destination and resource folder with an engine between them. Members are
// destroyed in reverse order, so the engine goes first, while the phase list its callback writes
// to and both folders still exist.
class Engine : public testing::Test {
 protected:
  void SetUp() override {
    // The manifest has to be in place before the engine is made, because the constructor refuses a
    // release it can't accept.
    writeFile(resources_ / "manifest.json", baseManifest().dump());
    engine_ = std::make_unique<InstallerEngine>(root_.path, resources_.path,
                                                [this](const std::string& t) { phases_.push_back(t); });
  }
  TempDir root_, resources_;
  std::vector<std::string> phases_;
  std::unique_ptr<InstallerEngine> engine_;
};

// Two layers are kept apart: fromJson throws when a key is missing or has the wrong type, while
// accepted() judges values that decoded properly.
TEST(Manifest, AcceptanceAndDecoding) {
  struct Case {
    const char* key;
    json value;
    bool accepted;
  };
  // For app_cdhash, lengths 39 and 65 are refused and 64 passes; the base manifest covers 40,
  // since the rows that pass with another key changed still carry it.
  std::vector<Case> cases = {
      {"schema", 2, false},          {"release_id", "", false},      {"release_id", "..", false},
      {"release_id", "a/b", false},  {"python", "3 11", false},      {"python", "3.11", true},
      {"release_id", "2026.1-r2_b", true}, {"app_cdhash", std::string(39, 'a'), false},
      {"app_cdhash", std::string(65, 'a'), false}, {"app_cdhash", std::string(64, 'f'), true},
  };
  for (const auto& c : cases) {
    // A new copy for each row means one key differs from an acceptable manifest.
    json m = baseManifest();
    m[c.key] = c.value;
    EXPECT_EQ(InstallerManifest::fromJson(m).accepted(), c.accepted) << c.key << " " << c.value;
  }
  json noPython = baseManifest();
  noPython.erase("python");
  EXPECT_THROW(InstallerManifest::fromJson(noPython), std::runtime_error);
  json textSchema = baseManifest();
  textSchema["schema"] = "1";
  EXPECT_THROW(InstallerManifest::fromJson(textSchema), std::runtime_error);
  json nulls = baseManifest();
  // A null optional field decodes as absent, and an unknown key is ignored rather than refused.
  nulls["uv_archive"]["root"] = nullptr;
  nulls["extra"] = 1;
  EXPECT_FALSE(InstallerManifest::fromJson(nulls).uv_archive.root.has_value());
}

TEST_F(Engine, LocationsLogAndRelease) {
  EXPECT_EQ(engine_->sdk(), root_ / "Yarvel/IsaacLab-Yarvel-2026.1");
  EXPECT_EQ(*permissionsOf(engine_->logURL()), 0600u);
  // The log's path must not depend on the release name.
  EXPECT_EQ(engine_->logURL().find("2026.1"), std::string::npos);
  // The folder x is not created, so the destination has to be normalized without needing each
  // component on disk.
  InstallerEngine other(root_.path + "/./x/..", resources_.path, {});
  EXPECT_EQ(other.root(), root_.path);
  EXPECT_NE(other.work(), engine_->work());
  // The paths are copied out first because the engine is gone when they are checked. Its
  // destruction removes the work folder but must leave the log for the user.
  std::string work = engine_->work(), log = engine_->logURL();
  engine_.reset();
  EXPECT_FALSE(itemExists(work));
  EXPECT_TRUE(itemExists(log));
  EXPECT_EQ(failureOf([&] { InstallerEngine("/tmp/..", resources_.path, {}); }),
            "Choose a user folder as the installation destination.");
  TempDir foreign;
  // Root owns /usr, so under root the test gives a temporary folder to another user id instead.
  // Either way the destination exists and belongs to someone else.
  std::string others = ::geteuid() == 0 ? foreign.path : std::string("/usr");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.path.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(failureOf([&] { InstallerEngine(others, resources_.path, {}); }),
            "The installation destination " + others + " is not a folder you own. It was left unchanged.");
  // This replaces the manifest the fixture wrote, so it comes after the checks that need engines
  // to be constructed.
  writeFile(resources_ / "manifest.json", [] { json m = baseManifest(); m["schema"] = 2; return m.dump(); }());
  EXPECT_EQ(failureOf([&] { InstallerEngine(root_.path, resources_.path, {}); }),
            "This installer has an unsupported release manifest.");
}

// payload() joins a listed file name to the resource folder and checks its digest. The spelling of
// the name and of the digest is judged before the content.
TEST_F(Engine, PayloadPaths) {
  writeFile(resources_ / "sub/a.tar", "payload");
  std::string good = bytesDigest("payload");
  const std::string invalid = "The installer contains an invalid payload path.";
  // The digest is right in each round, and "sub//a.tar" would even reach the real file, so the
  // spelling alone causes the refusal.
  for (const char* file : {"/sub/a.tar", "sub//a.tar", "sub/a.tar/", "sub/../a.tar", "a b", ""}) {
    ArchiveSpec spec{file, good, {}, {}, {}, {}};
    EXPECT_EQ(failureOf([&] { engine_->payload(spec); }), invalid) << file;
  }
  // A digest in upper case gets the invalid-entry message, not the damaged-file one: the manifest
  // has to list it in lower case.
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(failureOf([&] { engine_->payload({"sub/a.tar", upper, {}, {}, {}, {}}); }), invalid);
  EXPECT_EQ(engine_->payload({"sub/a.tar", good, {}, {}, {}, {}}), resources_ / "sub/a.tar");
  // The new content has the same length and differs in one letter, so a size check would miss it.
  writeFile(resources_ / "sub/a.tar", "paylOad");
  EXPECT_EQ(failureOf([&] { engine_->payload({"sub/a.tar", good, {}, {}, {}, {}}); }),
            "A downloaded installer file is damaged. Download the installer again.");
  EXPECT_EQ(engine_->digest(resources_ / "manifest.json").size(), 64u);
  // An empty file has a digest like any other and is not an error.
  writeFile(resources_ / "empty", "");
  EXPECT_EQ(engine_->digest(resources_ / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Builds an archive per row and unpacks it. The expected text selects the outcome: the unsafe
// message also requires that no output folder was made, and an empty text means success.
TEST_F(Engine, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  const std::string unsafe = "The installer contains an unsafe archive member.";
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string expected;
  };
  // Names may contain "//" or "/./" after the root, but a leading "./" is refused. A relative link
  // to "a" stays inside the root, while "../../etc" climbs out. A root that is itself a link fails
  // with another message, so it is not held to the nothing-written check.
  std::vector<Case> cases = {
      {"dot-dot", {{"root/", '5', "", ""}, {"root/../evil", '0', "", "x"}}, unsafe},
      {"absolute", {{"/tmp/evil", '0', "", "x"}}, unsafe},
      {"another folder", {{"other/file", '0', "", "x"}}, unsafe},
      {"dot before root", {{"./root/file", '0', "", "x"}}, unsafe},
      {"link out", {{"root/", '5', "", ""}, {"root/l", '2', "../../etc", ""}}, unsafe},
      {"absolute link", {{"root/", '5', "", ""}, {"root/l", '2', "/etc", ""}}, unsafe},
      {"hard link", {{"root/", '5', "", ""}, {"root/h", '1', "root/a", ""}}, unsafe},
      {"device", {{"root/", '5', "", ""}, {"root/d", '3', "", ""}}, unsafe},
      {"fifo", {{"root/", '5', "", ""}, {"root/f", '6', "", ""}}, unsafe},
      {"root is a link", {{"root", '2', "sub", ""}}, "The installer archive did not extract correctly."},
      {"safe", {{"root/", '5', "", ""}, {"root//a", '0', "", "x"}, {"root/./b", '0', "", "y"},
                {"root/l", '2', "a", ""}}, ""},
  };
  ArchiveSpec spec{"a.tar", "", std::string("root"), {}, {}, {}};
  for (const auto& c : cases) {
    // A new folder per row keeps an output folder left by one row from affecting the next.
    TempDir dest;
    writeFile(dest / "a.tar", tarOf(c.members));
    std::string error = failureOf([&] { engine_->untar(dest / "a.tar", spec, dest / "out"); });
    EXPECT_EQ(error, c.expected) << c.name;
    if (c.expected == unsafe) {
      EXPECT_FALSE(itemExists(dest / "out")) << c.name;
      EXPECT_FALSE(itemExists("/tmp/evil"));
    }
  }
  // The root has to be one plain path component, and a missing root is refused just like a bad
  // one.
  for (const char* root : {".", "..", "a/b", ""}) {
    ArchiveSpec bad{"a.tar", "", std::string(root), {}, {}, {}};
    EXPECT_EQ(failureOf([&] { InstallerEngine::archiveRoot(bad); }), "The installer archive root is invalid.");
  }
  EXPECT_EQ(failureOf([&] { InstallerEngine::archiveRoot({"a.tar", "", std::nullopt, {}, {}, {}}); }),
            "The installer archive root is invalid.");
}

TEST_F(Engine, SetupStepRunner) {
  // Output and error text come back as one stream. With sh -c the last two arguments become $0 and
  // $1, which the script ignores; they are there to test quoting in the log.
  std::string out = engine_->run("/bin/sh", {"-c", "echo out; echo err >&2", "it's", ""});
  EXPECT_EQ(out, "out\nerr\n");
  std::string log = readFile(engine_->logURL());
  EXPECT_NE(log.find("$ '/bin/sh' '-c' 'echo out; echo err >&2' 'it'\\''s' ''\nout\nerr\n"), std::string::npos);

  // The step prints 10 MiB and still succeeds, but the returned text is cut to kKeptOutput.
  std::string big = engine_->run("/bin/sh", {"-c", "head -c 10485760 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(big.size(), InstallerEngine::kKeptOutput);

  std::string many = failureOf([&] {
    engine_->run("/bin/sh", {"-c", "for i in $(seq 1 20); do echo line$i; echo; done; exit 2"});
  });
  // The message quotes the last twelve lines that are not blank: of line1 to line20, that is line9
  // to line20, with the empty lines between them dropped.
  std::string last;
  for (int i = 9; i <= 20; ++i) last += (i > 9 ? "\n" : "") + std::string("line") + std::to_string(i);
  EXPECT_EQ(many, "A setup step failed (2). " + last + "\nDetails: " + engine_->logURL());
  EXPECT_EQ(failureOf([&] { engine_->run("/bin/false", {}); }),
            "A setup step failed (1). \nDetails: " + engine_->logURL());
  // A given environment replaces the inherited one instead of adding to it, so env prints a single
  // line.
  EXPECT_EQ(engine_->run("/usr/bin/env", {}, Environment{{"ONLY", "this"}}), "ONLY=this\n");
  // The last argument is a time limit in seconds. The 15 is SIGTERM's number, reported as it is
  // and not as 128 + 15 like runProgram does.
  EXPECT_EQ(failureOf([&] { engine_->run("/bin/sleep", {"5"}, std::nullopt, std::nullopt, 0.2); }),
            "A setup step failed (15). \nDetails: " + engine_->logURL());
  EXPECT_NE(failureOf([&] { engine_->run("/nonexistent/tool", {}); }).find("No such file"), std::string::npos);
  // The command line is logged even when the program can't be started, so the log shows what was
  // tried.
  EXPECT_NE(readFile(engine_->logURL()).find("$ '/nonexistent/tool'\n"), std::string::npos);
}

TEST_F(Engine, ShellProfiles) {
  // The folder stands in single quotes so the shell takes it literally, while $PATH stays outside
  // them and is expanded when the profile runs.
  std::string block = std::string(InstallerEngine::profileStart) + "\nexport PATH='" + root_.path +
                      "/.local/bin':\"$PATH\"\n" + InstallerEngine::profileEnd;
  // An existing block is replaced where it stands: the lines a and b around it and the file's mode
  // are kept.
  writeFile(root_ / ".zprofile", "a\n# >>> Yarvel command path >>>\nexport PATH=/old\n# <<< Yarvel command path <<<\nb\n", 0644);
  engine_->updateProfile(root_ / ".zprofile");
  EXPECT_EQ(readFile(root_ / ".zprofile"), "a\n" + block + "\nb\n");
  EXPECT_EQ(*permissionsOf(root_ / ".zprofile"), 0644u);
  // A last line without a line break gets one first, then a blank line, so the block can't run
  // into "x=1".
  writeFile(root_ / ".zshrc", "x=1");
  engine_->updateProfile(root_ / ".zshrc");
  EXPECT_EQ(readFile(root_ / ".zshrc"), "x=1\n\n" + block + "\n");
  // An end marker before the start marker does not delimit a block. Refusing keeps the user's
  // lines from being cut at the wrong place.
  writeFile(root_ / ".bashrc", std::string(InstallerEngine::profileEnd) + "\n" + InstallerEngine::profileStart + "\n");
  EXPECT_EQ(failureOf([&] { engine_->updateProfile(root_ / ".bashrc"); }),
            "An incomplete Yarvel shell configuration was found in " + root_ / ".bashrc" + ". It was left unchanged.");
  // Byte E9 opens a longer sequence in UTF-8 but a line break follows, so the text is invalid and
  // must stay byte for byte as it was.
  writeFile(root_ / ".latin1", "caf\xe9\n");
  EXPECT_EQ(failureOf([&] { engine_->updateProfile(root_ / ".latin1"); }),
            "The shell configuration at " + root_ / ".latin1" + " is not UTF-8. It was left unchanged.");
  EXPECT_EQ(readFile(root_ / ".latin1"), "caf\xe9\n");
}

// Follows the order an installation uses: snapshot what is there, install against that snapshot,
// restore it on failure. An empty snapshot means there was no command, so restoring it deletes the
// file.
TEST_F(Engine, ManagedCommands) {
  std::string path = root_ / ".local/bin/yarvel";
  ManagedCommandFile command(path, InstallerEngine::controlShimMarker, "yarvel", root_.path);
  EXPECT_FALSE(command.snapshot().has_value());
  command.install(yarvelControlShim("/py", root_ / "Applications/Yarvel.app"), std::nullopt);
  EXPECT_EQ(*permissionsOf(path), 0755u);
  command.restore(std::nullopt);
  EXPECT_FALSE(itemExists(path));

  const std::string foreign = "Another yarvel command already exists at " + path +
                              ". It was left unchanged. Rename that command before installing Yarvel's yarvel command.";
  // The marker counts only as the exact second line: an empty file, Windows line endings or a
  // blank line before it make the command someone else's.
  for (std::string content : {"", "#!/bin/sh\r\n# Yarvel managed yarvel command v1\n", "#!/bin/sh\n\n# Yarvel managed yarvel command v1\n"}) {
    writeFile(path, content, 0755);
    EXPECT_EQ(failureOf([&] { command.snapshot(); }), foreign);
  }
  removeItem(path);
  // The link's target carries a proper marker, yet a link in the command's place is still treated
  // as foreign.
  writeFile(root_ / "managed", "#!/bin/sh\n# Yarvel managed yarvel command v1\n", 0755);
  ::symlink((root_ / "managed").c_str(), path.c_str());
  EXPECT_EQ(failureOf([&] { command.snapshot(); }), foreign);
  removeItem(path);

  writeFile(path, "#!/bin/sh\n# Yarvel managed yarvel command v1\nold\n", 0700);
  auto snap = command.snapshot();
  ASSERT_TRUE(snap);
  ::chmod(path.c_str(), 0755);
  // Only the mode differs from the snapshot here, and that is enough to count as a change. Once
  // the mode is put back, the same snapshot can be used again.
  EXPECT_EQ(failureOf([&] { command.install("#!/bin/sh\n", snap); }),
            "The yarvel command changed during setup. It was left unchanged. Retry installation when that command is no longer being edited.");
  ::chmod(path.c_str(), 0700);
  command.install(yarvelControlShim("/py", "/app"), snap);
  command.restore(snap);
  EXPECT_EQ(readFile(path), snap->data);
  EXPECT_EQ(*permissionsOf(path), 0700u);

  TempDir outside;
  // The folder is now a link out of the destination. The new place holds no command, so without
  // this check snapshot() would report nothing there and an install would write outside.
  removeItem(root_ / ".local/bin");
  ::symlink(outside.path.c_str(), (root_ / ".local/bin").c_str());
  EXPECT_EQ(failureOf([&] { command.snapshot(); }),
            "The command directory at " + root_ / ".local/bin" + " points outside the installation destination. It was left unchanged.");
}

// ownedSDK() has three outcomes: false when the folder is absent, true when its marker matches
// this release, and an exception when the folder exists without a matching marker.
TEST_F(Engine, ToolkitMarker) {
  EXPECT_FALSE(engine_->ownedSDK());
  createDirectories(engine_->sdk());
  const std::string refusal = "A project already exists at " + engine_->sdk() +
                              ". It was left unchanged. Move that folder to a safe location before installing this release.";
  EXPECT_EQ(failureOf([&] { engine_->ownedSDK(); }), refusal);
  // A marker in the "preparing" state already proves ownership, so an interrupted installation can
  // be taken up again.
  engine_->writeMarker("preparing");
  EXPECT_TRUE(engine_->ownedSDK());
  json marker = json::parse(readFile(engine_->sdk() + "/.yarvel-installation.json"));
  // The base manifest lists 64 times 'a' as the digest, so a marker naming another archive no
  // longer proves ownership.
  marker["sdk_archive_sha256"] = std::string(64, 'b');
  writeFile(engine_->sdk() + "/.yarvel-installation.json", marker.dump());
  EXPECT_EQ(failureOf([&] { engine_->ownedSDK(); }), refusal);
}

TEST(ShellQuote, Forms) {
  // The quoted text is closed, an escaped quote is added and the quoting opens again. An empty
  // argument becomes '' so that it does not vanish from the command line.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

}  // namespace
