// The baseline of the throughput benchmark: the reference protocol-buffer library's own JSON
// printer with the schema's field names, one line and one write per document.
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dnsmessage.pb.h"
#include "framereader.hpp"

int main() {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    FrameReader reader;
    std::string out;
    reader.each(0, [&](const uint8_t* frame, size_t n) {
        PBDNSMessage msg;
        if (!msg.ParseFromArray(frame + 2, int(n - 2))) _exit(1);
        out.clear();
        if (!google::protobuf::util::MessageToJsonString(msg, &out, options).ok()) _exit(1);
        out.push_back('\n');
        if (write(1, out.data(), out.size()) < 0) _exit(1);
    });
    return 0;
}
