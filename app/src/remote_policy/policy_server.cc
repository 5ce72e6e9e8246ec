/*
 * Supplies what the other remote-policy code shares: names for server kinds, action spaces and
 * formats, the JSON form of a server's settings, text and address helpers, and readable errors.
 * The name tables serve both directions, so toJson() and fromJson() agree on the same raw strings.
 * Failures end up as a PolicyServerError: plainError() converts exceptions and httpError()
 * converts HTTP replies, both naming the host in the sentence. The flag passed along with the text
 * is the one that the probe's fatal() sets to true.
 */
#include "app/remote_policy/policy_server.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QString>
#include <algorithm>
#include <cctype>

namespace yarvel::app::remote_policy {
namespace {

std::string describeZmq(ZmqFailure::Case failureCase, const std::string& detail) {
  switch (failureCase) {
    case ZmqFailure::Case::Unreachable: return "can't reach the server (" + detail + ")";
    case ZmqFailure::Case::Handshake: return "ZeroMQ handshake failed: " + detail;
    case ZmqFailure::Case::NotZMQ: return "the port answered, but not with ZeroMQ";
    case ZmqFailure::Case::Closed: return "the server closed the connection";
    case ZmqFailure::Case::Timeout: return "the server didn't answer in time";
  }
  // Reached just for a value outside the listed cases; it gives the function a result on that path
  // too.
  return "ZeroMQ failure";
}

struct KindRow {
  PolicyServerKind kind;
  const char* raw;
  const char* title;
};
// The rows must stand in the order of the enum, since rawValue() and title() use the enum's
// integer value as an index here. A row moved or inserted elsewhere would give kinds the wrong
// names, in saved JSON as well.
constexpr KindRow kKinds[] = {
    {PolicyServerKind::yarvel, "yarvel", "yarvel-policy"},
    {PolicyServerKind::openpi, "openpi", "openpi (π0 / π0.5)"},
    {PolicyServerKind::grootZMQ, "groot_zmq", "GR00T N1.6+ (ZeroMQ)"},
    {PolicyServerKind::grootHTTP, "groot_http", "GR00T N1.5 (HTTP)"},
    {PolicyServerKind::http, "http", "HTTP JSON"},
    {PolicyServerKind::kserve, "kserve", "Triton / KServe v2"},
};
// Indexed by the enum value in rawValue() and cast back from the index in declaredActionSpace(),
// so position matters here as well. kFormats follows the same rule.
constexpr const char* kSpaces[] = {"auto", "joint_positions", "joint_deltas", "joint_velocities",
                                   "ee_delta"};
constexpr const char* kFormats[] = {"libero", "droid", "aloha", "custom"};

}  // namespace

// The base class gets the finished sentence, while the case and the raw detail are kept apart so
// that plainError() can choose its own wording by case.
ZmqFailure::ZmqFailure(Case failureCase, std::string detail)
    : RemotePolicyError(describeZmq(failureCase, detail)),
      case_(failureCase),
      detail_(std::move(detail)) {}

const std::vector<PolicyServerKind>& allPolicyServerKinds() {
  static const std::vector<PolicyServerKind> kAll = {
      PolicyServerKind::yarvel, PolicyServerKind::openpi, PolicyServerKind::grootZMQ,
      PolicyServerKind::grootHTTP, PolicyServerKind::http, PolicyServerKind::kserve};
  return kAll;
}

std::string rawValue(PolicyServerKind kind) { return kKinds[static_cast<int>(kind)].raw; }
std::string title(PolicyServerKind kind) { return kKinds[static_cast<int>(kind)].title; }
std::string rawValue(DeclaredActionSpace space) { return kSpaces[static_cast<int>(space)]; }
std::string rawValue(OpenPIFormat format) { return kFormats[static_cast<int>(format)]; }

// Compares with the raw name, not the title, and case counts: "groot_zmq" is found, "GROOT_ZMQ"
// gives nullopt.
std::optional<PolicyServerKind> policyServerKind(const QString& raw) {
  for (const KindRow& row : kKinds) {
    if (raw == QLatin1String(row.raw)) return row.kind;
  }
  return std::nullopt;
}

std::optional<DeclaredActionSpace> declaredActionSpace(const QString& raw) {
  // The bound must equal the number of entries in kSpaces: too low hides the last names, too high
  // reads past the array.
  for (int i = 0; i < 5; ++i) {
    if (raw == QLatin1String(kSpaces[i])) return static_cast<DeclaredActionSpace>(i);
  }
  return std::nullopt;
}

std::optional<OpenPIFormat> openPIFormat(const QString& raw) {
  // Tied to the length of kFormats in the same way.
  for (int i = 0; i < 4; ++i) {
    if (raw == QLatin1String(kFormats[i])) return static_cast<OpenPIFormat>(i);
  }
  return std::nullopt;
}

QJsonObject PolicyServerOptions::toJson() const {
  return QJsonObject{{"actionSpace", QString::fromStdString(rawValue(actionSpace))},
                     {"hz", hz},
                     {"openpiFormat", QString::fromStdString(rawValue(openpiFormat))},
                     {"keys", QString::fromStdString(keys)},
                     {"model", QString::fromStdString(model)},
                     {"preRoll", preRoll}};
}

// Reads each field on its own. One that is missing or has the wrong JSON type keeps its default,
// and so does an action space or format whose name is unknown, so older or partial settings still
// load.
PolicyServerOptions PolicyServerOptions::fromJson(const QJsonObject& object) {
  PolicyServerOptions options;
  if (auto v = object.value("actionSpace"); v.isString()) {
    options.actionSpace = declaredActionSpace(v.toString()).value_or(options.actionSpace);
  }
  if (auto v = object.value("hz"); v.isDouble()) options.hz = v.toDouble();
  if (auto v = object.value("openpiFormat"); v.isString()) {
    options.openpiFormat = openPIFormat(v.toString()).value_or(options.openpiFormat);
  }
  if (auto v = object.value("keys"); v.isString()) options.keys = v.toString().toStdString();
  if (auto v = object.value("model"); v.isString()) options.model = v.toString().toStdString();
  if (auto v = object.value("preRoll"); v.isBool()) options.preRoll = v.toBool();
  return options;
}

QJsonObject DirectServer::toJson() const {
  return QJsonObject{{"kind", QString::fromStdString(rawValue(kind))},
                     {"url", QString::fromStdString(url)},
                     {"options", options.toJson()}};
}

// Stricter than the options inside it: a missing or mistyped kind, url or options object, or an
// unknown kind, rejects the whole entry.
std::optional<DirectServer> DirectServer::fromJson(const QJsonObject& object) {
  const QJsonValue kind = object.value("kind");
  const QJsonValue url = object.value("url");
  const QJsonValue options = object.value("options");
  if (!kind.isString() || !url.isString() || !options.isObject()) return std::nullopt;
  auto parsedKind = policyServerKind(kind.toString());
  if (!parsedKind) return std::nullopt;
  return DirectServer{*parsedKind, url.toString().toStdString(),
                      PolicyServerOptions::fromJson(options.toObject())};
}

std::string trimmed(const std::string& text) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(text.begin(), text.end(), isSpace);
  // base() turns the reverse iterator into the position just after the last non-space character.
  // For blank text, first is the end and last the beginning, so the test below yields an empty
  // string instead of a reversed range.
  auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
  return first < last ? std::string(first, last) : std::string();
}

