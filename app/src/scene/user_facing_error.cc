/*
 * Turns an engine failure into one sentence a user can read and keeps the raw text in a log file.
 * message() tries, in order, a marked line, the keyword groups and a shortened line from the
 * failure itself, then falls back to a generic sentence if that line is too long or looks like
 * Python internals. Logging, when asked for, comes first, so the entry holds the full failure
 * whichever sentence is chosen. The overload for exceptions flattens the exception to text and
 * asks for logging.
 */
#include "app/scene/user_facing_error.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <array>

#include "app/engine_host/errors.h"
#include "app/scene/robot_scene.h"

namespace yarvel::app::scene {
namespace {

// Keywords must be written in lower case, because they are compared with lower-cased text.
struct KeywordGroup {
  std::initializer_list<const char*> keywords;
  const char* message;
};

const QString kUnstable = QStringLiteral(
    "The simulation became unstable. Reset the scene and check whether any parts start inside "
    "each other.");
const QString kGeneric =
    QStringLiteral("Something went wrong building the scene. Details are in the error log.");

// Tried in order; the first group with a keyword in the lower-cased text decides.
const std::array<KeywordGroup, 9>& keywordGroups() {
  // The order settles overlaps: "MemoryError in solver" matches the memory group before the solver
  // one. message() treats the last group specially, so it has to stay last. The space in " nan"
  // keeps words such as "finance" from matching.
  static const std::array<KeywordGroup, 9> groups{{
      {{"python stack missing from the app bundle"},
       "The app is missing physics engine files. Reinstall Yarvel."},
      {{"memoryerror", "out of memory", "cannot allocate", "bad_alloc", "failed to allocate"},
       "Your iPhone ran out of memory for this scene. Remove something or try a smaller asset."},
      {{"downloaderror", "couldn't download"},
       "Couldn't download the robot from VADIVU's asset server. Check your internet connection "
       "and try again."},
      {{"nsurlerrordomain", "network:", "not connected to the internet", "offline", "timed out",
        "could not connect", "network connection", "cannot find host"},
       "No internet connection. Check your network and try again."},
      {{"invalid_policy", "unsupported_checkpoint", "checkpoint", "onnx", "torchscript",
        "policy_yaml"},
       "This policy checkpoint isn't supported for this robot."},
      {{"failed to open layer", "no such file", "filenotfounderror", "does not exist",
        "couldn't be opened", "missing file"},
       "A file this asset needs is missing. Try downloading or uploading it again."},
      {{"planar", "flat mesh", "coplanar", "degenerate", "qhull", "zero volume", "no thickness"},
       "This asset has a flat mesh with no thickness, so it can't collide. Try another asset."},
      {{"tf.errorexception", "sdf.", "usda", "usdc", "parse", "syntax error", "unsupported_format",
        "invalid usd"},
       "This USD file couldn't be read. It may be damaged or use features Yarvel doesn't "
       "support yet."},
      {{"solver", "mujoco", "featherstone", "mjrezo", "non-finite", " nan", "diverge", "unstable"},
       "The model's physics couldn't be loaded. Check its joints, collision shapes, and mass "
       "values. Details are in the error log."},
  }};
  return groups;
}

bool containsAny(const QString& text, std::initializer_list<const char*> keywords) {
  for (const char* keyword : keywords) {
    if (text.contains(QLatin1String(keyword))) return true;
  }
  return false;
}

QString trimmed(const QString& line) {
  qsizetype start = 0;
  qsizetype end = line.size();
  while (start < end && (line[start] == ' ' || line[start] == '\t')) ++start;
  while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return line.mid(start, end - start);
}

// A reason that starts with a short bracketed tag reads without it.
QString withoutTag(const QString& reason) {
  if (!reason.startsWith('[')) return reason;
  const qsizetype close = reason.indexOf(']');
  // The closing bracket must be among the first 32 characters: "[bad_mesh] Hull failed" becomes
  // "Hull failed", while a longer bracketed passage is taken as part of the reason.
  if (close < 0 || close >= 32) return reason;
  return trimmed(reason.mid(close + 1));
}

// The sentence a marked line carries, if any.
std::optional<QString> markedSentence(const QString& line) {
  static const QString sceneLoad = QStringLiteral("[scene_load] ");
  static const QString import = QStringLiteral("RobotImportError: ");
  if (const qsizetype at = line.indexOf(sceneLoad); at >= 0) {
    const auto document = QJsonDocument::fromJson(line.mid(at + sceneLoad.size()).toUtf8());
    const QJsonValue message = document.object().value(QStringLiteral("message"));
    // Text that isn't a JSON object, or has no non-empty message, doesn't end the search; the line
    // is still checked for the import marker.
    if (document.isObject() && message.isString() && !message.toString().isEmpty()) {
      return message.toString();
    }
  }
  if (const qsizetype at = line.indexOf(import); at >= 0) {
    const QString rest = line.mid(at + import.size());
    if (rest.startsWith(QLatin1String("[unsupported_format]"))) {
      return QStringLiteral(
          "This model file couldn't be read. It may be damaged or use unsupported features.");
    }
    if (rest.startsWith(QLatin1String("[missing_files]"))) {
      return QStringLiteral(
          "A file this asset needs is missing. Try downloading or uploading the complete model "
          "folder.");
    }
  }
  return std::nullopt;
}

}  // namespace

namespace UserFacingError {

std::filesystem::path logFile() {
  return std::filesystem::path(
             QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString()) /
         "python" / "engine_errors.log";
}

QString message(const QString& failure, const QString& context, bool log) {
  if (log && !failure.isEmpty()) {
    RobotScene::logEngineError(failure, context.isEmpty() ? QStringLiteral("-") : context);
  }
  const QStringList lines = failure.split('\n', Qt::SkipEmptyParts);
  // Searched from the end, since a traceback puts the final error last and that one should win
  // when several lines carry a marker.
  for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
    if (auto sentence = markedSentence(*line)) return *sentence;
  }
  const QString lower = failure.toLower();
  for (const KeywordGroup& group : keywordGroups()) {
    if (!containsAny(lower, group.keywords)) continue;
    // The comparison is by address, which works because keywordGroups() returns the same static
    // array each time. So "solver diverged" gives the instability text and "mujoco: bad joint" the
    // general physics one.
    if (&group == &keywordGroups().back() &&
        containsAny(lower, {"non-finite", " nan", "diverge", "unstable"})) {
      return kUnstable;
    }
    return QString::fromUtf8(group.message);
  }
  const QString reason = withoutTag(RobotScene::shortReason(failure));
  // shortReason() returns up to 141 characters, and the limit of 120 applies once a tag is gone:
  // an untagged line of 130 characters gives the generic sentence. An empty failure comes back as
  // empty text.
  if (reason.size() > 120 || reason.contains(QLatin1String("Traceback")) ||
      reason.contains(QLatin1String("pxr")) || reason.contains(QLatin1String("File \""))) {
    return kGeneric;
  }
  return reason;
}

QString failureText(const std::exception& error) {
  if (const auto* python = dynamic_cast<const engine_host::PythonError*>(&error)) {
    // The type leads the text so that the keyword groups can match it, for example MemoryError;
    // the traceback follows on its own lines.
    return QString::fromStdString(python->type() + ": " + python->message() + "\n" +
                                  python->traceback());
  }
  return QString::fromUtf8(error.what());
}

QString message(const std::exception& error, const QString& context) {
  return message(failureText(error), context, true);
}

}  // namespace UserFacingError

