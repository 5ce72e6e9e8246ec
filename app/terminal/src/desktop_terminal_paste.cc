/*
 * Turns the clipboard into one string to be typed at a shell prompt, with a label for its kind.
 * The reader tries local files first, then images, then text and other addresses. Images are
 * encoded as PNG, saved in a private folder for the session and pasted as quoted paths, so they
 * rejoin the route that files take. The board's change count is read first and compared again
 * before each result is built, so content from two different copies isn't mixed.
 */
#include "terminal/desktop_terminal_paste.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <algorithm>
#include <array>
#include <cerrno>

#include "app/common/uuid_text.h"
#include "base/check.h"
#include "terminal/terminal_files.h"

namespace yarvel::terminal {

std::string canonicalUuid(const QUuid& id) { return app::common::uuidText(id).toStdString(); }

// A single-quoted shell word can't contain a single quote, so each one closes the word, adds a
// double-quoted quote and reopens it: `a'b` becomes `'a'"'"'b'`. An empty path still gives a word,
// `''`.
QString shellQuoted(const QString& path) {
  QString escaped = path;
  escaped.replace(QLatin1String("'"), QLatin1String("'\"'\"'"));
  return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

namespace {

QString joinedQuotedPaths(const std::vector<QUrl>& urls) {
  QStringList parts;
  for (const QUrl& url : urls) parts << shellQuoted(url.toLocalFile());
  return parts.join(QLatin1Char(' '));
}

std::optional<QUrl> fileURL(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (url.isValid() && url.isLocalFile()) return url;
  return std::nullopt;
}

}  // namespace

// Quotes paths only when every URL is local; one web address among them sends the whole list past
// the first branch. Then the first string wins if it isn't empty, and only without it are the URLs
// joined as encoded addresses. Nothing usable gives no payload.
std::optional<PastePayload> resolvePaste(const QStringList& strings,
                                         const std::vector<QUrl>& urls) {
  if (!urls.empty() &&
      std::all_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); })) {
    return PastePayload{joinedQuotedPaths(urls), "files"};
  }
  if (!strings.isEmpty() && !strings.first().isEmpty()) {
    const QString& text = strings.first();
    if (!text.contains(QLatin1Char('\n'))) {
      if (auto url = fileURL(text))
        return PastePayload{shellQuoted(url->toLocalFile()), "file_url"};
    }
    return PastePayload{text, "text"};
  }
  if (!urls.empty()) {
    QStringList addresses;
    for (const QUrl& url : urls) addresses << url.toString(QUrl::FullyEncoded);
    return PastePayload{addresses.join(QLatin1Char(' ')), "url"};
  }
  return std::nullopt;
}

// Accepts the value as a URL, text or UTF-8 bytes, and takes at most one file from each item, in
// item order. Values that don't name a local file are skipped.
std::vector<QUrl> pasteFileURLs(const std::vector<PasteboardItem>& items) {
  std::vector<QUrl> found;
  for (const auto& item : items) {
    auto value = item.find("public.file-url");
    if (value == item.end()) continue;
    std::optional<QUrl> url;
    if (auto* asUrl = std::get_if<QUrl>(&value->second)) {
      if (asUrl->isLocalFile()) url = *asUrl;
    } else if (auto* asText = std::get_if<QString>(&value->second)) {
      url = fileURL(*asText);
    } else if (auto* asBytes = std::get_if<QByteArray>(&value->second)) {
      url = fileURL(QString::fromUtf8(*asBytes));
    }
    if (url) found.push_back(*url);
  }
  return found;
}

namespace {

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
// O_DIRECTORY when it isn't a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes the folder descriptors whatever way the save ends.
struct FolderDescriptors {
  int store = -1;
  int session = -1;
  ~FolderDescriptors() {
    if (session >= 0) close(session);
    if (store >= 0) close(store);
  }
};

}  // namespace

// Saves all the images or throws. Folders are held open and files are created relative to the
// session's descriptor, so a rename of the path midway doesn't redirect later files. The paths
// come back in the order of the images.
std::vector<std::string> saveClipboardImages(const std::vector<QByteArray>& pngImages,
                                             const std::string& home, const QUuid& sessionID) {
  if (pngImages.empty()) return {};
  const std::filesystem::path store =
      std::filesystem::path(home) / "yarvel-work" / "terminal-paste";
  makePrivateFolders(store);
  FolderDescriptors folders;
  folders.store = open(store.c_str(), kFolderFlags);
  if (folders.store < 0) throwPosixError("open terminal-paste");
  const std::string sessionName = canonicalUuid(sessionID);
  // The folder exists already from the second image paste of a session on, so that isn't an error;
  // the fchmod below then sets its mode again.
  if (mkdirat(folders.store, sessionName.c_str(), 0700) != 0 && errno != EEXIST) {
    throwPosixError("mkdir session folder");
  }
  folders.session = openat(folders.store, sessionName.c_str(), kFolderFlags);
  if (folders.session < 0) throwPosixError("open session folder");
  if (fchmod(folders.session, 0700) != 0) throwPosixError("chmod session folder");

  std::vector<std::string> paths;
  std::vector<std::string> names;
  // Removes the files this call made and leaves the folder, which may hold images from earlier
  // pastes.
  auto discard = [&] {
    for (const auto& name : names) unlinkat(folders.session, name.c_str(), 0);
  };
  for (const QByteArray& png : pngImages) {
    const std::string name = "clipboard-" + canonicalUuid(QUuid::createUuid()) + ".png";
    const int file = createPrivateFile(folders.session, name);
    if (file < 0) {
      // Copied first because the unlinks in `discard` can change errno.
      const int error = errno;
      discard();
      throw TerminalPosixError(error, "create clipboard image");
    }
    // Recorded before the write so that a partly written file is removed too.
    names.push_back(name);
    paths.push_back((store / sessionName / name).string());
    const int error = writeAll(file, std::string_view(png.constData(), png.size()));
    close(file);
    if (error != 0) {
      discard();
      throw TerminalPosixError(error, "write clipboard image");
    }
  }
  return paths;
}

