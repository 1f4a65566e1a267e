/*
 * Turns saved resolver texts into an address and port, tries those servers over UDP, and builds
 * the text that should replace the drop-in. resolverToRestore leads the way: it parses both
 * inputs, hands each candidate to the answers callback in order of preference, and returns either
 * the backup's own text or a freshly written one. The parsers skip lines they can't use instead of
 * failing, and give none only when nothing in the text names a usable server. No state is kept
 * between calls, and nothing here reads or writes a file.
 */
#include "Services/Network/QMResolverRestore.hpp"

#include "Core/Text/QMText.hpp"
#include "Core/Text/QMTextLines.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace {

// probeQuery writes this length as a number in front of the label, so a label of another length
// needs that byte changed too, or the query is malformed.
constexpr const char* probeLabel = "quillmere-probe";  // 15 characters

// The whole text has to be a number from 0 to 65535: "5353" passes, while "", "53x", "-1" and
// "65536" give none. Parsing into the wider unsigned lets 65536 be refused instead of wrapping to
// 0.
std::optional<std::uint16_t> portNumber(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Fields of a line split at white space, empty ones dropped.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    // The fields are views into the caller's text and are valid only as long as it is.
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// One server entry "<address>[:<port>][#<name>]" of a resolved DNS= line;
// IPv6 addresses with a port are bracketed.
struct Entry {
    std::string address;
    std::optional<std::uint16_t> port;
};
std::optional<Entry> resolvedEntry(std::string_view text) {
    // The name goes first, so that nothing in it can be taken for a port or a bracket.
    if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        Entry entry{std::string(text.substr(1, close - 1)), std::nullopt};
        // For "[::1]:5353" the bracket closes at index 4, so the address is "::1" and the port is
        // read from index 6. An unreadable port leaves the port empty but keeps the address.
        if (close + 1 < text.size() && text[close + 1] == ':') entry.port = portNumber(text.substr(close + 2));
        return entry;
    }
    auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos)
        return Entry{std::string(text.substr(0, colon)), portNumber(text.substr(colon + 1))};
    return Entry{std::string(text), std::nullopt};
}

// One dnsmasq server entry "<address>[#<port>]".
Entry dnsmasqEntry(std::string_view text) {
    auto hash = text.find('#');
    if (hash == std::string_view::npos) return {std::string(text), std::nullopt};
    return {std::string(text.substr(0, hash)), portNumber(text.substr(hash + 1))};
}

}  // namespace

std::string QMResolverRestore::Nameserver::resolverFile() const {
    // Brackets are needed only where a port follows an IPv6 address, to keep its colons apart from
    // the port's: "::1" stays bare at port 53 and becomes "[::1]:5353" at port 5353.
    std::string server = address.find(':') != std::string::npos && port != 53 ? "[" + address + "]" : address;
    if (port != 53) server += ":" + std::to_string(port);
    return "[Resolve]\nDNS=" + server + "\nDomains=~test\n";
}

std::string QMResolverRestore::Nameserver::dnsmasqFile() const {
    std::string line = "server=/test/" + address;
    if (port != 53) line += "#" + std::to_string(port);
    return line + "\n";
}

std::optional<std::string> QMResolverRestore::resolverToRestore(const std::optional<std::string>& backup,
                                                               const std::optional<std::string>& foreignDnsmasqConfig,
                                                               const Answers& answers, QMResolverFormat format) {
    std::optional<Nameserver> dnsmasqCandidate;
    if (foreignDnsmasqConfig) dnsmasqCandidate = nameserverFromDnsmasqConfig(*foreignDnsmasqConfig);
    std::optional<Nameserver> backupCandidate;
    if (backup) backupCandidate = nameserverFromResolverFile(*backup);

    // The order decides when both servers would answer, and the backup is not asked once the
    // dnsmasq candidate has answered.
    for (const auto* candidate : {&dnsmasqCandidate, &backupCandidate}) {
        if (!*candidate || !answers(**candidate)) continue;
        // Returning the saved text unchanged keeps whatever else it holds, which a rebuilt drop-in
        // would lose. This also applies when the dnsmasq candidate answered but equals the
        // backup's server.
        if (backupCandidate && **candidate == *backupCandidate) return *backup;
        return (*candidate)->file(format);
    }
    if (dnsmasqCandidate) return dnsmasqCandidate->file(format);
    return std::nullopt;
}

