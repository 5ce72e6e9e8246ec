// The system clipboard as the paste reader sees it: one item per copied file and one for the
// rest, type identifiers for the formats, and a count of changes.
#pragma once

#include <QObject>

#include "terminal/desktop_terminal_paste.h"

namespace yarvel::terminal {

class GeneralPasteboard : public QObject, public TerminalPasteboard {
  Q_OBJECT

 public:
  // The application's clipboard; made on first use on the GUI thread.
  static GeneralPasteboard& shared();

  int64_t changeCount() const override { return changeCount_; }
  std::vector<PasteboardItem> items() const override;
  std::vector<QUrl> urls() const override;
  bool hasImages() const override;
  std::vector<QImage> images() const override;
  QStringList strings() const override;
  void setString(const QString& text);

 private:
  GeneralPasteboard();
  int64_t changeCount_ = 0;
};

}  // namespace yarvel::terminal
