#pragma once
// The sixteen schema files of both RPC packages, as registered in protobuf's generated pool.
//
// Static linking keeps only the generated objects that something refers to; calling this once at
// start-up refers to all of them, so every message type and file descriptor is registered (and can
// be found by its full name or file name) before the first request, whichever routes exist.

#include <span>

namespace google::protobuf {
class FileDescriptor;
}

namespace corvik::proto {

// The public package's five files, then the internal package's eleven, each group in file-name
// order ("v2/image_service.proto" ... "v_internal/user_service.proto").
std::span<const google::protobuf::FileDescriptor* const> apiFiles();

}  // namespace corvik::proto
