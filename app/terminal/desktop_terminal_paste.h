// What a paste types into the shell: quoted file paths, text as it stands, link addresses,
// or the quoted paths of clipboard images saved as PNG files.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace yarvel {

// One clipboard item: type identifier ("public.file-url", "public.png", ...) to its value.
using PasteboardValue = std::variant<QUrl, QString, QByteArray, QImage>;
using PasteboardItem = std::map<std::string, PasteboardValue>;

// What the clipboard reader needs of a pasteboard.
class TerminalPasteboard {
 public:
  virtual ~TerminalPasteboard() = default;
  virtual int64_t changeCount() const = 0;
  virtual std::vector<PasteboardItem> items() const = 0;
  virtual std::vector<QUrl> urls() const = 0;
  virtual bool hasImages() const = 0;
  virtual std::vector<QImage> images() const = 0;
  virtual QStringList strings() const = 0;
};

namespace DesktopTerminalPaste {

struct Payload {
  QString text;
  QString kind;  // "files", "file_url", "text", "url" or "image"
  bool operator==(const Payload&) const = default;
};

// The path in single quotes, each single quote in it written as '"'"'.
QString shellQuoted(const QString& path);
std::optional<Payload> resolve(const QStringList& strings, const std::vector<QUrl>& urls);
std::vector<QUrl> fileURLs(const std::vector<PasteboardItem>& items);

}  // namespace DesktopTerminalPaste

namespace DesktopTerminalImageFiles {

// Saves each PNG under home/yarvel-work/terminal-paste/<session id>/ and returns the paths in
// order. Throws TerminalPosixError or std::filesystem::filesystem_error; a failure leaves none of
// the files it made.
std::vector<std::string> save(const std::vector<QByteArray>& pngImages, const std::string& home,
                              const QUuid& sessionID);

}  // namespace DesktopTerminalImageFiles

namespace DesktopTerminalClipboard {

class ReadError : public std::runtime_error {
 public:
  enum class Case { unreadableImage, changedDuringPaste };
  explicit ReadError(Case which);
  Case which() const { return which_; }

 private:
  Case which_;
};

std::optional<DesktopTerminalPaste::Payload> read(const TerminalPasteboard& board,
                                                  const std::string& home, const QUuid& sessionID);

}  // namespace DesktopTerminalClipboard

// The canonical upper-case form of a session identifier, as folder names use it.
std::string canonicalUuid(const QUuid& id);

}  // namespace yarvel
