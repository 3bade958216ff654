// zoom: the camera distance patch of the game's Game.dll. The game keeps its
// camera distance (1650) and view distance (5000) as float constants in four
// "mov dword [ebp-4], imm32" instructions each; a patch rewrites them, always
// starting from the unpatched bytes. The only state is the backup of the
// unpatched DLL beside it ("Game.dll.velloquin-orig"): written before the
// first patch and trusted as it is afterwards. A DLL that is not the backup
// with only its camera and view values changed (the game was updated) is
// never overwritten with bytes of the backup; backups are never deleted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace vq::zoom {

constexpr double defaultCameraDistance = 1650;
constexpr double defaultViewDistance = 5000;
constexpr double maxCameraDistance = 10000;
constexpr size_t expectedInstructions = 4;  // of each kind
constexpr char backupName[] = "Game.dll.velloquin-orig";
constexpr int patchedMode = 0755;
constexpr int backupMode = 0644;

// C7 45 FC followed by v as a little-endian IEEE 754 single.
Bytes movFloat(float v);

// Start offsets of every occurrence of pattern in data, ascending,
// overlapping ones included. An empty pattern matches nowhere.
std::vector<size_t> findAll(const Bytes& data, const Bytes& pattern);

// The backup's path: backupName in the DLL's folder, whatever the DLL is called.
std::string backupPath(const std::string& dll);

// Where an earlier backup is kept when the game brought a new Game.dll:
// backupName with ".1", ".2", ... added, the first number not yet taken.
Result<std::string> keptBackupPath(const std::string& dll);

// True when dll is orig with at most the values of orig's camera and view
// instructions changed: what a patch of orig gives, whatever the distance.
bool isPatchOf(const Bytes& dll, const Bytes& orig);

// The unpatched DLL. With a backup: the backup, when the DLL is a patch of it
// or missing. When the DLL is something else but unpatched itself (the game
// was updated), it is the new original: the old backup is kept aside at
// keptBackupPath, the DLL becomes the backup and *note (if given) says so.
// Without a backup: the DLL when it is unpatched (writing the backup first).
// Anything else is an error, and nothing is written.
Result<Bytes> zoomOriginal(const std::string& dll, std::string* note = nullptr);

// Rewrites the DLL from its unpatched bytes with the camera distance
// (1650 to 10000) and the view distance max(5000, 3 × distance). The DLL is
// replaced as a whole (temporary file and rename), never truncated in place.
// *note as for zoomOriginal.
Status patchZoom(const std::string& dll, double distance, std::string* note = nullptr);

// Puts the backup's bytes back in place of the DLL; the backup stays. A DLL
// that is not a patch of the backup is left alone: when it is unpatched there
// is nothing to restore (success, *note says why nothing was written),
// otherwise it is an error.
Status restoreZoom(const std::string& dll, std::string* note = nullptr);

// The camera distance now in the file: the first value in file order behind
// a C7 45 FC that lies in 1650..10000 and occurs exactly four times.
Result<double> currentZoom(const std::string& dll);

// The first Game.dll under a "warcraft" path in the usual install folders,
// or empty. Walks whole trees: slow, run it off the UI thread.
std::string findGameDLL();

// The folders findGameDLL searches, in order, for the home folder (empty
// when unknown, which makes the first two relative).
std::vector<std::string> gameDLLRoots(const std::string& home);

// Walks each root depth-first, entries in lexical order of their names,
// symbolic links not followed, errors skipped; gives the first file named
// Game.dll in any letter case whose lower-cased path contains "warcraft".
std::string findGameDLLIn(const std::vector<std::string>& roots);

// The "zoom" command: patches or restores and prints the distance now in force.
void zoomCmd(const std::vector<std::string>& args);

}  // namespace vq::zoom
