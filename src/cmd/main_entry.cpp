#include "cmd/commands.h"
#include "util/log.h"

int main(int argc, char** argv) {
    const vq::cmd::Args args(argv + 1, argv + argc);
    vq::exitProcess(vq::cmd::dispatch(args));
}
