// sys::sendBacklog of socket.h on POSIX systems: a TCP connection's unsent
// and acknowledged bytes, from TCP_INFO on Linux. A file of its own because
// <linux/tcp.h>, which has those fields, and <netinet/tcp.h>, which
// socket.h includes, cannot be included together; so it declares the call
// itself (socket_t is int on POSIX).
#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

namespace vq::platform::sys {

bool sendBacklog(int s, size_t* unsent, uint64_t* acked) {
#ifdef __linux__
    tcp_info ti{};
    socklen_t len = sizeof ti;
    // Older systems fill a shorter record.
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof ti.tcpi_notsent_bytes) {
        return false;
    }
    *unsent = ti.tcpi_notsent_bytes;
    *acked = ti.tcpi_bytes_acked;
    return true;
#else
    (void)s;
    (void)unsent;
    (void)acked;
    return false;
#endif
}

}  // namespace vq::platform::sys
