// The full message family: include this one header (contract in fulldnsmessage/model.hpp).
//
//   tapcat::fulldnsmessage::FullPBDNSMessage msg;           // while `payload` lives:
//   if (tapcat::Status s = msg.Unmarshal(payload); !s.ok()) return tapcat::Error{s.text()};
//   std::string_view name = Bytes(msg.question.qName);       // "" when absent
//   for (wire::ByteView tag : msg.response.tags) use(Text(tag));
#pragma once

#include "fulldnsmessage/model.hpp"   // IWYU pragma: export
#include "fulldnsmessage/schema.hpp"  // IWYU pragma: export
