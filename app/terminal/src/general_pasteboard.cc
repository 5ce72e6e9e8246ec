/*
 * Presents the Qt clipboard as a list of typed items, plus shortcuts for URLs, images and text,
 * and writes text back. Each read fetches the current data again, so nothing is cached except a
 * counter that grows with each change signal. An absent clipboard payload gives empty results.
 */
#include "terminal/general_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace yarvel::terminal {

namespace {

// The clipboard owns the returned object and may replace it on the next change, so callers use it
// at once and don't keep it.
const QMimeData* clipboardData() { return QGuiApplication::clipboard()->mimeData(); }

// Type identifiers of the clipboard formats the paste reader knows.
std::string typeIdentifier(const QString& mimeType) {
  static const std::map<QString, std::string> kKnownTypes = {
      {"image/png", "public.png"},
      {"image/jpeg", "public.jpeg"},
      {"image/tiff", "public.tiff"},
      {"image/heic", "public.heic"},
      {"image/gif", "com.compuserve.gif"},
      {"image/bmp", "com.microsoft.bmp"},
      {"image/webp", "org.webmproject.webp"},
      {"image/svg+xml", "public.svg-image"},
      {"text/plain", "public.utf8-plain-text"},
      {"text/html", "public.html"}};
  auto found = kKnownTypes.find(mimeType);
  // Unlisted types pass through unchanged: "application/pdf" stays "application/pdf".
  return found != kKnownTypes.end() ? found->second : mimeType.toStdString();
}

}  // namespace

GeneralPasteboard& GeneralPasteboard::shared() {
  // Never deleted, and first used after QGuiApplication exists, because the constructor connects
  // to its clipboard.
  static GeneralPasteboard* board = new GeneralPasteboard();
  return *board;
}

GeneralPasteboard::GeneralPasteboard() {
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { ++changeCount_; });
}

// Makes one item per local file, then one item holding every other format. Two copied files with
// accompanying plain text give three items.
std::vector<PasteboardItem> GeneralPasteboard::items() const {
  const QMimeData* data = clipboardData();
  if (data == nullptr) return {};
  std::vector<PasteboardItem> items;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) items.push_back({{"public.file-url", url}});
  }
  PasteboardItem rest;
  for (const QString& format : data->formats()) {
    // Local files were already added above. Web URLs are left out here but remain available
    // through urls().
    if (format == QLatin1String("text/uri-list")) continue;
    // Plain text is stored as a decoded QString, other formats as raw bytes.
    if (format == QLatin1String("text/plain")) {
      rest.emplace(typeIdentifier(format), data->text());
    } else {
      rest.emplace(typeIdentifier(format), data->data(format));
    }
  }
  // The decoded picture sits beside any encoded bytes such as "public.png", so a reader can choose
  // either.
  if (data->hasImage()) rest.emplace("public.image", qvariant_cast<QImage>(data->imageData()));
  if (!rest.empty()) items.push_back(std::move(rest));
  return items;
}

std::vector<QUrl> GeneralPasteboard::urls() const {
  const QMimeData* data = clipboardData();
  if (data == nullptr) return {};
  const QList<QUrl> urls = data->urls();
  return {urls.begin(), urls.end()};
}

bool GeneralPasteboard::hasImages() const {
  const QMimeData* data = clipboardData();
  return data != nullptr && data->hasImage();
}

std::vector<QImage> GeneralPasteboard::images() const {
  const QMimeData* data = clipboardData();
  if (data == nullptr || !data->hasImage()) return {};
  QImage picture = qvariant_cast<QImage>(data->imageData());
  // The clipboard can offer an image that doesn't convert; callers then get an empty list, not a
  // null picture.
  if (picture.isNull()) return {};
  return {picture};
}

QStringList GeneralPasteboard::strings() const {
  const QMimeData* data = clipboardData();
  if (data == nullptr || !data->hasText()) return {};
  return {data->text()};
}

void GeneralPasteboard::setString(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
}

}  // namespace yarvel::terminal
