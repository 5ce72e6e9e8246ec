// The connect sheet's rules without a window: robot choice, code normalisation, the address
// rule, enabled buttons, what a server connect remembers (and what it never writes), and a
// detection that fails stopping the connect. Also the client's status views and the
// pairing-link lines.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "app/remote_policy/pair_link_router.h"
#include "app/remote_policy/remote_policy_sheet_model.h"
#include "peer_support.h"

namespace yarvel::app::remote_policy {
namespace {

using Kind = RemotePolicyClientModel::StatusKind;

// Builds sheets over settings and keychain files in a temporary directory, with one client shared
// by all sheets of a test. The probe and the saving of servers are replaced by callbacks that
// record their arguments, so a test chooses the detection's answer and sees what would be saved.
class Sheet : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without its files.
    ASSERT_TRUE(dir_.isValid());
    defaults_ = std::make_unique<shell::UserDefaults>(dir_.filePath("defaults.ini"));
    keychain_ = std::make_unique<common::Keychain>(dir_.filePath("secrets.json"));
    client_ = std::make_unique<RemotePolicyClientModel>(RemotePolicyHooks{});
    // No relay listens here, so a pairing attempt ends in a failure without leaving the machine.
    client_->relayBaseURL = "http://127.0.0.1:1";
    // The client gets a plain pointer; haptics_ is declared before client_ and is therefore
    // destroyed after it.
    client_->haptics = &haptics_;
  }

  // The callbacks read the fixture's fields when they are called, so a test can change the robots
  // or the selection between sheets.
  SheetScene scene() {
    SheetScene s;
    s.robots = [this] { return robots; };
    s.selectedRobot = [this] { return selected; };
    s.engineJointNames = [this](int) { return jointNames; };
    // Ignores the index: every robot shares the fixture's client.
    s.remotePolicy = [this](int) { return client_.get(); };
    return s;
  }

  // Each call makes a new model over the same settings, keychain and client. A second sheet
  // therefore finds what the first one stored, which is how the tests check persistence.
  std::unique_ptr<RemotePolicySheetModel> sheet(QString robot = "Arm",
                                                std::optional<QString> instance = std::nullopt) {
    auto model =
        std::make_unique<RemotePolicySheetModel>(scene(), robot, instance, *defaults_, *keychain_);
    model->probe = [this](const std::string& address, const std::string& key) {
      // An empty list afterwards proves that no detection ran.
      probed.emplace_back(address, key);
      return probeAnswer;
    };
    model->saveServer = [this](const QString& name, const QString& robot,
                               const RemotePolicyConfig& config) {
      saved.push_back({name, robot, config});
    };
    return model;
  }

  // Detection finishes through the event loop, so a test has to wait here before it reads the
  // result.
  bool waitIdle(RemotePolicySheetModel& model) {
    return test::waitFor([&] { return !model.busy(); }, 5000);
  }

  struct Saved {
    QString name, robot;
    RemotePolicyConfig config;
  };
  // Declared first and so destroyed last, after the objects whose files lie in it.
  QTemporaryDir dir_;
  std::unique_ptr<shell::UserDefaults> defaults_;
  std::unique_ptr<common::Keychain> keychain_;
  common::Haptics haptics_{true};
  std::unique_ptr<RemotePolicyClientModel> client_;
  // The fields are the instance identity, the kind, whether it comes from a USD asset, and the
  // display name.
  std::vector<SheetScene::Robot> robots = {{"id-1", "Arm", false, "Arm"}};
  int selected = 0;
  std::optional<std::vector<std::string>> jointNames;
  // Detection fails unless a test sets another answer.
  ProbeOutcome probeAnswer = PolicyServerError("nothing answered", false);
  std::vector<std::pair<std::string, std::string>> probed;
  std::vector<Saved> saved;
};

