/*
 * Takes an update from release description to installed executable. `check` fetches the JSON and
 * yields a `Release` only when its version is above the running one; `download` fetches that
 * release's package, and `install` swaps it in for the target file. Both of the latter go through
 * `verify`, which first proves the minisign signature and then reads the version out of the signed
 * comment, so the unsigned description alone cannot decide what gets installed. The helpers report
 * failure as an empty optional or false, and the public steps turn that into a readable error.
 */
#include "platform/updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "support/fs.h"

namespace sarvo::platform::updater {
namespace {

// Line breaks and spaces are dropped first, then the length must be a non-zero multiple of four.
// Empty input therefore counts as a failure, which lets callers hand over a missing line without
// testing for it.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. "QQ==" decodes to n =
  // 3, pad is 2, and the single byte "A" remains. Without this the exact size checks on keys and
  // signatures would fail.
  size_t pad = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Splits at '\n' and strips one '\r' per line. Empty lines are kept so that positions stay
// meaningful: "a\nb\n" gives "a", "b" and "", and empty text gives one empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()),
                                              public_key.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest type stays null and the message goes through the
  // one-shot call. Only a result of 1 means a match; a mismatch gives 0 and errors may be
  // negative, hence no plain truth test.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::optional<int> parse_component(std::string_view s) {
  // Leading zeros are refused so that a number has one spelling: "0" passes, "01" does not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, which rejects suffixes such as "3-beta"; a number too large
  // for int arrives as an error in `ec`.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::array<int, 3>> parse_version(std::string_view v) {
  if (v.starts_with("v")) v.remove_prefix(1);
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = parse_component(v.substr(0, dot));
    if (!part) return std::nullopt;
    out[i] = *part;
    if (dot != std::string_view::npos) v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// Turns the manifest into a `Release` or names the first thing wrong with it. Version, package
// address and signature are required; date and notes fall back to empty strings, also when they
// hold something other than a string.
std::expected<Release, std::string> parse_release(const Json& manifest) {
  if (!manifest.is_object()) return std::unexpected(std::string("release description is not an object"));
  Release r;
  r.raw = manifest;
  auto text = [&](const Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(manifest, "version");
  if (!version || !parse_version(*version))
    return std::unexpected(std::string("release description has no valid version"));
  // Stored without the leading "v", so "v1.4.0" and "1.4.0" produce the same release version.
  r.version = version->starts_with("v") ? version->substr(1) : *version;
  r.date = text(manifest, "pub_date").value_or("");
  r.body = text(manifest, "notes").value_or("");
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return std::unexpected(std::string("release description has no platforms"));
  auto entry = platforms->find(platform_key);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(std::string("release description has no package for ") + platform_key);
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature) return std::unexpected(std::string("release package needs url and signature"));
  // The address comes from the fetched description, so it is held to the same transport rule that
  // `check` applies to the endpoint.
  if (!http::is_secure_or_loopback(*url))
    return std::unexpected(std::string("release package address must use https"));
  r.url = *url;
  r.signature = *signature;
  return r;
}

// Compares numerically from the major part down: 1.10.0 against 1.9.3 gives 1, because 10 > 9 in
// the second part. Empty when either side does not parse, which callers must treat as "not newer"
// or "not equal", never as 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if ((*va)[i] != (*vb)[i]) return (*va)[i] < (*vb)[i] ? -1 : 1;
  return 0;
}

// Checks `data` against a minisign signature and returns the trusted comment, which callers may
// rely on because it is signed as well. Key and signature are each a whole minisign file wrapped
// in a further layer of base64, so both are decoded twice: the file, then the lines inside.
std::expected<std::string, std::string> verify_minisign(std::string_view data,
                                                        std::string_view signature,
                                                        std::string_view public_key) {
  auto key_file = base64_decode(public_key);
  if (!key_file) return std::unexpected(std::string("public key is not base64"));
  std::string key_line;
  // If several lines are neither empty nor a comment, the last one wins; if there is none,
  // `key_line` stays empty and fails to decode below.
  for (auto& line : lines_of(*key_file))
    if (!line.empty() && !line.starts_with("untrusted comment:")) key_line = line;
  auto key = base64_decode(key_line);
  // 42 bytes are a 2-byte algorithm tag, an 8-byte key id and the 32-byte Ed25519 key. The offsets
  // used further down depend on this size check.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return std::unexpected(std::string("public key is malformed"));

  auto sig_file = base64_decode(signature);
  if (!sig_file) return std::unexpected(std::string("signature is not base64"));
  auto lines = lines_of(*sig_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("signature is malformed"));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line holds 2 tag bytes, 8 key id bytes and 64 signature bytes, 74 in all. The
  // fourth line is a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("signature is malformed"));
  std::string alg = sig->substr(0, 2);
  // The key id is no proof, it only allows a clearer error than a failed verification when the
  // signer used a different key.
  if (sig->substr(2, 8) != key->substr(2, 8))
    return std::unexpected(std::string("signature was made with another key"));
  std::string pk = key->substr(10, 32);
  std::string sig_bytes = sig->substr(10, 64);
  std::optional<std::string> message;
  // "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself. The tag in the key is
  // "Ed" in both cases, so the choice rests on the signature's tag.
  if (alg == "ED")
    message = blake2b512(data);
  else if (alg == "Ed")
    message = std::string(data);
  else
    return std::unexpected(std::string("signature algorithm is not supported"));
  if (!message || !ed25519_verify(pk, *message, sig_bytes))
    return std::unexpected(std::string("signature does not match the package"));
  std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The second signature covers the 64 signature bytes followed by the comment text, which binds
  // the comment to this package. A comment taken from another signature by the same key fails
  // here.
  if (!ed25519_verify(pk, sig_bytes + trusted, *global))
    return std::unexpected(std::string("trusted comment signature does not verify"));
  return trusted;
}

// Scans the comment's blank-separated tokens for the one starting with "version:". From "file:app
// version:v1.4.0" it returns "1.4.0". Two such tokens are an error even if they agree, so there is
// never a choice between versions.
std::expected<std::string, std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view field = "version:";
  std::optional<std::string_view> found;
  size_t i = 0;
  while (i < trusted_comment.size()) {
    while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
    size_t start = i;
    while (i < trusted_comment.size() && trusted_comment[i] != ' ' && trusted_comment[i] != '\t') ++i;
    std::string_view token = trusted_comment.substr(start, i - start);
    if (!token.starts_with(field)) continue;
    if (found) return std::unexpected(std::string("the signature names more than one version"));
    found = token.substr(field.size());
  }
  if (!found) return std::unexpected(std::string("the signature names no version"));
  if (!parse_version(*found)) return std::unexpected(std::string("the signature's version is not a version"));
  return std::string(found->starts_with("v") ? found->substr(1) : *found);
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view offered_version,
                                                      std::string_view current_version) {
  auto version = signed_version(trusted_comment);
  if (!version) return std::unexpected(version.error());
  // An empty result, from an offered version that does not parse, is refused just like a
  // difference. With 1.4.0 signed and 1.5.0 offered the result is -1 and the update stops here.
  auto same = compare_versions(*version, offered_version);
  if (!same || *same != 0)
    return std::unexpected("the package was signed as version " + *version + ", not the offered " +
                           std::string(offered_version));
  // Equality is refused too, so the running version cannot be installed over itself.
  auto newer = compare_versions(*version, current_version);
  if (!newer || *newer <= 0)
    return std::unexpected("version " + *version + " is not newer than the running version " +
                           std::string(current_version));
  return {};
}

