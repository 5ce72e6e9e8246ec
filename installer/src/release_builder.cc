/*
 * Assembles a release folder: it stages the app, the toolkit project and the setup tool, packs
 * each as a tar and writes manifest.json with the digests. The order within a part is fixed:
 * complete the staged tree, sign it where a signature is wanted, pack it, and digest the finished
 * tar. Folder names given to tar are repeated as root in the manifest entries, and the release id
 * goes into the app, the toolkit and the manifest, so these have to change together.
 */
#include "installer/release_builder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "installer/bundle_signature.h"
#include "installer/errors.h"
#include "installer/file_ops.h"

namespace yarvel::installer {
namespace {

using nlohmann::json;

// Archives are reproducible: the same files make the same bytes, so the same setup tool keeps
// one digest (and one tool folder) across releases.
void runTar(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{"--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // argv only borrows pointers into all, which must stay unchanged until execv. The closing null
  // ends the list for execv.
  std::vector<char*> argv{const_cast<char*>("/usr/bin/tar")};
  for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv("/usr/bin/tar", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 127 from a failed execv lands here too, as does a tar killed by a signal, for which
  // WIFEXITED is false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("tar could not write the release archive.");
}

// Copies a tree, leaving out links that point outside it (the installer refuses them).
void copyInside(const std::string& from, const std::string& to) {
  struct stat st;
  // lstat describes a link itself; stat would follow it and the link branch would never run.
  if (::lstat(from.c_str(), &st) != 0) throw fileError(from, errno);
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX + 1];
    ssize_t n = ::readlink(from.c_str(), target, PATH_MAX);
    std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
    // A relative target such as lib.so.1 is kept. /usr/lib/x and ../x are dropped without an
    // error, and so is an unreadable link, whose text is empty.
    if (t.empty() || t[0] == '/' || t.find("..") != std::string::npos) return;
    copyTree(from, to);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Sockets, pipes and devices are left out silently.
    if (S_ISREG(st.st_mode)) copyTree(from, to);
    return;
  }
  createDirectories(to);
  // Children are copied before the chmod below, so a source folder without write permission
  // doesn't keep its own copy from being filled. The mask 07777 drops the file type bits.
  for (const auto& name : listDirectory(from)) copyInside(from + "/" + name, to + "/" + name);
  ::chmod(to.c_str(), st.st_mode & 07777);
}

// The digest is read from disk, so the tar must be finished before this call.
json archiveEntry(const std::string& resources, const std::string& file, const std::string& root) {
  return {{"file", file}, {"sha256", fileDigest(resources + "/" + file)}, {"root", root}};
}

}  // namespace

std::string installerResourceFolder(const std::string& program) {
  // Going up twice from /out/YarvelInstaller/bin/YarvelInstaller gives
  // /out/YarvelInstaller/Resources, the layout makeRelease produces.
  return parentPath(parentPath(program)) + "/Resources";
}

std::string makeRelease(const ReleaseOptions& o) {
  std::string top = o.output + "/YarvelInstaller";
  std::string resources = top + "/Resources";
  std::string staging = o.output + "/staging";
  // An exception midway leaves staging behind, so remains of an earlier run are cleared before
  // anything is built.
  removeIfExists(top);
  removeIfExists(staging);
  createDirectories(resources);
  createDirectories(top + "/bin");
  json pair = {{"release_id", o.release_id}};

  // The application.
  std::string app = staging + "/app/Yarvel.app";
  createDirectories(parentPath(app));
  copyInside(o.bundle, app);
  removeIfExists(app + "/bin/YarvelInstaller");
  // updateApplicationIdentity later reads the identifier, the build and the executable name from
  // this file, so these keys are shared with the updater.
  json info = {{"CFBundleIdentifier", o.bundle_id},
               {"CFBundleShortVersionString", o.app_version},
               {"CFBundleVersion", o.app_build},
               {"CFBundleExecutable", o.executable}};
  writeFileAtomic(app + "/Info.json", info.dump(2) + "\n", 0644);
  writeFileAtomic(app + "/YarvelPairRelease.json", pair.dump(2) + "\n", 0644);
  for (const char* client : {"yarvel_control.py", "yarvel_mcp.py"}) {
    std::string target = app + "/" + client;
    // A client already in the bundle wins over the one in terminal_client.
    if (!itemExists(target) && o.terminal_client) copyTree(*o.terminal_client + "/" + client, target);
  }
  // All files of the app are in place before signing, and packing comes after, so the archive
  // carries the signed state. The returned hash goes into the manifest as app_cdhash.
  std::string cdhash = signBundle(app, o.bundle_id, o.team_id, o.private_pem);
  runTar({"-cf", resources + "/Yarvel.app.tar", "-C", parentPath(app), "Yarvel.app"});

  // The toolkit project.
  std::string sdk = staging + "/sdk/IsaacLab-Yarvel";
  createDirectories(parentPath(sdk));
  if (o.sdk) {
    copyInside(*o.sdk, sdk);
  } else {
    createDirectories(sdk);
    writeFileAtomic(sdk + "/pyproject.toml",
                    "[project]\nname = \"isaaclab-yarvel\"\nversion = \"" + o.app_version +
                        "\"\nrequires-python = \">=" + o.python + "\"\n",
                    0644);
  }
  writeFileAtomic(sdk + "/YarvelPairRelease.json", pair.dump(2) + "\n", 0644);
  runTar({"-cf", resources + "/IsaacLab-Yarvel.tar", "-C", parentPath(sdk), "IsaacLab-Yarvel"});

  // The setup tool, signed like a bundle; without one the release carries an empty folder.
  std::string tools = staging + "/uv/uv-tools";
  createDirectories(tools);
  if (o.uv) copyTree(*o.uv, tools + "/uv");
  signBundle(tools, "org.yarvel.uv", o.team_id, o.private_pem);
  runTar({"-cf", resources + "/uv.tar", "-C", parentPath(tools), "uv-tools"});

  json uvEntry = archiveEntry(resources, "uv.tar", "uv-tools");
  uvEntry["executable"] = "uv";
  // Has to equal the identifier passed to signBundle above.
  uvEntry["identifier"] = "org.yarvel.uv";
  uvEntry["team_id"] = o.team_id;
  // InstallerManifest::accepted() takes no schema other than 1.
  json manifest = {{"schema", 1},
                   {"release_id", o.release_id},
                   {"app_version", o.app_version},
                   {"app_build", o.app_build},
                   {"app_bundle_id", o.bundle_id},
                   {"app_team_id", o.team_id},
                   {"app_cdhash", cdhash},
                   {"python", o.python},
                   {"app_archive", archiveEntry(resources, "Yarvel.app.tar", "Yarvel.app")},
                   {"sdk_archive", archiveEntry(resources, "IsaacLab-Yarvel.tar", "IsaacLab-Yarvel")},
                   {"uv_archive", uvEntry}};
  writeFileAtomic(resources + "/manifest.json", manifest.dump(2) + "\n", 0644);
  if (o.installer) copyTree(*o.installer, top + "/bin/YarvelInstaller");
  removeItem(staging);
  return resources;
}

}  // namespace yarvel::installer
