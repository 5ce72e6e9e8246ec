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

namespace yarvel::terminal {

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

// What a paste types and what kind of clipboard content it came from.
struct PastePayload {
  QString text;
  QString kind;  // "files", "file_url", "text", "url" or "image"
  bool operator==(const PastePayload&) const = default;
};

// The path in single quotes, each single quote in it written as '"'"'.
QString shellQuoted(const QString& path);
std::optional<PastePayload> resolvePaste(const QStringList& strings, const std::vector<QUrl>& urls);
std::vector<QUrl> pasteFileURLs(const std::vector<PasteboardItem>& items);

// Saves each PNG under home/yarvel-work/terminal-paste/<session id>/ and returns the paths in
// order. Throws TerminalPosixError or std::filesystem::filesystem_error; a failure leaves none of
// the files it made.
std::vector<std::string> saveClipboardImages(const std::vector<QByteArray>& pngImages,
                                             const std::string& home, const QUuid& sessionID);

class ClipboardReadError : public std::runtime_error {
 public:
  enum class Case { unreadableImage, changedDuringPaste };
  explicit ClipboardReadError(Case which);
  Case which() const { return which_; }

 private:
  Case which_;
};

// What a paste of the board types: files first, then images (saved as PNG files), then text and
// links. Throws ClipboardReadError, or the image saver's errors.
std::optional<PastePayload> readClipboard(const TerminalPasteboard& board, const std::string& home,
                                          const QUuid& sessionID);

// The canonical upper-case form of a session identifier, as folder names use it.
std::string canonicalUuid(const QUuid& id);

}  // namespace yarvel::terminal
