#pragma once
// Text that PostgreSQL cannot store: a NUL character in a text field of a request would be cut
// there further down (or refused by the database mid-call), so requests are checked as a whole
// when they are decoded, whatever the service.

#include <optional>
#include <string>

namespace google::protobuf {
class Message;
}

namespace corvik::twirp {

// The path of the first text field of `message` that holds a NUL character, looking into nested
// messages, lists and maps: declared field names joined by ".", list elements as "[<index>]", a
// map's entries as "<field>.key" and "<field>.value". Bytes fields may hold any byte and are not
// looked at.
std::optional<std::string> textFieldWithNul(const google::protobuf::Message& message);

}  // namespace corvik::twirp
