#pragma once
// The two shell commands the installer manages in ".local/bin": guarded against foreign files,
// written only when unchanged since their snapshot, restored on rollback.

#include <functional>
#include <optional>
#include <string>

namespace yarvel::installer {

struct ManagedCommandSnapshot {
  std::string data;
  unsigned mode = 0;  // lstat mode & 07777
  bool operator==(const ManagedCommandSnapshot&) const = default;
};

class ManagedCommandFile {
 public:
  ManagedCommandFile(std::string url, std::string marker, std::string name, std::string allowedRoot);

  std::optional<ManagedCommandSnapshot> snapshot() const;
  void install(const std::string& text, const std::optional<ManagedCommandSnapshot>& replacing);
  void restore(const std::optional<ManagedCommandSnapshot>& previous);
  // Restore after the process that wrote was killed: `intended` is what it was about to write.
  // A file still equal to the snapshot needs nothing.
  void recover(const std::optional<ManagedCommandSnapshot>& previous, const std::string& intended);

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& installedData() const { return installedData_; }
  // Told the bytes just before they are written, so an interrupted run can be recovered.
  std::function<void(const std::string&)> beforeWrite;

 private:
  std::string url_, marker_, name_, allowedRoot_;
  std::optional<std::string> installedData_;
};

// The `isaaclab` script; every value is shell-quoted.
std::string isaaclabScript(const std::string& app, const std::string& venv,
                           const std::string& pythonDir, const std::string& cacheDir,
                           const std::string& uv, const std::string& toolkit);
// The `yarvel` script for the toolkit's interpreter and the installed application.
std::string yarvelControlShim(const std::string& python, const std::string& app);

// Single quotes for /bin/sh: 'it'\''s'.
std::string shellQuote(const std::string& text);

}  // namespace yarvel::installer
