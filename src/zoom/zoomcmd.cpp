// The "zoom" command.
#include <fmt/format.h>

#include "util/log.h"
#include "util/options.h"
#include "zoom/zoom.h"

namespace vq::zoom {

// Patches or restores the camera distance in a game DLL, then queries the distance in force and
// prints it to stdout. Notes and errors go to stderr; exit code 2 means no DLL was found, 1 a
// failed operation or readback.
void zoomCmd(const std::vector<std::string>& args) {
    FlagSet fs("zoom");
    const std::string* dllOpt = fs.String("dll", "", "Pfad zu Game.dll (leer: suchen)");
    const double* distance = fs.Float("distance", 3000, "Kameraabstand, 1650 ist der Originalwert");
    const bool* restore = fs.Bool("restore", false, "Originaldatei zurückschreiben");
    fs.parse(args);

    std::string dll = *dllOpt;
    if (dll.empty()) dll = findGameDLL();
    if (dll.empty()) {
        writeStderr("Game.dll nicht gefunden, bitte mit -dll angeben\n");
        exitProcess(2);
    }
    std::string note;
    // With -restore, any -distance value is ignored. The note is printed before the status check,
    // so it appears even on failure.
    Status st = *restore ? restoreZoom(dll, &note) : patchZoom(dll, *distance, &note);
    if (!note.empty()) writeStderr(note + "\n");
    if (!st) {
        writeStderr(st.error().msg + "\n");
        exitProcess(1);
    }
    // Asked afresh rather than echoing -distance, which says nothing about the result after a
    // restore.
    auto now = currentZoom(dll);
    if (!now) {
        // Whatever was done, the distance now in force is unknown: no value to show.
        writeStderr(fmt::format("{}: Kameraabstand nicht lesbar: {}\n", dll, now.error().msg));
        exitProcess(1);
    }
    writeStdout(fmt::format("{}: Kameraabstand {}\n", dll, *now));
}

}  // namespace vq::zoom
