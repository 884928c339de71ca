// The session workspace in the real program (build/sarvo-desktop) under Xvfb against the
// development service, driven with xdotool as a practitioner drives it: notes typed into a
// session, kept by the service across a restart of the program; the report generated from them;
// the session exported as a PDF through the real GTK save dialog, and the saved file drawn with
// pdftoppm; and screenshots of the page in both languages and both themes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "practitioner@sarvo.test";
constexpr const char* kPassword = "sarvo-dev-password";

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::path(SARVO_BINARY_DIR) / "screenshots" / "session";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Point {
  int x, y;
};
// Points inside the controls a practitioner clicks in the 1280x800 window.
constexpr Point kEmailField{896, 399};
// The sidebar's "Sessions" entry and the first session of its list.
constexpr Point kSidebarSessions{52, 150};
constexpr Point kFirstSessionRow{480, 243};
// On the session page: the notes field, the generate button, the actions menu with its Export
// item, and the export dialog's Export button.
constexpr Point kNotesField{680, 590};
constexpr Point kGenerateButton{1028, 679};
constexpr Point kActionsButton{1085, 99};
constexpr Point kActionsExport{1040, 140};
constexpr Point kDialogExport{800, 560};

class SessionWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "node", "pdftoppm"})
      SARVO_REQUIRE_PROGRAM(program);
    if (!std::filesystem::exists(ProgramWindow::executable())) GTEST_SKIP() << "the program is not built";
    port_ = std::make_unique<FixedPort9000>();
    service_ = std::make_unique<DevService>(9000);
    std::string reason;
    keyring_ = KeyringService::start(KeyringService::Mode::Unlocked, reason);
    if (!keyring_) {
      if (services_required()) FAIL() << "keyring: " << reason;
      GTEST_SKIP() << "keyring: " << reason;
    }
    session_ = std::make_unique<XSession>();
    token_ = service_->sign_in("", kEmail);
  }

  void TearDown() override {
    if (HasFailure() && window_ && window_->running()) {
      auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failure.png";
      if (window_->screenshot(screenshot_dir() / name))
        std::cerr << "screenshot of the failure: " << (screenshot_dir() / name) << "\n";
    }
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    session_.reset();
    keyring_.reset();
    service_.reset();
    port_.reset();
  }

  // The service's API as the practitioner (outside the window).
  Json api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = http_request(method, service_->base_url() + path, body.is_null() ? "" : body.dump(), "application/json",
                          {"X-Session-Token: " + token_});
    if (r.status < 200 || r.status >= 300)
      throw std::runtime_error(method + " " + path + ": " + std::to_string(r.status) + " " + r.body);
    auto parsed = parse_json(r.body.empty() ? "null" : r.body);
    return parsed ? *parsed : Json();
  }

  ProgramWindow& launch(bool dark = false) {
    window_.reset();
    ++launches_;
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}, {"LANGUAGE", "en"}};
    if (dark) env["GTK_THEME"] = "Adwaita:dark";
    window_ = std::make_unique<ProgramWindow>(*session_, env,
                                              session_->home() / ("program-" + std::to_string(launches_) + ".log"));
    return *window_;
  }

  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    if (!window_->wait_for_page(path, timeout)) {
      auto p = window_->page();
      return ::testing::AssertionFailure() << "expected " << path << ", the window shows "
                                           << (p ? p->path + " (" + p->title + ")" : std::string("nothing"))
                                           << (window_->running() ? "" : "; the program ended");
    }
    if (!window_->wait_until_still(700ms, 20s)) return ::testing::AssertionFailure() << path << " did not settle";
    return ::testing::AssertionSuccess();
  }

  // Signs in through the sign-in page (the keyring keeps the token for the next start).
  void sign_in() {
    auto& w = *window_;
    ASSERT_TRUE(shows("/auth/login"));
    w.focus();
    w.click(kEmailField.x, kEmailField.y);
    w.type(kEmail);
    w.key("Tab");
    w.type(kPassword);
    w.key("Return");
    ASSERT_TRUE(shows("/dashboard"));
  }

  // A patient and a session of theirs, made on the service; the session's UUID.
  std::string new_session(const std::string& first, const std::string& last) {
    auto patient = api("POST", "/api/patients/", {{"first_name", first}, {"last_name", last}});
    auto session = api("POST", "/api/v3/sessions/", {{"patient_uuid", patient.at("uuid")}});
    return session.at("uuid").get<std::string>();
  }

  // Opens the newest session from the sidebar's session list.
  void open_newest_session(const std::string& uuid) {
    auto& w = *window_;
    w.focus();
    w.click(kSidebarSessions.x, kSidebarSessions.y);
    ASSERT_TRUE(shows("/sessions"));
    w.click(kFirstSessionRow.x, kFirstSessionRow.y);
    ASSERT_TRUE(shows("/sessions-v3/" + uuid));
  }

  std::string notes_of(const std::string& uuid) {
    return api("GET", "/api/v3/sessions/" + uuid + "/").at("notes").at("content").get<std::string>();
  }

  // The dialog window besides the program's main window (the save dialog), once it is shown.
  std::optional<std::string> other_window(const std::string& main) {
    std::optional<std::string> found;
    eventually(
        [&] {
          auto ids = session_->run("xdotool search --onlyvisible --name . 2>/dev/null || true");
          std::istringstream in(ids);
          std::string id;
          while (in >> id) {
            if (id == main) continue;
            auto geometry = session_->run("xdotool getwindowgeometry --shell " + id + " 2>/dev/null || true");
            // GTK's own small helper windows are not the dialog.
            auto width = geometry.find("WIDTH=");
            if (width != std::string::npos && std::atoi(geometry.c_str() + width + 6) >= 300) {
              found = id;
              return true;
            }
          }
          return false;
        },
        30s, 200ms);
    return found;
  }

  std::unique_ptr<FixedPort9000> port_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<ProgramWindow> window_;
  std::string token_;
  int launches_ = 0;
};

