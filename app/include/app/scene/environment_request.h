#pragma once
// What environment a scene was loaded from, and a pending or failed switch to another one.

#include <QString>
#include <QUuid>
#include <optional>

namespace yarvel::app::scene {

struct EnvironmentSelection {
  std::optional<QString> itemID;
  bool emptyFloor = false;
  bool droidTable = false;            // the DROID tabletop preset
  std::optional<QString> definition;  // a stored scene definition

  bool operator==(const EnvironmentSelection&) const = default;
};

struct EnvironmentRequest {
  QUuid id;
  EnvironmentSelection previous;
  EnvironmentSelection target;
  QString title;         // shown to the user
  bool persist = false;  // remember the choice
};

}  // namespace yarvel::app::scene
