// Reading a JSON description for the tool: comments allowed, and every value
// named by its path ("entries[2].fields.SettingsWord0") when it cannot be
// taken.
#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <string>

namespace zelktool {

// The document in `text`. Throws ToolError(kExitUsage):
//   "SOURCE: not JSON: parse error at line L, column C: ..." for text that is not JSON;
//   "PATH: the number 1e400 is beyond what a JSON number holds" for a number
//   out of the range of a double;
//   "PATH: given twice" for a key that appears twice in one object;
//   "PATH: nested deeper than 32 arrays and objects" for an array or object
//   that would be the 33rd open one.
// Memory grows linearly with the text. Keys and tokens repeated in messages
// are cut short (shortened()).
// `source` names the text in the first message ("standard input", a path).
nlohmann::json readJson(std::span<const uint8_t> text, const std::string& source);

inline constexpr size_t kMaxJsonDepth = 32;

// "a.b", "b" when `path` is empty; a long key is cut short (shortened()).
std::string jsonChild(const std::string& path, const std::string& key);
// "a[3]".
std::string jsonIndex(const std::string& path, size_t i);

}  // namespace zelktool
