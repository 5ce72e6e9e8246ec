#include "app/common/keychain.h"

#include "app/common/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

namespace yarvel::app::common {
namespace {

TEST(Keychain, FileFallbackKeepsSecretsPrivateAndRemovesThem) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/config/secrets.json";
  Keychain keychain(path);
  EXPECT_FALSE(keychain.read("remotePolicyKey").has_value());
  keychain.write("remotePolicyKey", "s3cret key");
  keychain.write("remotePolicyURL", "ws://10.0.0.5:8000");
  EXPECT_EQ(Keychain(path).read("remotePolicyKey"), "s3cret key");

  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_FALSE(QFile::exists(path + ".tmp"));

  keychain.remove("remotePolicyKey");
  EXPECT_FALSE(keychain.read("remotePolicyKey").has_value());
  EXPECT_EQ(keychain.read("remotePolicyURL"), "ws://10.0.0.5:8000");
}

TEST(Keychain, UnwritableFolderIsAWordedFailure) {
  Keychain keychain(QStringLiteral("/proc/yarvel-no-such/secrets.json"));
  try {
    keychain.write("a", "b");
    FAIL() << "expected a failure";
  } catch (const KeychainError& error) {
    EXPECT_NE(std::string(error.what()).find("secrets file"), std::string::npos);
  }
}

}  // namespace
}  // namespace yarvel::app::common
