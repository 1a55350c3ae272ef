#include "app/prompts/prompts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace app::prompts {

namespace {

std::mutex lock;
std::map<std::string, std::shared_ptr<const Vault>> cache;  // null: no vault file at that path
std::atomic<const Texts*> plain_texts{nullptr};

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read the text vault " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read the text vault " + p.string());
  return s.str();
}

std::shared_ptr<const Vault> vault() {
  auto path = vault_path();
  if (!path) return nullptr;
  std::lock_guard lk(lock);
  auto it = cache.find(*path);
  if (it != cache.end()) return it->second;
  std::shared_ptr<const Vault> v;
  std::error_code ec;
  if (std::filesystem::is_regular_file(*path, ec)) v = std::make_shared<const Vault>(read_bytes(*path));
  cache.emplace(*path, v);
  return v;
}

const Texts& plain() {
  const Texts* t = plain_texts.load();
  if (!t)
    throw PromptConfigError(std::string("no prompt texts: app.prompts_plain is not in this build and no vault was found (") +
                            VAULT_ENV + " / QV_ROOT/app/texts.vault)");
  return *t;
}

std::string raw(const std::string& key) {
  if (auto v = vault()) return v->decrypt(key);
  const Texts& t = plain();
  auto it = t.find(key);
  if (it == t.end()) throw UnknownPrompt("unknown prompt '" + key + "'");
  return it->second;
}

std::string value_text(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return v.dump();
}

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> vault_path() {
  if (const char* v = non_empty_env(VAULT_ENV)) return std::string(v);
  if (const char* root = non_empty_env("QV_ROOT")) return (std::filesystem::path(root) / "app" / "texts.vault").string();
  return std::nullopt;
}

void install_plain_texts(const Texts* texts) { plain_texts.store(texts); }

std::string _render(const std::string& key, const std::string& raw, const Params& params) {
  std::set<std::string> used;
  std::string out;
  out.reserve(raw.size() + 64);
  std::size_t i = 0;
  while (i < raw.size()) {
    // {{name}}: two braces, a name, two braces; the leftmost match wins ("{{{who}}}" keeps one
    // brace on each side).
    if (raw[i] == '{' && i + 1 < raw.size() && raw[i + 1] == '{' && i + 2 < raw.size() && name_start(raw[i + 2])) {
      std::size_t j = i + 3;
      while (j < raw.size() && name_char(raw[j])) ++j;
      if (j + 1 < raw.size() && raw[j] == '}' && raw[j + 1] == '}') {
        std::string name = raw.substr(i + 2, j - i - 2);
        auto it = params.find(name);
        if (it == params.end()) throw UnknownPrompt("prompt '" + key + "': no value for {{" + name + "}}");
        used.insert(name);
        out += value_text(it->second);
        i = j + 2;
        continue;
      }
    }
    out += raw[i++];
  }
  std::vector<std::string> unused;
  for (const auto& [name, _] : params)
    if (!used.count(name)) unused.push_back(name);
  if (!unused.empty()) {
    std::string list;
    for (std::size_t k = 0; k < unused.size(); ++k) list += (k ? ", '" : "'") + unused[k] + "'";
    throw PromptArgumentError("prompt '" + key + "': parameters it has no slot for: [" + list + "]");
  }
  return out;
}

std::string get(const std::string& key, const Params& params) { return _render(key, raw(key), params); }

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const auto& [k, _] : plain()) out.push_back(k);
  return out;
}

void reset() {
  std::lock_guard lk(lock);
  cache.clear();
}

}  // namespace app::prompts
