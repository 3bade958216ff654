// relaykey: the relay's key file. Holds the relay's X25519 private key as 44
// characters of standard base64 and a line feed; the key pair read from it
// is handed to the relay and wiped when the last holder lets it go.
#pragma once

#include <memory>
#include <string>

#include "relayproto/noise.h"
#include "util/result.h"

namespace vq::relayproto {

struct relayKey {
    std::shared_ptr<const noise::keyPair> pair;
    bool created = false;  // the file was missing and holds a new key now
};

// Reads the key file, or creates it with a new key when nothing is at the
// path. A file that others can read or change is refused (see
// platform::readSecretFile), and so is one of any other form.
Result<relayKey> loadRelayKey(const std::string& path);

}  // namespace vq::relayproto
