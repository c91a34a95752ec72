// Interface IDs of the Windows Runtime, parsed from text or derived from a type signature.
//
// A parameterised interface (TypedEventHandler<A, B>, IAsyncOperation<T>, IVectorView<T>, ...) has
// no IID of its own in any header we have: the runtime derives it from the instance's type
// signature. The derivation is an RFC 4122 name-based UUID (version 5): SHA-1 over the 16 bytes of
// the namespace 11f47ad5-7b73-42c0-abae-878b1e16adee (big-endian fields) followed by the UTF-8
// signature; the first 16 bytes of the digest, read big-endian into the GUID's fields, with the
// version nibble set to 5 and the variant bits to 10.
//
// Signatures:
//   pinterface({generic iid};argument;...)      a parameterised interface instance
//   rc(Namespace.Class;{default interface iid})  a runtime class
//   enum(Namespace.Enum;i4)                      an enumeration
//   cinterface(IInspectable)                     Object
//   string, b1, ...                              fundamental types
// IIDs appear in lower case, in braces.
//
// Everything here is constexpr so that the instances' IIDs are compile-time constants built from
// their signatures. That needs a constexpr SHA-1, which no library on the system offers, hence the
// small one below (FIPS 180-4, for short inputs; speed does not matter).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/guid.h"

namespace trovalin::ble::winrt {

using Iid = platform::Guid;

namespace iid_detail {

class Sha1 {
public:
    constexpr void Add(uint8_t byte) {
        block_[used_++] = byte;
        bits_ += 8;
        if (used_ == 64) {
            Compress();
        }
    }
    constexpr void Add(std::string_view text) {
        for (char c : text) {
            Add(static_cast<uint8_t>(c));
        }
    }
    constexpr std::array<uint8_t, 20> Finish() {
        const uint64_t bits = bits_;
        Add(0x80);
        while (used_ != 56) {
            Add(0x00);
        }
        for (int shift = 56; shift >= 0; shift -= 8) {
            Add(static_cast<uint8_t>(bits >> shift));
        }
        std::array<uint8_t, 20> digest{};
        for (std::size_t i = 0; i < 20; ++i) {
            digest[i] = static_cast<uint8_t>(h_[i / 4] >> (24 - 8 * (i % 4)));
        }
        return digest;
    }

private:
    static constexpr uint32_t Rotate(uint32_t value, int count) {
        return (value << count) | (value >> (32 - count));
    }
    constexpr void Compress() {
        uint32_t w[80] = {};
        for (int i = 0; i < 16; ++i) {
            w[i] = (uint32_t{block_[4 * i]} << 24) | (uint32_t{block_[4 * i + 1]} << 16) |
                   (uint32_t{block_[4 * i + 2]} << 8) | uint32_t{block_[4 * i + 3]};
        }
        for (int i = 16; i < 80; ++i) {
            w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f = 0;
            uint32_t k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            const uint32_t next = Rotate(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rotate(b, 30);
            b = a;
            a = next;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        used_ = 0;
    }

    uint32_t h_[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    uint8_t block_[64] = {};
    std::size_t used_ = 0;
    uint64_t bits_ = 0;
};

constexpr uint8_t HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    // Not a constant expression: a malformed IID literal fails to compile.
    throw "not a hexadecimal digit";
}

constexpr std::array<uint8_t, 16> Bytes(const Iid& iid) {
    std::array<uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(iid.data1 >> (24 - 8 * i));
    }
    bytes[4] = static_cast<uint8_t>(iid.data2 >> 8);
    bytes[5] = static_cast<uint8_t>(iid.data2);
    bytes[6] = static_cast<uint8_t>(iid.data3 >> 8);
    bytes[7] = static_cast<uint8_t>(iid.data3);
    for (int i = 0; i < 8; ++i) {
        bytes[8 + i] = iid.data4[i];
    }
    return bytes;
}

}  // namespace iid_detail

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", without braces.
constexpr Iid ParseIid(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        throw "not an IID";
    }
    uint8_t bytes[16] = {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (text[at] == '-') {
            ++at;
        }
        bytes[i] = static_cast<uint8_t>(iid_detail::HexDigit(text[at]) << 4 |
                                        iid_detail::HexDigit(text[at + 1]));
        at += 2;
    }
    Iid iid;
    iid.data1 =
        uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    iid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    iid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        iid.data4[i] = bytes[8 + i];
    }
    return iid;
}

// A type's signature, in up to five pieces that are hashed one after the other (a constexpr
// function cannot return a concatenated string).
struct TypeSignature {
    std::string_view pieces[5] = {};
};

// rc(name;{iid}): a runtime class, by its default interface.
constexpr TypeSignature RuntimeClass(std::string_view name, std::string_view defaultIid) {
    return {{"rc(", name, ";{", defaultIid, "})"}};
}
// enum(name;i4): an enumeration of 32-bit values.
constexpr TypeSignature Enumeration(std::string_view name) {
    return {{"enum(", name, ";i4)"}};
}
// A fundamental type or Object: "string", "b1", "cinterface(IInspectable)", ...
constexpr TypeSignature Fundamental(std::string_view signature) {
    return {{signature}};
}

// The IID of the instance pinterface({genericIid};arguments...).
constexpr Iid ParameterizedIid(std::string_view genericIid,
                               std::initializer_list<TypeSignature> arguments) {
    constexpr Iid kNamespace = ParseIid("11f47ad5-7b73-42c0-abae-878b1e16adee");
    iid_detail::Sha1 sha;
    for (uint8_t byte : iid_detail::Bytes(kNamespace)) {
        sha.Add(byte);
    }
    sha.Add("pinterface({");
    sha.Add(genericIid);
    sha.Add("}");
    for (const TypeSignature& argument : arguments) {
        sha.Add(";");
        for (std::string_view piece : argument.pieces) {
            sha.Add(piece);
        }
    }
    sha.Add(")");
    const std::array<uint8_t, 20> digest = sha.Finish();
    Iid iid;
    iid.data1 = uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 | uint32_t{digest[2]} << 8 |
                digest[3];
    iid.data2 = static_cast<uint16_t>(digest[4] << 8 | digest[5]);
    iid.data3 = static_cast<uint16_t>(((digest[6] << 8 | digest[7]) & 0x0fff) | 0x5000);
    for (int i = 0; i < 8; ++i) {
        iid.data4[i] = digest[8 + i];
    }
    iid.data4[0] = static_cast<uint8_t>((iid.data4[0] & 0x3f) | 0x80);
    return iid;
}

// The generic interfaces' own IIDs (Windows.Foundation and Windows.Foundation.Collections).
namespace generic {
inline constexpr std::string_view kTypedEventHandler = "9de1c534-6ae1-11e0-84e1-18a905bcc53f";
inline constexpr std::string_view kAsyncOperation = "9fc2b0bb-e446-44e2-aa61-9cab8f636af2";
inline constexpr std::string_view kAsyncOperationCompletedHandler =
    "fcdcf02c-e5d8-4478-915a-4d90b74b83a5";
inline constexpr std::string_view kVectorView = "bbe1fa4c-b0e3-4583-baef-1f1b2e483e56";
inline constexpr std::string_view kIterable = "faa585ea-6214-4217-afda-7f46de5869b3";
}  // namespace generic

}  // namespace trovalin::ble::winrt