// Covers the order of choice: a given instance decides alone, then the selected robot if its kind
// fits, then the first of the kind without a USD asset, and at last whatever is selected.
TEST_F(Sheet, FindsTheRobotItDrives) {
  robots = {
      {"a", "Go1", false, "Go1"}, {"b", "Arm", true, "Arm (USD)"}, {"c", "Arm", false, "Arm 2"}};
  // The selected Go1 is not an Arm, and the Arm at 1 is a USD asset, which leaves index 2.
  selected = 0;
  EXPECT_EQ(sheet()->robotIndex(), 2) << "the first robot of the kind without a USD asset";
  selected = 1;
  EXPECT_EQ(sheet()->robotIndex(), 1) << "the selected robot when it is of the kind";
  // The identity counts more than the kind: "a" is a Go1, although the sheet was asked for an Arm.
  EXPECT_EQ(sheet("Arm", "a")->robotIndex(), 0) << "an instance identity wins";
  auto missing = sheet("Arm", "gone");
  EXPECT_FALSE(missing->robotIndex()) << "an unknown instance finds nothing, even with others";
  EXPECT_EQ(missing->robotText(), "Add a Arm to the scene first.");
  EXPECT_EQ(missing->client(), nullptr);
  EXPECT_EQ(sheet("Humanoid")->robotIndex(), 1) << "no robot of the kind: the selected one";
  // The text uses the display name, not the kind.
  EXPECT_EQ(sheet()->robotText(),
            "Drives Arm (USD). The policy server gets the joint positions and the robot camera "
            "and sends action chunks back.");
  // The selection still says 1, so the fallback must not return an index that is no longer in the
  // list.
  robots.clear();
  EXPECT_FALSE(sheet("Humanoid")->robotIndex());
}

TEST_F(Sheet, CodeKeepsTheFirstSixNumbersAndEnablesConnect) {
  // In the first case the letter and the blank go, leaving 12345678, which is cut to 123456.
  // Numbers in another script are kept as typed, not turned into ASCII digits.
  const struct {
    QString typed, kept;
    bool canConnect;
  } cases[] = {
      {"12a34 5678", "123456", true},
      {"123456", "123456", true},
      {"12 34", "1234", false},
      {"١٢٣٤٥٦", "١٢٣٤٥٦", true},  // numbers by their Unicode properties
      {"", "", false},
  };
  auto model = sheet();
  // Tab 0 is the pairing code; what connect needs depends on the tab.
  model->setTab(0);
  for (const auto& c : cases) {
    model->setCode(c.typed);
    EXPECT_EQ(model->code(), c.kept) << c.typed.toStdString();
    EXPECT_EQ(model->canConnect(), c.canConnect) << c.typed.toStdString();
  }
}

TEST_F(Sheet, EditingTheCodeResetsAFailedPairingOnly) {
  auto model = sheet();
  // The relay at port 1 cannot be reached, which gives the failed pairing this test starts from.
  client_->connect({RemotePolicyConfig::Relay{"123456"}});
  ASSERT_TRUE(test::waitFor([&] { return client_->status().kind == Kind::disconnected; }, 10000));
  model->setCode("12345");
  EXPECT_EQ(client_->status().kind, Kind::idle) << "a failed pairing goes back to idle";
  // A client that failed on a server configuration is left alone.
  client_->connect({RemotePolicyConfig::Server{DirectServer{PolicyServerKind::http, "", {}}, ""}});
  // The empty server address is enough to end as disconnected, this time with a server
  // configuration.
  ASSERT_TRUE(test::waitFor([&] { return client_->status().kind == Kind::disconnected; }, 10000));
  model->setCode("1234");
  EXPECT_EQ(client_->status().kind, Kind::disconnected);
  client_->disconnectClient();
}

