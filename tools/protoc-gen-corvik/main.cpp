// protoc plugin that writes the RPC surface of every service in a schema file, next to protoc's own
// message classes: for "v2/image_service.proto" the files "v2/image_service.twirp.h" and
// "v2/image_service.twirp.cpp" with, per service,
//   - the service interface, one virtual operation per method, each answering "unimplemented"
//     until an implementation overrides it;
//   - the route rows, one per method in the schema's order (twirp::route);
//   - the server factory new<Service>Server(impl, hooks), which the wiring mounts;
// and "v2/image_service.json.h" and "v2/image_service.json.cpp" with the JSON writer of each of the
// file's message and enum types (twirp/json_writer.h), by which the server writes JSON answers.
// A file that imports another needs that file's writers generated too.
//
// Parameter (optional): "namespace=a::b". Without it the code goes into corvik::rpc::<directory of
// the schema file> ("v2/..." -> corvik::rpc::v2, "v_internal/..." -> corvik::rpc::v_internal).
//
//   protoc --plugin=protoc-gen-corvik=<this> --corvik_out=<dir> -I <root>
//   <root>/v2/image_service.proto

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

namespace {

namespace pb = google::protobuf;

std::string stripProto(const std::string& path) {
  const std::string ext = ".proto";
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path.substr(0, path.size() - ext.size());
  return path;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool validNamespace(const std::string& ns) {
  if (ns.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = ns.find("::", start);
    std::string part = ns.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (char c : part) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    if (end == std::string::npos) return true;
    start = end + 2;
  }
}

// The C++ namespace of a file's generated code, or "" with `error` set.
std::string namespaceOf(const pb::FileDescriptor* file, const std::string& parameter,
                        std::string* error) {
  std::vector<std::pair<std::string, std::string>> options;
  pb::compiler::ParseGeneratorParameter(parameter, &options);
  std::string ns;
  for (const auto& [key, value] : options) {
    if (key != "namespace") {
      *error = "unknown parameter \"" + key + "\"";
      return "";
    }
    ns = value;
  }
  if (ns.empty()) {
    const std::string& name = file->name();
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
      *error = file->name() + ": a schema file outside a directory needs the parameter namespace=";
      return "";
    }
    ns = "corvik::rpc";
    for (char c : "/" + name.substr(0, slash))
      ns += c == '/' ? std::string("::") : std::string(1, c);
  }
  if (!validNamespace(ns)) {
    *error = "\"" + ns + "\" is not a C++ namespace";
    return "";
  }
  return ns;
}

// How the generated code names each request and response type: by a short alias when the message
// is declared in the file itself (and at the top level), else by its qualified name.
class TypeNames {
 public:
  explicit TypeNames(const pb::FileDescriptor* file) : file_(file) {
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        add(service->method(m)->input_type());
        add(service->method(m)->output_type());
      }
    }
  }

  std::string operator()(const pb::Descriptor* d) const {
    auto it = aliases_.find(d->full_name());
    return it != aliases_.end() ? it->second.first : pb::compiler::cpp::QualifiedClassName(d);
  }

  // alias -> qualified name, in alias order.
  std::map<std::string, std::string> aliases() const {
    std::map<std::string, std::string> out;
    for (const auto& [full, pair] : aliases_) out.emplace(pair.first, pair.second);
    return out;
  }

 private:
  void add(const pb::Descriptor* d) {
    if (d->file() != file_ || d->containing_type() != nullptr) return;
    aliases_.emplace(d->full_name(), std::make_pair(pb::compiler::cpp::ClassName(d),
                                                    pb::compiler::cpp::QualifiedClassName(d)));
  }

  const pb::FileDescriptor* file_;
  std::map<std::string, std::pair<std::string, std::string>> aliases_;
};

// The methods of a service in name order: the order of the interface's operations.
std::vector<const pb::MethodDescriptor*> byName(const pb::ServiceDescriptor* service) {
  std::vector<const pb::MethodDescriptor*> methods;
  for (int m = 0; m < service->method_count(); ++m) methods.push_back(service->method(m));
  std::sort(methods.begin(), methods.end(),
            [](const auto* a, const auto* b) { return a->name() < b->name(); });
  return methods;
}

