// A self-signed certificate made at start for --tls: an EC P-256 key, valid for a day, for
// the names localhost, 127.0.0.1 and ::1.
#pragma once

#include <string>

#include "base/error.h"

namespace devserver {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

base::Result<TlsIdentity> MakeSelfSignedCertificate();

}  // namespace devserver
