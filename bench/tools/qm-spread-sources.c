/* Loaded into a load generator (LD_PRELOAD) by the benchmark scripts: each TCP
 * connection it opens to 127.0.0.1 leaves from the next of several loopback
 * addresses (127.0.0.2 onwards; QM_SPREAD_SOURCES of them, default 16), so
 * that a run opening a connection per request, whose closed connections wait
 * out TIME_WAIT on their local ports, has that many times the local ports of
 * one address before it runs out. The port itself is still the kernel's
 * choice, made at connect (IP_BIND_ADDRESS_NO_PORT). A socket already bound,
 * or any other destination, is left as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

static atomic_uint next_source;

static unsigned sources(void) {
    const char* text = getenv("QM_SPREAD_SOURCES");
    long count = text ? strtol(text, NULL, 10) : 16;
    return count >= 1 && count <= 250 ? (unsigned)count : 16;
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    static int (*real_connect)(int, const struct sockaddr*, socklen_t);
    if (!real_connect) real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    const struct sockaddr_in* to = (const struct sockaddr_in*)address;
    struct sockaddr_in bound;
    socklen_t boundLength = sizeof bound;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (address && length >= sizeof *to && to->sin_family == AF_INET && to->sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
        getsockname(fd, (struct sockaddr*)&bound, &boundLength) == 0 && bound.sin_family == AF_INET &&
        bound.sin_port == 0 && bound.sin_addr.s_addr == htonl(INADDR_ANY)) {
        struct sockaddr_in from = {0};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + atomic_fetch_add(&next_source, 1) % sources());
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        bind(fd, (const struct sockaddr*)&from, sizeof from);  /* unbound, it leaves from 127.0.0.1 */
    }
    return real_connect(fd, address, length);
}