TEST_F(SessionWindow, NotesTypedSurviveARestartTheReportComesAndThePdfIsSavedThroughTheSaveDialog) {
  service_->post("/__control/workspace/options", {{"report_delay_ms", 1000}});
  auto uuid = new_session("Camille", "Durand");

  auto& first = launch();
  sign_in();
  open_newest_session(uuid);
  first.click(kNotesField.x, kNotesField.y);
  first.type("Slept better this week.");
  // One save after the pause in typing: the service has the text.
  EXPECT_TRUE(eventually([&] { return notes_of(uuid) == "Slept better this week."; }, 20s)) << notes_of(uuid);

  // Quit and start again: signed in from the keyring, the notes are what the page shows (typing
  // at their end sends them back whole).
  ASSERT_TRUE(first.quit(30s).has_value());
  auto& second = launch();
  ASSERT_TRUE(shows("/dashboard"));
  open_newest_session(uuid);
  second.click(kNotesField.x, kNotesField.y);
  second.key("ctrl+End");
  second.type(" Less anxious.");
  EXPECT_TRUE(eventually([&] { return notes_of(uuid) == "Slept better this week. Less anxious."; }, 20s))
      << notes_of(uuid);

  // The report, prepared by the service from the notes, appears on the page.
  second.click(kGenerateButton.x, kGenerateButton.y);
  EXPECT_TRUE(eventually(
      [&] { return api("GET", "/api/v3/sessions/" + uuid + "/").at("report_status") == "ready"; }, 30s));
  // Polling brings it (1.5 s) and the page settles with the fields.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(second.wait_until_still(700ms, 20s));
  EXPECT_TRUE(second.screenshot(screenshot_dir() / "report-ready.png"));

  // Export: the session actions menu, Export, the dialog's Export; the save dialog comes.
  auto target_dir = session_->home() / "exports";
  std::filesystem::create_directories(target_dir);
  auto target = target_dir / "session-report.pdf";
  second.click(kActionsButton.x, kActionsButton.y);
  ASSERT_TRUE(second.wait_until_still(300ms, 10s));
  second.click(kActionsExport.x, kActionsExport.y);
  ASSERT_TRUE(second.wait_until_still(300ms, 10s));
  second.click(kDialogExport.x, kDialogExport.y);
  auto dialog = other_window(second.window());
  ASSERT_TRUE(dialog.has_value()) << "no save dialog appeared";
  session_->run("xdotool windowfocus --sync " + *dialog + " && sleep 0.5");
  EXPECT_TRUE(second.screenshot(screenshot_dir() / "save-dialog-parent.png"));
  session_->run("import -display " + session_->display() + " -window " + *dialog + " " +
                (screenshot_dir() / "save-dialog.png").string());
  // The name field has the service's file name selected: a whole path replaces it.
  session_->run("xdotool key --clearmodifiers ctrl+a && xdotool type --delay 15 -- '" + target.string() +
                "' && xdotool key --clearmodifiers Return");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(target) && std::filesystem::file_size(target) > 0; }, 30s))
      << "nothing was saved at " << target;
  auto pdf = read_text(target);
  EXPECT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 16);

  // The saved file renders: its first page as an image, looked at in the report.
  auto image = screenshot_dir() / "exported-page";
  auto drawn = session_->run("pdftoppm -png -r 60 -f 1 -l 1 '" + target.string() + "' '" + image.string() +
                             "' && echo drawn");
  EXPECT_NE(drawn.find("drawn"), std::string::npos) << drawn;
  bool any = false;
  for (auto& entry : std::filesystem::directory_iterator(screenshot_dir()))
    if (entry.path().filename().string().starts_with("exported-page") && entry.path().extension() == ".png" &&
        std::filesystem::file_size(entry.path()) > 2000)
      any = true;
  EXPECT_TRUE(any) << "pdftoppm drew no page";
  // Its text holds the notes and the report (pdftotext where it is installed).
  if (std::filesystem::exists("/usr/bin/pdftotext")) {
    auto text = session_->run("pdftotext '" + target.string() + "' - 2>&1");
    EXPECT_NE(text.find("Camille"), std::string::npos) << text;
    EXPECT_NE(text.find("Less anxious."), std::string::npos) << text;
  }
  // The page stays where it was, with the dialog telling the document is ready.
  EXPECT_EQ(second.page()->path, "/sessions-v3/" + uuid);
}

