// The Windows vault: generic credential records in the Credential Manager, read, written and
// deleted through CredReadW, CredWriteW and CredDeleteW (type CRED_TYPE_GENERIC, flags 0, no
// attributes). Windows builds only.
#pragma once

#include "platform/credentials/generic_credential.h"

namespace sarvo::platform::credentials {

// The Credential Manager of the calling user's logon session. Errors: ERROR_NOT_FOUND is NoEntry,
// ERROR_NO_SUCH_LOGON_SESSION is NoStorageAccess, any other error of the three calls is
// PlatformFailure with the system's words; a blob over the limit is TooLong (not written).
std::shared_ptr<CredentialVault> make_credman_vault();

// The opener of the Windows default store.
StoreOpener credman_store_opener();

}  // namespace sarvo::platform::credentials