void RobotScene::logEngineError(const QString& failure, const QString& context) {
  // The time is UTC, and the quotes make +0000 literal text in the format. Context is cut to 4000
  // characters, while the failure is written whole.
  const QString entry =
      QStringLiteral("=== ") +
      QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss '+0000'")) +
      QStringLiteral("\nspec: ") + context.left(4000) + QStringLiteral("\nerror: ") + failure +
      QStringLiteral("\n\n");
  const QString path = QString::fromStdString(UserFacingError::logFile().string());
  QFile file(path);
  if (file.exists() && file.open(QIODevice::Append)) {
    file.write(entry.toUtf8());
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(UserFacingError::logFile().parent_path(), ignored);
  // QSaveFile writes to a temporary file and commit() puts it in place; without that call nothing
  // would appear at the path. The folder is made beforehand because QSaveFile doesn't create it.
  QSaveFile fresh(path);
  if (fresh.open(QIODevice::WriteOnly)) {
    fresh.write(entry.toUtf8());
    fresh.commit();
  }
}

QString RobotScene::shortReason(const QString& text) {
  QStringList lines;
  for (const QString& line : text.split('\n')) {
    if (QString kept = trimmed(line); !kept.isEmpty()) lines.append(kept);
  }
  QString chosen = lines.isEmpty() ? text : lines.first();
  for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
    // "rror:" matches both "Error:" and "error:". The last such line wins, as a traceback ends
    // with the exception; with none, the first non-blank line is kept.
    if (line->contains(QLatin1String("Error")) || line->contains(QLatin1String("rror:"))) {
      chosen = *line;
      break;
    }
  }
  if (chosen.size() > 140) chosen = chosen.left(140) + QChar(0x2026);
  return chosen;
}

QString RobotScene::jsonArg(const QJsonObject& arguments) {
  // Compact form has no line breaks, so the argument stays on one line.
  const QByteArray text = QJsonDocument(arguments).toJson(QJsonDocument::Compact);
  return text.isEmpty() ? QStringLiteral("{}") : QString::fromUtf8(text);
}

}  // namespace yarvel::app::scene
