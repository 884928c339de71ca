// The session workspace in the real program (build/sarvo-desktop) under Xvfb against the
// development service, driven with xdotool as a practitioner drives it:
//   - a patient created in the new-session dialog and the session opened; notes typed, kept by
//     the service across a restart of the program; the report generated from them; the session
//     exported as a PDF through the real GTK save dialog, and the saved file drawn with pdftoppm;
//   - notes typed and the window closed at once: stored before the program ends;
//   - screenshots of the workspace's pages in both languages and both themes
//     (build/screenshots/session/).
// The controls are found by their role and name in the window's accessible tree
// (support/accessible_page.h), not at fixed points.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/accessible_page.h"
#include "support/json.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/workspace_window.h"

namespace sarvo::testing::session_window {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SessionWindow : public WorkspaceWindow {
 protected:
  SessionWindow() : WorkspaceWindow({.screenshots = "session", .programs = {"pdftoppm", "pdftotext"}, .accessible = true}) {}

  std::string notes_of(const std::string& uuid) {
    auto session = api("GET", "/api/v3/sessions/" + uuid + "/");
    return session.at("notes").is_object() ? session.at("notes").value("content", "") : "";
  }

  // The session page's UUID from the window's address.
  std::string shown_session() {
    auto p = window_->page();
    std::smatch m;
    std::string path = p ? p->path : "";
    return std::regex_match(path, m, std::regex("/sessions-v3/([0-9a-f-]{36})")) ? m[1].str() : "";
  }
};

TEST_F(SessionWindow, NotesTypedSurviveARestartTheReportComesAndThePdfIsSavedThroughTheSaveDialog) {
  service_->post("/__control/workspace/options", {{"report_delay_ms", 1000}});
  auto& first = launch();
  sign_in();

  // A new session for a patient created in the dialog: the header's button, then the inline form.
  ASSERT_TRUE(click_on("push button", "New session"));
  ASSERT_TRUE(click_on("push button", "Create a new .*"));
  ASSERT_TRUE(click_on("entry", "First name"));
  first.type("Camille");
  ASSERT_TRUE(click_on("entry", "Last name"));
  first.type("Durand");
  ASSERT_TRUE(click_on("push button", "Create"));
  ASSERT_TRUE(first.wait_for_page_prefix("/sessions-v3/", 30s));
  auto uuid = shown_session();
  ASSERT_FALSE(uuid.empty()) << first.page()->path;
  EXPECT_EQ(api("GET", "/api/v3/sessions/" + uuid + "/").at("patient").value("last_name", ""), "Durand");

  ASSERT_TRUE(click_on("entry", "Session notes"));
  first.type("Slept better this week.");
  // One save after the pause in typing: the service has the text.
  EXPECT_TRUE(eventually([&] { return notes_of(uuid) == "Slept better this week."; }, 20s)) << notes_of(uuid);

  // Quit and start again: signed in from the keyring, the notes are what the page shows (typing
  // at their end sends them back whole).
  ASSERT_TRUE(first.quit(30s).has_value());
  auto& second = launch();
  ASSERT_TRUE(shows("/dashboard"));
  second.focus();
  ASSERT_TRUE(click_on("link", "Sessions"));
  ASSERT_TRUE(second.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(click_on("link", ".*Camille Durand.*"));
  ASSERT_TRUE(second.wait_for_page("/sessions-v3/" + uuid, 30s));
  ASSERT_TRUE(click_on("entry", "Session notes"));
  second.key("ctrl+End");
  second.type(" Less anxious.");
  EXPECT_TRUE(eventually([&] { return notes_of(uuid) == "Slept better this week. Less anxious."; }, 20s))
      << notes_of(uuid);

  // The report, prepared by the service from the notes, appears on the page (polling brings it).
  ASSERT_TRUE(click_on("push button", "Generate report"));
  EXPECT_TRUE(eventually(
      [&] { return api("GET", "/api/v3/sessions/" + uuid + "/").at("report_status") == "ready"; }, 30s));
  AccessibleNode field;
  EXPECT_TRUE(find("heading", "Concise summary", field, 20s));

  // Export: the session actions menu, Export, the dialog's Export, then Download: the save dialog.
  auto target = session_->home() / "exports" / "session-report.pdf";
  std::filesystem::create_directories(target.parent_path());
  ASSERT_TRUE(click_on("combo box", "Session actions"));
  ASSERT_TRUE(click_on("menu item", "Export"));
  ASSERT_TRUE(click_on("push button", "Export"));
  ASSERT_TRUE(click_on("push button", "Download"));
  ASSERT_TRUE(a11y_->answer_save_dialog(second, target, 30s)) << "no save dialog appeared";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(target) && std::filesystem::file_size(target) > 0; }, 30s))
      << "nothing was saved at " << target;
  // The file is written whole before the page is told (then it is read).
  ASSERT_TRUE(eventually([&] { return read_text(target).find("%%EOF") != std::string::npos; }, 10s));
  auto pdf = read_text(target);
  EXPECT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 16);

  // The saved file renders: its first page as an image, to be looked at.
  auto image = screenshot_dir() / "exported-page";
  auto drawn = session_->run("pdftoppm -png -r 60 -singlefile -f 1 -l 1 " + target.string() + " " + image.string() +
                             " && echo drawn");
  EXPECT_NE(drawn.find("drawn"), std::string::npos) << drawn;
  auto png = image;
  png += ".png";
  EXPECT_TRUE(std::filesystem::exists(png) && std::filesystem::file_size(png) > 2000) << "pdftoppm drew no page";
  // Its text is the session's: the patient, the notes and the report the service generated.
  auto text = session_->run("pdftotext " + target.string() + " -");
  for (const char* expected : {"Camille Durand", "Session notes", "Slept better this week. Less anxious.",
                               "Concise summary", "Topics for the next session", "Follow up on: Less anxious."})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " is not in the document:\n" << text;
  // The page stays where it was.
  EXPECT_EQ(second.page()->path, "/sessions-v3/" + uuid);
}