namespace {

const char* description(ClipboardReadError::Case which) {
  switch (which) {
    case ClipboardReadError::Case::unreadableImage:
      return "Could not read the clipboard image. Copy the image again and retry Paste.";
    case ClipboardReadError::Case::changedDuringPaste:
      return "The clipboard changed while pasting. Try Paste again.";
  }
  YARVEL_CHECK(false, "every clipboard read error has its sentence");
  return "";
}

constexpr std::array<const char*, 6> kPreferredImageTypes = {"public.png",         "public.jpeg",
                                                             "public.tiff",        "public.heic",
                                                             "com.compuserve.gif", "public.image"};

// Type identifiers known to conform to the generic image type.
bool conformsToImage(const std::string& type) {
  static const std::array<const char*, 9> kImageTypes = {
      "public.png",        "public.jpeg",          "public.tiff",
      "public.heic",       "com.compuserve.gif",   "public.image",
      "com.microsoft.bmp", "org.webmproject.webp", "public.svg-image"};
  return std::find(kImageTypes.begin(), kImageTypes.end(), type) != kImageTypes.end();
}

// Tries the preferred types in their listed order, then the item's other keys sorted by name. An
// item with both TIFF and PNG data therefore yields the PNG. A null or undecodable value moves on
// to the next key instead of ending the search.
std::optional<QImage> image(const PasteboardItem& item) {
  std::vector<std::string> keys(kPreferredImageTypes.begin(), kPreferredImageTypes.end());
  for (const auto& [key, value] : item) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  std::sort(keys.begin() + kPreferredImageTypes.size(), keys.end());
  for (const auto& key : keys) {
    auto value = item.find(key);
    if (value == item.end()) continue;
    if (auto* asImage = std::get_if<QImage>(&value->second)) {
      if (!asImage->isNull()) return *asImage;
    } else if (auto* asBytes = std::get_if<QByteArray>(&value->second)) {
      // Raw bytes are decoded only under a known image type; a ready QImage is taken under
      // whatever key holds it.
      if (!conformsToImage(key)) continue;
      QImage decoded = QImage::fromData(*asBytes);
      if (!decoded.isNull()) return decoded;
    }
  }
  return std::nullopt;
}

void checkChangeCount(const TerminalPasteboard& board, int64_t initial) {
  if (board.changeCount() != initial)
    throw ClipboardReadError(ClipboardReadError::Case::changedDuringPaste);
}

QByteArray encodedPNG(const QImage& picture) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (picture.isNull() || !picture.save(&buffer, "PNG")) {
    throw ClipboardReadError(ClipboardReadError::Case::unreadableImage);
  }
  return bytes;
}

}  // namespace

ClipboardReadError::ClipboardReadError(Case which)
    : std::runtime_error(description(which)), which_(which) {}

// The order of the branches is the priority: files named by items, files among the board's URLs,
// images, then text. Each branch checks the change count after its last read of the board and
// before it returns a payload.
std::optional<PastePayload> readClipboard(const TerminalPasteboard& board, const std::string& home,
                                          const QUuid& sessionID) {
  const int64_t initial = board.changeCount();
  const auto items = board.items();
  const auto itemFiles = pasteFileURLs(items);
  const auto urls = board.urls();
  if (!itemFiles.empty()) {
    checkChangeCount(board, initial);
    return resolvePaste({}, itemFiles);
  }
  std::vector<QUrl> boardFiles;
  std::copy_if(urls.begin(), urls.end(), std::back_inserter(boardFiles),
               [](const QUrl& url) { return url.isLocalFile(); });
  if (!boardFiles.empty()) {
    checkChangeCount(board, initial);
    return resolvePaste({}, boardFiles);
  }
  std::vector<QImage> images;
  for (const auto& item : items) {
    if (auto found = image(item)) images.push_back(*found);
  }
  // The board's own images are asked for only when no item gave one.
  if (images.empty() && board.hasImages()) images = board.images();
  if (!images.empty()) {
    std::vector<QByteArray> pngs;
    for (const QImage& picture : images) pngs.push_back(encodedPNG(picture));
    // Checked before saving, so a clipboard that changed leaves no files behind.
    checkChangeCount(board, initial);
    std::vector<QUrl> saved;
    for (const auto& path : saveClipboardImages(pngs, home, sessionID)) {
      saved.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    auto payload = resolvePaste({}, saved);
    // The saved paths are all local, so `resolvePaste` has labelled them "files"; the label is
    // corrected here. The list isn't empty, so there is a payload.
    payload->kind = "image";
    return payload;
  }
  // An image the board announces but can't deliver is an error, so the user is told instead of
  // getting some accompanying text.
  if (board.hasImages()) throw ClipboardReadError(ClipboardReadError::Case::unreadableImage);
  const QStringList strings = board.strings();
  checkChangeCount(board, initial);
  // No URL here is local, because those returned above; they count only if there is no text.
  return resolvePaste(strings, urls);
}

}  // namespace yarvel::terminal