// Goes through the whole life of a remembered server: connect, inspect both files, reopen, edit,
// and connect again without a key.
TEST_F(Sheet, ServerConnectRemembersTheServerAndKeepsTheKeyInTheKeychain) {
  auto model = sheet();
  model->setTab(1);
  model->setUrl("  ");
  EXPECT_FALSE(model->canConnect()) << "an address of blanks";
  EXPECT_FALSE(model->canDetect());
  // The blanks around the address must be gone in every place it is stored or used.
  model->setUrl(" http://127.0.0.1:1/act ");
  model->setKey("sk-secret-123");
  // The index is the numeric value of the enum, so the order of PolicyServerKind matters to the
  // sheet's list.
  model->setKindIndex(static_cast<int>(PolicyServerKind::http));
  model->setHzText("15");
  model->setSaveName("Bench");
  ASSERT_TRUE(model->canConnect());
  model->connectClient();
  EXPECT_TRUE(probed.empty()) << "a chosen kind needs no detection";
  // Read right after connectClient, with no event loop in between, so the address and key must be
  // stored during the call and not once the connection succeeds.
  EXPECT_EQ(keychain_->read("remotePolicyURL"), "http://127.0.0.1:1/act");
  EXPECT_EQ(keychain_->read("remotePolicyKey"), "sk-secret-123");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "Bench");
  EXPECT_EQ(saved[0].robot, "Arm");
  const auto* server = std::get_if<RemotePolicyConfig::Server>(&saved[0].config.value);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->server.url, "http://127.0.0.1:1/act");
  EXPECT_EQ(server->server.options.hz, 15);
  // The client must run exactly the configuration that was saved under the name.
  EXPECT_EQ(client_->config(), saved[0].config);
  client_->disconnectClient();
  // The settings hold the mode and the server, never the key.
  defaults_.reset();
  // The settings object is destroyed before its file is read, and made anew on the same path for
  // the next sheet.
  QFile file(dir_.filePath("defaults.ini"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray stored = file.readAll();
  EXPECT_TRUE(stored.contains("YarvelLastServer"));
  // Looks for the start of the key only, so a shortened copy would be found too.
  EXPECT_FALSE(stored.contains("sk-secret"));
  defaults_ = std::make_unique<shell::UserDefaults>(dir_.filePath("defaults.ini"));

  // The next sheet opens with the same server, mode and kind; an edit forgets the kind.
  auto next = sheet();
  // None of these values were set on this model.
  EXPECT_EQ(next->tab(), 1);
  EXPECT_EQ(next->url(), "http://127.0.0.1:1/act");
  EXPECT_EQ(next->key(), "sk-secret-123");
  EXPECT_EQ(next->kind(), PolicyServerKind::http);
  EXPECT_EQ(next->options().hz, 15);
  // An http server has no openpi format to choose. Once the kind is unknown, the fields for the
  // format, keys and model are all shown, as checked below.
  EXPECT_FALSE(next->showsOpenpiFormat());
  next->setUrl("http://127.0.0.1:1/ac");
  EXPECT_FALSE(next->kind());
  next->setUrl("http://127.0.0.1:1/act");
  EXPECT_FALSE(next->kind()) << "typing the old address back does not restore it";
  EXPECT_TRUE(next->showsOpenpiFormat() && next->showsKeys() && next->showsModel());

  // An empty key removes the keychain item.
  next->setKey("");
  // The edits above cleared the kind. It is chosen again because connecting without one would
  // start a detection, and the keychain would not be updated by the time it is read.
  next->setKindIndex(static_cast<int>(PolicyServerKind::http));
  next->connectClient();
  EXPECT_FALSE(keychain_->read("remotePolicyKey"));
  // A missing keychain item opens as an empty field.
  EXPECT_EQ(sheet()->key(), "");
  client_->disconnectClient();
}

// No kind is chosen, so connecting has to detect first, and the fixture's answer is an error.
TEST_F(Sheet, AFailedDetectionStopsTheConnect) {
  auto model = sheet();
  model->setTab(1);
  model->setUrl("10.0.0.9:8000");
  model->connectClient();
  // True as soon as the call returns, so the probe's result is only taken up later, in the event
  // loop.
  EXPECT_TRUE(model->detecting());
  EXPECT_FALSE(model->canConnect()) << "connect is disabled while probing";
  ASSERT_TRUE(waitIdle(*model));
  EXPECT_EQ(model->detectError(), "nothing answered");
  // The typed address stays in the field, so it can be corrected.
  EXPECT_EQ(model->url(), "10.0.0.9:8000");
  // From here on, nothing may have been remembered: keychain, saved servers, settings and client
  // are all as before the attempt.
  EXPECT_FALSE(keychain_->read("remotePolicyURL"));
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(defaults_->value("YarvelLastServer").isValid());
  EXPECT_EQ(client_->status().kind, Kind::idle);
}

TEST_F(Sheet, ADetectionTakesTheNormalisedAddressAndMayChooseDROID) {
  probeAnswer = ProbeResult{PolicyServerKind::openpi, "ws://10.0.0.9:8000", "metadata first"};
  // Seven joints and two fingers, the layout for which the sheet picks the DROID format by itself.
  jointNames =
      std::vector<std::string>{"j1", "j2", "j3", "j4", "j5", "j6", "j7", "finger_l", "finger_r"};
  auto model = sheet();
  model->setTab(1);
  model->setUrl("10.0.0.9:8000");
  model->detect();
  ASSERT_TRUE(waitIdle(*model));
  EXPECT_EQ(model->url(), "ws://10.0.0.9:8000");
  EXPECT_EQ(model->kind(), PolicyServerKind::openpi) << "the address rule keeps the detected kind";
  EXPECT_EQ(model->detectedText().toStdString(),
            "Found: " + title(PolicyServerKind::openpi) + " \u2014 metadata first");
  EXPECT_EQ(model->options().openpiFormat, OpenPIFormat::droid);
  // A format the user chose stays.
  auto aloha = sheet();
  aloha->setTab(1);
  // The joints and the probe's answer are the same as above; only this earlier choice keeps the
  // format from becoming DROID.
  aloha->setOpenpiFormatIndex(static_cast<int>(OpenPIFormat::aloha));
  aloha->setUrl("10.0.0.9:8001");
  aloha->detect();
  ASSERT_TRUE(waitIdle(*aloha));
  EXPECT_EQ(aloha->options().openpiFormat, OpenPIFormat::aloha);
}

TEST_F(Sheet, ModePersistsAndALinkCodeFillsAnEmptyField) {
  // This sheet is gone at the end of the statement, so the next line can only read the mode from
  // the settings.
  sheet()->setTab(1);
  EXPECT_EQ(sheet()->tab(), 1) << "the mode is stored at once";
  auto model = sheet();
  model->appear(QString("654321"));
  EXPECT_EQ(model->code(), "654321");
  // A code from a link switches to the pairing tab, even though the stored mode is the server tab.
  EXPECT_EQ(model->tab(), 0);
  // Even an incomplete code counts as typed.
  model->setCode("11");
  model->appear(QString("999999"));
  EXPECT_EQ(model->code(), "11") << "a code already typed stays";
}

// Compares the full status line with the shorter inline text for the same status. With a reason,
// the line puts it after "Disconnected" while the inline text shows the reason alone.
TEST(ClientViews, InlineLineAndStatusLineByStatus) {
  RemotePolicyClientModel client{RemotePolicyHooks{}};
  common::Haptics haptics(true);
  client.haptics = &haptics;
  EXPECT_EQ(client.statusLine(), "Not connected");
  // An idle client has no inline text at all.
  EXPECT_FALSE(client.inlineLine(false));
  const struct {
    RemotePolicyClientModel::Status status;
    std::string row;
    std::optional<std::string> inlineText;
  } cases[] = {
      {{Kind::pairing, ""}, "Pairing\u2026", "Connecting\u2026"},
      {{Kind::waiting, ""}, "Waiting for actions\u2026", "Connected"},
      {{Kind::warmingUp, ""},
       "Model warming up\u2026 (the first call compiles: up to 120 s)",
       "Connected \u00b7 model warming up\u2026"},
      {{Kind::disconnected, ""}, "Disconnected", "Disconnected"},
      {{Kind::disconnected, "invalid URL"}, "Disconnected \u00b7 invalid URL", "invalid URL"},
      {{Kind::connected, ""}, "Connected to server \u00b7 0 obs/s", "Connected"},
  };
  for (const auto& c : cases) {
    client.setStatus(c.status);
    EXPECT_EQ(client.statusLine(), c.row);
    EXPECT_EQ(client.inlineLine(false), c.inlineText) << c.row;
    EXPECT_FALSE(client.inlineLine(true)) << "relay only, with no configuration";
  }
}

// The tap depends on a latch in the client: the first connected status sets it, and later ones
// stay quiet until a disconnect clears it.
TEST(ClientViews, OneTickPerConnection) {
  RemotePolicyClientModel client{RemotePolicyHooks{}};
  common::Haptics haptics(true);
  client.haptics = &haptics;
  for (Kind kind :
       {Kind::connecting, Kind::connected, Kind::waiting, Kind::connected, Kind::connected}) {
    client.setStatus({kind, ""});
  }
  // Three connected statuses give one tap, because waiting in between does not end the connection.
  EXPECT_EQ(haptics.taps(), 1);
  for (Kind kind : {Kind::disconnected, Kind::connecting, Kind::connected})
    client.setStatus({kind, ""});
  // The disconnect started a new connection, which adds the second tap.
  EXPECT_EQ(haptics.taps(), 2);
  common::Haptics off(false);
  client.haptics = &off;
  client.setStatus({Kind::idle, ""});
  client.setStatus({Kind::connected, ""});
  EXPECT_EQ(off.taps(), 0);
  EXPECT_TRUE(client.tickedConnected()) << "the latch is set with haptics off too";
  client.haptics = &haptics;
  client.setStatus({Kind::waiting, ""});
  // The latch was set while haptics were off, so this connected status is not a new one and the
  // count stays at 2.
  client.setStatus({Kind::connected, ""});
  EXPECT_EQ(haptics.taps(), 2) << "no late tick when haptics come on";
}

TEST(PairLinks, ShownCodeAndStatusLines) {
  EXPECT_EQ(shownPairingCode("123456"), "123 456");
  // Only a code of six is split into two groups; other lengths are shown unchanged.
  EXPECT_EQ(shownPairingCode("12345"), "12345");
  RemotePolicyClientModel client{RemotePolicyHooks{}};
  common::Haptics haptics(false);
  client.haptics = &haptics;
  client.setStatus({Kind::pairing, ""});
  // The request carries the robot's index and name, the code and a fresh identity.
  PairLinkStatusModel status(&client, {0, "Arm", "123456", QUuid::createUuid()});
  EXPECT_EQ(status.line(), "Pairing Arm \u00b7 code 123 456\u2026");
  EXPECT_FALSE(status.isError());
  int closes = 0;
  QObject::connect(&status, &PairLinkStatusModel::closeRequested, [&] { ++closes; });
  client.setStatus({Kind::connected, ""});
  // The status model refreshes on this signal, so each step sets a status, emits, and then reads
  // the line.
  emit client.changed();
  EXPECT_EQ(status.line(), "Arm paired with the robot brain");
  client.setStatus({Kind::waiting, ""});
  emit client.changed();
  EXPECT_EQ(closes, 1) << "the wait ended early: the status closes at once";
  EXPECT_EQ(status.line(), "Arm: Waiting for actions\u2026");
  client.setStatus({Kind::disconnected, ""});
  emit client.changed();
  // Without a reason from the client, the line ends with the plain word "disconnected".
  EXPECT_EQ(status.line(), "Couldn't pair Arm with code 123 456: disconnected");
  EXPECT_TRUE(status.isError());
  client.setStatus({Kind::disconnected, "unknown or expired code"});
  emit client.changed();
  // The status model itself took the client back to idle; the test only set it to disconnected.
  EXPECT_EQ(client.status().kind, Kind::idle) << "a dead code is not tried again";
}

// With no robot selected the code is kept for the sheet and the library opens; with one selected
// it becomes the active pairing.
TEST(PairLinks, RoutingToTheSelectedRobotOrTheSheet) {
  PairLinkRouterModel router;
  bool opened = false;
  PairLinkRouterModel::RoutingScene scene;
  scene.selectedRobot = [] { return std::optional<std::pair<int, QString>>(); };
  scene.openBuildLibrary = [&] { opened = true; };
  router.setIncoming(QString("123456"));
  // canTakeCode is not set yet, and a scene without it counts as ready.
  router.route(scene);
  EXPECT_FALSE(router.incoming);
  EXPECT_FALSE(router.active);
  EXPECT_EQ(router.sheetCode, "123456");
  EXPECT_TRUE(opened);
  EXPECT_EQ(router.bannerText(),
            "Pairing code 123 456 from a link: pick a robot, then Remote Control. The code is "
            "filled in.");
  router.forgetSheetCode();
  EXPECT_FALSE(router.hasSheetCode());
  bool ready = false;
  // Captured by reference, so changing the flag later also changes the answer the router gets.
  scene.canTakeCode = [&] { return ready; };
  scene.selectedRobot = [] { return std::optional(std::make_pair(0, QString("Arm"))); };
  router.setIncoming(QString("654321"));
  router.route(scene);
  EXPECT_TRUE(router.incoming) << "held until the scene can take it";
  ready = true;
  // route() is not called again: the router has to retry by itself while the event loop runs.
  ASSERT_TRUE(test::waitFor([&] { return router.active.has_value(); }, 2000));
  EXPECT_EQ(router.active->name, "Arm");
  EXPECT_EQ(router.active->code, "654321");
}

}  // namespace
}  // namespace yarvel::app::remote_policy
