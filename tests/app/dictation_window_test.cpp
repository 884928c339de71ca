// Dictation with the real program (build/sarvo-desktop) under Xvfb, driven with xdotool through
// its accessible tree, against the development service (its recogniser is pocketsphinx), a real
// keyring and the private PulseAudio: espeak-ng speaks a phrase into the virtual microphone while
// "Dictate" runs, and the phrase's words are found in the notes the service saved. The same
// window then starts a session capture and cancels it through its confirmation: "Keep
// capturing" leaves it running, "Cancel anyway" cancels it at the service. Screenshots go to
// build/screenshots/dictation/; the second test takes them in both languages and themes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/window_assertions.h"
#include "support/workspace_window.h"

namespace sarvo::testing::dictation_window {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhrase = "she reports less anxiety at work";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class DictationWindow : public WorkspaceWindow {
 protected:
  DictationWindow()
      : WorkspaceWindow({.screenshots = "dictation",
                         .programs = {"espeak-ng", "sox", "paplay", "pocketsphinx_continuous"},
                         .pulse = true,
                         .accessible = true,
                         .online = true}) {}

  void SetUp() override {
    WorkspaceWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The phrase as espeak-ng says it, with silence after it (the end of an utterance). The
    // virtual microphone is the system default input: the dictation uses it.
    auto voice = audio_.path() / "voice.wav";
    phrase_ = audio_.path() / "phrase.wav";
    ASSERT_EQ(std::system(("espeak-ng -v en-us -s 130 -w '" + voice.string() + "' '" + kPhrase + "'").c_str()), 0);
    ASSERT_EQ(std::system(("sox '" + voice.string() + "' -r 48000 -c 2 '" + phrase_.string() + "' pad 0.3 1.5").c_str()), 0);
  }

  void TearDown() override {
    if (HasFailure() && service_) std::cerr << "dictations at the service:\n" << service_->get("/__control/dictations").dump() << "\n";
    WorkspaceWindow::TearDown();
  }

  // A session of a new patient with a line of notes; the account dictates live.
  std::string dictating_session(const std::string& language) {
    api("PATCH", "/api/accounts/me/", {{"dictation_mode", "live_raw"}, {"language", language}});
    std::string uuid = new_session("Dana", "Voice");
    api("PATCH", "/api/v3/sessions/" + uuid + "/notes/", {{"content", "Seen today."}});
    return uuid;
  }

  ProgramWindow& launch_in(const std::string& language, bool dark) {
    auto env = dark ? dark_theme() : std::map<std::string, std::string>{};
    env["LANGUAGE"] = language;
    return launch(env);
  }

  // Signs in through the form and opens the session from the dashboard's recent sessions.
  void sign_in_and_open(const std::string& uuid) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_TRUE(click_on("link", ".*Dana Voice.*"));
    ASSERT_TRUE(shows("/sessions-v3/" + uuid));
  }

  std::optional<Json> only_dictation() {
    Json all = service_->get("/__control/dictations");
    if (all.size() != 1) return std::nullopt;
    return all[0];
  }

  // Plays the phrase into the microphone (4.3 s). paplay can linger well after the last sample
  // has played (it waits on the null sink's drain): it is stopped once the phrase is over.
  void speak() {
    ChildProcess player({"paplay", "--device=" + std::string(PrivatePulse::kSink), phrase_.string()}, {}, audio_.path() / "paplay.log");
    if (!player.wait_for(5s)) player.kill(SIGTERM);
  }

  TempDir audio_;
  std::filesystem::path phrase_;
};

// The names of the controls a practitioner clicks, in one language and theme.
struct Look {
  const char* language;
  bool dark;
  const char* sessions;  // the side bar's entry
  const char* dictate;
  const char* stop_dictating;
  const char* start_capture;
  const char* cancel_capture;
  const char* keep_capturing;
  const char* cancel_anyway;
};

void PrintTo(const Look& look, std::ostream* out) { *out << look.language << (look.dark ? " dark" : " light"); }

constexpr Look kEnglish{"en", false, "Sessions", "Dictate", "Stop", "Start", "Cancel", "Keep capturing", "Cancel anyway"};
constexpr Look kFrench{"fr", false, "Sessions", "Dicter", "Arrêter", "Commencer", "Annuler", "Garder la captation",
                       "Annuler quand même"};
constexpr Look dark(Look look) {
  look.dark = true;
  return look;
}

