#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QProcess>
#include <csignal>

#include "terminal/desktop_terminal_paste.h"
#include "terminal/terminal_files.h"
#include "terminal_test_support.h"

namespace yarvel::terminal {
namespace {

namespace fs = std::filesystem;

// A pasteboard of fixed contents; `onRead` runs when the images are taken, as another program
// copying something would.
struct FakePasteboard : TerminalPasteboard {
  int64_t count = 7;
  std::vector<PasteboardItem> itemList;
  std::vector<QUrl> urlList;
  std::vector<QImage> imageList;
  QStringList stringList;
  bool claimsImages = false;
  std::function<void()> onRead;

  int64_t changeCount() const override { return count; }
  std::vector<PasteboardItem> items() const override { return itemList; }
  std::vector<QUrl> urls() const override { return urlList; }
  bool hasImages() const override { return claimsImages || !imageList.empty(); }
  std::vector<QImage> images() const override {
    if (onRead) onRead();
    return imageList;
  }
  QStringList strings() const override { return stringList; }
};

QImage smallImage() {
  QImage picture(3, 2, QImage::Format_RGB32);
  picture.fill(Qt::red);
  return picture;
}

QByteArray pngOf(const QImage& picture) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return bytes;
}

TEST(TerminalPaste, ResolvesStringsAndUrls) {
  const QUrl fileA = QUrl::fromLocalFile("/tmp/a b.txt");
  const QUrl fileB = QUrl::fromLocalFile("/tmp/it's here.png");
  const QUrl web("https://example.com/page?q=1");
  struct Case {
    const char* name;
    QStringList strings;
    std::vector<QUrl> urls;
    std::optional<PastePayload> expected;
  };
  const std::vector<Case> cases = {
      {"two files",
       {"ignored"},
       {fileA, fileB},
       PastePayload{"'/tmp/a b.txt' '/tmp/it'\"'\"'s here.png'", "files"}},
      {"file url string",
       {"file:///tmp/a%20b.txt"},
       {},
       PastePayload{"'/tmp/a b.txt'", "file_url"}},
      {"file url with line feed",
       {"file:///tmp/a\nmore"},
       {},
       PastePayload{"file:///tmp/a\nmore", "text"}},
      {"string beats url", {"hello"}, {web}, PastePayload{"hello", "text"}},
      {"url alone",
       {},
       {web, QUrl("mailto:a@b.c")},
       PastePayload{"https://example.com/page?q=1 mailto:a@b.c", "url"}},
      {"mixed urls are links",
       {},
       {fileA, web},
       PastePayload{"file:///tmp/a%20b.txt https://example.com/page?q=1", "url"}},
      {"empty first string", {"", "later"}, {}, std::nullopt},
      {"nothing", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePaste(c.strings, c.urls), c.expected) << c.name;
  }
}

TEST(TerminalPaste, QuotedPathReadsBackThroughAShell) {
  const QString path = "/tmp/it's here.png";
  const QString quoted = shellQuoted(path);
  EXPECT_EQ(quoted.size(), 24);
  QProcess shell;
  shell.start("/bin/sh", {"-c", "printf %s " + quoted});
  ASSERT_TRUE(shell.waitForFinished());
  EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()), path);
}

TEST(TerminalPaste, FileUrlsOfItemsTakeEachValueForm) {
  const std::vector<PasteboardItem> items = {
      {{"public.file-url", QUrl::fromLocalFile("/one")}},
      {{"public.file-url", QString("file:///two")}},
      {{"public.file-url", QByteArray("file:///three")}},
      {{"public.file-url", QString("https://not.a.file")}},
      {{"public.utf8-plain-text", QString("file:///four")}},
  };
  std::vector<QString> paths;
  for (const auto& url : pasteFileURLs(items)) paths.push_back(url.toLocalFile());
  EXPECT_EQ(paths, (std::vector<QString>{"/one", "/two", "/three"}));
}

TEST(TerminalClipboard, CopiedFileWinsOverStringAndImage) {
  test::TempFolder home;
  FakePasteboard board;
  board.itemList = {{{"public.file-url", QUrl::fromLocalFile("/tmp/report.pdf")},
                     {"public.png", pngOf(smallImage())}}};
  board.stringList = {"report.pdf"};
  const auto payload = readClipboard(board, home.path(), QUuid::createUuid());
  EXPECT_EQ(payload, (PastePayload{"'/tmp/report.pdf'", "files"}));
  EXPECT_FALSE(fs::exists(home.path() / "yarvel-work"));
}