void writeHeader(pb::io::Printer& p, const pb::FileDescriptor* file, const std::string& ns,
                 const TypeNames& types) {
  p.Print("#pragma once\n// Generated by protoc-gen-corvik from $file$. Do not edit.\n\n", "file",
          file->name());
  p.Print(
      "#include <memory>\n#include <vector>\n\n"
      "#include \"$json_h$\"\n#include \"$pb_h$\"\n#include \"twirp/hooks.h\"\n#include "
      "\"twirp/server.h\"\n#include "
      "\"twirp/twirp_server.h\"\n\n",
      "json_h", stripProto(file->name()) + ".json.h", "pb_h", stripProto(file->name()) + ".pb.h");
  p.Print("namespace $ns$ {\n\n", "ns", ns);
  auto aliases = types.aliases();
  for (const auto& [alias, qualified] : aliases)
    p.Print("using $a$ = $q$;\n", "a", alias, "q", qualified);
  if (!aliases.empty()) p.Print("\n");

  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    p.Print(
        "// $full$\n"
        "// One operation per method. Each takes the request context (with the caller, behind the "
        "request\n"
        "// authentication) and the decoded request and gives the response or an RPC error; any "
        "other\n"
        "// failure is answered as \"internal\". An operation that is not overridden answers\n"
        "// \"unimplemented\".\n"
        "class $name$ {\n public:\n  virtual ~$name$() = default;\n",
        "full", service->full_name(), "name", service->name());
    for (const pb::MethodDescriptor* m : byName(service)) {
      p.Print(
          "  virtual twirp::Result<$resp$> $method$(const twirp::Context& ctx, const $req$& "
          "req);\n",
          "resp", types(m->output_type()), "method", m->name(), "req", types(m->input_type()));
    }
    p.Print("};\n\n");
    p.Print(
        "// One row per method, in the schema's order.\n"
        "std::vector<twirp::Route<$name$>> $routes$();\n\n"
        "// Serves POST \"/twirp/$full$/<Method>\" with `impl`.\n"
        "// A null `impl` answers every method \"unimplemented\".\n"
        "twirp::TwirpServerPtr new$name$Server(std::shared_ptr<$name$> impl, twirp::ServerHooksPtr "
        "hooks = nullptr);\n\n",
        "name", service->name(), "routes", lowerFirst(service->name()) + "Routes", "full",
        service->full_name());
  }
  p.Print("}  // namespace $ns$\n", "ns", ns);
}

void writeSource(pb::io::Printer& p, const pb::FileDescriptor* file, const std::string& ns,
                 const TypeNames& types) {
  const std::string base = stripProto(file->name());
  p.Print(
      "// Generated by protoc-gen-corvik from $file$. Do not edit.\n\n#include "
      "\"$h$\"\n\nnamespace $ns$ {\n",
      "file", file->name(), "h", base + ".twirp.h", "ns", ns);
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    p.Print("\n");
    for (const pb::MethodDescriptor* m : byName(service)) {
      p.Print(
          "twirp::Result<$resp$> $name$::$method$(const twirp::Context&, const $req$&) {\n"
          "  return twirp::unimplemented(\"$method$\");\n}\n\n",
          "resp", types(m->output_type()), "name", service->name(), "method", m->name(), "req",
          types(m->input_type()));
    }
    p.Print("std::vector<twirp::Route<$name$>> $routes$() {\n  using S = $name$;\n  return {\n",
            "name", service->name(), "routes", lowerFirst(service->name()) + "Routes");
    for (int m = 0; m < service->method_count(); ++m)
      p.Print("      twirp::route(\"$method$\", &S::$method$),\n", "method",
              service->method(m)->name());
    p.Print("  };\n}\n\n");
    p.Print(
        "twirp::TwirpServerPtr new$name$Server(std::shared_ptr<$name$> impl, twirp::ServerHooksPtr "
        "hooks) {\n"
        "  if (!impl) impl = std::make_shared<$name$>();\n"
        "  return twirp::makeServer<$name$>(\"$full$\", std::move(impl), $routes$(), "
        "std::move(hooks));\n}\n",
        "name", service->name(), "full", service->full_name(), "routes",
        lowerFirst(service->name()) + "Routes");
  }
  p.Print("\n}  // namespace $ns$\n", "ns", ns);
}

// ------------------------------------------------------------------------------- JSON writers
// "<file>.json.h" and "<file>.json.cpp": writeJson(Writer&, const T&) for every message type and
// writeJson(Writer&, T) for every enum type of the file, in the namespace of protoc's classes
// (twirp/json_writer.h fixes the form).

// The C++ namespace of protoc's classes of a file's types ("::a::b"), or "" for no package.
std::string classNamespace(const std::string& qualified, const std::string& name) {
  return qualified.substr(0, qualified.size() - name.size() - 2);
}

