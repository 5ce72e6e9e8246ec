/*
 * Carries an update from the running app to the updater: it checks the request and the parties,
 * claims the request, then waits for the app to quit. The UpdateHandoff constructor settles
 * canonical paths, decodes the request, matches it to the manifest, the installed bundle and the
 * running process, and takes a lock last. acknowledgeAndWait then writes ready, polls the parent
 * and writes installing once it has gone. What the constructor recorded (request bytes, folder
 * inode, app identity, parent identity) is the reference that later steps compare against, and a
 * mismatch throws.
 */
#include "installer/update_handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "installer/bundle_signature.h"
#include "installer/errors.h"
#include "installer/file_ops.h"

namespace yarvel::installer {
namespace {

using nlohmann::json;
// O_NOFOLLOW refuses a link only in the last path component; noSymlinks covers the folders above
// it.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

// Owns one descriptor and closes it on every way out, exceptions included. Copying one would close
// the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Accepts only absolute paths that standardizePath leaves unchanged, so the component counts taken
// from them later are meaningful.
bool normalForm(const std::string& path) {
  return !path.empty() && path[0] == '/' && standardizePath(path) == path;
}

// The root counts as an element of its own: /home/u gives "/", "home", "u", which is three.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out{"/"};
  for (auto& piece : splitNonEmpty(path, '/')) out.push_back(piece);
  return out;
}

// count includes the leading "/" element: for /home/u, 2 gives /home and 1 gives / itself.
std::string joinComponents(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 1; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// lstat follows links in all but the last part of a path, so each prefix is tested in turn from
// the top. A component that doesn't exist is refused as well.
void noSymlinks(const std::string& path) {
  auto parts = components(path);
  std::string built;
  for (size_t i = 1; i < parts.size(); ++i) {
    built += "/" + parts[i];
    struct stat st;
    if (::lstat(built.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
      throw InstallerFailure("The update path contains a missing or symbolic-link component: " + built);
  }
}

bool safe(const struct stat& st, bool directory, std::optional<unsigned> mode) {
  if (st.st_uid != ::geteuid()) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // Refuses write permission for group or others, whatever mode was asked for.
  if (st.st_mode & 022) return false;
  // 0755 leaves out just the two write bits refused above. With mode 0600 a file of 0644 fails,
  // since 0644 & 0755 is still 0644.
  if (mode && (st.st_mode & 0755) != *mode) return false;
  return true;
}

// An inode number is unique only within its device, so both are compared.
bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Seconds since the epoch, because the value is compared with created_at from the request; a
// steady clock has no such common origin.
double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool matches(const std::string& text, bool (*allowed)(char)) {
  // Without this, an empty text would pass, as the loop has nothing to reject.
  if (text.empty()) return false;
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

std::optional<uint64_t> unsigned64(const std::string& text) {
  // strtoull accepts blanks and signs and turns -1 into the largest value, so anything but digits
  // is refused first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // The largest 64-bit value is a valid result and also what overflow returns; errno separates
  // 18446744073709551615 from 18446744073709551616.
  if (errno == ERANGE) return std::nullopt;
  return value;
}

std::string readLink(const std::string& path) {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlink(path.c_str(), buffer, PATH_MAX);
  // Failure and an empty target both give an empty string, which callers treat as an error.
  if (n < 1) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Path safety

std::string checkedUpdateCanonicalURL(const std::string& path, bool directory, std::optional<unsigned> mode) {
  // The check works in rounds: open the given path, resolve it, open the result, then look at both
  // names again. It returns the resolved path only if everything seen was the same object with the
  // right owner, type and mode.
  if (!normalForm(path)) throw InstallerFailure("The update path is not an absolute, normalized file path.");
  noSymlinks(path);
  int flags = kOpenFlags | (directory ? O_DIRECTORY : 0);
  // This descriptor stays open until the function returns. While it is open the inode can't be
  // freed and reused, so equal inode numbers really mean the same object.
  Fd first{::open(path.c_str(), flags)};
  if (first.fd < 0) throw InstallerFailure("The update path could not be opened safely: " + path);
  struct stat s0;
  if (::fstat(first.fd, &s0) != 0 || !safe(s0, directory, mode))
    throw InstallerFailure("The owned update path could not be canonicalized: " + path);
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved))
    throw InstallerFailure("The owned update path could not be canonicalized: " + path);
  // realpath resolves links that might have appeared since the first walk, so the result gets its
  // own walk and its own open.
  std::string candidate = standardizePath(resolved);
  noSymlinks(candidate);
  Fd second{::open(candidate.c_str(), flags)};
  if (second.fd < 0) throw InstallerFailure("The canonical update path could not be opened safely.");
  // Both walks are repeated after the second open to notice a folder that was exchanged in
  // between.
  noSymlinks(path);
  noSymlinks(candidate);
  struct stat a, b, c, d;
  bool ok = ::fstat(second.fd, &a) == 0 && ::fstat(first.fd, &b) == 0 && ::lstat(path.c_str(), &c) == 0 &&
            ::lstat(candidate.c_str(), &d) == 0;
  // a and b describe the open descriptors, c and d what the two names lead to now. All four must
  // match s0, so a rename or a mode change during the check is noticed.
  for (const struct stat* st : {&a, &b, &c, &d})
    ok = ok && safe(*st, directory, mode) && sameIdentity(*st, s0);
  if (!ok) throw InstallerFailure("The update path changed while its canonical location was checked.");
  return candidate;
}

// Compares objects, not spellings, so two different paths to one folder are equal. A missing path
// or a link at the end of either path gives false.
bool sameUpdateObject(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (S_ISLNK(sa.st_mode) || S_ISLNK(sb.st_mode)) return false;
  return sameIdentity(sa, sb);
}

void UpdateHandoff::checkOwnedPath(const std::string& path, const std::string& root,
                                   const std::optional<std::string>& privateFrom, bool) {
  if (!normalForm(path)) throw InstallerFailure("The update path is invalid.");
  auto parts = components(path);
  // With root /home/u, r is 3; /home/u/Applications/Yarvel.app has n = 5, so the loop below looks
  // at the counts 4 and 5. A path equal to the root or shorter is refused.
  size_t n = parts.size(), r = components(root).size();
  if (r >= n) throw InstallerFailure("The update path is invalid.");
  // The leading part is compared by identity, so the path may spell the home folder differently
  // from root.
  if (!sameUpdateObject(joinComponents(parts, r), root))
    throw InstallerFailure("The update path is outside your home folder.");
  // p is the depth at which the private folder must appear. For
  // /home/u/Library/Caches/Yarvel/Updates it is 7, so a session folder inside it is reached at
  // count 8.
  size_t p = privateFrom ? components(*privateFrom).size() : 0;
  for (size_t count = r + 1; count <= n; ++count) {
    std::string reached = joinComponents(parts, count);
    struct stat st;
    if (::lstat(reached.c_str(), &st) != 0 || st.st_uid != ::geteuid() || S_ISLNK(st.st_mode) || (st.st_mode & 022))
      throw InstallerFailure("The update path is not a protected folder owned by you: " + reached);
    // The last component must be a directory too, so this check serves folders and bundles, not
    // plain files.
    if (!S_ISDIR(st.st_mode)) throw InstallerFailure("The update path is not a directory: " + reached);
    if (privateFrom) {
      if (count == p && !sameUpdateObject(reached, *privateFrom))
        throw InstallerFailure("The update request is outside Yarvel's private update folder.");
      // From the private folder downwards the mode must be exactly 0700; the folders above it only
      // have to refuse foreign writes.
      if (count >= p && (st.st_mode & 0777) != 0700)
        throw InstallerFailure("The update request folder must be private (0700): " + reached);
    }
  }
}

// Serves the request file and the cancellation file alike. The tests run on the open descriptor,
// so they hold for the very file that is read, even if the name is changed meanwhile.
std::string UpdateHandoff::readPrivateRequest(const std::string& path) {
  Fd f{::open(path.c_str(), kOpenFlags)};
  if (f.fd < 0) throw InstallerFailure("The update request could not be opened safely.");
  struct stat st;
  // A link count of 1 rules out a second name for the file elsewhere. The size must be 1 to 16384
  // bytes.
  if (::fstat(f.fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode) ||
      (st.st_mode & 0777) != 0600 || st.st_nlink != 1 || st.st_size < 1 || st.st_size > 16384)
    throw InstallerFailure("The update request must be an owned private regular file (0600).");
  std::string data;
  char buffer[16385];
  for (;;) {
    ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) throw fileError(path, errno);
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  // A file that grew or shrank after fstat gives a different byte count and is refused.
  if (data.size() != static_cast<size_t>(st.st_size))
    throw InstallerFailure("The update request changed while it was being read.");
  return data;
}

// ---------------------------------------------------------------------------------------------
// Identities: the kernel's process record from /proc, the bundle's from its signature

std::optional<UpdateProcessIdentity> updateProcessIdentity(int32_t pid) {
  // nullopt means that the process has ended; anything that can't be determined throws.
  // acknowledgeAndWait depends on this difference, because it takes nullopt as leave to go on.
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream statFile(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // An empty record isn't yet proof of an exit. Only ESRCH from kill confirms it; otherwise an
  // unreadable /proc would look like a closed app.
  if (stat.empty()) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
    throw InstallerFailure("Yarvel's process identity could not be checked. Retry the update from the app.");
  }
  // The program name stands in parentheses and may itself contain blanks or a parenthesis, so
  // parsing starts after the last one. The 2 steps over ") " to the state letter.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  fields >> state;
  // A zombie still has its /proc entry until its parent collects it, but it no longer runs, so it
  // counts as ended.
  if (state == "Z" || state == "X") return std::nullopt;
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 4; i <= 22; ++i) {  // field 3 is the state; 22 the start time in clock ticks
    fields >> field;
    if (i == 22) ticks = std::stoull(field);
  }
  std::ifstream statusFile(base + "/status");
  std::string line;
  // Stays at the largest value if no Uid line is found, which then won't match the updater's own
  // user.
  uint32_t uid = UINT32_MAX;
  while (std::getline(statusFile, line))
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      uint32_t real = 0;
      ids >> real >> uid;  // the effective user
    }
  // The start time in stat counts from boot, so the boot time in epoch seconds is needed to make
  // it absolute.
  std::ifstream procStat("/proc/stat");
  unsigned long long boot = 0;
  while (std::getline(procStat, line))
    if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
  long hz = ::sysconf(_SC_CLK_TCK);
  std::string exe = readLink(base + "/exe");
  if (exe.empty()) throw InstallerFailure("Yarvel's running executable could not be checked.");
  // With 100 ticks a second, 12345 ticks are 123 whole seconds and 45 left over, which become
  // 450000 microseconds. The start time tells a process apart from a later one that got the same
  // pid.
  return UpdateProcessIdentity{pid, uid, boot + ticks / static_cast<unsigned long long>(hz),
                               (ticks % static_cast<unsigned long long>(hz)) * 1000000ull / static_cast<unsigned long long>(hz),
                               exe};
}

std::optional<UpdateProcessIdentity> currentProcessIdentity() { return updateProcessIdentity(::getpid()); }

// Returns nothing and throws unless the identifier consists of letters, digits, dots and hyphens
// and the team of capital letters and digits. Empty texts fail both.
void updateRequirement(const std::string& bundleId, const std::string& teamId) {
  bool idOk = matches(bundleId, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; });
  bool teamOk = matches(teamId, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  if (!idOk || !teamOk) throw InstallerFailure("The update signing identity is invalid.");
}

// The bundle's proven signature, which must name this bundle identifier and team.
SigningInfo signedUnder(const std::string& bundle, const std::string& bundleId, const std::string& teamId,
                        const std::string& refusal) {
  updateRequirement(bundleId, teamId);
  SigningInfo signing;
  // Whatever the verification throws is replaced by the caller's refusal, so the user reads one
  // message suited to the situation.
  try {
    signing = verifyBundleSignature(bundle);
  } catch (const std::exception&) {
    throw InstallerFailure(refusal);
  }
  // A valid signature isn't enough: one made for another identifier or team is refused here.
  if (signing.identifier != bundleId || signing.team_id != teamId) throw InstallerFailure(refusal);
  return signing;
}

UpdateApplicationIdentity updateApplicationIdentity(const std::string& app, const std::string& bundleId,
                                                    const std::string& teamId) {
  const std::string unexpected = "The installed Yarvel app has an unexpected signature. Its files were left unchanged.";
  if (!isDirectory(app)) throw InstallerFailure(unexpected);
  // The signature is verified before Info.json is read, so the values below come from a bundle
  // that has already passed.
  SigningInfo signing = signedUnder(app, bundleId, teamId, unexpected);
  const std::string information = "The installed Yarvel app information could not be checked.";
  json info = json::parse(readFile(app + "/Info.json"));
  if (!info.is_object()) throw InstallerFailure(information);
  // Gives nullopt for a missing key and for a value that isn't text, so both lead to the same
  // failure below.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("CFBundleIdentifier");
  auto exe = text("CFBundleExecutable");
  auto build = text("CFBundleVersion");
  // The executable name is appended to bin/, so it has to be a single component; a slash, . or ..
  // could lead to another file.
  if (!id || *id != bundleId || !exe || exe->empty() || exe->find('/') != std::string::npos || *exe == "." ||
      *exe == ".." || !build)
    throw InstallerFailure(information);
  // The canonical form is needed because the constructor compares this path with the one the
  // kernel reports for the running process.
  std::string executable = checkedUpdateCanonicalURL(app + "/bin/" + *exe, false, std::nullopt);
  return {*build, executable, signing.cdhash};
}

std::string verifyUpdateProcessSignature(int32_t pid, const std::string& bundleId, const std::string& teamId) {
  const std::string unexpected = "The running Yarvel app has an unexpected signing identity.";
  std::string exe = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (exe.empty() || exe[0] != '/') throw InstallerFailure(unexpected);
  // Two levels up from Yarvel.app/bin/Yarvel is the bundle folder, which is what carries the
  // signature.
  SigningInfo signing = signedUnder(parentPath(parentPath(exe)), bundleId, teamId, unexpected);
  // The running image must be the signed file itself, not a replaced or deleted one.
  struct stat running, onDisk;
  // stat through /proc reaches the file the process really runs, even if its name has since been
  // given to another file. stat on the path finds what is there now, so different inodes reveal a
  // replacement.
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0 ||
      ::stat(exe.c_str(), &onDisk) != 0 || !sameIdentity(running, onDisk))
    throw InstallerFailure("The running Yarvel app signature could not be pinned.");
  return signing.cdhash;
}

UpdateEnvironment UpdateEnvironment::system() {
  // The order follows the struct's members: clock, sleep, process, application and running
  // signature. UpdateHandoff reaches these through the struct alone, so a caller can pass other
  // functions.
  return {wallClock,
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
          updateProcessIdentity, updateApplicationIdentity, verifyUpdateProcessSignature};
}

// ---------------------------------------------------------------------------------------------
// The hand-off

UpdateHandoff::UpdateHandoff(const UpdateArguments& arguments, const std::string& root,
                             const InstallerManifest& manifest, UpdateEnvironment environment)
    : manifest_(manifest), environment_(std::move(environment)) {
  // The remaining paths are built from or checked against this canonical root, so it has to be
  // settled first.
  root_ = checkedUpdateCanonicalURL(standardizePath(root), true, std::nullopt);
  std::string expected = root_ + "/Applications/Yarvel.app";
  checkOwnedPath(expected, root_, std::nullopt);
  checkOwnedPath(arguments.app, root_, std::nullopt);
  std::string given = checkedUpdateCanonicalURL(arguments.app, true, std::nullopt);
  app_ = checkedUpdateCanonicalURL(expected, true, std::nullopt);
  // The app argument may be spelled differently, but it must lead to the one bundle in the user's
  // Applications folder.
  if (given != app_ || !sameUpdateObject(arguments.app, app_))
    throw InstallerFailure("An update can only replace Yarvel in your own Applications folder.");
  std::string updates = root_ + "/Library/Caches/Yarvel/Updates";
  // Passing the folder as its own private start demands 0700 on the folder itself.
  checkOwnedPath(updates, root_, updates);
  updatesDirectory_ = checkedUpdateCanonicalURL(updates, true, 0700u);
  const std::string outside = "The update request is outside Yarvel's private update folder.";
  std::string session = parentPath(arguments.request);
  std::string name = lastComponent(session);
  // The session folder is named by 64 lower-case hex digits, and the same text must appear as
  // nonce in the request below.
  bool hex = name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex || lastComponent(arguments.request) != "request.json") throw InstallerFailure(outside);
  checkOwnedPath(session, root_, updatesDirectory_);
  std::string canonicalSession = checkedUpdateCanonicalURL(session, true, 0700u);
  // Confirms that the resolved folder still lies directly in the updates folder under the same
  // name.
  if (lastComponent(canonicalSession) != name || parentPath(canonicalSession) != updatesDirectory_ ||
      !sameUpdateObject(parentPath(session), updatesDirectory_))
    throw InstallerFailure(outside);
  requestURL_ = checkedUpdateCanonicalURL(arguments.request, false, 0600u);
  if (parentPath(requestURL_) != canonicalSession || lastComponent(requestURL_) != "request.json")
    throw InstallerFailure("The update request has an unexpected canonical location.");
  struct stat st;
  if (::lstat(canonicalSession.c_str(), &st) != 0) throw InstallerFailure("The update request folder is missing.");
  // Remembered so that checkRequestUnchanged can tell this folder from another one put under the
  // same name.
  directoryDevice_ = st.st_dev;
  directoryInode_ = st.st_ino;
  statusURL_ = canonicalSession + "/status.json";
  // The raw bytes are kept next to the decoded form, because later checks compare the file byte
  // for byte.
  requestData_ = readPrivateRequest(requestURL_);
  request_ = UpdateRequest::decode(requestData_);