// Notes typed and window `main` closed at once, inside the pause before their save: the close
// stores them first, asks nothing (the save succeeds) and the program ends; after a restart the
// text is at the service and on the page (typing at its end sends it back whole). The web view
// still holds typed keys in its input queue when the close comes (of 83 keys typed, the page had
// 50 when the close reached it): the close waits for them.
TEST_F(SessionWindow, NotesTypedAndTheWindowClosedAtOnceAreStoredBeforeItGoes) {
  auto uuid = new_session("Noor", "Close");
  auto& first = launch();
  sign_in();
  ASSERT_TRUE(click_on("link", "Sessions"));
  ASSERT_TRUE(first.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(click_on("link", ".*Noor Close.*"));
  ASSERT_TRUE(first.wait_for_page("/sessions-v3/" + uuid, 30s));
  ASSERT_TRUE(click_on("entry", "Session notes"));
  const std::string typed = "Typed, then the window closed at once.";
  first.type(typed);
  ASSERT_TRUE(first.request_close());
  ASSERT_TRUE(eventually([&] { return !first.running(); }, 60s)) << "the window did not close";
  EXPECT_EQ(notes_of(uuid), typed);

  auto& second = launch();
  ASSERT_TRUE(shows("/dashboard"));
  second.focus();
  ASSERT_TRUE(click_on("link", "Sessions"));
  ASSERT_TRUE(second.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(click_on("link", ".*Noor Close.*"));
  ASSERT_TRUE(second.wait_for_page("/sessions-v3/" + uuid, 30s));
  ASSERT_TRUE(click_on("entry", "Session notes"));
  second.key("ctrl+End");
  second.type(" Then more.");
  EXPECT_TRUE(eventually([&] { return notes_of(uuid) == typed + " Then more."; }, 20s)) << notes_of(uuid);
}


// The workspace's pages as the real window shows them in one language and theme, reached as a
// practitioner reaches them (the side bar, the lists, the header's notices, the capture panel's
// microphone section); the pictures land in build/screenshots/session/ to be looked at. Two
// looks run, which between them cover both languages and both themes (each costs a minute of the
// machine); the other two are disabled, to be run by name (--gtest_also_run_disabled_tests
// --gtest_filter='DISABLED_OtherLooks/*').
struct Look {
  const char* language;
  bool dark;
  // Names of the controls on the way, in that language.
  const char* patients;
  const char* sessions;
  const char* see_all_notices;
  // The session's patient card opens the patient's sheet, whose header links to the file.
  const char* patient_details;
  const char* open_patient_file;
  const char* test_microphone;
  // The header's last breadcrumb on the notices and the microphone check.
  const char* notices_title;
  const char* microphone_check_title;
};

void PrintTo(const Look& look, std::ostream* out) { *out << look.language << (look.dark ? " dark" : " light"); }

class SessionWindowPages : public SessionWindow, public ::testing::WithParamInterface<Look> {};

TEST_P(SessionWindowPages, EveryPageOfTheWorkspaceIsShownAndShot) {
  SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  start_pulse();
  const Look& look = GetParam();
  std::string suffix = std::string(look.language) + (look.dark ? "-dark" : "-light");
  service_->post("/__control/workspace/options", {{"report_mode", "instant"}});
  service_->post("/__control/workspace/seed", {{"email", kEmail}, {"patients", 3}, {"sessions_per_patient", 2}});
  auto patient = api("POST", "/api/patients/", {{"first_name", "Camille"}, {"last_name", "Durand"}});
  auto uuid = api("POST", "/api/v3/sessions/", {{"patient_uuid", patient.at("uuid")}}).at("uuid").get<std::string>();
  api("PATCH", "/api/v3/sessions/" + uuid + "/notes/",
      {{"content", "Talked about the new job. Sleep is still short.\n\n- Walks in the morning\n- Less coffee"}});
  api("POST", "/api/v3/sessions/" + uuid + "/generate-report/");
  api("PATCH", "/api/accounts/me/", {{"language", look.language}});

  auto& w = launch(look.dark ? dark_theme() : std::map<std::string, std::string>{});
  sign_in();
  auto shoot = [&](const std::string& page) {
    // A page still drawing (fonts, blocks that load later) is waited for, not shot half-done.
    EXPECT_TRUE(w.wait_until_still(500ms, 20s)) << page << " did not settle";
    EXPECT_TRUE(w.screenshot(screenshot_dir() / (page + "-" + suffix + ".png"))) << page;
  };
  shoot("dashboard");
  ASSERT_TRUE(click_on("link", look.patients));
  ASSERT_TRUE(w.wait_for_page("/patients", 30s));
  ASSERT_TRUE(find_any("Durand"));
  shoot("patients");
  ASSERT_TRUE(click_on("link", look.sessions));
  ASSERT_TRUE(w.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(find_any(".*Camille Durand.*"));
  shoot("sessions");
  ASSERT_TRUE(click_on("link", ".*Camille Durand.*"));
  ASSERT_TRUE(w.wait_for_page("/sessions-v3/" + uuid, 30s));
  ASSERT_TRUE(find_any(look.patient_details));
  shoot("session");
  ASSERT_TRUE(click_on("push button", look.patient_details));
  ASSERT_TRUE(find_any("Camille Durand"));
  shoot("patient-sheet");
  ASSERT_TRUE(click_on("link", look.open_patient_file));
  ASSERT_TRUE(w.wait_for_page("/patients/" + patient.at("uuid").get<std::string>(), 30s));
  shoot("patient");
  ASSERT_TRUE(click_on("combo box", "Notifications"));
  ASSERT_TRUE(click_on("link|menu item|push button", look.see_all_notices));
  ASSERT_TRUE(w.wait_for_page("/notices", 30s));
  AccessibleNode crumb;
  EXPECT_TRUE(find("list item", look.notices_title, crumb)) << "the header's breadcrumb";
  shoot("notices");
  // The microphone check from a session's capture panel: its microphone section, then the link.
  ASSERT_TRUE(click_on("link", look.sessions));
  ASSERT_TRUE(click_on("link", ".*Camille Durand.*"));
  ASSERT_TRUE(w.wait_for_page("/sessions-v3/" + uuid, 30s));
  ASSERT_TRUE(click_on(".*", "Microphone.*"));
  ASSERT_TRUE(click_on("link|push button", look.test_microphone));
  ASSERT_TRUE(w.wait_for_page("/microphone-check", 30s));
  // The microphone list (in the page, beside the side bar): the private server's microphones.
  EXPECT_TRUE(a11y_->wait_for([](const AccessibleNode& n) { return n.role == "combo box" && n.x > 240; }, 20s))
      << a11y_->last_wait() << "\n" << a11y_->describe();
  EXPECT_TRUE(find("list item", look.microphone_check_title, crumb)) << "the header's breadcrumb";
  EXPECT_LT(crumb.y, 60) << "the breadcrumb is in the header";
  shoot("microphone-check");
  std::cerr << "screenshots in " << screenshot_dir() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Looks, SessionWindowPages,
    ::testing::Values(Look{"en", false, "Patients", "Sessions", "See all", ".* details", "Open .* file", "Test my microphone",
                           "Notifications", "Test your microphone"},
                      Look{"fr", true, "Patients", "Sessions", "Voir tout", "Détail .*", "Ouvrir la fiche .*",
                           "Tester mon microphone", "Notifications", "Tester votre microphone"}),
    [](const ::testing::TestParamInfo<Look>& info) {
      return std::string(info.param.language) + (info.param.dark ? "Dark" : "Light");
    });
// A suite named DISABLED_: ctest lists its tests as disabled too (a test's own DISABLED_ after the
// suite's slash is not seen there, and ctest would run it).
INSTANTIATE_TEST_SUITE_P(
    DISABLED_OtherLooks, SessionWindowPages,
    ::testing::Values(Look{"en", true, "Patients", "Sessions", "See all", ".* details", "Open .* file", "Test my microphone",
                           "Notifications", "Test your microphone"},
                      Look{"fr", false, "Patients", "Sessions", "Voir tout", "Détail .*", "Ouvrir la fiche .*",
                           "Tester mon microphone", "Notifications", "Tester votre microphone"}),
    [](const ::testing::TestParamInfo<Look>& info) {
      return std::string(info.param.language) + (info.param.dark ? "Dark" : "Light");
    });

}  // namespace
}  // namespace sarvo::testing::session_window
