/*
 * Provides the one process-wide notifier, built on first use.
 */
#include "app/shell/app_notifier.h"

namespace yarvel::app::shell {

AppNotifier& AppNotifier::shared() {
  static AppNotifier notifier;
  return notifier;
}

}  // namespace yarvel::app::shell
