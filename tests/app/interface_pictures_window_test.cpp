// Pictures of every dialog, question, menu, select, popover and sheet of the interface as the real
// program draws them (build/sarvo-desktop under Xvfb, against the development service, with a real
// keyring and the private PulseAudio), in one language and theme a run. Each is opened as a
// practitioner opens it, through the control that the window's accessible tree names (in the
// look's language, read from the interface's message catalogue), never at a point measured by
// hand; the picture is taken once it is open, then Escape (or its own answer) closes it again.
// The pictures land in build/screenshots/interface/<what>-<language>-<theme>.png, to be looked at.
// Run by hand, one look or all four:
//   tests_app --gtest_also_run_disabled_tests --gtest_filter='DISABLED_Looks/InterfacePictures.*/frDark'
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/fake_login1.h"
#include "support/json.h"
#include "support/private_dbus.h"
#include "support/process.h"
#include "support/workspace_window.h"

namespace sarvo::testing::interface_pictures_window {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "pictures-password";
// The account's second factor: its recovery codes have a dialog of their own.
constexpr const char* kTotpSecret = "JBSWY3DPEHPK3PXP";
// The roles an entry of an open list may have in the tree.
constexpr const char* kOption = "list item|option|menu item";
// The roles of a dialog and of a question.
constexpr const char* kDialog = "dialog|alert|alert dialog";

// The interface's texts in one language (web/messages/<feature>/<language>.json).
class Catalogue {
 public:
  explicit Catalogue(const std::string& language) {
    for (const auto& feature : std::filesystem::directory_iterator(std::filesystem::path(SARVO_SOURCE_DIR) / "web/messages")) {
      std::ifstream in(feature.path() / (language + ".json"));
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      auto parsed = parse_json(text);
      if (!parsed) throw std::runtime_error("unreadable catalogue " + feature.path().string());
      for (auto& [key, value] : parsed->items()) texts_[key] = value.get<std::string>();
    }
  }

  // The whole text of `key` as a pattern for an accessible name: a parameter ({term}) stands for
  // any text.
  std::string name(const std::string& key) const {
    auto it = texts_.find(key);
    if (it == texts_.end()) throw std::runtime_error("no message " + key);
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    static const std::regex parameter(R"(\\\{[A-Za-z_]+\\\})");
    return std::regex_replace(std::regex_replace(it->second, special, "\\$&"), parameter, ".*");
  }

 private:
  std::map<std::string, std::string> texts_;
};

struct Look {
  const char* language;
  bool dark;
};

void PrintTo(const Look& look, std::ostream* out) { *out << look.language << (look.dark ? " dark" : " light"); }

class InterfacePictures : public WorkspaceWindow, public ::testing::WithParamInterface<Look> {
 protected:
  InterfacePictures()
      : WorkspaceWindow({.screenshots = "interface", .pulse = true, .accessible = true, .online = true}),
        text_(GetParam().language) {}

  void SetUp() override {
    WorkspaceWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The system bus with logind: a capture holds off sleep while it runs.
    system_bus_ = std::make_unique<PrivateDbus>();
    login1_ = std::make_unique<FakeLogin1>(system_bus_->address());
    pulse_->play_tone(440.0, 0.4);
  }

  void TearDown() override {
    WorkspaceWindow::TearDown();
    login1_.reset();
    system_bus_.reset();
  }

  std::string look_name() const { return std::string(GetParam().language) + (GetParam().dark ? "-dark" : "-light"); }

  // The program (or `command`), its window opening signed in, in the look's theme and language.
  ProgramWindow& launch_look(std::map<std::string, std::string> env = {}, std::vector<std::string> command = {}) {
    if (GetParam().dark) env.merge(dark_theme());
    env["LANGUAGE"] = GetParam().language;
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_->address();
    return launch(env, std::move(command));
  }

  // A picture of the window as it is; a window still drawing is waited for unless it never stands
  // still (a capture's clock and meter run). The pointer leaves what it clicked first, so that no
  // tooltip of that control is caught half drawn.
  void shoot(const std::string& what, bool settle = true) {
    window_->move_pointer(1270, 790);
    if (!settle || !window_->wait_until_still(500ms, 10s)) std::this_thread::sleep_for(1s);
    EXPECT_TRUE(window_->screenshot(screenshot_dir() / (what + "-" + look_name() + ".png"))) << what;
    ++pictures_;
  }

