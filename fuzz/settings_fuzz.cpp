// The window mode's settings file: whatever is on disk gives a usable
// configuration, and what is saved reads back unchanged.
#include "engine/config.h"
#include "fuzzutil.h"
#include "platform/files.h"
#include "settings/settings.h"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch::dir() + "/settings.json";
    fuzz::check(bool(platform::writeFile(path, Bytes(data, data + size), 0600)),
                "write the input file");
    const engine::Config c = settings::loadSettingsFrom(path);
    fuzz::check(!c.Relay.empty() && !c.Channel.empty(),
                "a loaded configuration has a relay and a channel");

    const std::string saved = fuzz::scratch::dir() + "/saved/settings.json";
    fuzz::check(bool(settings::saveSettingsTo(saved, c)), "save the loaded configuration");
    const engine::Config again = settings::loadSettingsFrom(saved);
    fuzz::check(again == c, "a saved configuration loads unchanged");
    return 0;
}
