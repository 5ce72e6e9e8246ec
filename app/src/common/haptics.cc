#include "app/common/haptics.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace yarvel::app::common {
namespace {
Q_LOGGING_CATEGORY(lcHaptics, "yarvel.haptics", QtInfoMsg)
}

Haptics& Haptics::shared() {
  static Haptics haptics(
      !QCoreApplication::arguments().contains(QStringLiteral("-YarvelNoHaptics")));
  return haptics;
}

void Haptics::transient(float intensity, float sharpness, Impact) {
  taps_.fetch_add(1);
  qCDebug(lcHaptics).noquote() << QStringLiteral(
                                      "[haptics] no haptic engine here: tap %1/%2 not played")
                                      .arg(intensity)
                                      .arg(sharpness);
}

}  // namespace yarvel::app::common