// Strips spaces and tabs but leaves line breaks, unlike trimmed(): " a\n" becomes "a\n".
QString trimmedBlanks(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.mid(start, end - start);
}

// Each character of `separators` splits by itself, and empty pieces are dropped: "a,, b" split on
// ", " gives "a" and "b".
std::vector<std::string> splitOn(const std::string& text, std::string_view separators) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // piece.
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Going through QString replaces invalid bytes with the replacement character, so the result is
// valid UTF-8 whatever the peer sent.
std::string lossyUtf8(const char* data, std::size_t size) {
  return QString::fromUtf8(data, static_cast<qsizetype>(size)).toStdString();
}

namespace PolicyServers {

std::string normalized(const std::string& address, const std::string& defaultScheme) {
  const std::string text = trimmed(address);
  if (text.find("://") != std::string::npos) return text;
  return defaultScheme + "://" + text;
}

QUrl url(const std::string& address, const std::string& defaultScheme) {
  const QUrl parsed(QString::fromStdString(normalized(address, defaultScheme)),
                    QUrl::StrictMode);
  // The host is tested separately because a URL can be valid without one. Blank input takes this
  // path too, as it has become a bare scheme by now.
  if (!parsed.isValid() || parsed.host().isEmpty()) {
    throw PolicyServerError("That isn't an address: paste e.g. " + defaultScheme + "://" +
                                kExampleHost + ":8000",
                            true);
  }
  return parsed;
}

std::optional<std::string> authorization(const std::string& key, const std::string& scheme) {
  const std::string text = trimmed(key);
  if (text.empty()) return std::nullopt;
  // A space inside the key means that it already carries its scheme: "Bearer abc" goes out
  // unchanged, while "abc" with scheme "Api-Key" becomes "Api-Key abc".
  if (text.find(' ') != std::string::npos) return text;
  return scheme + " " + text;
}

std::string hostLabel(const QUrl& url) {
  const std::string host = url.host().toStdString();
  // QUrl reports -1 when the address names no port; the label is then the host alone, without a
  // default port.
  if (url.port() < 0) return host.empty() ? "the server" : host;
  return (host.empty() ? "?" : host) + ":" + std::to_string(url.port());
}

bool looksEE(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* part : {"eef", "ee_", "end_effector", "cartesian", "ee.", "tcp_", "xyz"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  // A bare "ee" counts as the whole name or as a suffix, not anywhere inside: "arm_ee" matches,
  // "wheel" doesn't.
  return lower == "ee" || lower.ends_with("_ee");
}

}  // namespace PolicyServers

const char* const kReachabilityHint =
    "Is the phone on the same Wi-Fi or VPN (e.g. Tailscale) as the server? Or run "
    "`yarvel-policy serve` next to it and pair with its 6-digit code.";

// Chooses the wording by the exception's dynamic type. An error that is already a
// PolicyServerError comes back with its text and flag intact, so passing a failure through here
// twice does no harm. A type not handled below keeps its what() text.
PolicyServerError plainError(const std::exception& failure,
                             const std::optional<std::string>& label) {
  const std::string host = label.value_or("the server");
  const std::string hint = kReachabilityHint;
  if (auto* error = dynamic_cast<const PolicyServerError*>(&failure)) return *error;
  if (auto* zmq = dynamic_cast<const ZmqFailure*>(&failure)) {
    switch (zmq->failureCase()) {
      case ZmqFailure::Case::Unreachable:
        return PolicyServerError("Can't reach " + host + ". " + hint, false);
      case ZmqFailure::Case::NotZMQ:
        return PolicyServerError(
            host + " answered, but not with ZeroMQ: is this the GR00T server's port?", true);
      case ZmqFailure::Case::Timeout:
        return PolicyServerError(host + " didn't answer in time. " + hint, false);
      // Handshake and Closed land here and keep the sentence from describeZmq(), without the host
      // or the hint.
      default: return PolicyServerError(zmq->what(), false);
    }
  }
  if (auto* transport = dynamic_cast<const TransportError*>(&failure)) {
    const std::string& description = transport->description();
    switch (transport->code()) {
      case TransportError::Code::CannotConnectToHost:
        return PolicyServerError("Nothing is listening at " + host +
                                     " (server not running, wrong port, or a firewall). " + hint,
                                 false);
      case TransportError::Code::CannotFindHost:
        return PolicyServerError("Can't find " + host + ": check the address. " + hint, false);
      case TransportError::Code::TimedOut:
        return PolicyServerError(host + " didn't answer. " + hint, false);
      case TransportError::Code::ConnectionLost:
        return PolicyServerError(
            "The connection to " + host + " dropped (" + description + "). " + hint, false);
      case TransportError::Code::SecureConnectionFailed:
        return PolicyServerError("TLS to " + host + " failed (" + description +
                                     "): use ws:// or http:// for a server without a certificate.",
                                 true);
      case TransportError::Code::BadServerResponse:
        return PolicyServerError(
            host + " refused the connection (bad response: wrong path or a key needed?)", false);
      case TransportError::Code::UserAuthenticationRequired:
        return PolicyServerError(host + " wants a key: paste the API key / bearer token.", true);
      default: return PolicyServerError(host + ": " + description + ". " + hint, false);
    }
  }
  return PolicyServerError(failure.what(), false);
}

// An exception_ptr can't be inspected directly, so it is rethrown and caught to learn its type.
// The pointer must hold an exception. One not derived from std::exception has no text to show and
// gets a fixed sentence.
PolicyServerError plainError(std::exception_ptr failure, const std::optional<std::string>& host) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return plainError(error, host);
  } catch (...) {
    return PolicyServerError("unknown failure", false);
  }
}

