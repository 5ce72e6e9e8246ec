#pragma once
// Turns raw failure text (an engine error record, an importer's message, a traceback) into the
// one sentence the studio shows, and keeps the raw text in the engine error log.

#include <QString>
#include <exception>
#include <filesystem>

namespace yarvel::app::scene::UserFacingError {

// The sentence for a failure text; with `log` set a non-empty text is first appended to the
// engine error log together with `context` ("-" when empty).
QString message(const QString& failure, const QString& context, bool log);
// The sentence for an error value; always logs. An engine error record reads as "type: message"
// and its traceback, any other error as its description.
QString message(const std::exception& error, const QString& context);

// The failure text of an error value: an engine error record's type, message and traceback,
// any other error's description.
QString failureText(const std::exception& error);

// "python/engine_errors.log" in the user's caches folder.
std::filesystem::path logFile();

}  // namespace yarvel::app::scene::UserFacingError