TEST_F(DictationWindow, ASpokenPhraseEndsInTheSavedNotesAndACaptureIsCancelledOnlyOnceConfirmed) {
  std::string uuid = dictating_session("en");
  auto& w = launch_in("en", false);
  sign_in_and_open(uuid);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(click_on("push button", kEnglish.dictate));
  ASSERT_TRUE(eventually(
      [&] {
        auto d = only_dictation();
        return d && d->value("connected", false);
      },
      20s));
  std::this_thread::sleep_for(1s);
  speak();
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "dictation-dictating.png"));
  // Still dictating when the phrase is over (a dictation that ended early shows its message in
  // the tree the failure prints).
  ASSERT_EQ(only_dictation().value_or(Json::object()).value("status", ""), "streaming");
  ASSERT_TRUE(click_on("push button", kEnglish.stop_dictating));
  ASSERT_TRUE(eventually(
      [&] {
        auto d = only_dictation();
        return d && d->value("status", "") != "streaming";
      },
      30s));
  Json done = only_dictation().value_or(Json::object());
  SCOPED_TRACE(done.dump());
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["platform"], "tauri");
  EXPECT_LE(done["largest_frame"].get<int>(), 32768);
  std::string notes;
  EXPECT_TRUE(eventually(
      [&] {
        notes = api("GET", "/api/v3/sessions/" + uuid + "/")["notes"]["content"].get<std::string>();
        return lower(notes).find("anxiety") != std::string::npos;
      },
      20s))
      << notes;
  EXPECT_EQ(notes.rfind("Seen today. ", 0), 0u) << notes;
  for (const char* word : {"reports", "less", "anxiety"}) {
    EXPECT_NE(lower(notes).find(word), std::string::npos) << word << " in " << notes;
  }

  // A capture cancelled through its confirmation: kept on the first answer, cancelled on the second.
  ASSERT_TRUE(click_on("push button", kEnglish.start_capture));
  ASSERT_TRUE(eventually([&] { return v3_recordings(uuid).size() == 1; }, 20s));
  ASSERT_TRUE(click_on("push button", kEnglish.cancel_capture));
  ASSERT_TRUE(click_on("push button", kEnglish.keep_capturing));
  EXPECT_TRUE(a11y_->wait_for([](const AccessibleNode& n) { return n.name == kEnglish.keep_capturing; }, 1s) == std::nullopt)
      << "the confirmation stays open";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(v3_recordings(uuid).at(0)["status"], "recording");
  ASSERT_TRUE(click_on("push button", kEnglish.cancel_capture));
  EXPECT_TRUE(w.screenshot(screenshot_dir() / "capture-cancel-confirmation.png"));
  ASSERT_TRUE(click_on("push button", kEnglish.cancel_anyway));
  ASSERT_TRUE(eventually([&] { return v3_recordings(uuid).at(0)["status"] == "cancelled"; }, 30s)) << v3_recordings(uuid).at(0).dump();
}

// Pictures of the session page, of the dictation panel while dictating and after, and of the
// capture panel while recording and with its cancel confirmation, in one language and theme
// (run by hand: --gtest_also_run_disabled_tests).
class DictationPictures : public DictationWindow, public ::testing::WithParamInterface<Look> {
 protected:
  // A page with a running capture never stands still (its clock, its meter): `settle` false.
  void shoot(const std::string& name, const std::string& look, bool settle = true) {
    if (settle) {
      EXPECT_TRUE(window_->wait_until_still(500ms, 20s)) << name << " did not settle";
    } else {
      std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(window_->screenshot(screenshot_dir() / (name + "-" + look + ".png"))) << name;
  }
};

TEST_P(DictationPictures, TheDictationAndTheCapturePanels) {
  const Look& look = GetParam();
  const std::string name = std::string(look.language) + (look.dark ? "-dark" : "-light");
  std::string uuid = dictating_session(look.language);
  auto& w = launch_in(look.language, look.dark);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(click_on("link", look.sessions));
  ASSERT_TRUE(w.wait_for_page("/sessions", 30s));
  ASSERT_TRUE(click_on("link", ".*Dana Voice.*"));
  ASSERT_TRUE(shows("/sessions-v3/" + uuid));
  ASSERT_TRUE(find_any(look.dictate));
  shoot("session", name);

  // Dictating: the main button reads "Stop" in the destructive fill.
  ASSERT_TRUE(click_on("push button", look.dictate));
  ASSERT_TRUE(find_any(look.stop_dictating));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(w.screenshot(screenshot_dir() / ("dictation-" + name + ".png")));
  speak();
  ASSERT_TRUE(click_on("push button", look.stop_dictating));
  ASSERT_TRUE(find_any(look.dictate));
  shoot("dictation-done", name);

  // Capturing, then the cancel confirmation with its destructive "Cancel anyway".
  ASSERT_TRUE(click_on("push button", look.start_capture));
  ASSERT_TRUE(eventually([&] { return v3_recordings(uuid).size() == 1; }, 20s));
  ASSERT_TRUE(find_any(look.cancel_capture));
  shoot("capture-recording", name, false);
  ASSERT_TRUE(click_on("push button", look.cancel_capture));
  ASSERT_TRUE(find_any(look.cancel_anyway));
  shoot("capture-cancel", name, false);
  ASSERT_TRUE(click_on("push button", look.cancel_anyway));
  ASSERT_TRUE(eventually([&] { return v3_recordings(uuid).at(0)["status"] == "cancelled"; }, 30s));
  std::cerr << "screenshots in " << screenshot_dir() << "\n";
}

// By name, by hand, e.g.
//   tests_app --gtest_also_run_disabled_tests --gtest_filter='DISABLED_Looks/DictationPictures.*/enDark'
INSTANTIATE_TEST_SUITE_P(DISABLED_Looks, DictationPictures, ::testing::Values(kEnglish, dark(kEnglish), kFrench, dark(kFrench)),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return std::string(info.param.language) + (info.param.dark ? "Dark" : "Light");
                         });

}  // namespace
}  // namespace sarvo::testing::dictation_window
