#pragma once

// What the `.test` resolver drop-in should hold once the routing is removed.
// Another local web tool may have sent `.test` somewhere before we did: its
// drop-in was kept as a backup when the routing was enabled, and it may run
// a dnsmasq of its own whose configuration serves `.test`. The choice prefers
// whichever of the two answers a DNS query right now, so that the other
// tool's names keep working instead of being left without a resolver.
//
// The drop-in is systemd-resolved's (`[Resolve]` with `DNS=` and
// `Domains=~test`) or, where resolved does not run, dnsmasq's
// (`server=/test/<address>#<port>`). Both forms, and the classic
// `nameserver`/`port` lines, are read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Which kind of resolver drop-in a text is written for.
enum class QMResolverFormat { systemdResolved, dnsmasq };

struct QMResolverRestore {
    struct Nameserver {
        std::string address;
        std::uint16_t port = 53;

        Nameserver() = default;
        Nameserver(std::string address, std::uint16_t port) : address(std::move(address)), port(port) {}
        bool operator==(const Nameserver&) const = default;

        // A systemd-resolved drop-in sending `.test` to this server.
        std::string resolverFile() const;
        // A dnsmasq drop-in sending `.test` to this server.
        std::string dnsmasqFile() const;
        std::string file(QMResolverFormat format) const {
            return format == QMResolverFormat::dnsmasq ? dnsmasqFile() : resolverFile();
        }
    };

    using Answers = std::function<bool(const Nameserver&)>;

    // The text to write into the resolver drop-in, or none when the drop-in
    // should be deleted. `backup` is the saved foreign drop-in and
    // `foreignDnsmasqConfig` the other tool's dnsmasq configuration, each none
    // when missing or unreadable. A candidate from the dnsmasq configuration
    // comes first; the first that answers wins (the backup's own text when it
    // names the same server); when none answers, the dnsmasq candidate is
    // still written, and a silent backup is never restored.
    static std::optional<std::string> resolverToRestore(const std::optional<std::string>& backup,
                                                        const std::optional<std::string>& foreignDnsmasqConfig,
                                                        const Answers& answers = probe,
                                                        QMResolverFormat format = QMResolverFormat::systemdResolved);

    // The server a resolver drop-in names: the first `nameserver`, `DNS=` or
    // `server=/test/` entry; its port from the entry or a `port` line, else 53.
    static std::optional<Nameserver> nameserverFromResolverFile(std::string_view text);
    // The server a dnsmasq configuration provides for `.test`: its
    // listen-address (127.0.0.1 by default) and port (53), only when it has an
    // `address=/.test/` line.
    static std::optional<Nameserver> nameserverFromDnsmasqConfig(std::string_view text);

    // Whether a DNS server answers one query at the address and UDP port
    // within a second.
    static bool probe(const Nameserver& nameserver);

    // The fixed probe query: an A question for a name under `.test`.
    static std::string probeQuery();
};
