// Finding the end of a request's head, counting its lines and reading its body's length.
#include "standalone/preview/RequestHead.h"

#include <cctype>

namespace mz {
namespace {

// `name` must be given in lower case, since only the line is folded. The colon has to follow the
// name directly: "Content-Length : 5" does not match.
bool NameIs(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

// Callers test the line with NameIs first, so a colon is present. Only spaces and tabs around the
// value are dropped; a value of nothing else comes back empty.
std::string_view Value(std::string_view line)
{
    std::string_view v = line.substr(line.find(':') + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

RequestScan Refuse(int status, std::string reason)
{
    RequestScan s;
    s.state = RequestScan::State::Refused;
    s.status = status;
    s.reason = std::move(reason);
    return s;
}

}  // namespace

// Keeps no state between calls: each one scans from the first byte again, so the caller passes the
// whole of what has arrived so far.
RequestScan ScanRequest(std::string_view bytes, const RequestLimits& limits)
{
    const size_t end = bytes.find("\r\n\r\n");
    const std::string too_long = "the request's headers are longer than " + std::to_string(limits.head_bytes / 1024) + " KiB";
    // Without the blank line the head is still growing. Refusing it once it passes the limit
    // bounds what a connection can make the caller hold.
    if (end == std::string_view::npos) {
        if (bytes.size() > limits.head_bytes) return Refuse(431, too_long);
        return {};
    }
    const size_t head = end + 4;
    if (head > limits.head_bytes) return Refuse(431, too_long);

    // Header lines follow the request line; a line that does not end in CRLF is not one.
    int lines = 0;
    bool streamed = false;
    bool has_length = false;
    size_t length = 0;
    // Starts after the request line. `end + 2` takes in the last header's own CRLF; with no
    // headers the first CRLF is the one at `end`, so `at` equals `end + 2` and the loop is
    // skipped.
    for (size_t at = bytes.find("\r\n") + 2; at < end + 2;) {
        const size_t next = bytes.find("\r\n", at);
        const std::string_view line = bytes.substr(at, next - at);
        at = next + 2;
        if (++lines > limits.header_lines)
            return Refuse(431, "a request may have at most " + std::to_string(limits.header_lines) + " headers");
        if (NameIs(line, "content-length")) {
            const std::string_view v = Value(line);
            // Eighteen digits always fit in an unsigned long long, so stoull below cannot throw.
            // The digit test also refuses the signs and spaces stoull would accept.
            if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos)
                return Refuse(400, "Content-Length must be a whole number of bytes");
            const size_t n = std::stoull(std::string(v));
            // A repeated header with the same number is accepted.
            if (has_length && n != length) return Refuse(400, "the request gives two different Content-Length values");
            has_length = true;
            length = n;
        } else if (NameIs(line, "transfer-encoding") || (NameIs(line, "expect") && Value(line) == "100-continue")) {
            streamed = true;
        }
    }
    // Judged on the announced length, before the body arrives. It also bounds `head + length`
    // below.
    if (length > limits.body_bytes)
        return Refuse(413, "the request's body is longer than " + std::to_string(limits.body_bytes / 1024) + " KiB");
    RequestScan s;
    // A streamed body wins over a Content-Length: `size` then covers the head alone. Otherwise, a
    // head of 100 bytes with length 20 is ready at 120 bytes and Partial until then.
    if (streamed) {
        s.state = RequestScan::State::Ready;
        s.size = head;
    } else if (bytes.size() >= head + length) {
        s.state = RequestScan::State::Ready;
        s.size = head + length;
    }
    return s;
}

}  // namespace mz
