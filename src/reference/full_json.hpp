// The JSON writer of the full form: field writers that append one member and a comma to a
// buffer, the escaped text of byte strings, and the trim that removes a trailing comma before a
// bracket is closed.
//
// Contract
//  - The buffer is a std::string whose whole content is the text written so far; every operation
//    appends at its end, and only JSONTrimComma removes a byte (the last one, when it is a comma).
//  - Keys are copied between quotation marks without escaping: callers pass fixed keys of
//    lower-case letters and underscores. Keys that come from data go through
//    JSONWriteEscapedBytes instead.
//  - Every field writer ends with a comma; whoever closes an object or an array trims it first.
//  - Nothing fails and every byte value of every input is accepted. No operation allocates on
//    its own: numbers, identifiers and addresses are formatted on the stack or straight into the
//    buffer, which alone grows as needed.
//
// Usage
//     std::string buf = "{";
//     JSONWriteUint32(buf, "type", 1);               // {"type":1,
//     JSONWriteBytes(buf, "qname", name);             // "qname":"www\u00E9",
//     JSONWriteIP(buf, "from", fromBytes);            // "from":"192.0.2.1",
//     JSONTrimComma(buf);
//     buf += '}';
//
//     std::string text;
//     text.reserve(500);
//     text = SerializeToJSON(msg, std::move(text), true);  // {"type":1,...}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tapcat::fulldnsmessage {

struct FullPBDNSMessage;

// The full JSON form of msg, appended to whatever buf holds; buf is handed back. One compact
// object, members in the order of the rows of fulldnsmessage/form.hpp, which say which members
// are written and how: number, enum and bool members even when zero, byte strings only when they
// hold bytes, "question" and "response" always, "meta" as one object keyed by the meta keys, and
// "trace" only when `trace` is set. The text is always well-formed JSON and only reads msg. It
// never fails.
std::string SerializeToJSON(const FullPBDNSMessage& msg, std::string buf, bool trace);

// A quotation mark, the key, a quotation mark and a colon.
void JSONWriteKey(std::string& buf, std::string_view key);

// The key, the value in decimal, a comma.
void JSONWriteUint32(std::string& buf, std::string_view key, std::uint32_t v);
void JSONWriteUint64(std::string& buf, std::string_view key, std::uint64_t v);
void JSONWriteInt64(std::string& buf, std::string_view key, std::int64_t v);

// The value in decimal only: no key, no comma.
void JSONWriteBareInt64(std::string& buf, std::int64_t v);

// The key, true or false, a comma.
void JSONWriteBool(std::string& buf, std::string_view key, bool v);

// The key and the escaped text of bytes in quotation marks, a comma.
void JSONWriteBytes(std::string& buf, std::string_view key, std::string_view bytes);

// The key and the hexadecimal text of bytes in quotation marks, a comma.
void JSONWriteHex(std::string& buf, std::string_view key, std::string_view bytes);

// The key and the ID text of bytes in quotation marks, a comma: the hexadecimal text, split
// 8-4-4-4-12 by dashes when there are exactly 16 bytes.
void JSONWriteID(std::string& buf, std::string_view key, std::string_view bytes);

// What JSONWriteBytes writes for the key and the address text of addr (see IPToString).
void JSONWriteIP(std::string& buf, std::string_view key, std::string_view addr);

// The escaped text of bytes, without quotation marks: only bytes 0x20 to 0x7F ever reach the
// buffer. Text that needs no escaping is appended in one copy; other text is walked character by
// character: \\ and \" for backslash and quotation mark, \n \r \t, \uXXXX (upper-case digits)
// for the other control characters and for every character from U+0080 on (a surrogate pair
// above U+FFFF), and \uFFFD for each byte that is not part of a valid UTF-8 sequence.
void JSONWriteEscapedBytes(std::string& buf, std::string_view bytes);

// A backslash, u, and the unit as four upper-case hexadecimal digits.
void writeUTF16Single(std::string& buf, std::uint16_t unit);

// Removes the last byte when it is a comma; anything else (an empty buffer too) is left as is.
void JSONTrimComma(std::string& buf);

}  // namespace tapcat::fulldnsmessage
