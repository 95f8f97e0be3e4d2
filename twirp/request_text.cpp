#include "twirp/request_text.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace corvik::twirp {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// Appends the offending field's path to `path` and returns true, or leaves `path` as it was.
bool scan(const Message& m, std::string& path) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);  // only fields that are set: an empty text cannot hold a NUL
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    const bool text = f->type() == FieldDescriptor::TYPE_STRING;
    const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (!text && !message) continue;
    const size_t base = path.size();
    if (base) path += '.';
    path += f->name();
    if (!f->is_repeated()) {
      if (text ? hasNul(r->GetStringReference(m, f, &scratch)) : scan(r->GetMessage(m, f), path))
        return true;
    } else {
      const size_t named = path.size();
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        // A map's entries have no stable order, so they are named by the field alone.
        if (!f->is_map()) path += "[" + std::to_string(i) + "]";
        if (text ? hasNul(r->GetRepeatedStringReference(m, f, i, &scratch))
                 : scan(r->GetRepeatedMessage(m, f, i), path))
          return true;
        path.resize(named);
      }
    }
    path.resize(base);
  }
  return false;
}

}  // namespace

std::optional<std::string> textFieldWithNul(const Message& message) {
  std::string path;
  if (scan(message, path)) return path;
  return std::nullopt;
}

}  // namespace corvik::twirp
