/*
 * Pins the page sent to the browser after the callback: its response bytes, its HTML escaping, the
 * limits on its fields and the way it is read from JSON. The expected bytes come from
 * expected_body and expected_response, which take texts already escaped, so the renderer is
 * compared with an independent result. Reading and validating are separate calls with separate
 * tables: from_json reports an error text, while validate_callback_page gives only yes or no.
 */
#include <gtest/gtest.h>

#include "bridge/command.h"
#include "google_oauth/callback_page.h"
#include "google_oauth/expected_page.h"
#include "support/app_fixture.h"

namespace sarvo::google_oauth {
namespace {

using testing::expected_body;
using testing::expected_response;

TEST(CallbackPage, RendersEnglishAndFrenchPagesByteForByte) {
  struct Case {
    CallbackPage page;
    // The texts as they must appear in the page, escaped by hand.
    std::string title_html, message_html;
  };
  const Case cases[] = {
      {{"en", "Signed in", "You can close this tab and return to Sarvo."},
       "Signed in",
       "You can close this tab and return to Sarvo."},
      {{"fr", "Connexion réussie", "Vous pouvez fermer cet onglet et revenir à Sarvo."},
       "Connexion réussie",
       "Vous pouvez fermer cet onglet et revenir à Sarvo."},
      {{"en", "<b>Tom & \"Jerry's\"</b>", "a<script>"},
       "&lt;b&gt;Tom &amp; &quot;Jerry&#39;s&quot;&lt;/b&gt;",
       "a&lt;script&gt;"},
  };
  for (const auto& c : cases) {
    std::string body = expected_body(c.page.locale, c.title_html, c.message_html);
    // The fixed part of the page is 1320 bytes; the title appears twice, the locale and the
    // message once. For the first case that is 1320 + 2 + 2 * 9 + 43 = 1383. Sizes are in bytes,
    // so an accented letter in the French texts counts as two. A change to the template has to
    // change 1320 as well.
    EXPECT_EQ(body.size(), 1320 + c.page.locale.size() + 2 * c.title_html.size() + c.message_html.size());
    // The body is the same for both statuses; only the status text passed to expected_response
    // differs.
    EXPECT_EQ(render_callback_response(c.page, status_ok), expected_response("200 OK", body));
    EXPECT_EQ(render_callback_response(c.page, status_bad_request),
              expected_response("400 Bad Request", body));
  }
}

// If the ampersand were replaced last, a "<" would first become "&lt;" and then "&amp;lt;". Input
// that already looks like an entity is escaped again and not left alone.
TEST(CallbackPage, EscapesAmpersandFirst) {
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_html("<>\"'&x"), "&lt;&gt;&quot;&#39;&amp;x");
}

TEST(CallbackPage, ValidationRules) {
  // The longest texts accepted: 256 for the title and 1024 for the message; one more is refused.
  // Both are ASCII, so these cases do not tell a limit in bytes from one in characters.
  const std::string title256(256, 't');
  const std::string message1024(1024, 'm');
  struct Case {
    const char* name;
    CallbackPage page;
    bool ok;
  };
  // Blank means more than ASCII spaces: U+3000, U+00A0 and U+2028 alone do not make a text. Spaces
  // around real text are accepted. Control characters are refused in the ranges below 0x20, at DEL
  // and at U+0085. The DEL literal is split in two because "\x7fa" would read the following "a" as
  // another hex digit.
  const Case cases[] = {
      {"english", {"en", "Title", "Message"}, true},
      {"french", {"fr", "Titre", "Message"}, true},
      {"limits", {"en", title256, message1024}, true},
      {"texts_kept_with_spaces", {"en", "  Title  ", " Message "}, true},
      {"locale_de", {"de", "Title", "Message"}, false},
      {"locale_upper", {"EN", "Title", "Message"}, false},
      {"title_257", {"en", title256 + "t", "Message"}, false},
      {"message_1025", {"en", "Title", message1024 + "m"}, false},
      {"title_blank", {"en", " \t\u3000", "Message"}, false},
      {"title_empty", {"en", "", "Message"}, false},
      {"message_blank_nbsp", {"en", "Title", "\u00A0\u2028"}, false},
      {"title_control", {"en", "Ti\x01tle", "Message"}, false},
      {"message_c1_control", {"en", "Title", "Mess\u0085age"}, false},
      {"message_del", {"en", "Title", "Mess\x7f" "age"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_callback_page(c.page), c.ok) << c.name;
}

TEST(CallbackPage, ReadsObjectOrThreeElementArray) {
  // The unknown key "x" is ignored. In the array form below, position decides the field: locale,
  // title, message.
  auto page = CallbackPage::from_json(Json{{"locale", "en"}, {"title", "T"}, {"message", "M"}, {"x", 1}});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->title, "T");
  auto array = CallbackPage::from_json(Json::array({"fr", "T", "M"}));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->locale, "fr");
  EXPECT_EQ(array->message, "M");

  struct Case {
    Json value;
    std::string error;
  };
  // Both a short and a long array are refused, so extra elements are not dropped the way extra
  // object keys are. The error texts are compared in full, so rewording one breaks this table.
  const Case refused[] = {
      {Json::array({"en", "T"}), "invalid length 2, expected struct CallbackPage with 3 elements"},
      {Json::array({"en", "T", "M", "X"}),
       "invalid length 4, expected struct CallbackPage with 3 elements"},
      {Json("en"), "invalid type: string \"en\", expected struct CallbackPage"},
      {Json(nullptr), "invalid type: null, expected struct CallbackPage"},
      {Json{{"locale", "en"}, {"title", "T"}}, "missing field `message`"},
      {Json{{"locale", 5}, {"title", "T"}, {"message", "M"}},
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : refused) {
    auto read = CallbackPage::from_json(c.value);
    // Stops here if the value was accepted, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(read.has_value()) << c.value.dump();
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace sarvo::google_oauth
