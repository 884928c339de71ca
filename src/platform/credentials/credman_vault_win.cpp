/*
 * Reads, writes and deletes generic credential records through the Windows Credential Manager.
 * Names and text fields cross the boundary as UTF-8 on the program's side and UTF-16 on the
 * system's, while the secret blob passes through as raw bytes. The vault object holds no state, so
 * each method is one self-contained system call, and a failed call becomes a CredentialError built
 * from the last-error code. Buffers that held a secret are wiped here before release, except the
 * blob returned by a read, which the caller must wipe.
 */
#include "platform/credentials/credman_vault_win.h"

#include <windows.h>
#include <wincred.h>

#include "support/win_text_win.h"

namespace sarvo::platform::credentials {
namespace {

// The SDK's limit for a credential blob is 5 * 512 bytes; some headers give 512.
static_assert(max_secret_blob_bytes == 5 * 512);

// Takes the code as a parameter because GetLastError must be read straight after the failing call,
// before building strings or other calls can change it.
CredentialError call_error(const char* function, DWORD code) {
  CredentialErrorKind kind = CredentialErrorKind::PlatformFailure;
  if (code == ERROR_NOT_FOUND) kind = CredentialErrorKind::NoEntry;
  else if (code == ERROR_NO_SUCH_LOGON_SESSION) kind = CredentialErrorKind::NoStorageAccess;
  return CredentialError{kind, std::string(function) + " failed: " + win::error_text(code)};
}

// A text field of a record read back; null is the empty text.
std::expected<std::string, CredentialError> field_text(const wchar_t* value) {
  if (!value) return std::string();
  std::wstring_view wide(value);
  // Checked before converting, so an ill-formed field is reported instead of being altered by the
  // conversion.
  if (!win::valid_utf16(wide))
    return std::unexpected(CredentialError{CredentialErrorKind::BadDataFormat, "a field is not valid UTF-16"});
  return win::to_utf8(wide);
}

void wipe_bytes(void* data, std::size_t size) {
  if (data && size) SecureZeroMemory(data, size);
}

class CredmanVault final : public CredentialVault {
 public:
  std::expected<GenericCredential, CredentialError> read(std::string_view target_name) override {
    std::wstring target = win::to_wide(target_name);
    PCREDENTIALW found = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::unexpected(call_error("CredReadW", GetLastError()));
    // Owns the buffer CredReadW allocated, and is declared only once the call has succeeded. The
    // destructor also covers the early returns below, and it must wipe before CredFree, since the
    // memory may not be touched afterwards.
    struct Release {
      PCREDENTIALW credential;
      ~Release() {
        wipe_bytes(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
      }
    } release{found};

    GenericCredential record;
    auto target_text = field_text(found->TargetName);
    auto user = field_text(found->UserName);
    auto comment = field_text(found->Comment);
    auto alias = field_text(found->TargetAlias);
    // All four results are checked before any is dereferenced; the first bad one, in this order,
    // decides the error.
    for (auto* text : {&target_text, &user, &comment, &alias})
      if (!*text) return std::unexpected(text->error());
    record.target_name = std::move(*target_text);
    record.user_name = std::move(*user);
    record.comment = std::move(*comment);
    record.target_alias = std::move(*alias);
    // Any value other than session or enterprise reads back as LocalMachine.
    switch (found->Persist) {
      case CRED_PERSIST_SESSION: record.persist = Persist::Session; break;
      case CRED_PERSIST_ENTERPRISE: record.persist = Persist::Enterprise; break;
      default: record.persist = Persist::LocalMachine; break;
    }
    if (found->CredentialBlobSize && found->CredentialBlob)
      record.blob.assign(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
    return record;
  }

  std::expected<void, CredentialError> write(const GenericCredential& record) override {
    // Tested before anything is converted or copied, so an oversized secret never reaches the
    // system call.
    if (record.blob.size() > max_secret_blob_bytes)
      return std::unexpected(CredentialError{CredentialErrorKind::TooLong, "secret too long"});
    std::wstring target = win::to_wide(record.target_name);
    std::wstring user = win::to_wide(record.user_name);
    std::wstring comment = win::to_wide(record.comment);
    std::wstring alias = win::to_wide(record.target_alias);
    // The blob is handed over as it is: the call copies it, and the caller wipes its own copy.
    std::vector<uint8_t> blob = record.blob;

    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    // The structure only borrows these pointers, so the local strings and the blob must stay alive
    // and unmodified until CredWriteW returns. An empty comment, blob or alias is passed as null.
    credential.TargetName = target.data();
    credential.Comment = comment.empty() ? nullptr : comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    // The cast relies on Persist having the same numeric values as the CRED_PERSIST constants.
    credential.Persist = static_cast<DWORD>(record.persist);
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = alias.empty() ? nullptr : alias.data();
    credential.UserName = user.data();
    BOOL written = CredWriteW(&credential, 0);
    // Saved before the wipe and the error text, which could overwrite the last-error value.
    DWORD code = written ? ERROR_SUCCESS : GetLastError();
    wipe(blob);
    if (!written) return std::unexpected(call_error("CredWriteW", code));
    return {};
  }

  std::expected<void, CredentialError> remove(std::string_view target_name) override {
    std::wstring target = win::to_wide(target_name);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(call_error("CredDeleteW", GetLastError()));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialVault> make_credman_vault() { return std::make_shared<CredmanVault>(); }

// Each opening builds a new store over a new vault; as the vault keeps no state, all of them see
// the same system records.
StoreOpener credman_store_opener() {
  return []() -> std::expected<std::unique_ptr<CredentialStore>, CredentialError> {
    return std::make_unique<VaultCredentialStore>(make_credman_vault());
  };
}

StoreOpener system_store_opener() { return credman_store_opener(); }

}  // namespace sarvo::platform::credentials
