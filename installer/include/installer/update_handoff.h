#pragma once
// The updater's side of the hand-off with the running application: path safety checks that
// follow no symbolic links, the identities of the running process (/proc) and of the installed
// bundle (its signature), the claim on the session ("handoff.lock"), and "status.json".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "installer/records.h"
#include "installer/update_request.h"

namespace yarvel::installer {

// Path safety.
std::string checkedUpdateCanonicalURL(const std::string& path, bool directory,
                                      std::optional<unsigned> mode);
bool sameUpdateObject(const std::string& a, const std::string& b);

struct UpdateProcessIdentity {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint64_t startSeconds = 0;
  uint64_t startMicroseconds = 0;
  std::string executable;
  bool operator==(const UpdateProcessIdentity&) const = default;
};

struct UpdateApplicationIdentity {
  std::string build;
  std::string executable;
  std::string cdhash;
  bool operator==(const UpdateApplicationIdentity&) const = default;
};

// From /proc: none when the process is gone or a zombie.
std::optional<UpdateProcessIdentity> updateProcessIdentity(int32_t pid);
UpdateApplicationIdentity updateApplicationIdentity(const std::string& app, const std::string& bundleId,
                                                    const std::string& teamId);
// The code-directory hash of the signed bundle whose executable the process runs.
std::string verifyUpdateProcessSignature(int32_t pid, const std::string& bundleId, const std::string& teamId);
void updateRequirement(const std::string& bundleId, const std::string& teamId);

struct UpdateEnvironment {
  std::function<double()> now;
  std::function<void(double)> sleep;
  std::function<std::optional<UpdateProcessIdentity>(int32_t)> process;
  std::function<UpdateApplicationIdentity(const std::string&, const std::string&, const std::string&)> application;
  std::function<std::string(int32_t, const std::string&, const std::string&)> runningSignature;
  static UpdateEnvironment system();
};

class UpdateHandoff {
 public:
  UpdateHandoff(const UpdateArguments& arguments, const std::string& root,
                const InstallerManifest& manifest, UpdateEnvironment environment = UpdateEnvironment::system());
  ~UpdateHandoff();
  UpdateHandoff(const UpdateHandoff&) = delete;
  UpdateHandoff& operator=(const UpdateHandoff&) = delete;

  const UpdateRequest& request() const { return request_; }
  const std::string& app() const { return app_; }
  const std::string& statusURL() const { return statusURL_; }
  bool parentExited = false;

  void validateBeforeReplacement();
  void writeStatus(const std::string& state, const std::optional<std::string>& message = std::nullopt,
                   const std::optional<std::string>& log = std::nullopt);
  void acknowledgeAndWait(double timeout = 120.0);

  static void checkOwnedPath(const std::string& path, const std::string& root,
                             const std::optional<std::string>& privateFrom, bool directory = true);
  static std::string readPrivateRequest(const std::string& path);

 private:
  void checkRequestUnchanged();
  void checkCancellation();

  UpdateRequest request_;
  std::string app_, statusURL_, requestURL_, root_, updatesDirectory_;
  InstallerManifest manifest_;
  UpdateEnvironment environment_;
  std::string requestData_;
  UpdateProcessIdentity parent_;
  UpdateApplicationIdentity originalApp_;
  uint64_t directoryDevice_ = 0, directoryInode_ = 0;
  bool acknowledged_ = false;
  int claimFD_ = -1;
};

// Start time of a process as the updater reads it, for the application's request.
std::optional<UpdateProcessIdentity> currentProcessIdentity();

}  // namespace yarvel::installer
