/*
 * Installs a matching application and toolkit under one user folder, or only verifies the
 * download, and puts the folder back when a run fails or is killed. The path runs through execute:
 * take a lock, recover a leftover journal, check and unpack the archives into a private work
 * folder, decide what can be reused, then change the destination step by step. Rollback holds the
 * state found and the changes made; its JSON copy, the journal, is saved ahead of risky steps, so
 * the same undo code serves a failing run and the next run after a kill. The lock and the work
 * folder last as long as the engine object.
 */
#include "installer/installer_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "installer/errors.h"
#include "installer/file_ops.h"
#include "installer/tar_archive.h"

extern char** environ;

namespace yarvel::installer {
namespace {

using nlohmann::json;

// Where the platform's bundle keeps what the installer reads, in the bundle laid out as installed.
constexpr const char* kInfoFile = "Info.json";
// Present in both the application and the toolkit archive. Each copy must name the manifest's
// release_id, which stops halves of different releases from being installed together.
constexpr const char* kPairReleaseFile = "YarvelPairRelease.json";
constexpr const char* kExecutableFolder = "bin/";
constexpr const char* kMarkerName = ".yarvel-installation.json";
const char* const kTerminalClients[] = {"yarvel_control.py", "yarvel_mcp.py"};
const char* const kProfiles[] = {".zprofile", ".zshrc", ".bash_profile", ".bashrc"};

// A deliberate stop at a named point, so tests can prove that an interrupted run recovers.
void crashPoint(const char* name) {
  // SIGKILL cannot be caught, so no destructor and no rollback runs, and the disk is left just as
  // a real kill would leave it, journal included.
  const char* wanted = std::getenv("YARVEL_INSTALLER_TEST_ABORT_AT");
  if (wanted && std::strcmp(wanted, name) == 0) ::raise(SIGKILL);
}

// Makes program output fit for messages by replacing what is not UTF-8. Output kept by run is cut
// at a byte limit, so even well-formed text can end in the middle of a character.
std::string utf8Lossy(const std::string& bytes) {
  if (validUtf8(bytes)) return bytes;
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the expected length. Continuation bytes, 0xc0, 0xc1 and anything from
    // 0xf5 up cannot start a character and get 0, which sends them to the replacement branch.
    size_t length = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3
                                                              : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (length > 0 && i + length <= bytes.size() && validUtf8(bytes.substr(i, length))) {
      out.append(bytes, i, length);
      i += length;
    } else {
      // Writes U+FFFD and moves on by one byte only, so a valid character right after a bad byte
      // survives. The bytes 'a', 0xff, 'b' become 'a', U+FFFD, 'b'; a trailing 0xe2 0x82, cut from
      // a three-byte character, gives two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::vector<std::string> nonEmptyLines(const std::string& text) { return splitNonEmpty(text, '\n'); }

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives the name A and
    // the value "b=c". Entries without '=' are dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Keeps an absent file apart from an empty one. Rollback depends on the difference: it deletes a
// file that was absent before and writes back one that was empty.
std::optional<std::string> readIfPresent(const std::string& path) {
  if (!pathExists(path)) return std::nullopt;
  return readFile(path);
}

// The text form of an Info.json value: text unchanged, a number in decimal, missing as "".
std::string textForm(const json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return it->dump();
  return it->dump();
}

// Inode of the item itself, without following a symbolic link; 0 means that it could not be read.
// A rename keeps the inode, so rollback can recognise the new application after it has moved.
unsigned long long inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// Swaps two items in one step, so the application's place never stands empty. False when the
// file system cannot swap.
bool tryExchangeItems(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // These codes mean that the kernel or file system has no exchange operation, so the caller may
  // choose another way. Any other error is a real failure and is thrown.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  throw fileError(b, errno);
}

// For undoing a swap, where there is no second method to fall back on: lack of support becomes an
// error too.
void exchangeItems(const std::string& a, const std::string& b) {
  if (!tryExchangeItems(a, b)) throw fileError(b, ENOTSUP);
}

// Saved file contents may be any bytes, while JSON text must be UTF-8, hence base64. Null stands
// for a file that did not exist, and bytesFrom turns it back into nullopt.
json optionalBytes(const std::optional<std::string>& data) {
  return data ? json(base64Encode(*data)) : json(nullptr);
}
std::optional<std::string> bytesFrom(const json& value) {
  if (value.is_null()) return std::nullopt;
  return base64Decode(value.get<std::string>());
}
json optionalMode(const std::optional<unsigned>& mode) { return mode ? json(*mode) : json(nullptr); }
std::optional<unsigned> modeFrom(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<unsigned>();
}
json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
std::optional<std::string> textFrom(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

// What the run saved and what it changed so far; kept in memory and, while the run changes the
// destination, in the journal so that a run that was killed is put back by the next one.
struct InstallerEngine::Rollback {
  struct Profile {
    std::string path;
    std::optional<std::string> data;
    std::optional<unsigned> mode;
  };
  struct Command {
    std::unique_ptr<ManagedCommandFile> file;
    std::optional<ManagedCommandSnapshot> snapshot;
    // The bytes the run was about to write to the command file. Unset means that the write was
    // never announced, and a recovery then leaves that command alone.
    std::optional<std::string> intended;
  };
  Command yarvel, isaaclab;
  std::optional<std::string> previousReceipt;
  std::optional<unsigned> receiptMode;
  std::optional<std::string> previousMarker;
  std::optional<unsigned> markerMode;
  std::vector<Profile> profiles;
  // `staging` is the new application's temporary place beside the final one, and rollback deletes
  // what it finds there. `backup` is where the previous application ends up, and rollback moves it
  // back from there.
  std::optional<std::string> staging, backup;
  // Each flag is set once its move has finished, and tells rollback to remove the item that this
  // run placed. Reused items leave their flag false and so are never removed.
  bool appInstalled = false, toolkitCreated = false, toolFolderPlaced = false;
  // Set and journaled before the file is written, not after, so a kill during the write still
  // leads to a restore. Restoring a file that was not yet changed does no harm.
  bool markerMayRestore = false, receiptMayRestore = false;
  // Moves under way: a move whose source is gone happened.
  std::optional<std::string> sdkMoveFrom, toolMoveFrom;
  // Placing the new application swaps it with the installed one in one step; `displaced` is where
  // the previous application lies until it reaches its backup.
  bool placementPending = false;
  // Identifies the new application by inode, because after a kill the path alone does not tell
  // whether the old or the new one lies at the final place.
  unsigned long long stagingInode = 0;
  std::optional<std::string> displaced;
  // True for a record read back from disk. Such a record may lag behind what really happened, or
  // have been partly undone already, so rollback then tolerates missing items and looks at move
  // sources.
  bool fromJournal = false;
  std::string work;
  // This run's own toolkit and tool folders: a recovery by another release's installer must
  // not take its own for them.
  std::string sdk, toolFolder;

  static json commandJson(const Command& c) {
    json snap = nullptr;
    if (c.snapshot) snap = {{"data", base64Encode(c.snapshot->data)}, {"mode", c.snapshot->mode}};
    // The marker that identifies a managed command is not stored; fromJson passes the right one
    // for each command. The name and path are stored because commandFrom builds a new
    // ManagedCommandFile from them.
    return {{"path", c.file->url()}, {"name", c.file->name()}, {"snapshot", snap},
            {"intended", optionalText(c.intended)}};
  }
  static Command commandFrom(const json& j, const std::string& marker, const std::string& root) {
    Command c;
    c.file = std::make_unique<ManagedCommandFile>(j.at("path").get<std::string>(), marker,
                                                  j.at("name").get<std::string>(), root);
    if (!j.at("snapshot").is_null())
      c.snapshot = ManagedCommandSnapshot{base64Decode(j["snapshot"].at("data").get<std::string>()),
                                          j["snapshot"].at("mode").get<unsigned>()};
    c.intended = textFrom(j.at("intended"));
    return c;
  }

  // Writes the whole record, with unset values as null. Every key that fromJson reads with at()
  // must be written here, since a missing key throws there and turns the recovery into a failure
  // note.
  json toJson() const {
    json profileList = json::array();
    for (const auto& p : profiles)
      profileList.push_back({{"path", p.path}, {"data", optionalBytes(p.data)}, {"mode", optionalMode(p.mode)}});
    return {{"schema", 1},
            {"yarvel", commandJson(yarvel)},
            {"isaaclab", commandJson(isaaclab)},
            {"previous_receipt", optionalBytes(previousReceipt)},
            {"receipt_mode", optionalMode(receiptMode)},
            {"previous_marker", optionalBytes(previousMarker)},
            {"marker_mode", optionalMode(markerMode)},
            {"profiles", profileList},
            {"staging", optionalText(staging)},
            {"backup", optionalText(backup)},
            {"app_installed", appInstalled},
            {"toolkit_created", toolkitCreated},
            {"tool_folder_placed", toolFolderPlaced},
            {"marker_may_restore", markerMayRestore},
            {"receipt_may_restore", receiptMayRestore},
            {"sdk_move_from", optionalText(sdkMoveFrom)},
            {"tool_move_from", optionalText(toolMoveFrom)},
            {"placement_pending", placementPending},
            {"staging_inode", stagingInode},
            {"displaced", optionalText(displaced)},
            {"work", work},
            {"sdk", sdk},
            {"tool_folder", toolFolder}};
  }

  // Rebuilds a killed run's record. A missing key or a wrong type throws, and
  // recoverInterruptedRun reports that as a note instead of undoing on the basis of half a record.
  static Rollback fromJson(const json& j, const std::string& root) {
    Rollback r;
    r.yarvel = commandFrom(j.at("yarvel"), InstallerEngine::controlShimMarker, root);
    r.isaaclab = commandFrom(j.at("isaaclab"), InstallerEngine::shimMarker, root);
    r.previousReceipt = bytesFrom(j.at("previous_receipt"));
    r.receiptMode = modeFrom(j.at("receipt_mode"));
    r.previousMarker = bytesFrom(j.at("previous_marker"));
    r.markerMode = modeFrom(j.at("marker_mode"));
    for (const auto& p : j.at("profiles"))
      r.profiles.push_back({p.at("path").get<std::string>(), bytesFrom(p.at("data")), modeFrom(p.at("mode"))});
    r.staging = textFrom(j.at("staging"));
    r.backup = textFrom(j.at("backup"));
    r.appInstalled = j.at("app_installed").get<bool>();
    r.toolkitCreated = j.at("toolkit_created").get<bool>();
    r.toolFolderPlaced = j.at("tool_folder_placed").get<bool>();
    r.markerMayRestore = j.at("marker_may_restore").get<bool>();
    r.receiptMayRestore = j.at("receipt_may_restore").get<bool>();
    r.sdkMoveFrom = textFrom(j.at("sdk_move_from"));
    r.toolMoveFrom = textFrom(j.at("tool_move_from"));
    r.placementPending = j.at("placement_pending").get<bool>();
    r.stagingInode = j.at("staging_inode").get<unsigned long long>();
    r.displaced = textFrom(j.at("displaced"));
    r.work = j.at("work").get<std::string>();
    r.sdk = j.at("sdk").get<std::string>();
    r.toolFolder = j.at("tool_folder").get<std::string>();
    r.fromJournal = true;
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Set-up, log and release

InstallerEngine::InstallerEngine(const std::string& root, const std::string& resources, Phase phase)
    : phase_(std::move(phase)) {
  // Refuses an empty or relative path and anything that standardizes to "/", because all later
  // paths are made by appending to root_.
  if (root.empty() || root[0] != '/' || standardizePath(root) == "/")
    throw InstallerFailure("Choose a user folder as the installation destination.");
  root_ = standardizePath(root);
  // Never write into a folder that belongs to someone else.
  struct stat rootStatus;
  // The check applies only when the folder exists; a missing one passes and is made later by
  // createDirectories. stat follows links, so for a link the owner of its target counts.
  if (::stat(root_.c_str(), &rootStatus) == 0 &&
      (!S_ISDIR(rootStatus.st_mode) || rootStatus.st_uid != ::geteuid()))
    throw InstallerFailure("The installation destination " + root_ +
                           " is not a folder you own. It was left unchanged.");
  resources_ = standardizePath(resources);
  // The manifest is read and accepted before the first folder is created, so an unsupported
  // installer leaves nothing in the destination. Its release_id also goes into the toolkit path
  // below.
  manifest_ = InstallerManifest::fromJson(json::parse(readFile(resources_ + "/manifest.json")));
  if (!manifest_.accepted())
    throw InstallerFailure("This installer has an unsupported release manifest.");
  app_ = root_ + "/Applications/Yarvel.app";
  sdk_ = root_ + "/Yarvel/IsaacLab-Yarvel-" + manifest_.release_id;
  cli_ = root_ + "/.local/bin/isaaclab";
  controlCLI_ = root_ + "/.local/bin/yarvel";
  support_ = root_ + "/Library/Application Support/Yarvel";
  receipt_ = support_ + "/installation.json";
  cache_ = root_ + "/Library/Caches/Yarvel";
  // One identifier names both the work folder and the log, so two engines never share either, and
  // a log can be matched to its run.
  std::string id = uuidText();
  work_ = cache_ + "/Installer/" + id;
  logURL_ = root_ + "/Library/Logs/Yarvel/installer-" + id + ".log";
  createDirectories(parentPath(logURL_));
  createDirectories(work_);
  // Creates the log readable by its owner only. A failure here is not reported at once: the second
  // open then fails as well, and its errno is the one thrown.
  int created = ::open(logURL_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (created >= 0) ::close(created);
  log_ = ::open(logURL_.c_str(), O_WRONLY | O_CLOEXEC);
  if (log_ < 0) throw fileError(logURL_, errno);
}

InstallerEngine::~InstallerEngine() {
  if (log_ >= 0) ::close(log_);
  // execute keeps the lock after it returns; it is given up only here. The work folder goes last
  // and errors are ignored, since a destructor must not throw. The log file stays, as messages
  // refer to it.
  if (lockFD_ >= 0) {
    ::flock(lockFD_, LOCK_UN);
    ::close(lockFD_);
  }
  std::error_code ignored;
  std::filesystem::remove_all(work_, ignored);
}

void InstallerEngine::writeLog(const std::string& text) { writeAll(log_, text, logURL_); }

// Passes progress to the callback and the log. A log that cannot be written does not stop the run
// here, unlike in run, but an exception from the callback does reach the caller.
void InstallerEngine::announce(const std::string& text) {
  if (phase_) phase_(text);
  try {
    writeLog(text + "\n");
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------------------------------------
// The setup-step runner

void InstallerEngine::failStep(int status, const std::string& lastLines) {
  // Always throws. The text carries the exit code and the end of the output, and points to the log
  // for the rest.
  throw InstallerFailure("A setup step failed (" + std::to_string(status) + "). " + lastLines +
                         "\nDetails: " + logURL_);
}

// Runs a program and returns its standard output and error as one text. It throws if the program
// cannot start, ends with a code other than 0 or is killed. With an environment given, the child
// sees only that one; without it, the child inherits this process's own. A timeout, in seconds,
// ends in SIGTERM.
std::string InstallerEngine::run(const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::optional<Environment>& environment,
                                 const std::optional<std::string>& directory, double timeout) {
  std::string line = "$ " + shellQuote(executable);
  for (const auto& a : arguments) line += " " + shellQuote(a);
  writeLog(line + "\n");

  std::vector<std::string> envStrings;
  if (environment)
    for (const auto& [k, v] : *environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envStrings must be complete by now: growing it later could move the strings and leave these
  // pointers dangling.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // `out` carries the child's output; `failure` reports only a failed start. Both ends close on
  // exec, so a successful exec closes the child's end of `failure`, and the parent reads
  // end-of-file instead of an error number.
  int out[2], failure[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw fileError(executable, errno);
  if (::pipe2(failure, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw fileError(executable, errno);
  }
  // All arguments are prepared before the fork, because the process may have other threads, and
  // the child may then make only async-signal-safe calls until it calls exec.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int error = 0;
    if (directory && ::chdir(directory->c_str()) != 0) error = errno;
    if (!error) {
      if (environment)
        ::execve(executable.c_str(), argv.data(), envp.data());
      else
        ::execv(executable.c_str(), argv.data());
      error = errno;
    }
    // Reached only when chdir or exec failed. The error number goes to the parent, and _exit ends
    // the child without running the parent's exit handlers or flushing its buffers a second time.
    ssize_t ignored = ::write(failure[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(failure[1]);
  if (pid < 0) {
    int error = errno;
    ::close(out[0]);
    ::close(failure[0]);
    throw fileError(executable, error);
  }
  int startError = 0;
  // Waits until the child has either started the program, which gives 0 bytes, or sent its error
  // number. That keeps "could not start" apart from a program that itself exits with 127.
  ssize_t got = ::read(failure[0], &startError, sizeof startError);
  ::close(failure[0]);
  if (got == sizeof startError) {
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    throw fileError(executable, startError);
  }

  // Shared between run and the detached timer thread. The shared pointer keeps it alive when run
  // returns before the thread has woken.
  struct Timer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto timer = std::make_shared<Timer>();
  std::thread([timer, pid, timeout] {
    std::unique_lock lock(timer->mutex);
    // wait_for returns false only if the time is up and `done` is still false. The kill happens
    // with the mutex held, so run cannot mark the child finished and reap it in between.
    if (!timer->cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return timer->done; }))
      ::kill(pid, SIGTERM);
  }).detach();

  std::string kept;
  char buffer[65536];
  for (;;) {
    // Reads until every writer has closed the pipe, so processes started by the child that still
    // hold its output keep this loop going too.
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    try {
      // Each chunk is logged in full, beyond what `kept` holds. A log that cannot be written ends
      // the step, because the error message sends the user there.
      writeLog(std::string(buffer, static_cast<size_t>(n)));
    } catch (...) {
      ::close(out[0]);
      throw;
    }
    // Keeps the beginning of the output, up to kKeptOutput bytes, so a talkative step cannot use
    // unbounded memory. Reading goes on past the limit, or the child would block on a full pipe.
    if (kept.size() < kKeptOutput)
      kept.append(buffer, std::min(static_cast<size_t>(n), kKeptOutput - kept.size()));
  }
  ::close(out[0]);
  // WNOWAIT waits for the exit but leaves the child unreaped, so its process number cannot be
  // reused. Only after `done` is set does waitpid reap it; reaping first would let a late timer
  // signal an unrelated process.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  {
    std::lock_guard lock(timer->mutex);
    timer->done = true;
  }
  timer->cv.notify_all();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by a signal gives the signal's number, so one that the timer ended with
  // SIGTERM counts as code 15 and takes the failure path.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 1;
  std::string text = utf8Lossy(kept);
  if (code != 0) {
    auto lines = nonEmptyLines(text);
    // At most the last 12 non-empty lines of the kept text go into the message: with 15 lines,
    // `first` is 3 and indexes 3 to 14 are shown.
    size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
    std::string last;
    for (size_t i = first; i < lines.size(); ++i) last += (i > first ? "\n" : "") + lines[i];
    failStep(code, last);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Payload digests and archives

std::string InstallerEngine::digest(const std::string& path) const { return fileDigest(path); }

// Turns a manifest entry into a checked path under the resources folder. Name and digest format
// are tested before the file is opened, and the path is returned only if the file's digest
// matches.
std::string InstallerEngine::payload(const ArchiveSpec& spec) const {
  const std::string invalid = "The installer contains an invalid payload path.";
  if (!spec.file.empty() && spec.file[0] == '/') throw InstallerFailure(invalid);
  size_t start = 0;
  while (true) {
    size_t slash = spec.file.find('/', start);
    // Tests the path piece by piece: "a/b.tar" gives "a" and "b.tar". A doubled or trailing slash
    // gives an empty piece, which must pass validComponent like any other.
    std::string piece = spec.file.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!validComponent(piece)) throw InstallerFailure(invalid);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (spec.sha256.size() != 64) throw InstallerFailure(invalid);
  for (char c : spec.sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw InstallerFailure(invalid);
  std::string path = resources_ + "/" + spec.file;
  if (digest(path) != spec.sha256)
    throw InstallerFailure("A downloaded installer file is damaged. Download the installer again.");
  return path;
}

std::string InstallerEngine::archiveRoot(const ArchiveSpec& spec) {
  if (!spec.root || !validComponent(*spec.root))
    throw InstallerFailure("The installer archive root is invalid.");
  return *spec.root;
}

// Lists and checks the archive, unpacks it with tar and returns the path of its single root
// folder. execute passes only archives whose digest payload has already confirmed.
std::string InstallerEngine::untar(const std::string& archive, const ArchiveSpec& spec,
                                   const std::string& destination) {
  std::string root = archiveRoot(spec);
  std::vector<TarMember> members;
  try {
    members = listTarMembers(archive);
  } catch (const std::system_error&) {
    // Must stand before the general handler, since system_error is itself a std::exception. A read
    // error keeps its own message instead of being reported as a bad archive.
    throw;
  } catch (const std::exception&) {
    throw InstallerFailure("The installer archive did not extract correctly.");
  }
  // All members are checked before tar starts, so one refused member means that nothing of the
  // archive is unpacked.
  for (const auto& member : members)
    if (!safeTarMember(member, root))
      throw InstallerFailure("The installer contains an unsafe archive member.");
  createDirectories(destination);
  // Modes are part of the signature, so the user's umask must not change them.
  run("/usr/bin/tar", {"-xf", archive, "-C", destination, "--no-same-owner", "--preserve-permissions"});
  std::string extracted = destination + "/" + root;
  struct stat st;
  // lstat does not follow links, so an archive whose root is a symbolic link to a folder is
  // refused.
  if (::lstat(extracted.c_str(), &st) != 0) throw fileError(extracted, errno);
  if (!S_ISDIR(st.st_mode))
    throw InstallerFailure("The installer archive did not extract correctly.");
  return extracted;
}

// ---------------------------------------------------------------------------------------------
// Application checks

json InstallerEngine::metadata(const std::string& bundle) const {
  json info = json::parse(readFile(bundle + "/" + kInfoFile));
  if (!info.is_object()) throw InstallerFailure("Yarvel's application information is missing.");
  return info;
}

// System errors pass unchanged. A failed signature check is logged and then reported like a setup
// step that ended with status 1.
SigningInfo InstallerEngine::verifySignature(const std::string& bundle) {
  try {
    return verifyBundleSignature(bundle);
  } catch (const std::system_error&) {
    throw;
  } catch (const std::exception& error) {
    writeLog(std::string(error.what()) + "\n");
    failStep(1, error.what());
  }
  // Never reached, because failStep throws; it only gives the function a return value on this
  // path.
  return {};
}

// Accepts a bundle only if its identifier, version, build, signature, release and terminal clients
// all fit the manifest. execute uses it on the unpacked and staged copies, where a failure ends
// the run, and on an installed application, where it only means that the application is replaced.
void InstallerEngine::verifyApp(const std::string& bundle) {
  json info = metadata(bundle);
  const std::string mismatch = "The bundled app does not match this Isaac Lab release.";
  auto text = [&](const char* key) {
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) throw InstallerFailure(mismatch);
    return it->get<std::string>();
  };
  if (text("CFBundleIdentifier") != manifest_.app_bundle_id) throw InstallerFailure(mismatch);
  if (text("CFBundleShortVersionString") != manifest_.app_version) throw InstallerFailure(mismatch);
  // The build may be stored as text or as a number, so both are compared as text: 42 and "42"
  // match.
  if (textForm(info, "CFBundleVersion") != manifest_.app_build) throw InstallerFailure(mismatch);
  SigningInfo signing = verifySignature(bundle);
  // The team alone would accept any build signed by it; the cdhash narrows this to the one build
  // named in the manifest.
  if (signing.team_id != manifest_.app_team_id || signing.cdhash != manifest_.app_cdhash)
    throw InstallerFailure("The bundled app has an unexpected signing identity.");
  json pair = json::parse(readFile(bundle + "/" + kPairReleaseFile));
  if (!pair.is_object() || !pair.contains("release_id") || !pair["release_id"].is_string() ||
      pair["release_id"].get<std::string>() != manifest_.release_id)
    throw InstallerFailure("The app and Isaac Lab versions do not match.");
  for (const char* client : kTerminalClients) {
    std::string path = bundle + "/" + client;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw fileError(path, errno);
    if (!S_ISREG(st.st_mode))
      throw InstallerFailure(
          "The app is missing its bundled terminal client. Download the current installer again.");
  }
}

// Compares the executable of each running process with the application's bin folder. Processes
// whose link cannot be read, or that have just ended, are skipped.
void InstallerEngine::ensureAppIsNotRunningForReplacement() const {
  // The trailing slash of the folder name matters: without it, a sibling folder whose name merely
  // starts with "bin" would match as well.
  std::string prefix = app_ + "/" + kExecutableFolder;
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  bool running = false;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char target[PATH_MAX + 1];
    ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), target, PATH_MAX);
    if (n <= 0) continue;
    // readlink adds no terminating zero, so the string is built from the returned length.
    if (std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) running = true;
  }
  ::closedir(proc);
  if (running)
    throw InstallerFailure(
        "Quit Orvane, then choose Retry to finish installation. Your current app and projects "
        "were left unchanged.");
}

// ---------------------------------------------------------------------------------------------
// Toolkit marker

bool InstallerEngine::ownedSDK() const {
  // There are three outcomes: false if nothing is at the path, true if the marker names this
  // release and this archive digest, and otherwise an exception. The marker's status is not
  // compared, so a folder still marked "preparing" is also taken as owned.
  if (!pathExists(sdk_)) return false;
  const std::string refusal = "A project already exists at " + sdk_ +
                              ". It was left unchanged. Move that folder to a safe location "
                              "before installing this release.";
  try {
    json marker = json::parse(readFile(sdk_ + "/" + kMarkerName));
    if (marker.is_object() && marker.contains("release_id") && marker["release_id"].is_string() &&
        marker["release_id"].get<std::string>() == manifest_.release_id &&
        marker.contains("sdk_archive_sha256") && marker["sdk_archive_sha256"].is_string() &&
        marker["sdk_archive_sha256"].get<std::string>() == manifest_.sdk_archive.sha256)
      return true;
  } catch (const std::exception&) {
  }
  // Also reached when the marker is missing or cannot be parsed. Such a folder may be the user's
  // own work, so it is neither reused nor overwritten.
  throw InstallerFailure(refusal);
}

// Writes the file that ownedSDK later reads, so the release and digest keys must agree in both.
// The toolkit folder must already exist.
void InstallerEngine::writeMarker(const std::string& status) {
  json marker = {{"schema", 1},
                 {"release_id", manifest_.release_id},
                 {"sdk_archive_sha256", manifest_.sdk_archive.sha256},
                 {"app_bundle_id", manifest_.app_bundle_id},
                 {"status", status}};
  if (!isDirectory(sdk_)) throw fileError(sdk_, ENOENT);
  writeFileAtomic(sdk_ + "/" + kMarkerName, marker.dump(2), 0644);
}

// ---------------------------------------------------------------------------------------------
// Shell profile PATH block

std::optional<std::string> InstallerEngine::updateProfile(const std::string& path) {
  // Puts the PATH block into one shell profile and returns the former content. execute saves that
  // content itself before the call, because the journal must hold it before the file changes.
  std::optional<std::string> previous = readIfPresent(path);
  std::optional<unsigned> mode = permissionsOf(path);
  std::string text;
  if (previous) {
    if (!validUtf8(*previous))
      throw InstallerFailure("The shell configuration at " + path + " is not UTF-8. It was left unchanged.");
    text = *previous;
  }
  // The folder is quoted literally, while $PATH stays in double quotes, so the shell expands it
  // each time the profile is read.
  std::string block = std::string(profileStart) + "\nexport PATH=" + shellQuote(root_ + "/.local/bin") +
                      ":\"$PATH\"\n" + profileEnd;
  size_t start = text.find(profileStart);
  if (start == std::string::npos) {
    // Keeps the block off the user's last line: "alias x=1" without a final newline becomes that
    // line, a blank line and the block. An existing block is instead replaced where it stands, so
    // repeated runs do not pile up copies.
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += "\n" + block + "\n";
  } else {
    // The search begins behind the start marker. With no end marker it is unknown how far the
    // block reaches, so replacing could delete the user's own lines.
    size_t end = text.find(profileEnd, start + std::strlen(profileStart));
    if (end == std::string::npos)
      throw InstallerFailure("An incomplete Yarvel shell configuration was found in " + path +
                             ". It was left unchanged.");
    text.replace(start, end + std::strlen(profileEnd) - start, block);
  }
  writeFileAtomic(path, text, 0600);
  // Gives the file back its former mode after the private write; a newly created profile stays at
  // 0600.
  setPermissions(path, mode.value_or(0600));
  return previous;
}

// ---------------------------------------------------------------------------------------------
// Setup tool

Environment InstallerEngine::toolkitEnvironment(const Environment& base) const {
  // Copies the base environment without the Conda and Python settings that could steer the tool to
  // another interpreter or project. The match on "CONDA_" is by prefix, the others by full name.
  Environment env;
  for (const auto& [k, v] : base) {
    if (k.rfind("CONDA_", 0) == 0 || k == "PYTHONPATH" || k == "PYTHONHOME" || k == "VIRTUAL_ENV" ||
        k == "UV_PROJECT")
      continue;
    env[k] = v;
  }
  env["UV_PROJECT_ENVIRONMENT"] = sdk_ + "/.venv";
  // A cache or Python folder chosen by the user is kept. execute writes these same two values into
  // the isaaclab command, so the command later uses the folders the installation used.
  if (!env.count("UV_CACHE_DIR")) env["UV_CACHE_DIR"] = cache_ + "/uv";
  if (!env.count("UV_PYTHON_INSTALL_DIR")) env["UV_PYTHON_INSTALL_DIR"] = support_ + "/python";
  // Points to the unpacked copy in the work folder, because the application is not yet at its
  // final place when the toolkit steps run.
  env["YARVEL_APP_PATH"] = work_ + "/App/Yarvel.app";
  return env;
}

// The first 16 digits of the archive's digest name the folder, so another tool archive gets a
// folder of its own. payload has already checked that the digest has 64 characters.
std::string InstallerEngine::toolFolder() const {
  return support_ + "/tools/uv-" + manifest_.uv_archive.sha256.substr(0, 16);
}

// ---------------------------------------------------------------------------------------------
// Rollback and recovery

void InstallerEngine::saveJournal(const Rollback& record) {
  // Saves the whole record, not a difference. It holds copies of the user's profiles, so only the
  // owner may read it.
  writeFileAtomic(journalPath(), record.toJson().dump(), 0600);
}

// Undoes what the record describes and returns one note for each step that failed; an empty list
// means that everything was put back. It serves both this run's record and one loaded from the
// journal.
std::vector<std::string> InstallerEngine::rollback(Rollback& r) {
  std::vector<std::string> notes;
  auto step = [&](const std::string& label, const std::function<void()>& undo) {
    try {
      // Each step catches its own error, so one file that cannot be restored does not keep the
      // others from being put back.
      undo();
    } catch (const std::exception& error) {
      notes.push_back(label + ": " + error.what());
    }
  };
  auto putBack = [](const std::string& path, const std::string& data, const std::optional<unsigned>& mode) {
    writeFileAtomic(path, data, 0600);
    if (mode) setPermissions(path, *mode);
  };
  // Goes backwards because two profile names may resolve to the same file. The second entry then
  // already contains the block, and the first, restored last, brings back the original text.
  for (auto it = r.profiles.rbegin(); it != r.profiles.rend(); ++it) {
    step(it->path, [&] {
      if (it->data)
        putBack(it->path, *it->data, it->mode);
      else if (itemExists(it->path))
        removeItem(it->path);
    });
  }
  for (auto* command : {&r.yarvel, &r.isaaclab}) {
    if (!command->file) continue;
    step(command->file->url(), [&] {
      if (r.fromJournal) {
        // A record from the journal passes the announced bytes along, as its file object was newly
        // built and took no part in the write. The running installer's own object needs only the
        // snapshot.
        if (command->intended) command->file->recover(command->snapshot, *command->intended);
      } else {
        command->file->restore(command->snapshot);
      }
    });
  }
  // An equal inode proves that the new application is already at the final place. If something
  // still lies at `staging`, the two were swapped, and swapping back returns the old one;
  // otherwise the new one was simply moved there and is removed.
  if (r.placementPending && r.staging && inodeOf(app_) == r.stagingInode) {
    // The new application reached its place but the run stopped before it said so.
    step(app_, [&] {
      if (itemExists(*r.staging))
        exchangeItems(app_, *r.staging);
      else
        removeItem(app_);
    });
  }
  if (r.appInstalled)
    step(app_, [&] {
      // In the running process a missing application is worth a note. During recovery it may mean
      // that an earlier undo got this far before it was stopped.
      if (!r.fromJournal || itemExists(app_)) removeItem(app_);
    });
  // Runs after the new application is gone from its place, as the previous one needs that path.
  // Usually just one of `displaced` and `backup` still exists; the existence checks find out
  // which.
  if (r.displaced && itemExists(*r.displaced))
    step("Restoring the previous app from " + *r.displaced, [&] { moveItem(*r.displaced, app_); });
  if (r.backup && itemExists(*r.backup))
    step("Restoring the previous app from " + *r.backup, [&] { moveItem(*r.backup, app_); });
  if (r.staging && itemExists(*r.staging)) step(*r.staging, [&] { removeItem(*r.staging); });
  // The journal says the move was about to start, and a missing source shows that it took place.
  // In the running process the flag already tells this.
  bool toolMoved = r.fromJournal && r.toolMoveFrom && !itemExists(*r.toolMoveFrom);
  if (r.toolFolderPlaced || toolMoved)
    step(r.toolFolder, [&] {
      if (!r.fromJournal || itemExists(r.toolFolder)) removeItem(r.toolFolder);
    });
  bool sdkMoved = r.fromJournal && r.sdkMoveFrom && !itemExists(*r.sdkMoveFrom);
  if (r.toolkitCreated || sdkMoved)
    step(r.sdk, [&] {
      if (!r.fromJournal || itemExists(r.sdk)) removeItem(r.sdk);
    });
  std::string marker = r.sdk + "/" + kMarkerName;
  // previousMarker is set only for a reused toolkit. A toolkit created by this run was removed
  // above, together with its marker.
  if (r.markerMayRestore && r.previousMarker)
    step(marker, [&] { putBack(marker, *r.previousMarker, r.markerMode); });
  if (r.receiptMayRestore)
    step(receipt_, [&] {
      if (r.previousReceipt)
        putBack(receipt_, *r.previousReceipt, r.receiptMode);
      else if (itemExists(receipt_))
        removeItem(receipt_);
    });
  // Clears the work folder of the killed run, whose destructor never ran. It must come last,
  // because the checks on move sources above look inside that folder.
  if (r.fromJournal && !r.work.empty() && r.work != work_) {
    std::error_code ignored;
    std::filesystem::remove_all(r.work, ignored);
  }
  return notes;
}

InstallerFailure InstallerEngine::recoveryFailure(const std::string& error,
                                                  const std::vector<std::string>& notes) const {
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "\n" : "") + notes[i];
  return InstallerFailure(error + "\nSome files need recovery:\n" + joined + "\nDetails: " + logURL_);
}

// Must run under the lock: otherwise the journal could belong to an installer that is still
// working, and its changes would be undone underneath it. Any note ends this run, even though the
// journal is gone, so a new attempt starts without it.
void InstallerEngine::recoverInterruptedRun() {
  if (!itemExists(journalPath())) return;
  announce("Recovering an interrupted installation…");
  std::vector<std::string> notes;
  try {
    Rollback record = Rollback::fromJson(json::parse(readFile(journalPath())), root_);
    notes = rollback(record);
  } catch (const std::exception& error) {
    notes.push_back(journalPath() + ": " + error.what());
  }
  // Reported once: a journal that cannot be put back would otherwise stop every later run.
  removeItem(journalPath());
  if (notes.empty()) return;
  throw recoveryFailure("An earlier installation was interrupted.", notes);
}

// ---------------------------------------------------------------------------------------------
// The installation run

InstallResult InstallerEngine::execute(bool verifyOnly,
                                       const std::function<void()>& beforeAppReplacement,
                                       const std::function<void(const InstallResult&)>& finish) {
  // Checks.
  createDirectories(support_);
  std::string lockPath = support_ + "/installer.lock";
  // A lock on the file, not the file's existence, marks a running installer, so a leftover file
  // after a kill blocks nobody. Close-on-exec keeps child processes from holding the lock. It
  // belongs to this open file, so a second execute on the same engine would be refused by its own
  // lock.
  lockFD_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFD_ < 0 || ::flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
    if (lockFD_ >= 0) {
      ::close(lockFD_);
      lockFD_ = -1;
    }
    throw InstallerFailure("Another Orvane installation is already running.");
  }
  recoverInterruptedRun();
  announce("Checking the installer download…");
  std::string appArchive = payload(manifest_.app_archive);
  std::string sdkArchive = payload(manifest_.sdk_archive);
  std::string uvArchive = payload(manifest_.uv_archive);
  std::string unpackedApp = untar(appArchive, manifest_.app_archive, work_ + "/App");
  verifyApp(unpackedApp);

  // Setup-tool check.
  std::string toolRoot = untar(uvArchive, manifest_.uv_archive, work_ + "/Tools");
  std::string toolName = manifest_.uv_archive.executable.value_or("uv");
  if (!validComponent(toolName)) throw InstallerFailure("The installer tool name is invalid.");
  std::string workTool = toolRoot + "/" + toolName;
  if (!itemExists(workTool)) throw InstallerFailure("The bundled setup tool is missing.");
  // Taken from the freshly unpacked tool and compared later with the one in the permanent folder,
  // which may stem from an earlier run.
  std::string toolDigest = digest(workTool);
  if (!isExecutableFile(workTool)) throw InstallerFailure("The bundled setup tool is missing.");
  SigningInfo toolSigning = verifySignature(toolRoot);
  // The manifest may leave out the team or the identifier; each is compared only when it is given.
  if (manifest_.uv_archive.team_id && toolSigning.team_id != *manifest_.uv_archive.team_id)
    throw InstallerFailure("The setup tool has an unexpected signing identity.");
  if (manifest_.uv_archive.identifier && toolSigning.identifier != *manifest_.uv_archive.identifier)
    throw InstallerFailure("The setup tool has an unexpected identifier.");

  InstallResult result{verifyOnly ? "verified" : "installed", manifest_.release_id, app_, sdk_, cli_,
                       controlCLI_, receipt_, logURL_, false, false};
  // Verification ends before any application, toolkit, command or profile is changed. An
  // interrupted earlier run has been recovered by then, however.
  if (verifyOnly) {
    announce("Installer verification passed.");
    return result;
  }

  // Decisions.
  Rollback record;
  record.work = work_;
  record.sdk = sdk_;
  record.toolFolder = toolFolder();
  record.isaaclab.file = std::make_unique<ManagedCommandFile>(cli_, shimMarker, "isaaclab", root_);
  record.yarvel.file = std::make_unique<ManagedCommandFile>(controlCLI_, controlShimMarker, "yarvel", root_);
  record.isaaclab.snapshot = record.isaaclab.file->snapshot();
  record.yarvel.snapshot = record.yarvel.file->snapshot();
  bool sdkReused = ownedSDK();
  bool appReused = false;
  if (itemExists(app_)) {
    json info = metadata(app_);
    if (!info.contains("CFBundleIdentifier") || !info["CFBundleIdentifier"].is_string() ||
        info["CFBundleIdentifier"].get<std::string>() != manifest_.app_bundle_id)
      throw InstallerFailure("An unrelated application already exists at " + app_ + ". It was left unchanged.");
    std::string installed = textForm(info, "CFBundleVersion");
    auto installedNumber = decimalInteger(installed);
    auto manifestNumber = decimalInteger(manifest_.app_build);
    // With builds 120 installed and 118 in the manifest the run stops; 118 over 118 may be reused;
    // 120 over 118 replaces. If either build is not a decimal number, this test is skipped.
    if (installedNumber && manifestNumber && *manifestNumber < *installedNumber)
      throw InstallerFailure("A newer Orvane app is already installed. It was left unchanged.");
    if (installed == manifest_.app_build) {
      try {
        // An equal build number is not enough for reuse. If the full check fails, the exception is
        // swallowed and the application is replaced like an older one.
        verifyApp(app_);
        appReused = true;  // no quarantine attribute exists on this platform
      } catch (const std::exception&) {
      }
    }
  }
  // An early check, so the user is told before the long dependency step. It is repeated right
  // before the replacement, as the application may be started in the meantime.
  if (!appReused) ensureAppIsNotRunningForReplacement();
  result.app_reused = appReused;
  result.sdk_reused = sdkReused;
  if (itemExists(receipt_)) {
    record.previousReceipt = readFile(receipt_);
    record.receiptMode = permissionsOf(receipt_);
  }
  std::string markerPath = sdk_ + "/" + kMarkerName;
  if (sdkReused) record.previousMarker = readIfPresent(markerPath);
  record.markerMode = permissionsOf(markerPath);
  std::string tools = toolFolder();
  std::string installedTool = tools + "/" + toolName;

  auto journal = [&] { saveJournal(record); };
  // A move the journal announces first: a recovery sees from its source whether it happened.
  auto journaledMove = [&](const std::string& from, const std::string& to, std::optional<std::string>& pending,
                           bool& done) {
    createDirectories(parentPath(to));
    pending = from;
    journal();
    moveItem(from, to);
    // Set before the journal is written again: if that write fails, the record in memory already
    // knows that the moved folder must be removed.
    done = true;
    pending.reset();
    journal();
  };
  // Records the bytes in the journal before returning, so a later recovery knows what the command
  // file was meant to contain. The yarvel command below does the same.
  record.isaaclab.file->beforeWrite = [&](const std::string& bytes) {
    record.isaaclab.intended = bytes;
    journal();
  };
  record.yarvel.file->beforeWrite = [&](const std::string& bytes) {
    record.yarvel.intended = bytes;
    journal();
  };

  try {
    // The first journal precedes the first change, so from here on a killed run can be recovered.
    journal();
    // Toolkit.
    if (!sdkReused) {
      announce("Preparing editable Isaac Lab projects…");
      std::string unpacked = untar(sdkArchive, manifest_.sdk_archive, work_ + "/SDK");
      json pair = json::parse(readFile(unpacked + "/" + kPairReleaseFile));
      if (!pair.is_object() || !pair.contains("release_id") || !pair["release_id"].is_string() ||
          pair["release_id"].get<std::string>() != manifest_.release_id)
        throw InstallerFailure("The Isaac Lab archive belongs to another release.");
      journaledMove(unpacked, sdk_, record.sdkMoveFrom, record.toolkitCreated);
      crashPoint("toolkit-moved");
      // Marks the folder at once, so that ownedSDK can recognise it; the status changes to
      // "installed" only near the end.
      writeMarker("preparing");
    }
    announce("Installing Python and Isaac Lab dependencies…");
    Environment env = toolkitEnvironment(processEnvironment());
    // Runs for a reused toolkit as well, so its environment is brought in line with the lock file
    // each time.
    run(workTool, {"sync", "--locked", "--python", manifest_.python, "--managed-python", "--project", sdk_},
        env, sdk_);
    announce("Checking the Apple GPU and robotics runtime…");
    run(workTool,
        {"run", "--locked", "--project", sdk_, "python", "-c",
         "import isaaclab, torch; assert torch.backends.mps.is_available(), 'Apple GPU training is "
         "unavailable'; print('Orvane and Isaac Lab runtime ready')"},
        env, sdk_);
    // Moves the tool folder away from the work folder, so workTool is no longer valid afterwards;
    // both runs that use it must come first. An existing folder stays, and the digest check below
    // covers it too.
    if (!itemExists(tools)) journaledMove(toolRoot, tools, record.toolMoveFrom, record.toolFolderPlaced);
    if (digest(installedTool) != toolDigest) throw InstallerFailure("The installed setup tool is damaged.");

    // Application.
    if (!appReused) {
      announce("Installing Orvane…");
      createDirectories(parentPath(app_));
      // Beside the final place, because a rename or swap works only within one file system. The
      // path is journaled before the copy starts, so a half-finished copy is found and removed.
      record.staging = parentPath(app_) + "/.Yarvel-install-" + uuidText() + ".app";
      journal();
      copyTree(unpackedApp, *record.staging);
      verifyApp(*record.staging);
      verifyApp(*record.staging);
      ensureAppIsNotRunningForReplacement();
      // Called after the last running check and before the installed application is touched. An
      // exception from it cancels the run through the normal rollback.
      if (beforeAppReplacement) beforeAppReplacement();
      record.stagingInode = inodeOf(*record.staging);
      record.placementPending = true;
      bool replacing = itemExists(app_);
      if (replacing) record.backup = root_ + "/YarvelBackups/Installer-" + uuidText() + ".noindex/Yarvel.app";
      journal();
      if (replacing && tryExchangeItems(*record.staging, app_)) {
        crashPoint("app-swapped");
        // After the swap the staging path holds the previous application, so it passes to
        // `displaced`. Were it left in `staging`, rollback could treat the user's old application
        // as something to delete.
        record.displaced = record.staging;
      } else if (replacing) {
        record.displaced = parentPath(app_) + "/.Yarvel-previous-" + uuidText() + ".app";
        journal();
        // Without a swap two renames are needed, and the final place is empty between them.
        // `displaced` was journaled first, so a recovery can find the old application and move it
        // back.
        moveItem(app_, *record.displaced);
        moveItem(*record.staging, app_);
      } else {
        moveItem(*record.staging, app_);
      }
      record.staging.reset();
      record.placementPending = false;
      record.appInstalled = true;
      journal();
      if (replacing) {
        createDirectories(parentPath(*record.backup));
        // The previous application stays in this backup after a successful run. If the process
        // dies right after the move, `displaced` names an empty place and recovery finds the
        // application at `backup`.
        moveItem(*record.displaced, *record.backup);
        record.displaced.reset();
        journal();
        crashPoint("app-backed-up");
      }
    }

    // Commands and profiles.
    announce("Setting up the isaaclab and yarvel commands…");
    crashPoint("app-placed");
    record.isaaclab.file->install(
        isaaclabScript(app_, sdk_ + "/.venv", env["UV_PYTHON_INSTALL_DIR"], env["UV_CACHE_DIR"],
                       installedTool, sdk_),
        record.isaaclab.snapshot);
    std::string python = sdk_ + "/.venv/bin/python";
    if (!isExecutableFile(python)) throw InstallerFailure("The installed Python interpreter is missing.");
    record.yarvel.file->install(yarvelControlShim(python, app_), record.yarvel.snapshot);
    crashPoint("commands");
    // Starts the new command once before the profiles are changed; if it fails, the whole
    // installation is undone.
    run(controlCLI_, {"--help"}, env, support_);
    for (const char* name : kProfiles) {
      // Follows links, so a profile kept elsewhere is edited at its target and the link itself is
      // not replaced. With the root /home/u, a target in /home/u/dotfiles passes, while one in
      // /home/u2 does not, thanks to the slash in the comparison.
      std::string resolved = resolveSymlinks(root_ + "/" + name);
      if (resolved.rfind(root_ + "/", 0) != 0)
        throw InstallerFailure("A shell profile points outside the installation destination. It was left unchanged.");
      // The old content and mode are recorded and journaled before the edit; an entry added
      // afterwards could lose the original.
      record.profiles.push_back({resolved, readIfPresent(resolved), permissionsOf(resolved)});
      journal();
      updateProfile(resolved);
      crashPoint("profile");
    }
    record.markerMayRestore = true;
    journal();
    writeMarker("installed");
    crashPoint("marker");

    // Receipt and end.
    record.receiptMayRestore = true;
    journal();
    writeFileAtomic(receipt_, result.encoded(), 0644);
    crashPoint("receipt");
    // Still inside the try block, so an exception from the callback undoes the whole installation.
    if (finish) finish(result);
  } catch (const std::exception& error) {
    std::string message = error.what();
    auto notes = rollback(record);
    try {
      removeIfExists(journalPath());
    } catch (const std::exception&) {
    }
    // With everything put back, the original exception goes on with its type unchanged. Otherwise
    // a new one carries its message and the list of what could not be restored.
    if (notes.empty()) throw;
    throw recoveryFailure(message, notes);
  }
  // This completes the installation. As long as the journal exists, the next run takes this one
  // for interrupted and undoes it.
  removeItem(journalPath());
  announce("Orvane and Isaac Lab are installed.");
  return result;
}

}  // namespace yarvel::installer
