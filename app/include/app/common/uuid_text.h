#pragma once
// A UUID in its standard 36-character text form with upper-case digits.

#include <QString>
#include <QUuid>

namespace yarvel::app::common {

inline QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace yarvel::app::common