void collectTypes(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& messages,
                  std::vector<const pb::EnumDescriptor*>& enums) {
  if (d->options().map_entry()) return;  // written inline as objects
  messages.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collectTypes(d->nested_type(i), messages, enums);
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
}

struct FileTypes {
  std::vector<const pb::Descriptor*> messages;
  std::vector<const pb::EnumDescriptor*> enums;
};

FileTypes typesOf(const pb::FileDescriptor* file) {
  FileTypes t;
  for (int i = 0; i < file->message_type_count(); ++i)
    collectTypes(file->message_type(i), t.messages, t.enums);
  for (int i = 0; i < file->enum_type_count(); ++i) t.enums.push_back(file->enum_type(i));
  return t;
}

std::string writerNamespace(const FileTypes& t) {
  if (!t.messages.empty())
    return classNamespace(pb::compiler::cpp::QualifiedClassName(t.messages[0]),
                          pb::compiler::cpp::ClassName(t.messages[0]));
  if (!t.enums.empty())
    return classNamespace(pb::compiler::cpp::QualifiedClassName(t.enums[0]),
                          pb::compiler::cpp::ClassName(t.enums[0]));
  return "";
}

// A C++ string literal of `text` (field and enum value names: identifiers, no escapes needed).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The statement that writes one value `expr` of the (singular) kind of `f`.
std::string valueStatement(const pb::FieldDescriptor* f, const std::string& expr) {
  using F = pb::FieldDescriptor;
  switch (f->cpp_type()) {
    case F::CPPTYPE_INT32: return "w.int32(" + expr + ");";
    case F::CPPTYPE_UINT32: return "w.uint32(" + expr + ");";
    case F::CPPTYPE_INT64: return "w.int64(" + expr + ");";
    case F::CPPTYPE_UINT64: return "w.uint64(" + expr + ");";
    case F::CPPTYPE_FLOAT: return "w.float32(" + expr + ");";
    case F::CPPTYPE_DOUBLE: return "w.float64(" + expr + ");";
    case F::CPPTYPE_BOOL: return "w.boolean(" + expr + ");";
    case F::CPPTYPE_STRING:
      return f->type() == F::TYPE_BYTES ? "w.bytes(" + expr + ");" : "w.string(" + expr + ");";
    case F::CPPTYPE_ENUM:
      return "writeJson(w, static_cast<" + pb::compiler::cpp::QualifiedClassName(f->enum_type()) +
             ">(" + expr + "));";
    case F::CPPTYPE_MESSAGE: return "writeJson(w, " + expr + ");";
  }
  return "";
}

void writeMessageWriter(std::string& out, const pb::Descriptor* d) {
  const std::string cls = pb::compiler::cpp::ClassName(d);
  out += "void writeJson(::corvik::twirp::json::Writer& w, const " + cls + "& m) {\n";
  // A oneof member first: whether it is written is known only when writing.
  const bool flexible = d->field_count() > 0 && d->field(0)->real_containing_oneof() != nullptr;
  if (d->field_count() == 0) out += "  (void)m;\n  w.put(\"{}\");\n}\n\n";
  if (d->field_count() == 0) return;
  if (flexible) out += "  const size_t open = w.openFlexible();\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const std::string name = pb::compiler::cpp::FieldName(f);
    // A list's opening bracket goes with its key.
    const std::string key =
        literal(std::string(i == 0 && !flexible ? "{" : ",") + "\"" + f->name() +
                "\":" + (f->is_repeated() && !f->is_map() ? "[" : ""));
    std::string indent = "  ";
    if (f->real_containing_oneof() != nullptr) {
      out += "  if (m.has_" + name + "()) {\n";
      indent = "    ";
    }
    out += indent + "w.put(" + key + ");\n";
    if (f->is_map()) {
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      out += indent + "::corvik::twirp::json::writeMap(w, m." + name +
             "(), [](::corvik::twirp::json::Writer& w, const auto& v) { " +
             valueStatement(value, "v") + " });\n";
    } else if (f->is_repeated()) {
      out += indent + "for (int i = 0, n = m." + name + "_size(); i < n; ++i) {\n" + indent +
             "  if (i) w.put(',');\n" + indent + "  " + valueStatement(f, "m." + name + "(i)") +
             "\n" + indent + "}\n" + indent + "w.put(']');\n";
    } else if (f->has_presence() && f->real_containing_oneof() == nullptr) {
      out += indent + "if (m.has_" + name + "())\n" + indent + "  " +
             valueStatement(f, "m." + name + "()") + "\n" + indent + "else\n" + indent +
             "  w.put(\"null\");\n";
    } else {
      out += indent + valueStatement(f, "m." + name + "()") + "\n";
    }
    if (f->real_containing_oneof() != nullptr) out += "  }\n";
  }
  out += flexible ? "  w.closeFlexible(open);\n}\n\n" : "  w.put('}');\n}\n\n";
}

