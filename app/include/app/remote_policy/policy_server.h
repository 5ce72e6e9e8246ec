// What every client of a policy server shares: server kinds, per-server options, a server by
// address, address functions and the conversions of transport failures into user sentences.
#pragma once

#include <QJsonObject>
#include <QUrl>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/remote_policy/errors.h"

namespace yarvel::app::remote_policy {

enum class PolicyServerKind { yarvel, openpi, grootZMQ, grootHTTP, http, kserve };
enum class DeclaredActionSpace { automatic, jointPositions, jointDeltas, jointVelocities, eeDelta };
enum class OpenPIFormat { libero, droid, aloha, custom };

const std::vector<PolicyServerKind>& allPolicyServerKinds();
std::string rawValue(PolicyServerKind kind);
std::string title(PolicyServerKind kind);
std::string rawValue(DeclaredActionSpace space);
std::string rawValue(OpenPIFormat format);
std::optional<PolicyServerKind> policyServerKind(const QString& raw);
std::optional<DeclaredActionSpace> declaredActionSpace(const QString& raw);
std::optional<OpenPIFormat> openPIFormat(const QString& raw);

struct PolicyServerOptions {
  DeclaredActionSpace actionSpace = DeclaredActionSpace::automatic;
  double hz = 10;
  OpenPIFormat openpiFormat = OpenPIFormat::libero;
  std::string keys;
  std::string model;
  bool preRoll = true;

  bool operator==(const PolicyServerOptions&) const = default;
  QJsonObject toJson() const;
  // Lenient key by key: a missing or unreadable key takes its default.
  static PolicyServerOptions fromJson(const QJsonObject& object);
};

struct DirectServer {
  PolicyServerKind kind = PolicyServerKind::openpi;
  std::string url;
  PolicyServerOptions options;

  bool operator==(const DirectServer&) const = default;
  QJsonObject toJson() const;
  // All three keys are required; absent when any is missing or malformed.
  static std::optional<DirectServer> fromJson(const QJsonObject& object);
};

namespace PolicyServers {

// The example address shown when a typed address doesn't parse.
inline constexpr const char* kExampleHost = "192.168.1.20";

std::string normalized(const std::string& address, const std::string& defaultScheme);
// Throws a fatal PolicyServerError when the text gives no URL with a host.
QUrl url(const std::string& address, const std::string& defaultScheme);
std::optional<std::string> authorization(const std::string& key, const std::string& scheme);
std::string hostLabel(const QUrl& url);
bool looksEE(const std::string& name);

}  // namespace PolicyServers

// The reachability advice that ends several messages.
extern const char* const kReachabilityHint;

// Any failure as the sentence for the user, naming the host; a PolicyServerError unchanged.
PolicyServerError plainError(std::exception_ptr failure, const std::optional<std::string>& host);
PolicyServerError plainError(const std::exception& failure, const std::optional<std::string>& host);
// An HTTP status with its body as the sentence for the user.
PolicyServerError httpError(int status, const QByteArray& body, const std::string& host);
// The sentence an HTTP error body gives: "detail", else "error", else "message".
std::optional<std::string> errorBodySentence(const QByteArray& body);

// UTF-8 text of bytes with invalid sequences replaced.
std::string lossyUtf8(const char* data, std::size_t size);
std::string trimmed(const std::string& text);
// Trimmed of blanks only (spaces and tabs), as typed addresses are.
QString trimmedBlanks(const QString& text);
// Splits at every one of `separators`, dropping empty pieces.
std::vector<std::string> splitOn(const std::string& text, std::string_view separators);
// Splits at spaces and commas, dropping empty pieces.
inline std::vector<std::string> splitKeys(const std::string& text) { return splitOn(text, " ,"); }
std::string joined(const std::vector<std::string>& parts, const std::string& separator);

}  // namespace yarvel::app::remote_policy
