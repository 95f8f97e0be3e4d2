#pragma once
// The JSON form of any message written over protobuf reflection: the encoder the transport used
// before the writers were generated, kept as the reference the generated writers must match byte
// for byte.

#include <string>

#include <google/protobuf/message.h>

namespace corvik::twirp::json {

std::string referenceMarshal(const google::protobuf::Message& message);

}  // namespace corvik::twirp::json
