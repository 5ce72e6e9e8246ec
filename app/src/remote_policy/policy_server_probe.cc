/*
 * Works out which kind of policy server sits at a typed address by trying protocols until a reply
 * is recognised. detect() chooses by scheme: tcp goes to zmq() alone and ws or wss to websocket()
 * alone, while an address without a scheme tries ZeroMQ first and then continues as HTTP. The HTTP
 * steps run from the most specific sign to the least, so their order decides the answer. The
 * outcome is either a ProbeResult or a PolicyServerError, and several results are assumptions that
 * say so in their detail.
 */
#include "app/remote_policy/policy_server_probe.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "app/remote_policy/backends.h"
#include "app/remote_policy/http_client.h"
#include "app/remote_policy/time_limit.h"
#include "app/remote_policy/websocket.h"

namespace yarvel::app::remote_policy::PolicyServerProbe {
namespace {

std::string example(const std::string& scheme, const char* port) {
  return "That isn't an address: e.g. " + scheme + "://" + PolicyServers::kExampleHost + port;
}

PolicyServerError fatal(const std::string& message) { return PolicyServerError(message, true); }

}  // namespace

ProbeOutcome zmq(const std::string& address, const std::string& key, double connectTimeout) {
  std::unique_ptr<GrootZMQBackend> backend;
  try {
    backend = std::make_unique<GrootZMQBackend>(
        DirectServer{PolicyServerKind::grootZMQ, address, {}}, key);
  } catch (const std::exception&) {
    // A constructor that throws is treated as an address it couldn't use, so the reply shows an
    // example rather than the exception's text.
    return fatal(example("tcp", ":5555"));
  }
  if (backend->port() < 0 || backend->port() > 65535) return fatal(example("tcp", ":5555"));
  backend->connectTimeout = connectTimeout;
  // The outcome is collected in a variable instead of being returned from the branches, so that
  // close() below runs after a good ping, a wrong answer or an exception. The empty text is a
  // placeholder that each of those overwrites.
  ProbeOutcome outcome = fatal("");
  try {
    const MsgPack reply = backend->call("ping", std::nullopt, 8.0);
    const MsgPack* status = reply.find("status");
    if (status && status->text() == "ok") {
      outcome = ProbeResult{PolicyServerKind::grootZMQ, "tcp://" + backend->label(),
                            "GR00T policy server (ZeroMQ)"};
    } else {
      outcome = fatal(backend->label() + " speaks ZeroMQ but didn't answer GR00T's ping.");
    }
  } catch (const std::exception& error) {
    outcome = plainError(error, backend->label());
  }
  backend->close();
  return outcome;
}

// Tells two servers apart by who speaks first. The first socket just listens for up to 4 seconds,
// as openpi sends its metadata unasked. If nothing comes, a second socket sends the hello that a
// yarvel-policy server waits for.
ProbeOutcome websocket(const std::string& address, const std::string& key) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return fatal(example("ws", ":8000"));
  const std::string label = PolicyServers::hostLabel(url);
  Headers first;
  if (auto value = PolicyServers::authorization(key, "Api-Key")) first["Authorization"] = *value;
  {
    WebSocketBinarySocket socket(url, first);
    try {
      const WebSocketMessage message =
          withTimeout(4.0, [&socket] { socket.close(); }, [&socket] { return socket.receive(); });
      socket.close();
      if (message.binary) {
        try {
          const MsgPack value = decodePeerMsgPack(Bytes(message.data.begin(), message.data.end()));
          if (value.asMap()) {
            std::vector<std::string> keys;
            for (const auto& pair : *value.asMap()) {
              // Keys that aren't strings are left out of the description; the map still counts as
              // openpi.
              if (const std::string* s = pair.key.asString()) keys.push_back(*s);
            }
            std::string detail = "openpi policy server";
            if (!keys.empty()) detail += " (metadata: " + joined(keys, ", ") + ")";
            return ProbeResult{PolicyServerKind::openpi, address, detail};
          }
        } catch (const MsgPackDecodeError&) {
        }
      }
      // Reached by a text message, by binary data that doesn't decode as MsgPack, and by a decoded
      // value that isn't a map.
      return ProbeResult{PolicyServerKind::yarvel, address,
                         "a WebSocket server that spoke first, not like openpi: assuming "
                         "yarvel-policy"};
    } catch (const ZmqFailure& failure) {
      // A timeout here means that the server is silent, which is no error: control leaves the
      // block, which destroys the first socket before the second is opened. Other failures are
      // reported.
      if (failure.failureCase() != ZmqFailure::Case::Timeout) return plainError(failure, label);
    } catch (const std::exception& error) {
      socket.close();
      return plainError(error, label);
    }
  }
  Headers second;
  if (!first.empty()) {
    // The same key goes out as a Bearer token this time, unless it contains a space and so brings
    // its own scheme.
    if (auto value = PolicyServers::authorization(key, "Bearer")) second["Authorization"] = *value;
  }
  WebSocketTextSocket socket(url, second);
  ProbeResult result{PolicyServerKind::yarvel, address, "yarvel-policy server"};
  try {
    withTimeout(
        6.0, [&socket] { socket.close(); },
        [&socket] {
          // Any reply will do, as its content isn't looked at. An exception doesn't become an
          // error either: the kind stays yarvel and just the detail changes.
          socket.send(kHelloText);
          return socket.receive();
        });
  } catch (const std::exception&) {
    result.detail = "a WebSocket server that stays silent: assuming yarvel-policy";
  }
  socket.close();
  return result;
}