// The session page as the real window shows it, in both languages and both themes; the pictures
// land in build/screenshots/session/ to be looked at.
TEST_F(SessionWindow, ScreenshotsOfTheSessionPageInBothLanguagesAndThemes) {
  service_->post("/__control/workspace/options", {{"report_mode", "instant"}});
  auto uuid = new_session("Camille", "Durand");
  api("PATCH", "/api/v3/sessions/" + uuid + "/notes/",
      {{"content", "Talked about the new job. Sleep is still short.\n\n- Walks in the morning\n- Less coffee"}});
  api("POST", "/api/v3/sessions/" + uuid + "/generate-report/");
  bool signed_in = false;
  for (bool dark : {false, true}) {
    for (std::string language : {"en", "fr"}) {
      std::string suffix = language + (dark ? "-dark" : "-light");
      SCOPED_TRACE(suffix);
      api("PATCH", "/api/accounts/me/", {{"language", language}});
      auto& w = launch(dark);
      if (!signed_in) {
        sign_in();
        signed_in = true;
      } else {
        ASSERT_TRUE(shows("/dashboard"));
      }
      open_newest_session(uuid);
      EXPECT_TRUE(w.screenshot(screenshot_dir() / ("session-" + suffix + ".png")));
      ASSERT_TRUE(w.quit(30s).has_value());
    }
  }
  std::cerr << "screenshots in " << screenshot_dir() << "\n";
}

}  // namespace
}  // namespace sarvo::testing