  // Anything of `role` named `name` (whole-name patterns) is showing in the window now.
  bool showing(const std::string& role, const std::string& name) {
    std::regex r(role), n(name);
    for (const auto& node : a11y_->tree(a11y_->application(), 1280, 800))
      if (node.showing && node.width > 0 && std::regex_match(node.role, r) && std::regex_match(node.name, n)) return true;
    return false;
  }

  // Clicks the control, waits for what it opens (`shown`, the name of it or of a control in it,
  // of `shown_role`), takes the picture.
  ::testing::AssertionResult open(const std::string& role, const std::string& control, const std::string& shown,
                                  const std::string& what, bool settle = true, const std::string& shown_role = ".*") {
    auto clicked = click_on(role, control);
    if (!clicked) return clicked;
    AccessibleNode node;
    auto found = find(shown_role, shown, node);
    if (!found) return found;
    shoot(what, settle);
    return ::testing::AssertionSuccess();
  }

  // Opens the list of the select named `control` with a click at the middle of its box in the
  // tree and takes its picture once `option` shows; Escape closes it.
  ::testing::AssertionResult open_list(const std::string& control, const std::string& option, const std::string& what) {
    AccessibleNode node;
    auto found = find("combo box", control, node);
    if (!found) return found;
    window_->click(node.centre_x(), node.centre_y());
    AccessibleNode shown;
    if (!find(kOption, option, shown, 10s))
      return ::testing::AssertionFailure() << "the list of '" << control << "' did not open; its box " << node.x << ","
                                           << node.y << " " << node.width << "x" << node.height;
    shoot(what);
    window_->key("Escape");
    if (eventually([&] { return !showing(kOption, option); }, 15s, 200ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Escape left the list of '" << control << "' open";
  }

  // Escape closes what is open: `shown` (of `shown_role`) goes.
  ::testing::AssertionResult escape(const std::string& shown, const std::string& shown_role = ".*") {
    window_->key("Escape");
    if (eventually([&] { return !showing(shown_role, shown); }, 15s, 200ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Escape left '" << shown << "' open";
  }

  // Turns the mouse wheel over the page until a control of `role` named `name` is in the window.
  ::testing::AssertionResult reveal(const std::string& role, const std::string& name) {
    for (int i = 0; i < 12; ++i) {
      AccessibleNode node;
      if (find(role, name, node, 3s)) return ::testing::AssertionSuccess();
      window_->scroll(760, 500, 5);
    }
    AccessibleNode node;
    return find(role, name, node, 3s);
  }

  // Selects the text of the editor field named `field` and opens its link dialog.
  ::testing::AssertionResult link_dialog(const std::string& field, const std::string& what) {
    auto clicked = click_on("entry", field);
    if (!clicked) return clicked;
    window_->key("ctrl+a");
    return open("push button|toggle button", text_.name("toolbar_link"), text_.name("link_dialog_title"), what, true, kDialog);
  }

  Catalogue text_;
  std::unique_ptr<PrivateDbus> system_bus_;
  std::unique_ptr<FakeLogin1> login1_;
  int pictures_ = 0;
};

TEST_P(InterfacePictures, EveryDialogQuestionMenuSelectPopoverAndSheet) {
  const Look& look = GetParam();
  const Catalogue& t = text_;
  // The practitioner of these pictures, with a second factor, signed in already (its token in the
  // keyring, as an earlier run leaves it); the workspace's records are theirs.
  const std::string email = std::string("pictures-") + look.language + (look.dark ? "-dark" : "-light") + "@sarvo.test";
  service_->post("/__control/web/users", {{"email", email},
                                          {"password", kPassword},
                                          {"first_name", "Camille"},
                                          {"last_name", "Martin"},
                                          {"language", look.language},
                                          {"email_verified", true},
                                          {"totp_secret", kTotpSecret}});
  token_ = service_->sign_in("", email);
  std::string error;
  ASSERT_TRUE(store_session_token(token_, error)) << error;
  service_->post("/__control/workspace/options", {{"report_mode", "instant"}});
  service_->post("/__control/workspace/seed", {{"email", email}, {"patients", 3}, {"sessions_per_patient", 2}});
  auto patient = api("POST", "/api/patients/", {{"first_name", "Camille"}, {"last_name", "Durand"}, {"email", "camille.durand@example.org"}});
  const std::string patient_uuid = patient.at("uuid").get<std::string>();
  const std::string uuid = api("POST", "/api/v3/sessions/", {{"patient_uuid", patient_uuid}}).at("uuid").get<std::string>();
  api("PATCH", "/api/v3/sessions/" + uuid + "/notes/", {{"content", "Talked about the new job. Sleep is still short."}});
  api("POST", "/api/v3/sessions/" + uuid + "/generate-report/");
  // Notes changed after the report: it can be prepared again, after a question.
  api("PATCH", "/api/v3/sessions/" + uuid + "/notes/", {{"content", "Talked about the new job. Sleep is better now."}});
  api("PATCH", "/api/patients/" + patient_uuid + "/manual-notes/", {{"manual_notes", "Prefers morning appointments."}});
  // A session whose report is up to date (its help says so); its page also takes the capture.
  const std::string current = new_session("Noor", "Help");
  api("PATCH", "/api/v3/sessions/" + current + "/notes/", {{"content", "Short visit."}});
  api("POST", "/api/v3/sessions/" + current + "/generate-report/");

  auto& w = launch_look();
  ASSERT_TRUE(shows("/dashboard"));
  w.focus();

  // The recovery codes first: the sign-in is recent, so they show without a code.
  ASSERT_TRUE(click_on("link", t.name("nav_settings")));
  ASSERT_TRUE(w.wait_for_page("/settings", 30s));
  ASSERT_TRUE(click_on("link", t.name("settings_security")));
  ASSERT_TRUE(w.wait_for_page("/settings/security", 30s));
  ASSERT_TRUE(find_any(t.name("security_mfa")));
  shoot("security");
  ASSERT_TRUE(reveal("push button", t.name("security_view_codes")));
  ASSERT_TRUE(open("push button", t.name("security_view_codes"), t.name("codes_title"), "recovery-codes", true, kDialog));
  ASSERT_TRUE(open("push button", t.name("codes_regenerate"), t.name("security_confirm_regenerate"), "recovery-codes-regenerate"));
  ASSERT_TRUE(escape(t.name("codes_title"), kDialog));

  // The dashboard's header and side bar: the account menu, the notifications, the new session
  // dialog and its inline patient form.
  ASSERT_TRUE(click_on("link", t.name("nav_dashboard")));
  ASSERT_TRUE(w.wait_for_page("/dashboard", 30s));
  ASSERT_TRUE(open("combo box|push button", t.name("layout_account_menu") + ".*", t.name("logout"), "account-menu"));
  ASSERT_TRUE(escape(t.name("logout")));
  ASSERT_TRUE(open("combo box|push button", t.name("notices_bell"), t.name("notices_see_all"), "notifications"));
  ASSERT_TRUE(escape(t.name("notices_see_all")));
  ASSERT_TRUE(open("push button", t.name("layout_new_session"), t.name("new_session_select_title"), "new-session", true, kDialog));
  ASSERT_TRUE(open("push button", t.name("new_session_create_subject"), t.name("patient_form_first_name") + ".*", "new-session-new-patient"));
  ASSERT_TRUE(escape(t.name("new_session_select_title"), kDialog));

  // The patient list's new patient dialog, with its details and the sex list open.
  ASSERT_TRUE(click_on("link", t.name("nav_patients")));
  ASSERT_TRUE(w.wait_for_page("/patients", 30s));
  ASSERT_TRUE(find_any(".*Durand.*"));
  ASSERT_TRUE(open("push button", t.name("patients_add"), t.name("patient_form_new"), "new-patient", true, kDialog));
  ASSERT_TRUE(open("push button", t.name("patient_form_more"), t.name("patient_form_sex"), "new-patient-details"));
  EXPECT_TRUE(open_list(t.name("patient_form_sex"), t.name("patient_form_sex_f"), "new-patient-sex-list"));
  ASSERT_TRUE(escape(t.name("patient_form_new"), kDialog));

  // The patient's file: its actions menu, the export dialog, the delete question, the edit dialog
  // with its sex list, the context dialog, the notes' link dialog.
  ASSERT_TRUE(click_on("link", "Durand"));
  ASSERT_TRUE(w.wait_for_page("/patients/" + patient_uuid, 30s));
  ASSERT_TRUE(find_any(t.name("patient_identity")));
  shoot("patient");
  ASSERT_TRUE(open("combo box|push button", t.name("patient_actions"), t.name("patient_export"), "patient-actions"));
  ASSERT_TRUE(open("menu item", t.name("patient_export"), t.name("export_title"), "patient-export", true, kDialog));
  ASSERT_TRUE(escape(t.name("export_title"), kDialog));
  ASSERT_TRUE(click_on("combo box|push button", t.name("patient_actions")));
  ASSERT_TRUE(open("menu item", t.name("patient_delete_entry"), t.name("patient_delete_title"), "patient-delete", true, kDialog));
  ASSERT_TRUE(escape(t.name("patient_delete_title"), kDialog));
  ASSERT_TRUE(open("push button", t.name("patient_edit"), t.name("patient_edit_title"), "patient-edit", true, kDialog));
  EXPECT_TRUE(open_list(t.name("patient_form_sex"), t.name("patient_form_sex_f"), "patient-edit-sex-list"));
  ASSERT_TRUE(escape(t.name("patient_edit_title"), kDialog));
  ASSERT_TRUE(open("push button", t.name("patient_view_context"), t.name("patient_context_title"), "patient-context", true, kDialog));
  ASSERT_TRUE(escape(t.name("patient_context_title"), kDialog));
  ASSERT_TRUE(reveal("entry", t.name("patient_notes_title")));
  ASSERT_TRUE(link_dialog(t.name("patient_notes_title"), "patient-notes-link"));
  ASSERT_TRUE(escape(t.name("link_dialog_title"), kDialog));

  // The session: its actions menu, export dialog and delete question, the patient sheet, the
  // help popovers, the dictation options, the regenerate question, the link dialogs of the notes
  // and of a report field, the microphone list.
  ASSERT_TRUE(click_on("link", t.name("nav_sessions")));
  ASSERT_TRUE(w.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(click_on("link", ".*Camille Durand.*"));
  ASSERT_TRUE(w.wait_for_page("/sessions-v3/" + uuid, 30s));
  ASSERT_TRUE(find_any(t.name("capture_start")));
  shoot("session");
  ASSERT_TRUE(open("combo box|push button", t.name("session_actions"), t.name("session_delete"), "session-actions"));
  ASSERT_TRUE(open("menu item", t.name("session_export"), t.name("export_title"), "session-export", true, kDialog));
  ASSERT_TRUE(escape(t.name("export_title"), kDialog));
  ASSERT_TRUE(click_on("combo box|push button", t.name("session_actions")));
  ASSERT_TRUE(open("menu item", t.name("session_delete"), t.name("session_delete_title"), "session-delete", true, kDialog));
  ASSERT_TRUE(escape(t.name("session_delete_title"), kDialog));
  ASSERT_TRUE(open("push button", t.name("patient_sheet_button"), t.name("patient_sheet_open_file"), "patient-sheet"));
  ASSERT_TRUE(escape(t.name("patient_sheet_open_file")));
  ASSERT_TRUE(open("push button|toggle button|combo box", t.name("session_notes_help_label"), t.name("session_notes_title"),
                   "notes-help", true, kDialog));
  ASSERT_TRUE(escape(t.name("session_notes_title"), kDialog));
  ASSERT_TRUE(open("push button|toggle button|combo box", t.name("dictation_options"), t.name("dictation_options_title"),
                   "dictation-options", true, kDialog));
  ASSERT_TRUE(escape(t.name("dictation_options_title"), kDialog));
  ASSERT_TRUE(click_on(".*", t.name("mic_trigger")));
  EXPECT_TRUE(open_list(t.name("mic_label"), t.name("mic_system_default"), "microphone-list"));
  ASSERT_TRUE(link_dialog(t.name("session_notes_title"), "session-notes-link"));
  ASSERT_TRUE(escape(t.name("link_dialog_title"), kDialog));
  ASSERT_TRUE(reveal("push button", t.name("report_regenerate")));
  ASSERT_TRUE(open("push button", t.name("report_regenerate"), t.name("report_regenerate_title"), "report-regenerate", true, kDialog));
  ASSERT_TRUE(escape(t.name("report_regenerate_title"), kDialog));
  ASSERT_TRUE(reveal("entry", t.name("report_concise_summary")));
  ASSERT_TRUE(link_dialog(t.name("report_concise_summary"), "report-link"));
  ASSERT_TRUE(escape(t.name("link_dialog_title"), kDialog));

  // The session whose report is up to date: the report's help.
  ASSERT_TRUE(click_on("link", t.name("nav_sessions")));
  ASSERT_TRUE(w.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(click_on("link", ".*Noor Help.*"));
  ASSERT_TRUE(w.wait_for_page("/sessions-v3/" + current, 30s));
  ASSERT_TRUE(reveal("push button|toggle button|combo box", t.name("report_help_label")));
  ASSERT_TRUE(open("push button|toggle button|combo box", t.name("report_help_label"), t.name("report_help_title"), "report-help",
                   true, kDialog));
  ASSERT_TRUE(escape(t.name("report_help_title"), kDialog));

  // A capture: its cancel question on the session page, then from another page in the status
  // bar; "Keep capturing" each time, then Stop.
  ASSERT_TRUE(reveal("push button", t.name("capture_start")));
  ASSERT_TRUE(click_on("push button", t.name("capture_start")));
  ASSERT_TRUE(eventually([&] { return v3_recordings(current).size() == 1; }, 30s));
  ASSERT_TRUE(open("push button", t.name("capture_cancel"), t.name("capture_cancel_title"), "capture-cancel", false, kDialog));
  ASSERT_TRUE(click_on("push button", t.name("capture_cancel_keep")));
  ASSERT_TRUE(click_on("link", t.name("nav_dashboard")));
  ASSERT_TRUE(w.wait_for_page("/dashboard", 30s));
  ASSERT_TRUE(find_any(t.name("capture_bar_back")));
  shoot("capture-status-bar", false);
  ASSERT_TRUE(open("push button", t.name("capture_cancel"), t.name("capture_cancel_title"), "capture-bar-cancel", false, kDialog));
  ASSERT_TRUE(click_on("push button", t.name("capture_cancel_keep")));
  ASSERT_TRUE(click_on("push button", t.name("capture_stop")));
  ASSERT_TRUE(eventually([&] { return v3_recordings(current).at(0)["status"] != "recording"; }, 30s));

  // The microphone check's list, reached from the session's microphone section.
  ASSERT_TRUE(click_on("link", t.name("nav_sessions")));
  ASSERT_TRUE(w.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(click_on("link", ".*Noor Help.*"));
  ASSERT_TRUE(w.wait_for_page("/sessions-v3/" + current, 30s));
  ASSERT_TRUE(click_on(".*", t.name("mic_trigger")));
  ASSERT_TRUE(click_on("link", t.name("mic_test_link")));
  ASSERT_TRUE(w.wait_for_page("/microphone-check", 30s));
  EXPECT_TRUE(open_list(t.name("mic_label"), t.name("mic_system_default"), "microphone-check-list"));
  std::cerr << pictures_ << " pictures in " << screenshot_dir() << "\n";
}

// The older session page: its actions menu and delete question, its microphone list, and its
// recording's cancel question on the card and in the status bar. No page links to it: the window
// starts on its address (build/sarvo-shell-harness --embedded).
TEST_P(InterfacePictures, TheOlderSessionPage) {
  const Look& look = GetParam();
  const Catalogue& t = text_;
  const std::string email = std::string("older-pictures-") + look.language + (look.dark ? "-dark" : "-light") + "@sarvo.test";
  service_->post("/__control/web/users", {{"email", email},
                                          {"password", kPassword},
                                          {"first_name", "Claire"},
                                          {"last_name", "Martin"},
                                          {"language", look.language},
                                          {"email_verified", true}});
  auto seeded = service_->post("/__control/workspace/seed", {{"email", email}, {"patients", 1}, {"sessions_per_patient", 0}});
  auto older = service_->post("/__control/v2/sessions",
                              {{"email", email},
                               {"patient_uuid", seeded.at("patients").at(0)},
                               {"notes", "The week went better."},
                               {"summary", {{"concise_summary", "A calmer week."}, {"detailed_summary", "Sleep is better."}}},
                               {"next_topics", {{"content", "Evening routine."}}}});
  const std::string path = "/sessions/" + older.at("uuid").get<std::string>();
  std::string error;
  ASSERT_TRUE(store_session_token(service_->sign_in("", email), error)) << error;

  auto harness = std::filesystem::path(SARVO_BINARY_DIR) / "sarvo-shell-harness";
  if (!std::filesystem::exists(harness)) GTEST_SKIP() << "the harness is not built";
  a11y_->set_application("sarvo-shell-harness");
  auto& w = launch_look({{"SARVO_HARNESS_START_PATH", path}}, {harness.string(), "--embedded"});
  ASSERT_TRUE(shows(path));
  w.focus();
  ASSERT_TRUE(find_any(t.name("olderrec_start")));
  shoot("older-session");
  ASSERT_TRUE(open("combo box|push button", t.name("osess_actions"), t.name("osess_delete"), "older-session-actions"));
  ASSERT_TRUE(open("menu item", t.name("osess_delete"), t.name("osess_delete_title"), "older-session-delete", true, kDialog));
  ASSERT_TRUE(escape(t.name("osess_delete_title"), kDialog));
  ASSERT_TRUE(click_on(".*", t.name("olderrec_microphone_title")));
  EXPECT_TRUE(open_list(t.name("olderrec_microphone_title"), t.name("mic_system_default"), "older-microphone-list"));

  ASSERT_TRUE(click_on("push button", t.name("olderrec_start")));
  ASSERT_TRUE(eventually([&] {
    for (auto& r : service_->get("/__control/v2/recordings"))
      if (r.value("status", "") == "recording") return true;
    return false;
  }, 30s));
  ASSERT_TRUE(open("push button", t.name("olderrec_cancel"), t.name("olderrec_cancel_title"), "older-capture-cancel", false, kDialog));
  ASSERT_TRUE(click_on("push button", t.name("olderrec_cancel_keep")));
  // From another page: the older capture's status bar and its cancel question.
  ASSERT_TRUE(click_on("link", t.name("nav_dashboard")));
  ASSERT_TRUE(w.wait_for_page("/dashboard", 30s));
  ASSERT_TRUE(find_any(t.name("olderrec_bar_back")));
  shoot("older-status-bar", false);
  ASSERT_TRUE(open("push button", t.name("olderrec_cancel"), t.name("olderrec_cancel_title"), "older-bar-cancel", false, kDialog));
  ASSERT_TRUE(click_on("push button", t.name("olderrec_cancel_keep")));
  ASSERT_TRUE(click_on("push button", t.name("olderrec_stop")));
  ASSERT_TRUE(eventually([&] {
    for (auto& r : service_->get("/__control/v2/recordings"))
      if (r.value("status", "") == "recording") return false;
    return true;
  }, 30s));
  std::cerr << pictures_ << " pictures in " << screenshot_dir() << "\n";
}

// By hand, as the other picture suites (a suite named DISABLED_ is disabled for ctest too).
INSTANTIATE_TEST_SUITE_P(DISABLED_Looks, InterfacePictures,
                         ::testing::Values(Look{"en", false}, Look{"en", true}, Look{"fr", false}, Look{"fr", true}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return std::string(info.param.language) + (info.param.dark ? "Dark" : "Light");
                         });

}  // namespace
}  // namespace sarvo::testing::interface_pictures_window
