// The effect's property list as bytes, from which the host's resource is made.
//
// Little-endian: a 16-bit version 1, a 32-bit reserved 0, a 32-bit property count, then each
// property as vendor code, key, id 0, data length and data. A four-character code is stored as
// the 32-bit number it is, so its characters appear reversed. The data is zero-padded to a
// multiple of 4 bytes and the length counts the padding, so a reader that steps by the length
// and one that rounds it up both land on the next property.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/About.h"
#include "host/PluginInfo.h"

namespace mz {

namespace property_list {

constexpr uint32_t FourChar(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

constexpr size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

constexpr size_t kHeaderBytes = 2 + 4 + 4;
constexpr size_t kPropertyHeaderBytes = 16;
constexpr uint32_t kPropertyCount = 13;

// Bytes of a counted string's data: a length byte, then the characters.
constexpr size_t Counted(std::string_view s) { return 1 + s.size(); }

static_assert(std::string_view(MakerUrl).size() <= 255, "the web address must fit a counted string");

// Data lengths of the properties, in order, before padding.
constexpr size_t kDataBytes[kPropertyCount] = {
    4,                                             // kind
    Counted(kEffectName),                          // name
    Counted(kCategory),                            // catg
    std::string_view(kEntryPointName).size() + 1,  // 8664, zero-terminated
    4,                                             // ePVR
    4,                                             // eSVR
    4,                                             // eVER
    4,                                             // eINF
    4,                                             // eGLO
    4,                                             // eGL2
    Counted(kMatchName),                           // eMNA
    4,                                             // aeFL
    Counted(MakerUrl),                             // eURL
};

constexpr size_t TotalBytes() {
    size_t n = kHeaderBytes;
    for (size_t d : kDataBytes) n += kPropertyHeaderBytes + Pad4(d);
    return n;
}

class Writer {
public:
    using Bytes = std::array<uint8_t, TotalBytes()>;

    constexpr void U16(uint32_t v) {
        Byte(v);
        Byte(v >> 8);
    }
    constexpr void U32(uint32_t v) {
        U16(v & 0xFFFFu);
        U16(v >> 16);
    }
    constexpr void Number(const char (&key)[5], uint32_t v) {
        Begin(key, 4);
        U32(v);
        End();
    }
    constexpr void TwoNumbers(const char (&key)[5], uint32_t first, uint32_t second) {
        Begin(key, 4);
        U16(first);
        U16(second);
        End();
    }
    constexpr void CountedString(const char (&key)[5], std::string_view s) {
        Begin(key, Counted(s));
        Byte(uint32_t(s.size()));
        for (char c : s) Byte(uint8_t(c));
        End();
    }
    constexpr void ZeroTerminated(const char (&key)[5], std::string_view s) {
        Begin(key, s.size() + 1);
        for (char c : s) Byte(uint8_t(c));
        Byte(0);
        End();
    }
    constexpr const Bytes& Done() const { return bytes_; }
    constexpr size_t Size() const { return at_; }

private:
    constexpr void Byte(uint32_t v) { bytes_[at_++] = uint8_t(v & 0xFFu); }
    constexpr void Begin(const char (&key)[5], size_t data_bytes) {
        U32(FourChar("8BIM"));
        U32(FourChar(key));
        U32(0);
        U32(uint32_t(Pad4(data_bytes)));
        data_end_ = at_ + Pad4(data_bytes);
    }
    constexpr void End() {
        while (at_ < data_end_) Byte(0);
    }

    Bytes bytes_{};
    size_t at_ = 0;
    size_t data_end_ = 0;
};

constexpr Writer::Bytes Make() {
    Writer w;
    w.U16(1);
    w.U32(0);
    w.U32(kPropertyCount);
    w.Number("kind", uint32_t(kEffectKind));
    w.CountedString("name", kEffectName);
    w.CountedString("catg", kCategory);
    w.ZeroTerminated("8664", kEntryPointName);  // entry point for 64-bit Windows
    w.TwoNumbers("ePVR", 2, 0);                 // property list version
    w.TwoNumbers("eSVR", uint32_t(kApiVersionMajor), uint32_t(kApiVersionMinor));
    w.Number("eVER", kMyVersion);
    w.Number("eINF", 0);
    w.Number("eGLO", uint32_t(kOutFlags));
    w.Number("eGL2", uint32_t(kOutFlags2));
    w.CountedString("eMNA", kMatchName);
    w.Number("aeFL", uint32_t(kReservedInfo));
    w.CountedString("eURL", MakerUrl);
    // Not a constant expression, so a table above that disagrees with the writing fails the build.
    if (w.Size() != TotalBytes()) throw "property list size mismatch";
    return w.Done();
}

}  // namespace property_list

// Resource type "PIPL", id 16000, language 1033 (English, United States).
inline constexpr char kPropertyListType[] = "PIPL";
constexpr int kPropertyListId = 16000;
constexpr int kPropertyListLanguage = 1033;

inline constexpr property_list::Writer::Bytes kPropertyList = property_list::Make();

}  // namespace mz
