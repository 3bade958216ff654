// loadpaths: the paths that load_bench drives, each a chain of processes in
// front of one echoing fake game: the game directly, three haproxy
// forwarders, and the tunnel (a watching engine's proxy port, a relay, a
// hosting engine), each also with a modelled home upload (bench/shaper.h)
// where the host's side meets the internet. The tunnel's three processes
// run the program's own relay and daemon code in processes of this
// benchmark (see childMain). Owns every process and shaper it starts and
// ends them when destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/shaper.h"
#include "lan/fakehost.h"
#include "platform/process.h"
#include "util/result.h"

namespace vq::bench {

// Runs a child role when argv asks for one ("--child relay|host|watch" and
// the command's options) and never returns then; otherwise returns.
void childMain(int argc, char** argv);

struct loadPath {
    std::string name;
    std::string addr;  // where a player connects
    // The processes that forward the path's bytes, with a short name each.
    std::vector<std::pair<std::string, const platform::Process*>> procs;
    Shaper* shaper = nullptr;  // the modelled upload, on shaped paths
};

class loadPaths {
public:
    // Starts the fake game and the paths; with shaped, also the shaped ones.
    static Result<std::unique_ptr<loadPaths>> start(bool shaped, shaperSettings link);
    ~loadPaths();

    const loadPath& direct() const { return plain[0]; }
    const std::vector<loadPath>& paths() const { return plain; }
    const std::vector<loadPath>& shapedPaths() const { return shaped; }
    // Reads what the processes wrote, so that none blocks on a full pipe.
    void pump();

private:
    loadPaths() = default;
    Status startHaproxyChain(const std::string& name, bool withShaper, const shaperSettings& link,
                             std::vector<loadPath>& into);
    Status startTunnel(const std::string& name, bool withShaper, const shaperSettings& link,
                       std::vector<loadPath>& into);
    Result<const platform::Process*> startProcess(const std::vector<std::string>& argv);
    std::optional<std::string> awaitLine(const platform::Process& p, const std::string& marker);

    std::unique_ptr<lan::FakeGame> game;
    // Where the watching daemons announce the game (without an address they
    // would open no proxy port); nobody reads it.
    platform::UdpSocketPtr announced;
    std::string echoAddr;
    std::string scratch;  // haproxy configurations
    std::vector<std::unique_ptr<platform::Process>> processes;
    std::vector<std::unique_ptr<Shaper>> shapers;
    std::vector<loadPath> plain, shaped;
};

}  // namespace vq::bench
