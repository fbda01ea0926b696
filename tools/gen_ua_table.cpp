// Build-time generator: turns the uap-core regexes.yaml into the C++ rule tables of the
// user-agent parser, so that the server needs neither the YAML file nor a YAML parse at run time.
//
// usage: gen_ua_table <regexes.yaml> <output.cpp>

#include <yaml-cpp/yaml.h>

#include <array>
#include <iostream>
#include <sstream>
#include <string>

#include "generator_output.hpp"

namespace {

using quillora::tools::Literal;

struct Section {
  const char* yamlKey;
  const char* tableName;
  std::array<const char*, 5> replacementKeys;  // nullptr where the section has fewer
};

const Section kSections[] = {
    {"user_agent_parsers",
     "kBrowserRules",
     {"family_replacement", "v1_replacement", "v2_replacement", "v3_replacement",
      "v4_replacement"}},
    {"os_parsers",
     "kOsRules",
     {"os_replacement", "os_v1_replacement", "os_v2_replacement", "os_v3_replacement",
      "os_v4_replacement"}},
    {"device_parsers",
     "kDeviceRules",
     {"device_replacement", "brand_replacement", "model_replacement", nullptr, nullptr}},
};

bool EmitSection(const YAML::Node& root, const Section& section, std::ostringstream& out) {
  const YAML::Node list = root[section.yamlKey];
  if (!list || !list.IsSequence() || list.size() == 0) {
    std::cerr << "regexes.yaml: missing or empty section " << section.yamlKey << "\n";
    return false;
  }
  out << "const UaRule " << section.tableName << "[] = {\n";
  for (const YAML::Node& item : list) {
    const YAML::Node regex = item["regex"];
    if (!regex || !regex.IsScalar()) {
      std::cerr << "regexes.yaml: an entry of " << section.yamlKey << " has no regex\n";
      return false;
    }
    const YAML::Node flag = item["regex_flag"];
    const bool caseInsensitive = flag && flag.IsScalar() && flag.as<std::string>() == "i";
    out << "    {" << Literal(regex.as<std::string>()) << ", "
        << (caseInsensitive ? "true" : "false") << ", {";
    for (std::size_t i = 0; i < section.replacementKeys.size(); ++i) {
      if (i > 0) {
        out << ", ";
      }
      const char* key = section.replacementKeys[i];
      const YAML::Node value = key ? item[key] : YAML::Node();
      if (value && value.IsScalar()) {
        out << Literal(value.as<std::string>());
      } else {
        out << "nullptr";
      }
    }
    out << "}},\n";
  }
  out << "};\n\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_ua_table <regexes.yaml> <output.cpp>\n";
    return 2;
  }
  YAML::Node root;
  try {
    root = YAML::LoadFile(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "cannot read " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated at build time from " << argv[1] << "; do not edit.\n"
      << "#include \"core/device/ua_rules.hpp\"\n\n"
      << "namespace quillora::core::ua {\n"
      << "namespace {\n\n";
  for (const Section& section : kSections) {
    if (!EmitSection(root, section, out)) {
      return 1;
    }
  }
  out << "}  // namespace\n\n"
      << "std::span<const UaRule> BrowserRules() { return kBrowserRules; }\n"
      << "std::span<const UaRule> OsRules() { return kOsRules; }\n"
      << "std::span<const UaRule> DeviceRules() { return kDeviceRules; }\n\n"
      << "}  // namespace quillora::core::ua\n";
  return quillora::tools::WriteIfChanged(argv[2], out.str()) ? 0 : 1;
}
