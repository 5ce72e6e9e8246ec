// Saved remote policy servers: entries in the user defaults, keys in the keychain (its file
// form here), surviving a restart.
#include "app/policy/remote_policy_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/common/keychain.h"
#include "app/shell/user_defaults.h"

namespace yarvel::app::policy {
namespace {

using remote_policy::DirectServer;
using remote_policy::PolicyServerKind;
using Config = RemotePolicyConfig;

struct Store : ::testing::Test {
  QTemporaryDir folder;
  common::Keychain keychain{folder.filePath(QStringLiteral("secrets.json"))};
  std::unique_ptr<shell::UserDefaults> defaults = open();

  std::unique_ptr<shell::UserDefaults> open() const {
    return std::make_unique<shell::UserDefaults>(folder.filePath(QStringLiteral("settings.ini")));
  }
  // The next run of the studio: new defaults over the same file, a new store.
  std::unique_ptr<RemotePolicyStore> restart() {
    defaults = open();
    return std::make_unique<RemotePolicyStore>(*defaults, keychain);
  }
  QByteArray stored() const {
    return defaults->value(RemotePolicyStore::kDefaultsKey).toByteArray();
  }
};

DirectServer server(PolicyServerKind kind, std::string url) {
  DirectServer s;
  s.kind = kind;
  s.url = std::move(url);
  s.options.hz = 15;
  return s;
}

TEST_F(Store, SavingAgainUpdatesTheEntryInPlace) {
  auto store = restart();
  const auto first = store->save("Lab", "Go1", {Config::Direct{"http://10.0.0.5:8000", "k1"}});
  store->save("Other", "Go1", {Config::Direct{"http://10.0.0.9:8000", ""}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 36);
  EXPECT_EQ(first->id, first->id.toUpper());
  const auto again =
      store->save("  Lab 2 ", "Go1",
                  {Config::Server{server(PolicyServerKind::openpi, "http://10.0.0.5:8000"), "k2"}});
  ASSERT_EQ(store->all().size(), 2u);
  EXPECT_EQ(store->all()[0].id, first->id);
  EXPECT_EQ(store->all()[0].name, "Lab 2");
  EXPECT_EQ(store->all()[0], *again);
  EXPECT_TRUE(again->server);
  EXPECT_EQ(
      store->config(*again),
      (Config{Config::Server{server(PolicyServerKind::openpi, "http://10.0.0.5:8000"), "k2"}}));
  // The key is in the keychain, never in the stored list.
  EXPECT_FALSE(stored().contains("k2"));
  EXPECT_EQ(keychain.read("remotePolicy." + first->id.toStdString()), "k2");

  auto next = restart();
  ASSERT_EQ(next->all().size(), 2u);
  EXPECT_EQ(next->all()[0], *again);
  EXPECT_EQ(next->config(next->all()[0]), store->config(*again));
  EXPECT_EQ(next->all()[1].detail(), "http://10.0.0.9:8000");
}

TEST_F(Store, EntriesBelongToTheirRobot) {
  auto store = restart();
  store->save("A", "Go1", {Config::Direct{"http://h:1", ""}});
  store->save("A", "Arm", {Config::Direct{"http://h:1", ""}});
  EXPECT_EQ(store->all().size(), 2u);
  ASSERT_EQ(store->policies("Arm").size(), 1u);
  EXPECT_EQ(store->policies("Arm")[0].robot, "Arm");
  EXPECT_EQ(store->policies("Go1")[0].robot, "Go1");
  EXPECT_TRUE(store->policies("go1").empty());
  EXPECT_FALSE(store->save("R", "Go1", {Config::Relay{"ABC123"}}));
  EXPECT_EQ(store->all().size(), 2u);
}

TEST_F(Store, NamesFromTheAddressWhenNoneIsGiven) {
  auto store = restart();
  EXPECT_EQ(store->save(" \t", "Go1", {Config::Direct{"http://policy.lab:9000/x", ""}})->name,
            "policy.lab");
  EXPECT_EQ(store->save("", "Go1", {Config::Direct{"not a url", ""}})->name, "Remote policy");
  EXPECT_EQ(store->save("", "Go1", {Config::Direct{"", ""}})->name, "Remote policy");
}

TEST_F(Store, AnEmptyKeyRemovesTheSavedOneAndIsNotLookedUp) {
  auto store = restart();
  const auto entry = store->save("Lab", "Go1", {Config::Direct{"http://h:1", "secret"}});
  const std::string account = "remotePolicy." + entry->id.toStdString();
  EXPECT_EQ(keychain.read(account), "secret");
  const auto keyless = store->save("Lab", "Go1", {Config::Direct{"http://h:1", ""}});
  EXPECT_FALSE(keyless->hasKey);
  EXPECT_FALSE(keychain.read(account));
  keychain.write(account, "stray");
  EXPECT_EQ(store->config(*keyless), (Config{Config::Direct{"http://h:1", ""}}));
  // hasKey without a key in the keychain sends an empty key.
  keychain.remove(account);
  SavedRemotePolicy claimed = *keyless;
  claimed.hasKey = true;
  EXPECT_EQ(store->config(claimed), (Config{Config::Direct{"http://h:1", ""}}));
}

TEST_F(Store, TheStudiosOwnServerIsSavedAsAnAddress) {
  auto store = restart();
  const auto entry = store->save(
      "Own", "Go1", {Config::Server{server(PolicyServerKind::yarvel, "ws://h:8765"), "k"}});
  EXPECT_FALSE(entry->server);
  EXPECT_EQ(entry->url, "ws://h:8765");
  EXPECT_EQ(store->config(*entry), (Config{Config::Direct{"ws://h:8765", "k"}}));
}

TEST_F(Store, RelayedEntriesAreDroppedWhenTheStoreLoads) {
  const QByteArray withCode =
      R"([{"id":"A","name":"Paired","robot":"Go1","code":"XYZ","hasKey":false},
          {"id":"B","name":"Lab","robot":"Go1","url":"http://h:1","hasKey":false,"extra":1}])";
  defaults->setValue(RemotePolicyStore::kDefaultsKey, withCode);
  auto store = restart();
  ASSERT_EQ(store->all().size(), 1u);
  EXPECT_EQ(store->all()[0].id, "B");
  const QJsonArray rewritten = QJsonDocument::fromJson(stored()).array();
  ASSERT_EQ(rewritten.size(), 1);
  EXPECT_EQ(rewritten[0].toObject()["id"].toString(), "B");
  EXPECT_FALSE(rewritten[0].toObject().contains("code"));
}

TEST_F(Store, UnreadableDataIsLeftUntilTheNextSave) {
  const std::vector<QByteArray> unreadable{
      "not json",
      R"({"id":"B"})",
      R"([{"id":"B","name":"Lab","robot":"Go1","url":"http://h:1","hasKey":false},
          {"id":"C","name":"Lab","robot":"Go1","hasKey":"yes"}])",
      R"([{"id":"B","name":"Lab","robot":"Go1","url":7,"hasKey":false}])",
      R"([{"id":"B","name":"Lab","robot":"Go1","hasKey":false,"server":{"kind":"warp"}}])",
  };
  for (const QByteArray& data : unreadable) {
    SCOPED_TRACE(data.toStdString());
    defaults->setValue(RemotePolicyStore::kDefaultsKey, data);
    auto store = restart();
    EXPECT_TRUE(store->all().empty());
    EXPECT_EQ(stored(), data);
  }
  auto store = restart();
  store->save("Lab", "Go1", {Config::Direct{"http://h:1", ""}});
  EXPECT_EQ(QJsonDocument::fromJson(stored()).array().size(), 1);
}

TEST_F(Store, DetailLines) {
  SavedRemotePolicy entry;
  EXPECT_EQ(entry.detail(), "");
  entry.url = QStringLiteral("http://h:1");
  EXPECT_EQ(entry.detail(), "http://h:1");
  entry.server = server(PolicyServerKind::openpi, "ws://gpu:8000");
  EXPECT_EQ(entry.detail(), "openpi (π0 / π0.5) · ws://gpu:8000");
  entry.code = QStringLiteral("ABC");
  EXPECT_EQ(entry.detail(), "code ABC");
  EXPECT_EQ(restart()->config(entry), (Config{Config::Relay{"ABC"}}));
}

TEST_F(Store, AListThatCannotBeWrittenKeepsTheStoredOne) {
  auto store = restart();
  store->save("Lab", "Go1", {Config::Direct{"http://h:1", ""}});
  const QByteArray before = stored();
  DirectServer broken = server(PolicyServerKind::openpi, "ws://gpu:8000");
  broken.options.hz = std::numeric_limits<double>::infinity();
  store->save("Bad", "Go1", {Config::Server{broken, ""}});
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace yarvel::app::policy
