#include "shell/app_notifier.h"

namespace yarvel::shell {

AppNotifier& AppNotifier::shared() {
  static AppNotifier notifier;
  return notifier;
}

}  // namespace yarvel::shell
