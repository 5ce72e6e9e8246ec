/*
 * Installs small shell commands without overwriting files that Yarvel did not write, and can undo
 * the installation. A caller takes a snapshot(), passes it to install(), and may later call
 * restore() with the same snapshot; recover() does this when the object no longer remembers what
 * it wrote. Ownership is recognised by a marker on the script's second line. The two functions at
 * the end generate the scripts.
 */
#include "installer/managed_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "installer/errors.h"
#include "installer/file_ops.h"

namespace yarvel::installer {
namespace {

// Both scripts start with this line, so an active virtual or conda environment in the caller's
// shell does not influence the Python they run.
constexpr const char* kUnsetLine =
    "unset PYTHONPATH PYTHONHOME VIRTUAL_ENV CONDA_PREFIX CONDA_DEFAULT_ENV CONDA_PYTHON_EXE "
    "CONDA_SHLVL CONDA_PROMPT_MODIFIER\n";

}  // namespace

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

ManagedCommandFile::ManagedCommandFile(std::string url, std::string marker, std::string name,
                                       std::string allowedRoot)
    : url_(std::move(url)), marker_(std::move(marker)), name_(std::move(name)),
      allowedRoot_(std::move(allowedRoot)) {}

std::optional<ManagedCommandSnapshot> ManagedCommandFile::snapshot() const {
  std::string folder = resolveSymlinks(parentPath(url_));
  std::string root = resolveSymlinks(allowedRoot_);
  // The slash makes this a comparison of whole path components: with root /a/b, the folder /a/bc
  // is rejected. The root itself is rejected as well.
  if (folder.rfind(root + "/", 0) != 0)
    throw InstallerFailure("The command directory at " + parentPath(url_) +
                           " points outside the installation destination. It was left unchanged.");
  struct stat st;
  // lstat() does not follow links, so a symbolic link is not a regular file and ends in the
  // refusal below. Only a missing file counts as free to use.
  if (::lstat(url_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw InstallerFailure("The " + name_ + " command at " + url_ +
                           " could not be checked. It was left unchanged.");
  }
  if (S_ISREG(st.st_mode)) {
    try {
      std::string data = readFile(url_);
      std::string head = "#!/bin/sh\n" + marker_ + "\n";
      if (validUtf8(data) && data.rfind(head, 0) == 0)
        return ManagedCommandSnapshot{data, static_cast<unsigned>(st.st_mode & 07777)};
    } catch (const std::system_error&) {
    }
  }
  throw InstallerFailure("Another " + name_ + " command already exists at " + url_ +
                         ". It was left unchanged. Rename that command before installing Yarvel's " +
                         name_ + " command.");
}

void ManagedCommandFile::install(const std::string& text,
                                 const std::optional<ManagedCommandSnapshot>& replacing) {
  auto current = snapshot();
  // Catches an edit, removal or new file since the caller's snapshot, because contents and mode
  // must both match.
  if (current != replacing)
    throw InstallerFailure("The " + name_ +
                           " command changed during setup. It was left unchanged. Retry "
                           "installation when that command is no longer being edited.");
  createDirectories(parentPath(url_));
  if (beforeWrite) beforeWrite(text);
  // The file becomes executable only after its full text is in place. installedData_ is set
  // between the two steps, so restore() can still undo the write if changing the mode fails.
  writeFileAtomic(url_, text, 0600);
  installedData_ = text;
  setPermissions(url_, 0755);
}

void ManagedCommandFile::restore(const std::optional<ManagedCommandSnapshot>& previous) {
  // Without a recorded install() there is nothing to undo, and a second call after a successful
  // rollback also stops here.
  if (!installedData_) return;
  std::string data = readFile(url_);
  if (data != *installedData_)
    throw InstallerFailure("The " + name_ +
                           " command changed after setup and was left unchanged during rollback.");
  if (previous) {
    writeFileAtomic(url_, previous->data, 0600);
    setPermissions(url_, previous->mode);
  } else {
    removeItem(url_);
  }
  installedData_.reset();
}

void ManagedCommandFile::recover(const std::optional<ManagedCommandSnapshot>& previous,
                                 const std::string& intended) {
  std::optional<std::string> data;
  if (itemExists(url_)) data = readFile(url_);
  // The file already matches the earlier state: either the same text as before, or still absent
  // where there was none.
  bool untouched = previous ? (data && *data == previous->data) : !data;
  if (untouched) return;
  // Adopting the intended text lets restore() apply its usual check, so a file holding anything
  // else is refused and not overwritten.
  installedData_ = intended;
  restore(previous);
}

std::string isaaclabScript(const std::string& app, const std::string& venv,
                           const std::string& pythonDir, const std::string& cacheDir,
                           const std::string& uv, const std::string& toolkit) {
  // The second line has to equal the marker given to ManagedCommandFile, or the next snapshot()
  // treats the script as someone else's. A YARVEL_APP_PATH that is already set wins over the
  // built-in path.
  return "#!/bin/sh\n"
         "# Yarvel managed isaaclab command v1\n" +
         std::string(kUnsetLine) +
         "if [ -z \"${YARVEL_APP_PATH:-}\" ]; then\n"
         "  YARVEL_APP_PATH=" + shellQuote(app) + "\n"
         "  export YARVEL_APP_PATH\n"
         "fi\n"
         "export UV_PROJECT_ENVIRONMENT=" + shellQuote(venv) + "\n"
         "export UV_PYTHON_INSTALL_DIR=" + shellQuote(pythonDir) + "\n"
         "export UV_CACHE_DIR=" + shellQuote(cacheDir) + "\n"
         "exec " + shellQuote(uv) + " run --locked --project " + shellQuote(toolkit) +
         " isaaclab \"$@\"\n";
}

std::string yarvelControlShim(const std::string& python, const std::string& app) {
  std::string sibling = parentPath(app) + "/Yarvel.app";
  // A preset YARVEL_APP_PATH skips the search; otherwise the first candidate with either entry
  // point is used. The bundled executable is preferred over the Python script, and exit code 127
  // is the shell's own code for a command not found.
  return "#!/bin/sh\n"
         "# Yarvel managed yarvel command v1\n" +
         std::string(kUnsetLine) +
         "yarvel_app=\"${YARVEL_APP_PATH:-}\"\n"
         "if [ -z \"$yarvel_app\" ]; then\n"
         "  for candidate in " + shellQuote(app) + " " + shellQuote(sibling) +
         " \"$HOME/Applications/Yarvel.app\" \"/Applications/Yarvel.app\"; do\n"
         "    if [ -x \"$candidate/bin/yarvel\" ] || [ -f \"$candidate/yarvel_control.py\" ]; then\n"
         "      yarvel_app=\"$candidate\"\n"
         "      break\n"
         "    fi\n"
         "  done\n"
         "fi\n"
         "if [ -x \"$yarvel_app/bin/yarvel\" ]; then\n"
         "  export YARVEL_APP_PATH=\"$yarvel_app\"\n"
         "  exec \"$yarvel_app/bin/yarvel\" \"$@\"\n"
         "fi\n"
         "if [ -f \"$yarvel_app/yarvel_control.py\" ] && [ -x " + shellQuote(python) + " ]; then\n"
         "  exec " + shellQuote(python) +
         " -I \"$yarvel_app/yarvel_control.py\" --app \"$yarvel_app\" \"$@\"\n"
         "fi\n"
         "/usr/bin/printf '%s\\n' 'Cannot find Yarvel. Open Yarvel from Applications or reinstall it.' >&2\n"
         "exit 127\n";
}

}  // namespace yarvel::installer
