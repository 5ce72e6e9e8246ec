/*
 * Parses the program's arguments into a CommandLine and throws CommandLineError for an unknown
 * "--" option, a missing value or a bad delay. Arguments that match no branch, such as "-key
 * value" pairs, pass without an error.
 */
#include "app/shell/command_line.h"

#include <cmath>

namespace yarvel::app::shell {

CommandLine CommandLine::parse(const QStringList& arguments) {
  CommandLine line;
  // Advances the caller's index past the value, so the loop does not read it again as an option.
  auto value = [&](int& i) {
    if (i + 1 >= arguments.size()) {
      throw CommandLineError((arguments[i] + " needs a value.").toStdString());
    }
    return arguments[++i];
  };
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == "--scene") {
      line.sceneFile = value(i);
    } else if (argument == "--screenshot") {
      line.screenshotFile = value(i);
    } else if (argument == "--screenshot-after") {
      bool ok = false;
      line.screenshotAfterSeconds = value(i).toDouble(&ok);
      if (!ok || !std::isfinite(line.screenshotAfterSeconds) || line.screenshotAfterSeconds < 0) {
        throw CommandLineError("--screenshot-after needs a number of seconds, 0 or more.");
      }
    } else if (argument.startsWith("yarvel:", Qt::CaseInsensitive)) {
      line.urls.append(QUrl(argument));
    } else if (argument.startsWith("--")) {
      throw CommandLineError(("Unknown option " + argument + ".\n" + usage()).toStdString());
    }
  }
  return line;
}

QString CommandLine::usage() {
  return QStringLiteral(
      "Usage: Yarvel [--scene FILE.xml] [--screenshot FILE.png [--screenshot-after SECONDS]] "
      "[yarvel://URL]");
}

}  // namespace yarvel::app::shell
