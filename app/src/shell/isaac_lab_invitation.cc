#include "app/shell/isaac_lab_invitation.h"

#include <QRegularExpression>
#include <QStringList>

namespace yarvel::app::shell {

std::optional<IsaacLabInvitation> IsaacLabInvitation::fromURL(const QUrl& url) {
  if (url.scheme().toLower() != "yarvel" || url.host().toLower() != "isaaclab") return std::nullopt;
  const QStringList parts = url.path().split('/', Qt::SkipEmptyParts);
  if (parts.size() != 2) return std::nullopt;
  bool ok = false;
  const int port = parts[0].toInt(&ok);
  // The token must be exactly 64 lowercase hex digits; uppercase ones are refused, although scheme
  // and host ignore case.
  static const QRegularExpression kHex64(QStringLiteral("^[0-9a-f]{64}$"));
  if (!ok || port < 1 || port > 65535 || !kHex64.match(parts[1]).hasMatch()) return std::nullopt;
  return IsaacLabInvitation{port, parts[1]};
}

}  // namespace yarvel::app::shell
