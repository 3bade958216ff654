// The multiplexer's frame reader on arbitrary bytes from the other side, run
// through a real session over an in-memory connection. The first input byte
// picks the session's side (bit 0), whether its timers are short enough to
// fire during the run (bit 1: keep-alive pings, open and close timeouts),
// and the size of the pieces the bytes arrive in (the other bits; 0 for one
// piece). The rest is what the other side sends before it closes its sending
// direction; the session must then end by itself.
//
// As the relay (client side) the harness reads the first stream the other
// side opens as the control stream, line by line as game records, leaves
// further streams unaccepted, and opens one stream of its own. As the host
// (server side) it opens its control stream and writes a record on it, and
// accepts, answers and reads every stream the other side opens.
#include <thread>

#include "fuzzutil.h"
#include "relayproto/conn.h"
#include "relayproto/mux/session.h"
#include "relayproto/protocol.h"
#include "testing/memconn.h"

using namespace vq;
using namespace std::chrono_literals;

namespace {

mux::muxConfig fuzzConfig(bool shortTimers) {
    mux::muxConfig cfg;
    cfg.backlog = 4;  // small, so that a full backlog is reached
    cfg.connectionWriteTimeout = 2s;
    cfg.log = [](const std::string&) {};  // protocol faults are the input's, not findings
    if (shortTimers) {
        cfg.keepAliveInterval = 1ms;
        cfg.streamOpenTimeout = 5ms;
        cfg.streamCloseTimeout = 1ms;
    } else {
        // Timers that never fire make runs repeatable; the input's end ends
        // the session.
        cfg.keepAlive = false;
        cfg.streamOpenTimeout = 60s;
        cfg.streamCloseTimeout = 60s;
    }
    return cfg;
}

void readControlLines(const mux::StreamPtr& s) {
    relayproto::LineReader lines(s);
    while (auto line = lines.readLine()) (void)relayproto::parseGameInfo(*line);
}

void serveStream(const mux::StreamPtr& s) {
    s->setWriteDeadline(platform::deadlineIn(1s));
    (void)s->write("answer");
    uint8_t buf[4096];
    while (s->read(buf)) {
    }
    s->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool relaySide = (data[0] & 1) != 0;
    const mux::muxConfig cfg = fuzzConfig((data[0] & 2) != 0);
    const size_t piece = data[0] >> 2;
    const std::span<const uint8_t> input(data + 1, size - 1);

    testing::memConnPair pipe = testing::memPipe(input.size() + 64 * 1024);
    for (size_t at = 0; at < input.size();) {
        const size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - at);
        fuzz::check(bool(pipe.b->write(input.subspan(at, n))), "queue the input");
        at += n;
    }
    pipe.b->closeWrite();
    std::thread drain([b = pipe.b] {
        uint8_t buf[4096];
        while (b->read(buf)) {
        }
    });

    auto started =
        relaySide ? mux::Session::client(pipe.a, cfg) : mux::Session::server(pipe.a, cfg);
    fuzz::check(started.ok(), "start the session");
    const std::shared_ptr<mux::Session> sess = *started;

    std::thread acceptor([sess, relaySide] {
        if (relaySide) {
            if (auto control = sess->accept()) {
                sess->dropUnaccepted();
                readControlLines(*control);
                (*control)->close();
            }
            return;
        }
        while (auto s = sess->accept()) serveStream(*s);
    });

    auto own = sess->open();
    if (own) {
        (*own)->setWriteDeadline(platform::deadlineIn(1s));
        (void)(*own)->write(relaySide ? std::string_view("join") : std::string_view("{}\n"));
    }

    fuzz::check(sess->waitFor(20s), "the session ends after the end of its input");
    fuzz::check(!sess->endReason().msg.empty(), "an ended session has a reason");
    if (own) (*own)->close();
    acceptor.join();
    sess->close();
    fuzz::check(sess->numStreams() == 0, "an ended session holds no stream");
    pipe.b->close();
    drain.join();
    return 0;
}
