#pragma once
// Reading the JSON form of the RPC messages (the proto3 JSON mapping as the RPC transport speaks
// it), over protobuf reflection so that any message type works without generated code. Writing is
// done by each type's generated writer (twirp/json_writer.h).
//
// Reading: only the first JSON value of the input is read (whatever follows is not examined); it
// must be an object (or null, which leaves the message empty). A field is found under its declared
// name or its lowerCamelCase JSON name; when both appear, the lowerCamelCase one wins, and a key
// repeated within one object keeps its last value. Keys that name no field are skipped (their
// values must still be valid JSON). null leaves a field at its default. Numeric fields take a JSON
// number or the same number in double quotes; integer fields take only integral values in range.
// Texts must be valid UTF-8. An empty input fails with the text "EOF".

#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace google::protobuf {
class Message;
}

namespace corvik::twirp::json {

// Reads the first JSON value of `input` into `message` (which should be empty). On failure the
// message may be partly filled; the error's text is the reason ("EOF", "unexpected EOF",
// "invalid character ...", "invalid value for int32 field ...").
Status unmarshal(std::string_view input, google::protobuf::Message& message);

// Appends `text` as a JSON string literal, quotes included. Each byte that is not part of valid
// UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view text);

}  // namespace corvik::twirp::json
