// The configuration document's key tables must list exactly the keys the
// loader reads, each with the loader's form and default, so that neither can change
// without the other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

struct TKeyInfo {
  std::string Form;     // "text", "integer" or "Boolean"
  std::string Default;  // as the document writes it
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Every table row "| `Key` | form | default | meaning |" below the heading
// "## Keys", up to the next "## " heading.
std::map<std::string, TKeyInfo> DocumentedKeys() {
  const std::string text = ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/configuration.md");
  const size_t start = text.find("\n## Keys");
  EXPECT_NE(start, std::string::npos) << "docs/configuration.md has no key tables";
  if (start == std::string::npos) return {};
  const size_t end = text.find("\n## ", start + 1);
  std::istringstream lines(text.substr(start, end - start));
  std::map<std::string, TKeyInfo> keys;
  const std::regex row(R"(^\| `(\w+)` \|([^|]*)\|([^|]*)\|)");
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, m, row)) continue;
    const TKeyInfo info{Trim(m[2]), Trim(m[3])};
    const auto [it, added] = keys.emplace(m[1], info);
    if (!added) {
      EXPECT_EQ(it->second.Form, info.Form) << m[1] << " is listed twice with different forms";
      EXPECT_EQ(it->second.Default, info.Default) << m[1] << " is listed twice with different defaults";
    }
  }
  return keys;
}

// The loader's default expression written as the document writes defaults.
std::string DocumentedDefault(const std::string& expr) {
  static const std::map<std::string, std::string> kNamed = {
      {"\"\"", "empty"}, {"lvInfo", "3"}, {"protUdp", "0"}};
  const auto it = kNamed.find(expr);
  return it != kNamed.end() ? it->second : expr;
}

// Every key the loader reads: ini.ReadString/ReadInteger/ReadBool(section,
// "Key", default), the endpoint counts, and the numbered header keys
// ("Prefix_" + k), which the document writes as "Prefix_k".
std::map<std::string, TKeyInfo> LoaderKeys() {
  const std::string src = ReadFile(std::string(TARVEX_SOURCE_DIR) + "/common/config_loader.cpp");
  EXPECT_FALSE(src.empty());
  static const std::map<std::string, std::string> kForms = {
      {"String", "text"}, {"Integer", "integer"}, {"Bool", "Boolean"}};
  std::map<std::string, TKeyInfo> keys;
  const std::regex plain(R"re(\.Read(String|Integer|Bool)\(\s*[^,()]+,\s*"(\w+)",\s*([^()]+?)\))re");
  for (std::sregex_iterator it(src.begin(), src.end(), plain), end; it != end; ++it)
    keys[(*it)[2]] = {kForms.at((*it)[1]), DocumentedDefault((*it)[3])};
  const std::regex numbered(R"re(\.Read(String|Integer|Bool)\(\s*[^,()]+,\s*"(\w+_)"\s*\+)re");
  for (std::sregex_iterator it(src.begin(), src.end(), numbered), end; it != end; ++it)
    keys[std::string((*it)[2]) + "k"] = {kForms.at((*it)[1]), "empty"};
  const std::regex count(R"re(ReadEndpointCount\(\s*ini,\s*"(\w+)"\))re");
  for (std::sregex_iterator it(src.begin(), src.end(), count), end; it != end; ++it)
    keys[(*it)[1]] = {"integer", "1"};
  return keys;
}

TEST(ConfigReference, DocumentListsExactlyTheLoadersKeysWithTheirDefaults) {
  const auto documented = DocumentedKeys();
  const auto loader = LoaderKeys();
  // A sanity floor: the scan found the loader's keys at all.
  ASSERT_GT(loader.size(), 60u);

  for (const auto& [key, info] : loader) {
    const auto it = documented.find(key);
    if (it == documented.end()) {
      ADD_FAILURE() << "the loader reads " << key << " but docs/configuration.md does not list it";
      continue;
    }
    EXPECT_EQ(it->second.Form, info.Form) << key;
    // A default that the loader computes (IpcId) is described in words.
    if (info.Default.find_first_of("(") == std::string::npos &&
        info.Default.find("default") == std::string::npos) {
      EXPECT_EQ(it->second.Default, info.Default) << key;
    }
  }
  for (const auto& [key, info] : documented)
    EXPECT_TRUE(loader.count(key)) << "docs/configuration.md lists " << key << " but the loader does not read it";
}

}  // namespace
