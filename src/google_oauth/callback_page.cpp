/*
 * Reads the texts of the acknowledgement page from JSON, checks them and renders them as a
 * complete HTTP response. The three steps are separate: `from_json` looks at shape and types,
 * `validate_callback_page` at the content, and `render_callback_response` escapes what it inserts
 * but does not validate it. A page therefore has to pass the validation before it is rendered, or
 * a blank title would be shown as it is.
 */
#include "google_oauth/callback_page.h"

#include <fmt/format.h>

#include "bridge/command.h"
#include "support/text.h"

namespace sarvo::google_oauth {

// Accepts an object with the three names or an array in the order locale, title, message, for
// example `["en", "Done", "You may close this tab"]`. The first error found is the one reported;
// further members of an object are ignored.
std::expected<CallbackPage, std::string> CallbackPage::from_json(const Json& value) {
  auto text = [](const Json& v) -> std::expected<std::string, std::string> {
    if (!v.is_string()) return std::unexpected(app::type_mismatch_text(v, "a string"));
    return v.get<std::string>();
  };
  CallbackPage page;
  // `fields` and `names` are paired by index, and `fields` also gives the array order, so both
  // must change together.
  std::string* fields[] = {&page.locale, &page.title, &page.message};
  static constexpr const char* names[] = {"locale", "title", "message"};
  if (value.is_object()) {
    for (int i = 0; i < 3; ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", names[i]));
      auto member = text(*it);
      if (!member) return std::unexpected(member.error());
      *fields[i] = std::move(*member);
    }
    return page;
  }
  if (value.is_array()) {
    if (value.size() != 3)
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct CallbackPage with 3 elements", value.size()));
    for (int i = 0; i < 3; ++i) {
      auto member = text(value[static_cast<std::size_t>(i)]);
      if (!member) return std::unexpected(member.error());
      *fields[i] = std::move(*member);
    }
    return page;
  }
  return std::unexpected(app::type_mismatch_text(value, "struct CallbackPage"));
}

bool validate_callback_page(const CallbackPage& page) {
  using text::has_control_character;
  using text::is_blank;
  if (page.locale != "en" && page.locale != "fr") return false;
  // The limits count bytes, not letters: `é` takes two in UTF-8.
  if (page.title.size() > max_callback_title_bytes || is_blank(page.title) ||
      has_control_character(page.title))
    return false;
  if (page.message.size() > max_callback_message_bytes || is_blank(page.message) ||
      has_control_character(page.message))
    return false;
  return true;
}

// Works in a single pass and does not read its output again, so the `&` of an inserted entity is
// not escaped a second time. Double quotes have to be covered because the locale stands inside a
// quoted attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string render_callback_response(const CallbackPage& page, std::string_view status_text) {
  const std::string locale = escape_html(page.locale);
  const std::string title = escape_html(page.title);
  const std::string message = escape_html(page.message);
  std::string body;
  // The title counts twice as it appears in the page's head and in its heading. The sum only saves
  // reallocations; a longer body still grows.
  body.reserve(1320 + locale.size() + 2 * title.size() + message.size());
  auto line = [&](std::string_view text) {
    body += text;
    body += "\r\n";
  };
  line("<!doctype html>");
  line("<html lang=\"" + locale + "\">");
  line("  <head>");
  line("    <meta charset=\"utf-8\">");
  line("    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  line("    <meta name=\"color-scheme\" content=\"light dark\">");
  line("    <title>" + title + " \u00B7 Sarvo</title>");
  line("    <style>");
  line("      /* The loopback page is isolated from the SPA: use system colours and fonts");
  line("         so it works offline, in both themes, without loading any external asset. */");
  line("      :root { color-scheme: light dark; font-family: system-ui, sans-serif; }");
  line("      * { box-sizing: border-box; }");
  line("      body { margin: 0; min-height: 100vh; display: grid; place-items: center;");
  line("              padding: 1.5rem; background: Canvas; color: CanvasText; }");
  line("      main { width: 100%; max-width: 32rem; padding: clamp(1.5rem, 5vw, 3rem);");
  line("              border: 1px solid color-mix(in srgb, CanvasText 15%, Canvas);");
  line("              border-radius: .625rem; }");
  line("      .wordmark { margin: 0 0 2rem; font-size: 1.125rem; font-weight: 700; }");
  line("      h1 { margin: 0 0 1rem; font-size: 1.875rem; line-height: 1.2;");
  line("            letter-spacing: -.02em; overflow-wrap: anywhere; }");
  line("      .message { margin: 0; font-size: 1rem; line-height: 1.65; }");
  line("    </style>");
  line("  </head>");
  line("  <body>");
  line("    <main>");
  line("      <p class=\"wordmark\">Sarvo</p>");
  line("      <h1>" + title + "</h1>");
  line("      <p class=\"message\">" + message + "</p>");
  line("    </main>");
  line("  </body>");
  line("</html>");

  std::string response;
  response.reserve(body.size() + 400);
  // `status_text` goes in as given, so it must be a code with its reason, such as `200 OK`,
  // without a line break.
  response += "HTTP/1.1 ";
  response += status_text;
  response += "\r\n";
  response += "Content-Type: text/html; charset=utf-8\r\n";
  response += "Cache-Control: no-store\r\n";
  response += "Referrer-Policy: no-referrer\r\n";
  // Blocks loading everything but inline styles, which the page needs for its own style block; a
  // script or an external image added to the page would not load.
  response +=
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'\r\n";
  response += "X-Content-Type-Options: nosniff\r\n";
  response += "Connection: close\r\n";
  // The body is built first because its length in bytes, line ends included, is needed here.
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "\r\n";
  response += body;
  return response;
}

}  // namespace sarvo::google_oauth
