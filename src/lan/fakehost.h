// fakehost: the hosting game's side of the LAN protocol, played by the
// program itself so that everything can be tried without the game: answers
// to SEARCHGAME and a TCP listener that echoes each connection. Used by the
// fakegame and selftest commands and by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lan/w3gs.h"
#include "platform/net.h"

namespace vq::lan {

constexpr size_t fakeHostRecvBuffer = 2048;

// A complete synthetic GAMEINFO (53 + name bytes) for product "PX3W",
// version 28, with the port little-endian at the end.
Bytes fakeGameInfo(std::string_view name, uint16_t port);

// Copies everything read from the connection back to it until the stream
// ends, then closes it.
void echo(const platform::ConnPtr& c);

// Accepts connections on the listener on a thread of its own until
// accepting fails, calling onConn with each remote address and echoing each
// connection on a thread of its own.
void startEchoLoop(platform::ListenerPtr ln, std::function<void(const std::string&)> onConn);

// Answers every SEARCHGAME datagram on the socket with answer(), sent to its
// sender, unless answer() is empty; other datagrams are ignored and send
// errors too. Returns the first receive error.
Error answerSearches(platform::UdpSocket& sock, const std::function<Bytes()>& answer);

// A fake game in this process: echo listener on 127.0.0.1 and SEARCHGAME
// answers on the given UDP address. Stops when destroyed.
class FakeGame {
public:
    static Result<std::unique_ptr<FakeGame>> start(std::string name,
                                                   std::string udpAddr = "127.0.0.1:0");
    ~FakeGame();
    uint16_t tcpPort() const { return tcp_->addr().port; }
    std::string udpAddr() const { return udp_->localAddr().str(); }
    // Answers under another name from now on, as a game renamed while open.
    void rename(const std::string& name);

private:
    struct Answer {
        std::mutex mu;
        Bytes pkt;
    };
    platform::ListenerPtr tcp_;
    platform::UdpSocketPtr udp_;
    std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
};

}  // namespace vq::lan
