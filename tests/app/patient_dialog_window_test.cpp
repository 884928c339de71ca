// The new patient dialog in the real program (build/sarvo-desktop) under Xvfb against the
// development service: every control of the dialog has its accessible box inside the dialog, where
// it is drawn (a centring transform once made WebKitGTK put the sex list's box, the form's and the
// notes field's label's far up and to the left), and the sex list opens with a click at the middle
// of the box the tree gives; the patient is created with the sex chosen there.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/accessible_page.h"
#include "support/json.h"
#include "support/process.h"
#include "support/workspace_window.h"

namespace sarvo::testing::patient_dialog_window {
namespace {

using namespace std::chrono_literals;

class PatientDialogWindow : public WorkspaceWindow {
 protected:
  PatientDialogWindow() : WorkspaceWindow({.screenshots = "patient-dialog", .accessible = true}) {}
};

// The showing descendants of the first showing dialog named `dialog` whose box is not inside the
// dialog's own (a pixel of rounding aside), one a line; "no dialog" when there is none.
std::string outside_their_dialog(const std::vector<AccessibleNode>& tree, const std::string& dialog) {
  std::ostringstream out;
  for (size_t i = 0; i < tree.size(); ++i) {
    const AccessibleNode& d = tree[i];
    if (d.role != "dialog" || d.name != dialog || !d.showing) continue;
    for (size_t j = i + 1; j < tree.size() && tree[j].depth > d.depth; ++j) {
      const AccessibleNode& n = tree[j];
      if (!n.showing || n.width <= 0 || n.height <= 0) continue;
      if (n.x >= d.x - 1 && n.y >= d.y - 1 && n.x + n.width <= d.x + d.width + 1 && n.y + n.height <= d.y + d.height + 1)
        continue;
      out << n.role << " '" << n.name << "' " << n.x << "," << n.y << " " << n.width << "x" << n.height << " outside "
          << d.x << "," << d.y << " " << d.width << "x" << d.height << "\n";
    }
    return out.str();
  }
  return "no dialog '" + dialog + "'";
}

TEST_F(PatientDialogWindow, ItsControlsAreWhereTheyAreDrawnAndTheSexIsChosenWithThePointer) {
  std::string error;
  ASSERT_TRUE(store_session_token(token_, error)) << error;
  std::set<std::string> known;
  for (const auto& p : api("GET", "/api/patients/").at("results")) known.insert(p.at("uuid").get<std::string>());
  auto& w = launch();
  ASSERT_TRUE(shows("/dashboard"));
  w.focus();
  ASSERT_TRUE(click_on("link", "Patients"));
  ASSERT_TRUE(w.wait_for_page("/patients", 30s));
  ASSERT_TRUE(click_on("push button", "Add"));
  AccessibleNode dialog, sex;
  ASSERT_TRUE(find("dialog", "New Patient", dialog));
  ASSERT_TRUE(click_on("push button", "Add more details"));
  ASSERT_TRUE(find("combo box", "Sex", sex));

  // Read again once the details stand still: every box inside the dialog.
  std::string outside;
  bool inside = eventually(
      [&] {
        outside = outside_their_dialog(a11y_->tree(a11y_->application(), 1280, 800), "New Patient");
        return outside.empty();
      },
      20s, 500ms);
  EXPECT_TRUE(inside) << outside;
  ASSERT_TRUE(find("combo box", "Sex", sex));
  EXPECT_GE(sex.x, dialog.x);
  EXPECT_GE(sex.y, dialog.y);

  // The list, opened and answered with the pointer where the tree puts the controls.
  w.click(sex.centre_x(), sex.centre_y());
  AccessibleNode female;
  ASSERT_TRUE(find("list item|option|menu item", "Female", female, 10s))
      << "a click at " << sex.centre_x() << "," << sex.centre_y() << " did not open the sex list";
  w.click(female.centre_x(), female.centre_y());
  ASSERT_TRUE(eventually(
      [&] {
        static const std::regex option("list item|option|menu item");
        for (const auto& n : a11y_->tree(a11y_->application(), 1280, 800))
          if (n.showing && n.name == "Female" && std::regex_match(n.role, option)) return false;
        return true;
      },
      15s, 200ms))
      << "choosing Female left the list open";
  ASSERT_TRUE(click_on("entry", "First name"));
  w.type("Ines");
  ASSERT_TRUE(click_on("entry", "Last name"));
  w.type("Okafor");
  ASSERT_TRUE(click_on("push button", "Create"));

  // The patient the dialog created, as the service keeps it: the one patient that was not there
  // before (found by what was typed, a key lost to a busy machine would hide it).
  Json created, listed;
  ASSERT_TRUE(eventually(
      [&] {
        listed = api("GET", "/api/patients/");
        for (const auto& p : listed.at("results"))
          if (!known.contains(p.at("uuid").get<std::string>()))
            created = api("GET", "/api/patients/" + p.at("uuid").get<std::string>() + "/");
        return created.is_object();
      },
      20s, 500ms))
      << listed.dump();
  EXPECT_EQ(created.value("last_name", ""), "Okafor");
  EXPECT_EQ(created.value("sex", ""), "F");
}

}  // namespace
}  // namespace sarvo::testing::patient_dialog_window