namespace {

std::string random_temp_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::to_string(getpid());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// One write may take only part of the data, so the loop continues with the rest. An interrupted
// call is repeated; a return of 0 counts as failure, since retrying it could loop forever.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> install_executable(std::string_view package,
                                                    const std::filesystem::path& target,
                                                    const TempNameSource& names) {
  // The new file takes the target's permission bits; it is created afresh (O_EXCL: an existing
  // file or a planted link at the name is never opened), under a name nobody can predict.
  mode_t mode = 0755;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    // The target's bits, executable wherever it is readable (the new file is a program).
    mode = st.st_mode & 0777;
    // Moves each read bit onto the execute bit of the same class: 0640 gives 0440 >> 2 = 0110, so
    // the mode becomes 0750.
    mode |= (mode & 0444) >> 2;
  }
  // The temporary file has to sit in the target's own directory, because rename replaces a file
  // atomically only within one filesystem. A bare file name has no parent path and means the
  // current directory.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".update-" + (names ? names() : random_temp_suffix()));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    // Only a name that is already taken leads to another attempt; other errors would just repeat.
    if (fd < 0 && errno != EEXIST)
      return std::unexpected("Failed to write the update: " + fs::errno_text(errno));
  }
  if (fd < 0) return std::unexpected(std::string("Failed to write the update: no free temporary name"));
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    // The cause is read before close and unlink, as either may overwrite errno.
    std::string cause = fs::errno_text(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(what + cause);
  };
  // The data is flushed before the rename, otherwise a crash could leave the target's name on a
  // file with incomplete contents.
  if (!write_all(fd, package) || ::fsync(fd) != 0) return fail("Failed to write the update: ");
  if (::fchmod(fd, mode) != 0) return fail("Failed to install the update: ");
  int closed = ::close(fd);
  // Cleared before the result is examined, so that `fail` does not close the same descriptor a
  // second time.
  fd = -1;
  if (closed != 0) return fail("Failed to write the update: ");
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("Failed to install the update: ");
  // Makes the rename itself durable. An error at this point is reported although the new file
  // already stands under the target's name, and there is no temporary file left to remove.
  if (auto r = fs::fsync_directory(dir); !r)
    return std::unexpected("Failed to install the update: " + r.error());
  return {};
}