  const std::string expired =
      "This update request is expired or belongs to another release. Start the update from Yarvel again.";
  const UpdateRequest& q = request_;
  double age = environment_.now() - q.created_at;
  // A request may be up to 300 seconds old, or up to 30 seconds ahead of this clock. Comparisons
  // with NaN are false, so without isfinite such a time would slip past both limits.
  if (q.schema != 1 || q.nonce != name || !std::isfinite(q.created_at) || age < -30 || age > 300 ||
      q.parent_pid != arguments.parentPID || q.target_build != manifest_.app_build ||
      q.target_release != manifest_.release_id)
    throw InstallerFailure(expired);
  auto current = unsigned64(q.current_build), target = unsigned64(q.target_build);
  // Builds are compared as numbers: as text, 9 would rank above 10. An equal or lower target is
  // refused, so an update never goes backwards.
  if (!current || !target || *current >= *target) throw InstallerFailure(expired);
  if (q.app_path.empty() || q.app_path[0] != '/') throw InstallerFailure("The requested app path must be absolute.");
  if (!normalForm(q.app_path)) throw InstallerFailure("The requested app path is not normalized.");
  checkOwnedPath(q.app_path, root_, std::nullopt);
  std::string requested = checkedUpdateCanonicalURL(q.app_path, true, std::nullopt);
  if (requested != app_ || !sameUpdateObject(q.app_path, app_))
    throw InstallerFailure("The update request does not name your installed Yarvel app.");
  // Records the installed app as it is now; validateBeforeReplacement measures later states
  // against it.
  originalApp_ = environment_.application(app_, manifest_.app_bundle_id, manifest_.app_team_id);
  const std::string mismatch = "The update request does not match the running Yarvel app. No files were changed.";
  if (originalApp_.build != q.current_build) throw InstallerFailure(mismatch);
  auto probe = environment_.process(q.parent_pid);
  // The start time must match besides the pid, since a pid alone could belong to a newer process.
  if (!probe || probe->uid != ::geteuid() || probe->startSeconds != q.parent_start_seconds ||
      probe->startMicroseconds != q.parent_start_microseconds || probe->executable != originalApp_.executable)
    throw InstallerFailure(mismatch);
  // The path can match while the process still runs an older image, so the hash of the running app
  // is compared with the installed one.
  if (environment_.runningSignature(q.parent_pid, manifest_.app_bundle_id, manifest_.app_team_id) !=
      originalApp_.cdhash)
    throw InstallerFailure("The running Yarvel app does not match the installed app. Restart Yarvel before updating.");
  parent_ = *probe;