void writeEnumWriter(std::string& out, const pb::EnumDescriptor* e) {
  out += "void writeJson(::corvik::twirp::json::Writer& w, " + pb::compiler::cpp::ClassName(e) +
         " v) {\n  switch (static_cast<int>(v)) {\n";
  std::vector<int> seen;
  for (int i = 0; i < e->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = e->value(i);
    // Of aliases the first declared name is written.
    if (std::find(seen.begin(), seen.end(), v->number()) != seen.end()) continue;
    seen.push_back(v->number());
    out += "    case " + std::to_string(v->number()) + ": w.put(" +
           literal("\"" + v->name() + "\"") + "); return;\n";
  }
  out +=
      "    default: break;\n  }\n  w.int32(static_cast<int32_t>(v));  // a number this build "
      "does not know\n}\n\n";
}

void openNamespace(std::string& out, const std::string& ns) {
  if (!ns.empty()) out += "namespace " + ns.substr(2) + " {\n\n";
}
void closeNamespace(std::string& out, const std::string& ns) {
  if (!ns.empty()) out += "}  // namespace " + ns.substr(2) + "\n";
}

std::string jsonHeader(const pb::FileDescriptor* file) {
  FileTypes t = typesOf(file);
  const std::string ns = writerNamespace(t);
  std::string out = "#pragma once\n// Generated by protoc-gen-corvik from " + file->name() +
                    ". Do not edit.\n\n#include \"" + stripProto(file->name()) +
                    ".pb.h\"\n#include \"twirp/json_writer.h\"\n";
  // The writers of the imported files' types, which fields of this file's types may hold.
  for (int i = 0; i < file->dependency_count(); ++i)
    out += "#include \"" + stripProto(file->dependency(i)->name()) + ".json.h\"\n";
  out += "\n";
  openNamespace(out, ns);
  for (const pb::EnumDescriptor* e : t.enums)
    out += "void writeJson(::corvik::twirp::json::Writer& w, " + pb::compiler::cpp::ClassName(e) +
           " v);\n";
  for (const pb::Descriptor* d : t.messages)
    out += "void writeJson(::corvik::twirp::json::Writer& w, const " +
           pb::compiler::cpp::ClassName(d) + "& m);\n";
  if (!t.enums.empty() || !t.messages.empty()) out += "\n";
  closeNamespace(out, ns);
  return out;
}

std::string jsonSource(const pb::FileDescriptor* file) {
  FileTypes t = typesOf(file);
  const std::string ns = writerNamespace(t);
  std::string out = "// Generated by protoc-gen-corvik from " + file->name() +
                    ". Do not edit.\n\n#include \"" + stripProto(file->name()) + ".json.h\"\n\n";
  openNamespace(out, ns);
  for (const pb::EnumDescriptor* e : t.enums) writeEnumWriter(out, e);
  for (const pb::Descriptor* d : t.messages) writeMessageWriter(out, d);
  closeNamespace(out, ns);
  return out;
}

class Generator final : public pb::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const pb::FileDescriptor* file, const std::string& parameter,
                pb::compiler::GeneratorContext* context, std::string* error) const override {
    std::string ns = namespaceOf(file, parameter, error);
    if (ns.empty()) return false;
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const pb::MethodDescriptor* method = service->method(m);
        if (method->client_streaming() || method->server_streaming()) {
          *error = method->full_name() + ": streaming methods cannot be served";
          return false;
        }
      }
    }
    TypeNames types(file);
    const std::string base = stripProto(file->name());
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".twirp.h"));
      pb::io::Printer p(out.get(), '$');
      writeHeader(p, file, ns, types);
    }
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".twirp.cpp"));
      pb::io::Printer p(out.get(), '$');
      writeSource(p, file, ns, types);
    }
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".json.h"));
      pb::io::Printer p(out.get(), '$');
      p.PrintRaw(jsonHeader(file));
    }
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".json.cpp"));
      pb::io::Printer p(out.get(), '$');
      p.PrintRaw(jsonSource(file));
    }
    return true;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
