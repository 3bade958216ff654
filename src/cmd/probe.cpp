// probe: asks a game for its LAN announcement once and prints what the
// engine would see of it.
#include <fmt/format.h>

#include "cmd/commands.h"
#include "engine/config.h"
#include "lan/discover.h"
#include "platform/files.h"
#include "util/hexdump.h"
#include "util/log.h"
#include "util/options.h"
#include "util/quote.h"

namespace vq::cmd {

void probeCmd(const Args& args) {
    FlagSet fs("probe");
    const std::string* game =
        fs.String("game", engine::defaultConfig().GameAddr, "local Warcraft III discovery address");
    const std::string* out = fs.String("out", "", "write the raw GAMEINFO packet to this file");
    fs.parse(args);

    lan::discovery d(*game);
    auto g = d.probe();
    // Ends the process when no game answered, so `g` holds a game from here on.
    if (!g) fatalf("probe: {} (is a LAN game open in Warcraft III?)", g.error());

    // Both readings are shown so that a swapped byte order stands out: 6112 is 0x17E0, and read
    // the other way round it is 0xE017, or 57367.
    const lan::Ports p = lan::gameInfoPorts(g->Raw);
    std::string text;
    text += fmt::format("name:    {}\n", quote(g->Name));
    text += fmt::format("product: {} version {}\n", quote(d.product()), d.version());
    text += fmt::format("port:    {} (little endian {}, big endian {})\n", g->Port, p.le, p.be);
    text += fmt::format("length:  {} bytes\n", g->Raw.size());
    text += hexDump(g->Raw);
    text += "\n";
    writeStdout(text);

    // Comes after the dump, so a file that cannot be written does not cost the user the output.
    // The file holds the bare packet, which fakegame can replay with -from.
    if (!out->empty()) {
        if (Status st = platform::writeFile(*out, g->Raw, 0644); !st) fatalLine(st.error().msg);
        writeStdout(fmt::format("written to {}\n", *out));
    }
}

}  // namespace vq::cmd