UpdateService::UpdateService(UpdaterSettings settings) : settings_(std::move(settings)) {}

std::expected<std::optional<Release>, std::string> UpdateService::check(std::chrono::milliseconds timeout) {
  if (!http::is_secure_or_loopback(settings_.endpoint))
    return std::unexpected(std::string("The update endpoint must use https"));
  auto client = settings_.client(timeout);
  if (!client) return std::unexpected(std::string("The HTTP client is unavailable"));
  http::Request request{"GET", settings_.endpoint, {{"Accept", "application/json"}}, std::nullopt};
  auto response = client->send(request);
  if (!response) return std::unexpected("Failed to fetch the release description: " + response.error().message);
  // An empty optional means "no update", which is a success: status 204 says so directly, and a
  // version that is not above the current one ends the same way below.
  if (response->status == 204) return std::optional<Release>{};
  if (response->status < 200 || response->status >= 300)
    return std::unexpected("The release description answered status " + std::to_string(response->status));
  auto manifest = parse_json(response->body);
  if (!manifest) return std::unexpected("The release description is not JSON: " + manifest.error());
  auto release = parse_release(*manifest);
  if (!release) return std::unexpected(release.error());
  auto order = compare_versions(release->version, settings_.current_version);
  if (!order || *order <= 0) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

std::expected<std::string, std::string> UpdateService::download(const Release& release,
                                                 const std::shared_ptr<shell::ChannelSender>& events) {
  auto client = settings_.client(std::chrono::minutes(10));
  if (!client) return std::unexpected(std::string("The HTTP client is unavailable"));
  auto response = client->send(http::Request{"GET", release.url, {}, std::nullopt});
  if (!response) return std::unexpected("Failed to download the update: " + response.error().message);
  if (response->status < 200 || response->status >= 300)
    return std::unexpected("The update download answered status " + std::to_string(response->status));
  // The client returns the body as a whole, so the three events go out together after the
  // transfer, with a single Progress chunk equal to the full length. Finished speaks of the
  // transfer only; verification follows.
  if (events) {
    events->send(Json{{"event", "Started"}, {"data", {{"contentLength", response->body.size()}}}});
    events->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", response->body.size()}}}});
    events->send(Json{{"event", "Finished"}});
  }
  if (auto ok = verify(release, response->body); !ok) return std::unexpected(ok.error());
  return std::move(response->body);
}

std::expected<void, std::string> UpdateService::install(const Release& release, const std::string& package) {
  // The bytes were checked at download; check again so that nothing unverified is installed.
  if (auto ok = verify(release, package); !ok) return std::unexpected(ok.error());
  return install_executable(package, settings_.install_target);
}

// The signature over the package, and the version it was signed for: the offered release and
// newer than this program (an older signed package served under a newer description is refused).
std::expected<void, std::string> UpdateService::verify(const Release& release, std::string_view package) {
  // This order matters: the version is taken from the trusted comment, which means something only
  // once the signature over it has been verified.
  auto trusted = verify_minisign(package, release.signature, settings_.public_key);
  if (!trusted) return std::unexpected("The update's signature does not verify: " + trusted.error());
  if (auto ok = check_signed_version(*trusted, release.version, settings_.current_version); !ok)
    return std::unexpected("The update is refused: " + ok.error());
  return {};
}

}  // namespace sarvo::platform::updater
