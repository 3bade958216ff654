/*
 * Hands the prepared arguments to dispatch() and exits with its status.
 */
#include "cmd/commands.h"
#include "platform/console.h"
#include "util/log.h"

int main(int argc, char** argv) {
    const vq::cmd::Args args = vq::platform::startProcess(argc, argv);
    vq::exitProcess(vq::cmd::dispatch(args));
}
