// protoc plugin that writes the RPC surface of every service in a schema file, next to protoc's own
// message classes: for "v2/image_service.proto" the files "v2/image_service.twirp.h" and
// "v2/image_service.twirp.cpp" with, per service,
//   - the service interface, one virtual operation per method, each answering "unimplemented"
//     until an implementation overrides it;
//   - the route rows, one per method in the schema's order (twirp::route);
//   - the server factory new<Service>Server(impl, hooks), which the wiring mounts.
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
      "#include \"$pb_h$\"\n#include \"twirp/hooks.h\"\n#include \"twirp/server.h\"\n#include "
      "\"twirp/twirp_server.h\"\n\n",
      "pb_h", stripProto(file->name()) + ".pb.h");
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
    return true;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