TEST(TerminalClipboard, ImageIsSavedAsPrivatePngUnderTheSessionFolder) {
  test::TempFolder home;
  const QUuid session = QUuid::createUuid();
  FakePasteboard board;
  board.itemList = {{{"public.png", pngOf(smallImage())}}};
  const auto first = readClipboard(board, home.path(), session);
  const auto second = readClipboard(board, home.path(), session);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, "image");
  EXPECT_NE(first->text, second->text);
  const fs::path folder = home.path() / "yarvel-work" / "terminal-paste" / canonicalUuid(session);
  std::vector<fs::path> files(fs::directory_iterator(folder), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 2u);
  const fs::path saved = first->text.mid(1, first->text.size() - 2).toStdString();
  EXPECT_EQ(saved.parent_path(), folder);
  EXPECT_TRUE(saved.filename().string().starts_with("clipboard-"));
  EXPECT_EQ(saved.extension(), ".png");
  struct stat info;
  ASSERT_EQ(stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  QImage reread(QString::fromStdString(saved.string()));
  EXPECT_EQ(reread.size(), QSize(3, 2));
}

TEST(TerminalClipboard, ImageDataUnderANonImageTypeIsNotUsed) {
  test::TempFolder home;
  FakePasteboard board;
  board.itemList = {{{"com.example.data", pngOf(smallImage())}}};
  board.stringList = {"fallback"};
  EXPECT_EQ(readClipboard(board, home.path(), QUuid::createUuid()),
            (PastePayload{"fallback", "text"}));
}

TEST(TerminalClipboard, ReadErrors) {
  test::TempFolder home;
  using Case = ClipboardReadError::Case;
  auto errorOf = [&](FakePasteboard& board) -> std::optional<Case> {
    try {
      readClipboard(board, home.path(), QUuid::createUuid());
    } catch (const ClipboardReadError& error) {
      return error.which();
    }
    return std::nullopt;
  };
  FakePasteboard changing;
  changing.imageList = {smallImage()};
  changing.onRead = [&] { ++changing.count; };
  EXPECT_EQ(errorOf(changing), Case::changedDuringPaste);
  EXPECT_FALSE(fs::exists(home.path() / "yarvel-work"));

  FakePasteboard unreadable;
  unreadable.claimsImages = true;
  EXPECT_EQ(errorOf(unreadable), Case::unreadableImage);
  EXPECT_STREQ(ClipboardReadError(Case::changedDuringPaste).what(),
               "The clipboard changed while pasting. Try Paste again.");
}

TEST(TerminalImageFiles, SymbolicLinkAtTheSessionFolderIsRefused) {
  test::TempFolder home;
  test::TempFolder elsewhere;
  const QUuid session = QUuid::createUuid();
  const fs::path store = home.path() / "yarvel-work" / "terminal-paste";
  fs::create_directories(store);
  fs::create_directory_symlink(elsewhere.path(), store / canonicalUuid(session));
  EXPECT_THROW(saveClipboardImages({pngOf(smallImage())}, home.path(), session),
               TerminalPosixError);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(TerminalImageFiles, FailedSaveLeavesNoFiles) {
  test::TempFolder home;
  const QUuid session = QUuid::createUuid();
  // A file-size limit plays the full disk: the second of three images cannot be written.
  rlimit original;
  getrlimit(RLIMIT_FSIZE, &original);
  rlimit small = original;
  small.rlim_cur = 64;
  auto previous = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  const std::vector<QByteArray> images = {QByteArray(10, 'a'), QByteArray(1000, 'b'),
                                          QByteArray(10, 'c')};
  EXPECT_THROW(saveClipboardImages(images, home.path(), session), TerminalPosixError);
  setrlimit(RLIMIT_FSIZE, &original);
  signal(SIGXFSZ, previous);
  const fs::path folder = home.path() / "yarvel-work" / "terminal-paste" / canonicalUuid(session);
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace yarvel::terminal