ProbeOutcome detect(const std::string& typed, const std::string& key) {
  const std::string address = trimmed(typed);
  if (address.empty()) return fatal("Paste the server's address first.");
  std::string scheme;
  if (const auto at = address.find("://"); at != std::string::npos) {
    scheme = address.substr(0, address.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (scheme == "tcp") return zmq(address, key, 8.0);
  if (scheme.empty()) {
    // The connect timeout is shorter than for an explicit tcp address because other attempts
    // follow. A ZeroMQ failure is dropped here, and the address goes on as HTTP.
    ProbeOutcome outcome = zmq(address, key, 2.5);
    if (std::holds_alternative<ProbeResult>(outcome)) return outcome;
  }
  if (scheme == "ws" || scheme == "wss") return websocket(address, key);

  const std::string normalized = PolicyServers::normalized(address, "http");
  const QUrl url(QString::fromStdString(normalized), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return fatal(example("http", ":8000"));
  const std::string label = PolicyServers::hostLabel(url);
  QUrl base = url;
  base.setPath(QString());
  base.setQuery(QString());
  Headers bearer;
  Headers apiKey;
  if (auto v = PolicyServers::authorization(key, "Bearer")) bearer["Authorization"] = *v;
  if (auto v = PolicyServers::authorization(key, "Api-Key")) apiKey["Authorization"] = *v;
  HttpClient http;
  std::optional<PolicyServerError> firstError;

  // A: openpi's health check, then its WebSocket.
  try {
    const HttpReply reply = http.get(appendPath(base, "healthz"), 6, apiKey);
    if (reply.status == 200 && trimmed(lossyUtf8(reply.body.constData(), reply.body.size())) == "OK") {
      QString ws = QString::fromStdString(normalized);
      ws.replace("https://", "wss://").replace("http://", "ws://");
      ProbeOutcome outcome = websocket(ws.toStdString(), key);
      // websocket() also returns yarvel as an assumption. Accepting that here would end the search
      // before the HTTP steps, so just openpi counts.
      if (auto* found = std::get_if<ProbeResult>(&outcome);
          found && found->kind == PolicyServerKind::openpi) {
        return outcome;
      }
    }
  } catch (const TransportError& error) {
    const PolicyServerError worded = plainError(error, label);
    // With no listener or no such host, the later requests would meet the same obstacle, so the
    // search ends at once.
    if (error.code() == TransportError::Code::CannotConnectToHost ||
        error.code() == TransportError::Code::CannotFindHost) {
      return worded;
    }
    // Kept for step D, which reports this error if nothing is recognised.
    firstError = worded;
  }
  // B: a KServe v2 server describes itself at /v2.
  try {
    const HttpReply reply = http.get(appendPath(base, "v2"), 6, bearer);
    const auto body = reply.json();
    // Either field is enough, together with status 200 and a JSON object; a plain 200 from some
    // other web server doesn't pass.
    if (reply.status == 200 && body && body->isObject() &&
        (body->toObject().contains("name") || body->toObject().contains("extensions"))) {
      const QJsonObject o = body->toObject();
      const std::string name = o.value("name").isString() ? o.value("name").toString().toStdString() : "KServe";
      const std::string version = o.value("version").isString() ? o.value("version").toString().toStdString() : "";
      return ProbeResult{PolicyServerKind::kserve, normalized,
                         trimmed(name + " " + version) + " (v2 inference protocol)"};
    }
  } catch (const std::exception&) {
  }
  // C: GR00T N1.5 names its model in /health.
  try {
    const HttpReply reply = http.get(appendPath(base, "health"), 6, bearer);
    const auto body = reply.json();
    // Upper-casing makes the match ignore case, so a model called "gr00t-n1.5" is found too.
    if (reply.status == 200 && body && body->isObject() &&
        body->toObject().value("model").isString() &&
        body->toObject().value("model").toString().toUpper().contains("GR00T")) {
      // Returns the base address, so a path typed by the user is dropped, whereas the KServe and
      // HTTP JSON results keep it.
      return ProbeResult{PolicyServerKind::grootHTTP, base.toString().toStdString(),
                         "GR00T N1.5 HTTP server (POST /act)"};
    }
  } catch (const std::exception&) {
  }
  // D: the session protocol's hello, posted to the address itself.
  try {
    const HttpReply reply = http.post(url, kHelloText, 8, bearer);
    // A refusal shows that a server is there but wants a key, so it is reported rather than taken
    // as a sign of the type.
    if (reply.status == 401 || reply.status == 403) {
      return httpError(reply.status, reply.body, label);
    }
    // A 400 or 422 counts as well: the server took the POST and objected to the content, as an
    // HTTP policy without this handshake may do.
    if (reply.status == 200 || reply.status == 400 || reply.status == 422) {
      const auto body = reply.json();
      if (reply.status == 200 && body && body->isObject()) {
        const QJsonObject o = body->toObject();
        if (o.value("type") == QJsonValue("ready") || o.contains("policy")) {
          std::string detail = "HTTP JSON policy";
          const QJsonValue name = o.value("policy").toObject().value("name");
          if (o.value("policy").isObject() && name.isString()) {
            detail += " " + name.toString().toStdString();
          }
          return ProbeResult{PolicyServerKind::http, normalized, detail};
        }
      }
      return ProbeResult{PolicyServerKind::http, normalized,
                         "an HTTP server without the Yarvel handshake: assuming HTTP JSON (POST "
                         "observation \u2192 actions). Pick the type if it's something else."};
    }
    // The error from step A goes first, since failures in B and C are swallowed and the text below
    // would hide the earlier cause.
    if (firstError) return *firstError;
    return fatal(label + " answered, but not like any server type Yarvel knows: pick the type "
                         "yourself.");
  } catch (const std::exception& error) {
    if (firstError) return *firstError;
    return plainError(error, label);
  }
}

}  // namespace yarvel::app::remote_policy::PolicyServerProbe
