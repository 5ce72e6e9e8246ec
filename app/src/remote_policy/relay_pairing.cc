/*
 * Exchanges a 6-digit pairing code for a relay session and builds the WebSocket address the phone
 * then uses. relayJoin() checks the code and the server address before any request goes out, lets
 * throwRelayJoinError() sort out the HTTP status, and reads the reply last.
 */
#include "app/remote_policy/relay_pairing.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "app/remote_policy/http_client.h"

namespace yarvel::app::remote_policy {

// A wrong or used code throws a PolicyServerError with the flag set, because the same code can't
// succeed later. Other statuses throw a ClientFailure; nothing is repeated here.
void throwRelayJoinError(int status) {
  if (status == 200) return;
  if (status == 404) {
    throw PolicyServerError(
        "That code has expired or is wrong. Get a new code from the robot brain's page.", true);
  }
  if (status == 409) {
    throw PolicyServerError(
        "Another phone already used that code. Get a new code from the robot brain's page.", true);
  }
  throw ClientFailure("Pairing failed (HTTP " + std::to_string(status) + "). Trying again\u2026");
}

RelayJoin relayJoin(const std::string& code, const std::string& base) {
  QString digits;
  for (const QChar c : QString::fromStdString(code)) {
    // Separators are dropped before the length is checked, so "123 456" and "123-456" both pass as
    // six digits.
    if (c.isNumber()) digits += c;
  }
  if (digits.size() != 6) throw ClientFailure("enter the 6-digit code");
  const QUrl joinURL(QString::fromStdString(base) + "/v1/relay/join", QUrl::StrictMode);
  if (base.empty() || !joinURL.isValid() || joinURL.host().isEmpty()) {
    throw ClientFailure("Yarvel server not configured");
  }
  HttpClient http;
  const HttpReply reply = http.post(
      joinURL, QJsonDocument(QJsonObject{{"code", digits}}).toJson(QJsonDocument::Compact), 15);
  // Must come before the parsing, or an error page would be reported as a bad pairing reply.
  throwRelayJoinError(reply.status);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
  if (error.error != QJsonParseError::NoError) {
    throw ClientFailure("bad pairing reply (" + error.errorString().toStdString() + ")");
  }
  const QJsonObject o = document.object();
  // Session and token are required; server_name below is optional.
  if (!document.isObject() || !o.value("session").isString() || !o.value("token").isString()) {
    throw ClientFailure("bad pairing reply");
  }
  RelayJoin join;
  join.session = o.value("session").toString().toStdString();
  join.token = o.value("token").toString().toStdString();
  if (o.value("server_name").isString()) join.serverName = o.value("server_name").toString().toStdString();
  QString wsBase = QString::fromStdString(base);
  // The socket follows the base address in its use of TLS: https becomes wss and http becomes ws.
  wsBase.replace("https://", "wss://").replace("http://", "ws://");
  join.wsURL = QUrl(wsBase + "/v1/relay/ws?session=" + QString::fromStdString(join.session) +
                        "&role=phone&token=" + QString::fromStdString(join.token),
                    QUrl::StrictMode);
  if (!join.wsURL.isValid()) throw ClientFailure("bad relay URL");
  return join;
}

}  // namespace yarvel::app::remote_policy
