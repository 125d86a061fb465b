// Host, Origin and peer checks of the preview server.
#include "standalone/preview/RequestGuard.h"

#include <cctype>

namespace mz {
namespace {

// Compares without regard to case. The lengths are checked first, which keeps the index into `b`
// in range, and each char goes through unsigned char because std::tolower is undefined for
// negative values.
bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsLoopback(std::string_view addr)
{
    // rfind with position 0 is a prefix test, so all of 127.x.x.x counts. The last form is an IPv4
    // loopback peer as an IPv6 socket reports it.
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// "127.0.0.1:PORT" or "localhost:PORT", the port required.
bool IsOwnAuthority(std::string_view authority, int port)
{
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    // The `<=` refuses a bare ":8080" and keeps the subtraction from wrapping below zero.
    if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix) return false;
    const std::string_view name = authority.substr(0, authority.size() - suffix.size());
    return name == "127.0.0.1" || SameText(name, "localhost");
}

bool IsOwnOrigin(std::string_view origin, int port)
{
    constexpr std::string_view kScheme = "http://";
    return origin.size() > kScheme.size() && SameText(origin.substr(0, kScheme.size()), kScheme) &&
           IsOwnAuthority(origin.substr(kScheme.size()), port);
}

}  // namespace

std::optional<std::string> RefuseRequest(const RequestFacts& r, int port)
{
    if (!IsLoopback(r.remote_addr)) return "only this machine may use the preview";
    if (!IsOwnAuthority(r.host, port))
        return "the Host header must be 127.0.0.1:" + std::to_string(port) + " or localhost:" + std::to_string(port);
    if (!r.origin.empty() && !IsOwnOrigin(r.origin, port)) return "requests from other pages are refused";
    if (SameText(r.fetch_site, "cross-site")) return "requests from other sites are refused";
    return std::nullopt;
}

}  // namespace mz
