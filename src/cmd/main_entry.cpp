#include "cmd/commands.h"
#include "platform/console.h"
#include "util/log.h"

int main(int argc, char** argv) {
    const vq::cmd::Args args = vq::platform::startProcess(argc, argv);
    // The journal stamps every line itself.
    vq::setLogTimePrefix(!vq::platform::stderrIsJournal());
    vq::exitProcess(vq::cmd::dispatch(args));
}
