#pragma once
// The JSON form of the RPC messages (the proto3 JSON mapping as the RPC transport speaks it),
// written over protobuf reflection so that any message type works without generated code.
//
// Writing: keys are the field names as declared ("image_id"), fields come in declaration order,
// every field is written also at its default (0, "", false, [] for an empty list, null for an
// absent message), 64-bit integers are quoted decimal texts, floats are the shortest text that
// reads back to the same value ("NaN", "Infinity" and "-Infinity" quoted), bytes are base64, enums
// are their value names, maps are objects with sorted keys, and there is no white space. Text that
// is not valid UTF-8 is written with each offending byte replaced by U+FFFD, so writing never
// fails.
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

// Appends the message's JSON form to `out`.
void marshal(const google::protobuf::Message& message, std::string& out);
std::string marshal(const google::protobuf::Message& message);

// Reads the first JSON value of `input` into `message` (which should be empty). On failure the
// message may be partly filled; the error's text is the reason ("EOF", "unexpected EOF",
// "invalid character ...", "invalid value for int32 field ...").
Status unmarshal(std::string_view input, google::protobuf::Message& message);

// Appends `text` as a JSON string literal, quotes included. Each byte that is not part of valid
// UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view text);

}  // namespace corvik::twirp::json