  // The lock comes last, so a request refused above leaves no lock file. flock is held as long as
  // the object lives, and LOCK_NB makes a second updater fail at once instead of queueing.
  std::string lock = canonicalSession + "/handoff.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw InstallerFailure("The update request could not be claimed safely.");
  struct stat ls;
  // The destructor doesn't run when a constructor throws, so the descriptor is closed by hand on
  // this path and stored in claimFD_ only after success.
  if (::fstat(fd, &ls) != 0 || ls.st_uid != ::geteuid() || !S_ISREG(ls.st_mode) || (ls.st_mode & 0777) != 0600 ||
      ls.st_nlink != 1 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw InstallerFailure("Another updater is already handling this request. Use its installer window.");
  }
  claimFD_ = fd;
}

// Lets another updater claim the request. The lock file itself stays in the session folder.
UpdateHandoff::~UpdateHandoff() {
  if (claimFD_ >= 0) {
    ::flock(claimFD_, LOCK_UN);
    ::close(claimFD_);
  }
}

void UpdateHandoff::checkRequestUnchanged() {
  std::string folder = parentPath(requestURL_);
  checkOwnedPath(folder, root_, updatesDirectory_);
  struct stat st;
  // The folder must be the same inode and the file must hold the same bytes; editing the request
  // or swapping its folder stops the update.
  if (::lstat(folder.c_str(), &st) != 0 || st.st_dev != directoryDevice_ || st.st_ino != directoryInode_ ||
      readPrivateRequest(requestURL_) != requestData_)
    throw InstallerFailure("The update request changed. Start a new update from Yarvel.");
}