std::optional<QMResolverRestore::Nameserver> QMResolverRestore::nameserverFromResolverFile(std::string_view text) {
    std::optional<std::string> address;
    // Port lines may stand before or after the server they belong to, so the port is gathered
    // separately and joined to the address at the end.
    std::uint16_t port = 53;
    for (auto line : qm::newlineSeparated(text)) {
        auto trimmed = qm::text::trimBlanks(line);
        if (!address && trimmed.rfind("DNS=", 0) == 0) {
            auto servers = fieldsOf(trimmed.substr(4));
            // Only the first server of the line is considered. An empty or unreadable one leaves
            // address unset, so a later line can still supply it.
            if (!servers.empty())
                if (auto entry = resolvedEntry(servers.front())) {
                    address = entry->address;
                    if (entry->port) port = *entry->port;
                }
            continue;
        }
        if (!address && trimmed.rfind("server=/test/", 0) == 0) {
            auto entry = dnsmasqEntry(trimmed.substr(13));
            if (!entry.address.empty()) {
                address = entry.address;
                if (entry.port) port = *entry.port;
            }
            continue;
        }
        auto fields = fieldsOf(line);
        if (fields.size() < 2) continue;
        if (fields[0] == "nameserver" && !address) {
            address = std::string(fields[1]);
        } else if (fields[0] == "port") {
            if (auto number = portNumber(fields[1])) port = *number;
        }
    }
    if (!address) return std::nullopt;
    return Nameserver(*address, port);
}

std::optional<QMResolverRestore::Nameserver> QMResolverRestore::nameserverFromDnsmasqConfig(std::string_view text) {
    std::string address = "127.0.0.1";
    std::uint16_t port = 53;
    bool servesTest = false;
    for (auto raw : qm::newlineSeparated(text)) {
        auto line = qm::text::trimBlanks(raw);
        if (line.rfind("listen-address=", 0) == 0) {
            auto rest = line.substr(15);
            while (!rest.empty()) {
                auto comma = rest.find(',');
                auto part = rest.substr(0, comma);
                if (!part.empty()) {
                    address = std::string(part);
                    break;
                }
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        } else if (line.rfind("port=", 0) == 0) {
            if (auto number = portNumber(line.substr(5))) port = *number;
        } else if (line.rfind("address=/.test/", 0) == 0) {
            // Only noted here, as the address and port lines may still follow; the decision falls
            // after the last line.
            servesTest = true;
        }
    }
    if (!servesTest) return std::nullopt;
    return Nameserver(address, port);
}

std::string QMResolverRestore::probeQuery() {
    // The braced list keeps the zero bytes, at which a plain C string would end. The first two
    // bytes are the query's id, which a DNS server copies into its reply and probe looks for.
    std::string query = {'Q', 'M', 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // In a DNS name each label is preceded by its length, hence 15 and 4 here; the zero byte that
    // follows "test" ends the name.
    query += static_cast<char>(15);
    query += probeLabel;
    query += static_cast<char>(4);
    query += "test";
    query += std::string{0x00, 0x00, 0x01, 0x00, 0x01};
    return query;
}

bool QMResolverRestore::probe(const Nameserver& nameserver) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Closes the socket on every return below, early ones included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // UDP gives no sign of a lost or ignored query, so without this limit recv could wait forever.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(nameserver.port);
    // The socket is IPv4, so an address that is not in dotted IPv4 form counts as not answering.
    if (inet_pton(AF_INET, nameserver.address.c_str(), &to.sin_addr) != 1) return false;
    auto query = probeQuery();
    auto sent = sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(query.size())) return false;
    unsigned char reply[512];
    auto received = recv(fd, reply, sizeof reply, 0);
    // A DNS header is 12 bytes long, and the top bit of its third byte marks a reply. The response
    // code is not looked at: a server that says the name doesn't exist is still alive. A timeout
    // makes received -1 and fails the first test.
    return received > 11 && reply[0] == 'Q' && reply[1] == 'M' && (reply[2] & 0x80) != 0;
}
