#pragma once
// An invitation from a running Isaac Lab task to play it back: yarvel://isaaclab/<port>/<token>.

#include <QString>
#include <QUrl>
#include <optional>

namespace yarvel::app::shell {

struct IsaacLabInvitation {
  int port = 0;
  QString token;  // 64 lower-case hexadecimal characters

  // The invitation a URL carries, or none.
  static std::optional<IsaacLabInvitation> fromURL(const QUrl& url);
  bool operator==(const IsaacLabInvitation&) const = default;
};

}  // namespace yarvel::app::shell
