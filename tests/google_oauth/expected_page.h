// The acknowledgement page as the browser must receive it, written out by hand.
#pragma once

#include <string>

namespace sarvo::google_oauth::testing {

// Only the line feed is looked at, so "a\nb" (3 bytes) comes out as 4 bytes, while text that
// already holds "\r\n" would get a second carriage return. Pass text with bare line feeds and
// convert it once.
inline std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// `locale`, `title` and `message` are given already escaped.
inline std::string expected_body(const std::string& locale, const std::string& title,
                                 const std::string& message) {
  // The conversion covers the joined text, so a line feed inside `title` or `message` is doubled
  // up as well. `title` goes in twice, in the title element and the heading, and the body ends
  // with a line break after the closing html tag.
  return crlf(R"(<!doctype html>
<html lang=")" + locale + R"(">
  <head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <meta name="color-scheme" content="light dark">
    <title>)" + title + R"( · Sarvo</title>
    <style>
      /* The loopback page is isolated from the SPA: use system colours and fonts
         so it works offline, in both themes, without loading any external asset. */
      :root { color-scheme: light dark; font-family: system-ui, sans-serif; }
      * { box-sizing: border-box; }
      body { margin: 0; min-height: 100vh; display: grid; place-items: center;
              padding: 1.5rem; background: Canvas; color: CanvasText; }
      main { width: 100%; max-width: 32rem; padding: clamp(1.5rem, 5vw, 3rem);
              border: 1px solid color-mix(in srgb, CanvasText 15%, Canvas);
              border-radius: .625rem; }
      .wordmark { margin: 0 0 2rem; font-size: 1.125rem; font-weight: 700; }
      h1 { margin: 0 0 1rem; font-size: 1.875rem; line-height: 1.2;
            letter-spacing: -.02em; overflow-wrap: anywhere; }
      .message { margin: 0; font-size: 1rem; line-height: 1.65; }
    </style>
  </head>
  <body>
    <main>
      <p class="wordmark">Sarvo</p>
      <h1>)" + title + R"(</h1>
      <p class="message">)" + message + R"(</p>
    </main>
  </body>
</html>
)");
}

// The length is the byte count of `body` as passed in, so the line ends must be converted before
// this call. Tests compare the whole string, which makes header order and spelling part of the
// expectation. `status` carries code and reason together, as in "200 OK".
inline std::string expected_response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Cache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri "
         "'none'; form-action 'none'; frame-ancestors 'none'\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace sarvo::google_oauth::testing
