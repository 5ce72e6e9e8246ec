#pragma once
// One installation or verification run for one destination root: the manifest, every location,
// the log, the installation lock, the run itself with its rollback, and the operations it uses.
// Used by one thread at a time.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "installer/bundle_signature.h"
#include "installer/errors.h"
#include "installer/managed_command.h"
#include "installer/records.h"

namespace yarvel::installer {

using Environment = std::map<std::string, std::string>;

class InstallerEngine {
 public:
  using Phase = std::function<void(const std::string&)>;
  static constexpr double kStepTimeout = 1800.0;
  static constexpr size_t kKeptOutput = 8388608;
  static constexpr const char* shimMarker = "# Yarvel managed isaaclab command v1";
  static constexpr const char* controlShimMarker = "# Yarvel managed yarvel command v1";
  static constexpr const char* profileStart = "# >>> Yarvel command path >>>";
  static constexpr const char* profileEnd = "# <<< Yarvel command path <<<";

  InstallerEngine(const std::string& root, const std::string& resources, Phase phase);
  ~InstallerEngine();
  InstallerEngine(const InstallerEngine&) = delete;
  InstallerEngine& operator=(const InstallerEngine&) = delete;

  InstallResult execute(bool verifyOnly, const std::function<void()>& beforeAppReplacement = {},
                        const std::function<void(const InstallResult&)>& finish = {});

  const std::string& root() const { return root_; }
  const std::string& resources() const { return resources_; }
  const InstallerManifest& manifest() const { return manifest_; }
  const std::string& app() const { return app_; }
  const std::string& sdk() const { return sdk_; }
  const std::string& cli() const { return cli_; }
  const std::string& controlCLI() const { return controlCLI_; }
  const std::string& support() const { return support_; }
  const std::string& receipt() const { return receipt_; }
  const std::string& cache() const { return cache_; }
  const std::string& work() const { return work_; }
  const std::string& logURL() const { return logURL_; }
  std::string journalPath() const { return support_ + "/installer-journal.json"; }

  void announce(const std::string& text);

  // The setup-step runner: logs "$ " and the quoted command, then the tool's raw output; returns
  // at most the first 8 MiB of output; a non-zero status fails with "A setup step failed (…)".
  std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::optional<Environment>& environment = std::nullopt,
                  const std::optional<std::string>& directory = std::nullopt,
                  double timeout = kStepTimeout);

  // Payload checks and unpacking.
  std::string digest(const std::string& path) const;
  std::string payload(const ArchiveSpec& spec) const;
  static std::string archiveRoot(const ArchiveSpec& spec);
  std::string untar(const std::string& archive, const ArchiveSpec& spec,
                    const std::string& destination);

  // Application checks.
  nlohmann::json metadata(const std::string& bundle) const;
  void verifyApp(const std::string& bundle);
  void ensureAppIsNotRunningForReplacement() const;

  // Toolkit marker.
  bool ownedSDK() const;
  void writeMarker(const std::string& status);

  // One shell profile (links already resolved); returns its previous content.
  std::optional<std::string> updateProfile(const std::string& path);

  // The toolkit set-up environment for this engine built from `base`.
  Environment toolkitEnvironment(const Environment& base) const;

 private:
  struct Rollback;
  void failStep(int status, const std::string& lastLines);
  SigningInfo verifySignature(const std::string& bundle);
  std::vector<std::string> rollback(Rollback& record);
  void recoverInterruptedRun();
  InstallerFailure recoveryFailure(const std::string& error, const std::vector<std::string>& notes) const;
  void saveJournal(const Rollback& record);
  std::string toolFolder() const;
  void writeLog(const std::string& text);

  std::string root_, resources_;
  InstallerManifest manifest_;
  std::string app_, sdk_, cli_, controlCLI_, support_, receipt_, cache_, work_, logURL_;
  int log_ = -1;
  Phase phase_;
  int lockFD_ = -1;
};

}  // namespace yarvel::installer
