/*
 * Builds the SSDP M-SEARCH request and turns one received SSDP datagram into an announcement. The
 * parse keeps the trimmed LOCATION, USN, NT and NTS values, matching header names
 * case-insensitively. It takes the id from the USN and, for NOTIFY datagrams, filters on NTS and
 * NT. A located announcement is then accepted only when its URL's host is the sender's own numeric
 * address.
 */
#include "casting/ssdp_message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "platform/foundation/text.h"
#include "platform/http/http.h"

namespace quilm::casting {

std::string makeMSearchRequest(std::string_view multicastAddress, uint16_t port, std::string_view searchTarget) {
    std::string text;
    text += "M-SEARCH * HTTP/1.1\r\n";
    text += "HOST: ";
    text += multicastAddress;
    text += ":" + std::to_string(port) + "\r\n";
    text += "MAN: \"ssdp:discover\"\r\n";
    text += "ST: ";
    text += searchTarget;
    text += "\r\n";
    // MX: 3 lets responders spread their replies over up to three seconds.
    text += "MX: 3\r\n";
    text += "\r\n";
    return text;
}

namespace {

std::string stripBrackets(std::string host) {
    // Only a host wrapped at both ends loses its brackets, so "[fe80::1]" becomes "fe80::1" while
    // "[x" is returned unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// True for "<prefix><version>" with a version of digits only.
bool namesVersionOf(std::string_view value, std::string_view prefix) {
    // The value must be longer than the prefix, so a bare "…MediaRenderer:" is rejected;
    // "…MediaRenderer:1" passes, while "…MediaRenderer:1.0" fails on the dot.
    if (value.size() <= prefix.size() || value.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(prefix.size()), value.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool sameAddress(std::string_view aText, std::string_view b) {
    const std::string a(aText);
    std::string bs(b);
    unsigned char x[16], y[16];
    if (inet_pton(AF_INET, a.c_str(), x) == 1 && inet_pton(AF_INET, bs.c_str(), y) == 1) {
        return std::equal(x, x + 4, y);
    }
    // An IPv6 address may carry a zone ("%en0"); the zone is not part of the address.
    auto noZone = [](std::string s) { return s.substr(0, s.find('%')); };
    std::string a6 = noZone(a), b6 = noZone(bs);
    if (inet_pton(AF_INET6, a6.c_str(), x) == 1 && inet_pton(AF_INET6, b6.c_str(), y) == 1) {
        return std::equal(x, x + 16, y);
    }
    return false;
}

std::optional<SsdpAnnouncement> parseSsdpDatagram(std::string_view text, std::string_view senderAddress) {
    std::optional<std::string> location, usn, nt, nts;
    const bool isNotify = text.substr(0, 7) == "NOTIFY ";
    size_t start = 0;
    // The <= lets a last line without CR LF be read; the npos check below ends the loop.
    while (start <= text.size()) {
        size_t end = text.find("\r\n", start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::string lower = foundation::asciiLower(line);
        struct Prefix {
            const char* text;
            std::optional<std::string>* target;
        };
        // ST is recognised (so that a line is taken by the first prefix it has) but not used.
        const Prefix prefixes[] = {{"location:", &location}, {"usn:", &usn}, {"st:", nullptr}, {"nt:", &nt}, {"nts:", &nts}};
        for (const auto& p : prefixes) {
            const std::string_view prefix(p.text);
            // A repeated header overwrites the earlier one, so the last one wins.
            if (lower.compare(0, prefix.size(), prefix) == 0) {
                // The value is cut from the original line, so its case is kept.
                if (p.target) *p.target = std::string(foundation::trim(line.substr(prefix.size()), foundation::kBlanks));
                break;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    if (!usn) return std::nullopt;
    SsdpAnnouncement a;
    const size_t sep = usn->find("::");
    // For example, USN "uuid:abc::urn:…" gives id "uuid:abc".
    a.id = sep == std::string::npos ? *usn : usn->substr(0, sep);
    if (isNotify) {
        if (nts == "ssdp:byebye") {
            if (a.id.empty()) return std::nullopt;
            a.byebye = true;
            return a;
        }
        // An absent NTS is unequal to both literals, so such a NOTIFY is dropped.
        if (nts != "ssdp:alive" || !nt) return std::nullopt;
        if (!namesVersionOf(*nt, "urn:schemas-upnp-org:device:MediaRenderer:") &&
            !namesVersionOf(*nt, "urn:schemas-upnp-org:service:AVTransport:")) {
            return std::nullopt;
        }
    }
    if (!location) return std::nullopt;
    a.location = *location;

    auto parts = http::parseUrl(a.location);
    if (!parts || parts->host.empty()) return std::nullopt;
    const std::string scheme = foundation::asciiLower(parts->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    a.address = stripBrackets(parts->host);
    // A host name in LOCATION never equals a numeric sender and is dropped.
    if (!sameAddress(a.address, senderAddress)) return std::nullopt;
    return a;
}

}  // namespace quilm::casting