// Repeats the request and path checks, then reads the app's identity anew and compares it with
// originalApp_. Call it right before touching the app, since it only vouches for that moment.
void UpdateHandoff::validateBeforeReplacement() {
  checkRequestUnchanged();
  checkOwnedPath(app_, root_, std::nullopt);
  auto current = environment_.application(app_, manifest_.app_bundle_id, manifest_.app_team_id);
  bool sameExecutable = current.executable == originalApp_.executable ||
                        sameUpdateObject(current.executable, originalApp_.executable);
  if (current.build != originalApp_.build || current.cdhash != originalApp_.cdhash || !sameExecutable)
    throw InstallerFailure("The installed app changed during the update. It was left unchanged.");
}

void UpdateHandoff::checkCancellation() {
  std::string cancel = parentPath(requestURL_) + "/cancel.json";
  struct stat st;
  // Only ENOENT means that nobody cancelled. Any other error stops the update rather than being
  // read as consent.
  if (::lstat(cancel.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw InstallerFailure("The update cancellation request could not be checked.");
  }
  // The file must pass the same ownership, mode and size rules as the request.
  json doc = json::parse(readPrivateRequest(cancel));
  // Each type test stands before its comparison. The nonce ties the cancellation to this session,
  // and a file that doesn't fit in full stops the update with a failure, not as a cancellation.
  if (doc.is_object() && doc.contains("schema") && doc["schema"].is_number_integer() && doc["schema"] == 1 &&
      doc.contains("nonce") && doc["nonce"].is_string() && doc["nonce"] == request_.nonce &&
      doc.contains("state") && doc["state"].is_string() && doc["state"] == "cancelled")
    throw UpdateCancelled();
  throw InstallerFailure("The update cancellation request is invalid. No files were replaced.");
}

// Publishes the state by writing a temporary file and renaming it over status.json, so a reader
// sees either the old document or the new one, never half of one.
void UpdateHandoff::writeStatus(const std::string& state, const std::optional<std::string>& message,
                                const std::optional<std::string>& log) {
  checkRequestUnchanged();
  json status = {{"schema", 1},
                 {"nonce", request_.nonce},
                 {"state", state},
                 {"helper_pid", ::getpid()},
                 {"updated_at", environment_.now()},
                 {"target_build", request_.target_build},
                 {"target_release", request_.target_release}};
  if (message) status["message"] = *message;
  if (log) status["log_path"] = *log;
  std::string bytes;
  // In JSON a slash can occur only inside a string, where \/ means the same as /, so the text
  // /home/u becomes \/home\/u without changing the value.
  for (char c : status.dump(-1, ' ', false, json::error_handler_t::replace)) {
    if (c == '/') bytes += '\\';  // the serializer's escaped slash
    bytes += c;
  }
  // The temporary file lies in the same folder because rename can't cross file systems. O_EXCL
  // below refuses a name that already exists.
  std::string temp = parentPath(statusURL_) + "/.status-" + uuidText();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw InstallerFailure("The update acknowledgement could not be created.");
  // Closes and unlinks on every way out. After a successful rename the temporary name is gone and
  // the unlink has no effect.
  struct Cleanup {
    int fd;
    std::string path;
    ~Cleanup() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{fd, temp};
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) throw fileError(temp, errno);
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so after a crash status.json can't name a file whose
  // content was never stored.
  if (::fsync(fd) != 0) throw fileError(temp, errno);
  // The session folder is checked again right before the rename, since it could have been
  // exchanged while the file was written.
  checkRequestUnchanged();
  if (::rename(temp.c_str(), statusURL_.c_str()) != 0)
    throw InstallerFailure("The update acknowledgement could not be saved.");
}

// Can be called again after the timeout failure. Each call repeats the validation and starts a new
// deadline.
void UpdateHandoff::acknowledgeAndWait(double timeout) {
  validateBeforeReplacement();
  checkCancellation();
  // Done once per object. On a retry the app may rightly have quit since ready was written, and
  // this block would report that as a failure.
  if (!acknowledged_) {
    auto probe = environment_.process(parent_.pid);
    if (!probe || !(*probe == parent_))
      throw InstallerFailure("Yarvel closed or changed before the updater was ready. Start the update again.");
    if (environment_.runningSignature(parent_.pid, manifest_.app_bundle_id, manifest_.app_team_id) !=
        originalApp_.cdhash)
      throw InstallerFailure("Yarvel's running signature changed before the update was ready.");
    // Written only after the parent's identity and running signature have been confirmed; if the
    // write throws, acknowledged_ stays false and a retry goes through the checks again.
    writeStatus("ready");
    acknowledged_ = true;
  }
  double deadline = environment_.now() + timeout;
  auto probe = environment_.process(parent_.pid);
  for (;;) {
    // The parent has gone. A cancellation left before it quit still counts, and the app is
    // validated once more before installing is announced.
    if (!probe) {
      parentExited = true;
      checkCancellation();
      validateBeforeReplacement();
      writeStatus("installing");
      return;
    }
    checkCancellation();
    // The pid is alive but belongs to a different process. Treating it as the parent would mean
    // waiting for a stranger to quit.
    if (!(*probe == parent_))
      throw InstallerFailure("Yarvel's process identifier was reused. The update stopped without replacing the app.");
    // Tested before the sleep, so a timeout of 0 gives one look at the process and then this
    // message.
    if (!(environment_.now() < deadline))
      throw InstallerFailure("Yarvel is still open. Finish saving your work, quit Yarvel, then choose Retry here.");
    environment_.sleep(0.2);
    probe = environment_.process(parent_.pid);
  }
}

}  // namespace yarvel::installer
