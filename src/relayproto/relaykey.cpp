/*
 * Loads the relay's key pair from its file, or makes a new pair and stores it when the path is
 * empty. Creation and reading meet in one path: if another process creates the file first, the
 * pair generated here is dropped and the stored one is read.
 */
#include "relayproto/relaykey.h"

#include "platform/files.h"

namespace vq::relayproto {

namespace {

constexpr size_t keyFileSize = 45;  // 44 characters of base64 and a line feed

// The size test comes first, so back() is not called on empty text. A wrong length or a missing
// line feed ends here; 45 bytes of other content fail in the base64 step.
Result<relayKey> fromText(const Bytes& text, const std::string& path) {
    if (text.size() != keyFileSize || text.back() != '\n')
        return errorf("{}: not a relay key file (44 characters of base64 and a line feed)", path);
    auto priv = noise::secretFromBase64(
        std::string_view(reinterpret_cast<const char*>(text.data()), keyFileSize - 1));
    if (!priv) return errorf("{}: {}", path, priv.error().msg);
    auto kp = noise::keyPairFrom(*priv);
    if (!kp) return errorf("{}: {}", path, kp.error().msg);
    return relayKey{std::make_shared<const noise::keyPair>(*kp), false};
}

}  // namespace

Result<relayKey> loadRelayKey(const std::string& path) {
    if (platform::pathMissing(path)) {
        auto kp = noise::generateKeyPair(true);
        if (!kp) return kp.error();
        const std::string text = noise::keyToBase64(kp->priv.bytes()) + "\n";
        Bytes data(text.begin(), text.end());
        Status st = platform::createSecretFile(path, data);
        noise::wipe(data.data(), data.size());
        // Someone else made it meanwhile: theirs counts.
        if (!st && platform::pathMissing(path)) return st.error();
        if (st) return relayKey{std::make_shared<const noise::keyPair>(*kp), true};
    }
    auto data = platform::readSecretFile(path);
    if (!data) return data.error();
    auto key = fromText(*data, path);
    noise::wipe(data->data(), data->size());
    return key;
}

}  // namespace vq::relayproto
