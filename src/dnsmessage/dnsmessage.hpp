// The classic message family: include this one header.
//
// Decoding a payload:
//   tapcat::dnsmessage::PBDNSMessage msg;
//   if (tapcat::Status s = msg.Unmarshal(payload); !s.ok()) return tapcat::Error{s.text()};
//
// Encoding (required fields must be set):
//   PBDNSMessage q{.type = PBDNSMessage::DNSQueryType, .id = 42};
//   q.question = PBDNSMessage::DNSQuestion{.qName = "example.org.", .qType = 1, .qClass = 1};
//   tapcat::Result<std::vector<uint8_t>> bytes = q.Marshal();
//
// Walking a message field by field in schema order, e.g. to build a JSON document:
//   wire::VisitFields(msg, visitor) calls visitor(const wire::FieldInfo& info, const auto& member)
//   once per field, absent fields included. `info` gives the field number, the schema name
//   ("queryTimeSec"), the kind (kUint32, kUint64, kInt64, kEnum, kBool, kString, kBytes,
//   kMessage) and the label (kOptional, kRequired, kRepeated). `member` is the member itself:
//     std::optional<uint32_t | uint64_t | int64_t | bool>  number or bool; nullopt = absent
//     std::optional<E>            enum E (underlying int32_t, any number); nullopt = absent
//     std::optional<std::string>  string or bytes: nullopt = absent, "" = present with no bytes
//     std::optional<N>            nested message: walk *member with VisitFields again
//     std::vector<std::string | int64_t | N>   repeated, in wire order; empty = none
//   The unknown-field store is not a field and is never visited. A sketch:
//
//   struct Render {
//       Json& out;
//       template <class M> void Message(const M& m) {
//           wire::VisitFields(m, [&](const wire::FieldInfo& f, const auto& member) {
//               Field(f, member);
//           });
//       }
//       template <class T> void Field(const wire::FieldInfo& f, const std::optional<T>& v) {
//           if (v) Value(f, *v);
//       }
//       template <class T> void Field(const wire::FieldInfo& f, const std::vector<T>& list) {
//           for (const T& v : list) Value(f, v);
//       }
//       template <class T> void Value(const wire::FieldInfo& f, const T& v) {
//           if constexpr (wire::Described<T>) Message(v);  // nested message
//           else if constexpr (std::is_same_v<T, std::string>) ...  // f.kind: kString or kBytes
//           else ...  // bool, an enum, or an integer type
//       }
//   };
#pragma once

#include "dnsmessage/model.hpp"   // IWYU pragma: export
#include "dnsmessage/schema.hpp"  // IWYU pragma: export