std::optional<std::string> errorBodySentence(const QByteArray& body) {
  const QJsonDocument document = QJsonDocument::fromJson(body);
  if (!document.isObject()) return std::nullopt;
  // The keys are tried in this order and the first string value wins: with a list under "detail"
  // and a string under "message", the message is returned.
  for (const char* key : {"detail", "error", "message"}) {
    if (const QJsonValue v = document.object().value(key); v.isString()) {
      return v.toString().toStdString();
    }
  }
  return std::nullopt;
}

PolicyServerError httpError(int status, const QByteArray& body, const std::string& host) {
  // At most 400 bytes of the body are quoted. The cut can fall inside a multi-byte character,
  // which lossyUtf8() tolerates.
  std::string detail = trimmed(lossyUtf8(body.constData(), std::min<qsizetype>(body.size(), 400)));
  // Parsed from the whole body, since JSON cut at 400 bytes would no longer parse. A sentence
  // found this way replaces the raw excerpt and isn't shortened.
  if (auto sentence = errorBodySentence(body)) detail = *sentence;
  const std::string code = std::to_string(status);
  switch (status) {
    case 400:
    case 422:
      return PolicyServerError(host + " rejected the observation (" + code + "): " + detail, true);
    case 401:
    case 403:
      // Leaves out the server's own detail, unlike the other cases, and points to the key instead.
      return PolicyServerError(
          host + " said " + code + " (not authorised): check the API key / bearer token.", true);
    case 404:
      return PolicyServerError(host + " has no such endpoint (404): check the path. " + detail,
                               true);
    default: return PolicyServerError(host + " answered " + code + ": " + detail, false);
  }
}

}  // namespace yarvel::app::remote_policy
